"""The callable type behind every function of the library, seen from Python:
exact argument types, call errors, keyword binding and each function's
metadata."""
import collections
from decimal import Decimal
from fractions import Fraction
import functools
import inspect
from pathlib import Path
import pickle

import matplotlib.pyplot as plt
import numpy as np
import pytest
import torch

import Moravex
import Moravexroll
import Tallimet as tallimet_module
from conftest import DEFAULT_OPTIONS, FIGURE_ARGUMENTS, Constant
from Tallimet import Tallimet

SERIES = np.arange(50.0)


# subclasses of the built-in types, refused like any other type
class Count(int):
    pass


class Label(str):
    pass


class Names(list):
    pass


def replaced(arguments, position, value):
    return arguments[:position] + (value,) + arguments[position + 1:]


# (function, arguments, parameter, expected type, type given); the type given
# goes by its C-level name: with its module for numpy.int64 and
# collections.OrderedDict, without for built-ins and classes written in Python
EXACT_TYPES = [
    (Moravex._set_seed, lambda: (True,), "seed", "int", "bool"),
    (Moravex._set_seed, lambda: (np.int64(3),), "seed", "int", "numpy.int64"),
    (Moravex._set_seed, lambda: (3.0,), "seed", "int", "float"),
    (Moravex._resolve_device, lambda: (None,), "device_sel", "str", "NoneType"),
    (Moravex._validate_inputs, lambda: (SERIES, collections.OrderedDict()), "options", "dict",
     "collections.OrderedDict"),
    (Moravex._build_windows, lambda: (SERIES, 12.0), "look_back", "int", "float"),
    (Moravex._split_indices, lambda: (Count(88), 0.8, 0.15), "n", "int", "Count"),
    (Moravex._fit_norm, lambda: (SERIES, np.int64(40), True), "train_end", "int", "numpy.int64"),
    (Moravex._CNNRNNForecast, lambda: (4, np.int64(3), 2, 3, "GRU", 0.1), "kernel_size", "int", "numpy.int64"),
    (Moravex._CNNRNNForecast, lambda: (4.0, 3, 2, 3, "GRU", 0.1), "conv_channels", "int", "float"),
    (Moravex._CNNRNNForecast, lambda: (4, 3, True, 3, "GRU", 0.1), "pool_size", "int", "bool"),
    (Moravex._CNNRNNForecast, lambda: (4, 3, 2, Count(3), "GRU", 0.1), "rnn_hidden", "int", "Count"),
    (Moravex._CNNRNNForecast, lambda: (4, 3, 2, 3, Label("GRU"), 0.1), "network_type", "str", "Label"),
    (Moravex._save_loss_figure, lambda: ([], "a.png"), "train_info", "dict", "list"),
    (Moravex._save_loss_figure, lambda: (collections.OrderedDict(FIGURE_ARGUMENTS["loss"]()[0]), "a.png"),
     "train_info", "dict", "collections.OrderedDict"),
    (Moravex._save_loss_figure, lambda: (*FIGURE_ARGUMENTS["loss"](), Path("a.png")), "file_name", "str", "PosixPath"),
    # an empty record would fail in the body: the type is checked first
    (Moravex._save_loss_figure, lambda: ({}, b"x.png"), "file_name", "str", "bytes"),
    (Moravex._save_forecast_figure, lambda: replaced(FIGURE_ARGUMENTS["forecast"](), 4, None) + ("a.png",),
     "title_name", "str", "NoneType"),
    (Moravex._save_forecast_figure, lambda: (*FIGURE_ARGUMENTS["forecast"](), Label("a.png")), "file_name", "str",
     "Label"),
    (Moravex._save_metrics_figure, lambda: (*FIGURE_ARGUMENTS["metrics"](), b"a.png"), "file_name", "str", "bytes"),
    (Moravex.Moravex, lambda: (SERIES, []), "options", "dict", "list"),
    (Moravex.Moravex, lambda: (SERIES, collections.OrderedDict()), "options", "dict", "collections.OrderedDict"),
    (Moravexroll._validate_inputs_multistep, lambda: (SERIES, None), "options", "dict", "NoneType"),
    (Moravexroll._validate_inputs_multistep, lambda: (SERIES, collections.OrderedDict(DEFAULT_OPTIONS)), "options",
     "dict", "collections.OrderedDict"),
    # cutoff_raw is reported before the equally wrong file_name
    (Moravexroll._save_recursive_test_figure, lambda: replaced(FIGURE_ARGUMENTS["recursive"](), 1, 80.0) + (1,),
     "cutoff_raw", "int", "float"),
    (Moravexroll._save_recursive_test_figure, lambda: replaced(FIGURE_ARGUMENTS["recursive"](), 1, True) + ("r.png",),
     "cutoff_raw", "int", "bool"),
    (Moravexroll._save_recursive_test_figure, lambda: (*FIGURE_ARGUMENTS["recursive"](), None), "file_name", "str",
     "NoneType"),
    (Moravexroll._resolve_residual_scale,
     lambda: ("auto", Constant(1.0), np.zeros(4), np.int64(0), np.zeros(4), torch.device("cpu")),
     "baseline_pos", "int", "numpy.int64"),
    (Moravexroll.Moravexroll, lambda: (SERIES, collections.OrderedDict()), "options", "dict", "collections.OrderedDict"),
    (Tallimet, lambda: ([1, 2], [1, 2], ("MAE",)), "indNamesCell", "list", "tuple"),
    (Tallimet, lambda: ([1, 2], [1, 2], None), "indNamesCell", "list", "NoneType"),
    (Tallimet, lambda: ([1, 2], [1, 2], Names(["MAE"])), "indNamesCell", "list", "Names"),
]


@pytest.mark.parametrize(
    "function, arguments, parameter, expected, given", EXACT_TYPES,
    ids=[f"{row[0].__module__}.{row[0].__qualname__}-{row[2]}-{row[4]}" for row in EXACT_TYPES],
)
def test_exact_type_checks(workdir, function, arguments, parameter, expected, given):
    with pytest.raises(TypeError) as caught:
        function(*arguments())
    assert str(caught.value) == f"Argument '{parameter}' has incorrect type (expected {expected}, got {given})"
    assert plt.get_fignums() == [] and list(workdir.iterdir()) == []  # refused before the body draws or writes


def test_float_parameters_take_any_real_number():
    expected = [part.tolist() for part in Moravex._split_indices(88, 0.8, 0.15)]
    for r_train in (np.float64(0.8), Fraction(4, 5), Decimal("0.8")):
        assert [part.tolist() for part in Moravex._split_indices(88, r_train, 0.15)] == expected
    # an integer ratio is a float too: the pool of 88 * 1 windows leaves no test part
    with pytest.raises(ValueError, match="训练集或测试集样本过少"):
        Moravex._split_indices(88, 1, 0.15)
    # a text is no number: the host's own conversion error
    with pytest.raises(TypeError) as caught:
        Moravex._split_indices(88, 0.8, "0.15")
    assert str(caught.value) == "must be real number, not str"


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: Moravex.Moravex(), "Moravex() missing 1 required positional argument: 'data'"),
        (lambda: Moravex.Moravex(SERIES, None, 3), "Moravex() takes from 1 to 2 positional arguments but 3 were given"),
        (lambda: Moravex.Moravex(SERIES, option={}), "Moravex() got an unexpected keyword argument 'option'"),
        (lambda: Moravex.Moravex(SERIES, data=SERIES), "Moravex() got multiple values for argument 'data'"),
        (lambda: Moravex._set_seed(), "_set_seed() missing 1 required positional argument: 'seed'"),
        (lambda: Moravex._set_seed(1, 2), "_set_seed() takes 1 positional argument but 2 were given"),
        (lambda: Moravex._fit_norm(SERIES), "_fit_norm() missing 2 required positional arguments: 'train_end' and 'enable'"),
        (lambda: Moravex._CNNRNNForecast(16, 3), "_CNNRNNForecast.__init__() missing 4 required positional arguments: "
         "'pool_size', 'rnn_hidden', 'network_type', and 'dropout_prob'"),
        (lambda: Moravex._CNNRNNForecast(16, 3, 2, 8, "GRU", 0.1, 1),
         "_CNNRNNForecast.__init__() takes 7 positional arguments but 8 were given"),
        (lambda: Tallimet([1, 2], [1, 2]), "Tallimet() missing 1 required positional argument: 'indNamesCell'"),
        (lambda: Tallimet(),
         "Tallimet() missing 3 required positional arguments: 'realData', 'foreData', and 'indNamesCell'"),
        (lambda: Tallimet([1], [1], ["MAE"], 4), "Tallimet() takes 3 positional arguments but 4 were given"),
        (lambda: Tallimet([1], [1], ["MAE"], names=1), "Tallimet() got an unexpected keyword argument 'names'"),
        (lambda: Tallimet([1], [1], ["MAE"], realData=1), "Tallimet() got multiple values for argument 'realData'"),
    ],
)
def test_call_errors_are_worded_like_python(call, message):
    with pytest.raises(TypeError) as caught:
        call()
    assert str(caught.value) == message


def test_keyword_binding_and_bound_methods():
    rows, targets = Moravex._build_windows(look_back=3, series=np.arange(1.0, 7.0))
    assert rows.tolist() == [[1, 2, 3], [2, 3, 4], [3, 4, 5]] and targets.tolist() == [4, 5, 6]
    net = Moravex._CNNRNNForecast(4, 3, 2, 5, "GRU", 0.0)
    assert str(inspect.signature(net.forward)) == "(x: 'torch.Tensor') -> 'torch.Tensor'"
    assert net.forward(x=torch.zeros(2, 6)).shape == (2, 1)


def lines(*texts):
    return "\n".join(texts)


FORECAST_RESULT = "'Tuple[np.ndarray, np.ndarray, np.ndarray, nn.Module, Dict]'"

# (module, qualified name, signature, documentation) of every public and
# internal function and of the network's methods
METADATA = [
    (Moravex, "_CNNRNNForecast.__init__",
     "(self, conv_channels: 'int', kernel_size: 'int', pool_size: 'int', rnn_hidden: 'int', network_type: 'str', "
     "dropout_prob: 'float') -> 'None'", None),
    (Moravex, "_CNNRNNForecast.forward", "(self, x: 'torch.Tensor') -> 'torch.Tensor'", None),
    (Moravex, "_set_seed", "(seed: 'int') -> 'None'", "固定随机种子，尽量保证结果可复现。"),
    (Moravex, "_resolve_device", "(device_sel: 'str') -> 'torch.device'", "解析 deviceSel，GPU 不可用时自动回退。"),
    (Moravex, "_validate_inputs", "(X: 'np.ndarray', options: 'Dict') -> 'None'", "检查输入与关键参数。"),
    (Moravex, "_build_windows", "(series: 'np.ndarray', look_back: 'int') -> 'Tuple[np.ndarray, np.ndarray]'",
     "把一维时间序列转成监督学习窗口。"),
    (Moravex, "_split_indices",
     "(n: 'int', r_train: 'float', validation_ratio: 'float') -> 'Tuple[np.ndarray, np.ndarray, np.ndarray]'",
     "按时间顺序切分窗口样本。"),
    (Moravex, "_fit_norm",
     "(series: 'np.ndarray', train_end: 'int', enable: 'bool') -> 'Tuple[np.ndarray, _NormInfo]'",
     "只使用训练段拟合归一化参数。"),
    (Moravex, "_inverse_norm", "(values: 'np.ndarray', norm_info: '_NormInfo') -> 'np.ndarray'",
     "把归一化结果还原回原始尺度。"),
    (Moravex, "_save_loss_figure", "(train_info: 'Dict[str, List[float]]', file_name: 'str') -> 'None'",
     "保存收敛曲线。"),
    (Moravex, "_save_forecast_figure",
     "(x_index: 'np.ndarray', y_true: 'np.ndarray', y_pred: 'np.ndarray', ind: 'np.ndarray', title_name: 'str', "
     "file_name: 'str') -> 'None'", "保存真实值/预测值对比图和相对误差图。"),
    (Moravex, "_save_metrics_figure",
     "(ind_train: 'np.ndarray', ind_val: 'np.ndarray', ind_test: 'np.ndarray', file_name: 'str') -> 'None'",
     "保存三段数据的指标对比图。"),
    (Moravex, "Moravex", f"(data: 'Iterable', options: 'Optional[Dict]' = None) -> {FORECAST_RESULT}",
     lines("CNN-RNN 混合时间序列单步预测函数。", "", "    Parameters", "    ----------", "    data : Iterable",
           "        一维有序时间序列。", "    options : Dict, optional", "        参数字典，可不传；不传时使用默认值。",
           "        其中 figflag=True 时，运行主程序会弹出全部结果图，并同步保存到",
           "        figure 文件夹；设为 False 时不绘图，也不保存图片。", "    ")),
    (Moravexroll, "_validate_inputs_multistep", "(X: 'np.ndarray', options: 'Dict') -> 'None'",
     "在单步版基础上，再检查多步递归所需的切分条件。"),
    (Moravexroll, "_save_recursive_test_figure",
     "(history_data: 'np.ndarray', cutoff_raw: 'int', test_index: 'np.ndarray', y_true: 'np.ndarray', "
     "y_pred: 'np.ndarray', ind: 'np.ndarray', file_name: 'str') -> 'None'", "保存多步递归预测图。"),
    (Moravexroll, "_resolve_residual_scale",
     "(residual_scale_opt, model: 'nn.Module', start_window: 'np.ndarray', baseline_pos: 'int', "
     "y_val_true: 'np.ndarray', device: 'torch.device') -> 'float'",
     "根据验证集自动选择残差修正强度，避免多步递归时过度修正。"),
    (Moravexroll, "Moravexroll", f"(data: 'Iterable', options: 'Optional[Dict]' = None) -> {FORECAST_RESULT}",
     lines("CNN-RNN 混合时间序列多步递归预测函数。", "",
           "    options 中 figflag=True 时，运行主程序会弹出全部结果图，并同步保存到",
           "    figure 文件夹；设为 False 时不绘图，也不保存图片。", "    ")),
    (tallimet_module, "Tallimet",
     "(realData: 'Iterable', foreData: 'Iterable', indNamesCell: 'List[str]') -> 'np.ndarray'",
     lines("评价时间序列预测效果。", "", "    Parameters", "    ----------", "    realData : Iterable", "        真实值。",
           "    foreData : Iterable", "        预测值。", "    indNamesCell : List[str]",
           "        需要返回的指标名称列表，顺序决定输出顺序。", "", "    Returns", "    -------", "    np.ndarray",
           "        指标数值数组，顺序与 indNamesCell 一致。", "    ")),
]


@pytest.mark.parametrize("module, qualname, signature, doc", METADATA,
                         ids=[f"{row[0].__name__}.{row[1]}" for row in METADATA])
def test_function_metadata(module, qualname, signature, doc):
    function = functools.reduce(getattr, qualname.split("."), module)
    assert (function.__name__, function.__qualname__, function.__module__) == (
        qualname.rpartition(".")[2], qualname, module.__name__)
    shown = inspect.signature(function)
    assert str(shown) == signature
    # what code reads from the function agrees with the signature shown
    parameters = shown.parameters.values()
    assert function.__defaults__ == (tuple(p.default for p in parameters if p.default is not p.empty) or None)
    assert function.__annotations__ == {
        **{p.name: p.annotation for p in parameters if p.annotation is not p.empty}, "return": shown.return_annotation}
    assert function.__doc__ == doc
    assert pickle.loads(pickle.dumps(function)) is function


@pytest.mark.parametrize(
    "module, doc",
    [
        (Moravex, lines("", "CNN-RNN 混合时间序列单步预测的快速实现函数。", "", "这个版本面向“有序的一维时间序列”：",
                        "    1) 用 lookBack 构造滑动窗口；", "    2) 按时间顺序切分为训练集、验证集、最终测试集；",
                        "    3) 仅使用训练集拟合归一化参数，避免数据泄露；",
                        "    4) 用 1D CNN 提取局部变化，再交给 LSTM / GRU / BiLSTM 做时序建模；",
                        "    5) 自动弹出并保存收敛图、拟合图、误差图和指标对比图。", "")),
        (Moravexroll, lines("", "CNN-RNN 混合时间序列多步递归预测函数。", "", "训练/验证段仍然用滑动窗口直接监督；",
                            "测试段采用递归滚动预测：前一步预测值会作为后一步输入。", "")),
        (tallimet_module, lines("", "时间序列预测效果评估函数。", "", "支持指标：", "    MAE   - 平均绝对误差",
                                "    MSE   - 均方误差", "    RMSE  - 均方根误差", "    MAPE  - 平均绝对百分比误差(%)",
                                "    R2    - 决定系数", "    R     - 相关系数", "")),
    ],
    ids=lambda value: getattr(value, "__name__", ""),
)
def test_module_documentation(module, doc):
    assert module.__doc__ == doc
