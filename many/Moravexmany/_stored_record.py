"""A series' record as the store keeps it, and the checks it passes when it
is read back: a store may come from elsewhere or be damaged, and its numbers
must never land on the wrong row nor build an unbounded network.

The record's scalar fields are JSON (Python writes each float in its shortest
exact form, so they come back bit for bit); its forecast rows are one blob of
little-endian arrays: positions (int32), y, yhat (float64), then the time
stamps of those rows when the input had any."""
import json
import math
from typing import Any, Dict, Optional, Set, Tuple

import numpy as np
import pandas as pd

from .records import METRIC_KEYS, PARTS, BadRecord

_FIELDS = {"status", "error", "epochsRun", "seconds", "metrics", "residualScale", "console", "network", "length",
           "sizes", "stamps", "future"}
_STORED_STATUS = ("ok", "error")  # worker_died is never stored: tried again next run
_STAMP_KINDS = "iufbmM"  # numbers, booleans, durations and dates: plain bytes, no objects
_NETWORK_TYPES = ("LSTM", "GRU", "RNN", "BiLSTM", "BiGRU", "BiRNN")
# the forecasters' defaults of the options that shape the network
NETWORK_DEFAULTS = {"convChannels": 16, "kernelSize": 3, "poolSize": 2, "rnnHidden": 32, "networkType": "LSTM",
                    "dropoutProb": 0.1, "lookBack": 12}


def encode(record: Dict, length: int, stamps: Optional[pd.Series]) -> Tuple[str, Optional[bytes]]:
    fields = {k: record[k] for k in ("status", "error", "epochsRun", "seconds", "metrics", "residualScale",
                                     "console", "network", "sizes", "future")}
    fields["length"] = length
    fields["stamps"] = None
    if record["sizes"] is None:
        return json.dumps(fields), None
    pieces = [record["positions"].astype("<i4"), record["y"].astype("<f8"), record["yhat"].astype("<f8")]
    if stamps is not None:
        kind, values = _stamp_bytes(stamps)
        if kind is not None:
            fields["stamps"] = kind
            pieces.append(values)
    return json.dumps(fields), b"".join(p.tobytes() for p in pieces)


def _stamp_bytes(stamps: pd.Series):
    tz = None
    if isinstance(stamps.dtype, pd.DatetimeTZDtype):
        tz = str(stamps.dtype.tz)
        stamps = stamps.dt.tz_convert(None)
    values = stamps.to_numpy()
    if values.dtype.kind not in _STAMP_KINDS:
        return None, None  # read back as positions
    return {"dtype": values.dtype.newbyteorder("<").str, "tz": tz}, values.astype(values.dtype.newbyteorder("<"))


def json_fields(text: str, names: Set[str]) -> Dict[str, Any]:
    """A stored record's JSON object with exactly these fields (a series' or a backtest unit's)."""
    try:
        fields = json.loads(text)
    except (TypeError, ValueError) as error:
        raise BadRecord(f"不是 JSON：{error}") from None
    if not isinstance(fields, dict) or set(fields) != names:
        found = sorted(fields) if isinstance(fields, dict) else type(fields).__name__
        raise BadRecord(f"字段应为 {sorted(names)}，实为 {found}")
    return fields


def decode(text: str, blob: Optional[bytes], length: Optional[int] = None, with_rows: bool = True) -> Dict:
    """The record, checked; length is the series' own when it is at hand.
    Without its rows (with_rows False) it holds the summary's fields only."""
    fields = json_fields(text, _FIELDS)
    _check_scalars(fields)
    stored_length = fields["length"]
    if not _is_int(stored_length) or stored_length < 1 or (length is not None and stored_length != length):
        raise BadRecord(f"序列长度 {stored_length!r} 与数据的 {length} 不符" if length is not None
                        else f"序列长度 {stored_length!r} 不是正整数")
    record = {k: fields[k] for k in fields if k not in ("length", "stamps")}
    record.update(positions=None, y=None, yhat=None, stamps=None)
    sizes = fields["sizes"]
    if fields["status"] == "error":
        if sizes is not None or blob is not None or fields["network"] is not None or fields["future"] is not None \
                or not isinstance(fields["error"], str):
            raise BadRecord("出错的序列不应有预测行，且须有错误信息")
        return record
    if not (isinstance(sizes, list) and len(sizes) == len(PARTS) and all(_is_int(n) and n >= 0 for n in sizes)):
        raise BadRecord(f"各段行数 {sizes!r} 不是 {len(PARTS)} 个非负整数")
    if not with_rows:
        record["sizes"] = None
        return record
    rows = sum(sizes)
    if rows > stored_length:  # one row per point at most: a series' rows fit in its room of the columns
        raise BadRecord(f"预测行 {rows} 行多于序列的 {stored_length} 个点")
    stamp_dtype, tz = _stamp_dtype(fields["stamps"])
    want = rows * (4 + 8 + 8 + (stamp_dtype.itemsize if stamp_dtype is not None else 0))
    if not isinstance(blob, bytes) or len(blob) != want:
        raise BadRecord(f"预测行的数据为 {len(blob) if isinstance(blob, bytes) else None} 字节，"
                        f"{rows} 行应为 {want} 字节")
    positions = np.frombuffer(blob, dtype="<i4", count=rows, offset=0).astype(np.int32)
    if rows and (positions.min() < 1 or positions.max() > stored_length):
        raise BadRecord(f"预测行的位置须在 1 到 {stored_length} 之间，实为 {positions.min()} 到 {positions.max()}")
    record["positions"] = positions
    record["y"] = np.frombuffer(blob, dtype="<f8", count=rows, offset=4 * rows).astype(np.float64)
    record["yhat"] = np.frombuffer(blob, dtype="<f8", count=rows, offset=12 * rows).astype(np.float64)
    if stamp_dtype is not None:
        values = pd.Series(np.frombuffer(blob, dtype=stamp_dtype, count=rows, offset=20 * rows).astype(
            stamp_dtype.newbyteorder("=")))
        record["stamps"] = values.dt.tz_localize("UTC").dt.tz_convert(tz) if tz is not None else values
    return record


def _stamp_dtype(kind):
    if kind is None:
        return None, None
    try:
        dtype = np.dtype(kind["dtype"])
        tz = kind["tz"]
        if dtype.kind not in _STAMP_KINDS or set(kind) != {"dtype", "tz"} or not (tz is None or isinstance(tz, str)):
            raise TypeError(kind)
        if tz is not None:
            pd.Timestamp(0, tz=tz)
    except Exception:  # any malformed description is the same fault to the reader
        raise BadRecord(f"时间戳的类型 {kind!r} 无效") from None
    return dtype, tz


def _is_int(value) -> bool:
    return type(value) is int


def _is_number(value) -> bool:
    return type(value) in (int, float)


def _check_scalars(fields: Dict) -> None:
    if fields["status"] not in _STORED_STATUS:
        raise BadRecord(f"状态 {fields['status']!r} 无效")
    checks = (
        ("error", fields["error"] is None or isinstance(fields["error"], str)),
        ("console", isinstance(fields["console"], str)),
        ("epochsRun", fields["epochsRun"] is None or (_is_int(fields["epochsRun"]) and fields["epochsRun"] >= 0)),
        ("seconds", fields["seconds"] is None or (_is_number(fields["seconds"]) and fields["seconds"] >= 0)),
        ("residualScale", fields["residualScale"] is None or _is_number(fields["residualScale"])),
        ("metrics", fields["metrics"] is None or (
            isinstance(fields["metrics"], dict) and set(fields["metrics"]) == {p for p, _ in METRIC_KEYS}
            and all(isinstance(v, list) and len(v) == 6 and all(map(_is_number, v))
                    for v in fields["metrics"].values()))),
        ("network", fields["network"] is None or (
            isinstance(fields["network"], dict) and set(fields["network"]) == {"arguments", "training"})),
    )
    for name, good in checks:
        if not good:
            raise BadRecord(f"字段 {name} 的值 {fields[name]!r} 无效")
    if fields["status"] == "ok" and (fields["metrics"] is None or fields["epochsRun"] is None):
        raise BadRecord("成功的序列缺少指标或训练轮数")
    future = fields["future"]
    if future is not None and not (
            isinstance(future, dict) and "yhat" in future and isinstance(future["yhat"], list) and future["yhat"]
            and all(isinstance(k, str) and isinstance(v, list) and len(v) == len(future["yhat"])
                    and all(map(_is_number, v)) for k, v in future.items())):
        raise BadRecord("字段 future 应为 yhat 与各区间的等长数值列表")


def check_network(network: Optional[Dict], options: Dict[str, Any]) -> None:
    """The network's arguments must be the ones the series' options give (the
    store's fingerprint has checked those options): a record cannot ask for
    a network of another size."""
    if network is None:
        raise BadRecord("keep=\"models\" 的存储中缺少网络")
    merged: Dict[str, Any] = {**NETWORK_DEFAULTS, **options}
    try:
        want = [int(merged["convChannels"]), int(merged["kernelSize"]), int(merged["poolSize"]),
                int(merged["rnnHidden"]), str(merged["networkType"]), float(merged["dropoutProb"])]
    except (TypeError, ValueError):
        want = None
    arguments = network["arguments"]
    if want is None or arguments != want or [type(a) for a in arguments] != [type(w) for w in want] \
            or type(network["training"]) is not bool:
        raise BadRecord(f"网络参数 {arguments!r} 与该序列的参数所给的 {want!r} 不符")
    conv, kernel, pool, hidden, kind, dropout = arguments
    if min(conv, kernel, pool, hidden) < 1 or kernel % 2 == 0 or pool > int(merged["lookBack"]) \
            or kind not in _NETWORK_TYPES \
            or not 0 <= dropout < 1 or not math.isfinite(dropout):
        raise BadRecord(f"网络参数 {arguments!r} 超出参数的取值范围")
