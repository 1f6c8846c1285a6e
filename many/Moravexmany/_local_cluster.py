"""The embedded cluster: a dask scheduler in the caller's process and the
worker program of _workers as a child process (its workers forked from it),
so that nothing re-imports the caller's main module. The program is started
as soon as the call's arguments are checked and imports torch while the
caller reads the batch and brings the scheduler up; it computes nothing
before it is given the scheduler's address. It is killed at the end, on an
error or Ctrl-C, and ends by itself when the caller dies.

Where forking the caller is safe (Linux, no other Python thread, no running
event loop, no CUDA context, no open figure), the program is the caller forked: it starts with
whatever the caller has imported already, torch included, instead of a new
interpreter importing it all again. Elsewhere (a notebook's kernel, say,
which runs threads of its own) it is `python -m Moravexmany._workers`."""
import contextlib
import gc
import json
import logging
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import traceback
from typing import Dict

from ._engines import OnDask
from ._workers import WORKER_CONFIG

# The workers import torch and the forecasters in a second or two; a cluster
# none of whose workers has joined by then will not start at all.
STARTUP_SECONDS = 30
_TAIL_BYTES = 2000


def fork_is_safe() -> bool:
    """Forking copies only the calling thread: another Python thread's locks
    would stay locked in the copy, a running event loop would stay running in
    it, a CUDA context does not survive it, and closing an inherited window
    would close the caller's."""
    if not (sys.platform.startswith("linux") and hasattr(os, "fork")) or threading.active_count() != 1:
        return False
    if _in_running_event_loop():  # the fork's workers could not start event loops of their own
        return False
    torch = sys.modules.get("torch")
    if torch is not None and torch.cuda.is_initialized():
        return False
    pyplot = sys.modules.get("matplotlib.pyplot")
    return pyplot is None or not pyplot.get_fignums()


def _in_running_event_loop() -> bool:
    import asyncio

    try:
        asyncio.get_running_loop()
    except RuntimeError:
        return False
    return True


class ForkedProgram:
    """The worker program as a fork of the caller, with the few parts of
    subprocess.Popen that WorkerProgram uses: pid, stdin, poll(), wait()."""

    def __init__(self, log):
        read_fd, write_fd = os.pipe()
        pid = os.fork()
        if pid == 0:  # pragma: no cover - runs in the fork, ends there
            code = 1
            try:
                os.close(write_fd)
                code = _run_forked(read_fd, log.fileno())
            except BaseException:
                traceback.print_exc()
            finally:
                os._exit(code)
        os.close(read_fd)
        self.pid = pid
        self.stdin = os.fdopen(write_fd, "wb")
        self.returncode = None

    def poll(self):
        if self.returncode is None:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                self.returncode = os.waitstatus_to_exitcode(status)
        return self.returncode

    def wait(self):
        if self.returncode is None:
            self.returncode = os.waitstatus_to_exitcode(os.waitpid(self.pid, 0)[1])
        return self.returncode


def _run_forked(read_fd: int, log_fd: int) -> int:
    """The fork's own session (Ctrl-C at the caller's terminal is the caller's
    to handle), its standard streams as the program's, then the program."""
    os.setsid()
    devnull = os.open(os.devnull, os.O_RDWR)
    for fd, target in ((0, read_fd), (1, devnull), (2, log_fd)):
        os.dup2(target, fd)
    sys.stdin = open(0, closefd=False)
    sys.stdout = open(1, "w", closefd=False)
    sys.stderr = open(2, "w", buffering=1, closefd=False)
    signal.signal(signal.SIGINT, signal.default_int_handler)
    os.environ.setdefault("MPLBACKEND", "agg")  # as for the program: takes effect if pyplot is not loaded yet
    from . import _workers

    return _workers.main(sys.stdin)


class WorkerProgram:
    """The running worker program, and the health check of its cluster."""

    def __init__(self, planned: int):
        """planned: the workers the call will want at most (it may want fewer:
        the series not stored yet); the program forks them at once."""
        self.log = tempfile.TemporaryFile()
        # the workers' own folder (dask's lock files): gone with the call, so
        # that no run leaves files behind for the next one to clear
        self.space = tempfile.mkdtemp(prefix="moravexmany-workers-")
        self.forked = fork_is_safe()
        if self.forked:
            self.process = ForkedProgram(self.log)
        else:
            # the workers find the modules where this process found them
            environ = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p),
                           OMP_NUM_THREADS="1", MKL_NUM_THREADS="1")
            environ.setdefault("MPLBACKEND", "agg")  # no windows to show; saves the backend search
            # -P: the modules come from the caller's path only, not from the current folder
            self.process = subprocess.Popen([sys.executable, "-P", "-m", "Moravexmany._workers"],
                                            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=self.log,
                                            env=environ, start_new_session=True)
        self.started = time.monotonic()
        self.client = None
        self.joined = False
        with contextlib.suppress(BrokenPipeError):  # a program gone at once is reported by check()
            self._send({"workers": planned, "space": self.space})

    def connect(self, client, address: str, workers: int) -> None:
        self.client = client
        self.started = time.monotonic()
        try:
            self._send({"address": address, "workers": workers})
        except BrokenPipeError:
            self.check()
            raise

    def _send(self, line: Dict) -> None:
        self.process.stdin.write((json.dumps(line) + "\n").encode())
        self.process.stdin.flush()

    def check(self) -> None:
        code = self.process.poll()
        if code is not None:
            raise RuntimeError(f"本机集群的 worker 程序已退出（退出码 {code}）：{self._tail()}")
        if not self.joined:
            self.joined = bool(self.client is not None and self.client.scheduler_info()["workers"])
            if not self.joined and time.monotonic() - self.started > STARTUP_SECONDS:
                raise RuntimeError(f"本机集群的 worker 在 {STARTUP_SECONDS} 秒内没有一个启动：{self._tail()}")

    def wait_joined(self, count: int) -> None:
        """Blocks until count workers have joined (the benchmark's start-up time)."""
        while len(self.client.scheduler_info()["workers"]) < count:
            self.check()
            time.sleep(0.01)

    def _tail(self) -> str:
        self.log.seek(0, os.SEEK_END)
        self.log.seek(max(0, self.log.tell() - _TAIL_BYTES))
        text = self.log.read().decode(errors="replace").strip()
        return text.splitlines()[-1] if text else "（没有输出）"

    def stop(self) -> None:
        if self.log.closed:
            return
        if self.process.poll() is None:
            try:
                os.killpg(self.process.pid, signal.SIGKILL)  # its workers hold nothing left to save
            except ProcessLookupError:  # a fork not yet in its own session has no workers yet
                with contextlib.suppress(ProcessLookupError):
                    os.kill(self.process.pid, signal.SIGKILL)
        self.process.wait()
        with contextlib.suppress(BrokenPipeError):
            self.process.stdin.close()
        self.log.close()
        shutil.rmtree(self.space, ignore_errors=True)


@contextlib.contextmanager
def worker_program(planned: int):
    program = WorkerProgram(planned)
    try:
        yield program
    finally:
        program.stop()


@contextlib.contextmanager
def local_cluster(program: WorkerProgram, workers: int):
    """The scheduler here, without dashboard (nobody sees it, and it costs a
    quarter second), joined by the program's workers. A worker holds the
    chunk it runs and the next one (worker-saturation 2), so that it starts
    the next without waiting for the scheduler; a death counts against both
    (OnDask tries the series of a chunk that has killed workers too often
    one by one)."""
    import dask
    from distributed import Client, LocalCluster

    try:
        # the scheduler is a server like the workers: no profiler thread, seldom woken watches
        with dask.config.set({"distributed.scheduler.worker-saturation": 2.0, **WORKER_CONFIG}), \
                LocalCluster(n_workers=0, processes=True, dashboard_address=None,
                             # its HTTP routes on a free port: no clash with another cluster's 8787
                             scheduler_kwargs={"dashboard_address": "127.0.0.1:0"},
                             silence_logs=logging.ERROR) as cluster, \
                Client(cluster, set_as_default=False) as client, \
                _older_objects_frozen():
            program.connect(client, cluster.scheduler_address, workers)
            engine = OnDask(client, workers, program.check)
            engine.program = program
            try:
                yield engine
            finally:
                program.stop()  # before the scheduler closes, which would wait for its workers
    finally:
        program.stop()


@contextlib.contextmanager
def _older_objects_frozen():
    """The scheduler runs in this process: a full garbage collection of the
    caller's objects (with torch and pandas loaded, and the batch read, a
    quarter second) holds the interpreter lock, and meanwhile no worker gets
    its next chunk. The objects made before the run are not the run's
    garbage: left out of the collections until its end, they are scanned
    again afterwards. A caller that has frozen objects of its own (before
    forking, say) keeps them as they are: unfreezing would take in its own."""
    if gc.get_freeze_count():
        yield
        return
    gc.freeze()
    try:
        yield
    finally:
        gc.unfreeze()
