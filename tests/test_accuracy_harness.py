"""The accuracy bench's harness: what a forecasting function is given, how its
forecasts are scored, what it does with malformed ones, and the cache of the
classical methods. The classical methods are replaced by a stub wherever
their fits are not the point, so that the scores can be worked out by hand."""
import os
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), os.pardir, "bench"))

import _accuracy_harness as harness  # noqa: E402
from _accuracy_series import LONG_HORIZONS, Case, cases, rolling_origins  # noqa: E402
from _baselines import METHODS, classical_forecast  # noqa: E402

# history 10, 12, 10, 12, 10: the naive's in-sample error is 2 at every step
KNOWN = np.array([10, 12, 10, 12, 10, 10, 12, 11, 13, 12, 14], dtype=float)


def last_value_stub(calls=None, failing=()):
    """A stand-in for every classical method: the last value, no intervals;
    `failing` methods raise as a fit can."""
    def forecast(method, history, period, horizon, levels=(80, 95)):
        if calls is not None:
            calls.append((method, history.size))
        record = {"method": method, "error": None, "chosen": None, "seconds": 0.0, "warnings": 0,
                  "yhat": np.full(horizon, history[-1]), "lo": {}, "hi": {}}
        if method in failing:
            record.update(error="LinAlgError: singular", yhat=np.full(horizon, np.nan))
        return record
    return forecast


@pytest.fixture
def stubbed(monkeypatch, tmp_path):
    """evaluate() on the given cases with stubbed classical methods, in this
    process, the cache in a folder of the test."""
    def run(case_list, function, calls=None, failing=(), folder=None):
        monkeypatch.setattr(harness, "cases", lambda subset, groups, horizons: case_list)
        monkeypatch.setattr(harness, "classical_forecast", last_value_stub(calls, failing))
        return harness.evaluate(function, "quick", workers=1, cache_folder=str(folder or tmp_path))
    return run


def banded(history, horizon, levels, season):
    yhat = np.full(horizon, 12.0)
    return {"yhat": yhat, "lo": {80: yhat - 1, 95: yhat - 2}, "hi": {80: yhat + 1, 95: yhat + 2}}


def test_scores_match_a_forecast_worked_out_by_hand(stubbed):
    case = Case("known", "real", False, 1, 6, KNOWN, (5,))
    result = stubbed([case], banded)
    row = result.per_origin.set_index("method").loc["banded"]
    y = KNOWN[5:]
    assert row["mase"] == pytest.approx(np.mean(np.abs(y - 12)) / 2)  # 0.5
    assert row["smape"] == pytest.approx(np.mean(200 * np.abs(y - 12) / (y + 12)))
    # 80 %: misses at steps 1 (10 < 11) and 6 (14 > 13); the last third is steps 5 and 6
    assert row["cov_80"] == pytest.approx(4 / 6) and row["cov_80_last"] == pytest.approx(0.5)
    assert row["msis_80"] == pytest.approx((2 + 2 / 0.2 * 2 / 6) / 2)
    assert row["cov_95"] == 1 and row["msis_95"] == pytest.approx(4 / 2)
    # the stub's last value, 10, is the naive: its MASE is its error over the same scale
    assert result.per_origin.set_index("method").loc["seasonal naive", "mase"] == pytest.approx(
        np.mean(np.abs(y - 10)) / 2)


def test_the_function_sees_only_the_points_before_each_origin(stubbed):
    values = np.arange(60, dtype=float) ** 1.5
    case = Case("growing", "trending", True, 4, 8, values, (30, 38, 46))
    seen = []

    def recorder(history, horizon, levels, season):
        seen.append((history.copy(), horizon, tuple(levels), season))
        history[:] = 0  # scribbling on its input must not reach the scores
        return {"yhat": np.zeros(horizon)}

    result = stubbed([case], recorder)
    seen.sort(key=lambda s: s[0].size)
    assert [s[0].size for s in seen] == [30, 38, 46]
    for (history, horizon, levels, season), origin in zip(seen, case.origins):
        np.testing.assert_array_equal(history, values[:origin])
        assert (horizon, levels, season) == (8, (80, 95), 4)
    scored = result.forecasts[result.forecasts["method"] == "recorder"]
    np.testing.assert_array_equal(scored["y"], np.concatenate([values[o:o + 8] for o in case.origins]))
    naive = result.per_origin[result.per_origin["method"] == "seasonal naive"]
    assert np.all(naive["mase"] > 0)  # the scales came from the series, not from the zeroed copy


def _wrong_length(history, horizon, levels, season):
    return {"yhat": np.zeros(horizon + 1)}


def _not_finite(history, horizon, levels, season):
    return {"yhat": np.full(horizon, np.nan)}


def _not_a_dict(history, horizon, levels, season):
    return np.zeros(horizon)


def _short_bounds(history, horizon, levels, season):
    return {"yhat": np.zeros(horizon), "lo": {80: np.zeros(2)}, "hi": {80: np.ones(2)}}


def _raises(history, horizon, levels, season):
    raise ValueError("序列太短")


@pytest.mark.parametrize("function, message", [
    (_wrong_length, "yhat must hold 6 finite values"), (_not_finite, "yhat must hold 6 finite values"),
    (_not_a_dict, "must return a dict"), (_short_bounds, "bounds of level 80"), (_raises, "ValueError: 序列太短"),
])
def test_a_malformed_or_failed_forecast_is_a_listed_failure(stubbed, function, message):
    case = Case("known", "real", False, 1, 6, KNOWN, (5,))
    result = stubbed([case], function)
    assert result.failures[["uid", "method", "origin"]].values.tolist() == [["known", function.__name__, 5]]
    assert message in result.failures["error"].iloc[0]
    assert function.__name__ not in set(result.per_origin["method"])
    assert result.summary.set_index(["scope", "method"]).loc[("all", "Comb"), "series"] == 1


def test_held_out_series_are_scored_apart_from_the_real_and_the_synthetic_ones(stubbed):
    group = [Case("tuned", "real", False, 1, 6, KNOWN, (5,)), Case("unseen", "held-out", True, 1, 6, KNOWN + 1, (5,)),
             Case("made", "seasonal", False, 1, 6, KNOWN + 2, (5,))]
    summary = stubbed(group, banded).summary
    counts = summary[summary["method"] == "banded"].set_index("scope")["series"]
    assert counts.to_dict() == {"all": 3, "real": 1, "real other": 1, "held-out": 1, "held-out trending": 1,
                                "synthetic": 1, "seasonal": 1, "trending (real and synthetic)": 1}


def test_a_level_left_out_and_a_band_inside_a_lower_one_are_counted(stubbed):
    def odd(history, horizon, levels, season):
        yhat = np.full(horizon, 12.0)
        lo95, hi95 = yhat - 2, yhat + 2
        hi95[2] = yhat[2] + 0.5  # the 95 % band narrower than the 80 % one at one step
        return {"yhat": yhat, "lo": {80: yhat - 1, 95: lo95}, "hi": {80: yhat + 1, 95: hi95}}

    def only_80(history, horizon, levels, season):
        yhat = np.full(horizon, 12.0)
        return {"yhat": yhat, "lo": {80.0: yhat - 1}, "hi": {80.0: yhat + 1}}

    case = Case("known", "real", False, 1, 6, KNOWN, (5,))
    summary = stubbed([case], {"odd": odd, "only_80": only_80}).summary.set_index(["scope", "method"])
    assert summary.loc[("all", "odd"), "nested faults"] == 1
    assert summary.loc[("all", "only_80"), "no 95"] == 6 and summary.loc[("all", "only_80"), "no 80"] == 0
    assert summary.loc[("all", "only_80"), "cov 80"] == pytest.approx(100 * 4 / 6)


def test_comb_is_the_mean_of_the_members_that_did_not_fail(stubbed):
    case = Case("known", "real", False, 1, 6, KNOWN, (5,))
    result = stubbed([case], banded, failing=("Theta",))
    assert result.failures["method"].tolist() == ["Theta"]
    comb = result.forecasts[result.forecasts["method"] == "Comb"]["yhat"]
    assert np.all(comb == 10.0)  # ARIMA's and ETS's last value, Theta's NaN left out


def test_classical_forecasts_are_fitted_once_and_again_for_another_history(stubbed):
    case = Case("known", "real", False, 1, 6, KNOWN, (5,))
    calls = []
    stubbed([case], banded, calls=calls)
    assert sorted(m for m, _ in calls) == sorted(METHODS)
    for values, refitted in ((KNOWN, []), (np.r_[KNOWN[:5], np.zeros(6)], []),
                             (np.r_[KNOWN[:2], 11.0, KNOWN[3:]], sorted(METHODS))):
        # the same history, then other points after the origin (no part of the key), then another history
        calls.clear()
        stubbed([Case("known", "real", False, 1, 6, values, (5,))], banded, calls=calls)
        assert sorted(m for m, _ in calls) == refitted


def test_a_failed_classical_fit_is_tried_again_next_time(stubbed):
    case = Case("known", "real", False, 1, 6, KNOWN, (5,))
    calls = []
    stubbed([case], banded, calls=calls, failing=("Theta",))
    calls.clear()
    stubbed([case], banded, calls=calls, failing=("Theta",))
    assert calls == [("Theta", 5)]


@pytest.mark.parametrize("size, horizon, period, count, expected", [
    (300, 18, 12, 3, (246, 264, 282)),
    (72, 18, 12, 5, (42, 45, 48, 51, 54)),  # short: packed closer, the first keeps 2 seasons + a horizon
    (48, 10, 1, 3, (20, 29, 38)),
    (30, 10, 1, 3, (20,)),  # no room left: the one origin allowed
])
def test_rolling_origins(size, horizon, period, count, expected):
    assert rolling_origins(size, horizon, period, count) == expected


def test_a_series_too_short_for_its_horizon_is_refused():
    with pytest.raises(ValueError, match="too short"):
        rolling_origins(40, 18, 12, 3)


def test_long_horizons_replace_the_usual_ones_and_leave_out_the_series_too_short_for_them():
    usual = {c.uid: c for c in cases("quick")}
    long = {c.uid: c for c in cases("quick", horizons="long")}
    assert set(long) < set(usual) and "lh" not in long  # 48 points: too short for 30 steps
    for uid, case in long.items():
        assert case.horizon == LONG_HORIZONS[usual[uid].horizon]
        assert case.origins[-1] == case.values.size - case.horizon


def test_theta_without_a_significant_season_forecasts_a_small_valued_series_at_its_level():
    # a season too weak for the model's test on a series at about 0.09
    history = 0.09 + 0.004 * np.random.default_rng(5).standard_normal(24)
    record = classical_forecast("Theta", history, 4, 8, (80, 95))
    assert np.all(np.abs(record["yhat"] - history.mean()) < 0.02)


@pytest.mark.parametrize("method", ["auto-ARIMA", "ETS", "Theta", "seasonal naive"])
def test_classical_methods_forecast_the_horizon_with_nested_intervals(method):
    rng = np.random.default_rng(3)
    t = np.arange(60)
    history = 50 + 0.3 * t + 5 * np.sin(2 * np.pi * t / 4) + rng.normal(0, 1, t.size)
    record = classical_forecast(method, history, 4, 8, (80, 95))
    assert record["error"] is None
    assert record["yhat"].shape == (8,) and np.all(np.isfinite(record["yhat"]))
    assert np.all(np.abs(record["yhat"] - (50 + 0.3 * np.arange(60, 68))) < 15)
    if method in ("auto-ARIMA", "ETS"):
        lo80, hi80, lo95, hi95 = record["lo"][80], record["hi"][80], record["lo"][95], record["hi"][95]
        assert np.all(lo95 < lo80) and np.all(lo80 < record["yhat"]) and np.all(record["yhat"] < hi80)
        assert np.all(hi80 < hi95)
    else:
        assert record["lo"] == {} and record["hi"] == {}
