"""A backtest unit where the work runs: the forecaster trained on the values
up to the unit's first cut-off, then Moravexahead from each of its cut-offs
(Moravexauto: its own call on the values up to the one cut-off of a refit
unit). The caller cuts the values at the unit's last cut-off, so nothing
after it ever reaches the work."""
from typing import Dict, List, Tuple

import numpy as np

from ..records import new_record
from .console import one_call
from .future import auto_epochs, auto_future, fallback_text, moravexahead, plain

# (position, values up to the last cut-off, options, cut-offs as point counts)
BacktestTask = Tuple[int, np.ndarray, Dict, List[int]]


def run_backtest_unit(forecast, name: str, job: Dict, task: BacktestTask) -> Dict:
    if name == "Moravexauto":
        return _run_auto_unit(forecast, job, task)
    position, values, options, cutoffs = task
    ahead = moravexahead()
    record = dict(new_record(position), windows=[], season=None)
    with one_call(record):
        seen = values[:cutoffs[0]]
        _, _, _, model, info = forecast(seen, options)
        record["epochsRun"] = int(info["epochsRun"])
        # the season of Moravexroll's seasonal baseline scales MASE; with the
        # "last" baseline its seasonPeriod is only the window length, not a season
        seasonal = info.get("baselineMode") == "seasonal" and "seasonPeriod" in info
        record["season"] = int(info["seasonPeriod"]) if seasonal else None
        for cutoff in cutoffs:
            # from the training cut-off, the very call a user makes after training
            data = None if cutoff == len(seen) else values[:cutoff]
            future = ahead(model, info, job["horizon"], job["level"], data)
            window: Dict[str, object] = {"cutoff": int(cutoff)}
            window.update(plain(future))
            record["windows"].append(window)
    return record


def _run_auto_unit(forecast, job: Dict, task: BacktestTask) -> Dict:
    """The very call a user makes on the series cut at the unit's cut-off."""
    position, values, options, cutoffs = task
    [cutoff] = cutoffs  # Moravexauto is refit at every cut-off
    record = dict(new_record(position), windows=[], season=None)
    with one_call(record):
        future, info = forecast(values[:cutoff], job["horizon"], job["level"], options)
        fallback = fallback_text(info)
        window: Dict[str, object] = {"cutoff": int(cutoff)}
        window.update(auto_future(future, info, job["level"]))
        record["epochsRun"] = auto_epochs(info)
        record["season"] = int(info["season"])
        record["windows"].append(window)
        record["fallback"] = fallback
    return record
