"""Moravexahead's intervals: the split-conformal rank on errors known in
advance, and the coverage the intervals keep on points after the series."""
import contextlib
import io
import math
import warnings

import numpy as np
import pytest

from conftest import Constant
from Moravex import Moravex
from Moravexahead import Moravexahead
from Moravexroll import Moravexroll


def wave(n, seed):
    """A seasonal series around 0, so that no non-negativity floor applies."""
    rng = np.random.default_rng(seed)
    t = np.arange(n)
    return 10 * np.sin(2 * np.pi * t / 12 + rng.uniform(0, 2 * np.pi)) + rng.normal(0, rng.uniform(1, 3), n)


def quiet(forecaster, data, options):
    with contextlib.redirect_stdout(io.StringIO()):
        return forecaster(data, dict(options, figflag=False))


def corrected_quantile(errors, level):
    """The ceil((n + 1) * level / 100)-th smallest of n errors; None when n
    errors cannot back the level."""
    rank = math.ceil((len(errors) + 1) * level / 100)
    return np.sort(errors)[rank - 1] if rank <= len(errors) else None


# A constant network makes every calibration forecast known in advance. With
# output 0 over a seasonal baseline the recursion is the seasonal naive; a
# one-step network of constant output forecasts the same value at every step.
def seasonal_naive_forecast(x, info, origin, step):
    period = info["seasonPeriod"]
    return x[origin - period + (step - 1) % period]


def constant_forecast(x, info, origin, step):
    return info["normInfo"].scaler.inverse_transform([[0.5]])[0, 0]


def roll_origins(info):
    return range(info["cutoffRaw"], len(info["dataRaw"]))


def one_step_origins(info):
    return range(int(info["timeIndexTest"][0]) - 1, len(info["dataRaw"]))


@pytest.mark.parametrize("forecaster, output, by_hand, origins, levels, borrowing", [
    # 100 points: 20 held-out points, so at 95 only steps 1-2 have the 19 errors a quantile needs
    (Moravexroll, 0.0, seasonal_naive_forecast, roll_origins, [80, 95], {95: (2, [3, 4])}),
    # 18 held-out windows: at 94 steps 1-3 have the 16 errors needed, step 4 borrows
    (Moravex, 0.5, constant_forecast, one_step_origins, [80, 94], {94: (3, [4])}),
], ids=["Moravexroll", "Moravex"])
def test_known_errors_give_known_half_widths(forecaster, output, by_hand, origins, levels, borrowing):
    x = wave(100, 7)
    info = quiet(forecaster, x, {"epochs": 1})[4]
    horizon = 4
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = Moravexahead(Constant(output), info, horizon, levels)

    expected_yhat = [by_hand(x, info, len(x), k) for k in range(1, horizon + 1)]
    np.testing.assert_allclose(result["yhat"], expected_yhat, rtol=1e-12, atol=1e-12)
    messages = [str(w.message) for w in caught if w.category is RuntimeWarning]
    for level in levels:
        own = []
        for k in range(1, horizon + 1):
            errors = [abs(x[t + k - 1] - by_hand(x, info, t, k)) for t in origins(info) if t + k - 1 < len(x)]
            own.append(corrected_quantile(errors, level))
        source, borrowed = borrowing.get(level, (None, []))
        assert [k for k, q in enumerate(own, 1) if q is None] == borrowed
        expected = [q if q is not None else own[source - 1] for q in own]
        np.testing.assert_allclose(result[f"hi-{level}"] - result["yhat"], expected, rtol=1e-9, atol=1e-9)
        np.testing.assert_allclose(result["yhat"] - result[f"lo-{level}"], expected, rtol=1e-9, atol=1e-9)
        assert any(f"level={level}" in m and f"第 {source} 步" in m for m in messages) == bool(borrowed)
    assert len(messages) == len(borrowing)


def test_coverage_of_points_after_the_series():
    # One scored point per series (step 1, 2, 3 in turn), each series with
    # noise of its own, so that the hits are independent: their number is
    # binomial. Split-conformal coverage with n exchangeable calibration
    # errors lies between the level and the level plus 1 / (n + 1); the
    # count must fall within three standard deviations of that range, which
    # an interval a few points too narrow or too wide does not reach.
    series, points, horizon = 900, 200, 3
    levels = (80, 95)
    options = {"epochs": 10, "lookBack": 24, "seasonPeriod": 12}
    hits = dict.fromkeys(levels, 0)
    excess = dict.fromkeys(levels, 0.0)
    for i in range(series):
        x = wave(points + horizon, [16, i])
        forecaster = Moravexroll if i % 2 == 0 else Moravex
        info = quiet(forecaster, x[:points], options)[4]
        step = i % horizon + 1
        result = Moravexahead(info["model"], info, horizon, list(levels))
        calibration = len(roll_origins(info) if forecaster is Moravexroll else one_step_origins(info)) - step + 1
        truth = x[points + step - 1]
        for level in levels:
            hits[level] += result[f"lo-{level}"][step - 1] <= truth <= result[f"hi-{level}"][step - 1]
            excess[level] += 1 / (calibration + 1)
    for level in levels:
        p = level / 100
        spread = 3 * math.sqrt(series * p * (1 - p))
        low, high = series * p - spread, series * p + excess[level] + spread
        assert low <= hits[level] <= high, (level, hits[level], low, high)
