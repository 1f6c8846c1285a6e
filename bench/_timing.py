"""Seconds per series of every method measured side by side: in one fresh
process of one thread (torch and BLAS), the methods take turns on each
series, so that a machine whose load drifts slows them alike. A forecaster's
turn is what the backtest runs for one series: a training call and
Moravexahead at every cut-off."""
import concurrent.futures
import contextlib
import io
import time
from typing import Dict, List, Sequence

from _baselines import forecast_series, one_thread_children


def _forecaster_turn(name, values, options, horizon, origins, levels):
    import importlib

    forecast = getattr(importlib.import_module(name), name)
    ahead = importlib.import_module("Moravexahead").Moravexahead
    for origin in origins:
        with contextlib.redirect_stdout(io.StringIO()):
            _, _, _, model, info = forecast(values[:origin], dict(options, figflag=False))
        ahead(model, info, horizon, list(levels))


def _turns(tasks: List[Dict], forecasters: Sequence[str], methods: Sequence[str], epochs: int,
           levels: Sequence) -> Dict[str, List[float]]:
    import torch

    torch.set_num_threads(1)
    seconds: Dict[str, List[float]] = {name: [] for name in list(forecasters) + list(methods)}
    for task in tasks:
        for name in forecasters:
            start = time.perf_counter()
            _forecaster_turn(name, task["values"], dict(task["options"], epochs=epochs), task["horizon"],
                             task["origins"], levels)
            seconds[name].append(time.perf_counter() - start)
        for method in methods:
            start = time.perf_counter()
            forecast_series(task["uid"], task["values"], task["period"], task["horizon"], task["origins"], [method])
            seconds[method].append(time.perf_counter() - start)
    return seconds


def side_by_side_seconds(tasks: List[Dict], forecasters: Sequence[str], methods: Sequence[str], epochs: int,
                         levels: Sequence) -> Dict[str, List[float]]:
    """tasks: dicts of uid, values, period, horizon, origins, options.
    Seconds per series of each method, in a fresh process."""
    with concurrent.futures.ProcessPoolExecutor(max_workers=1, mp_context=one_thread_children()) as pool:
        return pool.submit(_turns, tasks, forecasters, methods, epochs, levels).result()
