"""Engines: thin adapters that run the chunk function somewhere and hand back
each finished chunk. A cluster's lifetime is a context manager, so an
exception or Ctrl-C in the caller always cancels the work and shuts down
what was started here (the embedded cluster is in _local_cluster)."""
import collections
import contextlib
import math
import os
import time
from typing import Any, Callable, Deque, Dict, Iterable, Iterator, List, Optional, Protocol, Set, Tuple

from ._version import library_version
from ._work import Chunk, run_chunk, run_packed_chunk
from .records import Task, died_record

MAX_CHUNK = 64
CHUNKS_PER_WORKER = 8
TAIL_SHARE = 2
# chunks handed to the scheduler at once: enough that no worker waits for
# the next, few enough that a huge batch is not copied into it whole. Dask
# queues tasks in the scheduler, and hands them out as workers free up, only
# for a group of more than twice the cluster's threads; with fewer the
# scheduler guesses at once where each goes, and in the shrinking tail some
# workers idle while others still hold chunks.
IN_FLIGHT_PER_WORKER = 3
HEALTH_SECONDS = 0.5
# a given cluster without any worker for that long is taken as gone
NO_WORKER_SECONDS = 30
# dask's client sends the source of the code around each submit to the
# scheduler (for its dashboard), reading it from the caller's files every
# time; the chunks are this library's own, and there is nothing to show
_NO_CALLER_CODE = {"distributed.diagnostics.computations.ignore-modules": [".*"]}


def chunk_sizes(n_series: int, slots: int) -> List[int]:
    """About eight chunks per worker: few enough that scheduling stays
    negligible. Towards the end the chunks shrink to single series (a chunk
    holds at most a share of what is left), so the workers finish together
    instead of idling while the last full chunks run."""
    full = max(1, min(MAX_CHUNK, math.ceil(n_series / (CHUNKS_PER_WORKER * slots))))
    sizes = []
    left = n_series
    while left:
        size = min(full, max(1, math.ceil(left / (TAIL_SHARE * slots))))
        sizes.append(size)
        left -= size
    return sizes


class Engine(Protocol):
    """What the call asks of an engine (InProcess here, LocalPool of the
    embedded cluster, OnDask of a given one): it runs the work's chunk
    function on the chunks, made one by one as it takes them, and hands back
    each finished chunk with its records, one per task, in any order of
    chunks. A task whose worker died, or ran past the job's timeout, gets
    the engine's own record (records.ENGINE_STATUS); any other failure of a
    chunk is the call's error. Leaving the iteration early cancels the rest."""

    slots: int  # chunks it runs at once: the chunk sizes are made for it
    chunk: Optional[int]  # a fixed number of tasks per chunk, or None for sizes made for the slots

    def run(self, job: Dict, chunks: Iterable[List[Task]]) -> Iterator[Tuple[List[Task], List[Dict]]]:
        ...


def refuse_in_starting_child() -> None:
    """A script without the main guard runs again in every process that
    multiprocessing spawns (the embedded cluster spawns none, but the caller's
    own pools may); stop there with the remedy instead of starting clusters
    within clusters."""
    import multiprocessing

    if getattr(multiprocessing.current_process(), "_inheriting", False):
        raise RuntimeError("Moravexmany 在 multiprocessing 正在启动的子进程中被调用：请把调用放在 "
                           "if __name__ == \"__main__\": 之下（子进程会重新导入主模块）")


def usable_cores() -> int:
    return len(os.sched_getaffinity(0))


def planned_workers(workers: Optional[int]) -> int:
    """The workers a call asks for: as given, else the usable cores but one (at least one)."""
    return workers if workers is not None else max(1, usable_cores() - 1)


class InProcess:
    """One series after another in the caller's process; a chunk per series,
    so a stop loses no finished series."""

    slots = 1
    chunk = 1

    def run(self, job: Dict, chunks: Iterable[List[Task]]) -> Iterator[Tuple[List[Task], List[Dict]]]:
        for tasks in chunks:
            yield tasks, run_chunk(dict(job, isolated=False), tasks)


class OnDask:
    """Chunks as tasks of a distributed.Client, a bounded number in flight
    (the rest wait here, not copied into the scheduler). A worker that dies
    is replaced and its task rescheduled by Dask; a chunk that has killed
    workers too often (KilledWorker) has its series tried again one by one,
    one at a time, so that a series which kills workers ends as worker_died
    alone: dask counts a death against every task the worker held, also one
    merely queued there. `health` runs at least every HEALTH_SECONDS and
    raises when the cluster cannot go on, so nothing waits forever."""

    def __init__(self, client, slots: int, health: Callable[[], None]):
        self.client = client
        self.slots = slots
        self.chunk = None
        self.health = health

    def run(self, job: Dict, chunks: Iterable[List[Task]]) -> Iterator[Tuple[List[Task], List[Dict]]]:
        import dask
        from distributed import as_completed
        from distributed.scheduler import KilledWorker

        job = dict(job, isolated=True)
        upcoming = iter(chunks)  # made one by one as they are handed out
        all_handed_out = False
        in_flight = IN_FLIGHT_PER_WORKER * self.slots
        pending: Dict[Any, List[Task]] = {}
        suspects: Deque[Task] = collections.deque()  # series of chunks that died with their workers
        alone: Set[Any] = set()  # the one suspect in flight, at most

        # watched on the client's own loop: no callback thread is left behind
        # that would keep the next call from forking its worker program
        ready = as_completed(loop=self.client.loop)

        def submit(tasks):
            with dask.config.set(_NO_CALLER_CODE):
                future = self.client.submit(run_packed_chunk, Chunk(job, tasks), pure=False)
            pending[future] = tasks
            ready.add(future)
            return future

        try:
            while not all_handed_out or pending or suspects:
                while not all_handed_out and len(pending) < in_flight:
                    tasks = next(upcoming, None)
                    if tasks is None:
                        all_handed_out = True
                    else:
                        submit(tasks)
                if suspects and not alone:
                    alone.add(submit([suspects.popleft()]))
                done = _finished_within(ready, HEALTH_SECONDS)
                self.health()
                for future in done:
                    tasks = pending.pop(future)
                    records = None
                    try:
                        records = future.result()
                    except KilledWorker as error:
                        if future in alone:
                            records = [died_record(tasks[0][0], f"{type(error).__name__}: {error}")]
                        else:
                            suspects.extend(tasks)
                    alone.discard(future)
                    if records is not None:
                        yield tasks, records
        finally:
            if pending:
                self.client.cancel(list(pending))


def _finished_within(ready, seconds: float) -> List[Any]:
    """The futures of an as_completed that finish within `seconds` (all that
    are ready by then). A finished future is queued before the condition is
    notified, so looking at the queue under the condition misses no notice."""
    deadline = time.monotonic() + seconds
    with ready.thread_condition:
        while not ready.has_ready():
            left = deadline - time.monotonic()
            if left <= 0:
                break
            ready.thread_condition.wait(timeout=left)
    done = []
    while ready.has_ready():
        done.append(next(ready))
    return done


class WorkersPresent:
    """The health of a given cluster: workers may come and go, but none at
    all for NO_WORKER_SECONDS ends the run."""

    def __init__(self, client):
        self.client = client
        self.last_seen = time.monotonic()
        self.next_look = 0.0

    def __call__(self) -> None:
        now = time.monotonic()
        if now < self.next_look:
            return
        self.next_look = now + 2.0
        if self.client.scheduler_info()["workers"]:
            self.last_seen = now
        elif now - self.last_seen > NO_WORKER_SECONDS:
            raise RuntimeError(f"集群 {self.client.scheduler.address} 已有 {NO_WORKER_SECONDS} 秒没有任何 worker；"
                               "请检查 worker 进程")


@contextlib.contextmanager
def remote_cluster(client):
    """A given distributed.Client, or one made here for a scheduler address
    (and closed here). The workers must run this very library version."""
    from distributed import Client

    own = Client(client, set_as_default=False) if isinstance(client, str) else None
    try:
        active = own or client
        workers = active.scheduler_info()["workers"]
        if not workers:
            raise RuntimeError(f"集群 {active.scheduler.address} 中没有 worker")
        check_versions(active)
        yield OnDask(active, len(workers), WorkersPresent(active))
    finally:
        if own is not None:
            own.close()


def check_versions(client) -> None:
    import importlib.metadata

    here = library_version()
    found = client.run(importlib.metadata.version, "moravex", on_error="return")
    wrong = {}
    for address, version in found.items():
        if isinstance(version, importlib.metadata.PackageNotFoundError):
            version = None
        elif isinstance(version, BaseException):
            raise version
        if version != here:
            wrong[address] = version if version is not None else "未安装"
    if wrong:
        listed = "，".join(f"{address}: {version}" for address, version in sorted(wrong.items()))
        raise RuntimeError(f"集群 worker 上的 moravex 版本与本机（{here}）不同：{listed}；"
                           "请在所有 worker 上安装相同版本")
