import copy
import json
import os
import random
import subprocess
import sys
import typing

import matplotlib.pyplot
import numpy as np
import pytest
import sklearn.preprocessing
import torch
import torch.nn
import torch.optim
import torch.utils.data

import Moravex
import Moravexroll
import Tallimet
from conftest import DEFAULT_OPTIONS

IMPORTED_FROM_MORAVEX = [
    "_CNNRNNForecast", "_build_windows", "_fit_norm", "_inverse_norm", "_resolve_device",
    "_save_forecast_figure", "_save_loss_figure", "_save_metrics_figure", "_set_seed",
]
OWN = ["_validate_inputs_multistep", "_save_recursive_test_figure", "_resolve_residual_scale", "Moravexroll"]
HOST_NAMES = {
    "copy": copy, "os": os, "random": random,
    "Dict": typing.Dict, "Iterable": typing.Iterable, "List": typing.List, "Optional": typing.Optional,
    "Tuple": typing.Tuple, "plt": matplotlib.pyplot, "np": np, "torch": torch, "nn": torch.nn, "optim": torch.optim,
    "MinMaxScaler": sklearn.preprocessing.MinMaxScaler, "DataLoader": torch.utils.data.DataLoader,
    "TensorDataset": torch.utils.data.TensorDataset, "Tallimet": Tallimet.Tallimet,
}


def run_fresh(script, cwd):
    """Runs script in a new interpreter with this process's module path."""
    env = dict(os.environ, MPLBACKEND="Agg")
    return subprocess.run([sys.executable, "-c", script], cwd=cwd, env=env, capture_output=True, text=True,
                          check=True)


def test_namespace_order():
    names = [n for n in vars(Moravexroll) if not n.startswith("__")]
    assert names == list(HOST_NAMES) + IMPORTED_FROM_MORAVEX + OWN


@pytest.mark.parametrize("name", list(HOST_NAMES))
def test_host_names_are_the_host_objects(name):
    assert getattr(Moravexroll, name) is HOST_NAMES[name]


@pytest.mark.parametrize("name", IMPORTED_FROM_MORAVEX)
def test_moravex_names_are_the_same_objects(name):
    assert getattr(Moravexroll, name) is getattr(Moravex, name)


def test_fresh_import_sets_rcparams_quietly(tmp_path):
    # Moravex sets the same parameters, so they are changed after it is imported.
    script = (
        "import json, matplotlib.pyplot as plt, Moravex\n"
        "plt.rcParams['font.sans-serif'] = ['Arial']\n"
        "plt.rcParams['axes.unicode_minus'] = True\n"
        "import Moravexroll\n"
        "print(json.dumps([plt.rcParams['font.sans-serif'], plt.rcParams['axes.unicode_minus']]))\n"
    )
    result = run_fresh(script, tmp_path)
    assert json.loads(result.stdout) == [["SimHei", "Microsoft YaHei", "DejaVu Sans"], False]
    assert len(result.stdout.splitlines()) == 1
    assert list(tmp_path.iterdir()) == []


def test_missing_moravex_name_fails_like_from_import(tmp_path):
    script = (
        "import json, sys, Moravex\n"
        "saved = Moravex._inverse_norm\n"
        "del Moravex._inverse_norm\n"
        "try:\n"
        "    from Moravex import _inverse_norm\n"
        "except ImportError as e:\n"
        "    expected = [str(e), e.name, e.path]\n"
        "try:\n"
        "    import Moravexroll\n"
        "except ImportError as e:\n"
        "    got = [str(e), e.name, e.path]\n"
        "left_behind = 'Moravexroll' in sys.modules\n"
        "Moravex._inverse_norm = saved\n"
        "import Moravexroll\n"
        "print(json.dumps([expected, got, left_behind, Moravexroll._inverse_norm is saved]))\n"
    )
    expected, got, left_behind, retried = json.loads(run_fresh(script, tmp_path).stdout)
    assert got == expected
    assert got[0].startswith("cannot import name '_inverse_norm' from 'Moravex' (")
    assert not left_behind
    assert retried


def good_options(**changes):
    return dict(DEFAULT_OPTIONS, **changes)


SERIES = np.sin(np.arange(100) / 5.0)


def outcome(function, X, options):
    try:
        return ("ok", function(X, options))
    except Exception as error:  # the two functions are compared on whatever they raise
        return (type(error), str(error))


@pytest.mark.parametrize(
    "X, options",
    [
        (SERIES, good_options()),
        (SERIES[:30], good_options()),
        (SERIES.reshape(10, 10), good_options()),
        (SERIES, good_options(lookBack=1)),
        (SERIES, good_options(rTrain=0.5)),
        (SERIES, good_options(networkType="bigru")),
        (SERIES, good_options(kernelSize="3")),
        (SERIES, good_options(epochs=2.5)),
        (SERIES, {"lookBack": 12}),
    ],
)
def test_validation_matches_moravex(X, options):
    got = outcome(Moravexroll._validate_inputs_multistep, X, options)
    assert got == outcome(Moravex._validate_inputs, X, options)
    if got[0] != "ok":
        assert got[0] in (ValueError, TypeError, KeyError)


def test_validation_string_option_raises_host_type_error():
    with pytest.raises(TypeError) as caught:
        Moravexroll._validate_inputs_multistep(SERIES, good_options(rTrain="0.8"))
    assert "not supported between instances of 'str'" in str(caught.value)
