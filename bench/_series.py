"""The series the interval and accuracy benches backtest: synthetic families
whose noise is known, and the real series that ship with statsmodels (read
from the package's own files, no network). Seeds are fixed, so every run
scores the same series."""
import dataclasses
import warnings
from typing import Dict, List

import numpy as np

POINTS = 300
PERIOD = 12
SYNTHETIC_HORIZON = 12
FAMILIES = ("seasonal", "ar", "heavy-tailed", "trending")
STATIONARY = ("seasonal", "ar", "heavy-tailed")
# two more the accuracy bench scores: sudden changes of level, and a season
# whose amplitude grows with an exponential trend
EXTRA_FAMILIES = ("level-shift", "multiplicative")
ALL_FAMILIES = FAMILIES + EXTRA_FAMILIES


@dataclasses.dataclass
class Series:
    uid: str
    family: str
    period: int  # season length of the seasonal naive and of the MASE scale; 1: none
    values: np.ndarray
    options: Dict  # the forecasters' options of this series (window, baseline, split)
    noise: str = ""  # what the noise is, for the synthetic families


@dataclasses.dataclass
class Group:
    """Series backtested together: one horizon, one set of cut-offs."""
    name: str
    horizon: int
    series: List[Series]


def _seasonal_signal(rng, t):
    level = rng.uniform(20, 80)
    amplitude = rng.uniform(5, 15)
    second = rng.uniform(0, 4)
    phase = rng.uniform(0, 2 * np.pi)
    angle = 2 * np.pi * t / PERIOD + phase
    return level + amplitude * np.sin(angle) + second * np.sin(2 * angle)


def _level_shifts(rng, t, sigma):
    """One to three steps of 4 to 8 noise deviations, up or down, the last
    one in the final fifth of the series (where the forecasts start)."""
    count = rng.integers(1, 4)
    times = np.sort(rng.integers(POINTS // 5, 4 * POINTS // 5, count))
    times[-1] = rng.integers(4 * POINTS // 5, POINTS - 20)
    sizes = rng.choice([-1.0, 1.0], count) * rng.uniform(4, 8, count) * sigma
    shifts = sum(size * (t >= when) for when, size in zip(times, sizes))
    return shifts, f"{count} level shifts at {times.tolist()} of {np.round(sizes, 1).tolist()}"


def _multiplicative(rng, t):
    """Exponential growth whose season scales with the level, lognormal noise."""
    growth = rng.uniform(0.002, 0.008)
    amplitude = rng.uniform(0.15, 0.35)
    sd = rng.uniform(0.02, 0.05)
    phase = rng.uniform(0, 2 * np.pi)
    season = 1 + amplitude * np.sin(2 * np.pi * t / PERIOD + phase)
    values = rng.uniform(20, 80) * np.exp(growth * t) * season * np.exp(rng.normal(0, sd, t.size))
    return values, f"growth {growth:.4f}/step, season x(1 +- {amplitude:.2f}), lognormal sd {sd:.3f}"


def _family_series(family: str, index: int) -> Series:
    rng = np.random.default_rng([ALL_FAMILIES.index(family), index])
    t = np.arange(POINTS)
    signal = _seasonal_signal(rng, t)
    sigma = rng.uniform(1, 3)
    if family == "seasonal":
        noise, text = rng.normal(0, sigma, POINTS), f"normal sd {sigma:.2f}"
    elif family == "ar":
        phi = 0.7
        shocks = rng.normal(0, sigma, POINTS + 100)
        ar = np.zeros_like(shocks)
        for i in range(1, shocks.size):
            ar[i] = phi * ar[i - 1] + shocks[i]
        noise, text = ar[100:], f"AR(1) phi {phi}, shocks normal sd {sigma:.2f}"
    elif family == "level-shift":
        shifts, text = _level_shifts(rng, t, sigma)
        noise, text = shifts + rng.normal(0, sigma, POINTS), f"{text}, normal sd {sigma:.2f}"
    elif family == "multiplicative":
        values, text = _multiplicative(rng, t)
        noise = values - signal
    elif family == "heavy-tailed":
        # Student-t with 3 degrees of freedom scaled to standard deviation sigma
        noise, text = sigma * rng.standard_t(3, POINTS) / np.sqrt(3.0), f"Student-t(3) sd {sigma:.2f}"
    else:
        slope = rng.uniform(0.05, 0.3)
        noise, text = slope * t + rng.normal(0, sigma, POINTS), f"trend {slope:.3f}/step, normal sd {sigma:.2f}"
    options = {"lookBack": 2 * PERIOD, "seasonPeriod": PERIOD}
    return Series(f"{family}-{index:03d}", family, PERIOD, signal + noise, options, text)


def synthetic(per_family: int, families=FAMILIES, horizon: int = SYNTHETIC_HORIZON) -> Group:
    return Group("synthetic", horizon, [_family_series(family, i) for family in families for i in range(per_family)])


def _load(dataset):
    with warnings.catch_warnings():
        # the loaders' own deprecation notices, nothing about the data
        warnings.simplefilter("ignore", FutureWarning)
        return dataset.load_pandas().data


def real() -> List[Group]:
    """Yearly, monthly and quarterly series of statsmodels.datasets, each group
    with a horizon of its own. co2 is weekly with gaps: its monthly means,
    the five empty months filled by linear interpolation."""
    from statsmodels.datasets import co2, elnino, macrodata, nile, sunspots

    yearly = [
        Series("sunspots", "yearly", 11, _load(sunspots)["SUNACTIVITY"].to_numpy(float),
               {"lookBack": 22, "seasonPeriod": 11}),
        # 100 points: a larger held-out part, so that the intervals have errors to calibrate on
        Series("nile", "yearly", 1, _load(nile)["volume"].to_numpy(float),
               {"lookBack": 8, "baselineMode": "last", "rTrain": 0.7}),
    ]
    monthly_co2 = _load(co2)["co2"].resample("MS").mean().interpolate()
    monthly = [
        Series("co2", "monthly", 12, monthly_co2.to_numpy(float), {"lookBack": 24, "seasonPeriod": 12}),
        Series("elnino", "monthly", 12, _load(elnino).drop(columns="YEAR").to_numpy(float).reshape(-1),
               {"lookBack": 24, "seasonPeriod": 12}),
    ]
    macro = _load(macrodata)
    quarterly = [Series(f"macro-{column}", "quarterly", 4, macro[column].to_numpy(float),
                        {"lookBack": 12, "seasonPeriod": 4})
                 for column in ("realgdp", "realcons", "realinv", "cpi", "m1", "unemp", "tbilrate", "infl",
                                "realint")]
    return [Group("yearly", 6, yearly), Group("monthly", 12, monthly), Group("quarterly", 8, quarterly)]
