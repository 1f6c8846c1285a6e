"""Reference and memory hygiene: repeated calls, the failing ones included,
leave no objects, no references and no resident memory behind."""
import contextlib
import gc
import io
import os
import sys

import numpy as np
import pytest
import torch

import Moravex
import Moravexroll
from Tallimet import Tallimet
from conftest import Constant

PAGE = os.sysconf("SC_PAGE_SIZE")
SERIES = 10 + 3 * np.sin(np.arange(60) * 0.4) + np.random.default_rng(2).normal(0, 0.2, 60)
WINDOW = np.linspace(0.0, 1.0, 12)
CPU = torch.device("cpu")


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * PAGE


class Ledger:
    """Object count and the reference counts of a few shared objects."""

    def __init__(self, *watched):
        # None, True and False stand for every singleton a leaked reference
        # would pin; 12 and 42 are the default lookBack and seed; an empty
        # tuple is what many C-API calls return.
        self.watched = [None, True, False, 12, 42, (), *watched]

    def read(self):
        gc.collect()
        gc.collect()
        return [len(gc.get_objects())] + [sys.getrefcount(obj) for obj in self.watched]

    def assert_flat(self, calls, rounds, slack=8):
        """Runs calls once to warm up, then rounds times; nothing may grow by
        more than slack, far below one object per round."""
        calls()
        calls()
        before = self.read()
        for _ in range(rounds):
            calls()
        after = self.read()
        names = ["gc objects"] + [f"refcount of {obj!r}"[:60] for obj in self.watched]
        grown = {name: b - a for name, a, b in zip(names, before, after) if b - a > slack}
        assert not grown, grown


def failing(function, *args, error=Exception):
    with pytest.raises(error):
        function(*args)


def quietly(function, *args):
    with contextlib.redirect_stdout(io.StringIO()):
        return function(*args)


def test_tallimet_calls_leave_nothing():
    names = ["MAE", "rmse", "R2", "unknown", 3]
    real, fore = [1.0, 2.0, 4.0, 8.0], np.array([1.5, 2.0, 3.0, 9.0])

    def calls():
        Tallimet(real, fore, names)
        Tallimet(np.arange(100.0), np.arange(100.0)[::-1], names)
        Tallimet([], [], names)
        failing(Tallimet, real, fore, tuple(names), error=TypeError)   # names of the wrong type
        failing(Tallimet, real, fore[:3], names, error=ValueError)      # length mismatch
        failing(Tallimet, ["a"], [1.0], names, error=ValueError)        # not numbers
        failing(Tallimet, real, fore, error=TypeError)                  # missing argument

    Ledger(names, real, fore).assert_flat(calls, rounds=300)


@pytest.fixture(scope="module")
def network():
    torch.manual_seed(0)
    return Moravex._CNNRNNForecast(4, 3, 2, 5, "GRU", 0.1).eval()


def test_internal_functions_leave_nothing(network):
    options = {"lookBack": 12, "rTrain": 0.8, "validationRatio": 0.15, "kernelSize": 3, "poolSize": 2,
               "convChannels": 4, "rnnHidden": 4, "epochs": 1, "batchSize": 8, "patience": 3, "lr": 0.01,
               "weightDecay": 0.0, "gradClip": 1.0, "dropoutProb": 0.1, "networkType": "GRU",
               "learnRateSchedule": "none", "deviceSel": "cpu"}
    bad_options = dict(options, lookBack=1)
    truth = np.linspace(0.0, 1.0, 15)

    def calls():
        Moravex._build_windows(SERIES, 12)
        Moravex._build_windows(SERIES[::2], 3)
        failing(Moravex._build_windows, SERIES.reshape(6, 10), 3, error=ValueError)  # the generic road
        failing(Moravex._build_windows, SERIES, 200, error=ValueError)
        Moravex._split_indices(88, 0.8, 0.15)
        failing(Moravex._split_indices, 20, 0.9, 0.15, error=ValueError)
        failing(Moravex._split_indices, 88, "0.8", 0.15, error=TypeError)
        normalised, info = Moravex._fit_norm(SERIES, 40, True)
        Moravex._inverse_norm(normalised, info)
        Moravex._fit_norm(SERIES, 40, False)
        failing(Moravex._inverse_norm, normalised, None, error=AttributeError)
        Moravex._validate_inputs(SERIES, options)
        failing(Moravex._validate_inputs, SERIES, bad_options, error=ValueError)
        failing(Moravex._validate_inputs, SERIES, {}, error=KeyError)
        Moravexroll._validate_inputs_multistep(SERIES, options)
        Moravex._set_seed(3)
        failing(Moravex._set_seed, -1, error=ValueError)
        failing(Moravex._set_seed, 1.0, error=TypeError)
        Moravex._resolve_device("cpu")
        Moravexroll._resolve_residual_scale(0.5, network, WINDOW, 0, truth, CPU)
        Moravexroll._resolve_residual_scale("auto", network, WINDOW, 0, truth, CPU)   # the engine's path
        Moravexroll._resolve_residual_scale("auto", Constant(0.25), WINDOW, -1, truth, CPU)  # torch's path
        failing(Moravexroll._resolve_residual_scale, 1.5, network, WINDOW, 0, truth, CPU, error=ValueError)
        failing(Moravexroll._resolve_residual_scale, "fixed", network, WINDOW, 0, truth, CPU, error=ValueError)
        failing(Moravexroll._resolve_residual_scale, "auto", network, WINDOW, 40, truth, CPU, error=IndexError)
        Moravex._CNNRNNForecast(2, 3, 2, 3, "BiLSTM", 0.0)
        failing(Moravex._CNNRNNForecast, 2, 3, 2, 3, "TCN", 0.0, error=KeyError)

    Ledger(options, bad_options, network, WINDOW).assert_flat(calls, rounds=60)


QUICK = {"epochs": 1, "figflag": False, "convChannels": 4, "rnnHidden": 4}


def forecaster_calls(options, roll_options, bad_options, scale_options):
    def calls():
        quietly(Moravex.Moravex, SERIES, options)
        quietly(Moravexroll.Moravexroll, SERIES, roll_options)
        failing(Moravex.Moravex, SERIES, bad_options, error=ValueError)             # validation
        failing(Moravexroll.Moravexroll, SERIES[:30], roll_options, error=ValueError)
        failing(quietly, Moravexroll.Moravexroll, SERIES, scale_options, error=ValueError)  # after training
    return calls


@pytest.fixture
def forecaster_options():
    return (dict(QUICK), dict(QUICK, residualScale="auto"), dict(QUICK, kernelSize=4),
            dict(QUICK, residualScale=1.5))


def test_forecaster_calls_leave_no_objects(forecaster_options):
    Ledger(*forecaster_options).assert_flat(forecaster_calls(*forecaster_options), rounds=30)


def test_forecaster_calls_keep_resident_memory_bounded(forecaster_options):
    calls = forecaster_calls(*forecaster_options)
    for _ in range(5):
        calls()
    gc.collect()
    before = resident_bytes()
    for _ in range(30):
        calls()
    gc.collect()
    grown = resident_bytes() - before
    assert grown < 30 * 2**20, f"resident memory grew by {grown / 2**20:.1f} MiB over 30 rounds"
