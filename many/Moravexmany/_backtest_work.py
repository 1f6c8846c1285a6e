"""A backtest unit where the work runs: the forecaster trained on the values
up to the unit's first cut-off, then Moravexahead from each of its cut-offs.
The caller cuts the values at the unit's last cut-off, so nothing after it
ever reaches the work."""
from typing import Dict, List, Tuple

import numpy as np

from ._future_work import moravexahead, plain
from ._console import one_call
from .records import new_record

# (position, values up to the last cut-off, options, cut-offs as point counts)
BacktestTask = Tuple[int, np.ndarray, Dict, List[int]]


def run_backtest_unit(forecast, name: str, job: Dict, task: BacktestTask) -> Dict:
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
