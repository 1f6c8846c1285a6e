"""The coverage Moravexahead's intervals keep on the points that follow a
series, which neither the network nor the calibration ever saw."""
import contextlib
import io
import math

import numpy as np

from Moravex import Moravex
from Moravexahead import Moravexahead
from Moravexroll import Moravexroll


def wave(n, seed):
    """Seasonal with normal noise, its phase and noise level drawn by the seed."""
    rng = np.random.default_rng(seed)
    t = np.arange(n)
    return 10 * np.sin(2 * np.pi * t / 12 + rng.uniform(0, 2 * np.pi)) + rng.normal(0, rng.uniform(1, 3), n)


def test_coverage_of_points_after_the_series():
    # One scored point per series (step 1, 2, 3 in turn), each series with
    # noise of its own, so that the hits are independent and their number is
    # binomial. Split-conformal coverage with n exchangeable calibration
    # errors lies between the level and the level plus 1 / (n + 1); the
    # count must fall within three binomial standard deviations of that
    # range: on these series half-widths 15 % narrower miss it at both
    # levels, 15 % wider at 80.
    series, points, horizon = 900, 200, 3
    levels = (80, 95)
    options = {"epochs": 10, "lookBack": 24, "seasonPeriod": 12, "figflag": False}
    hits = dict.fromkeys(levels, 0)
    excess = dict.fromkeys(levels, 0.0)
    for i in range(series):
        x = wave(points + horizon, [16, i])
        forecaster = Moravexroll if i % 2 == 0 else Moravex
        with contextlib.redirect_stdout(io.StringIO()):
            info = forecaster(x[:points], options)[4]
        result = Moravexahead(info["model"], info, horizon, list(levels))
        step = i % horizon + 1
        first_origin = info["cutoffRaw"] if forecaster is Moravexroll else int(info["timeIndexTest"][0]) - 1
        calibration_errors = points - first_origin - step + 1
        truth = x[points + step - 1]
        for level in levels:
            hits[level] += result[f"lo-{level}"][step - 1] <= truth <= result[f"hi-{level}"][step - 1]
            excess[level] += 1 / (calibration_errors + 1)
    for level in levels:
        p = level / 100
        spread = 3 * math.sqrt(series * p * (1 - p))
        low, high = series * p - spread, series * p + excess[level] + spread
        assert low <= hits[level] <= high, (level, hits[level], low, high)
