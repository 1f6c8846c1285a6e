"""The tasks of a call spread over the chosen engine, with the progress bar:
what Moravexmany and backtest share, from the checks of the engine's
arguments and the start of the embedded cluster's program on."""
import contextlib
import itertools
import math
import numbers
from typing import Any, Callable, ContextManager, Dict, Iterator, List, Optional, Sequence

from ._engines import Engine, InProcess, chunk_sizes, planned_workers, remote_cluster
from ._local_cluster import local_cluster, worker_program


def check_engine_arguments(workers, client, timeout) -> None:
    if workers is not None and (type(workers) is not int or workers < 1):
        raise ValueError(f"workers 必须是正整数或 None，收到 {workers!r}")
    if timeout is not None:
        if isinstance(timeout, bool) or not isinstance(timeout, numbers.Real) or not math.isfinite(timeout) \
                or timeout <= 0:
            raise ValueError(f"timeout 必须是正的有限秒数或 None，收到 {timeout!r}")
        if workers == 1 or client is not None:
            # only a worker process of the embedded cluster can be ended in the middle of a call
            raise ValueError("timeout 只用于内嵌集群：不能与 workers=1 或 client= 一起使用")
    if client is None:
        return
    if workers is not None:
        raise ValueError("workers 与 client 不能同时指定：集群的 worker 由集群决定")
    from distributed import Client

    if not isinstance(client, (str, Client)):
        raise TypeError(f"client 必须是 distributed.Client 或调度器地址字符串，收到 {type(client).__name__}")


def wants_local_cluster(workers, client, timeout) -> bool:
    """A timeout needs worker processes to end: a cluster even of one worker."""
    return client is None and (planned_workers(workers) > 1 or timeout is not None)


@contextlib.contextmanager
def started_program(workers, client, timeout):
    """The embedded cluster's program when the call will want it, else None:
    started as soon as the arguments are checked, it imports torch while
    the batch is read."""
    if not wants_local_cluster(workers, client, timeout):
        yield None
        return
    with worker_program(planned_workers(workers)) as program:
        yield program


class TaskView(Sequence):
    """The tasks of some items, each made when its chunk is handed out: a
    call of 10^5 series never holds them all."""

    def __init__(self, items: Sequence, task_of: Callable[[Any], Any]):
        self.items, self.task_of = items, task_of

    def __len__(self) -> int:
        return len(self.items)

    def __getitem__(self, index):
        if isinstance(index, slice):
            return [self.task_of(item) for item in self.items[index]]
        return self.task_of(self.items[index])


def spread(job: Dict, tasks: Sequence, finished: Callable[[List[Dict]], None], *, workers: Optional[int], client,
           program, progress: bool, total: int, unit: str) -> None:
    """Runs the tasks in chunks, in this process (one worker), on the
    embedded cluster of the started worker program, or on client's; each
    finished chunk's records go to finished() as they come. The bar counts
    the tasks of the whole call, those done before included."""
    from tqdm import tqdm

    class Bar(tqdm):
        # no monitor thread: one left running would keep the next call from
        # forking its worker program (the bar is updated at every chunk anyway)
        monitor_interval = 0

    engine_context: ContextManager[Engine]
    if client is not None:
        engine_context = remote_cluster(client)
    else:
        wanted = min(planned_workers(workers), len(tasks))
        in_process = program is None or (wanted == 1 and job.get("timeout") is None)
        engine_context = contextlib.nullcontext(InProcess()) if in_process else local_cluster(program, wanted)
    with Bar(total=total, initial=total - len(tasks), unit=unit, disable=not progress) as bar, \
            engine_context as engine:
        sizes = [engine.chunk] * len(tasks) if engine.chunk else chunk_sizes(len(tasks), engine.slots)
        starts = list(itertools.accumulate(sizes, initial=0))
        chunks: Iterator[List] = (tasks[begin:end] for begin, end in zip(starts, starts[1:]))
        with contextlib.closing(engine.run(job, chunks)) as results:
            for chunk, chunk_records in results:
                finished(chunk_records)
                bar.update(len(chunk))
