"""An automatic ARIMA as users of auto-ARIMA know it, on statsmodels: the
differencing orders from unit-root and seasonal-strength tests, then a
stepwise search of the ARMA orders by AICc (p, q up to 3, seasonal P, Q up
to 1), a constant or drift where the differencing leaves one meaningful,
and the chosen model's forecasts with its own Gaussian intervals."""
import math
import warnings
from typing import Dict, Sequence, Tuple

import numpy as np

MAX_P = MAX_Q = 3
MAX_SEASONAL = 1
MAX_D = 2


def uses_season(history: np.ndarray, period: int) -> bool:
    # a seasonal ARMA term needs a few full seasons to be estimated at all
    return period > 1 and history.size >= 3 * period


def seasonal_differences(history: np.ndarray, period: int) -> int:
    """1 when the STL seasonal strength exceeds 0.64, as the seasonal test of
    the usual auto-ARIMA does; else 0."""
    from statsmodels.tsa.seasonal import STL

    fit = STL(history, period=period, robust=False).fit()
    remainder = fit.resid
    spread = np.var(fit.seasonal + remainder)
    strength = 0.0 if spread == 0 else max(0.0, 1.0 - np.var(remainder) / spread)
    return int(strength > 0.64)


def differences(series: np.ndarray) -> int:
    """Repeated KPSS tests at 5 % (short lag window): difference while the
    level looks non-stationary, at most twice."""
    from statsmodels.tsa.stattools import kpss

    d = 0
    while d < MAX_D and series.size > 10 and np.ptp(series) > 0:
        with warnings.catch_warnings():
            # p-values outside the table are clipped to its ends, which is all the test needs
            warnings.simplefilter("ignore")
            p_value = kpss(series, regression="c", nlags=max(1, int(3 * math.sqrt(series.size) / 13)))[1]
        if p_value >= 0.05:
            break
        series = np.diff(series)
        d += 1
    return d


def _search_aicc(history, order, seasonal_order, constant) -> float:
    """AICc of one candidate fitted on the differenced series (the orders of
    differencing are fixed during the search, so these compare), about four
    times faster than the state space of the undifferenced series."""
    from statsmodels.tsa.statespace.sarimax import SARIMAX

    with warnings.catch_warnings():
        # convergence and start-value notices: the AICc of what was reached still ranks the model
        warnings.simplefilter("ignore")
        model = SARIMAX(history, order=order, seasonal_order=seasonal_order, trend="c" if constant else "n",
                        simple_differencing=True, concentrate_scale=True)
        aicc = model.fit(disp=False).aicc
    return aicc if np.isfinite(aicc) else math.inf


def _final_fit(history, order, seasonal_order, trend):
    """The chosen model on the series itself, so that its forecasts and
    their variances come back undifferenced."""
    from statsmodels.tsa.arima.model import ARIMA

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return ARIMA(history, order=order, seasonal_order=seasonal_order, trend=trend).fit()


def _trend(d_total: int, with_constant: bool) -> str:
    if not with_constant or d_total > 1:
        return "n"
    return "c" if d_total == 0 else "t"  # after one difference a linear term is the drift


def search(history: np.ndarray, period: int) -> Tuple[object, Dict]:
    """The stepwise search; returns the best fit and what was chosen."""
    seasonal = uses_season(history, period)
    big_d = seasonal_differences(history, period) if seasonal else 0
    work = history[period:] - history[:-period] if big_d else history
    d = differences(work)
    d_total = d + big_d
    tried: Dict[tuple, float] = {}

    def score(p, q, sp, sq, constant):
        key = (p, q, sp, sq, constant and d_total <= 1)
        if key in tried:
            return tried[key]
        if not (0 <= p <= MAX_P and 0 <= q <= MAX_Q and 0 <= sp <= MAX_SEASONAL and 0 <= sq <= MAX_SEASONAL):
            return math.inf
        if not seasonal and (sp or sq):
            return math.inf
        seasonal_order = (sp, big_d, sq, period) if seasonal else (0, 0, 0, 0)
        try:
            aicc = _search_aicc(history, (p, d, q), seasonal_order, key[4])
        except (np.linalg.LinAlgError, ValueError):  # a candidate that cannot be fitted ranks last
            aicc = math.inf
        tried[key] = aicc
        return aicc

    constant = d_total <= 1
    starts = [(2, 2, 1, 1), (0, 0, 0, 0), (1, 0, 1, 0), (0, 1, 0, 1)] if seasonal else \
        [(2, 2, 0, 0), (0, 0, 0, 0), (1, 0, 0, 0), (0, 1, 0, 0)]
    for start in starts:
        score(*start, constant)
    best = min(tried, key=tried.get)
    improved = True
    while improved:
        improved = False
        p, q, sp, sq, c = best
        moves = [(p + a, q + b, sp, sq, c) for a, b in ((1, 0), (-1, 0), (0, 1), (0, -1), (1, 1), (-1, -1),
                                                         (1, -1), (-1, 1))]
        moves += [(p, q, sp + a, sq + b, c) for a, b in ((1, 0), (-1, 0), (0, 1), (0, -1))]
        if d_total <= 1:
            moves.append((p, q, sp, sq, not c))
        for move in moves:
            if score(*move) < tried[best]:
                best = min(tried, key=tried.get)
                improved = True
                break
    if not np.isfinite(tried[best]):
        raise RuntimeError("auto-ARIMA: no candidate model could be fitted")
    p, q, sp, sq, c = best
    chosen = {"order": (p, d, q), "seasonal_order": (sp, big_d, sq, period if seasonal else 0),
              "trend": _trend(d_total, c), "aicc": tried[best], "candidates": len(tried)}
    fit = _final_fit(history, chosen["order"], chosen["seasonal_order"], chosen["trend"])
    return fit, chosen


def forecast(history: np.ndarray, period: int, horizon: int, levels: Sequence) -> Dict:
    fit, chosen = search(history, period)
    prediction = fit.get_forecast(horizon)
    lo, hi = {}, {}
    for level in levels:
        bounds = np.asarray(prediction.conf_int(alpha=1 - level / 100))
        lo[level], hi[level] = bounds[:, 0], bounds[:, 1]
    return {"yhat": np.asarray(prediction.predicted_mean), "lo": lo, "hi": hi, "chosen": chosen}
