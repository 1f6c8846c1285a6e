"""The embedded cluster's worker program: `python -m Moravexmany._workers`, or
the caller itself forked (_local_cluster decides which).

Either way its workers never import the caller's main module (a script needs
no `if __name__ == "__main__":`). It imports torch and the forecasters once
(a forked caller that has them already skips that), reads one
line of JSON from its standard input (the scheduler's address, the number N
of workers and the folder they may write in),
then forks N one-thread dask workers that share those imports: they join
together, warm, a fraction of a second after the address arrives. A worker
that dies after joining is forked again; N deaths in a row before joining
end the program with a message on stderr. The program and its workers end
when the caller closes their standard input or dies.
"""
import gc
import json
import logging
import os
import shutil
import signal
import sys
import threading
import time

_WATCH_SECONDS = 0.25
# what the workers read at start, set once before forking: no profiler, and
# the event-loop watch and system monitor woken seldom (at their defaults, 50
# wake-ups a second cost each worker about 2 % of its core)
WORKER_CONFIG = {"distributed.worker.profile.enabled": False, "distributed.admin.tick.interval": "2s",
                  "distributed.admin.system-monitor.interval": "5s"}
_space = None  # the workers' folder, removed when the program ends


def _warm_imports() -> None:
    import distributed  # noqa: F401
    import Moravex  # noqa: F401
    import Moravexahead  # noqa: F401
    import Moravexroll  # noqa: F401
    import torch

    import Moravexmany._work  # noqa: F401

    torch.set_num_threads(1)
    # a forked caller's BLAS and OpenMP pools may have more threads, which the
    # program's environment sets to one for a new interpreter
    from threadpoolctl import threadpool_limits

    threadpool_limits(1)


def _end_with_parent(parent: int) -> None:
    """A worker whose program is gone (killed, crashed) must not stay behind."""
    def watch():
        while os.getppid() == parent:
            time.sleep(_WATCH_SECONDS)
        os._exit(1)

    threading.Thread(target=watch, daemon=True).start()


def _serve(address: str, space: str, joined_fd: int) -> None:
    """The body of one forked worker: joins the scheduler, then runs tasks until killed."""
    import asyncio

    from distributed import Worker

    async def run():
        async with Worker(address, nthreads=1, dashboard=False, memory_limit=0, death_timeout=60,
                          local_directory=space) as worker:
            os.write(joined_fd, b"j")
            await worker.finished()

    asyncio.run(run())


def _fork_worker(address: str, space: str):
    read_fd, write_fd = os.pipe()
    pid = os.fork()
    if pid == 0:
        status = 0
        try:
            os.close(read_fd)
            _end_with_parent(os.getppid())
            _serve(address, space, write_fd)
        except BaseException as error:  # the child never returns into the parent's loop
            print(f"worker {os.getpid()}: {type(error).__name__}: {error}", file=sys.stderr, flush=True)
            status = 1
        finally:
            os._exit(status)
    os.close(write_fd)
    os.set_blocking(read_fd, False)
    return pid, read_fd


def _joined(read_fd: int) -> bool:
    try:
        return os.read(read_fd, 1) == b"j"
    except BlockingIOError:
        return False


def _stop_at_end_of_input(source) -> None:
    source.read()
    _stop_all()


def _stop_all(*_) -> None:
    if _space is not None:
        shutil.rmtree(_space, ignore_errors=True)
    os.killpg(0, signal.SIGKILL)  # the program leads its own group: workers and itself


def main(source=None) -> int:
    """source: where the address line comes from (standard input by default);
    its end, the caller closing it or dying, ends everything."""
    source = source if source is not None else sys.stdin
    if not hasattr(os, "fork"):
        print("本平台不能 fork，内嵌集群无法启动：请用 workers=1，或用 client= 连接已启动的 Dask 集群",
              file=sys.stderr, flush=True)
        return 2
    global _space
    import dask

    dask.config.set(WORKER_CONFIG)
    logging.getLogger("distributed").setLevel(logging.WARNING)  # the log's tail is the error a caller sees
    # the imports make hundreds of thousands of objects that live for good:
    # collecting during them costs a tenth of the start-up, and frozen they
    # are neither scanned again by the workers' collections nor copied into
    # each worker when those would touch them
    gc.disable()
    _warm_imports()
    gc.freeze()
    gc.enable()
    line = source.readline()
    if not line.strip():
        return 0  # the caller needed no cluster after all
    given = json.loads(line)
    address, count, _space = given["address"], given["workers"], given["space"]
    # the caller closing the pipe (or dying) ends everything
    threading.Thread(target=_stop_at_end_of_input, args=(source,), daemon=True).start()
    signal.signal(signal.SIGTERM, _stop_all)
    workers = dict(_fork_worker(address, _space) for _ in range(count))
    failed_starts = 0
    while True:
        pid, status = os.wait()
        read_fd = workers.pop(pid, None)
        if read_fd is None:
            continue
        joined = _joined(read_fd)
        os.close(read_fd)
        failed_starts = 0 if joined else failed_starts + 1
        if failed_starts >= count:
            print(f"{count} 个 worker 接连在加入调度器之前退出（最后一个的状态：{status}）", file=sys.stderr, flush=True)
            _stop_all()
        new_pid, new_fd = _fork_worker(address, _space)
        workers[new_pid] = new_fd


if __name__ == "__main__":
    sys.exit(main())
