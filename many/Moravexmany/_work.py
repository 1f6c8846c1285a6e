"""The work itself: a chunk of series in, a list of plain records out. Every
engine runs this same function, in the caller's process or on a worker."""
import contextlib
import importlib
import io
import os
import threading
import time
import warnings
from typing import Callable, Dict, Iterator, List, Optional, Tuple

import numpy as np

from ._ahead import ahead_of
from ._console import captured_stdout
from ._networks import network_record
from ._version import library_version

# (position, values, options, figure folder or None)
Task = Tuple[int, object, Dict, Optional[str]]

# Where each forecaster's public record keeps the 1-based positions of a part.
_POSITIONS = {
    "Moravex": ("timeIndexTrain", "timeIndexVal", "timeIndexTest"),
    "Moravexroll": ("trainTargetIdx", "valTargetIdx", "testTargetIdx"),
}
PARTS = ("train", "val", "test")
_REALS = ("YTrain", "YVal", "YTest")
_FORECASTS = ("foreDataTrain", "foreDataVal", "foreData")
METRIC_KEYS = (("test", "indTest"), ("val", "indVal"), ("train", "indTrain"))

# A forecasting call seeds process-wide generators and a series with figures
# changes the working directory: a worker with several threads runs one
# chunk at a time.
_ONE_AT_A_TIME = threading.Lock()


def new_record(position: int) -> Dict:
    """A series' result as plain data. Its forecast rows are three flat
    arrays (1-based positions in the series, y, yhat), the parts one after
    another with their sizes, so that a record costs its numbers' bytes."""
    return {"position": position, "status": "ok", "error": None, "epochsRun": None, "seconds": None,
            "metrics": None, "residualScale": None, "console": "", "sizes": None, "positions": None, "y": None,
            "yhat": None, "future": None, "network": None, "model": None}


# ok and error come from the work; worker_died and timed_out from the engine,
# and say nothing of the series itself: never stored, tried again next run
ENGINE_STATUS = ("worker_died", "timed_out")
RECORD_STATUS = ("ok", "error", *ENGINE_STATUS)


def died_record(position: int, error: str) -> Dict:
    return dict(new_record(position), status="worker_died", error=error)


def timed_out_record(position: int, timeout: float) -> Dict:
    return dict(new_record(position), status="timed_out",
                error=f"TimedOut: 这条序列的计算超过 timeout={timeout!r} 秒，其 worker 进程已被结束")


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

    run: Callable[..., Dict] = _run_series
    if job.get("backtest"):
        from ._backtest_work import run_backtest_unit as run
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
    console = io.StringIO()
    start = time.perf_counter()
    try:
        with captured_stdout(console), _warnings_into(console), _figure_folder(folder, job["isolated"]):
            result = forecast(values, options)
            record["future"] = ahead_of(result, job)
    except Exception as error:  # the series' failure is its record; the batch goes on
        record["status"] = "error"
        record["error"] = f"{type(error).__name__}: {error}"
        result = None
    record["seconds"] = time.perf_counter() - start
    record["console"] = console.getvalue()
    if result is not None:
        _fill(record, name, result, job["keep"] == "models")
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
def _warnings_into(console: io.StringIO):
    """The call's warnings (missing glyphs and the like) go with its console text."""
    with warnings.catch_warnings(record=True) as caught:
        yield
    seen = set()
    for w in caught:
        line = f"{w.category.__name__}: {w.message}"
        if line not in seen:
            seen.add(line)
            console.write(line + "\n")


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
