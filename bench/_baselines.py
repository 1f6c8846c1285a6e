"""The classical methods a user would otherwise run, each forecasting from
the points before the origin only: an automatic ARIMA (_auto_arima), an
automatic ETS (_auto_ets), statsmodels' Theta, the seasonal naive (the
naive without a season), and Comb, the mean of the first three (formed by
the scorer from their forecasts). ARIMA and ETS bring their own intervals.
A fit that raises leaves its forecast empty and its error recorded; a fit
that warns is counted."""
import concurrent.futures
import multiprocessing
import os
import time
import warnings
from typing import Dict, List, Sequence

import numpy as np

import _auto_arima
import _auto_ets

METHODS = ("auto-ARIMA", "ETS", "Theta", "seasonal naive")
COMB = "Comb"
COMB_OF = ("auto-ARIMA", "ETS", "Theta")
INTERVAL_METHODS = ("auto-ARIMA", "ETS")
LEVELS = (80, 95)


def seasonal_naive(history: np.ndarray, period: int, horizon: int) -> np.ndarray:
    last_season = history[-period:]
    return np.array([last_season[k % period] for k in range(horizon)])


def _theta(history, period, horizon, levels):
    from statsmodels.tsa.forecasting.theta import ThetaModel

    seasonal = period > 1 and history.size >= 2 * period
    # the multiplicative deseasonalising of "auto" needs positive values; the
    # model tests the season itself and drops it when it is not significant
    method = "auto" if history.min() > 0 else "additive"
    model = ThetaModel(history, period=period if seasonal else 1, deseasonalize=seasonal, method=method)
    fitted = model.fit()
    if seasonal and not model._has_seasonality:
        # where its test drops the season, statsmodels 0.13 adds "auto"'s
        # neutral ratio, 1, to every forecast (1.086 for a series at 0.086:
        # only small-valued series show it); the same model without a season
        fitted = ThetaModel(history, period=1, deseasonalize=False).fit()
    return {"yhat": np.asarray(fitted.forecast(horizon), dtype=float), "lo": {}, "hi": {}}


def _naive(history, period, horizon, levels):
    return {"yhat": seasonal_naive(history, period, horizon).astype(float), "lo": {}, "hi": {}}


_FORECASTS = {"auto-ARIMA": _auto_arima.forecast, "ETS": _auto_ets.forecast, "Theta": _theta,
              "seasonal naive": _naive}
# the files whose code makes each method's forecasts (a cache of them is keyed by their text)
SOURCES = {"auto-ARIMA": ("_auto_arima.py",), "ETS": ("_auto_ets.py",), "Theta": ("_baselines.py",),
           "seasonal naive": ("_baselines.py",)}


def classical_forecast(method: str, history: np.ndarray, period: int, horizon: int,
                       levels: Sequence = LEVELS) -> Dict:
    """One method's forecast of the `horizon` points after `history`: a
    record of yhat, lo/hi by level (empty for methods without intervals),
    what the automatic search chose, the seconds, the error of a fit that
    raised (then yhat is NaN) and the number of warnings."""
    record = {"method": method, "error": None, "chosen": None}
    start = time.perf_counter()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            result = _FORECASTS[method](history, period, horizon, levels)
            record.update(yhat=result["yhat"], lo=result["lo"], hi=result["hi"], chosen=result.get("chosen"))
        except Exception as error:  # one failed fit is one empty forecast, reported in the tables
            record.update(error=f"{type(error).__name__}: {error}", yhat=np.full(horizon, np.nan), lo={}, hi={})
    record["seconds"] = time.perf_counter() - start
    record["warnings"] = len(caught)
    return record


def forecast_series(uid: str, values: np.ndarray, period: int, horizon: int, origins: Sequence[int],
                    methods: Sequence[str], levels: Sequence = LEVELS) -> List[Dict]:
    """One row per (method, origin), the bounds flattened as lo-<level>, hi-<level>."""
    rows = []
    for method in methods:
        for origin in origins:
            record = classical_forecast(method, values[:origin], period, horizon, levels)
            row = {"uid": uid, "method": method, "origin": origin, "error": record["error"],
                   "warnings": record["warnings"], "seconds": record["seconds"], "yhat": record["yhat"]}
            for level in record["lo"]:
                row[f"lo-{level}"], row[f"hi-{level}"] = record["lo"][level], record["hi"][level]
            rows.append(row)
    return rows


def one_thread_children():
    """The context of fresh processes whose numpy runs one BLAS thread (the
    variables are read at import): one core per process."""
    for name in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
        os.environ[name] = "1"
    return multiprocessing.get_context("spawn")


def forecast_all(tasks: List[Dict], methods: Sequence[str], workers: int) -> List[Dict]:
    """tasks: dicts of uid, values, period, horizon, origins. Runs them on
    `workers` fresh processes of one BLAS thread each."""
    context = one_thread_children()
    rows: List[Dict] = []
    with concurrent.futures.ProcessPoolExecutor(max_workers=workers, mp_context=context) as pool:
        futures = [pool.submit(forecast_series, t["uid"], t["values"], t["period"], t["horizon"], t["origins"],
                               methods) for t in tasks]
        for future in futures:
            rows.extend(future.result())
    return rows
