"""The engine of workers=1: the work in the caller's own process."""
from typing import Dict, Iterable, Iterator, List, Tuple

from ..records import Task
from ..work.chunks import run_chunk


class InProcess:
    """One series after another in the caller's process; a chunk per series,
    so a stop loses no finished series."""

    slots = 1
    chunk = 1

    def run(self, job: Dict, chunks: Iterable[List[Task]]) -> Iterator[Tuple[List[Task], List[Dict]]]:
        for tasks in chunks:
            yield tasks, run_chunk(dict(job, isolated=False), tasks)
