"""The callable type behind every function of the library, seen from Python."""
import collections
from decimal import Decimal
from fractions import Fraction
import inspect
import pickle

import numpy as np
import pytest
import torch

import Moravex
from Tallimet import Tallimet

SERIES = np.arange(50.0)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: Moravex._set_seed(True), "Argument 'seed' has incorrect type (expected int, got bool)"),
        (lambda: Moravex._set_seed(np.int64(3)), "Argument 'seed' has incorrect type (expected int, got numpy.int64)"),
        (lambda: Moravex._set_seed(3.0), "Argument 'seed' has incorrect type (expected int, got float)"),
        (lambda: Moravex._resolve_device(None), "Argument 'device_sel' has incorrect type (expected str, got NoneType)"),
        (lambda: Moravex._validate_inputs(SERIES, collections.OrderedDict()),
         "Argument 'options' has incorrect type (expected dict, got collections.OrderedDict)"),
        (lambda: Moravex.Moravex(SERIES, []), "Argument 'options' has incorrect type (expected dict, got list)"),
        (lambda: Tallimet([1], [1], ("MAE",)), "Argument 'indNamesCell' has incorrect type (expected list, got tuple)"),
        (lambda: Moravex._save_loss_figure({}, b"x.png"), "Argument 'file_name' has incorrect type (expected str, got bytes)"),
        (lambda: Moravex._split_indices(88, 0.8, "0.15"), "must be real number, not str"),
        (lambda: Moravex._build_windows(SERIES, 12.0), "Argument 'look_back' has incorrect type (expected int, got float)"),
    ],
)
def test_exact_type_checks(call, message):
    with pytest.raises(TypeError) as caught:
        call()
    assert str(caught.value) == message


def test_float_parameters_take_any_real_number():
    expected = [part.tolist() for part in Moravex._split_indices(88, 0.8, 0.15)]
    for r_train in (np.float64(0.8), Fraction(4, 5), Decimal("0.8")):
        assert [part.tolist() for part in Moravex._split_indices(88, r_train, 0.15)] == expected
    # an integer ratio is a float too: the pool of 88 * 1 windows leaves no test part
    with pytest.raises(ValueError, match="训练集或测试集样本过少"):
        Moravex._split_indices(88, 1, 0.15)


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
    ],
)
def test_call_errors_are_worded_like_python(call, message):
    with pytest.raises(TypeError) as caught:
        call()
    assert str(caught.value) == message


def test_keyword_binding_and_signatures():
    rows, targets = Moravex._build_windows(look_back=3, series=np.arange(1.0, 7.0))
    assert rows.tolist() == [[1, 2, 3], [2, 3, 4], [3, 4, 5]] and targets.tolist() == [4, 5, 6]
    assert str(inspect.signature(Moravex.Moravex)) == (
        "(data: 'Iterable', options: 'Optional[Dict]' = None) -> "
        "'Tuple[np.ndarray, np.ndarray, np.ndarray, nn.Module, Dict]'"
    )
    assert str(inspect.signature(Moravex._CNNRNNForecast.forward)) == "(self, x: 'torch.Tensor') -> 'torch.Tensor'"
    net = Moravex._CNNRNNForecast(4, 3, 2, 5, "GRU", 0.0)
    assert str(inspect.signature(net.forward)) == "(x: 'torch.Tensor') -> 'torch.Tensor'"
    assert net.forward(x=torch.zeros(2, 6)).shape == (2, 1)


def test_function_attributes():
    f = Moravex._split_indices
    assert (f.__name__, f.__qualname__, f.__module__) == ("_split_indices", "_split_indices", "Moravex")
    assert f.__defaults__ is None and Moravex.Moravex.__defaults__ == (None,)
    assert f.__annotations__ == {
        "n": "int",
        "r_train": "float",
        "validation_ratio": "float",
        "return": "Tuple[np.ndarray, np.ndarray, np.ndarray]",
    }
    init = Moravex._CNNRNNForecast.__init__
    assert init.__qualname__ == "_CNNRNNForecast.__init__" and init.__doc__ is None
    assert pickle.loads(pickle.dumps(Moravex._set_seed)) is Moravex._set_seed
