"""The store beside other processes: a reader holding a transaction open
while a run writes never makes the run fail, and a run whose writes are
locked out raises naming the store, after keeping every chunk it could
write; the next run computes only the rest."""
import sqlite3
import subprocess
import sys

import pandas as pd
import pytest

import Moravex
from Moravexmany import Moravexmany, _store, read_store
from test_many_batch import OPTIONS, batch, without_seconds

# another process on the store, driven line by line from the test: each
# command answers one line once it has done what it says
OTHER = """
import sqlite3, sys
db = sqlite3.connect(sys.argv[1], isolation_level=None)
for command in sys.stdin:
    command = command.strip()
    if command == "read":  # a read transaction, left open
        db.execute("BEGIN")
    if command == "lock":  # a write lock, held
        db.execute("BEGIN IMMEDIATE")
    if command == "end":
        db.execute("ROLLBACK")
    print(db.execute("SELECT count(*) FROM series").fetchone()[0], flush=True)
"""


class Other:
    def __init__(self, path):
        self.process = subprocess.Popen([sys.executable, "-c", OTHER, str(path)], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)

    def __call__(self, command) -> int:
        """The number of stored series its transaction sees, once the command is done."""
        self.process.stdin.write(command + "\n")
        self.process.stdin.flush()
        return int(self.process.stdout.readline())

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=60)


@pytest.fixture
def other(tmp_path):
    others = []

    def start(path):
        others.append(Other(path))
        return others[-1]

    yield start
    for o in others:
        o.close()


def test_a_reader_holding_a_transaction_open_does_not_stop_the_run(tmp_path, other):
    path = tmp_path / "run.sqlite"
    data = batch(6)
    Moravexmany({k: data[k] for k in ("s0", "s1")}, OPTIONS, workers=1, progress=False, store=path)
    reader = other(path)
    assert reader("read") == 2
    forecasts, summary = Moravexmany(data, OPTIONS, workers=1, progress=False, store=path)
    assert reader("count") == 2  # its transaction stayed open over the run's writes
    assert (summary["status"] == "ok").all()
    assert reader("end") == 6
    stored_forecasts, stored_summary = read_store(path)
    pd.testing.assert_frame_equal(stored_forecasts, forecasts, check_categorical=False)
    pd.testing.assert_frame_equal(without_seconds(stored_summary), without_seconds(summary))


@pytest.mark.parametrize("released", [False, True], ids=["locked to the end", "released during the run"])
def test_a_run_locked_out_of_its_store_keeps_what_it_could_write(released, tmp_path, other, monkeypatch):
    path = tmp_path / "run.sqlite"
    data = batch(6)
    Moravexmany({"s0": data["s0"]}, OPTIONS, workers=1, progress=False, store=path)  # the store, in WAL mode
    locker = other(path)
    monkeypatch.setattr(_store, "BUSY_SECONDS", 0.05)  # a lock that is held anyway: no need to wait long
    forecast, calls, first_run = Moravex.Moravex, [], [True]

    def counted(values, options=None):
        calls.append(len(calls))
        if first_run[0] and len(calls) == 2:  # s1 is written: from s2 on the store is locked
            locker("lock")
        if first_run[0] and released and len(calls) == 4:
            locker("end")
        return forecast(values, options)

    monkeypatch.setattr(Moravex, "Moravex", counted)
    if released:
        _, summary = Moravexmany(data, OPTIONS, workers=1, progress=False, store=path)
        assert (summary["status"] == "ok").all()
        assert len(calls) == 5
        assert list(read_store(path)[1]["unique_id"]) == list(data)  # the writes put off are in
        return
    with pytest.raises(sqlite3.OperationalError, match="store .*run.sqlite.* 写入失败"):
        Moravexmany(data, OPTIONS, workers=1, progress=False, store=path)
    locker("end")
    assert list(read_store(path)[1]["unique_id"]) == ["s0", "s1"]
    calls.clear()
    first_run[0] = False
    _, summary = Moravexmany(data, OPTIONS, workers=1, progress=False, store=path)
    assert len(calls) == 4 and (summary["status"] == "ok").all()  # only what was not kept


@pytest.mark.parametrize("forecaster", ["Moravex", "Moravexroll"])
def test_the_stores_network_defaults_are_the_forecasters_own(forecaster):
    """A stored network is checked against the options it was trained with,
    the forecasters' defaults filled in: defaults that drifted apart would
    refuse valid stores."""
    import importlib

    from Moravexmany._stored_record import NETWORK_DEFAULTS

    module = importlib.import_module(forecaster)
    info = getattr(module, forecaster)(batch(1)["s0"], {"epochs": 1})[4]
    assert {name: info["options"][name] for name in NETWORK_DEFAULTS} == NETWORK_DEFAULTS


def test_a_backtest_unit_that_fails_is_stored_with_its_error(tmp_path):
    from Moravexmany import backtest

    path = tmp_path / "backtest.sqlite"
    data = batch(2)
    kwargs = dict(options_by_id={"s1": {"lookBack": 1}}, horizon=3, n_windows=2, workers=1, progress=False,
                  store=path)
    _, first = backtest(data, OPTIONS, **kwargs)
    assert list(first["status"]) == ["ok", "error"]
    _, again = backtest(data, OPTIONS, **kwargs)  # read back, nothing computed
    pd.testing.assert_frame_equal(again, first)
