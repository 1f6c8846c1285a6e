"""Moravexmany on real Dask parts: a dask-scheduler and two dask-worker
processes started here on localhost, reached through client= the address;
the embedded cluster; a worker that dies inside a task; the calling
process killed (SIGKILL) or interrupted (SIGINT) and the run resumed from its
store. Every result is compared with the same run in this process."""
import gc
import inspect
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
from test_many_batch import OPTIONS, batch, series

HERE = Path(__file__).resolve().parent
KILL = -777.0  # first value that makes the test workers' hook end the worker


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
def cluster_processes(tmp_path_factory):
    """Address of a scheduler with two one-thread workers; a task is given
    up after its second worker death, to keep the test short."""
    folder = tmp_path_factory.mktemp("cluster")
    env = dict(os.environ, DASK_DISTRIBUTED__SCHEDULER__ALLOWED_FAILURES="1")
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
        deadline = time.monotonic() + 60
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

    with Client(cluster_processes, timeout=60) as client:
        client.wait_for_workers(2, timeout=60)
    return cluster_processes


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


SLOW_OPTIONS = {"epochs": 60, "patience": 1000}


def slow_batch():
    """40 series of a few tenths of a second each."""
    return {f"s{i}": 50 + 10 * np.sin(np.arange(400) / 2) + np.random.default_rng(i).normal(0, 1, 400)
            for i in range(40)}


SLOW_DATA = slow_batch()

# the caller that is stopped: the same batch, with a store
CHILD = f"""
import sys
import numpy as np
from Moravexmany import Moravexmany
{inspect.getsource(slow_batch)}
if __name__ == "__main__":  # the local cluster's workers import this script again
    address = sys.argv[3]
    Moravexmany(slow_batch(), {SLOW_OPTIONS!r}, store=sys.argv[1], progress=False,
                **({{"client": address}} if address else {{"workers": int(sys.argv[2])}}))
"""


def stored(store):
    try:
        with sqlite3.connect(store, timeout=10) as db:
            return db.execute("SELECT count(*) FROM series").fetchone()[0]
    except sqlite3.OperationalError:  # not made yet
        return 0


def run_child_until_stored(tmp_path, at_least, workers, address=""):
    store = tmp_path / "run.sqlite"
    script = tmp_path / "child.py"
    script.write_text(CHILD)
    child = subprocess.Popen([sys.executable, str(script), str(store), str(workers), address], cwd=tmp_path)
    try:
        deadline = time.monotonic() + 120
        while stored(store) < at_least:
            assert child.poll() is None and time.monotonic() < deadline, "the child ended before storing"
            time.sleep(0.02)
    except BaseException:
        child.kill()
        child.wait()
        raise
    return child, store


@pytest.fixture(scope="module")
def slow_reference():
    return Moravexmany(SLOW_DATA, SLOW_OPTIONS, workers=1, progress=False)


def test_a_run_killed_with_sigkill_is_resumed_from_its_store(cluster, tmp_path, slow_reference):
    child, store = run_child_until_stored(tmp_path, 4, 0, cluster)
    child.kill()  # SIGKILL: nothing of the child runs any more
    child.wait()
    before = stored(store)
    assert 4 <= before < len(SLOW_DATA)
    resumed = Moravexmany(SLOW_DATA, SLOW_OPTIONS, client=cluster, store=store, progress=False)
    assert_same_results(resumed, slow_reference)


def test_ctrl_c_shuts_the_local_cluster_down_and_keeps_what_is_stored(tmp_path, slow_reference):
    child, store = run_child_until_stored(tmp_path, 2, 2)
    workers = psutil.Process(child.pid).children(recursive=True)
    assert len(workers) >= 2
    child.send_signal(signal.SIGINT)
    assert child.wait(30) != 0
    _, alive = psutil.wait_procs(workers, timeout=30)
    assert alive == []
    kept = stored(store)
    assert kept >= 2
    resumed = Moravexmany(SLOW_DATA, SLOW_OPTIONS, workers=1, store=store, progress=False)
    assert_same_results(resumed, slow_reference)
