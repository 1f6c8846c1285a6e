"""What several test files share: a working directory of their own, a network
of constant output, the default options of the one-step forecaster, one
valid call of each figure function and the cluster tests' gate."""
import numpy as np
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


@pytest.fixture
def gate(tmp_path):
    """A gate the test's held series wait at (many_gate.py), closed until
    the test opens it, and open again after the test."""
    from many_gate import Gate

    closed = Gate(tmp_path / "gate")
    yield closed
    closed.open()


# --- one valid call of each figure function ---------------------------------

FIGURE_HISTORY = np.linspace(10.0, 20.0, 30)


def train_info():
    return {"iters": [1, 2, 3, 4], "train_loss": [1.0, 0.6, 0.4, 0.3], "val_iters": [2, 4], "val_loss": [0.8, 0.5]}


def metric_row(r2, scale=1.0):
    return np.array([1.0, 2.0, 3.0, 4.0, r2, 0.9]) * np.array([scale, scale, scale, scale, 1.0, 1.0])


def recursive_args(ind, file_name="r.png"):
    test_index = np.arange(21, 31)
    return (FIGURE_HISTORY, 20, test_index, FIGURE_HISTORY[20:], FIGURE_HISTORY[20:] + 0.5, ind, file_name)


# positional arguments of each figure function, the file name left out
FIGURE_ARGUMENTS = {
    "loss": lambda: (train_info(),),
    "forecast": lambda: (np.arange(1, 4), np.array([0.0, 2.0, -4.0]), np.array([1.0, 1.0, -5.0]), metric_row(0.95123),
                         "测试集"),
    "metrics": lambda: (metric_row(0.98), metric_row(0.95), metric_row(0.9)),
    "recursive": lambda: recursive_args(metric_row(0.9))[:-1],
}
