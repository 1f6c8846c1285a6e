"""The engine of a given Dask cluster (client=): the chunks as its tasks,
a bounded number in flight, a worker's death handled as Dask reports it."""
import collections
import contextlib
import time
from typing import Any, Callable, Deque, Dict, Iterable, Iterator, List, Set, Tuple

from .._version import library_version
from ..records import Task, died_record
from ..work.chunks import Chunk, run_packed_chunk
from .engine import HEALTH_SECONDS

# chunks handed to the scheduler at once: enough that no worker waits for
# the next, few enough that a huge batch is not copied into it whole. Dask
# queues tasks in the scheduler, and hands them out as workers free up, only
# for a group of more than twice the cluster's threads; with fewer the
# scheduler guesses at once where each goes, and in the shrinking tail some
# workers idle while others still hold chunks.
IN_FLIGHT_PER_WORKER = 3
# a given cluster without any worker for that long is taken as gone
NO_WORKER_SECONDS = 30
# dask's client sends the source of the code around each submit to the
# scheduler (for its dashboard), reading it from the caller's files every
# time; the chunks are this library's own, and there is nothing to show
_NO_CALLER_CODE = {"distributed.diagnostics.computations.ignore-modules": [".*"]}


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
