"""Moravexmany on real Dask parts: a dask-scheduler and two dask-worker
processes started here on localhost, reached through client= the address;
the embedded cluster; a worker that dies inside a task; the calling
process killed (SIGKILL) or interrupted (SIGINT) while a series of its run
waits at the test's gate, and the run resumed from its store. Every result
is compared with the same run in this process."""
import contextlib
import gc
import json
import os
import signal
import sqlite3
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pandas as pd
import psutil
import pytest

import Moravexmany as many_module
from Moravexmany import Moravexmany
from Moravexmany._folders import folder_name
from many_gate import HANG, HOLD, KILL, GATE_FOLDER, Gate
from test_many_batch import OPTIONS, batch, series

HERE = Path(__file__).resolve().parent


def assert_same_results(got, want):
    """Equal frames, bit for bit; only the measured seconds may differ."""
    pd.testing.assert_frame_equal(got[0], want[0])
    pd.testing.assert_frame_equal(got[1].drop(columns="seconds"), want[1].drop(columns="seconds"))


def start(arguments, log, **kwargs):
    # a session of its own: the teardown ends the process and the worker it spawned
    return subprocess.Popen([sys.executable, "-m", *arguments], stdout=log, stderr=subprocess.STDOUT,
                            start_new_session=True, **kwargs)


def stop(process):
    if process.poll() is None:
        os.killpg(process.pid, signal.SIGTERM)
        try:
            process.wait(10)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()


@pytest.fixture(scope="module")
def cluster_folder(tmp_path_factory):
    return tmp_path_factory.mktemp("cluster")


@pytest.fixture(scope="module")
def cluster_processes(cluster_folder):
    """Address of a scheduler with two one-thread workers; a task is given
    up after its second worker death, to keep the test short. The workers'
    gate is in the folder's gate/."""
    folder = cluster_folder
    env = dict(os.environ, DASK_DISTRIBUTED__SCHEDULER__ALLOWED_FAILURES="1")
    env[GATE_FOLDER] = str(folder / "gate")
    # dask runs a copy of the preload file: its sibling many_gate is found on the path
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(HERE), env.get("PYTHONPATH")]))
    log = open(folder / "cluster.log", "w")
    processes = []
    try:
        scheduler_file = folder / "scheduler.json"
        processes.append(start(["distributed.cli.dask_scheduler", "--host", "127.0.0.1", "--port", "0",
                                "--dashboard-address", "127.0.0.1:0", "--scheduler-file", str(scheduler_file)],
                               log, env=env, cwd=folder))
        for _ in range(2):
            processes.append(start(["distributed.cli.dask_worker", "--scheduler-file", str(scheduler_file),
                                    "--nthreads", "1", "--dashboard-address", "127.0.0.1:0",
                                    "--local-directory", str(folder), "--preload",
                                    str(HERE / "many_worker_hooks.py")], log, env=env, cwd=folder))
        deadline = time.monotonic() + HANG
        while not scheduler_file.exists() and time.monotonic() < deadline:
            time.sleep(0.1)
        address = json.loads(scheduler_file.read_text())["address"]
        yield address
    finally:
        for process in reversed(processes):
            stop(process)
        log.close()


@pytest.fixture
def cluster(cluster_processes):
    """The address, once both workers are up (again, after a test killed them)."""
    from distributed import Client

    with Client(cluster_processes, timeout=HANG) as client:
        client.wait_for_workers(2, timeout=HANG)
    return cluster_processes


@pytest.fixture
def cluster_gate(cluster_folder):
    """The cluster workers' gate, closed for this test."""
    gate = Gate(cluster_folder / "gate")
    yield gate
    gate.open()


def test_the_cluster_gives_the_in_process_results_bit_for_bit(cluster):
    data = batch(20)  # 20 series: chunks of two on two workers
    data["nan"] = np.r_[np.nan, series(99)[1:]]
    want = Moravexmany(data, OPTIONS, workers=1, progress=False)
    got = Moravexmany(data, OPTIONS, client=cluster, progress=False)
    assert_same_results(got, want)
    assert got[1].set_index("unique_id").loc["nan", "error"] == "ValueError: data 不能包含 NaN 或 Inf"


def test_a_given_client_is_used_and_left_open(cluster):
    from distributed import Client

    data = batch(3)
    with Client(cluster) as client:
        got = Moravexmany(data, OPTIONS, forecaster="Moravexroll", client=client, progress=False)
        assert client.status == "running"
    assert_same_results(got, Moravexmany(data, OPTIONS, forecaster="Moravexroll", workers=1, progress=False))


@pytest.mark.parametrize("caller_froze", [False, True])
def test_the_embedded_local_cluster_gives_the_same_results(caller_froze):
    data = batch(6)
    gc.collect()
    if caller_froze:
        gc.freeze()
    frozen = gc.get_freeze_count()
    try:
        got = Moravexmany(data, OPTIONS, workers=2, progress=False)
        # the objects the run left out of collections are collected again, and the caller's own stay
        # frozen (fewer of them when the call dropped the last reference to some)
        assert 0 < gc.get_freeze_count() <= frozen if caller_froze else gc.get_freeze_count() == 0
    finally:
        gc.unfreeze()
    assert_same_results(got, Moravexmany(data, OPTIONS, workers=1, progress=False))


def test_a_series_that_kills_its_worker_ends_as_worker_died_and_the_rest_finish(cluster):
    data = batch(20)
    data["s5"] = np.r_[KILL, data["s5"][1:]]  # shares its chunk with s4
    got = Moravexmany(data, OPTIONS, client=cluster, progress=False)
    summary = got[1].set_index("unique_id")
    assert summary.loc["s5", "status"] == "worker_died"
    assert summary.loc["s5", "error"].startswith("KilledWorker")
    assert (summary.drop(index="s5")["status"] == "ok").all()
    del data["s5"]
    want = Moravexmany(data, OPTIONS, workers=1, progress=False)
    # s5 stays a category of the ids without rows
    pd.testing.assert_frame_equal(got[0], want[0], check_categorical=False)


def test_workers_of_another_library_version_are_refused(cluster, monkeypatch):
    monkeypatch.setattr(many_module._engines, "library_version", lambda: "0.0.0-other")
    with pytest.raises(RuntimeError, match="版本与本机（0.0.0-other）不同"):
        Moravexmany(batch(2), OPTIONS, client=cluster, progress=False)


def test_figures_of_unsafe_ids_from_the_workers_stay_inside_their_folder(cluster, tmp_path):
    ids = ["../x", "a/b", "", ".", "..", "/abs"]
    data = {uid: series(i) for i, uid in enumerate(ids)}
    _, summary = Moravexmany(data, OPTIONS, client=cluster, progress=False, figures=tmp_path / "figs")
    assert list(summary["status"]) == ["ok"] * len(ids)
    assert os.listdir(tmp_path) == ["figs"]
    assert sorted(os.listdir(tmp_path / "figs")) == sorted(folder_name(uid) for uid in ids)
    for uid in ids:
        assert len(os.listdir(tmp_path / "figs" / folder_name(uid) / "figure")) == 5


# twelve series, the first of which waits at the gate: a run of them cannot
# end before the test opens it
HELD_DATA = batch(12)
HELD_DATA["s0"] = np.r_[HOLD, HELD_DATA["s0"][1:]]

# the caller that is stopped: the same batch, with a store
CHILD = f"""
import signal, sys
import numpy as np
# Ctrl-C as at a terminal, also under a process that ignores it (a background job of a script)
signal.signal(signal.SIGINT, signal.default_int_handler)
from Moravexmany import Moravexmany
from test_many_batch import batch
data = batch(12)
data["s0"] = np.r_[{HOLD}, data["s0"][1:]]
address = sys.argv[3]
Moravexmany(data, {OPTIONS!r}, store=sys.argv[1], progress=False,
            **({{"client": address}} if address else {{"workers": int(sys.argv[2])}}))
"""


def stored(store):
    try:
        with sqlite3.connect(store, timeout=10) as db:
            return db.execute("SELECT count(*) FROM series").fetchone()[0]
    except sqlite3.OperationalError:  # not made yet
        return 0


@contextlib.contextmanager
def child_until_stored(gate, tmp_path, at_least, workers, address=""):
    """A caller of HELD_DATA with a store, once at least that many series
    are stored and the held one waits at the gate; killed at the end if
    still running."""
    store = tmp_path / "run.sqlite"
    script = tmp_path / "child.py"
    script.write_text(CHILD)
    child = subprocess.Popen([sys.executable, str(script), str(store), str(workers), address], cwd=tmp_path,
                             env=gate.environ())
    try:
        deadline = time.monotonic() + HANG
        while stored(store) < at_least:
            assert child.poll() is None, "the child ended before storing"
            assert time.monotonic() < deadline, f"fewer than {at_least} series stored"
            time.sleep(0.02)
        gate.held(caller=child)
        yield child, store
    finally:
        if child.poll() is None:
            child.kill()
        child.wait()


@pytest.fixture(scope="module")
def held_reference():
    return Moravexmany(HELD_DATA, OPTIONS, workers=1, progress=False)


def test_a_run_killed_with_sigkill_is_resumed_from_its_store(cluster, cluster_gate, tmp_path, held_reference):
    with child_until_stored(cluster_gate, tmp_path, 4, 0, cluster) as (child, store):
        assert child.poll() is None
        child.kill()  # SIGKILL: nothing of the child runs any more
        child.wait()
    before = stored(store)
    assert 4 <= before < len(HELD_DATA)
    cluster_gate.open()  # the held series goes on: the run it belonged to is gone, the resumed one runs it
    resumed = Moravexmany(HELD_DATA, OPTIONS, client=cluster, store=store, progress=False)
    assert_same_results(resumed, held_reference)


def test_ctrl_c_shuts_the_local_cluster_down_and_keeps_what_is_stored(gate, tmp_path, held_reference):
    with child_until_stored(gate, tmp_path, 2, 2) as (child, store):
        processes = psutil.Process(child.pid).children(recursive=True)  # the worker program and its workers
        assert set(gate.held()) <= {p.pid for p in processes} and len(processes) >= 3
        assert child.poll() is None
        child.send_signal(signal.SIGINT)
        assert child.wait(HANG) != 0
    _, alive = psutil.wait_procs(processes, timeout=HANG)
    assert alive == []
    kept = stored(store)
    assert 2 <= kept < len(HELD_DATA)
    gate.open()
    resumed = Moravexmany(HELD_DATA, OPTIONS, workers=1, store=store, progress=False)
    assert_same_results(resumed, held_reference)
