"""The embedded cluster as a newcomer's script meets it: no main guard, a
program given with -c, workers that never start or are killed at start, the
caller killed. Each caller is a child interpreter; no process of its cluster
may outlive it, and a failure is one clear message in bounded time. Each
case runs with both worker programs: the caller forked (a caller with no
other thread) and a new interpreter (a caller running a thread of its own,
as a notebook's kernel does)."""
import contextlib
import json
import os
import pickle
import signal
import subprocess
import sys
import time

import pandas as pd
import psutil
import pytest

from test_many_batch import OPTIONS, batch
from test_many_cluster import KILL, assert_same_results

# the plainest script: no function, no main guard
PLAIN = f"""
import pickle, sys
import numpy as np
from Moravexmany import Moravexmany
from test_many_batch import batch
result = Moravexmany(batch(6), {OPTIONS!r}, workers=2, progress=False)
pickle.dump(result, open(sys.argv[1], "wb"))
"""

SLOW = """
import numpy as np
from Moravexmany import Moravexmany
data = {f"s{i}": 50 + 10 * np.sin(np.arange(400) / 2) + np.random.default_rng(i).normal(0, 1, 400)
        for i in range(40)}
Moravexmany(data, {"epochs": 60, "patience": 1000}, workers=2, progress=False)
"""


# how the caller's script starts for each worker program
PROGRAMS = {"forked": "", "new interpreter": "import threading; threading.Thread(target=threading.Event().wait, "
                                              "daemon=True).start()\n"}
by_program = pytest.mark.parametrize("program", PROGRAMS.values(), ids=PROGRAMS.keys())


def run_python(arguments, tmp_path, **kwargs):
    return subprocess.Popen([sys.executable, *arguments], cwd=tmp_path, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=child_environ(), **kwargs)


def child_environ():
    from pathlib import Path

    here = str(Path(__file__).resolve().parent)
    return dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [here, os.environ.get("PYTHONPATH")])))


def assert_no_process_left(pids):
    _, alive = psutil.wait_procs([p for p in map(_process, pids) if p is not None], timeout=10)
    assert alive == []


def _process(pid):
    try:
        return psutil.Process(pid)
    except psutil.NoSuchProcess:
        return None


def descendants(pid):
    try:
        return psutil.Process(pid).children(recursive=True)
    except psutil.NoSuchProcess:
        return []


@by_program
@pytest.mark.parametrize("as_file", [True, False])
def test_a_script_without_the_main_guard_runs_on_the_embedded_cluster(as_file, program, tmp_path):
    script = program + PLAIN
    (tmp_path / "plain.py").write_text(script)
    out = tmp_path / "result.pickle"
    child = run_python(["plain.py" if as_file else "-c", *([] if as_file else [script]), str(out)], tmp_path)
    seen, commands = [], set()
    while child.poll() is None:
        for process in descendants(child.pid):
            seen.append(process.pid)
            with contextlib.suppress(psutil.NoSuchProcess):
                commands.add(" ".join(process.cmdline()))
        time.sleep(0.05)
    assert child.returncode == 0, child.stderr.read()
    with open(out, "rb") as file:
        got = pickle.load(file)
    from Moravexmany import Moravexmany

    assert_same_results(got, Moravexmany(batch(6), OPTIONS, workers=1, progress=False))
    assert seen  # it did run on worker processes, and none is left
    assert_no_process_left(seen)
    assert any("Moravexmany._workers" in c for c in commands) == bool(program)


@by_program
def test_workers_that_never_start_give_one_clear_error(program, tmp_path):
    """Here the workers' import of the forecaster fails; the caller never imports it."""
    (tmp_path / "Moravex.py").write_text("raise ImportError('broken on purpose')\n")
    start = time.monotonic()
    child = run_python(["-c", program + "import sys; sys.path.insert(0, '.')\n" + SLOW], tmp_path)
    _, err = child.communicate(timeout=60)
    assert time.monotonic() - start < 40
    assert child.returncode == 1
    assert "本机集群的 worker 程序已退出" in err and "broken on purpose" in err
    assert len(err.splitlines()) < 40  # one traceback of the caller, no flood


@by_program
def test_workers_killed_at_start_give_one_clear_error_and_leave_nothing(program, tmp_path):
    child = run_python(["-c", program + SLOW], tmp_path)
    deadline = time.monotonic() + 30
    killed = []
    while not killed and time.monotonic() < deadline:
        with contextlib.suppress(psutil.NoSuchProcess):
            for process in psutil.Process(child.pid).children():  # the worker program, before its workers
                process.kill()
                killed.append(process.pid)
        time.sleep(0.002)
    assert killed
    _, err = child.communicate(timeout=40)
    assert child.returncode == 1 and "本机集群的 worker 程序已退出" in err
    assert len(err.splitlines()) < 40


def running_with_two_workers(program, tmp_path):
    """A caller of a slow batch, once its worker program and both workers run;
    with the pids of all three."""
    child = run_python(["-c", program + SLOW], tmp_path)
    deadline = time.monotonic() + 60
    while len(descendants(child.pid)) < 3:  # the program and its two workers
        assert child.poll() is None and time.monotonic() < deadline
        time.sleep(0.05)
    time.sleep(1)
    return child, [p.pid for p in descendants(child.pid)]


@by_program
def test_a_killed_caller_leaves_no_worker_behind(program, tmp_path):
    child, workers = running_with_two_workers(program, tmp_path)
    child.send_signal(signal.SIGKILL)
    child.wait()
    assert_no_process_left(workers)


@by_program
def test_a_killed_worker_program_takes_its_workers_with_it(program, tmp_path):
    child, workers = running_with_two_workers(program, tmp_path)
    psutil.Process(child.pid).children()[0].kill()  # the program, not its workers
    assert_no_process_left(workers)
    _, err = child.communicate(timeout=40)
    assert child.returncode == 1 and "本机集群的 worker 程序已退出" in err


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


def test_a_worker_killed_by_its_series_is_replaced_and_the_rest_finish(tmp_path):
    (tmp_path / "sitecustomize.py").write_text("import many_worker_hooks  # noqa: F401\n")
    environ = child_environ()
    environ["PYTHONPATH"] = f"{tmp_path}{os.pathsep}{environ['PYTHONPATH']}"
    out = tmp_path / "result.pickle"
    done = subprocess.run([sys.executable, "-c", KILLING, str(out)], cwd=tmp_path, env=environ,
                          capture_output=True, text=True, timeout=240)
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


# a store that holds all but two series: the call wants two of the three workers it planned for
FEWER = f"""
import pickle, sys
from Moravexmany import Moravexmany
from test_many_batch import batch
data = batch(6)
Moravexmany({{k: data[k] for k in list(data)[:4]}}, {OPTIONS!r}, workers=1, progress=False, store="run.sqlite")
result = Moravexmany(data, {OPTIONS!r}, workers=3, progress=False, store="run.sqlite")
pickle.dump(result, open(sys.argv[1], "wb"))
"""


@by_program
def test_workers_forked_beyond_those_a_resumed_call_wants_are_ended(program, tmp_path):
    out = tmp_path / "result.pickle"
    child = run_python(["-c", program + FEWER, str(out)], tmp_path)
    seen = []
    while child.poll() is None:
        seen.extend(p.pid for p in descendants(child.pid))
        time.sleep(0.02)
    assert child.returncode == 0, child.stderr.read()
    with open(out, "rb") as file:
        got = pickle.load(file)
    from Moravexmany import Moravexmany

    assert_same_results(got, Moravexmany(batch(6), OPTIONS, workers=1, progress=False))
    assert_no_process_left(seen)
