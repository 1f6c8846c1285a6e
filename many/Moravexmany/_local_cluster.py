"""The embedded cluster: the worker program of _workers as a child process
(its workers forked from it), so that nothing re-imports the caller's main
module, and its workers connected to this process's socket (_pool). The
program is started as soon as the call's arguments are checked and imports
torch while the caller reads the batch; it computes nothing before it is
given the socket's path. It is killed at the end, on an error or Ctrl-C,
and ends by itself when the caller dies.

Where forking the caller is safe (Linux, no other Python thread, no running
event loop, no CUDA context, no open figure), the program is the caller forked: it starts with
whatever the caller has imported already, torch included, instead of a new
interpreter importing it all again. Elsewhere (a notebook's kernel, say,
which runs threads of its own) it is `python -m Moravexmany._workers`."""
import contextlib
import gc
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import traceback
from typing import Dict, Optional

from ._handshake import new_key
from ._pool import LocalPool

# The workers import torch and the forecasters in a second or two; a cluster
# none of whose workers has connected by then will not start at all.
STARTUP_SECONDS = 30
_TAIL_BYTES = 2000
SOCKET_NAME = "workers.sock"
_LONGEST_SOCKET_PATH = 100  # a Unix socket's path has room for 107 bytes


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
    subprocess.Popen that WorkerProgram uses: pid, poll(), wait(). Its
    standard input is read_fd; write_fd, the caller's end, is closed in it."""

    def __init__(self, log, read_fd: int, write_fd: int):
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
        self.pid = pid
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
    # imported here alone: it is also the program's __main__ (python -m), which
    # runpy warns of when the package has imported it already
    from . import _workers

    return _workers.main(sys.stdin)


class WorkerProgram:
    """The running worker program, and the health check of its cluster; as
    a context manager, stopped at the end of its block."""

    def __init__(self, planned: int):
        """planned: the workers the call will want at most (it may want fewer:
        the series not stored yet); the program forks them at once. The
        program ends by itself when its standard input ends: when this
        object is stopped, or goes away unstopped (a Ctrl-C before its
        block began), so that no start leaves it behind."""
        self.key = new_key()  # the workers' proof on the socket; sent on their standard input only
        self.log = tempfile.TemporaryFile()
        # the call's own folder, for the workers' socket (only this user may
        # enter it): gone with the call, so that no run leaves files behind
        self.space = tempfile.mkdtemp(prefix="moravexmany-workers-")
        if len(os.path.join(self.space, SOCKET_NAME)) > _LONGEST_SOCKET_PATH:  # a long TMPDIR
            os.rmdir(self.space)
            self.space = tempfile.mkdtemp(prefix="moravexmany-workers-", dir="/tmp")
        self.process = None
        self.pool: Optional[LocalPool] = None
        read_fd, write_fd = os.pipe()
        self.stdin = os.fdopen(write_fd, "wb")  # made before the program: its end is the program's end
        try:
            self.forked = fork_is_safe()
            if self.forked:
                self.process = ForkedProgram(self.log, read_fd, write_fd)
            else:
                # the workers find the modules where this process found them
                environ = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p),
                               OMP_NUM_THREADS="1", MKL_NUM_THREADS="1")
                environ.setdefault("MPLBACKEND", "agg")  # no windows to show; saves the backend search
                # -P: the modules come from the caller's path only, not from the current folder
                self.process = subprocess.Popen([sys.executable, "-P", "-m", "Moravexmany._workers"],
                                                stdin=read_fd, stdout=subprocess.DEVNULL, stderr=self.log,
                                                env=environ, start_new_session=True)
            fd, read_fd = read_fd, None
            os.close(fd)
            self.started = time.monotonic()
            with contextlib.suppress(BrokenPipeError):  # a program gone at once is reported by check()
                self._send({"workers": planned, "space": self.space, "key": self.key.hex()})
        except BaseException:
            if read_fd is not None:
                os.close(read_fd)
            self.stop()
            raise

    def __enter__(self) -> "WorkerProgram":
        return self

    def __exit__(self, *_) -> None:
        self.stop()

    def connect(self, pool: LocalPool, address: str, workers: int) -> None:
        """The socket's path to the workers (workers of those planned are wanted)."""
        self.pool = pool
        self.started = time.monotonic()
        try:
            self._send({"address": address, "workers": workers})
        except BrokenPipeError:
            self.check()
            raise

    def _send(self, line: Dict) -> None:
        self.stdin.write((json.dumps(line) + "\n").encode())
        self.stdin.flush()

    def check(self) -> None:
        code = self.process.poll()
        if code is not None:
            raise RuntimeError(f"本机集群的 worker 程序已退出（退出码 {code}）：{self._tail()}")
        connected = self.pool is not None and self.pool.connected > 0
        if not connected and time.monotonic() - self.started > STARTUP_SECONDS:
            raise RuntimeError(f"本机集群的 worker 在 {STARTUP_SECONDS} 秒内没有一个启动：{self._tail()}")

    def _tail(self) -> str:
        self.log.seek(0, os.SEEK_END)
        self.log.seek(max(0, self.log.tell() - _TAIL_BYTES))
        text = self.log.read().decode(errors="replace").strip()
        return text.splitlines()[-1] if text else "（没有输出）"

    def stop(self) -> None:
        if self.log.closed:
            return
        if self.process is not None and self.process.poll() is None:
            try:
                os.killpg(self.process.pid, signal.SIGKILL)  # its workers hold nothing left to save
            except ProcessLookupError:  # a fork not yet in its own session has no workers yet
                with contextlib.suppress(ProcessLookupError):
                    os.kill(self.process.pid, signal.SIGKILL)
        if self.process is not None:
            self.process.wait()
        with contextlib.suppress(BrokenPipeError):
            self.stdin.close()
        self.log.close()
        shutil.rmtree(self.space, ignore_errors=True)


def worker_program(planned: int) -> WorkerProgram:
    """The started program, to be used as the context manager that stops it."""
    return WorkerProgram(planned)


@contextlib.contextmanager
def local_cluster(program: WorkerProgram, workers: int):
    """The workers of the program connected to a socket in the call's own
    folder, as the engine of this call."""
    path = os.path.join(program.space, SOCKET_NAME)
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    pool = None
    try:
        listener.bind(path)
        listener.listen(workers + 8)
        pool = LocalPool(listener, workers, program.check, program.key)
        program.connect(pool, path, workers)
        with _older_objects_frozen():
            yield pool
    finally:
        program.stop()  # before the sockets close: no worker takes their end for a caller gone
        if pool is not None:
            pool.close()
        listener.close()


@contextlib.contextmanager
def _older_objects_frozen():
    """The workers are handed their pieces from this process: a full garbage
    collection of the caller's objects (with torch and pandas loaded, and the
    batch read, a quarter second) holds the interpreter lock, and meanwhile
    no worker gets its next piece. The objects made before the run are not
    the run's garbage: left out of the collections until its end, they are
    scanned again afterwards. A caller that has frozen objects of its own (before
    forking, say) keeps them as they are: unfreezing would take in its own."""
    if gc.get_freeze_count():
        yield
        return
    gc.freeze()
    try:
        yield
    finally:
        gc.unfreeze()
