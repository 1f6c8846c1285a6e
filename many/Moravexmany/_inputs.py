"""The caller's series and options, checked and put in input order before any
work starts."""
import numbers
import os
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any, Dict, List, Optional

import numpy as np
import pandas as pd

FORECASTERS = ("Moravex", "Moravexroll")
KEEPS = ("forecasts", "models", "summary")


@dataclass(slots=True)
class Series:
    """One series of the batch as a handle: its place, id, store key, values
    and options. Made when asked for, so that a batch of 10^5 series keeps
    no object per series."""

    position: int  # place in the input order
    uid: Any
    key: str
    values: np.ndarray  # float64, flat
    options: Dict  # shared by the series without options of their own: change it for all or none


@dataclass
class Batch:
    """The series in input order, column by column, with what is needed to give their time stamps back."""

    ids: pd.Index  # one per series, of the input's type
    values: List[np.ndarray]  # per series, float64, flat
    common: Dict  # the options of every series without options of its own
    own: Dict[int, Dict]  # position -> the merged options of a series with options of its own
    rows: Optional[List[np.ndarray]]  # per series, its rows of the long input in time order
    stamps: Optional[pd.Series]  # the long input's time stamps (text read as dates or numbers), by row

    def __len__(self) -> int:
        return len(self.values)

    def uid_at(self, position: int):
        """The id as iterating the index gives it: a Python scalar from a
        numeric index, the very object from one of objects or of an extension type."""
        if not isinstance(self.ids.dtype, np.dtype):  # an extension type boxes its values its own way
            return next(iter(self.ids[position:position + 1]))
        uid = self.ids[position]
        return uid.item() if self.ids.dtype != object and isinstance(uid, np.generic) else uid

    def options_of(self, position: int) -> Dict:
        return self.own.get(position, self.common)

    def set_option(self, name: str, value) -> None:
        """One option set for every series."""
        for options in (self.common, *self.own.values()):
            options[name] = value

    def series_at(self, position: int, uid=None) -> Series:
        """The series' handle; uid: its id when the caller has it already (iterating the ids)."""
        uid = self.uid_at(position) if uid is None else uid
        return Series(position, uid, id_key(uid), self.values[position], self.options_of(position))

    @property
    def series(self) -> "SeriesView":
        return SeriesView(self)

    def stamps_of(self, position: int, positions: np.ndarray) -> Optional[pd.Series]:
        """The time stamps of a series' points at these 1-based positions."""
        if self.stamps is None or self.rows is None:
            return None
        return self.stamps.iloc[self.rows[position][positions - 1]]


class SeriesView(Sequence):
    """The batch's series in input order, each made as it is reached."""

    def __init__(self, batch: Batch):
        self.batch = batch

    def __len__(self) -> int:
        return len(self.batch)

    def __getitem__(self, index):
        if isinstance(index, slice):
            return [self.batch.series_at(p) for p in range(len(self.batch))[index]]
        return self.batch.series_at(range(len(self.batch))[index])

    def __iter__(self):
        for position, uid in enumerate(self.batch.ids):
            yield self.batch.series_at(position, uid)


def id_key(uid) -> str:
    """A text that names the id, its type included, the same in every run:
    1 and "1" stay apart, numpy scalars count as the Python ones."""
    if isinstance(uid, (bool, np.bool_)):
        return f"bool:{bool(uid)}"
    if isinstance(uid, numbers.Integral):
        return f"int:{int(uid)}"
    if isinstance(uid, numbers.Real):
        return f"float:{float(uid)!r}"
    if isinstance(uid, str):
        return f"str:{uid}"
    return f"{type(uid).__module__}.{type(uid).__qualname__}:{uid!r}"


def check_dict(value, name: str) -> Dict:
    if value is None:
        return {}
    if type(value) is not dict:
        raise TypeError(f"{name} 必须是 dict 或 None，收到 {type(value).__name__}")
    return value


def check_path(value, name: str, none_allowed: bool = True) -> None:
    if (value is None and not none_allowed) or (value is not None and not isinstance(value, (str, os.PathLike))):
        wanted = "路径（str 或 os.PathLike）" + ("或 None" if none_allowed else "")
        raise TypeError(f"{name} 必须是{wanted}，收到 {type(value).__name__}")


def check_choice(value, name: str, choices) -> None:
    if not isinstance(value, str) or value not in choices:
        raise ValueError(f"{name} 仅支持 " + "、".join(repr(c) for c in choices) + f"，收到 {value!r}")


def as_series_values(values, uid) -> np.ndarray:
    try:
        array = np.asarray(values, dtype=np.float64)
        return array if array.ndim == 1 else array.reshape(-1)  # a flat series is used as it is, no view made
    except (TypeError, ValueError) as error:
        raise ValueError(f"序列 {uid!r} 不能转换为浮点数组：{error}") from error


def from_frame(frame: pd.DataFrame, id_col: str, time_col: Optional[str], target_col: str):
    """Groups a long DataFrame by id, in the order the ids first appear."""
    wanted = [c for c in (id_col, time_col, target_col) if c is not None]
    missing = [c for c in wanted if c not in frame.columns]
    if missing:
        hint = "；没有时间列时请传 time_col=None" if time_col in missing else ""
        raise ValueError(f"data 缺少列 {missing}，现有列为 {list(frame.columns)}{hint}")
    codes, _ = pd.factorize(frame[id_col], sort=False)
    if (codes < 0).any():
        raise ValueError(f"列 {id_col!r} 不能包含缺失值")
    try:
        y_all = frame[target_col].to_numpy(dtype=np.float64)
    except (TypeError, ValueError) as error:
        raise ValueError(f"列 {target_col!r} 不能转换为浮点数：{error}") from error
    order = np.argsort(codes, kind="stable")  # stable: each id keeps its rows' order
    counts = np.bincount(codes)
    rows = np.split(order, np.cumsum(counts)[:-1]) if len(order) else []
    if time_col is not None:
        twice = np.flatnonzero(frame.duplicated([id_col, time_col]).to_numpy())
        if len(twice):
            uid, stamp = frame[id_col].iloc[twice[0]], frame[time_col].iloc[twice[0]]
            raise ValueError(f"unique_id 重复：序列 {uid!r} 在 {time_col} = {stamp!r} 处有不止一行")
    stamps = None
    if time_col is not None:
        stamps = parsed_stamps(frame[time_col].reset_index(drop=True), time_col)
        check_time_order(frame[id_col], stamps, time_col, codes, order)
    firsts = np.array([r[0] for r in rows], dtype=np.intp)
    ids = pd.Index(frame[id_col].iloc[firsts])
    values = [y_all[r] for r in rows]
    return ids, values, rows, stamps


# Text stamps of digits only that are dates written without separators, by
# their length; every stamp of the column must be one of them in that format
_DIGIT_DATES = {8: "%Y%m%d", 12: "%Y%m%d%H%M", 14: "%Y%m%d%H%M%S"}


def parsed_stamps(stamps: pd.Series, time_col: str) -> pd.Series:
    """Text stamps (a CSV's, read as written) as dates when all are digits
    of one date format (20200101), else as numbers when the first one is a
    number, else as dates; either way every one must parse, or the rows'
    order could not be checked."""
    if not (pd.api.types.is_object_dtype(stamps) or pd.api.types.is_string_dtype(stamps)) or not len(stamps):
        return stamps
    dated = _digit_dates(stamps)
    if dated is not None:
        return dated
    try:
        if pd.notna(pd.to_numeric(stamps.iloc[:1], errors="coerce")).all():
            return pd.to_numeric(stamps)
        return pd.to_datetime(stamps)
    except (ValueError, TypeError, OverflowError) as error:
        raise ValueError(f"列 {time_col!r} 的时间戳不能读作数字或日期（{error}）；"
                         "没有时间列时请传 time_col=None") from error


def _digit_dates(stamps: pd.Series) -> Optional[pd.Series]:
    """The stamps as dates when every one is a text of digits of one
    length that reads as a date of that length's format, else None."""
    if pd.api.types.infer_dtype(stamps, skipna=False) != "string":
        return None
    texts = stamps.astype(str)
    lengths = texts.str.len().unique()
    if len(lengths) != 1 or int(lengths[0]) not in _DIGIT_DATES or not texts.str.fullmatch(r"[0-9]+").all():
        return None
    try:
        return pd.to_datetime(texts, format=_DIGIT_DATES[int(lengths[0])], exact=True)
    except (ValueError, OverflowError):  # digits that are no dates (20201399): numbers
        return None


def check_time_order(uids: pd.Series, stamps: pd.Series, time_col, codes, order) -> None:
    """Each id's rows must come in strictly increasing time."""
    if isinstance(stamps.dtype, pd.DatetimeTZDtype):
        stamps = stamps.dt.tz_convert(None)
    ordered = stamps.to_numpy()[order]
    same_id = codes[order][1:] == codes[order][:-1]
    try:
        not_rising = ~(ordered[1:] > ordered[:-1])  # NaT and NaN count as not rising
    except TypeError as error:
        raise ValueError(f"列 {time_col!r} 的时间戳不能相互比较：{error}") from error
    bad = np.flatnonzero(same_id & not_rising)
    if len(bad):
        uid = uids.iloc[order[bad[0]]]
        raise ValueError(f"序列 {uid!r} 的 {time_col!r} 未严格递增：每个 id 的行须按时间排好序且不重复")


def read_batch(data, options, options_by_id, id_col, time_col, target_col) -> Batch:
    """The series of the three input forms, each with its merged options."""
    options = check_dict(options, "options")
    options_by_id = check_dict(options_by_id, "options_by_id")
    rows = stamps = None
    if isinstance(data, pd.DataFrame):
        ids, values, rows, stamps = from_frame(data, id_col, time_col, target_col)
    elif isinstance(data, dict):
        ids = pd.Index(list(data.keys()), tupleize_cols=False)
        values = [as_series_values(v, uid) for uid, v in data.items()]
    elif isinstance(data, (list, tuple)):
        ids = pd.RangeIndex(len(data))
        values = [as_series_values(v, uid) for uid, v in enumerate(data)]
    else:
        raise TypeError(f"data 必须是长格式 pandas DataFrame、id 到序列的 dict 或序列的 list，收到 {type(data).__name__}")
    if len(ids) == 0:
        raise ValueError("data 中没有任何序列")
    positions = {}  # of the store keys, for the checks only: a batch keeps no text per series
    for position, uid in enumerate(ids):
        key = id_key(uid)
        if key in positions:
            raise ValueError(f"unique_id 重复：{uid!r}")
        positions[key] = position
    own, unknown = {}, []
    for uid, extra in options_by_id.items():
        extra = check_dict(extra, f"options_by_id[{uid!r}]")
        place = positions.get(id_key(uid))
        if place is None:
            unknown.append(uid)
        else:
            own[place] = {**options, **extra}
    if unknown:
        raise ValueError(f"options_by_id 中的 id 不在 data 中：{unknown}")
    return Batch(ids, values, dict(options), own, rows, stamps)


def id_from_key(key: str):
    """The id an id_key names; an id of another type comes back as its key's text."""
    kind, _, text = key.partition(":")
    if kind == "str":
        return text
    if kind == "int":
        return int(text)
    if kind == "float":
        return float(text)
    if kind == "bool":
        return text == "True"
    return key
