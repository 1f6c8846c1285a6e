"""The SQLite store of finished series: written by the calling process only,
one transaction per finished chunk, so a run that is stopped (Ctrl-C, the
process killed) keeps every chunk it had finished and the next run with the
same store computes only the rest. read_store gives its records back as the
usual frames without computing anything.

The store is in WAL mode: a reader (read_store in another process, a
user's sqlite3 shell) never holds up the run's writes, nor they its reads;
a write that waits longer than BUSY_SECONDS for another writer, or fails
on the disk, is tried again with the next chunk and once more at the end,
and only then does the run raise, naming the store: every chunk written
until then is kept, and the next run computes only the rest.

A trained network, kept only with keep="models", is its constructor
arguments in the record and its weights, read back by torch's weights-only
loader: a store holds no code to run. Every record is checked as it is read
(_stored_record); a bad one is an error naming the store and the series.
"""
import hashlib
import json
import os
import sqlite3
from typing import Dict, Iterable, Iterator, List, Optional, Tuple

import numpy as np

from ._inputs import Series
from ._networks import network_from_record
from ._stored_record import BadRecord, check_network, decode, encode

# how long a write waits for another connection's lock before it is put off
BUSY_SECONDS = 60.0

FORMAT = "moravexmany-store-3"  # 3: forecast rows as arrays with their stamps, the input place kept

_SCHEMA = (
    "CREATE TABLE IF NOT EXISTS meta (name TEXT PRIMARY KEY, value TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS series (key TEXT PRIMARY KEY, fingerprint TEXT NOT NULL, place INTEGER NOT NULL, "
    "record TEXT NOT NULL, rows BLOB, model BLOB)",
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


def stored_keep(keep: str) -> str:
    """keep="summary" stores what keep="forecasts" does."""
    return "forecasts" if keep == "summary" else keep


class Store:
    def __init__(self, path, settings: Dict[str, str]):
        self.path = os.fspath(path)
        self.forecaster = settings["forecaster"]
        self.pending: List[Tuple] = []  # rows whose write was put off
        self.failure: Optional[sqlite3.OperationalError] = None
        self.db = sqlite3.connect(self.path, timeout=BUSY_SECONDS)
        try:
            # readers beside the run's writes; kept by the file for later runs
            self.db.execute("PRAGMA journal_mode=WAL")
            with self.db:
                for statement in _SCHEMA:
                    self.db.execute(statement)
                self._check_settings(settings)
        except sqlite3.OperationalError as error:
            self.db.close()
            raise sqlite3.OperationalError(f"store {self.path!r} 不能打开写入：{error}") from error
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

    def fingerprint(self, series: Series) -> str:
        return fingerprint(self.forecaster, series)

    def load(self, series: List[Series], with_models: bool, with_rows: bool) -> Iterator[Dict]:
        """The stored records of these series one by one (each with its
        position), each checked; a series stored from other data or options
        is refused."""
        columns = f"record, {'rows' if with_rows else 'NULL'}, {'model' if with_models else 'NULL'}"
        for s, (text, rows, model) in self.stored(series, columns):
            try:
                record = decode(text, rows, len(s.values), with_rows)
                if with_models and record["status"] == "ok":
                    check_network(record["network"], s.options)
                    network_from_record(record["network"], model)
            except BadRecord as error:
                raise ValueError(f"store {self.path!r} 中序列 {s.uid!r} 的记录无效：{error}") from None
            record["position"] = s.position
            record["model"] = model
            yield record

    def stored(self, series: List[Series], columns: str) -> Iterator[Tuple[Series, Tuple]]:
        """Each stored row of these series with the given columns; a series
        stored from other data or options is refused. Only the stored
        series are fingerprinted here (the others when they are saved), so a
        new store costs nothing before the work starts."""
        if self.db.execute("SELECT 1 FROM series LIMIT 1").fetchone() is None:
            return
        wanted = {s.key: s for s in series}
        for key, stored_print, *row in self.db.execute(f"SELECT key, fingerprint, {columns} FROM series"):
            s = wanted.get(key)
            if s is None:
                continue
            if stored_print != self.fingerprint(s):
                raise ValueError(f"store {self.path!r} 中序列 {s.uid!r} 的结果来自不同的数据或参数；"
                                 "不会混合两次运行的结果，请换一个 store 文件或删除它")
            yield s, tuple(row)

    def save(self, finished: Iterable[Tuple[Series, Dict, Optional[object]]]) -> None:
        """The records of one chunk (series, record, stamps of its rows), in one transaction."""
        rows = []
        for s, r, stamps in finished:
            text, blob = encode(r, len(s.values), stamps)
            rows.append((s.key, self.fingerprint(s), s.position, text, blob, r["model"]))
        self.write(rows)

    def write(self, rows: List[Tuple]) -> None:
        """Rows of the series table, with those put off before, in one
        transaction; a write that fails is put off until the next."""
        self.pending.extend(rows)
        if not self.pending:
            return
        try:
            with self.db:
                self.db.executemany("INSERT OR REPLACE INTO series VALUES (?, ?, ?, ?, ?, ?)", self.pending)
        except sqlite3.OperationalError as error:  # locked past the busy timeout, the disk full ...
            self.failure = error
            return
        self.pending = []
        self.failure = None

    def finish(self) -> None:
        """The rows put off, written now or an error that names the store."""
        self.write([])
        if self.pending:
            raise sqlite3.OperationalError(
                f"store {self.path!r} 写入失败（{self.failure}）：本次运行有 {len(self.pending)} 条结果未能保存；"
                "已保存的结果保留，用同一 store 重新运行只计算其余的序列") from self.failure

    def close(self) -> None:
        self.db.close()


def open_for_reading(path) -> Tuple[sqlite3.Connection, Dict[str, str]]:
    """The store opened read-only (a missing file is an error, not a new store), and its settings."""
    from pathlib import Path

    path = Path(os.fspath(path))
    if not path.is_file():
        raise FileNotFoundError(f"store {os.fspath(path)!r} 不存在")
    db = sqlite3.connect(path.absolute().as_uri() + "?mode=ro", uri=True, timeout=BUSY_SECONDS)
    try:
        settings = dict(db.execute("SELECT name, value FROM meta"))
    except sqlite3.DatabaseError as error:
        db.close()
        raise ValueError(f"{os.fspath(path)!r} 不是 Moravexmany 的 store：{error}") from None
    if settings.get("format") != FORMAT:
        db.close()
        raise ValueError(f"store {os.fspath(path)!r} 的格式为 {settings.get('format')!r}，本版本读取 {FORMAT!r}")
    return db, settings
