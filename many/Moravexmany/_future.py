"""Rows of part "future", made in the caller from the records' futures
(_future_work), with the time stamps that continue each series'."""
import math
import numbers
import warnings
from typing import Dict, List, Optional

import numpy as np
import pandas as pd

from ._future_arguments import interval_columns, interval_keys
from ._inputs import Batch
from ._tables import categorical_ids


def future_stamps(stamps: Optional[pd.Series], n_points: int, horizon: int, freq=None):
    """The horizon's stamps after the series' last one, else (no stamps,
    text, irregular steps and no freq) the 1-based positions after the series."""
    stamped = continued_stamps(stamps, horizon, freq)
    return stamped if stamped is not None else np.arange(n_points + 1, n_points + horizon + 1, dtype=np.int64)


def continued_stamps(stamps: Optional[pd.Series], horizon: int, freq=None):
    """The horizon's stamps after the series' last one: dates by freq (a
    pandas offset alias) or the frequency pandas infers from the series'
    stamps, numbers by freq (a number) or the series' constant step; None
    where neither gives a step."""
    if stamps is None or len(stamps) < 1 or (freq is None and len(stamps) < 2):
        return None
    if pd.api.types.is_datetime64_any_dtype(stamps):
        if freq is None:
            try:
                freq = pd.infer_freq(pd.DatetimeIndex(stamps))
            except (TypeError, ValueError):  # fewer than three stamps
                freq = None
        if freq is None or not isinstance(freq, str):
            return None
        return pd.date_range(stamps.iloc[-1], periods=horizon + 1, freq=freq)[1:]
    if pd.api.types.is_numeric_dtype(stamps) and not pd.api.types.is_bool_dtype(stamps):
        values = stamps.to_numpy()
        ahead = np.arange(1, horizon + 1)
        if freq is not None:
            return values[-1] + freq * ahead if not isinstance(freq, str) else None
        steps = np.diff(values)
        if pd.api.types.is_integer_dtype(stamps):
            if (steps != steps[0]).any():
                return None
            return values[-1] + steps[0] * ahead.astype(values.dtype)
        step = (values[-1] - values[0]) / (len(values) - 1)
        if not np.allclose(steps, step, rtol=1e-9, atol=0.0):
            return None
        return values[-1] + step * ahead
    return None


def check_freq(freq, horizon: Optional[int]):
    """freq as given (a pandas offset alias or a positive number), or None; only with a horizon."""
    if freq is None:
        return None
    if horizon is None:
        raise ValueError("freq 须与 horizon 一起使用：它是序列末尾之后的预测的时间步长")
    if isinstance(freq, str):
        try:
            pd.tseries.frequencies.to_offset(freq)
        except ValueError as error:
            raise ValueError(f"freq {freq!r} 不是 pandas 的频率别名（例如 \"D\"、\"h\"、\"MS\"）：{error}") from None
        return freq
    if isinstance(freq, (bool, np.bool_)) or not isinstance(freq, numbers.Real) or not math.isfinite(freq) \
            or freq <= 0:
        raise ValueError(f"freq 必须是 pandas 的频率别名或正的有限数值（数值时间戳的步长），收到 {freq!r}")
    return freq.item() if isinstance(freq, np.generic) else freq


def check_freq_fits(freq, batch: Batch) -> None:
    """A freq alias needs date stamps, a number numeric ones."""
    if freq is None:
        return
    stamps = batch.stamps
    if stamps is None:
        raise ValueError("freq 只用于带时间列的长格式 DataFrame：没有时间戳时，未来预测的 ds 为序列之后的位置")
    dated = pd.api.types.is_datetime64_any_dtype(stamps)
    numeric = pd.api.types.is_numeric_dtype(stamps) and not pd.api.types.is_bool_dtype(stamps)
    if isinstance(freq, str) and not dated:
        raise ValueError(f"freq={freq!r} 是日期的频率，但时间列不是日期（{stamps.dtype}）")
    if not isinstance(freq, str) and not numeric:
        raise ValueError(f"freq={freq!r} 是数值步长，但时间列不是数值（{stamps.dtype}）；日期请用频率别名，例如 \"D\"")


def with_future(forecasts: pd.DataFrame, batch: Batch, past: np.ndarray, futures_by_position: Dict[int, Dict],
                horizon: Optional[int], levels: Optional[List[float]], freq=None) -> pd.DataFrame:
    """The forecasts with each series' future rows after its own rows, part
    "future", and the interval columns, NaN outside the future. past: each
    series' number of rows in forecasts, in input order. A series with time
    stamps whose future falls back to positions is named in a UserWarning."""
    if horizon is None:
        return forecasts
    names = interval_columns(levels)
    keys = {"yhat", *interval_keys(levels)}
    futures, stamps, owners, positioned = [], [], [], []
    for s in batch.series:
        future = futures_by_position.get(s.position)
        if future is None:
            continue
        if set(future) != keys or any(len(v) != horizon for v in future.values()):
            raise ValueError(f"序列 {s.uid!r} 的未来预测与 horizon={horizon}、level={levels} 不符")
        futures.append(future)
        owners.append(s.position)
        series_stamps = batch.stamps_of(s.position, np.arange(1, len(s.values) + 1))
        stamped = continued_stamps(series_stamps, horizon, freq)
        if stamped is None:
            if series_stamps is not None:
                positioned.append(s.uid)
            stamped = future_stamps(None, len(s.values), horizon)
        stamps.append(pd.Series(stamped))
    if positioned:
        shown = positioned[:20]
        warnings.warn(f"{len(positioned)} 条序列的时间戳推断不出步长，其未来预测的 ds 为序列之后的位置（而非时间戳）："
                      f"{shown}{' ...' if len(positioned) > len(shown) else ''}；请用 freq= 指定步长",
                      UserWarning, stacklevel=4)  # the caller's line of Moravexmany
    if not futures:
        return forecasts.assign(**{name: np.nan for name in names})
    # each series' own rows, then its future: the rows' place in the joined frame
    ahead = np.zeros(len(batch), dtype=np.int64)
    ahead[owners] = horizon
    ends = np.cumsum(past + ahead)
    future_rows = (np.repeat(ends[owners] - horizon, horizon) + np.tile(np.arange(horizon), len(owners)))
    is_future = np.zeros(ends[-1], dtype=bool)
    is_future[future_rows] = True
    order = np.empty(ends[-1], dtype=np.int64)
    order[~is_future] = np.arange(len(forecasts))
    order[is_future] = len(forecasts) + np.arange(len(future_rows))

    def joined(base: np.ndarray, added: np.ndarray) -> np.ndarray:
        return np.concatenate([base, added])[order]

    codes = np.repeat(np.arange(len(batch)), past + ahead)
    parts = list(forecasts["part"].cat.categories) + ["future"]
    columns = {
        "unique_id": categorical_ids(batch.ids, codes),
        "part": pd.Categorical.from_codes(joined(forecasts["part"].cat.codes.to_numpy(),
                                                 np.full(len(future_rows), len(parts) - 1, dtype=np.int8)),
                                          categories=parts),
        "ds": pd.concat([forecasts["ds"], *stamps], ignore_index=True).iloc[order].reset_index(drop=True),
        "y": joined(forecasts["y"].to_numpy(), np.full(len(future_rows), np.nan)),
        "yhat": joined(forecasts["yhat"].to_numpy(), np.concatenate([f["yhat"] for f in futures])),
    }
    for name, key in zip(names, interval_keys(levels)):
        columns[name] = joined(np.full(len(forecasts), np.nan), np.concatenate([f[key] for f in futures]))
    return pd.DataFrame(columns)
