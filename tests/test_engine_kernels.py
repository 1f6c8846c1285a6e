"""The fused engine against PyTorch on the same CNN-RNN module: the parameter
layout, pooling ties, dropout masks, running statistics, changing batch sizes,
refused calls, clipping and Adam; and the helpers of test_kernel_sets.py, which
checks the whole passes of every kernel set against torch."""

import numpy as np
import pytest
import torch
from torch import nn

import _moravex_engine as engine

RTOL, ATOL = 1e-5, 1e-6

# (cell, bidirectional) of the five network types
NETWORKS = {
    "RNN": ("RNN", False),
    "LSTM": ("LSTM", False),
    "GRU": ("GRU", False),
    "BiLSTM": ("LSTM", True),
    "BiGRU": ("GRU", True),
}

# look_back, conv_channels, kernel_size, pool_size, rnn_hidden, batch, dropout p
SHAPES = {
    "L7-pool2": (7, 3, 3, 2, 4, 3, 0.3),
    "L13-pool3-k5": (13, 4, 5, 3, 5, 2, 0.3),
    "L8-nopool-k1": (8, 2, 1, 1, 3, 5, 0.5),
    "L5-nopool-B1": (5, 3, 3, 1, 4, 1, 0.0),
    "defaults-B4-nodrop": (12, 16, 3, 2, 32, 4, 0.0),
    "defaults-B5": (12, 16, 3, 2, 32, 5, 0.2),
}


class CnnRnn(nn.Module):
    """The torch network the engine mirrors.

    forward() draws its dropout with nn.Dropout; given masks, it applies them
    as nn.Dropout applies its own draws: x * mask.div(1 - p)."""

    def __init__(self, shape):
        super().__init__()
        C, K, P, H = shape.conv_channels, shape.kernel_size, shape.pool_size, shape.rnn_hidden
        self.conv = nn.Conv1d(1, C, kernel_size=K, padding=K // 2)
        self.bn = nn.BatchNorm1d(C)
        self.relu = nn.ReLU()
        self.pool = nn.MaxPool1d(kernel_size=P, stride=P) if P >= 2 else None
        self.p = 0.0
        self.drop1 = nn.Dropout(0.0)
        rnn = {"RNN": nn.RNN, "LSTM": nn.LSTM, "GRU": nn.GRU}[shape.cell]
        self.rnn = rnn(input_size=C, hidden_size=H, num_layers=1, batch_first=True,
                       bidirectional=shape.bidirectional)
        self.drop2 = nn.Dropout(0.0)
        self.fc = nn.Linear(shape.directions * H, 1)

    def set_dropout(self, p):
        self.p = self.drop1.p = self.drop2.p = p

    def forward(self, x, masks=None):
        h = self.relu(self.bn(self.conv(x.unsqueeze(1))))
        if self.pool is not None:
            h = self.pool(h)
        h = h * masks[0].div(1 - self.p) if masks else self.drop1(h)
        out, _ = self.rnn(h.transpose(1, 2))
        last = out[:, -1, :]
        last = last * masks[1].div(1 - self.p) if masks else self.drop2(last)
        return self.fc(last)


def make_shape(network, dims):
    cell, bidirectional = NETWORKS[network]
    L, C, K, P, H, *_ = dims
    return engine.NetworkShape(look_back=L, conv_channels=C, kernel_size=K, pool_size=P, rnn_hidden=H,
                               cell=cell, bidirectional=bidirectional)


def flat_parameters(module):
    return torch.cat([p.detach().reshape(-1) for p in module.parameters()]).numpy()


def flat_gradients(module):
    return torch.cat([p.grad.reshape(-1) for p in module.parameters()]).numpy()


def make_pair(shape, seed=0):
    """A torch module and an engine network holding the same parameters."""
    torch.manual_seed(seed)
    module = CnnRnn(shape)
    net = engine.Network(shape)
    net.parameters[:] = flat_parameters(module)
    return module, net


def make_batch(shape, batch, p, seed=1):
    """x, y and, when p > 0, torch's bernoulli draws for both dropouts."""
    g = torch.Generator().manual_seed(seed)
    x = torch.randn(batch, shape.look_back, generator=g)
    y = torch.randn(batch, generator=g)
    if p == 0:
        return x, y, None
    mask1 = torch.empty(batch, shape.conv_channels, shape.steps).bernoulli_(1 - p, generator=g)
    mask2 = torch.empty(batch, shape.directions * shape.rnn_hidden).bernoulli_(1 - p, generator=g)
    return x, y, (mask1, mask2)


def torch_train_step(module, x, y, masks, p):
    module.train()
    module.set_dropout(p)
    module.zero_grad()
    loss = nn.MSELoss()(module(x, masks), y.unsqueeze(1))
    loss.backward()
    return loss.item()


def engine_train_step(net, x, y, masks, p):
    m1, m2 = (masks[0].numpy(), masks[1].numpy()) if masks else (None, None)
    return net.train_batch(x.numpy(), y.numpy(), m1, m2, p)


def assert_per_tensor_close(shape, actual, expected, rtol=RTOL, atol=ATOL):
    """Compares flat arrays tensor by tensor so a failure names the tensor."""
    for name, dims, offset, count in engine.parameter_layout(shape):
        # Batch norm in training mode cancels any constant shift: the conv
        # bias gradient is zero in exact arithmetic, so both sides hold
        # rounding noise of large cancelling terms, judged at the scale of
        # all the gradients instead.
        tolerance = max(atol, 1e-5 * float(np.abs(expected).max())) if name == "conv.bias" else atol
        np.testing.assert_allclose(actual[offset:offset + count], expected[offset:offset + count],
                                   rtol=rtol, atol=tolerance, err_msg=name)


@pytest.mark.parametrize("network", NETWORKS)
def test_parameter_layout_is_torch_parameters_order(network):
    shape = make_shape(network, SHAPES["L7-pool2"])
    module = CnnRnn(shape)
    layout = engine.parameter_layout(shape)
    assert [(name, dims) for name, dims, _, _ in layout] == \
        [(name, tuple(p.shape)) for name, p in module.named_parameters()]
    offsets = np.cumsum([0] + [count for *_, count in layout])
    assert [offset for _, _, offset, _ in layout] == list(offsets[:-1])
    assert engine.Network(shape).parameters.size == offsets[-1]


@pytest.mark.parametrize("network", ["RNN", "BiLSTM"])
def test_pool_ties_route_to_the_first_maximum(network):
    # Zero conv weights make every batch-norm input the conv bias, so the
    # ReLU output is bn.bias > 0 everywhere: each pool window is an exact
    # tie, and which position gets the gradient shows in conv.weight.
    shape = make_shape(network, SHAPES["L13-pool3-k5"])
    module, _ = make_pair(shape)
    with torch.no_grad():
        module.conv.weight.zero_()
        module.bn.bias.uniform_(0.5, 1.0)
    net = engine.Network(shape)
    net.parameters[:] = flat_parameters(module)
    x, y, _ = make_batch(shape, 3, 0.0)

    torch_train_step(module, x, y, None, 0.0)
    engine_train_step(net, x, y, None, 0.0)
    expected = module.conv.weight.grad.numpy().reshape(-1)
    assert np.abs(expected).max() > 1e-3
    # A wrong routing moves whole terms between kernel taps; these gradients
    # are sums of many large terms, so float32 rounding alone reaches ~2e-5.
    np.testing.assert_allclose(net.gradients[:expected.size], expected, rtol=1e-4, atol=ATOL)


@pytest.mark.parametrize("network", ["LSTM", "BiGRU"])
def test_engine_masks_reproduce_nn_dropout(network):
    # The masks follow torch's draws: drop1 (B, C, T) first, then drop2 (B, D*H),
    # each bernoulli_(1 - p) on a fresh tensor, so seeding reproduces nn.Dropout.
    shape = make_shape(network, SHAPES["L13-pool3-k5"])
    module, net = make_pair(shape)
    x, y, _ = make_batch(shape, 4, 0.0)
    p = 0.4

    torch.manual_seed(123)
    expected = torch_train_step(module, x, y, None, p)
    torch.manual_seed(123)
    masks = (torch.empty(4, shape.conv_channels, shape.steps).bernoulli_(1 - p),
             torch.empty(4, shape.directions * shape.rnn_hidden).bernoulli_(1 - p))
    assert engine_train_step(net, x, y, masks, p) == pytest.approx(expected, rel=RTOL)
    assert_per_tensor_close(shape, net.gradients, flat_gradients(module))


@pytest.mark.parametrize("dims", [SHAPES["L7-pool2"], SHAPES["L8-nopool-k1"]], ids=["pool", "nopool"])
@pytest.mark.parametrize("network", ["RNN", "BiLSTM"])
def test_batch_norm_running_statistics(network, dims):
    shape = make_shape(network, dims)
    module, net = make_pair(shape)
    for step in range(2):
        x, y, masks = make_batch(shape, dims[5], 0.2, seed=10 + step)
        torch_train_step(module, x, y, masks, 0.2)
        engine_train_step(net, x, y, masks, 0.2)
        np.testing.assert_allclose(net.running_mean, module.bn.running_mean.numpy(), rtol=RTOL, atol=ATOL)
        np.testing.assert_allclose(net.running_var, module.bn.running_var.numpy(), rtol=RTOL, atol=ATOL)
        assert net.batches_tracked == module.bn.num_batches_tracked.item() == step + 1


def eval_windows_and_forecasts(module, net, shape, count):
    """Running statistics away from their initial 0 and 1, the same in the
    module and the engine's network; `count` random windows and the module's
    evaluation-mode forecasts of them."""
    g = torch.Generator().manual_seed(5)
    with torch.no_grad():
        module.bn.running_mean.normal_(0.0, 0.5, generator=g)
        module.bn.running_var.uniform_(0.5, 2.0, generator=g)
    net.running_mean[:] = module.bn.running_mean.numpy()
    net.running_var[:] = module.bn.running_var.numpy()
    x = torch.randn(count, shape.look_back, generator=g)
    module.eval()
    with torch.no_grad():
        expected = module(x).squeeze(1).numpy()
    return x.numpy(), expected


@pytest.mark.parametrize("network", ["GRU", "BiLSTM"])
def test_one_network_across_changing_batch_sizes(network):
    # The buffers grow with the batch and are re-laid for smaller ones; every
    # call must behave as on a fresh network, gradients included.
    shape = make_shape(network, SHAPES["L13-pool3-k5"])
    module, net = make_pair(shape)
    for step, (batch, p) in enumerate([(2, 0.3), (5, 0.0), (3, 0.3), (1, 0.3)]):
        x, y, masks = make_batch(shape, batch, p, seed=20 + step)
        expected = torch_train_step(module, x, y, masks, p)
        assert engine_train_step(net, x, y, masks, p) == pytest.approx(expected, rel=RTOL, abs=ATOL)
        assert_per_tensor_close(shape, net.gradients, flat_gradients(module))

        module.eval()
        with torch.no_grad():
            expected = module(x).squeeze(1).numpy()
        np.testing.assert_allclose(net.predict(x[:1].numpy()), expected[:1], rtol=RTOL, atol=ATOL)
        np.testing.assert_allclose(net.predict(x.numpy()), expected, rtol=RTOL, atol=ATOL)


@pytest.mark.parametrize("bad", [
    dict(batch=0),
    dict(batch=1, look_back=1),   # batch norm needs two values per channel
    dict(p=1.0),
    dict(p=0.5, masks=None),
], ids=["empty", "single-value", "p=1", "no-masks"])
def test_train_batch_rejects_bad_calls(bad):
    L = bad.get("look_back", 6)
    shape = engine.NetworkShape(look_back=L, conv_channels=2, kernel_size=3, pool_size=1, rnn_hidden=2)
    net = engine.Network(shape)
    B = bad.get("batch", 2)
    masks = bad.get("masks", (np.ones((B, 2, L), np.float32), np.ones((B, 2), np.float32)))
    with pytest.raises(ValueError):
        net.train_batch(np.zeros((B, L), np.float32), np.zeros(B, np.float32), *(masks or (None, None)),
                        bad.get("p", 0.5))


@pytest.mark.parametrize("kwargs", [dict(kernel_size=2), dict(look_back=3, pool_size=4), dict(rnn_hidden=0)])
def test_network_rejects_bad_shapes(kwargs):
    with pytest.raises(ValueError):
        engine.Network(engine.NetworkShape(**kwargs))


def random_gradients(shape, seed):
    """Per-tensor gradients of different scales, the reverse weight_hh zero as in training."""
    rng = np.random.default_rng(seed)
    grads = np.empty(engine.Network(shape).parameters.size, np.float32)
    for name, _, offset, count in engine.parameter_layout(shape):
        scale = 0.0 if name == "rnn.weight_hh_l0_reverse" else 10.0 ** rng.uniform(-3, 0)
        grads[offset:offset + count] = rng.normal(0.0, scale, count)
    return grads


@pytest.mark.parametrize("max_norm", [1e-2, 1e3], ids=["clipping", "no-clipping"])
def test_clip_grad_norm(max_norm):
    shape = make_shape("BiGRU", SHAPES["L7-pool2"])
    module = CnnRnn(shape)
    grads = random_gradients(shape, 0)
    for param, (*_, offset, count) in zip(module.parameters(), engine.parameter_layout(shape)):
        param.grad = torch.from_numpy(grads[offset:offset + count].copy()).reshape(param.shape)

    expected_norm = nn.utils.clip_grad_norm_(module.parameters(), max_norm).item()
    norm = engine.clip_grad_norm(grads, shape, max_norm)

    assert norm == pytest.approx(expected_norm, rel=RTOL)
    assert_per_tensor_close(shape, grads, flat_gradients(module), atol=1e-9)


@pytest.mark.parametrize("kernel_set", engine.supported_kernel_sets())
@pytest.mark.parametrize("max_norm, weight_decay", [(1e-2, 0.0), (1e-2, 1e-2), (1e3, 0.0)],
                         ids=["clipping", "clipping-decay", "no-clipping"])
def test_clipping_folded_into_adam_is_clipping_then_adam(kernel_set, max_norm, weight_decay):
    # The training loop hands the clipping's coefficient to Adam instead of
    # scaling the gradients first: the same bits, step after step.
    shape = make_shape("BiGRU", SHAPES["L7-pool2"])
    params = np.random.default_rng(9).normal(0.0, 0.3, engine.Network(shape).parameters.size).astype(np.float32)
    folded_params, folded_state, state = params.copy(), engine.AdamState(), engine.AdamState()
    for step in range(3):
        grads = random_gradients(shape, step)
        total, coefficient = engine.clip_factor(grads, shape, max_norm, kernel_set)
        folded_grads = grads.copy()
        engine.adam_step(folded_params, folded_grads, folded_state, 1e-2, weight_decay, kernel_set=kernel_set,
                         grad_scale=coefficient)
        assert total == engine.clip_grad_norm(grads, shape, max_norm, kernel_set)
        engine.adam_step(params, grads, state, 1e-2, weight_decay, kernel_set=kernel_set)

        assert (coefficient < 1.0) == (max_norm < 1.0)
        np.testing.assert_array_equal(folded_grads, random_gradients(shape, step))
        for folded, plain in ((folded_params, params), (folded_state.exp_avg, state.exp_avg),
                              (folded_state.exp_avg_sq, state.exp_avg_sq)):
            np.testing.assert_array_equal(folded.view(np.uint32), plain.view(np.uint32))


@pytest.mark.parametrize("lr, weight_decay", [(1e-3, 0.0), (1e-2, 1e-2)])
def test_adam_step_matches_torch_adam(lr, weight_decay):
    shape = make_shape("BiLSTM", SHAPES["L7-pool2"])
    module, net = make_pair(shape)
    params = net.parameters.copy()
    optimizer = torch.optim.Adam(module.parameters(), lr=lr, weight_decay=weight_decay)
    state = engine.AdamState()
    for step in range(3):
        grads = random_gradients(shape, step)
        for param, (*_, offset, count) in zip(module.parameters(), engine.parameter_layout(shape)):
            param.grad = torch.from_numpy(grads[offset:offset + count].copy()).reshape(param.shape)
        optimizer.step()
        engine.adam_step(params, grads, state, lr, weight_decay)

        assert state.step == step + 1
        torch_state = [optimizer.state[p] for p in module.parameters()]
        exp_avg = torch.cat([s["exp_avg"].reshape(-1) for s in torch_state]).numpy()
        exp_avg_sq = torch.cat([s["exp_avg_sq"].reshape(-1) for s in torch_state]).numpy()
        np.testing.assert_allclose(state.exp_avg, exp_avg, rtol=RTOL, atol=1e-12)
        np.testing.assert_allclose(state.exp_avg_sq, exp_avg_sq, rtol=RTOL, atol=1e-15)
        assert_per_tensor_close(shape, params, flat_parameters(module), atol=1e-7)
