"""The embedded cluster as a newcomer's script meets it: no main guard, a
program given with -c, workers that never start or are killed at start, the
caller killed. Each caller is a child interpreter; no process of its cluster
may outlive it, and a failure is one clear message in bounded time. Each
case runs with both worker programs: the caller forked (a caller with no
other thread) and a new interpreter (a caller running a thread of its own,
as a notebook's kernel does). A run that a test acts on waits at the test's
gate (many_gate.py) until the test has acted, so it cannot have ended
before."""
import contextlib
import json
import os
import pickle
import subprocess
import sys
import time

import pandas as pd
import psutil
import pytest

from many_gate import HANG, HOLD, KILL, holding
from test_many_batch import OPTIONS, batch
from test_many_cluster import assert_same_results

# the plainest script: no function, no main guard; its first series waits at the test's gate
PLAIN = f"""
import pickle, sys
import numpy as np
from Moravexmany import Moravexmany
from test_many_batch import batch
data = batch(6)
data["s0"] = np.r_[{HOLD}, data["s0"][1:]]
result = Moravexmany(data, {OPTIONS!r}, workers=2, progress=False)
pickle.dump(result, open(sys.argv[1], "wb"))
"""

# a caller that imports neither the forecasters nor the tests' modules
QUICK = """
import numpy as np
from Moravexmany import Moravexmany
data = {f"s{i}": 50 + 10 * np.sin(np.arange(60) / 2) + np.random.default_rng(i).normal(0, 1, 60) for i in range(6)}
Moravexmany(data, {"epochs": 3}, workers=2, progress=False)
"""


# how the caller's script starts for each worker program
PROGRAMS = {"forked": "", "new interpreter": "import threading; threading.Thread(target=threading.Event().wait, "
                                              "daemon=True).start()\n"}
by_program = pytest.mark.parametrize("program", PROGRAMS.values(), ids=PROGRAMS.keys())


class Caller:
    """A child interpreter calling Moravexmany, its standard error in a file
    (a pipe nobody reads could fill and stop it)."""

    def __init__(self, arguments, tmp_path, environ):
        self.err = open(tmp_path / "stderr.txt", "w+")
        self.process = subprocess.Popen([sys.executable, *arguments], cwd=tmp_path, stdout=subprocess.DEVNULL,
                                        stderr=self.err, env=environ)
        self.pid = self.process.pid

    def finish(self):
        """Its exit code and standard error, once it has ended."""
        try:
            code = self.process.wait(timeout=HANG)
        finally:
            self.stop()
        self.err.seek(0)
        return code, self.err.read()

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()


@pytest.fixture
def start_caller(tmp_path):
    """Caller(arguments, tmp_path, environ); each one left running is killed after the test."""
    started = []

    def start(arguments, environ):
        started.append(Caller(arguments, tmp_path, environ))
        return started[-1]

    yield start
    for caller in started:
        caller.stop()


def child_environ():
    from pathlib import Path

    here = str(Path(__file__).resolve().parent)
    return dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [here, os.environ.get("PYTHONPATH")])))


def assert_no_process_left(pids):
    _, alive = psutil.wait_procs([p for p in map(_process, pids) if p is not None], timeout=HANG)
    assert alive == []


def _process(pid):
    try:
        return psutil.Process(pid)
    except psutil.NoSuchProcess:
        return None


def _live(processes):
    """Those not ended (a killed process stays a zombie until its parent reaps it)."""
    alive = []
    for process in processes:
        with contextlib.suppress(psutil.NoSuchProcess):
            if process.status() != psutil.STATUS_ZOMBIE:
                alive.append(process)
    return alive


def descendants(pid):
    try:
        return _live(psutil.Process(pid).children(recursive=True))
    except psutil.NoSuchProcess:
        return []


def cluster_of(caller, count):
    """The live descendants of a caller whose run waits at the gate, once
    there are `count` of them (its run cannot end meanwhile)."""
    deadline = time.monotonic() + HANG
    while len(found := descendants(caller.pid)) < count:
        assert caller.process.poll() is None and time.monotonic() < deadline, f"no {count} processes of the cluster"
        time.sleep(0.01)
    return found


@by_program
@pytest.mark.parametrize("as_file", [True, False])
def test_a_script_without_the_main_guard_runs_on_the_embedded_cluster(as_file, program, gate, start_caller,
                                                                     tmp_path):
    script = program + PLAIN
    (tmp_path / "plain.py").write_text(script)
    out = tmp_path / "result.pickle"
    caller = start_caller(["plain.py" if as_file else "-c", *([] if as_file else [script]), str(out)], gate.environ())
    (held,) = gate.held(caller=caller.process)
    cluster = cluster_of(caller, 3)  # the worker program and its two workers, one of them waiting
    assert held in [p.pid for p in cluster]
    commands = set()
    for process in cluster:
        with contextlib.suppress(psutil.NoSuchProcess):
            commands.add(" ".join(process.cmdline()))
    gate.open()
    code, err = caller.finish()
    assert code == 0, err
    with open(out, "rb") as file:
        got = pickle.load(file)
    from Moravexmany import Moravexmany

    assert_same_results(got, Moravexmany(holding(batch(6), "s0"), OPTIONS, workers=1, progress=False))
    assert_no_process_left([p.pid for p in cluster])
    assert any("Moravexmany._workers" in c for c in commands) == bool(program)


@by_program
def test_workers_that_never_start_give_one_clear_error(program, start_caller, tmp_path):
    """Here the workers' import of the forecaster fails; the caller never imports it."""
    (tmp_path / "Moravex.py").write_text("raise ImportError('broken on purpose')\n")
    caller = start_caller(["-c", program + "import sys; sys.path.insert(0, '.')\n" + QUICK], child_environ())
    code, err = caller.finish()
    assert code == 1
    assert "本机集群的 worker 程序已退出" in err and "broken on purpose" in err
    assert len(err.splitlines()) < 40  # one traceback of the caller, no flood


@by_program
def test_workers_killed_at_start_give_one_clear_error_and_leave_nothing(program, gate, start_caller):
    gate.hold_program()
    caller = start_caller(["-c", program + QUICK], gate.environ())
    (held,) = gate.held(caller=caller.process)  # the worker program, before it forks its first worker
    worker_program = psutil.Process(held)
    assert worker_program.ppid() == caller.pid and _live(worker_program.children()) == []
    worker_program.kill()
    code, err = caller.finish()
    assert code == 1 and "本机集群的 worker 程序已退出" in err
    assert len(err.splitlines()) < 40
    assert_no_process_left([held])


def running_with_two_workers(program, gate, start_caller, tmp_path):
    """A caller whose run waits at the gate, once its worker program and both
    workers run; with the pids of all three."""
    caller = start_caller(["-c", program + PLAIN, str(tmp_path / "result.pickle")], gate.environ())
    (held,) = gate.held(caller=caller.process)
    pids = [p.pid for p in cluster_of(caller, 3)]
    assert held in pids
    return caller, pids


@by_program
def test_a_killed_caller_leaves_no_worker_behind(program, gate, start_caller, tmp_path):
    caller, workers = running_with_two_workers(program, gate, start_caller, tmp_path)
    assert caller.process.poll() is None  # killed while its run is going
    caller.process.kill()
    caller.finish()
    assert_no_process_left(workers)


@by_program
def test_a_killed_worker_program_takes_its_workers_with_it(program, gate, start_caller, tmp_path):
    caller, workers = running_with_two_workers(program, gate, start_caller, tmp_path)
    (worker_program,) = _live(psutil.Process(caller.pid).children())  # the program, not its workers
    worker_program.kill()
    assert_no_process_left(workers)
    code, err = caller.finish()
    assert code == 1 and "本机集群的 worker 程序已退出" in err


# a caller whose workers end their process on the series starting with KILL
# (the hooks of the cluster tests, loaded at every interpreter's start)
KILLING = f"""
import pickle, sys
import numpy as np
from Moravexmany import Moravexmany
from test_many_batch import batch
data = batch(12)
data["s5"] = np.r_[{KILL}, data["s5"][1:]]
pickle.dump(Moravexmany(data, {OPTIONS!r}, workers=2, progress=False), open(sys.argv[1], "wb"))
"""


def test_a_worker_killed_by_its_series_is_replaced_and_the_rest_finish(gate, tmp_path):
    out = tmp_path / "result.pickle"
    done = subprocess.run([sys.executable, "-c", KILLING, str(out)], cwd=tmp_path, env=gate.environ(),
                          capture_output=True, text=True, timeout=HANG)
    assert done.returncode == 0, done.stderr
    with open(out, "rb") as file:
        forecasts, summary = pickle.load(file)
    by_id = summary.set_index("unique_id")
    assert by_id.loc["s5", "status"] == "worker_died" and by_id.loc["s5", "error"].startswith("WorkerDied")
    assert (by_id.drop(index="s5")["status"] == "ok").all()
    from Moravexmany import Moravexmany

    data = batch(12)
    del data["s5"]
    want = Moravexmany(data, OPTIONS, workers=1, progress=False)
    pd.testing.assert_frame_equal(forecasts, want[0], check_categorical=False)


# each line changes the caller's state, then asks whether the worker program may be the caller forked
FORK_CASES = """
import asyncio, json, threading
import matplotlib
matplotlib.use("agg")
import matplotlib.pyplot as plt
import torch
from Moravexmany._local_cluster import fork_is_safe
from Moravexmany import Moravexmany
from test_many_batch import OPTIONS, batch
seen = {"a plain caller": fork_is_safe()}
Moravexmany(batch(3), OPTIONS, workers=2, progress=True)  # its bar and its cluster leave no thread behind
seen["after a call on the embedded cluster"] = fork_is_safe()
figure = plt.figure()
seen["an open figure"] = fork_is_safe()
plt.close(figure)
seen["its figure closed"] = fork_is_safe()
initialized, torch.cuda.is_initialized = torch.cuda.is_initialized, lambda: True
seen["a CUDA context"] = fork_is_safe()
torch.cuda.is_initialized = initialized
async def inside_a_loop():
    return fork_is_safe()
seen["inside a running event loop"] = asyncio.run(inside_a_loop())
threading.Thread(target=threading.Event().wait, daemon=True).start()
seen["another thread"] = fork_is_safe()
print(json.dumps(seen))
"""


def test_the_caller_is_forked_only_where_a_fork_cannot_take_what_is_not_its_own(tmp_path):
    done = subprocess.run([sys.executable, "-c", FORK_CASES], cwd=tmp_path, env=child_environ(),
                          capture_output=True, text=True, check=True)
    assert json.loads(done.stdout) == {"a plain caller": True, "after a call on the embedded cluster": True,
                                       "an open figure": False, "its figure closed": True,
                                       "a CUDA context": False, "inside a running event loop": False,
                                       "another thread": False}


# a store that holds all but two series: the call wants two of the three
# workers it planned for. The last series waits at the gate; the first one's
# values are read only after the worker program has forked all three.
FEWER = f"""
import pickle, sys
import numpy as np
from Moravexmany import Moravexmany
from many_gate import Gate, pids_of
from test_many_batch import batch
data = batch(6)
data["s5"] = np.r_[{HOLD}, data["s5"][1:]]


class AfterTheForks:
    def __init__(self, values):
        self.values = values

    def __array__(self, dtype=None):
        pids_of(sys.argv[2], "forked", 3)
        return np.asarray(self.values, dtype=dtype)


Moravexmany({{k: data[k] for k in list(data)[:4]}}, {OPTIONS!r}, workers=1, progress=False, store="run.sqlite")
data["s0"] = AfterTheForks(data["s0"])
result = Moravexmany(data, {OPTIONS!r}, workers=3, progress=False, store="run.sqlite")
pickle.dump(result, open(sys.argv[1], "wb"))
"""


@by_program
def test_workers_forked_beyond_those_a_resumed_call_wants_are_ended(program, gate, start_caller, tmp_path):
    out = tmp_path / "result.pickle"
    caller = start_caller(["-c", program + FEWER, str(out), str(gate.folder)], gate.environ())
    (held,) = gate.held(caller=caller.process)
    forked = gate.forked(3, caller=caller.process)
    assert len(forked) == 3 and held in forked
    deadline = time.monotonic() + HANG
    while len(left := _live(p for p in map(_process, forked) if p is not None)) != 2:
        assert time.monotonic() < deadline, f"workers left: {left}"
        time.sleep(0.01)
    gate.open()
    code, err = caller.finish()
    assert code == 0, err
    with open(out, "rb") as file:
        got = pickle.load(file)
    from Moravexmany import Moravexmany

    assert_same_results(got, Moravexmany(holding(batch(6), "s5"), OPTIONS, workers=1, progress=False))
    assert_no_process_left(forked)
