"""What every engine is to the call: the Engine protocol, the chunk sizes
made for its slots, the workers a call plans for. The engines themselves are
thin adapters that run the work's chunk function somewhere and hand back
each finished chunk (in_process, local_pool of the embedded cluster in
local_cluster, on_dask); spread picks one. A cluster's lifetime is a context
manager, so an exception or Ctrl-C in the caller always cancels the work and
shuts down what was started here."""
import math
import os
from typing import Dict, Iterable, Iterator, List, Optional, Protocol, Tuple

from ..records import Task

MAX_CHUNK = 64
CHUNKS_PER_WORKER = 8
TAIL_SHARE = 2
HEALTH_SECONDS = 0.5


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
    """What the call asks of an engine (InProcess of in_process, LocalPool of the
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
