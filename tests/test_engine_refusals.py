"""Networks and training set-ups the fused engine cannot compute: each one,
trained and run by both forecasters (training loop, window forecasts,
residual-scale search and recursive forecast), gives exactly what the forced
torch path gives."""
import functools

import numpy as np
import pytest
import torch
from torch import nn

import Moravex
import Moravexroll

OPTIONS = {"epochs": 2, "figflag": False, "deviceSel": "cpu", "convChannels": 4, "kernelSize": 3, "poolSize": 2,
           "rnnHidden": 5, "batchSize": 16, "networkType": "LSTM"}
FORECASTERS = {
    "Moravex": (Moravex.Moravex, {}),
    # "auto" runs the recursive forecast once per candidate, then for the test part
    "Moravexroll": (Moravexroll.Moravexroll, {"residualScale": "auto"}),
}


def series(n=120):
    t = np.arange(n)
    return 20 + 4 * np.sin(2 * np.pi * t / 12) + np.random.default_rng(2).normal(0, 0.3, n)


def channels(net):
    return net.conv.out_channels


def hidden(net):
    return net.rnn.hidden_size


class Renamed(Moravex._CNNRNNForecast):
    """The same network under another class."""


def replace(**layers):
    """A mutation that puts new layers in place of the network's own."""
    def mutate(net):
        for name, make in layers.items():
            setattr(net, name, make(net))
    return mutate


def adam_with(**settings):
    def patch(monkeypatch):
        monkeypatch.setattr(torch.optim, "Adam", functools.partial(torch.optim.Adam, **settings))
    return patch


# name: (mutation of each new network, patch of the training set-up)
REFUSED = {
    "another-class": (lambda net: setattr(net, "__class__", Renamed), None),
    "float64-weights": (lambda net: net.double(), None),
    "non-contiguous-weight": (lambda net: setattr(net.conv, "weight",
                                                  nn.Parameter(torch.randn(3, 1, channels(net)).permute(2, 1, 0))), None),
    "extra-parameter": (lambda net: setattr(net, "gain", nn.Parameter(torch.ones(1))), None),
    "conv-without-padding": (replace(conv=lambda net: nn.Conv1d(1, channels(net), 3)), None),
    "conv-same-padding": (replace(conv=lambda net: nn.Conv1d(1, channels(net), 3, padding="same")), None),
    "conv-stride": (replace(conv=lambda net: nn.Conv1d(1, channels(net), 3, padding=1, stride=2)), None),
    "conv-dilation": (replace(conv=lambda net: nn.Conv1d(1, channels(net), 3, padding=2, dilation=2)), None),
    "conv-even-kernel": (replace(conv=lambda net: nn.Conv1d(1, channels(net), 4, padding=2)), None),
    "conv-reflect-padding": (replace(conv=lambda net: nn.Conv1d(1, channels(net), 3, padding=1,
                                                                padding_mode="reflect")), None),
    "conv-without-bias": (replace(conv=lambda net: nn.Conv1d(1, channels(net), 3, padding=1, bias=False)), None),
    "bn-without-affine": (replace(bn=lambda net: nn.BatchNorm1d(channels(net), affine=False)), None),
    "bn-without-running-stats": (replace(bn=lambda net: nn.BatchNorm1d(channels(net), track_running_stats=False)),
                                 None),
    "bn-eps": (replace(bn=lambda net: nn.BatchNorm1d(channels(net), eps=1e-3)), None),
    "bn-momentum": (replace(bn=lambda net: nn.BatchNorm1d(channels(net), momentum=0.3)), None),
    "bn-cumulative-average": (replace(bn=lambda net: nn.BatchNorm1d(channels(net), momentum=None)), None),
    "pool-overlapping": (replace(pool=lambda net: nn.MaxPool1d(2, stride=1)), None),
    "pool-padding": (replace(pool=lambda net: nn.MaxPool1d(2, stride=2, padding=1)), None),
    "pool-dilation": (replace(pool=lambda net: nn.MaxPool1d(2, stride=2, dilation=2)), None),
    "pool-ceil-mode": (replace(pool=lambda net: nn.MaxPool1d(5, stride=5, ceil_mode=True)), None),
    "rnn-relu": (replace(rnn=lambda net: nn.RNN(channels(net), hidden(net), batch_first=True,
                                                nonlinearity="relu")), None),
    "rnn-two-layers": (replace(rnn=lambda net: nn.LSTM(channels(net), hidden(net), num_layers=2,
                                                       batch_first=True)), None),
    "rnn-without-bias": (replace(rnn=lambda net: nn.GRU(channels(net), hidden(net), batch_first=True, bias=False)),
                         None),
    "lstm-projection": (replace(rnn=lambda net: nn.LSTM(channels(net), hidden(net), batch_first=True, proj_size=2),
                                fc=lambda net: nn.Linear(2, 1)), None),
    "fc-without-bias": (replace(fc=lambda net: nn.Linear(hidden(net), 1, bias=False)), None),
    # refused by the training loop only: the trained network is the engine's again
    "in-place-dropout": (replace(drop1=lambda net: nn.Dropout(0.1, inplace=True)), None),
    "two-dropout-rates": (replace(drop2=lambda net: nn.Dropout(0.3)), None),
    "adam-amsgrad": (None, adam_with(amsgrad=True)),
    "adam-maximize": (None, adam_with(maximize=True)),
}
TRAINING_ONLY = {"in-place-dropout", "two-dropout-rates", "adam-amsgrad", "adam-maximize"}


def outcome(function, options):
    """What a call gives: the forecasts, the record's numbers and the trained
    weights, or the exception it raises."""
    try:
        fore, fore_train, fore_val, model, info = function(series(), options)
    except Exception as error:  # the two paths are compared on whatever they raise
        return {"error": (type(error), str(error))}
    return {
        "forecasts": [np.asarray(part) for part in (fore_train, fore_val, fore)],
        "losses": (info["train_losses"], info["val_losses"]),
        "residualScale": info.get("residualScale"),
        "state": {name: value.clone() for name, value in model.state_dict().items()},
        "class": type(model),
    }


def both_paths(forecaster, mutate, patch, monkeypatch, capsys):
    function, extra = FORECASTERS[forecaster]
    if patch is not None:
        patch(monkeypatch)
    if mutate is not None:
        init = Moravex._CNNRNNForecast.__init__

        def mutated_init(self, *args, **kwargs):
            init(self, *args, **kwargs)
            mutate(self)

        # the class itself stays, so that only the mutation tells the engine apart
        monkeypatch.setattr(Moravex._CNNRNNForecast, "__init__", mutated_init)
    options = dict(OPTIONS, **extra)
    engine = outcome(function, options)
    forced = outcome(function, dict(options, _torchLoop=True))
    capsys.readouterr()
    return engine, forced


@pytest.mark.parametrize("forecaster", FORECASTERS)
@pytest.mark.parametrize("case", REFUSED)
def test_refused_structures_run_as_torch(forecaster, case, monkeypatch, capsys):
    mutate, patch = REFUSED[case]
    engine, forced = both_paths(forecaster, mutate, patch, monkeypatch, capsys)
    assert engine.keys() == forced.keys()
    if "error" in forced:
        assert engine["error"] == forced["error"]
        return
    assert engine["class"] is forced["class"]
    assert engine["losses"] == forced["losses"]  # bit for bit: torch trained both
    assert engine["residualScale"] == forced["residualScale"]
    assert engine["state"].keys() == forced["state"].keys()
    for name, value in forced["state"].items():
        assert torch.equal(engine["state"][name], value), name
    for got, want in zip(engine["forecasts"], forced["forecasts"]):
        if case in TRAINING_ONLY:
            # the plain trained network forecasts through the engine
            np.testing.assert_allclose(got, want, rtol=1e-5, atol=1e-6)
        else:
            assert np.array_equal(got, want)


@pytest.mark.parametrize("forecaster", FORECASTERS)
def test_plain_network_runs_in_the_engine(forecaster, monkeypatch, capsys):
    # the control: without a mutation the engine computes, so the exact
    # equalities above do tell the two paths apart
    engine, forced = both_paths(forecaster, None, None, monkeypatch, capsys)
    assert engine["losses"] != forced["losses"]
    np.testing.assert_allclose(engine["losses"], forced["losses"], rtol=2e-4)
