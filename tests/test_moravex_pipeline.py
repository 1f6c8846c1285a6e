"""The one-step forecaster end to end: console lines, the result record and
time indices (its figure block: test_figures.py)."""
import re

import numpy as np
import pytest

import Moravex

RECORD_KEYS = ["options", "lookBack", "model", "normInfo", "dataRaw", "dataNorm", "trainIdx", "valIdx", "testIdx",
               "timeIndexAll", "timeIndexTrain", "timeIndexVal", "timeIndexTest", "YTrain", "YVal", "YTest",
               "foreDataTrain", "foreDataVal", "foreData", "indNames", "indTrain", "indVal", "indTest",
               "train_losses", "val_losses", "epochsRun", "inputNote"]
NUMBER = r"(-?\d+\.\d+|nan|inf)"


def series(n=100):
    t = np.arange(n)
    return 20 + 5 * np.sin(t * 0.4) + np.random.default_rng(1).normal(0, 0.3, n)


@pytest.fixture
def run(capsys):
    def call(data, options):
        result = Moravex.Moravex(data, options)
        return result, capsys.readouterr().out.split("\n")
    return call


def test_console_lines(run):
    _, lines = run(series(), {"epochs": 3, "figflag": False, "networkType": "GRU"})
    metric = rf"MAE: {NUMBER}  MSE: {NUMBER}  RMSE: {NUMBER}  MAPE: {NUMBER}%  R2: {NUMBER}  R: {NUMBER}"
    expected = [
        r"=== CNN-RNN 混合时间序列预测 ===",
        r"lookBack = 12 \| networkType = GRU",
        r"train/val/test = 60/10/18 \| device = cpu",
        r"归一化 = True \| 训练窗口是否打乱 = True",
        r"",
        r"开始训练模型...",
        rf"Epoch \[   1/3\]  训练损失: {NUMBER}  验证损失: {NUMBER}",
        rf"Epoch \[   2/3\]  训练损失: {NUMBER}  验证损失: {NUMBER}",
        rf"Epoch \[   3/3\]  训练损失: {NUMBER}  验证损失: {NUMBER}",
        r"=== 训练集结果 ===", metric,
        r"=== 验证集结果 ===", metric,
        r"=== 测试集结果 ===", metric,
        r"",
    ]
    assert len(lines) == len(expected)
    for line, pattern in zip(lines, expected):
        assert re.fullmatch(pattern, line), (line, pattern)
    assert all(re.fullmatch(rf".*: \d+\.\d{{6}}  .*: \d+\.\d{{6}}", line) for line in lines[6:9])


def test_epoch_line_cadence(run):
    (*_, info), lines = run(series(), {"epochs": 25, "patience": 100, "figflag": False, "mapflag": 0})
    epochs = [int(re.match(r"Epoch \[\s*(\d+)/25\]", line).group(1)) for line in lines if line.startswith("Epoch")]
    assert epochs == [1] + list(range(2, 25, 2))
    assert info["epochsRun"] == 25 and info["options"]["mapflag"] == 0
    assert lines[3] == "归一化 = False | 训练窗口是否打乱 = True"


def test_record_and_tuple(run):
    data = series()
    caller = {"epochs": 2, "figflag": False, "foo": "bar"}
    (fore_test, fore_train, fore_val, model, info), _ = run(data, caller)
    assert caller == {"epochs": 2, "figflag": False, "foo": "bar"}
    assert list(info) == RECORD_KEYS
    assert list(info["options"])[:3] == ["epochs", "figflag", "foo"] and len(info["options"]) == 24
    assert fore_test is info["foreData"] and fore_train is info["foreDataTrain"] and fore_val is info["foreDataVal"]
    assert model is info["model"] and not model.training
    assert np.shares_memory(info["dataRaw"], data)  # a contiguous float64 series is not copied
    assert info["timeIndexAll"].tolist() == list(range(13, 101))
    for part, size in (("Train", 60), ("Val", 10), ("Test", 18)):
        assert len(info["timeIndex" + part]) == len(info["Y" + part]) == size
    assert np.concatenate([info["timeIndexTrain"], info["timeIndexVal"], info["timeIndexTest"]]).tolist() == list(range(13, 101))
    assert np.array_equal(info["YTest"], data[info["timeIndexTest"] - 1])
    assert info["foreDataVal"].shape == (10,) and info["foreData"].shape == (18,)
    assert info["indNames"] == ["MAE", "MSE", "RMSE", "MAPE", "R2", "R"]
    assert info["epochsRun"] == len(info["train_losses"]) == len(info["val_losses"]) == 2
    assert info["inputNote"] == "输入必须是有序时间序列；普通无序表格特征不能直接替代。"
    assert info["lookBack"] == 12 and info["normInfo"].enabled


def test_without_normalisation_forecasts_are_raw_float32(run):
    (fore_test, fore_train, _, _, info), _ = run(series(), {"epochs": 1, "figflag": False, "mapflag": False})
    assert fore_test.dtype == fore_train.dtype == np.float32
    assert info["normInfo"] == Moravex._NormInfo(enabled=False, scaler=None)
    assert np.array_equal(info["dataNorm"], info["dataRaw"]) and info["dataNorm"] is not info["dataRaw"]


def test_inputs_of_any_shape_make_one_series(run):
    values = series(60)
    results = []
    for data in (values.tolist(), tuple(values), values.reshape(-1, 1), values.reshape(2, 30)):
        (fore, *_), _ = run(data, {"epochs": 1, "figflag": False})
        results.append(fore)
    assert all(np.array_equal(results[0], other) for other in results[1:])


def test_none_and_empty_options_match(run):
    (a, *_, info_a), _ = run(series(60), {"figflag": False, "epochs": 1})
    opts = dict(info_a["options"])
    (b, *_, info_b), _ = run(series(60), opts)
    assert np.array_equal(a, b) and info_b["options"] == opts


def test_zero_real_values_give_nan_mape(run):
    data = np.r_[series(82), np.zeros(18)]
    _, lines = run(data, {"epochs": 1, "figflag": False})
    assert re.search(r"MAPE: nan%", lines[-2])


def test_record_and_network_load_in_a_new_process(run, tmp_path):
    import subprocess
    import sys

    import torch

    (fore, _, _, model, info), _ = run(series(), {"epochs": 1, "figflag": False})
    torch.save({"info": info, "model": model}, tmp_path / "run.pt")
    check = (
        "import sys, torch, numpy as np\n"
        "saved = torch.load(sys.argv[1])\n"
        "info, model = saved['info'], saved['model']\n"
        "assert model is info['model'] and type(model).__module__ == 'Moravex'\n"
        "x = torch.tensor(info['dataNorm'][-13:-1], dtype=torch.float32).view(1, -1)\n"
        "with torch.no_grad():\n"
        "    value = model(x).item()\n"
        "print(repr(value), info['normInfo'].enabled, len(info['train_losses']))\n"
    )
    done = subprocess.run([sys.executable, "-c", check, str(tmp_path / "run.pt")], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    value, enabled, epochs = done.stdout.split()
    x = torch.tensor(info["dataNorm"][-13:-1], dtype=torch.float32).view(1, -1)
    with torch.no_grad():
        assert float(value) == model(x).item()
    assert enabled == "True" and epochs == "1"
