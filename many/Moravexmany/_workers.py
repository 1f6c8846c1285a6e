"""The embedded cluster's worker program: `python -m Moravexmany._workers`, or
the caller itself forked (_local_cluster decides which).

Either way its workers never import the caller's main module (a script needs
no `if __name__ == "__main__":`). It imports torch and the forecasters once
(a forked caller that has them already skips that), reads its plan from its
standard input (the number N of workers, the call's own folder, the call's
key for the socket's handshake) and forks N
workers that share those imports while the caller reads its batch; the
workers connect, warm, to the caller's socket (_pool) as soon as its path
comes, and then do nothing but the forecasting calls they are handed. A
worker that dies after connecting is forked again; N deaths in a row before
connecting end the program with a message on stderr. The program and its
workers end when the caller closes their standard input or dies, or when
the program is sent SIGTERM; a worker sent SIGTERM ends alone, as one that
died.
"""
import contextlib
import gc
import json
import os
import select
import shutil
import signal
import sys
import threading
import time
from typing import Dict, Optional, Tuple

_WATCH_SECONDS = 0.25
_PR_SET_PDEATHSIG = 1
_space = None  # the workers' folder, removed when the program ends


def _warm_imports() -> None:
    import Moravex  # noqa: F401
    import Moravexahead  # noqa: F401
    import Moravexroll  # noqa: F401
    import torch

    import Moravexmany._messages  # noqa: F401
    import Moravexmany._handshake  # noqa: F401
    import Moravexmany._work  # noqa: F401

    torch.set_num_threads(1)
    # a forked caller's BLAS and OpenMP pools may have more threads, which the
    # program's environment sets to one for a new interpreter
    from threadpoolctl import threadpool_limits

    threadpool_limits(1)


def _end_with_parent(parent: int) -> None:
    """A worker whose program is gone (killed, crashed) must not stay behind.
    On Linux the kernel kills it when its parent dies; elsewhere a thread
    looks for its parent four times a second (a thread that wakes takes the
    interpreter lock from the worker's calls, so Linux does without it)."""
    if _killed_with_parent():
        if os.getppid() != parent:  # died before the kernel was asked
            os._exit(1)
        return

    def watch():
        while os.getppid() == parent:
            time.sleep(_WATCH_SECONDS)
        os._exit(1)

    threading.Thread(target=watch, daemon=True).start()


def _serve(address: str, joined_fd: int, key: bytes) -> None:
    """The body of one forked worker: connects to the caller's socket and
    proves it holds the call's key, then runs each piece it is given,
    sending every series' record as soon as it is done, until the caller
    closes the socket."""
    import socket

    from Moravexmany import _handshake, _messages
    from Moravexmany._work import chunk_records

    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
        sock.connect(address)
        try:
            _handshake.prove(sock, key)
        except EOFError:  # the caller gave up on it, or is gone
            return
        os.write(joined_fd, b"j")
        while True:
            try:
                chunk = _messages.receive(sock)
            except EOFError:
                return
            try:
                for record in chunk_records(chunk.job, chunk.tasks):
                    _messages.send(sock, ("record", record))
            except Exception as error:  # the piece's own failure (a series' is its record): the caller's to raise
                _messages.send(sock, ("raised", _picklable(error)))


def _picklable(error: Exception) -> Exception:
    import pickle

    try:
        pickle.loads(pickle.dumps(error))
        return error
    except Exception:
        return RuntimeError(f"{type(error).__name__}: {error}")


class _Worker:
    """A forked worker as its program sees it: the pipe on which it says it
    has joined, and, until it is given one, the pipe for its address."""

    def __init__(self, joined_fd: int, address_fd: Optional[int]):
        self.joined_fd = joined_fd
        self.address_fd = address_fd

    def give(self, address: str) -> None:
        with contextlib.suppress(BrokenPipeError):  # one dead already counts as a failed start below
            os.write(self.address_fd, (address + "\n").encode())
        os.close(self.address_fd)
        self.address_fd = None

    def joined(self) -> bool:
        try:
            return os.read(self.joined_fd, 1) == b"j"
        except BlockingIOError:
            return False


def _killed_with_parent() -> bool:
    """Asks Linux for SIGKILL when the parent dies (prctl PR_SET_PDEATHSIG)."""
    if not sys.platform.startswith("linux"):
        return False
    import ctypes

    try:
        return ctypes.CDLL(None, use_errno=True).prctl(_PR_SET_PDEATHSIG, signal.SIGKILL) == 0
    except (OSError, AttributeError):
        return False


def _fork_worker(address: Optional[str], key: bytes) -> Tuple[int, _Worker]:
    """A worker forked now; one forked before the socket's path is known
    waits for it on a pipe, so that the forks overlap the caller's reading
    of its batch."""
    joined_read, joined_write = os.pipe()
    address_read, address_write = os.pipe() if address is None else (None, None)
    program = os.getpid()
    pid = os.fork()
    if pid == 0:
        status = 0
        try:
            # the program's SIGTERM ends the cluster; a worker's ends that worker alone
            signal.signal(signal.SIGTERM, signal.SIG_DFL)
            os.close(joined_read)
            _end_with_parent(program)
            if address_read is not None:
                os.close(address_write)
                with os.fdopen(address_read) as given:
                    address = given.readline().strip()
            if address:  # none: not needed after all
                _serve(address, joined_write, key)
        except BaseException as error:  # the child never returns into the parent's loop
            print(f"worker {os.getpid()}: {type(error).__name__}: {error}", file=sys.stderr, flush=True)
            status = 1
        finally:
            os._exit(status)
    os.close(joined_write)
    if address_read is not None:
        os.close(address_read)
    os.set_blocking(joined_read, False)
    return pid, _Worker(joined_read, address_write)


class _Lines:
    """The caller's lines, read from the raw descriptor so that one can ask
    whether the next has come without waiting for it."""

    def __init__(self, fd: int):
        self.fd = fd
        self.buffer = b""

    def next(self, wait: bool) -> Optional[dict]:
        """The next line's JSON; None when it has not come (wait=False). The
        end of the input (the caller gone) ends everything."""
        while b"\n" not in self.buffer:
            if not wait and not select.select([self.fd], [], [], 0)[0]:
                return None
            chunk = os.read(self.fd, 65536)
            if not chunk:
                _stop_all()
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return json.loads(line)

    def watch_end(self) -> None:
        """From here on the caller sends nothing more: its end ends everything."""
        def watch():
            while os.read(self.fd, 65536):
                pass
            _stop_all()

        threading.Thread(target=watch, daemon=True).start()


def _stop_all(*_) -> None:
    if _space is not None:
        shutil.rmtree(_space, ignore_errors=True)
    os.killpg(0, signal.SIGKILL)  # the program leads its own group: workers and itself


def main(source=None) -> int:
    """source: where the caller's two lines come from (standard input by
    default): the plan (workers, space) as soon as the program starts, the
    socket's path (and the workers wanted of the plan) when the caller listens.
    Its end, the caller closing it or dying, ends everything."""
    source = source if source is not None else sys.stdin
    if not hasattr(os, "fork"):
        print("本平台不能 fork，内嵌集群无法启动：请用 workers=1，或用 client= 连接已启动的 Dask 集群",
              file=sys.stderr, flush=True)
        return 2
    global _space

    signal.signal(signal.SIGTERM, _stop_all)
    # the imports make hundreds of thousands of objects that live for good:
    # collecting during them costs a tenth of the start-up, and frozen they
    # are neither scanned again by the workers' collections nor copied into
    # each worker when those would touch them
    gc.disable()
    _warm_imports()
    gc.freeze()
    gc.enable()
    lines = _Lines(source.fileno())
    plan = lines.next(wait=True)
    _space = plan["space"]
    key = bytes.fromhex(plan["key"])
    workers: Dict[int, _Worker] = {}
    address, count = None, plan["workers"]
    while address is None or len(workers) < count:
        # between forks, look for the address; once all are forked, wait for it
        given = lines.next(wait=len(workers) >= count) if address is None else None
        if given is not None:
            address, count = given["address"], given["workers"]
            _give_address(workers, address, count)
        else:
            pid, worker = _fork_worker(address, key)
            workers[pid] = worker
    lines.watch_end()
    failed_starts = 0
    while True:
        pid, status = os.wait()
        worker = workers.pop(pid, None)
        if worker is None:
            continue  # one forked beyond the number wanted
        joined = worker.joined()
        os.close(worker.joined_fd)
        failed_starts = 0 if joined else failed_starts + 1
        if failed_starts >= count:
            print(f"{count} 个 worker 接连在连接调用方之前退出（最后一个的状态：{status}）", file=sys.stderr, flush=True)
            _stop_all()
        new_pid, new_worker = _fork_worker(address, key)
        workers[new_pid] = new_worker


def _give_address(workers: Dict[int, "_Worker"], address: str, count: int) -> None:
    """The address to the workers forked before it came; those beyond the number wanted are ended."""
    for index, (pid, worker) in enumerate(list(workers.items())):
        if index < count:
            worker.give(address)
        else:
            del workers[pid]
            os.close(worker.joined_fd)
            os.kill(pid, signal.SIGKILL)


if __name__ == "__main__":
    sys.exit(main())
