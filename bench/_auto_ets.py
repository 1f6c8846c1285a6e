"""Automatic exponential smoothing on statsmodels' ETSModel: every admissible
error / trend / damping / season combination fitted, the lowest AICc kept,
as the usual automatic ETS does (multiplicative parts only on positive
series, no additive error under a multiplicative season, seasons only with
two full cycles and a period up to 24). Its intervals are the model's own:
analytic for the additive models, simulated (fixed seed) otherwise."""
import math
import warnings
from typing import Dict, List, Sequence, Tuple

import numpy as np

MAX_SEASON = 24
SIMULATIONS = 1000


def candidates(history: np.ndarray, period: int) -> List[Tuple]:
    positive = bool(np.all(history > 0))
    errors = ("add", "mul") if positive else ("add",)
    trends = ((None, False), ("add", False), ("add", True))
    seasonal = 1 < period <= MAX_SEASON and history.size >= 2 * period + 2
    seasons = [None] + (["add", "mul"] if seasonal and positive else ["add"] if seasonal else [])
    return [(error, trend, damped, season) for error in errors for trend, damped in trends for season in seasons
            if not (error == "add" and season == "mul")]


def _parameters(trend, damped, season, period) -> int:
    # smoothing weights, initial states and the error variance, as the AICc counts them
    count = 2 + 1  # alpha, initial level, sigma
    count += 2 * (trend is not None) + damped
    count += (1 + period) * (season is not None)  # gamma and the initial seasonal states (one of which is implied)
    return count


def search(history: np.ndarray, period: int) -> Tuple[object, Dict]:
    from statsmodels.tsa.exponential_smoothing.ets import ETSModel

    import pandas as pd

    # a Series: the prediction object of this statsmodels reads an index off the data
    data = pd.Series(history)
    best, best_aicc, chosen, tried = None, math.inf, None, 0
    for error, trend, damped, season in candidates(history, period):
        if history.size <= _parameters(trend, damped, season, period) + 2:
            continue  # too few points for this many parameters
        tried += 1
        with warnings.catch_warnings():
            # convergence notices: the AICc of what was reached still ranks the model
            warnings.simplefilter("ignore")
            try:
                model = ETSModel(data, error=error, trend=trend, damped_trend=damped, seasonal=season,
                                 seasonal_periods=period if season else None)
                fit = model.fit(disp=False)
            except (np.linalg.LinAlgError, ValueError):  # a model that cannot be fitted ranks last
                continue
        aicc = fit.aicc
        if np.isfinite(aicc) and aicc < best_aicc:
            best, best_aicc = fit, aicc
            chosen = {"error": error, "trend": trend, "damped": damped, "season": season, "aicc": aicc}
    if best is None:
        raise RuntimeError("ETS: no candidate model could be fitted")
    chosen["candidates"] = tried
    return best, chosen


def forecast(history: np.ndarray, period: int, horizon: int, levels: Sequence) -> Dict:
    fit, chosen = search(history, period)
    n = history.size
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        prediction = fit.get_prediction(start=n, end=n + horizon - 1, simulate_repetitions=SIMULATIONS,
                                        random_state=0)
        lo, hi = {}, {}
        for level in levels:
            frame = prediction.summary_frame(alpha=1 - level / 100)
            lo[level], hi[level] = frame["pi_lower"].to_numpy(float), frame["pi_upper"].to_numpy(float)
    return {"yhat": np.asarray(prediction.predicted_mean, dtype=float), "lo": lo, "hi": hi, "chosen": chosen}
