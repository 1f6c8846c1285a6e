"""The tasks of a call spread over the chosen engine, with the progress bar:
what Moravexmany and backtest share."""
import contextlib
import itertools
from typing import Any, Callable, ContextManager, Dict, Iterator, List, Optional, Sequence

from ._engines import InProcess, chunk_sizes, planned_workers, remote_cluster
from ._local_cluster import local_cluster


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

    engine_context: ContextManager[Any]
    if client is not None:
        engine_context = remote_cluster(client)
    else:
        wanted = min(planned_workers(workers), len(tasks))
        engine_context = contextlib.nullcontext(InProcess()) if wanted == 1 else local_cluster(program, wanted)
    with Bar(total=total, initial=total - len(tasks), unit=unit, disable=not progress) as bar, \
            engine_context as engine:
        sizes = [engine.chunk] * len(tasks) if engine.chunk else chunk_sizes(len(tasks), engine.slots)
        starts = list(itertools.accumulate(sizes, initial=0))
        chunks: Iterator[List] = (tasks[begin:end] for begin, end in zip(starts, starts[1:]))
        with contextlib.closing(engine.run(job, chunks)) as results:
            for chunk, chunk_records in results:
                finished(chunk_records)
                bar.update(len(chunk))
