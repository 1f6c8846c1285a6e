"""What a user would otherwise run on these series, forecast from the very
cut-offs the backtests of the two forecasters used: the seasonal naive,
statsmodels' ETS (additive errors, damped additive trend, additive season),
Theta and the airline SARIMAX, (0,1,1)x(0,1,1) with the series' season
((1,1,1) without one). Each fit is timed; a fit that raises leaves its
forecasts empty and its error counted, a fit that warns is counted."""
import concurrent.futures
import multiprocessing
import os
import time
import warnings
from typing import Dict, List, Sequence

import numpy as np

METHODS = ("seasonal naive", "ETS", "Theta", "SARIMAX")
SARIMAX_LEVELS = (80, 95)


def seasonal_naive(history: np.ndarray, period: int, horizon: int) -> np.ndarray:
    last_season = history[-period:]
    return np.array([last_season[k % period] for k in range(horizon)])


def _seasonal(history, period):
    return period > 1 and history.size >= 2 * period


def _ets(history, period, horizon):
    from statsmodels.tsa.exponential_smoothing.ets import ETSModel

    seasonal = _seasonal(history, period)
    model = ETSModel(history, error="add", trend="add", damped_trend=True,
                     seasonal="add" if seasonal else None, seasonal_periods=period if seasonal else None)
    return model.fit(disp=False).forecast(horizon), {}


def _theta(history, period, horizon):
    from statsmodels.tsa.forecasting.theta import ThetaModel

    seasonal = _seasonal(history, period)
    # the multiplicative deseasonalising of "auto" needs positive values
    method = "auto" if history.min() > 0 else "additive"
    model = ThetaModel(history, period=period if seasonal else 1, deseasonalize=seasonal, method=method)
    return np.asarray(model.fit().forecast(horizon)), {}


def _sarimax(history, period, horizon):
    from statsmodels.tsa.statespace.sarimax import SARIMAX

    if _seasonal(history, period):
        model = SARIMAX(history, order=(0, 1, 1), seasonal_order=(0, 1, 1, period))
    else:
        model = SARIMAX(history, order=(1, 1, 1))
    forecast = model.fit(disp=False).get_forecast(horizon)
    bounds = {}
    for level in SARIMAX_LEVELS:
        interval = np.asarray(forecast.conf_int(alpha=1 - level / 100))
        bounds[f"lo-{level}"], bounds[f"hi-{level}"] = interval[:, 0], interval[:, 1]
    return np.asarray(forecast.predicted_mean), bounds


_FITS = {"ETS": _ets, "Theta": _theta, "SARIMAX": _sarimax}


def forecast_series(uid: str, values: np.ndarray, period: int, horizon: int, origins: Sequence[int],
                    methods: Sequence[str]) -> List[Dict]:
    """One row per (method, origin): the forecasts of the `horizon` points
    after values[:origin], the seconds of fit and forecast, and what went
    wrong."""
    rows = []
    for method in methods:
        for origin in origins:
            history = values[:origin]
            row = {"uid": uid, "method": method, "origin": origin, "error": None, "warnings": 0}
            start = time.perf_counter()
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                try:
                    if method == "seasonal naive":
                        yhat, bounds = seasonal_naive(history, period, horizon), {}
                    else:
                        yhat, bounds = _FITS[method](history, period, horizon)
                except Exception as error:  # one failed fit is one empty forecast, counted in the table
                    row["error"] = f"{type(error).__name__}: {error}"
                    yhat, bounds = np.full(horizon, np.nan), {}
            row["seconds"] = time.perf_counter() - start
            row["warnings"] = len(caught)
            row["yhat"] = np.asarray(yhat, dtype=float)
            row.update(bounds)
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
