"""Whole forecasting calls against digests stored from a known build: the
console text, the result record, the returned forecasts, the arguments of
every figure call and the random generators' states after the call. A change
meant to leave results alone (a new shape of the pipeline, a moved step) must
leave every digest as it was.

The engine's avx2 and avx512 kernel sets agree bit for bit, so one family of
digests serves both; the plain reference set rounds otherwise and has its
own. The torch path's digests follow torch's own CPU dispatch. A family with
no stored digests is skipped. To record (only from a build whose results are
known good): RECORD_CALL_DIGESTS=1 pytest test_call_digests.py."""
import dataclasses
import hashlib
import json
import math
import os
import pathlib
import random
import re

import matplotlib

matplotlib.use("Agg")
import numpy as np
import pytest
import torch

import _moravex_engine as engine
import Moravex
import Moravexroll

STORE = pathlib.Path(__file__).with_name("call_digests.json")
RECORDING = bool(os.environ.get("RECORD_CALL_DIGESTS"))
FIGURE_FUNCTIONS = ["_save_loss_figure", "_save_forecast_figure", "_save_metrics_figure",
                    "_save_recursive_test_figure"]


# The series are built without NumPy's vectorised transcendentals, whose last
# bits depend on the instruction set NumPy picks (AVX-512 or AVX2): the season
# is a table of sines rounded to nine decimals, the noise uniform draws, which
# are exact integer arithmetic.
SEASON = np.array([round(math.sin(2 * math.pi * k / 12), 9) for k in range(12)])


def seasonal(n=120, offset=20.0, amplitude=4.0):
    noise = (np.random.default_rng(5).random(n) - 0.5) * 0.6
    return offset + amplitude * np.resize(SEASON, n) + noise


SERIES = {
    "seasonal": seasonal(),
    # non-negative and often zero: the multi-step floor at zero has work to do
    "zero-floored": np.maximum(seasonal(offset=0.5), 0.0),
    # one negative value: no floor
    "crossing-zero": seasonal(offset=1.0),
    # a trend the seasonal baseline misses: "auto" keeps the learned correction
    "trending": seasonal() + 0.1 * np.arange(120),
}

QUICK = {"epochs": 8, "figflag": False, "rnnHidden": 8, "convChannels": 4}

# id: (forecaster, series, options over QUICK)
CASES = {
    "one-step": ("Moravex", "seasonal", {}),
    "one-step-bigru": ("Moravex", "seasonal", {"networkType": "BiGRU"}),
    "one-step-unshuffled-unscheduled": ("Moravex", "seasonal", {"shuffle": False, "learnRateSchedule": "none"}),
    "one-step-seed-0": ("Moravex", "seasonal", {"seed": 0}),
    "one-step-raw-scale": ("Moravex", "crossing-zero", {"mapflag": False, "networkType": "RNN", "poolSize": 1}),
    "one-step-early-stop": ("Moravex", "seasonal", {"epochs": 12, "patience": 1, "lr": 0.05, "batchSize": 7}),
    "one-step-figures": ("Moravex", "seasonal", {"figflag": True, "epochs": 2}),
    # unchecked until the schedule is built: the header comes before or after
    "one-step-bad-drop-factor": ("Moravex", "seasonal", {"learnRateDropFactor": "half"}),
    "one-step-torch": ("Moravex", "seasonal", {"_torchLoop": True, "networkType": "BiLSTM"}),
    "one-step-reference": ("Moravex", "seasonal", {"_kernelSet": "reference", "networkType": "GRU"}),
    "multi-step": ("Moravexroll", "seasonal", {}),
    "multi-step-bigru": ("Moravexroll", "seasonal", {"networkType": "BiGRU"}),
    "multi-step-unshuffled": ("Moravexroll", "seasonal", {"shuffle": False}),
    "multi-step-seed-0": ("Moravexroll", "seasonal", {"seed": 0}),
    "multi-step-raw-scale": ("Moravexroll", "crossing-zero", {"mapflag": False, "baselineMode": "last"}),
    "multi-step-auto-scale": ("Moravexroll", "trending", {"residualScale": "auto", "seasonPeriod": 6}),
    "multi-step-half-scale-last": ("Moravexroll", "zero-floored", {"residualScale": 0.5, "baselineMode": "Last"}),
    "multi-step-bad-drop-factor": ("Moravexroll", "seasonal", {"learnRateDropFactor": "half"}),
    "multi-step-early-stop": ("Moravexroll", "seasonal", {"epochs": 12, "patience": 1, "lr": 0.05}),
    "multi-step-figures": ("Moravexroll", "seasonal", {"figflag": True, "epochs": 2}),
    "multi-step-bad-scale": ("Moravexroll", "seasonal", {"residualScale": "strong"}),
    "multi-step-torch": ("Moravexroll", "trending", {"_torchLoop": True, "residualScale": "auto"}),
    "multi-step-reference": ("Moravexroll", "trending", {"_kernelSet": "reference"}),
}


def family(options):
    """The kernel family whose rounding a call's results carry, or None."""
    if options.get("_torchLoop"):
        capability = re.findall(r"CPU capability usage: (\w+)", torch.__config__.show())
        return "torch-" + capability[0] if capability else None
    if options.get("_kernelSet") == "reference":
        return "reference"
    return "vector" if engine.best_kernel_set() in ("avx2", "avx512") else None


def feed(h, value):
    """Hashes `value` by its type and contents, recursing into containers."""
    if isinstance(value, np.ndarray):
        h.update(f"ndarray {value.dtype.str} {value.shape}".encode())
        h.update(np.ascontiguousarray(value).tobytes())
    elif isinstance(value, torch.Tensor):
        feed(h, value.detach().cpu().numpy())
    elif isinstance(value, torch.nn.Module):
        h.update(f"module {type(value).__qualname__} training={value.training}".encode())
        for name, tensor in value.state_dict().items():
            h.update(name.encode())
            feed(h, tensor)
    elif isinstance(value, dict):
        h.update(f"dict {len(value)}".encode())
        for key, item in value.items():
            feed(h, key)
            feed(h, item)
    elif isinstance(value, (list, tuple)):
        h.update(f"{type(value).__name__} {len(value)}".encode())
        for item in value:
            feed(h, item)
    elif dataclasses.is_dataclass(value) or hasattr(value, "__dict__") and not callable(value):
        h.update(f"object {type(value).__qualname__}".encode())
        feed(h, dict(sorted(vars(value).items())))
    else:
        h.update(f"{type(value).__name__} {value!r}".encode())


def digest(*values):
    h = hashlib.sha256()
    for value in values:
        feed(h, value)
    return h.hexdigest()


def generator_states():
    return [torch.get_rng_state(), np.random.get_state(), random.getstate()]


@pytest.fixture
def figure_calls(monkeypatch):
    """Every figure function the forecasters look up, wrapped to note its
    arguments before drawing."""
    calls = []
    for module in (Moravex, Moravexroll):
        for name in FIGURE_FUNCTIONS:
            original = getattr(module, name, None)
            if original is None:
                continue

            def noting(*args, _name=name, _original=original, **kwargs):
                calls.append((_name, args, kwargs))
                return _original(*args, **kwargs)

            monkeypatch.setattr(module, name, noting)
    return calls


def call_digests(forecaster, data, options, capsys, figure_calls):
    # A known starting state, as a seed of 0 leaves the generators as found.
    torch.manual_seed(1234)
    np.random.seed(1234)
    random.seed(1234)
    capsys.readouterr()
    module = {"Moravex": Moravex, "Moravexroll": Moravexroll}[forecaster]
    try:
        fore, fore_train, fore_val, model, info = getattr(module, forecaster)(data, options)
    except ValueError as error:
        # where the call fails tells which lines came before the failing step
        outcome = {"error": digest(str(error))}
    else:
        assert fore is info["foreData"] and fore_train is info["foreDataTrain"] and fore_val is info["foreDataVal"]
        assert model is info["model"]
        outcome = {"record": digest(info), "forecasts": digest([fore, fore_train, fore_val])}
    outcome["console"] = digest(capsys.readouterr().out)
    outcome["figures"] = digest(figure_calls, sorted(os.listdir("figure")) if os.path.isdir("figure") else [])
    outcome["generators"] = digest(generator_states())
    return outcome


@pytest.mark.parametrize("case", list(CASES))
def test_call_matches_stored_digests(case, capsys, workdir, figure_calls):
    forecaster, series, changes = CASES[case]
    options = dict(QUICK, **changes)
    kind = family(options)
    if kind is None:
        pytest.skip("no kernel family with stored digests on this CPU")
    stored = json.loads(STORE.read_text()) if STORE.exists() else {}
    got = call_digests(forecaster, SERIES[series], options, capsys, figure_calls)
    if RECORDING:
        stored.setdefault(kind, {})[case] = got
        STORE.write_text(json.dumps(stored, indent=1, sort_keys=True) + "\n")
        return
    if case not in stored.get(kind, {}):
        pytest.skip(f"no digests stored for the {kind} family")
    assert got == stored[kind][case]
