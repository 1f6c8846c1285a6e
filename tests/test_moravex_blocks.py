"""Options, validation, windows, split, normalisation, network, seeding and
the module's namespace of the one-step forecaster."""
import copy
import random
import subprocess
import sys
import os

import numpy as np
import pytest
import torch
from sklearn.preprocessing import MinMaxScaler

import Moravex
from conftest import DEFAULT_OPTIONS

def options(**changes):
    merged = dict(DEFAULT_OPTIONS)
    merged.update(changes)
    return merged


def series(n):
    return np.sin(np.arange(n) * 0.3) + 2.0


# --- validation -----------------------------------------------------------

VALIDATION_CASES = [
    # (points, option changes, expected message or None)
    (39, {"lookBack": 2}, "时间序列太短，至少需要 40 个点"),
    (40, {"lookBack": 10}, None),
    (41, {}, "时间序列太短，至少需要 lookBack + 30 个点"),
    (42, {}, None),
    (50, {"lookBack": 1}, "lookBack 至少为 2"),
    (50, {"lookBack": 2.9, "poolSize": 2}, None),
    (50, {"lookBack": 2.9, "poolSize": 3}, "poolSize 必须位于 [1, lookBack] 内"),
    (60, {"rTrain": 0.5}, "rTrain 必须位于 (0.5, 1) 内"),
    (60, {"rTrain": 1}, "rTrain 必须位于 (0.5, 1) 内"),
    (60, {"rTrain": 0.99}, None),
    (60, {"validationRatio": 0}, "validationRatio 必须位于 (0, 0.5) 内"),
    (60, {"validationRatio": 0.5}, "validationRatio 必须位于 (0, 0.5) 内"),
    (60, {"kernelSize": 4}, "kernelSize 必须是正奇数"),
    (60, {"kernelSize": 0}, "kernelSize 必须是正奇数"),
    (60, {"kernelSize": 1}, None),
    (60, {"poolSize": 13}, "poolSize 必须位于 [1, lookBack] 内"),
    (60, {"poolSize": 12}, None),
    (60, {"epochs": 3.0}, None),
    (60, {"epochs": 3.5}, "epochs 必须是正整数"),
    (60, {"epochs": 0}, "epochs 必须是正整数"),
    (60, {"batchSize": "5"}, "batchSize 必须是正整数"),
    (60, {"convChannels": 0, "batchSize": -1}, "convChannels 必须是正整数"),
    (60, {"patience": np.int64(4)}, None),
    (60, {"lr": 0}, "lr 必须大于 0"),
    (60, {"weightDecay": 0}, None),
    (60, {"weightDecay": -1e-9}, "weightDecay 不能小于 0"),
    (60, {"gradClip": 0}, "gradClip 必须大于 0"),
    (60, {"dropoutProb": 0}, None),
    (60, {"dropoutProb": 1}, "dropoutProb 必须在 [0, 1) 内"),
    (60, {"dropoutProb": True}, "dropoutProb 必须在 [0, 1) 内"),
    (60, {"networkType": "BiGRU"}, None),
    (60, {"networkType": "bigru"}, "networkType 仅支持 ['BiGRU', 'BiLSTM', 'GRU', 'LSTM', 'RNN']"),
    (60, {"learnRateSchedule": "None"}, None),
    (60, {"learnRateSchedule": None}, None),
    (60, {"learnRateSchedule": "step"}, "learnRateSchedule 仅支持 'piecewise' 或 'none'"),
    (60, {"deviceSel": "GPU"}, None),
    (60, {"deviceSel": "cuda"}, "deviceSel 仅支持 'auto'、'cpu'、'gpu'"),
]


@pytest.mark.parametrize("points, changes, message", VALIDATION_CASES)
def test_validation_table(points, changes, message):
    opts = options(**changes)
    before = dict(opts)
    if message is None:
        assert Moravex._validate_inputs(series(points), opts) is None
    else:
        with pytest.raises(ValueError) as caught:
            Moravex._validate_inputs(series(points), opts)
        assert str(caught.value) == message
    assert opts == before


NAN, INF = float("nan"), float("inf")
# Every option with a range test refuses NaN, and an infinity where its
# bounds alone would let one through, with that test's own message.
NON_FINITE_CASES = [
    ("rTrain", NAN, "rTrain 必须位于 (0.5, 1) 内"),
    ("validationRatio", NAN, "validationRatio 必须位于 (0, 0.5) 内"),
    ("kernelSize", NAN, "kernelSize 必须是正奇数"),
    ("kernelSize", INF, "kernelSize 必须是正奇数"),
    ("poolSize", NAN, "poolSize 必须位于 [1, lookBack] 内"),
    ("lr", NAN, "lr 必须大于 0"),
    ("lr", INF, "lr 必须大于 0"),
    ("weightDecay", NAN, "weightDecay 不能小于 0"),
    ("weightDecay", INF, "weightDecay 不能小于 0"),
    ("gradClip", NAN, "gradClip 必须大于 0"),
    ("gradClip", INF, "gradClip 必须大于 0"),
    ("dropoutProb", NAN, "dropoutProb 必须在 [0, 1) 内"),
]


@pytest.mark.parametrize("value_type", [float, np.float64, np.float32], ids=["float", "float64", "float32"])
@pytest.mark.parametrize("key, value, message", NON_FINITE_CASES, ids=[f"{k}-{v}" for k, v, _ in NON_FINITE_CASES])
def test_non_finite_options_are_refused(key, value, message, value_type):
    import Moravexroll
    opts = options(**{key: value_type(value)})
    for validate in (Moravex._validate_inputs, Moravexroll._validate_inputs_multistep):
        with pytest.raises(ValueError) as caught:
            validate(series(60), opts)
        assert str(caught.value) == message


@pytest.mark.parametrize("key, value", [("lr", 1e308), ("weightDecay", 1e308), ("gradClip", 1e308),
                                        ("kernelSize", 10**400 + 1)])
def test_large_finite_options_still_pass(key, value):
    assert Moravex._validate_inputs(series(60), options(**{key: value})) is None


@pytest.mark.parametrize(
    "changes, error",
    [
        ({"rTrain": "0.8"}, TypeError),       # the host's comparison of a text
        ({"lookBack": None}, TypeError),      # int(None)
        ({"lookBack": "abc"}, ValueError),    # int("abc")
        ({"epochs": float("inf")}, OverflowError),
        ({"epochs": float("nan")}, ValueError),
        ({"lookBack": float("nan")}, ValueError),  # int() refuses NaN before any range test
    ],
)
def test_validation_uses_host_semantics(changes, error):
    with pytest.raises(error):
        Moravex._validate_inputs(series(60), options(**changes))


def test_validation_of_shape_and_missing_keys():
    with pytest.raises(ValueError, match="data 必须是一维时间序列"):
        Moravex._validate_inputs(series(60).reshape(2, 30), options())
    with pytest.raises(KeyError):
        Moravex._validate_inputs(series(60), {"lookBack": 12})


@pytest.mark.parametrize(
    "data, changes, message",
    [
        (series(30), {}, "时间序列太短，至少需要 40 个点"),
        (series(60), {"networkType": "lstm"}, "networkType 仅支持 ['BiGRU', 'BiLSTM', 'GRU', 'LSTM', 'RNN']"),
        (np.r_[series(59), np.nan], {}, "data 不能包含 NaN 或 Inf"),
        (np.r_[series(59), -np.inf], {}, "data 不能包含 NaN 或 Inf"),
    ],
)
def test_public_function_refuses_before_printing(capsys, data, changes, message):
    caller = dict(changes)
    with pytest.raises(ValueError) as caught:
        Moravex.Moravex(data, caller)
    assert str(caught.value) == message
    assert capsys.readouterr().out == ""
    assert caller == changes


# --- windows, split, normalisation --------------------------------------

def test_windows():
    rows, targets = Moravex._build_windows(np.arange(1.0, 7.0), 3)
    assert rows.dtype == targets.dtype == np.float64
    assert rows.tolist() == [[1, 2, 3], [2, 3, 4], [3, 4, 5]] and targets.tolist() == [4, 5, 6]
    rows, targets = Moravex._build_windows(np.arange(5, dtype=np.int32)[::-1], 5)
    assert rows.shape == (0, 5) and targets.shape == (0,)
    strided = np.arange(20.0)[::2]
    rows, targets = Moravex._build_windows(strided, 4)
    assert rows[1].tolist() == [2, 4, 6, 8] and targets[1] == 10
    with pytest.raises(ValueError, match="negative dimensions"):
        Moravex._build_windows(np.arange(3.0), 4)


@pytest.mark.parametrize(
    "n, r_train, ratio, sizes",
    [
        (88, 0.8, 0.15, (60, 10, 18)),
        (30, 0.8, 0.15, (21, 3, 6)),
        (50, 0.9, 0.15, (39, 6, 5)),
        (20, 0.7, 0.01, (13, 1, 6)),  # the validation part is never empty
    ],
)
def test_split(n, r_train, ratio, sizes):
    parts = Moravex._split_indices(n, r_train, ratio)
    assert tuple(p.size for p in parts) == sizes
    assert np.concatenate(parts).tolist() == list(range(n))


def test_split_refuses_small_parts():
    with pytest.raises(ValueError) as caught:
        Moravex._split_indices(40, 0.9, 0.15)
    assert str(caught.value) == "当前参数切分后，训练集或测试集样本过少"


def test_normalisation_round_trip():
    s = np.array([3.0, 5.0, 4.0, 7.0, 1.0, 11.0, 13.0])
    norm, info = Moravex._fit_norm(s, 5, True)
    assert isinstance(info, Moravex._NormInfo) and info.enabled
    assert isinstance(info.scaler, MinMaxScaler) and info.scaler.data_min_[0] == 1.0
    assert norm[3] == pytest.approx(1.0) and norm[4] == pytest.approx(0.0) and norm[6] == pytest.approx(2.0)
    back = Moravex._inverse_norm(norm.reshape(-1, 1), info)
    assert back.shape == (7,) and np.allclose(back, s)
    plain, off = Moravex._fit_norm(s, 5, 0)
    assert off == Moravex._NormInfo(enabled=False, scaler=None)
    assert plain is not s and plain.tolist() == s.tolist()
    assert Moravex._inverse_norm(np.float32([1, 2]), off).dtype == np.float64


def test_norm_info_record():
    record = Moravex._NormInfo(True, None)
    assert (record.enabled, record.scaler) == (True, None)
    assert repr(record) == "_NormInfo(enabled=True, scaler=None)"
    assert Moravex._NormInfo.__module__ == "Moravex"
    assert Moravex._NormInfo.__annotations__ == {"enabled": "bool", "scaler": "Optional[MinMaxScaler]"}
    with pytest.raises(TypeError):
        Moravex._NormInfo(True)
    import pickle
    assert pickle.loads(pickle.dumps(record)) == record


# --- network ---------------------------------------------------------------

@pytest.mark.parametrize(
    "network_type, mode, directions",
    [("RNN", "RNN_TANH", 1), ("LSTM", "LSTM", 1), ("gru", "GRU", 1), ("BiLSTM", "LSTM", 2), ("BIGRU", "GRU", 2), ("bilstm", "LSTM", 2)],
)
@pytest.mark.parametrize("pool_size, length", [(1, 12), (2, 13), (3, 9)])
def test_network_shapes(network_type, mode, directions, pool_size, length):
    net = Moravex._CNNRNNForecast(6, 3, pool_size, 5, network_type, 0.1)
    assert isinstance(net, torch.nn.Module) and net.rnn.mode == mode
    assert net.use_pool is (pool_size >= 2) and hasattr(net, "pool") is (pool_size >= 2)
    assert net.fc.in_features == 5 * directions
    assert net(torch.randn(4, length)).shape == (4, 1)
    net.eval()
    assert net(torch.randn(1, length)).shape == (1, 1)


def test_network_registration_and_errors():
    net = Moravex._CNNRNNForecast(conv_channels=4, kernel_size=3, pool_size=2, rnn_hidden=3,
                                  network_type="BiGRU", dropout_prob=0.2)
    assert [name for name, _ in net.named_children()] == ["conv", "bn", "relu", "pool", "drop1", "rnn", "drop2", "fc"]
    assert list(net.state_dict())[:7] == ["conv.weight", "conv.bias", "bn.weight", "bn.bias", "bn.running_mean",
                                          "bn.running_var", "bn.num_batches_tracked"]
    assert "use_pool" not in dict(net.named_children()) and net.use_pool is True
    with pytest.raises(KeyError, match="'TCN'"):
        Moravex._CNNRNNForecast(4, 3, 2, 3, "tcn", 0.1)
    assert Moravex._CNNRNNForecast.__doc__ == "Conv1d -> BN -> ReLU -> Pool -> Dropout -> RNN/LSTM/GRU -> FC。"
    assert Moravex._CNNRNNForecast.__module__ == "Moravex"


def test_network_is_an_ordinary_torch_module(tmp_path):
    torch.manual_seed(0)
    net = Moravex._CNNRNNForecast(16, 3, 2, 32, "BiLSTM", 0.1)
    x, y = torch.randn(5, 12), torch.randn(5, 1)
    optimizer = torch.optim.Adam(net.parameters(), lr=0.01)
    losses = []
    for _ in range(30):
        optimizer.zero_grad()
        loss = torch.nn.functional.mse_loss(net(x), y)
        loss.backward()
        optimizer.step()
        losses.append(loss.item())
    assert losses[-1] < losses[0]
    net.eval()
    clone = copy.deepcopy(net)
    torch.save(net, tmp_path / "net.pt")
    loaded = torch.load(tmp_path / "net.pt")
    seen = []
    net.fc.register_forward_hook(lambda module, inputs, output: seen.append(output.shape))
    assert type(loaded) is Moravex._CNNRNNForecast
    with torch.no_grad():
        assert torch.equal(net(x), loaded(x)) and torch.equal(net(x), clone(x))
    assert seen and seen[0] == (5, 1)


def test_seeding_repeats_weights_and_draws():
    def build():
        Moravex._set_seed(7)
        draws = (random.random(), np.random.rand(), torch.rand(1).item())
        return Moravex._CNNRNNForecast(8, 3, 2, 4, "LSTM", 0.1), draws

    (a, draws_a), (b, draws_b) = build(), build()
    assert draws_a == draws_b
    assert all(torch.equal(p, q) for p, q in zip(a.parameters(), b.parameters()))
    assert torch.backends.cudnn.deterministic is True and torch.backends.cudnn.benchmark is False
    state = torch.get_rng_state()
    Moravex._set_seed(0)
    assert torch.equal(state, torch.get_rng_state())


def test_device_choice():
    expected = "cuda" if torch.cuda.is_available() else "cpu"
    for choice in ("gpu", "AUTO", "anything"):
        assert Moravex._resolve_device(choice).type == expected
    assert Moravex._resolve_device("CPU") == torch.device("cpu")
    with pytest.raises(ValueError):
        Moravex._set_seed(-1)


# --- module ------------------------------------------------------------------

NAMESPACE = ["copy", "os", "random", "dataclass", "Dict", "Iterable", "List", "Optional", "Tuple", "plt", "np",
             "torch", "nn", "optim", "MinMaxScaler", "DataLoader", "TensorDataset", "Tallimet", "_NormInfo",
             "_CNNRNNForecast", "_set_seed", "_resolve_device", "_validate_inputs", "_build_windows",
             "_split_indices", "_fit_norm", "_inverse_norm", "_save_loss_figure", "_save_forecast_figure",
             "_save_metrics_figure", "Moravex"]


def test_namespace():
    # the documentation and signature of each function: test_binding.py
    names = [name for name in vars(Moravex) if not name.startswith("__")]
    assert names == NAMESPACE
    import Tallimet
    assert Moravex.Tallimet is Tallimet.Tallimet and Moravex.nn is torch.nn


def test_fresh_import_sets_rc_params_and_prints_nothing(tmp_path):
    code = (
        "import matplotlib.pyplot as plt\n"
        "plt.rcParams['axes.unicode_minus'] = True\n"
        "import Moravex\n"
        "assert plt.rcParams['axes.unicode_minus'] is False\n"
        "assert plt.rcParams['font.sans-serif'][:3] == ['SimHei', 'Microsoft YaHei', 'DejaVu Sans']\n"
    )
    done = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True, text=True,
                          env=dict(os.environ))
    assert done.returncode == 0, done.stderr
    assert done.stdout == "" and list(tmp_path.iterdir()) == []
