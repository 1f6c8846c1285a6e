"""Engines: thin adapters that run the chunk function somewhere and hand back
each finished chunk. A cluster's lifetime is a context manager, so an
exception or Ctrl-C in the caller always cancels the work and shuts down
what was started here."""
import collections
import contextlib
import logging
import math
import os
from typing import Dict, Iterator, List, Tuple

from ._version import library_version
from ._work import Task, died_record, run_chunk

MAX_CHUNK = 64
CHUNKS_PER_WORKER = 8
TAIL_SHARE = 2
# A worker that has not joined by then will not (a script without the main
# guard makes every spawned worker fail at start, and dask would keep trying).
STARTUP_SECONDS = 60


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


def refuse_in_starting_child() -> None:
    """A script without the main guard runs again in every worker process the
    cluster spawns; stop there with the remedy instead of starting clusters
    within clusters."""
    import multiprocessing

    if getattr(multiprocessing.current_process(), "_inheriting", False):
        raise RuntimeError("Moravexmany 在正在启动的子进程中被调用：启动本机集群的脚本须把调用放在 "
                           "if __name__ == \"__main__\": 之下（worker 进程会重新导入主模块）")


def usable_cores() -> int:
    return len(os.sched_getaffinity(0))


class InProcess:
    """One series after another in the caller's process; a chunk per series,
    so a stop loses no finished series."""

    slots = 1
    chunk = 1

    def run(self, job: Dict, chunks: List[List[Task]]) -> Iterator[Tuple[List[Task], List[Dict]]]:
        for tasks in chunks:
            yield tasks, run_chunk(dict(job, isolated=False), tasks)


class OnDask:
    """Chunks as tasks of a distributed.Client. A worker that dies is
    replaced and its task rescheduled by Dask; a chunk that has killed
    workers too often (KilledWorker) has its series tried again one by one,
    one at a time, so that a series which kills workers ends as worker_died
    alone: dask counts a death against every task the worker held, also one
    merely queued there."""

    def __init__(self, client, slots: int):
        self.client = client
        self.slots = slots
        self.chunk = None

    def run(self, job: Dict, chunks: List[List[Task]]) -> Iterator[Tuple[List[Task], List[Dict]]]:
        from distributed import as_completed
        from distributed.scheduler import KilledWorker

        job = dict(job, isolated=True)
        pending = {}
        suspects = collections.deque()  # series of chunks that died with their workers
        alone = set()  # the one suspect in flight, at most

        def submit(tasks):
            future = self.client.submit(run_chunk, job, tasks, pure=False)
            pending[future] = tasks
            return future

        finished = as_completed([submit(tasks) for tasks in chunks], loop=self.client.loop)
        try:
            for future in finished:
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
                if suspects and not alone:
                    suspect = submit([suspects.popleft()])
                    alone.add(suspect)
                    finished.add(suspect)
                if records is not None:
                    yield tasks, records
        finally:
            if pending:
                self.client.cancel(list(pending))


@contextlib.contextmanager
def local_cluster(workers: int):
    """A LocalCluster of one-thread worker processes, the profiler off and
    without dask's MALLOC_TRIM_THRESHOLD_ (it costs a few per cent per call),
    and no dashboard: nobody sees it, and it costs a quarter second of start.
    A worker holds only the chunk it runs (worker-saturation 1), so a death
    counts against that chunk alone."""
    import dask
    from distributed import Client, LocalCluster

    environ = dict(dask.config.get("distributed.nanny.pre-spawn-environ"))
    environ.pop("MALLOC_TRIM_THRESHOLD_", None)
    # the nanny, which runs in this process, sets these in os.environ too
    saved = {name: os.environ.get(name) for name in environ}
    try:
        with dask.config.set({"distributed.worker.profile.enabled": False,
                              "distributed.nanny.pre-spawn-environ": environ,
                              "distributed.scheduler.worker-saturation": 1.0}):
            with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=None,
                              silence_logs=logging.ERROR, death_timeout=STARTUP_SECONDS) as cluster, \
                    Client(cluster, set_as_default=False) as client:
                yield OnDask(client, workers)
    finally:
        for name, value in saved.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value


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
        yield OnDask(active, len(workers))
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
