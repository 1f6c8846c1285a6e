"""Moravexauto: one call from a series to its future and the record of what
it chose, with intervals calibrated on rolling origins."""
import matplotlib

matplotlib.use("Agg")
import numpy as np
import pytest
import torch

import Moravex
import Moravexauto

auto = Moravexauto.Moravexauto
# Small budgets: the tests check what the method does, not how well.
QUICK = {"members": 2, "refits": 2, "epochs": 4, "patience": 2}


def seasonal_trend(n=150, seed=0, slope=0.05):
    t = np.arange(n)
    rng = np.random.default_rng(seed)
    return 20 + slope * t + 3 * np.sin(2 * np.pi * t / 12) + rng.normal(0, 0.5, n)


class Exploding(Moravex._CNNRNNForecast):
    def __init__(self, *args, **kwargs):
        raise AssertionError("a network was built before the arguments were checked")


# --- arguments and refusals ------------------------------------------------

@pytest.mark.parametrize("args, kwargs, error, message", [
    ((seasonal_trend(), 0), {}, ValueError, "horizon 必须是"),
    ((seasonal_trend(), -3), {}, ValueError, "horizon 必须是"),
    ((seasonal_trend(), True), {}, TypeError, "布尔值"),
    ((seasonal_trend(), 2.0), {}, TypeError, "horizon 必须是正整数"),
    ((seasonal_trend(), "6"), {}, TypeError, "horizon 必须是正整数"),
    (([1.0, 2.0, np.nan, 4.0, 5.0], 2), {}, ValueError, "NaN 或 Inf"),
    (([1.0, 2.0, 3.0], 2), {}, ValueError, "data 太短"),
    ((seasonal_trend(), 6), {"level": (80, 95)}, TypeError, "expected list"),
    ((seasonal_trend(), 6), {"level": [80, 100]}, ValueError, r"\(0, 100\)"),
    ((seasonal_trend(), 6), {"level": [80, "95"]}, ValueError, "必须是数值"),
    ((seasonal_trend(), 6), {"level": [80, 80.0]}, ValueError, "不能重复"),
    ((seasonal_trend(), 6), {"options": []}, TypeError, "expected dict"),
    ((seasonal_trend(), 6), {"options": {"lookback": 12}}, ValueError, "未知的键 'lookback'"),
    ((seasonal_trend(), 6), {"options": {"members": 0}}, ValueError, r"options\['members'\]"),
    ((seasonal_trend(), 6), {"options": {"epochs": True}}, ValueError, r"options\['epochs'\]"),
    ((seasonal_trend(), 6), {"options": {"seasonPeriod": 0}}, ValueError, r"options\['seasonPeriod'\]"),
    ((seasonal_trend(), 6), {"options": {"seasonPeriod": 12.0}}, ValueError, r"options\['seasonPeriod'\]"),
    ((seasonal_trend(), 6), {"options": {"lookBack": 1}}, ValueError, r"options\['lookBack'\]"),
    ((seasonal_trend(), 6), {"options": {"lookBack": 149}}, ValueError, "lookBack（149）太大"),
    ((seasonal_trend(), 6), {"options": {"residualStrength": 1.5}}, ValueError, r"options\['residualStrength'\]"),
    ((seasonal_trend(), 6), {"options": {"seed": -1}}, ValueError, r"options\['seed'\]"),
    ((seasonal_trend(), 6), {"options": {"figflag": 1}}, ValueError, r"options\['figflag'\]"),
    ((seasonal_trend(), 6), {"options": {"workers": 0}}, ValueError, r"options\['workers'\]"),
])
def test_bad_arguments_are_refused_before_any_work(monkeypatch, args, kwargs, error, message):
    monkeypatch.setattr(Moravexauto, "_CNNRNNForecast", Exploding)
    with pytest.raises(error, match=message):
        auto(*args, **kwargs)


@pytest.mark.parametrize("horizon", [np.int64(5), np.int32(5), 5])
def test_horizon_takes_any_index(horizon):
    future, _ = auto(seasonal_trend(60), horizon, None, dict(QUICK, residualStrength=0.0))
    np.testing.assert_array_equal(future["step"], np.arange(1, 6))
    np.testing.assert_array_equal(future["position"], np.arange(61, 66))


# --- the record --------------------------------------------------------------

@pytest.fixture(scope="module")
def seasonal_call():
    x = seasonal_trend()
    return x, auto(x, 12, [80, 95], dict(QUICK, residualStrength=0.5))


def test_the_record_says_what_was_chosen_and_why(seasonal_call, capsys):
    x, (future, info) = seasonal_call
    assert capsys.readouterr().out == ""
    assert (info["season"], info["seasonSource"]) == (12, "data")
    assert info["seasonalAdjustment"] == "additive" and len(info["seasonalIndex"]) == 12
    chosen = min(info["candidates"], key=lambda c: c["score"])
    assert (info["statistical"], info["residualStrength"]) == (chosen["statistical"], chosen["residualStrength"]) \
        and chosen["residualStrength"] == 0.5
    # Members trained on all the data, as networks of the family.
    assert [m["seed"] for m in info["members"]] == [42, 43]
    assert all(type(m["model"]) is Moravex._CNNRNNForecast and not m["model"].training for m in info["members"])
    assert info["models"] == [m["model"] for m in info["members"]]
    # Calibration errors per step, from origins before the end only.
    assert len(info["calibrationErrors"]) == 12 and len(info["stepScale"]) == 12
    origins = info["origins"]
    assert origins[0] == info["refitCuts"][0] and origins[-1] == len(x) - 1
    assert [len(e) for e in info["calibrationErrors"]] == [len(origins) - k for k in range(12)]
    assert info["levels"] == [80.0, 95.0] and info["fallback"] == []
    assert list(future) == ["step", "position", "yhat", "lo-80", "hi-80", "lo-95", "hi-95"]
    assert np.all(np.isfinite(future["yhat"]))


def growing_season(n=150):
    t = np.arange(n)
    return np.exp(0.02 * t) * (10 + 4 * np.sin(2 * np.pi * t / 12)) * np.exp(np.random.default_rng(2).normal(0, 0.02, n))


@pytest.mark.parametrize("x, kind", [(seasonal_trend(), "additive"), (growing_season(), "multiplicative"),
                                     (seasonal_trend() - 40, "additive")])
def test_the_season_is_taken_out_as_it_fits(x, kind):
    _, info = auto(x, 6, None, dict(QUICK, residualStrength=0.0))
    assert (info["season"], info["seasonalAdjustment"]) == (12, kind)


# the 150-point ones each have an autocorrelation peak past the bar (at 15, 15, 2, 3, 4)
@pytest.mark.parametrize("n, seed", [(150, 0), (150, 2), (150, 4), (150, 5), (150, 8), (42, 0), (42, 1), (42, 2)])
def test_white_noise_has_no_season(n, seed):
    x = 100 + np.random.default_rng(seed).normal(0, 1, n)
    _, info = auto(x, 6, None, dict(QUICK, residualStrength=0.0))
    assert (info["season"], info["seasonSource"]) == (1, "none")


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_a_strong_season_is_found_in_three_and_a_half_seasons(seed):
    # At 42 points the season's own correlations at the lags before 12 lift
    # Bartlett's bar above its peak; the season is found all the same.
    t = np.arange(42)
    x = 1500 + 400 * np.cos(2 * np.pi * t / 12) + np.random.default_rng(seed).normal(0, 80, 42)
    _, info = auto(x, 6, None, dict(QUICK, residualStrength=0.0))
    assert (info["season"], info["seasonSource"]) == (12, "data")


@pytest.mark.parametrize("with_a_zero", [False, True])
def test_a_fixed_rate_of_growth_is_followed(with_a_zero):
    # A zero in the history leaves the logarithms out; the forecast stays finite.
    t = np.arange(224)
    x = 20 * np.exp(0.02 * t) * np.exp(np.random.default_rng(0).normal(0, 0.02, 224))
    history = x[:200].copy()
    if with_a_zero:
        history[50] = 0.0
    future, info = auto(history, 24, [80], dict(QUICK, residualStrength=0.0))
    assert (info["statistical"] == "growth") != with_a_zero
    assert np.all(np.abs(future["yhat"] / (20 * np.exp(0.02 * t[200:])) - 1) < 0.05)


@pytest.mark.parametrize("second_differences", [0.1 * 0.8 ** np.arange(60.0),                       # a slope settling
                                                0.9 ** np.arange(60.0) * np.cos(0.5 * np.arange(60.0))])  # and swinging
def test_a_slope_whose_changes_follow_an_autoregression_is_continued(second_differences):
    # The series' second differences follow an autoregression without a
    # constant: from every origin "ar-change2" continues it exactly.
    t = np.arange(60.0)
    x = 5 - 0.05 * t + np.cumsum(np.cumsum(second_differences))
    _, info = auto(x[:48], 6, None, dict(QUICK, residualStrength=0.0))
    forecasts = info["rollingForecasts"]["ar-change2"]
    for row, origin in zip(forecasts, info["origins"]):
        steps = min(6, 48 - origin)
        np.testing.assert_allclose(row[:steps], x[origin:origin + steps], rtol=0, atol=1e-9)



def steepening_fall(n=48):
    # flat, then a fall whose second differences grow by 30 % a step: every
    # least-squares autoregression of them, or of the levels, explodes
    return 8.0 - np.cumsum(np.cumsum(np.where(np.arange(n) < 20, 0.0, 1e-3 * 1.3 ** (np.arange(n) - 20.0))))


@pytest.mark.parametrize("x, model, slope_goes_on", [
    (5 - 0.05 * np.arange(48.0), "ar-change2", True),  # a straight line: exact fits
    (5 - 0.05 * np.arange(48.0), "ar-change", True),
    (steepening_fall(), "ar", False),
])
def test_without_a_lag_the_slope_goes_on_and_a_runaway_has_no_mean(x, model, slope_goes_on):
    # Order 0 is the model where no lag earns its place: no change of the
    # slope (the second differences' autoregression) or a steady drift (the
    # changes'), not the last value held flat. Where every lag explodes (the
    # levels of a steepening fall) there is no mean to go back to: the last value.
    _, info = auto(x, 6, None, dict(QUICK, residualStrength=0.0))
    for row, origin in zip(info["rollingForecasts"][model], info["origins"]):
        last_change = x[origin - 1] - x[origin - 2] if slope_goes_on else 0.0
        np.testing.assert_allclose(row, x[origin - 1] + last_change * np.arange(1, 7), rtol=0, atol=1e-9)



@pytest.mark.parametrize("drift, flat_at_least, flat_at_most", [(0.0, 0.5, 1.0), (1.0, 0.0, 0.0)])
def test_the_changes_take_a_drift_only_where_it_earns_its_place(drift, flat_at_least, flat_at_most):
    # A random walk's changes are noise about their drift: without one worth
    # its parameter the changes' model is the last value (the naive), with a
    # strong one it follows it. Before, the sample's mean change was always
    # taken as the drift.
    x = 50 + np.cumsum(drift + np.random.default_rng(0).normal(0, 1, 120))
    _, info = auto(x, 6, None, dict(QUICK, residualStrength=0.0))
    flat = [np.allclose(row, x[origin - 1], rtol=0, atol=1e-12)
            for row, origin in zip(info["rollingForecasts"]["ar-change"], info["origins"])]
    assert flat_at_least <= np.mean(flat) <= flat_at_most


def test_a_fall_gathering_pace_goes_on_steepening_ever_more_slowly():
    # The second differences' least-squares fits explode; their stable
    # estimate keeps the bend: from every origin the forecast falls faster at
    # each step (not the last slope held straight), by ever smaller amounts
    # (not without end).
    x = steepening_fall()
    _, info = auto(x, 6, None, dict(QUICK, residualStrength=0.0))
    for row, origin in zip(info["rollingForecasts"]["ar-change2"], info["origins"]):
        bends = np.diff(np.concatenate([x[origin - 3:origin], row]), 2)  # the last observed one first
        assert np.all(bends[1:] < 0) and np.all(np.diff(np.abs(bends)) < 0), (origin, bends)



@pytest.mark.parametrize("n, horizon, judged_in_sample", [
    (22, 6, True), (40, 6, True), (60, 6, False),
    (72, 48, True),  # refits of 24 points judged on 48 steps
    (72, 18, False),
])
def test_refits_too_short_to_rank_the_candidates_leave_the_choice_to_the_whole_series(n, horizon, judged_in_sample):
    # A birth rate's shape: a slow fall, flat years, a fall again. Under 20
    # points at the first refit, or fewer than the horizon's steps, the choice
    # is the smoother whose one-step errors on the series itself have the
    # least AICc, without networks, and every block of the bands is
    # calibrated with that same choice.
    t = np.arange(n, dtype=float)
    x = 6.5 - 0.3 * (1 - np.exp(-t / 4)) - 0.002 * np.maximum(t - 0.6 * n, 0) ** 2
    x += np.random.default_rng(0).normal(0, 0.002, n)
    _, info = auto(x, horizon, [80], dict(QUICK, refits=3))
    assert (info["choiceCuts"][0] < max(20, horizon)) == judged_in_sample
    assert ("AICc" in info["choiceNote"]) == judged_in_sample
    if judged_in_sample:
        chosen = info["combination"]
        assert info["residualStrength"] == 0.0 and info["models"] == []
        assert all([(c["statistical"], c["residualStrength"]) for c in block] ==
                   [(chosen[0]["statistical"], 0.0)] for block in info["calibrationChoices"])

def test_a_season_given_is_taken(capsys):
    _, info = auto(seasonal_trend(), 6, None, dict(QUICK, seasonPeriod=4, residualStrength=0.0))
    assert (info["season"], info["seasonSource"]) == (4, "options")
    assert info["members"] == [] and info["residualStrength"] == 0.0


# --- intervals ---------------------------------------------------------------

def test_bands_are_nested_at_every_step(seasonal_call):
    x, _ = seasonal_call
    future, info = auto(x, 12, [95, 50, 80], dict(QUICK, residualStrength=0.5))
    for low, high in [("50", "80"), ("80", "95")]:
        assert np.all(future[f"lo-{high}"] <= future[f"lo-{low}"])
        assert np.all(future[f"hi-{high}"] >= future[f"hi-{low}"])
    assert np.all(future["lo-50"] <= future["yhat"]) and np.all(future["yhat"] <= future["hi-50"])
    # One scale per step, never smaller than a nearer step's.
    assert np.all(np.diff(info["stepScale"]) >= 0)


@pytest.mark.parametrize("n, level", [(30, 95), (30, 80), (200, 95), (200, 80)])
def test_the_quantile_counts_origins_not_the_steps_of_each(n, level):
    # The steps of one origin are one path: a level is backed as m origins
    # back it, so each band's quantile covers level * (m + 1) / m of the
    # pooled errors (all of them where that passes 1).
    x = seasonal_trend(n) - 40  # not positive: errors in the series' units
    steps = 8
    _, info = auto(x, steps, [level], dict(QUICK, residualStrength=0.0))
    assert info["errorLevelPower"] == 0
    scaled = np.sort(np.concatenate([np.abs(e) / s for e, s in zip(info["calibrationErrors"], info["stepScale"])]))
    origins = len(info["calibrationErrors"][0])
    q = info["scaledQuantiles"][str(level)]
    wanted = min(1.0, level / 100 * (origins + 1) / origins)
    assert np.mean(scaled <= q * (1 + 1e-12)) >= wanted
    if wanted == 1.0:
        assert q == pytest.approx(scaled[-1])



@pytest.mark.parametrize("integrations, fastest, slowest", [
    (1, 0.45, 1.0),  # a random walk: its errors grow about as the square root of the step
    (2, 1.0, 1.5),  # a slope that wanders: faster than the step itself
])
def test_steps_past_the_scored_ones_grow_as_the_scored_ones_do(integrations, fastest, slowest):
    # 28 points for 20 steps: the rolling origins score the first 15; the
    # last five take the growth the scored ones show (a power of the step,
    # the mean over four series), not a random walk's square root for all.
    powers = []
    for seed in range(4):
        shocks = np.random.default_rng(seed).normal(0, 1, 28)
        x = 100 + (np.cumsum(shocks) if integrations == 1 else np.cumsum(np.cumsum(shocks)))
        _, info = auto(x, 20, [80], dict(QUICK, residualStrength=0.0))
        scored = sum(len(e) >= 5 for e in info["calibrationErrors"])
        assert scored == 15
        scale = info["stepScale"]
        powers.append(np.log(scale[-1] / scale[scored - 1]) / np.log(20 / scored))
    assert fastest <= np.mean(powers) <= slowest


def growing_noise(n=150):
    t = np.arange(n)
    return np.exp(0.02 * t) * (10 + np.random.default_rng(3).normal(0, 0.5, n))


@pytest.mark.parametrize("x, lowest, highest", [
    (seasonal_trend(slope=0.3), 0.0, 0.3),          # a trend, noise of one size throughout: the series' units
    (growing_noise(), 0.7, 1.0),                    # noise growing with the level: over the level
    (growing_season(), 0.7, 1.0),
    (seasonal_trend() - 40, 0.0, 0.0),              # not positive: no level to divide by
])
def test_the_errors_follow_the_level_only_as_far_as_the_changes_do(x, lowest, highest):
    _, info = auto(x, 6, [80], dict(QUICK, residualStrength=0.0))
    assert lowest <= info["errorLevelPower"] <= highest
    assert info["relativeErrors"] == (info["errorLevelPower"] > 0)


def test_a_short_series_keeps_its_forecast_and_the_levels_it_can_back():
    x = seasonal_trend(26)
    future, info = auto(x, 4, [50, 99.5], dict(QUICK))
    assert np.all(np.isfinite(future["yhat"])) and len(future["yhat"]) == 4
    assert "lo-50" in future and "lo-99.5" not in future
    assert info["levels"] == [50.0]
    [fallback] = info["fallback"]
    assert fallback["level"] == 99.5 and "无法校准" in fallback["reason"]


def test_a_series_too_short_to_calibrate_still_gets_its_forecast():
    future, info = auto([3.0, 4.0, 5.0, 6.0, 7.0], 3, [80], dict(QUICK))
    assert np.all(np.isfinite(future["yhat"])) and list(future) == ["step", "position", "yhat"]
    assert info["refitCuts"] == [] and info["choiceNote"] != ""
    assert [f["level"] for f in info["fallback"]] == [80.0]


def shifted(n=200, at=188, size=8.0, seed=1):
    # the shift where the last 12 origins start: all of them forecast from after it
    t = np.arange(n)
    rng = np.random.default_rng(seed)
    return 30 + 3 * np.sin(2 * np.pi * t / 12) + rng.normal(0, 0.5, n) + size * (t >= at)


# A horizon over twice the last origins': they would judge it on its first steps only.
@pytest.mark.parametrize("x, steps, leans, again", [
    (shifted(), 6, True, True), (shifted(size=0.0), 6, False, False), (seasonal_trend(200), 6, False, False),
    (shifted(), 30, True, False),
])
def test_a_shift_the_choice_has_not_followed_makes_it_again_on_the_last_origins(x, steps, leans, again):
    future, info = auto(x, steps, [80], dict(QUICK, residualStrength=0.0))
    assert (abs(info["recentLean"]) > 5) == leans
    assert ("重新选择" in info["choiceNote"]) == again
    if again:  # the forecast at the level after the shift, not between the two
        assert np.all(np.abs(future["yhat"] - (38 + 3 * np.sin(2 * np.pi * np.arange(200, 206) / 12))) < 2.5)


def test_the_choice_is_made_on_its_own_origins_and_the_earlier_ones_only_calibrate():
    x = seasonal_trend(200)
    _, info = auto(x, 6, [80], dict(QUICK, residualStrength=0.0))
    cuts, chosen = info["refitCuts"], info["choiceCuts"]
    assert cuts[1:] == chosen and len(chosen) == QUICK["refits"] and cuts[0] < chosen[0]
    # Each candidate's score: its mean absolute error on the choice's origins alone.
    origins = info["origins"]
    naive = np.mean(np.abs(x[12:] - x[:-12]))
    for candidate in info["candidates"]:
        forecasts = info["rollingForecasts"][candidate["statistical"]]
        errors = [abs(x[t + k] - forecasts[o, k]) for o, t in enumerate(origins) if t >= chosen[0]
                  for k in range(6) if t + k < len(x)]
        assert candidate["score"] == pytest.approx(np.mean(errors) / naive, rel=1e-9)
    # The calibration errors come from every origin, the earlier block's included.
    assert len(info["calibrationErrors"][0]) == len(origins) and origins[0] == cuts[0]


# --- no leak -----------------------------------------------------------------

def test_values_after_an_origin_change_nothing_forecast_from_it():
    x = seasonal_trend(120)
    changed = x.copy()
    cut = 100
    changed[cut:] = x[cut:] * 3 - 40  # another future altogether
    options = dict(QUICK, residualStrength=0.5)
    _, before = auto(x, 6, [80], options)
    _, after = auto(changed, 6, [80], options)
    assert before["refitCuts"] == after["refitCuts"]
    origins = before["origins"]
    same = origins <= cut
    assert same.any() and not same.all()
    assert set(before["rollingForecasts"]) == {"theta", "damped", "ses", "holt", "ar", "ar-change", "ar-change2", "mean", "drift", "growth",
                                             "network"}
    for name, forecasts in before["rollingForecasts"].items():
        np.testing.assert_array_equal(forecasts[same], after["rollingForecasts"][name][same], err_msg=name)
        assert not np.array_equal(forecasts[~same], after["rollingForecasts"][name][~same]), name


# --- trends, determinism, figure ---------------------------------------------

def test_a_trend_is_followed_past_the_range_trained_on():
    t = np.arange(200)
    x = 5.0 + 0.5 * t + np.random.default_rng(1).normal(0, 0.3, 200)
    future, _ = auto(x, 24, None, dict(QUICK, residualStrength=1.0))
    expected = 5.0 + 0.5 * np.arange(200, 224)
    assert np.max(np.abs(future["yhat"] - expected)) < 3.0


def test_a_seed_gives_the_same_call_and_another_seed_other_networks():
    x = seasonal_trend(100)
    options = dict(QUICK, residualStrength=1.0)
    first, info = auto(x, 6, [80], options)
    again, _ = auto(x, 6, [80], dict(options))
    other, _ = auto(x, 6, [80], dict(options, seed=7))
    for key in first:
        np.testing.assert_array_equal(first[key], again[key])
    assert not np.array_equal(first["yhat"], other["yhat"])
    assert info["options"]["seed"] == 42


def test_members_trained_side_by_side_are_the_members_trained_in_turn():
    x = seasonal_trend(100)
    options = dict(QUICK, members=3, residualStrength=1.0)
    alone, info = auto(x, 6, [80], options)
    together, info_together = auto(x, 6, [80], dict(options, workers=3))
    for key in alone:
        np.testing.assert_array_equal(alone[key], together[key])
    for a, b in zip(info["members"], info_together["members"]):
        for p, q in zip(a["model"].parameters(), b["model"].parameters()):
            assert torch.equal(p, q)


def test_figflag_saves_the_future_figure(workdir):
    import matplotlib.pyplot as plt

    auto(seasonal_trend(60), 6, [80], dict(QUICK, figflag=True, residualStrength=0.0))
    assert (workdir / "figure" / "图6-未来预测.png").stat().st_size > 0
    assert len(plt.get_fignums()) == 1


# --- Ctrl-C ------------------------------------------------------------------

CTRL_C_CHILD = r'''
import signal
import sys
import numpy as np
import Moravexauto

# Python's own handler, also where the test runs as a background job (SIGINT ignored).
signal.signal(signal.SIGINT, signal.default_int_handler)

workers = int(sys.argv[1])
x = 50 + np.sin(np.arange(3000) / 3) + np.random.default_rng(0).normal(0, 0.3, 3000)
loader = Moravexauto.DataLoader
made = []


def announced(*args, **kwargs):
    # The last member's loader of the first fit: its training starts next.
    made.append(1)
    if len(made) == 3:
        print("PHASE", flush=True)
    return loader(*args, **kwargs)


Moravexauto.DataLoader = announced  # looked up at call time
try:
    Moravexauto.Moravexauto(x, 6, [80], {"epochs": 100000, "patience": 100000, "workers": workers})
    print("NO-INTERRUPT", flush=True)
except KeyboardInterrupt:
    print("CAUGHT", flush=True)
Moravexauto.DataLoader = loader
future, _ = Moravexauto.Moravexauto(x[:120], 6, [80], {"epochs": 2, "workers": workers})
print("SECOND-OK" if np.all(np.isfinite(future["yhat"])) else "SECOND-BAD", flush=True)
'''


@pytest.mark.parametrize("workers", [1, 3])
def test_ctrl_c_stops_the_trainings_and_leaves_the_process_usable(workers, tmp_path):
    import os
    import signal
    import subprocess
    import sys

    child = subprocess.Popen([sys.executable, "-c", CTRL_C_CHILD, str(workers)], cwd=tmp_path, text=True,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=dict(os.environ, MPLBACKEND="Agg"))
    try:
        assert child.stdout.readline().strip() == "PHASE"
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=120)  # an upper bound for a hang only
        assert out.split() == ["CAUGHT", "SECOND-OK"], err[-2000:]
        assert child.returncode == 0
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()


@pytest.mark.parametrize("n, steps, phase", [(20, 12, 11), (24, 12, 10), (72, 48, 11)])
def test_a_short_series_at_a_long_horizon_keeps_bands_of_its_own_scale(n, steps, phase):
    # Its first refits see a handful of points: an autoregression fitted there
    # must not forecast a growth without end into the calibration errors.
    t = np.arange(n)
    x = 50 - 10 * np.cos(2 * np.pi * (t + phase) / 12) + np.random.default_rng(0).normal(0, 1, n)
    future, info = auto(x, steps, [95], dict(QUICK, refits=3))
    assert info["refitCuts"][0] <= n // 3
    assert np.max(future["hi-95"] - future["lo-95"]) < 10 * np.ptp(x)


def test_a_horizon_as_long_as_the_series_is_chosen_on_fits_of_a_third_of_it_at_least():
    # Origins far enough back to score 48 steps would leave fits of a handful
    # of points to choose for the fit on all 72: they chose no trend (a mean
    # error of 3.5 against the noiseless path, 0.2 with the trend).
    x, t = seasonal_trend(72, slope=0.3), np.arange(72, 120)
    future, info = auto(x, 48, [80], dict(QUICK, refits=3))
    assert info["refitCuts"][0] >= 24
    assert np.mean(np.abs(future["yhat"] - (20 + 0.3 * t + 3 * np.sin(2 * np.pi * t / 12)))) < 1.0
