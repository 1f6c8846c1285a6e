"""read_store: a store's records as the usual two frames, nothing computed."""
import os
from typing import Any, Iterable, Optional, Union

import pandas as pd

from ._inputs import check_path, id_from_key, id_key
from ._store import open_for_reading
from ._stored_record import BadRecord, decode
from ._tables import forecasts_frame, summary_frame

Path = Union[str, "os.PathLike[str]"]


def read_store(path: Path, ids: Optional[Iterable[Any]] = None):
    """读取 store 中已完成的序列，返回与 Moravexmany 相同的 (forecasts, summary) 两张表。

    English: the forecasts and summary of the series in the store (all of
    them in the input order of the run that wrote them, or the given ids in
    the order given), checked as they are read; ds is the input's time stamp
    where the run had a time column, else the position in the series.
    """
    check_path(path, "path", none_allowed=False)
    db, settings = open_for_reading(path)
    if settings.get("keep") == "backtest":
        db.close()
        raise ValueError(f"store {os.fspath(path)!r} 由 backtest 写入：read_store 只读取 Moravexmany 的 store，"
                         "请用同一个 store 重新调用 backtest（不会重新计算已完成的窗口）")
    try:
        query = "SELECT key, record, rows FROM series"
        if ids is None:
            found = db.execute(query + " ORDER BY place, rowid").fetchall()
        else:
            asked = list(ids)  # any iterable, gone through once
            wanted = [id_key(uid) for uid in asked]
            by_key = {row[0]: row for row in db.execute(query)}
            missing = [uid for uid, key in zip(asked, wanted) if key not in by_key]
            if missing:
                raise KeyError(f"store {os.fspath(path)!r} 中没有这些 id：{missing}")
            found = [by_key[key] for key in wanted]
    finally:
        db.close()
    records = []
    for key, text, rows in found:
        try:
            records.append(decode(text, rows))
        except BadRecord as error:
            raise ValueError(f"store {os.fspath(path)!r} 中序列 {id_from_key(key)!r} 的记录无效：{error}") from None
    index = pd.Index([id_from_key(key) for key, _, _ in found], tupleize_cols=False)
    return forecasts_frame(index, records, _stamps(records, path)), \
        summary_frame(index, records, settings["forecaster"])


def _stamps(records, path) -> Optional[pd.Series]:
    """The stored stamps of all rows, or None (positions) when the run had none."""
    with_rows = [r for r in records if r["sizes"] is not None]
    stamped = [r["stamps"] is not None for r in with_rows]
    if not any(stamped):
        return None
    if not all(stamped) or len({str(r["stamps"].dtype) for r in with_rows}) > 1:
        raise ValueError(f"store {os.fspath(path)!r} 中的序列来自时间戳类型不同的输入，不能合成一张表；"
                         "请用 ids= 分开读取")
    return pd.concat([r["stamps"] for r in with_rows], ignore_index=True)
