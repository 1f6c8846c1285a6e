"""What several test files share: a working directory of their own, a network
of constant output and the default options of the one-step forecaster."""
import pytest
import torch

# The 23 defaults of the one-step forecaster in their table order; the
# multi-step forecaster has them too.
DEFAULT_OPTIONS = {
    "lookBack": 12, "rTrain": 0.8, "validationRatio": 0.15, "shuffle": True, "seed": 42,
    "networkType": "LSTM", "convChannels": 16, "kernelSize": 3, "poolSize": 2, "rnnHidden": 32,
    "dropoutProb": 0.1, "epochs": 200, "batchSize": 32, "lr": 0.005, "weightDecay": 0.0001,
    "gradClip": 1.0, "patience": 30, "learnRateSchedule": "piecewise", "learnRateDropPeriod": 50,
    "learnRateDropFactor": 0.5, "mapflag": True, "figflag": True, "deviceSel": "auto",
}


class Constant(torch.nn.Module):
    """A network whose output is `value` for every window."""

    def __init__(self, value):
        super().__init__()
        self.value = value

    def forward(self, x):
        return torch.full((x.shape[0], 1), self.value)


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    """An empty current directory, for the figure/ a call writes, and no open
    figure before or after the test."""
    import matplotlib.pyplot as plt

    monkeypatch.chdir(tmp_path)
    plt.close("all")
    yield tmp_path
    plt.close("all")
