"""The multi-step recursive forecaster end to end (its figure block: test_figures.py)."""
import re

import numpy as np
import pytest
import torch

import Moravex
import Moravexroll
from conftest import Constant

RECORD_KEYS = ["options", "lookBack", "baselineMode", "seasonPeriod", "baselinePos", "residualScale", "model",
               "normInfo", "dataRaw", "dataNorm", "cutoffRaw", "trainTargetIdx", "valTargetIdx", "testTargetIdx",
               "YTrain", "YVal", "YTest", "foreDataTrain", "foreDataVal", "foreData", "indNames", "indTrain",
               "indVal", "indTest", "train_losses", "val_losses", "epochsRun", "testMode", "inputNote"]
QUICK = {"epochs": 2, "figflag": False}


def seasonal(n=100, offset=20.0):
    t = np.arange(n)
    return offset + 4 * np.sin(2 * np.pi * t / 12) + np.random.default_rng(5).normal(0, 0.2, n)


@pytest.fixture
def run(capsys):
    def call(data, **changes):
        result = Moravexroll.Moravexroll(data, dict(QUICK, **changes))
        return result, capsys.readouterr().out.split("\n")
    return call


def test_split_header_and_record(run):
    data = seasonal()
    caller = dict(QUICK)
    (fore, fore_train, fore_val, model, info), lines = run(data)
    assert lines[:7] == ["=== CNN-RNN 混合时间序列多步递归预测 ===", "lookBack = 12 | networkType = LSTM",
                         "train/val/test = 58/10/20 | device = cpu", "baselineMode = seasonal | seasonPeriod = 12",
                         "归一化 = True | 训练窗口是否打乱 = True", "", "开始训练模型..."]
    assert lines[9] == "residualScale = 1.00"
    assert list(info) == RECORD_KEYS
    assert info["cutoffRaw"] == 80 and info["baselinePos"] == 0 and info["seasonPeriod"] == 12
    assert info["trainTargetIdx"].tolist() == list(range(13, 71))
    assert info["valTargetIdx"].tolist() == list(range(71, 81))
    assert info["testTargetIdx"].tolist() == list(range(81, 101))
    assert np.array_equal(info["YTest"], data[80:]) and fore.shape == (20,)
    assert fore is info["foreData"] and fore_train is info["foreDataTrain"] and fore_val is info["foreDataVal"]
    assert model is info["model"] and not model.training and type(model) is Moravex._CNNRNNForecast
    assert type(info["residualScale"]) is float and info["options"]["residualScale"] == 1
    assert type(info["options"]["residualScale"]) is int
    assert info["options"]["seasonPeriod"] == 12 and caller == QUICK
    assert info["testMode"] == "recursive-residual"
    assert info["inputNote"].startswith("测试段采用递归滚动季节基线/残差预测")
    assert fore.dtype == fore_train.dtype == np.float64


@pytest.mark.parametrize(
    "changes, message",
    [
        ({"seasonPeriod": 0, "baselineMode": "trend"}, "seasonPeriod 必须位于 [1, lookBack] 内"),
        ({"seasonPeriod": 13}, "seasonPeriod 必须位于 [1, lookBack] 内"),
        ({"baselineMode": "last", "seasonPeriod": 0}, "seasonPeriod 必须位于 [1, lookBack] 内"),
        ({"baselineMode": "trend", "rTrain": 0.99}, "baselineMode 仅支持 'last' 或 'seasonal'"),
        ({"rTrain": 0.95}, "rTrain 切分后训练段或测试段过短"),
        ({"lookBack": 30, "rTrain": 0.55, "poolSize": 2}, None),  # 100 points: cut-off 55 passes
    ],
)
def test_errors_before_training_print_nothing(capsys, changes, message):
    data = seasonal()
    if message is None:
        Moravexroll.Moravexroll(data, dict(QUICK, epochs=1, **changes))
        return
    with pytest.raises(ValueError) as caught:
        Moravexroll.Moravexroll(data, dict(QUICK, **changes))
    assert str(caught.value) == message
    assert capsys.readouterr().out == ""


def test_split_edges():
    with pytest.raises(ValueError, match="rTrain 切分后训练段或测试段过短"):
        Moravexroll.Moravexroll(seasonal(60), dict(QUICK, lookBack=30, rTrain=0.55))
    with pytest.raises(ValueError, match="rTrain 切分后训练段或测试段过短"):
        Moravexroll.Moravexroll(seasonal(42), dict(QUICK, rTrain=0.9))


@pytest.mark.parametrize("value, message", [("fixed", "residualScale 仅支持 [0,1] 数值或 'auto'"),
                                            (1.5, "residualScale 为数值时必须位于 [0,1] 内"),
                                            (float("nan"), "residualScale 为数值时必须位于 [0,1] 内")])
def test_residual_scale_errors_come_after_training(capsys, value, message):
    with pytest.raises(ValueError) as caught:
        Moravexroll.Moravexroll(seasonal(), dict(QUICK, residualScale=value))
    assert str(caught.value) == message
    out = capsys.readouterr().out
    assert "Epoch [   2/2]" in out and "residualScale =" not in out


def test_zero_scale_repeats_the_baseline(run):
    data = seasonal() - 20  # negative values: no clamp, forecasts in normalised units only through the scaler
    (fore, fore_train, _, _, info), lines = run(data, residualScale=0, mapflag=False)
    assert "residualScale = 0.00" in lines
    history = data[:80]
    assert np.array_equal(fore, np.tile(history[-12:], 2)[:20])
    assert np.array_equal(fore_train, data[0:58])  # each training window's first value
    (fore, _, _, _, info), _ = run(data, residualScale=0, mapflag=False, baselineMode="LAST")
    assert info["baselineMode"] == "last" and info["baselinePos"] == -1
    assert np.array_equal(fore, np.full(20, history[-1]))
    (_, _, _, _, info), lines = run(data, residualScale=0, baselineMode="Seasonal", seasonPeriod=5)
    assert info["baselinePos"] == 7 and "baselineMode = seasonal | seasonPeriod = 5" in lines


def test_test_values_never_enter_the_forecast(run):
    data = seasonal() - 20
    changed = data.copy()
    changed[80:] = 100.0
    (fore_a, *_), _ = run(data)
    (fore_b, *_), _ = run(changed)
    assert np.array_equal(fore_a, fore_b)


class PullsDown(Moravex._CNNRNNForecast):
    """A network whose residual is always -10 (the torch path trains it)."""

    def forward(self, x):
        return super().forward(x) * 0.0 - 10.0


@pytest.mark.parametrize("negative_value, clamped", [(None, True), (-1e-9, False)])
def test_clamp_of_non_negative_series(run, monkeypatch, negative_value, clamped):
    monkeypatch.setattr(Moravexroll, "_CNNRNNForecast", PullsDown)
    data = np.abs(seasonal(offset=0.0))
    if negative_value is not None:
        data[3] = negative_value
    (fore, fore_train, fore_val, _, info), _ = run(data)
    for part in (fore, fore_train, fore_val):
        if clamped:
            assert np.all(part == 0.0)
        else:
            assert np.all(part < 0.0)
    assert info["indTest"][0] == pytest.approx(np.mean(np.abs(data[80:] - fore)))


def test_auto_scale_and_the_torch_path_agree(run):
    data = seasonal()
    (fore, *_, info), lines = run(data, residualScale="AUTO")
    (fore_torch, *_, info_torch), _ = run(data, residualScale="AUTO", _torchLoop=True)
    assert info["residualScale"] in (0.0, 0.25, 0.5, 0.75, 1.0)
    assert info["residualScale"] == info_torch["residualScale"]
    np.testing.assert_allclose(fore, fore_torch, rtol=1e-4)
    assert re.fullmatch(r"residualScale = \d\.\d\d", lines[9])


# --- _resolve_residual_scale -------------------------------------------------

@pytest.mark.parametrize(
    "option, expected",
    [(0, 0.0), (1, 1.0), (True, 1.0), (0.3, 0.3), (np.float32(0.5), 0.5), ("auto", None), ("AuTo", None)],
)
def test_resolve_residual_scale_values(option, expected):
    window = np.linspace(0, 1, 6)
    got = Moravexroll._resolve_residual_scale(option, Constant(0.0), window, -1, np.zeros(4), torch.device("cpu"))
    assert type(got) is float
    assert got == (0.0 if expected is None else expected)  # a zero network ties all candidates: 0 wins


@pytest.mark.parametrize(
    "option, error, message",
    [(" auto", ValueError, "residualScale 仅支持 [0,1] 数值或 'auto'"),
     ("0.5", ValueError, "residualScale 仅支持 [0,1] 数值或 'auto'"),
     (-0.1, ValueError, "residualScale 为数值时必须位于 [0,1] 内"),
     (float("nan"), ValueError, "residualScale 为数值时必须位于 [0,1] 内"),
     (np.float32("nan"), ValueError, "residualScale 为数值时必须位于 [0,1] 内"),
     (float("inf"), ValueError, "residualScale 为数值时必须位于 [0,1] 内"),
     (None, TypeError, None)],
)
def test_resolve_residual_scale_errors(option, error, message):
    with pytest.raises(error) as caught:
        Moravexroll._resolve_residual_scale(option, Constant(0.0), np.zeros(6), 0, np.zeros(3), torch.device("cpu"))
    if message:
        assert str(caught.value) == message


def test_resolve_residual_scale_search():
    # baseline 0 plus a constant residual of 1 per step: the truth 1, 2, 3 is met exactly by scale 1
    window = np.zeros(4)
    got = Moravexroll._resolve_residual_scale("auto", Constant(1.0), window, -1, np.array([1.0, 2.0, 3.0]),
                                              torch.device("cpu"))
    assert got == 1.0
    got = Moravexroll._resolve_residual_scale("auto", Constant(1.0), window, -1, np.array([0.5, 1.0, 1.5]),
                                              torch.device("cpu"))
    assert got == 0.5
    with pytest.raises(IndexError):
        Moravexroll._resolve_residual_scale("auto", Constant(1.0), window, 4, window, torch.device("cpu"))


def module_call_recursion(model, window, baseline_pos, scale, steps):
    """The recursive forecast written with plain module calls."""
    current, out = window.astype(np.float64).copy(), np.zeros(steps)
    with torch.no_grad():
        for i in range(steps):
            delta = model(torch.tensor(current.reshape(1, -1), dtype=torch.float32)).numpy().reshape(-1)[0]
            out[i] = current[baseline_pos] + scale * delta
            current = np.concatenate([current[1:], [out[i]]])
    return out


@pytest.mark.parametrize("network, baseline_pos", [("LSTM", -1), ("LSTM", 0), ("BiGRU", 5), ("RNN", -3)])
def test_engine_search_follows_the_module_call_recursion(network, baseline_pos):
    # the truth is the module-call forecast of scale 0.75 over more steps than
    # the window holds, so only a recursion that feeds back every forecast
    # at the right place meets it
    torch.manual_seed(3)
    model = Moravex._CNNRNNForecast(8, 3, 2, 12, network, 0.0).eval()
    with torch.no_grad():
        model.fc.bias.fill_(0.4)  # residuals well away from zero, so the candidates differ
    window = np.random.default_rng(1).random(12)
    truth = module_call_recursion(model, window, baseline_pos, 0.75, 40)
    assert Moravexroll._resolve_residual_scale("auto", model, window, baseline_pos, truth, torch.device("cpu")) == 0.75
