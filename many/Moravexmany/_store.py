"""The SQLite store of finished series: written by the calling process only,
one transaction per finished chunk, so a run that is stopped (Ctrl-C, the
process killed) keeps every chunk it had finished and the next run with the
same store computes only the rest.

Records are kept as JSON (Python writes each float in its shortest exact
form, so they come back bit for bit); a trained network, kept only with
keep="models", is its constructor arguments in the record and its weights,
read back by torch's weights-only loader: a store holds no code to run.
"""
import hashlib
import json
import os
import sqlite3
from typing import Dict, Iterable, List, Tuple

import numpy as np

from ._inputs import Series

FORMAT = "moravexmany-store-2"  # 2: networks as arguments and weights, no pickled modules

_SCHEMA = (
    "CREATE TABLE IF NOT EXISTS meta (name TEXT PRIMARY KEY, value TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS series (key TEXT PRIMARY KEY, fingerprint TEXT NOT NULL, "
    "record TEXT NOT NULL, model BLOB)",
)

# what a store's records depend on besides each series' data and options
_SETTING_NAMES = {"format": "格式", "forecaster": "forecaster", "keep": "keep", "figures": "figures",
                  "version": "moravex 版本", "future": "horizon/level", "backtest": "回测设置"}


def fingerprint(forecaster: str, series: Series) -> str:
    """Digest of everything a series' result depends on: forecaster, options, values."""
    digest = hashlib.sha256()
    digest.update(json.dumps([forecaster, series.options], sort_keys=True, default=repr).encode())
    digest.update(np.ascontiguousarray(series.values, dtype="<f8").tobytes())
    return digest.hexdigest()


class Store:
    def __init__(self, path, settings: Dict[str, str]):
        self.path = os.fspath(path)
        self.db = sqlite3.connect(self.path)
        try:
            with self.db:
                for statement in _SCHEMA:
                    self.db.execute(statement)
                self._check_settings(settings)
        except BaseException:
            self.db.close()
            raise

    def _check_settings(self, settings: Dict[str, str]) -> None:
        stored = dict(self.db.execute("SELECT name, value FROM meta"))
        if not stored:
            self.db.executemany("INSERT INTO meta VALUES (?, ?)", settings.items())
            return
        for name, value in settings.items():
            if stored.get(name) != value:
                raise ValueError(f"store {self.path!r} 由另一设置写入（{_SETTING_NAMES[name]}：存储中为 "
                                 f"{stored.get(name)!r}，本次为 {value!r}）；不会混合两次运行的结果，"
                                 "请换一个 store 文件或删除它")

    def load(self, series: List[Series], prints: List[str], with_models: bool) -> Dict[int, Dict]:
        """The stored records of these series, by position; a series stored
        from other data or options is refused."""
        wanted = {s.key: (s, p) for s, p in zip(series, prints)}
        found = {}
        columns = "key, fingerprint, record, model" if with_models else "key, fingerprint, record, NULL"
        for key, stored_print, text, model in self.db.execute(f"SELECT {columns} FROM series"):
            if key not in wanted:
                continue
            s, expected = wanted[key]
            if stored_print != expected:
                raise ValueError(f"store {self.path!r} 中序列 {s.uid!r} 的结果来自不同的数据或参数；"
                                 "不会混合两次运行的结果，请换一个 store 文件或删除它")
            record = json.loads(text)
            record["position"] = s.position
            record["model"] = model
            found[s.position] = record
        return found

    def save(self, finished: Iterable[Tuple[Series, str, Dict]]) -> None:
        """One transaction for the records of one chunk."""
        rows = [(s.key, p, json.dumps({k: v for k, v in r.items() if k not in ("position", "model")}), r["model"])
                for s, p, r in finished]
        with self.db:
            self.db.executemany("INSERT OR REPLACE INTO series VALUES (?, ?, ?, ?)", rows)

    def close(self) -> None:
        self.db.close()
