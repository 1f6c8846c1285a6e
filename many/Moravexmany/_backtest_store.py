"""A backtest's units in the SQLite store of Moravexmany (same settings
check, same table): each finished unit's record as JSON, checked as it is
read back, so that a damaged store or one from elsewhere never puts numbers
on the wrong window."""
import json
from typing import Dict, Iterable, List, Tuple

from ._inputs import Series
from ._store import Store
from ._stored_record import _is_number, json_fields
from .records import BadRecord

_FIELDS = {"status", "error", "epochsRun", "season", "seconds", "console", "windows"}


def save_units(store: Store, finished: Iterable[Tuple[Series, Dict]]) -> None:
    """One transaction for the records of one chunk (unit, record)."""
    store.write([(u.key, store.fingerprint(u), u.position, json.dumps({k: r[k] for k in _FIELDS}), None, None)
                 for u, r in finished])


def load_units(store: Store, units: List[Series], cutoffs: List[List[int]], horizon: int,
               keys: List[str]) -> Dict[int, Dict]:
    """The stored records of these units, by position, each checked against
    the unit's cut-offs, the horizon and the interval keys."""
    found = {}
    for u, (text,) in store.stored(units, "record"):
        try:
            record = _decode(text, cutoffs[u.position], horizon, keys)
        except BadRecord as error:
            raise ValueError(f"store {store.path!r} 中序列 {u.uid!r} 的回测记录无效：{error}") from None
        record["position"] = u.position
        record["model"] = None
        found[u.position] = record
    return found


def _decode(text: str, cutoffs: List[int], horizon: int, keys: List[str]) -> Dict:
    record = json_fields(text, _FIELDS)
    checks = (
        ("status", record["status"] in ("ok", "error")),
        ("error", isinstance(record["error"], str) if record["status"] == "error" else record["error"] is None),
        ("console", isinstance(record["console"], str)),
        ("seconds", record["seconds"] is None or (_is_number(record["seconds"]) and record["seconds"] >= 0)),
        ("epochsRun", record["epochsRun"] is None or (type(record["epochsRun"]) is int and record["epochsRun"] >= 0)),
        ("season", record["season"] is None or (type(record["season"]) is int and record["season"] >= 1)),
        ("windows", isinstance(record["windows"], list) and len(record["windows"]) <= len(cutoffs)),
    )
    for name, good in checks:
        if not good:
            raise BadRecord(f"字段 {name} 的值 {record[name]!r} 无效")
    if record["status"] == "ok" and len(record["windows"]) != len(cutoffs):
        raise BadRecord(f"成功的回测应有 {len(cutoffs)} 个窗口，实为 {len(record['windows'])} 个")
    for window, cutoff in zip(record["windows"], cutoffs):
        if not (isinstance(window, dict) and set(window) == {"cutoff", *keys} and window["cutoff"] == cutoff
                and all(isinstance(window[k], list) and len(window[k]) == horizon and all(map(_is_number, window[k]))
                        for k in keys)):
            raise BadRecord(f"截止点 {cutoff} 的窗口应有 cutoff 与 {horizon} 个值的 {keys}")
    return record
