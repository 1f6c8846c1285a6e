"""Arguments as users pass them: NumPy integers for the counts (a store keeps
plain ints), numeric text stamps that are dates, freq= for a future whose
step cannot be inferred (and a warning naming the series without it),
read_store's ids as any iterable, a Ctrl-C at the start of the embedded
cluster, and workers=1 beside another thread that prints."""
import json
import os
import sqlite3
import subprocess
import sys
import threading
import time
import warnings

import numpy as np
import pandas as pd
import psutil
import pytest

import Moravex
from Moravexmany import Moravexmany, backtest, read_store
from test_many_batch import OPTIONS, batch, without_seconds
from test_many_local_cluster import by_program, child_environ


def stored_settings(path):
    with sqlite3.connect(path) as db:
        return dict(db.execute("SELECT name, value FROM meta"))


def test_numpy_integers_count_as_the_ints_they_are_and_the_store_keeps_plain_ints(tmp_path):
    data = batch(2)
    want = Moravexmany(data, OPTIONS, workers=1, progress=False, horizon=3)
    got = Moravexmany(data, OPTIONS, workers=1, progress=False, horizon=np.int64(3), store=tmp_path / "m.sqlite")
    pd.testing.assert_frame_equal(got[0], want[0])
    assert (got[1]["status"] == "ok").all()
    assert json.loads(stored_settings(tmp_path / "m.sqlite")["future"])["horizon"] == 3

    counts = dict(horizon=3, n_windows=2, step_size=4)
    want = backtest(data, OPTIONS, workers=1, progress=False, **counts)
    numpy_counts = dict(horizon=np.int32(3), n_windows=np.int64(2), step_size=np.uint8(4))
    got = backtest(data, OPTIONS, workers=1, progress=False, store=tmp_path / "b.sqlite", **numpy_counts)
    pd.testing.assert_frame_equal(got[0], want[0])
    pd.testing.assert_frame_equal(without_seconds(got[1]), without_seconds(want[1]))
    settings = json.loads(stored_settings(tmp_path / "b.sqlite")["backtest"])
    assert [type(settings[k]) for k in ("horizon", "n_windows", "step_size")] == [int, int, int]


@pytest.mark.parametrize("call", [
    lambda: Moravexmany(batch(1), OPTIONS, workers=1, horizon=True),
    lambda: Moravexmany(batch(1), OPTIONS, workers=1, horizon=np.bool_(True)),
    lambda: Moravexmany(batch(1), OPTIONS, workers=1, horizon=3.0),
    lambda: Moravexmany(batch(1), OPTIONS, workers=1, horizon=np.int64(0)),
    lambda: backtest(batch(1), OPTIONS, workers=1, horizon=2, n_windows=True),
    lambda: backtest(batch(1), OPTIONS, workers=1, horizon=2, n_windows=2, step_size=np.float64(2)),
], ids=["bool", "numpy bool", "float", "numpy zero", "backtest bool", "backtest numpy float"])
def test_what_is_no_count_is_refused_before_any_work(call):
    with pytest.raises(ValueError, match="必须是正整数"):
        call()


def frame_of(stamps_by_id, seed=0):
    pieces = [pd.DataFrame({"unique_id": uid, "ds": stamps, "y": batch(seed + 1)[f"s{seed}"][:len(stamps)]})
              for uid, stamps in stamps_by_id.items()]
    return pd.concat(pieces, ignore_index=True)


def days(n, start="2020-01-01"):
    return pd.date_range(start, periods=n, freq="D")


def test_numeric_text_stamps_of_one_date_format_are_dates():
    text = frame_of({"a": days(60).strftime("%Y%m%d")})
    dated = frame_of({"a": days(60)})
    got = Moravexmany(text, OPTIONS, workers=1, progress=False, horizon=3)[0]
    want = Moravexmany(dated, OPTIONS, workers=1, progress=False, horizon=3)[0]
    pd.testing.assert_frame_equal(got, want)
    assert list(got["ds"].tail(3)) == list(pd.date_range("2020-03-01", periods=3, freq="D"))


@pytest.mark.parametrize("stamps, kind", [
    ([str(20200101 + 100 * i) for i in range(60)], "i"),  # 20200101, 20200201 ... 20201301: no dates
    ([str(i) for i in range(1, 61)], "i"),
    ([f"{1000000 + i}" for i in range(60)], "i"),  # seven digits: no format of dates
])
def test_numeric_text_stamps_that_are_no_dates_stay_numbers(stamps, kind):
    forecasts = Moravexmany(frame_of({"a": stamps}), OPTIONS, workers=1, progress=False)[0]
    assert forecasts["ds"].dtype.kind == kind


GAPPED = days(70)[np.r_[0:30, 31:61]]  # a day left out: no frequency to infer
UNEVEN = np.r_[np.arange(30) * 0.5, 20 + np.arange(30) * 0.5]


@pytest.mark.parametrize("stamps, freq, want", [
    (GAPPED, "D", list(GAPPED[-1] + pd.to_timedelta([1, 2, 3], unit="D"))),
    (GAPPED, "2h", list(GAPPED[-1] + pd.to_timedelta([2, 4, 6], unit="h"))),
    (UNEVEN, 0.5, list(UNEVEN[-1] + np.array([0.5, 1.0, 1.5]))),
    (np.arange(0, 120, 2), 3, [121, 124, 127]),  # freq wins over the inferred step
], ids=["days over a gap", "hours over a gap", "uneven numbers", "over the inferred step"])
def test_freq_sets_the_step_of_the_future(stamps, freq, want):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        forecasts = Moravexmany(frame_of({"a": stamps}), OPTIONS, workers=1, progress=False, horizon=3, freq=freq)[0]
    assert list(forecasts["ds"].tail(3)) == want


def test_a_future_that_falls_back_to_positions_is_named_in_a_warning():
    data = pd.concat([frame_of({"gapped": GAPPED}), frame_of({"regular": days(60)}),
                      frame_of({"gapped too": days(70)[np.r_[0:40, 45:65]]})])
    with pytest.warns(UserWarning, match="2 条序列") as caught:
        forecasts = Moravexmany(data.reset_index(drop=True), OPTIONS, workers=1, progress=False, horizon=2)[0]
    message = str(next(w.message for w in caught if "freq=" in str(w.message)))
    assert "'gapped'" in message and "'gapped too'" in message and "'regular'" not in message
    future = forecasts[forecasts["part"] == "future"].set_index("unique_id")["ds"]
    assert list(future["gapped"]) == [61, 62]  # positions after the series, as the warning says
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # no stamps at all: positions are the series' own ds, nothing to warn of
        Moravexmany(batch(1), OPTIONS, workers=1, progress=False, horizon=2)


@pytest.mark.parametrize("data, kwargs, message", [
    (lambda: frame_of({"a": days(60)}), dict(freq="D"), "freq 须与 horizon 一起使用"),
    (lambda: frame_of({"a": days(60)}), dict(horizon=2, freq="no such alias"), "不是 pandas 的频率别名"),
    (lambda: frame_of({"a": days(60)}), dict(horizon=2, freq=True), "freq 必须是"),
    (lambda: frame_of({"a": days(60)}), dict(horizon=2, freq=-1.0), "freq 必须是"),
    (lambda: frame_of({"a": days(60)}), dict(horizon=2, freq=1), "数值步长，但时间列不是数值"),
    (lambda: frame_of({"a": np.arange(60)}), dict(horizon=2, freq="D"), "是日期的频率，但时间列不是日期"),
    (lambda: batch(1), dict(horizon=2, freq=1), "freq 只用于带时间列"),
], ids=["no horizon", "no alias", "bool", "negative", "number for dates", "alias for numbers", "no stamps"])
def test_a_freq_that_cannot_apply_is_refused(data, kwargs, message, monkeypatch):
    monkeypatch.setattr(Moravex, "Moravex", None)  # nothing may run
    with pytest.raises(ValueError, match=message):
        Moravexmany(data(), OPTIONS, workers=1, progress=False, **kwargs)


def test_read_store_takes_any_iterable_of_ids_once_and_names_an_unknown_one(tmp_path):
    path = tmp_path / "run.sqlite"
    Moravexmany(batch(3), OPTIONS, workers=1, progress=False, store=path)
    forecasts, summary = read_store(path, ids=(uid for uid in ["s2", "s0"]))
    assert list(summary["unique_id"]) == ["s2", "s0"]
    assert list(forecasts["unique_id"].unique()) == ["s2", "s0"]
    with pytest.raises(KeyError, match=r"没有这些 id：\['zz'\]"):
        read_store(path, ids=iter(["s1", "zz"]))


def test_workers_1_captures_its_series_console_and_not_another_threads_prints(capsys, monkeypatch):
    inside, printed = threading.Event(), threading.Event()
    forecast = Moravex.Moravex

    def held(values, options=None):
        inside.set()
        assert printed.wait(60)  # the other thread prints while the series' call runs
        return forecast(values, options)

    def other_thread():
        assert inside.wait(60)
        print("the other thread's line")
        printed.set()

    want = Moravexmany(batch(1), OPTIONS, workers=1, progress=False)[1]["console"][0]
    capsys.readouterr()
    stdout = sys.stdout
    monkeypatch.setattr(Moravex, "Moravex", held)
    thread = threading.Thread(target=other_thread)
    thread.start()
    console = Moravexmany(batch(1), OPTIONS, workers=1, progress=False)[1]["console"][0]
    thread.join()
    assert printed.is_set()
    assert console == want
    assert capsys.readouterr().out == "the other thread's line\n"
    assert sys.stdout is stdout


# a Ctrl-C right after the worker program is forked or started (the hook
# sends it at once, in the caller alone); the caller stays alive until the
# test has looked for the program
INTERRUPTED = """
import os, signal, subprocess, sys
# Ctrl-C raises KeyboardInterrupt, also in a child of a process that ignores
# it (a background job of a script)
signal.signal(signal.SIGINT, signal.default_int_handler)
from Moravexmany import Moravexmany
from test_many_batch import OPTIONS, batch
caller, pids = os.getpid(), sys.argv[1]

def interrupt(pid):
    if os.getpid() == caller:
        with open(pids, "a") as file:
            file.write(f"{pid}\\n")
        os.kill(caller, signal.SIGINT)

fork, start = os.fork, subprocess.Popen.__init__

def forked():
    pid = fork()
    if pid:
        interrupt(pid)
    return pid

def started(self, command, *args, **kwargs):
    start(self, command, *args, **kwargs)
    if "Moravexmany.engines.worker_program" in command:
        interrupt(self.pid)

os.fork, subprocess.Popen.__init__ = forked, started
try:
    Moravexmany(batch(4), OPTIONS, workers=2, progress=False)
except KeyboardInterrupt:
    print("interrupted", flush=True)
    sys.stdin.read()
"""


def assert_ended(pids):
    """Each process gone, or ended with only its exit status left for its parent to collect."""
    deadline = time.monotonic() + 60  # an upper bound for a hang: the program ends as soon as its input ends
    for pid in pids:
        while True:
            try:
                if psutil.Process(pid).status() == psutil.STATUS_ZOMBIE:
                    break
            except psutil.NoSuchProcess:
                break
            assert time.monotonic() < deadline, f"process {pid} still runs"
            time.sleep(0.01)


@by_program
def test_a_ctrl_c_just_after_the_worker_program_starts_leaves_no_process(program, tmp_path):
    pids = tmp_path / "pids"
    child = subprocess.Popen([sys.executable, "-c", program + INTERRUPTED, str(pids)], cwd=tmp_path,
                             env=child_environ(), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    try:
        line = child.stdout.readline()
        assert line == "interrupted\n", child.stderr.read()
        started = [int(p) for p in pids.read_text().split()]
        assert len(started) == 1  # the program, interrupted at once
        assert_ended(started)  # while its caller still runs
        assert child.poll() is None
    finally:
        child.stdin.close()
        child.wait(timeout=60)


def test_the_command_reads_digit_stamps_as_dates_and_takes_freq(tmp_path):
    from test_many_batch import command

    stamps = GAPPED.strftime("%Y%m%d")
    frame_of({"a": stamps}).to_csv(tmp_path / "input.csv", index=False)
    subprocess.run([*command(), "input.csv", "--workers", "1", "--options", json.dumps(OPTIONS), "--horizon", "2",
                    "--freq", "D", "--no-progress"], cwd=tmp_path, capture_output=True, text=True, check=True)
    forecasts = pd.read_csv(tmp_path / "forecasts.csv")
    assert list(forecasts["ds"].tail(2)) == [str(d.date()) for d in GAPPED[-1] + pd.to_timedelta([1, 2], unit="D")]
    refused = subprocess.run([*command(), "input.csv", "--workers", "1", "--timeout", "5", "--no-progress"],
                             cwd=tmp_path, capture_output=True, text=True)
    assert refused.returncode == 1 and "timeout 只用于内嵌集群" in refused.stderr
