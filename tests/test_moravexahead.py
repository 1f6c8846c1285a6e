"""Forecasts after the end of a series with a trained network and its record,
and their split-conformal intervals."""
import math
import os
import subprocess
import sys
import warnings

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt
import numpy as np
import pytest
import torch

import Moravex
import Moravexahead
import Moravexroll
from conftest import Constant

forecast_ahead = Moravexahead.Moravexahead
QUICK = {"epochs": 3, "figflag": False}


def seasonal(n=200, seed=3):
    t = np.arange(n)
    return 20 + 4 * np.sin(2 * np.pi * t / 12) + np.random.default_rng(seed).normal(0, 0.4, n)


@pytest.fixture(scope="module")
def records():
    """A trained network and record of each forecaster, on the same series."""
    x = seasonal()
    multi = Moravexroll.Moravexroll(x, dict(QUICK, residualScale=1))
    one = Moravex.Moravex(x, dict(QUICK))
    return {"Moravexroll": (multi[3], multi[4]), "Moravex": (one[3], one[4])}


class Subclassed(Moravex._CNNRNNForecast):
    """The same network through torch: the engine stands in only for the class itself."""


def through_torch(model):
    copy = Subclassed(16, 3, 2, 32, "LSTM", 0.1)
    copy.load_state_dict(model.state_dict())
    return copy.eval()


def by_hand(model, info, horizon, levels, data=None):
    """The recursion and its calibration in plain torch and NumPy, loop by loop."""
    multi_step = "residualScale" in info
    look_back, norm_info = info["lookBack"], info["normInfo"]
    norm = lambda s: norm_info.scaler.transform(s.reshape(-1, 1)).reshape(-1)
    back = lambda v: norm_info.scaler.inverse_transform(np.asarray(v).reshape(-1, 1)).reshape(-1)

    def recurse(window, steps, floor):
        window, out = list(window), []
        with torch.no_grad():
            for _ in range(steps):
                y = float(model(torch.tensor([window], dtype=torch.float32))[0, 0])
                f = window[info["baselinePos"]] + info["residualScale"] * y if multi_step else y
                out.append(f)
                window = window[1:] + [f]
        values = back(out)
        return np.maximum(values, 0.0) if floor else values

    raw = info["dataRaw"]
    x = raw if data is None else np.asarray(data, dtype=float)
    floor_x, floor_raw = multi_step and np.all(x >= 0), multi_step and np.all(raw >= 0)
    result = {"yhat": recurse(norm(x)[-look_back:], horizon, floor_x)}
    start = info["cutoffRaw"] if multi_step else info["timeIndexTest"][0] - 1
    errors = [[] for _ in range(horizon)]
    for t in range(start, len(raw)):
        f = recurse(norm(raw)[t - look_back:t], horizon, floor_raw)
        for k in range(horizon):
            if t + k < len(raw):
                errors[k].append(abs(raw[t + k] - f[k]))
    for level in levels:
        q = []
        for e in errors:
            rank = math.ceil((len(e) + 1) * level / 100)
            q.append(sorted(e)[rank - 1] if rank <= len(e) else q[-1])
        lo, hi = result["yhat"] - q, result["yhat"] + q
        result[f"lo-{level}"] = np.maximum(lo, 0.0) if floor_x else lo
        result[f"hi-{level}"] = np.maximum(hi, 0.0) if floor_x else hi
    return result


@pytest.mark.parametrize("kind", ["Moravexroll", "Moravex"])
@pytest.mark.parametrize("path", ["engine", "torch"])
@pytest.mark.parametrize("longer", [False, True])
def test_equals_the_recursion_written_by_hand(records, kind, path, longer):
    model, info = records[kind]
    network = model if path == "engine" else through_torch(model)
    data = np.concatenate([info["dataRaw"], seasonal(230)[200:]]) if longer else None
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        got = forecast_ahead(network, info, 24, [80, 95], data)
    expected = by_hand(model, info, 24, [80, 95], data)
    assert list(got) == ["step", "position", "yhat", "lo-80", "hi-80", "lo-95", "hi-95"]
    n = 230 if longer else 200
    np.testing.assert_array_equal(got["step"], np.arange(1, 25))
    np.testing.assert_array_equal(got["position"], np.arange(n + 1, n + 25))
    assert got["step"].dtype == got["position"].dtype == np.int64
    for key, values in expected.items():
        np.testing.assert_allclose(got[key], values, rtol=1e-5, atol=1e-5, err_msg=key)


@pytest.mark.parametrize("kind", ["Moravexroll", "Moravex"])
def test_an_origin_is_calibrated_on_what_precedes_it_only(records, kind):
    # A record whose held-out part is its last three points: origins n-3, n-2
    # and n-1, each forecast from the values before it. At level 50 step 3's
    # half-width is its single error, step 2's the larger of two, step 1's the
    # median of three, all of forecasts of the series cut at the origin.
    model, info = records[kind]
    x = info["dataRaw"].copy()
    n = len(x)
    x[-3:] += [5.0, -7.0, 11.0]  # values no origin may see before it
    crafted = dict(info, dataRaw=x)
    if kind == "Moravexroll":
        crafted["cutoffRaw"] = n - 3
    else:
        crafted["timeIndexTest"] = np.arange(n - 2, n + 1)
    cut = {t: forecast_ahead(model, info, 3, data=x[:t])["yhat"] for t in (n - 3, n - 2, n - 1)}
    error = lambda t, k: abs(x[t + k - 1] - cut[t][k - 1])
    expected = [sorted([error(n - 3, 1), error(n - 2, 1), error(n - 1, 1)])[1],
                max(error(n - 3, 2), error(n - 2, 2)), error(n - 3, 3)]
    got = forecast_ahead(model, crafted, 3, [50])
    np.testing.assert_allclose(got["hi-50"] - got["yhat"], expected, rtol=1e-6, atol=1e-5)
    np.testing.assert_array_equal(got["yhat"], forecast_ahead(model, crafted, 3, data=x)["yhat"])


@pytest.mark.parametrize("kind", ["Moravexroll", "Moravex"])
def test_from_the_held_out_part_it_repeats_the_forecasters_own_forecasts(records, kind):
    # Moravexroll's test forecast is this recursion from the cut-off; each of
    # Moravex's test forecasts is one step from the values before its target.
    model, info = records[kind]
    x = info["dataRaw"]
    if kind == "Moravexroll":
        got = forecast_ahead(model, info, len(info["foreData"]), data=x[:info["cutoffRaw"]])["yhat"]
        np.testing.assert_array_equal(got, info["foreData"])
    else:
        got = [forecast_ahead(model, info, 1, data=x[:t - 1])["yhat"][0] for t in info["timeIndexTest"]]
        np.testing.assert_allclose(got, info["foreData"], rtol=1e-6)


def crafted_record(test_values, multi_step=False, **changes):
    """A record of a network whose output is constant: two history points of
    zero, then the held-out part, no normalisation."""
    x = np.concatenate([[0.0, 0.0], test_values])
    info = {"options": {"figflag": False}, "lookBack": 2, "normInfo": Moravex._NormInfo(False, None), "dataRaw": x}
    if multi_step:
        info.update(baselinePos=-1, residualScale=1.0, cutoffRaw=2, testMode="recursive-residual")
    else:
        info.update(testIdx=np.arange(len(test_values)), timeIndexTest=np.arange(3, len(x) + 1))
    info.update(changes)
    return info


# Held-out values 1..10 against forecasts of 0: step k's errors are k..10.
@pytest.mark.parametrize("level, horizon, half_widths, borrowing", [
    (80, 3, [9, 9, 10], None),            # ranks 9 of 10, 8 of 9, 8 of 8
    (50, 2, [6, 6], None),                # ranks 6 of 10, 5 of 9
    (90, 4, [10, 10, 10, 10], "第 3-4 步"),  # rank 9 of 8 at step 3: step 2's quantile
    (97.5, 1, None, "至少需要 39 个"),
])
def test_known_errors_give_known_quantiles(level, horizon, half_widths, borrowing):
    info = crafted_record(np.arange(1.0, 11.0))
    label = "97.5" if level == 97.5 else str(level)
    if half_widths is None:
        with pytest.raises(ValueError, match=borrowing):
            forecast_ahead(Constant(0.0), info, horizon, [level])
        return
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        got = forecast_ahead(Constant(0.0), info, horizon, [level])
    np.testing.assert_array_equal(got["yhat"], np.zeros(horizon))
    np.testing.assert_array_equal(got[f"hi-{label}"], half_widths)
    np.testing.assert_array_equal(got[f"lo-{label}"], -np.array(half_widths, dtype=float))
    messages = [str(w.message) for w in caught if w.category is RuntimeWarning]
    if borrowing is None:
        assert messages == []
    else:
        assert messages == [f"level={label}：{borrowing}在测试段上的误差不足以校准，沿用第 2 步的区间半宽"]


def test_a_higher_level_is_never_narrower_at_any_step():
    # A straight line forecast by its last value: every error of step k is k.
    # 95 % can be calibrated up to step 12 only and 80 % up to step 27, so
    # the far steps borrow: 95 % from step 12, 80 % from nearer its own.
    info = crafted_record(np.arange(1.0, 31.0), multi_step=True)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        got = forecast_ahead(Constant(0.0), info, 27, [95, 80, 50])
    widths = {level: got[f"hi-{level}"] - got[f"lo-{level}"] for level in (50, 80, 95)}
    np.testing.assert_array_equal(widths[80][:27], 2.0 * np.arange(1, 28))
    assert np.all(widths[95] >= widths[80]) and np.all(widths[80] >= widths[50])


@pytest.mark.parametrize("horizon", [np.int64(3), np.uint8(3), torch.tensor(3)])
def test_any_integer_index_is_a_horizon(horizon):
    info = crafted_record(np.array([2.0, 3.0, 2.0]), multi_step=True)
    expected = forecast_ahead(Constant(1.0), info, 3, [50])
    got = forecast_ahead(Constant(1.0), info, horizon, [50])
    pd_equal = [np.array_equal(got[k], expected[k]) for k in expected]
    assert all(pd_equal) and list(got) == list(expected)


@pytest.mark.parametrize("data, floored", [(None, True), ([3.0, -1.0, 2.0], False)])
def test_the_multi_step_floor_holds_where_the_series_never_goes_below_zero(data, floored):
    # Each step: the last value minus 2; from 2 the future runs 0, -2, -4 unfloored.
    info = crafted_record(np.array([2.0, 3.0, 2.0]), multi_step=True)
    got = forecast_ahead(Constant(-2.0), info, 3, [50], data)
    raw = np.array([0.0, -2.0, -4.0])
    np.testing.assert_array_equal(got["yhat"], np.maximum(raw, 0) if floored else raw)
    assert (got["lo-50"].min() >= 0) == floored


class Exploding(torch.nn.Module):
    def forward(self, x):
        raise AssertionError("the network ran before the arguments were checked")


@pytest.mark.parametrize("call, error, message", [
    (lambda info: forecast_ahead(Exploding(), info, 0), ValueError, "horizon 必须是正整数"),
    (lambda info: forecast_ahead(Exploding(), info, -3), ValueError, "horizon 必须是正整数"),
    (lambda info: forecast_ahead(Exploding(), info, True), TypeError, "不能是布尔值"),
    (lambda info: forecast_ahead(Exploding(), info, 2.0), TypeError, "horizon 必须是正整数，得到 float"),
    (lambda info: forecast_ahead(Exploding(), info, np.int8(0)), ValueError, "horizon 必须是正整数"),
    (lambda info: forecast_ahead(Exploding(), info, 2, [0]), ValueError, r"\(0, 100\) 内的有限数值"),
    (lambda info: forecast_ahead(Exploding(), info, 2, [100]), ValueError, r"\(0, 100\) 内的有限数值"),
    (lambda info: forecast_ahead(Exploding(), info, 2, [float("nan")]), ValueError, r"\(0, 100\) 内的有限数值"),
    (lambda info: forecast_ahead(Exploding(), info, 2, ["80"]), ValueError, "都必须是数值"),
    (lambda info: forecast_ahead(Exploding(), info, 2, [80, 80.0]), ValueError, "不能重复"),
    (lambda info: forecast_ahead(Exploding(), info, 2, (80,)), TypeError, r"expected list, got tuple"),
    (lambda info: forecast_ahead(Exploding(), {"lookBack": 2}, 2), ValueError, "Moravex 或 Moravexroll"),
    (lambda info: forecast_ahead(Exploding(), {k: v for k, v in info.items() if k != "timeIndexTest"}, 2),
     ValueError, "Moravex 或 Moravexroll"),
    (lambda info: forecast_ahead(Exploding(), dict(info, baselinePos=2, residualScale=1.0, cutoffRaw=2,
                                                   testMode="recursive-residual"), 2), ValueError, "baselinePos"),
    (lambda info: forecast_ahead(Exploding(), info, 2, [99]), ValueError, "至少需要 99 个"),
    (lambda info: forecast_ahead(Exploding(), info, 2, None, [1.0, float("nan"), 2.0]), ValueError, "NaN 或 Inf"),
    (lambda info: forecast_ahead(Exploding(), info, 2, None, [1.0]), ValueError, r"长度（1）不能少于 lookBack（2）"),
    (lambda info: forecast_ahead(Exploding(), type("Record", (dict,), {})(info), 2), TypeError, "expected dict"),
])
def test_bad_arguments_are_refused_before_any_work(call, error, message):
    with pytest.raises(error, match=message):
        call(crafted_record(np.arange(1.0, 11.0)))


def test_the_network_forecasts_in_evaluation_mode_and_keeps_its_modes(records):
    model, info = records["Moravexroll"]
    expected = forecast_ahead(model, info, 12, [80])
    model.train()
    model.bn.eval()  # a caller's mixed modes come back as they were
    try:
        got = forecast_ahead(model, info, 12, [80])
        modes = {name: module.training for name, module in model.named_modules()}
    finally:
        model.eval()
    assert modes == {name: name != "bn" for name, _ in model.named_modules()}
    for key in expected:
        np.testing.assert_array_equal(got[key], expected[key])


def test_a_saved_network_and_record_forecast_in_a_new_process(records, tmp_path):
    model, info = records["Moravexroll"]
    torch.save((model, info), tmp_path / "trained.pt")
    script = ("import numpy as np, torch, Moravexahead\n"
              "model, info = torch.load('trained.pt')\n"
              "np.savez('out.npz', **Moravexahead.Moravexahead(model, info, 24, [80, 95]))\n")
    env = dict(os.environ, MPLBACKEND="Agg")
    subprocess.run([sys.executable, "-c", script], cwd=tmp_path, env=env, check=True, capture_output=True)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        expected = forecast_ahead(model, info, 24, [80, 95])
    with np.load(tmp_path / "out.npz") as saved:
        assert list(saved) == list(expected)
        for key in expected:
            np.testing.assert_array_equal(saved[key], expected[key])


def test_figflag_saves_one_figure_left_open_and_prints_nothing(records, workdir, capsys):
    model, info = records["Moravexroll"]
    info = dict(info, options=dict(info["options"], figflag=True))
    with pytest.warns(RuntimeWarning, match="level=97.5"):
        got = forecast_ahead(model, info, 12, [80, 97.5])
    assert capsys.readouterr().out == ""
    assert list(got) == ["step", "position", "yhat", "lo-80", "hi-80", "lo-97.5", "hi-97.5"]
    assert sorted(os.listdir(workdir / "figure")) == ["图6-未来预测.png"]
    assert len(plt.get_fignums()) == 1
    ax = plt.gcf().axes[0]
    assert ax.get_title() == "未来 12 步递归预测"
    assert [t.get_text() for t in ax.get_legend().get_texts()] == ["历史数据", "97.5% 预测区间", "80% 预测区间",
                                                                    "未来预测"]
