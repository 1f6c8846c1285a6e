"""The training loop: the fused engine follows the trajectory of the eager
PyTorch loop it replaces, draw for draw."""
import copy

import numpy as np
import pytest
import torch
from torch.utils.data import DataLoader, TensorDataset

import Moravex
import Moravexroll


def toy_series(n=260):
    t = np.arange(n)
    return 10 + 3 * np.sin(t * 0.35) + 0.5 * np.cos(t * 1.7) + np.random.default_rng(3).normal(0, 0.2, n)


def eager_reference(x, opts):
    """The loop written with plain torch calls, step by step."""
    seed = int(opts["seed"])
    Moravex._set_seed(seed)
    look_back = int(opts["lookBack"])
    _, targets = Moravex._build_windows(x, look_back)
    train_idx, val_idx, _ = Moravex._split_indices(len(targets), float(opts["rTrain"]), float(opts["validationRatio"]))
    x_norm, _ = Moravex._fit_norm(x, look_back + len(train_idx), bool(opts["mapflag"]))
    all_x, all_y = Moravex._build_windows(x_norm, look_back)
    x_train_t = torch.tensor(all_x[train_idx], dtype=torch.float32)
    y_train_t = torch.tensor(all_y[train_idx], dtype=torch.float32).view(-1, 1)
    x_val_t = torch.tensor(all_x[val_idx], dtype=torch.float32)
    y_val_t = torch.tensor(all_y[val_idx], dtype=torch.float32).view(-1, 1)
    g = torch.Generator()
    if seed != 0:
        g.manual_seed(seed)
    shuffle = bool(opts["shuffle"])
    loader = DataLoader(TensorDataset(x_train_t, y_train_t), batch_size=int(opts["batchSize"]), shuffle=shuffle,
                        generator=g if shuffle else None)
    model = Moravex._CNNRNNForecast(conv_channels=int(opts["convChannels"]), kernel_size=int(opts["kernelSize"]),
                                    pool_size=int(opts["poolSize"]), rnn_hidden=int(opts["rnnHidden"]),
                                    network_type=str(opts["networkType"]), dropout_prob=float(opts["dropoutProb"]))
    criterion = torch.nn.MSELoss()
    optimizer = torch.optim.Adam(model.parameters(), lr=float(opts["lr"]), weight_decay=float(opts["weightDecay"]))
    scheduler = None
    if str(opts["learnRateSchedule"]).lower() == "piecewise":
        scheduler = torch.optim.lr_scheduler.StepLR(optimizer, step_size=int(opts["learnRateDropPeriod"]),
                                                    gamma=float(opts["learnRateDropFactor"]))
    best_state = copy.deepcopy(model.state_dict())
    best, wait, train_losses, val_losses = float("inf"), 0, [], []
    for epoch in range(int(opts["epochs"])):
        model.train()
        loss_sum, sample_sum = 0.0, 0
        for xb, yb in loader:
            optimizer.zero_grad()
            loss = criterion(model(xb), yb)
            loss.backward()
            torch.nn.utils.clip_grad_norm_(model.parameters(), max_norm=float(opts["gradClip"]))
            optimizer.step()
            loss_sum += loss.item() * xb.size(0)
            sample_sum += xb.size(0)
        model.eval()
        with torch.no_grad():
            val_loss = criterion(model(x_val_t), y_val_t).item()
        train_losses.append(loss_sum / max(sample_sum, 1))
        val_losses.append(val_loss)
        if val_loss < best - 1e-8:
            best, best_state, wait = val_loss, copy.deepcopy(model.state_dict()), 0
        else:
            wait += 1
        if scheduler is not None:
            scheduler.step()
        if int(opts["patience"]) > 0 and wait >= int(opts["patience"]):
            break
    model.load_state_dict(best_state)
    return train_losses, val_losses, model, torch.get_rng_state(), g.get_state()


BASE = {"epochs": 6, "figflag": False, "learnRateDropPeriod": 2}


@pytest.mark.parametrize(
    "changes",
    [
        {},
        {"networkType": "BiGRU", "poolSize": 3, "kernelSize": 5, "batchSize": 16},
        {"networkType": "RNN", "dropoutProb": 0, "shuffle": False, "mapflag": False, "learnRateSchedule": "none"},
        {"_torchLoop": True},
    ],
)
def test_engine_follows_the_eager_trajectory(capsys, changes):
    x = toy_series()
    opts = dict(BASE, **changes)
    *_, model, info = Moravex.Moravex(x, opts)
    rng_after = torch.get_rng_state()
    capsys.readouterr()
    merged = info["options"]
    ref_train, ref_val, ref_model, ref_rng, _ = eager_reference(x, merged)
    np.testing.assert_allclose(info["train_losses"], ref_train, rtol=2e-4)
    np.testing.assert_allclose(info["val_losses"], ref_val, rtol=2e-4)
    assert torch.equal(rng_after, ref_rng)  # every dropout mask and shuffle drawn alike
    for (name, got), (_, want) in zip(model.state_dict().items(), ref_model.state_dict().items()):
        torch.testing.assert_close(got, want, rtol=2e-3, atol=2e-4, msg=name)
    assert not model.training


def test_repeated_runs_are_bit_identical(capsys):
    x = toy_series()
    first = Moravex.Moravex(x, dict(BASE))
    second = Moravex.Moravex(x, dict(BASE))
    capsys.readouterr()
    assert first[4]["train_losses"] == second[4]["train_losses"]
    assert np.array_equal(first[0], second[0])


def test_early_stop_restores_the_best_epoch(capsys):
    x = toy_series()
    # a learning rate this large never improves on the first epochs for long
    opts = dict(BASE, epochs=40, patience=3, lr=0.5, learnRateSchedule="none")
    *_, model, info = Moravex.Moravex(x, opts)
    out = capsys.readouterr().out
    runs = info["epochsRun"]
    assert runs < 40 and f"验证损失连续 3 轮未改善，提前停止于第 {runs} 轮。" in out
    best_epoch = int(np.argmin(info["val_losses"]))
    assert runs == best_epoch + 1 + 3
    # the restored network gives the best epoch's validation loss again
    _, targets = Moravex._build_windows(x, 12)
    train_idx, val_idx, _ = Moravex._split_indices(len(targets), 0.8, 0.15)
    x_norm, _ = Moravex._fit_norm(x, 12 + len(train_idx), True)
    all_x, all_y = Moravex._build_windows(x_norm, 12)
    with torch.no_grad():
        pred = model(torch.tensor(all_x[val_idx], dtype=torch.float32)).numpy().reshape(-1)
    val_loss = float(np.mean((pred - all_y[val_idx].astype(np.float32)) ** 2))
    assert val_loss == pytest.approx(info["val_losses"][best_epoch], rel=1e-4)


def first_failure(*steps):
    """The exception of the first step that raises, as (type, message)."""
    for step in steps:
        try:
            step()
        except Exception as error:  # compared with whatever the forecaster raises
            return type(error), str(error)
    return None


FORECASTERS = {"Moravex": Moravex.Moravex, "Moravexroll": Moravexroll.Moravexroll}


@pytest.mark.parametrize("forecaster", FORECASTERS)
@pytest.mark.parametrize("torch_loop", [False, True], ids=["engine", "torch"])
@pytest.mark.parametrize(
    "period, factor",
    [
        ("never", None),    # both wrong: the period is read first
        ("never", 0.5),
        (50, None),
        (50, "half"),
        (2.9, "half"),      # int() truncates the period, the factor still fails
        (0, 0.5),           # StepLR accepts it and fails at its first step
    ],
)
def test_step_schedule_reads_period_then_factor(capsys, forecaster, torch_loop, period, factor):
    opts = dict(BASE, epochs=2, learnRateDropPeriod=period, learnRateDropFactor=factor, _torchLoop=torch_loop)
    expected = first_failure(lambda: int(period), lambda: float(factor), lambda: 1 % int(period))
    with pytest.raises(expected[0]) as caught:
        FORECASTERS[forecaster](toy_series(), opts)
    assert str(caught.value) == expected[1]
    out = capsys.readouterr().out
    # conversions fail in the set-up, before training starts; the schedule's own
    # failure comes with its first step, after the first epoch
    trained = expected[0] is ZeroDivisionError
    assert ("开始训练模型..." in out) == trained and ("Epoch [   1/2]" in out) == trained


@pytest.mark.parametrize("forecaster", FORECASTERS)
def test_step_schedule_options_unread_without_schedule(capsys, forecaster):
    opts = dict(BASE, epochs=1, learnRateSchedule="None", learnRateDropPeriod="never", learnRateDropFactor=None)
    *_, info = FORECASTERS[forecaster](toy_series(), opts)
    capsys.readouterr()
    assert info["epochsRun"] == 1
