"""The work itself: a chunk of series in, a list of plain records out. Every
engine runs this same function, in the caller's process or on a worker."""
import contextlib
import importlib
import os
import threading
from typing import Callable, Dict, Iterator, List, Optional

import numpy as np

from .._version import library_version
from ..records import METRIC_KEYS, PARTS, Task, new_record
from ..store.networks import network_record, networks_record
from .backtest_unit import run_backtest_unit
from .console import one_call
from .future import ahead_of, auto_epochs, auto_future, fallback_text

# Where each forecaster's public record keeps the 1-based positions of a part.
_POSITIONS = {
    "Moravex": ("timeIndexTrain", "timeIndexVal", "timeIndexTest"),
    "Moravexroll": ("trainTargetIdx", "valTargetIdx", "testTargetIdx"),
}
_REALS = ("YTrain", "YVal", "YTest")
_FORECASTS = ("foreDataTrain", "foreDataVal", "foreData")

# A forecasting call seeds process-wide generators and a series with figures
# changes the working directory: a worker with several threads runs one
# chunk at a time.
_ONE_AT_A_TIME = threading.Lock()


class Chunk:
    """A chunk's job and tasks as one object: the message to an embedded
    worker, and on a Dask cluster one opaque argument of a task (dask walks
    the lists, tuples and dicts among a task's arguments at every submit,
    looking for keys and futures, and a chunk of 64 series with their
    options holds thousands of items and neither)."""

    __slots__ = ("job", "tasks")

    def __init__(self, job: Dict, tasks: List[Task]):
        self.job, self.tasks = job, tasks

    def __reduce__(self):
        return Chunk, (self.job, self.tasks)


def run_packed_chunk(chunk: Chunk) -> List[Dict]:
    return run_chunk(chunk.job, chunk.tasks)


def run_chunk(job: Dict, tasks: List[Task]) -> List[Dict]:
    return list(chunk_records(job, tasks))


def chunk_records(job: Dict, tasks: List[Task]) -> Iterator[Dict]:
    """Runs the forecaster on each series of the chunk, one after another,
    each record given as soon as its series is done.

    job: "forecaster" (module and function name), "keep", "version" (checked
    against this process's library when given), "isolated" (True in a worker
    process of its own, where the plotting backend may be switched).
    """
    if job["version"] is not None and library_version() != job["version"]:
        raise RuntimeError(f"worker 上的 moravex 版本为 {library_version()}，调用方为 {job['version']}；"
                           "请在所有 worker 上安装相同版本")
    name = job["forecaster"]
    # Looked up at every chunk so that the module's public function is what runs.
    forecast = getattr(importlib.import_module(name), name)
    import torch

    run: Callable[..., Dict] = run_backtest_unit if job.get("backtest") else \
        _run_auto_series if name == "Moravexauto" else _run_series
    with _ONE_AT_A_TIME:
        threads = torch.get_num_threads()
        torch.set_num_threads(1)  # one worker process per core: no oversubscription
        try:
            for task in tasks:
                yield run(forecast, name, job, task)
        finally:
            torch.set_num_threads(threads)


def _run_series(forecast, name: str, job: Dict, task: Task) -> Dict:
    position, values, options, folder = task
    record = new_record(position)
    with one_call(record, _figure_folder(folder, job["isolated"])):
        result = forecast(values, options)
        record["future"] = ahead_of(result, job)
    if record["status"] == "ok":
        _fill(record, name, result, job["keep"] == "models")
    return record


def _run_auto_series(forecast, name: str, job: Dict, task: Task) -> Dict:
    """Moravexauto forecasts the future directly: the record has no rows of
    its own parts, only the future, and keeps its ensemble's networks."""
    position, values, options, folder = task
    record = new_record(position)
    with one_call(record, _figure_folder(folder, job["isolated"])):
        future, info = forecast(values, job["horizon"], job.get("level"), options)
        fallback = fallback_text(info)
        record["future"], record["fallback"] = auto_future(future, info, job.get("level")), fallback
    if record["status"] == "ok":
        record["epochsRun"] = auto_epochs(info)
        record["sizes"] = [0] * len(PARTS)
        record["positions"] = np.empty(0, dtype=np.int32)
        record["y"] = np.empty(0)
        record["yhat"] = np.empty(0)
        if job["keep"] == "models":
            record["network"], record["model"] = networks_record(info["models"])
    return record


def _fill(record: Dict, name: str, result, keep_model: bool) -> None:
    info = result[4]
    record["epochsRun"] = int(info["epochsRun"])
    record["metrics"] = {part: [float(v) for v in info[key]] for part, key in METRIC_KEYS}
    if "residualScale" in info:
        record["residualScale"] = float(info["residualScale"])
    positions = [np.asarray(info[key], dtype=np.int64).reshape(-1) for key in _POSITIONS[name]]
    record["sizes"] = [len(p) for p in positions]
    record["positions"] = np.concatenate(positions).astype(np.int32)
    record["y"] = np.concatenate([np.asarray(info[key], dtype=np.float64).reshape(-1) for key in _REALS])
    record["yhat"] = np.concatenate([np.asarray(info[key], dtype=np.float64).reshape(-1) for key in _FORECASTS])
    if keep_model:
        record["network"], record["model"] = network_record(result[3])


@contextlib.contextmanager
def _figure_folder(folder: Optional[str], isolated: bool):
    """Runs the call inside its series' folder, where it writes figure/...;
    show() must not wait for anyone and the call's figures are closed after it."""
    if folder is None:
        yield
        return
    import matplotlib

    if isolated:
        matplotlib.use("agg")  # a worker has no one to show windows to
    import matplotlib.pyplot as plt

    os.makedirs(folder, exist_ok=True)
    before = set(plt.get_fignums())
    back = os.getcwd()
    os.chdir(folder)
    # in the caller's process an interactive backend stays; interactive mode
    # keeps its show() from waiting for the windows to be closed
    windows = matplotlib.get_backend().lower() in {b.lower() for b in matplotlib.rcsetup.interactive_bk}
    try:
        with plt.ion() if windows and not plt.isinteractive() else contextlib.nullcontext():
            yield
    finally:
        os.chdir(back)
        for number in set(plt.get_fignums()) - before:
            plt.close(number)
