"""Every kernel set this CPU runs, against the plain reference set and
against torch: the products with their edges, the batch-of-one product,
whole training steps, the batch and the prepared forward, clipping and Adam."""

import numpy as np
import pytest
import torch

import _moravex_engine as engine
from test_engine_kernels import (NETWORKS, SHAPES, CnnRnn, assert_per_tensor_close, engine_train_step,
                                 eval_windows_and_forecasts, flat_gradients, flat_parameters, make_batch, make_shape,
                                 random_gradients, torch_train_step)

ALL_SETS = ["avx512", "avx2", "reference"]
SUPPORTED = engine.supported_kernel_sets()


def kernel_set_param(name):
    return pytest.param(name, marks=pytest.mark.skipif(name not in SUPPORTED, reason=f"this CPU has no {name}"))


SETS = [kernel_set_param(name) for name in ALL_SETS]

# look_back, conv_channels, kernel_size, pool_size, rnn_hidden, batch, dropout p:
# hidden sizes off the vector widths, batches off the row blocks, a batch of one
ODD_SHAPES = {
    "H10-B7": (12, 5, 3, 2, 10, 7, 0.2),
    "H17-B1": (9, 3, 3, 3, 17, 1, 0.0),
    "H33-B13": (12, 16, 5, 2, 33, 13, 0.3),
    "defaults-B32": (12, 16, 3, 2, 32, 32, 0.1),
    "C40-H9-B2-nopool": (6, 40, 1, 1, 9, 2, 0.0),
}


def test_best_set_is_supported_and_listed_widest_first():
    assert SUPPORTED[-1] == "reference"
    assert engine.best_kernel_set() == SUPPORTED[0]
    assert engine.Network(engine.NetworkShape()).kernel_set == SUPPORTED[0]


@pytest.mark.parametrize("name", ["sse9", "", "AVX2"] + [n for n in ALL_SETS if n not in SUPPORTED])
def test_unknown_or_unsupported_set_is_refused(name):
    if name == "":
        pytest.skip("the empty name means the best set")
    with pytest.raises(ValueError):
        engine.Network(engine.NetworkShape(), name)


# M, N, K: single rows and columns, tails of every row block and vector width;
# the one-row products of a batch of one across whole blocks of 64 columns,
# a narrowed last panel of one vector and of a partial two
ONE_ROW_SHAPES = [(1, 1, 1), (1, 40, 32), (1, 128, 32), (1, 96, 17), (1, 72, 10), (1, 100, 33), (1, 200, 5),
                  (1, 30, 16)]
GEMM_SHAPES = ONE_ROW_SHAPES + [(2, 7, 3), (5, 16, 9), (7, 17, 33), (13, 8, 1), (25, 31, 16), (32, 128, 32),
                                (32, 32, 128), (100, 48, 20), (20, 48, 32), (128, 16, 192)]


@pytest.mark.parametrize("accumulate", [False, True])
@pytest.mark.parametrize("a_transposed, b_transposed", [(False, False), (True, False), (False, True)])
@pytest.mark.parametrize("M, N, K", GEMM_SHAPES)
@pytest.mark.parametrize("kernel_set", SETS)
def test_gemm_matches_numpy(kernel_set, M, N, K, a_transposed, b_transposed, accumulate):
    rng = np.random.default_rng(M * 10_000 + N * 100 + K)
    a = rng.normal(size=(K, M) if a_transposed else (M, K)).astype(np.float32)
    b = rng.normal(size=(N, K) if b_transposed else (K, N)).astype(np.float32)
    c0 = rng.normal(size=(M, N)).astype(np.float32)
    # c lives inside a larger buffer so that a write past its end shows
    guard = np.full(M * N + 64, 7.0, np.float32)
    c = guard[:M * N].reshape(M, N)
    c[:] = c0
    engine.gemm(kernel_set, a, b, c, a_transposed, b_transposed, accumulate)
    op_a = a.T.astype(np.float64) if a_transposed else a.astype(np.float64)
    op_b = b.T.astype(np.float64) if b_transposed else b.astype(np.float64)
    expected = op_a @ op_b + (c0 if accumulate else 0.0)
    np.testing.assert_allclose(c, expected, rtol=1e-5, atol=1e-5 * np.sqrt(K))
    assert np.all(guard[M * N:] == 7.0)


@pytest.mark.parametrize("a_transposed, b_transposed", [(False, False), (True, False), (False, True)])
@pytest.mark.parametrize("M, N, K", GEMM_SHAPES)
@pytest.mark.parametrize("kernel_set", SETS)
def test_product_onto_a_row_is_the_product_onto_that_row_copied(kernel_set, M, N, K, a_transposed, b_transposed):
    # The input projection adds its bias in the product's last step instead
    # of copying it into every row first: the same bits, and nothing written
    # outside C.
    rng = np.random.default_rng(M * 10_000 + N * 100 + K + 1)
    a = rng.normal(size=(K, M) if a_transposed else (M, K)).astype(np.float32)
    b = rng.normal(size=(N, K) if b_transposed else (K, N)).astype(np.float32)
    bias = rng.normal(size=N).astype(np.float32)
    copied = np.tile(bias, (M, 1))
    engine.gemm(kernel_set, a, b, copied, a_transposed, b_transposed, True)
    guard = np.full(M * N + 64, 7.0, np.float32)
    c = guard[:M * N].reshape(M, N)
    engine.gemm(kernel_set, a, b, c, a_transposed, b_transposed, add_row=bias)
    np.testing.assert_array_equal(c.view(np.uint32), copied.view(np.uint32))
    assert np.all(guard[M * N:] == 7.0)


@pytest.mark.parametrize("b_transposed", [False, True])
@pytest.mark.parametrize("_, N, K", ONE_ROW_SHAPES)
@pytest.mark.parametrize("kernel_set", SETS)
def test_one_row_product_is_each_row_of_the_tiled_product(kernel_set, _, N, K, b_transposed):
    # The batch-of-one path sums every column in the order of the row tiles,
    # so the hidden product of a batch of one equals that row of a batch.
    rng = np.random.default_rng(N * 100 + K)
    a = rng.normal(size=(7, K)).astype(np.float32)
    b = rng.normal(size=(N, K) if b_transposed else (K, N)).astype(np.float32)
    c0 = rng.normal(size=(7, N)).astype(np.float32)
    tiled = c0.copy()
    engine.gemm(kernel_set, a, b, tiled, False, b_transposed, True)
    for m in range(7):
        row = c0[m:m + 1].copy()
        engine.gemm(kernel_set, a[m:m + 1], b, row, False, b_transposed, True)
        assert np.array_equal(row[0], tiled[m])


@pytest.mark.parametrize("N, K", [(1, 1), (3, 5), (4, 8), (7, 16), (128, 32), (40, 10), (96, 33)])
@pytest.mark.parametrize("kernel_set", SETS)
def test_gemv_matches_numpy(kernel_set, N, K):
    rng = np.random.default_rng(N * 100 + K)
    w = rng.normal(size=(N, K)).astype(np.float32)
    x = rng.normal(size=K).astype(np.float32)
    y0 = rng.normal(size=N).astype(np.float32)
    y = y0.copy()
    engine.gemv(kernel_set, w, x, y, True)
    np.testing.assert_allclose(y, w.astype(np.float64) @ x + y0, rtol=1e-5, atol=1e-5 * np.sqrt(K))


@pytest.mark.parametrize("M, N, K", [(16, 128, 192), (5, 40, 33), (13, 16, 7), (1, 96, 10), (20, 48, 32),
                                     (8, 30, 12)])
@pytest.mark.parametrize("kernel_set", SETS)
def test_product_with_the_column_sums_of_b_rounds_as_both_apart(kernel_set, M, N, K):
    # d_W_ih^T and the recurrent bias gradients in one pass over d_gates:
    # the product's bits and each column's sum of 0 + the rows in order, or
    # nothing done where the set (or a B it must pack) has no such pass.
    rng = np.random.default_rng(M * 10_000 + N * 100 + K + 2)
    a = rng.normal(size=(M, K)).astype(np.float32)
    b = rng.normal(size=(K, N)).astype(np.float32)
    b[::4] = -0.0
    expected = np.zeros((M, N), np.float32)
    engine.gemm(kernel_set, a, b, expected)
    expected_sums = np.zeros(N, np.float32)
    for row in b:
        expected_sums += row
    guard = np.full(M * N + 64, 7.0, np.float32)
    c = guard[:M * N].reshape(M, N)
    sums_guard = np.full(N + 16, 7.0, np.float32)
    sums = sums_guard[:N]
    done = engine.gemm_column_sums(kernel_set, a, b, c, sums)
    assert done == (kernel_set == "avx512" and N % 16 == 0)
    if done:
        np.testing.assert_array_equal(c.view(np.uint32), expected.view(np.uint32))
        np.testing.assert_array_equal(sums.view(np.uint32), expected_sums.view(np.uint32))
    else:
        assert np.all(c == 7.0) and np.all(sums == 7.0)
    assert np.all(guard[M * N:] == 7.0) and np.all(sums_guard[N:] == 7.0)


# M, N1, K: the default LSTM step's d_h beside its rows of d_seq (H = 32, C = 16),
# the last batch of an epoch (22 rows), every tail of the 8-row tiles, narrower
# inputs, a K off the vector width
@pytest.mark.parametrize("M, N1, K", [(32, 16, 128), (22, 16, 128), (7, 16, 128), (1, 16, 128), (13, 9, 128),
                                      (9, 3, 33), (16, 1, 5)])
@pytest.mark.parametrize("accumulate1", [False, True])
@pytest.mark.parametrize("kernel_set", SETS)
def test_paired_products_round_as_each_apart(kernel_set, M, N1, K, accumulate1):
    # d_h = d_gates W_hh and the step's rows of d_seq [+]= d_gates W_ih in one
    # pass over d_gates: the bits of the two gemms, nothing written outside
    # the outputs, or nothing at all where the set has no such pass.
    rng = np.random.default_rng(M * 10_000 + N1 * 100 + K + 3)
    a = rng.normal(size=(M, K)).astype(np.float32)
    a[:, ::5] = -0.0
    b0 = rng.normal(size=(K, 32)).astype(np.float32)
    b1 = rng.normal(size=(K, N1)).astype(np.float32)
    start1 = rng.normal(size=(M, N1)).astype(np.float32)
    expected0 = np.zeros((M, 32), np.float32)
    engine.gemm(kernel_set, a, b0, expected0)
    expected1 = start1.copy()
    engine.gemm(kernel_set, a, b1, expected1, accumulate=accumulate1)
    guard0 = np.full(M * 32 + 64, 7.0, np.float32)
    guard1 = np.full(M * N1 + 64, 7.0, np.float32)
    c0 = guard0[:M * 32].reshape(M, 32)
    c1 = guard1[:M * N1].reshape(M, N1)
    c1[:] = start1
    done = engine.gemm_pair(kernel_set, a, b0, b1, c0, c1, accumulate1)
    assert done == (kernel_set == "avx512")
    if done:
        np.testing.assert_array_equal(c0.view(np.uint32), expected0.view(np.uint32))
        np.testing.assert_array_equal(c1.view(np.uint32), expected1.view(np.uint32))
    else:
        assert np.all(c0 == 7.0) and np.array_equal(c1, start1)
    assert np.all(guard0[M * 32:] == 7.0) and np.all(guard1[M * N1:] == 7.0)

# C, K, N: the default conv (16 channels, 3 taps, 32 windows of 12), other
# tap counts, columns off the runs and the vector widths, a single column
CONV_SHAPES = [(16, 3, 384), (5, 3, 84), (3, 5, 100), (40, 1, 12), (2, 3, 1), (7, 3, 33)]


def lane_sums(x, dtype=np.float32):
    """Each row's sum over eight lanes of dtype (lane j: the terms i = j mod 8), then the lanes in order."""
    rows, n = x.shape
    x = x.astype(dtype)
    full = n - n % 8
    lanes = np.zeros((rows, 8), dtype)
    for i in range(0, full, 8):
        lanes += x[:, i:i + 8]
    lanes[:, :n - full] += x[:, full:]
    total = np.zeros(rows, dtype)
    for j in range(8):
        total += lanes[:, j]
    return total


@pytest.mark.parametrize("C, K, N", CONV_SHAPES)
@pytest.mark.parametrize("kernel_set", SETS)
def test_conv_loops_round_as_the_product_and_the_sums_they_replace(kernel_set, C, K, N):
    # The conv's forward was the set's gemm onto an output filled with the
    # bias, its bias gradient a lane sum per channel added on: the same bits
    # from the set's own loops, and nothing written outside the output.
    rng = np.random.default_rng(C * 10_000 + K * 1_000 + N)
    cols = rng.normal(size=(K, N)).astype(np.float32)
    cols[:, ::7] = 0.0  # the zero padding of the windows' edges
    weight = rng.normal(size=(C, K)).astype(np.float32)
    bias = rng.normal(size=C).astype(np.float32)
    expected = np.tile(bias[:, None], (1, N))
    engine.gemm(kernel_set, weight, cols, expected, False, False, True)
    guard = np.full(C * N + 64, 7.0, np.float32)
    out = guard[:C * N].reshape(C, N)
    assert engine.conv_forward(kernel_set, cols, weight, bias, out) is None
    np.testing.assert_array_equal(out.view(np.uint32), expected.view(np.uint32))
    assert np.all(guard[C * N:] == 7.0)
    # in training it also takes the batch norm's sums of its output (double
    # lanes in lane_sum's order) as it writes each run of a channel's row
    out[:] = 7.0
    sums = engine.conv_forward(kernel_set, cols, weight, bias, out, sums=True)
    np.testing.assert_array_equal(out.view(np.uint32), expected.view(np.uint32))
    assert np.all(guard[C * N:] == 7.0)
    np.testing.assert_array_equal(sums.view(np.uint64), lane_sums(expected, np.float64).view(np.uint64))

    d_out = rng.normal(size=(C, N)).astype(np.float32)
    d_bias = rng.normal(size=C).astype(np.float32)
    expected_bias = d_bias + lane_sums(d_out)
    engine.row_lane_sums(kernel_set, d_out, d_bias)
    np.testing.assert_array_equal(d_bias.view(np.uint32), expected_bias.view(np.uint32))


# C, K, N: the default conv; several blocks of channels and a tail of n;
# other tap counts; shapes the sets' vectors leave to the gemm (channels off
# the vector width, more taps than they hold)
CONV_WEIGHT_SHAPES = [(16, 3, 384), (32, 3, 100), (8, 5, 37), (24, 1, 16), (48, 3, 7), (16, 9, 40), (5, 3, 64)]


@pytest.mark.parametrize("C, K, N", CONV_WEIGHT_SHAPES)
@pytest.mark.parametrize("kernel_set", SETS)
def test_conv_weight_gradient_on_columns_rounds_as_the_gemm(kernel_set, C, K, N):
    # Sixteen (or eight) channels' sums of a tap in one vector, d_out's blocks
    # transposed in registers: each element still sums its products in the
    # order of n onto the gradient, as the gemm did. Where the set does not
    # cover the shape it writes nothing and the gemm runs instead.
    rng = np.random.default_rng(C * 10_000 + K * 1_000 + N)
    d_out = rng.normal(size=(C, N)).astype(np.float32)
    cols = rng.normal(size=(K, N)).astype(np.float32)
    cols[:, ::5] = 0.0
    start = rng.normal(size=(C, K)).astype(np.float32)
    expected = start.copy()
    engine.gemm(kernel_set, d_out, cols, expected, False, True, True)
    d_weight = start.copy()
    covered = engine.conv_weight_gradient(kernel_set, d_out, cols, d_weight)
    assert covered == (kernel_set != "reference" and C % engine.vector_width(kernel_set) == 0 and K <= 8)
    if covered:
        np.testing.assert_array_equal(d_weight.view(np.uint32), expected.view(np.uint32))
    else:
        np.testing.assert_array_equal(d_weight, start)


def make_pair_with(shape, kernel_set, seed=0):
    torch.manual_seed(seed)
    module = CnnRnn(shape)
    net = engine.Network(shape, kernel_set)
    net.parameters[:] = flat_parameters(module)
    return module, net


# the small shapes of the engine's own tests and the odd ones of this file
ALL_SHAPES = {**SHAPES, **ODD_SHAPES}


@pytest.mark.parametrize("dims", ALL_SHAPES.values(), ids=ALL_SHAPES.keys())
@pytest.mark.parametrize("network", NETWORKS)
@pytest.mark.parametrize("kernel_set", SETS)
def test_train_batch_matches_autograd_and_reference(kernel_set, network, dims):
    shape = make_shape(network, dims)
    module, net = make_pair_with(shape, kernel_set)
    _, reference = make_pair_with(shape, "reference")
    *_, batch, p = dims
    x, y, masks = make_batch(shape, batch, p)

    expected_loss = torch_train_step(module, x, y, masks, p)
    loss = engine_train_step(net, x, y, masks, p)
    reference_loss = engine_train_step(reference, x, y, masks, p)

    assert loss == pytest.approx(expected_loss, rel=1e-5, abs=1e-6)
    assert loss == pytest.approx(reference_loss, rel=1e-5, abs=1e-6)
    assert_per_tensor_close(shape, net.gradients, flat_gradients(module))
    assert_per_tensor_close(shape, net.gradients, reference.gradients)


@pytest.mark.parametrize("dims", ALL_SHAPES.values(), ids=ALL_SHAPES.keys())
@pytest.mark.parametrize("network", NETWORKS)
@pytest.mark.parametrize("kernel_set", SETS)
def test_forwards_match_the_eval_forward_of_torch(kernel_set, network, dims):
    # The batch forward, one-row batches (the gemv) and the prepared
    # batch-of-one forward of the recursive forecasts (the one-row gemm).
    shape = make_shape(network, dims)
    module, net = make_pair_with(shape, kernel_set)
    x, expected = eval_windows_and_forecasts(module, net, shape, dims[5] + 2)
    np.testing.assert_allclose(net.predict(x), expected, rtol=1e-5, atol=1e-6)
    np.testing.assert_allclose([net.predict(w[None])[0] for w in x], expected, rtol=1e-5, atol=1e-6)
    prepared_forward = engine.PreparedForward(net)
    prepared = [prepared_forward.predict(w) for w in x]
    np.testing.assert_allclose(prepared, expected, rtol=1e-5, atol=1e-6)
    # the same on every rerun and every rebuild
    assert [prepared_forward.predict(w) for w in x] == prepared
    assert [engine.PreparedForward(net).predict(w) for w in x] == prepared


@pytest.mark.parametrize("dims", ALL_SHAPES.values(), ids=ALL_SHAPES.keys())
@pytest.mark.parametrize("network", NETWORKS)
def test_prepared_forward_is_a_row_of_the_batch_forward(network, dims):
    # Both run the same layers, and the one-row gemm sums every column as the
    # gemm sums a batch's rows. Only the reference set also multiplies and adds
    # the conv's taps apart in its gemm, as the window's conv does; the vector
    # sets fuse them there.
    shape = make_shape(network, dims)
    module, net = make_pair_with(shape, "reference")
    x, _ = eval_windows_and_forecasts(module, net, shape, 9)
    prepared = engine.PreparedForward(net)
    assert np.array_equal([prepared.predict(w) for w in x], net.predict(x))


@pytest.mark.parametrize("network", ["LSTM", "BiGRU", "RNN"])
def test_prepared_forward_keeps_the_weights_it_was_built_with(network):
    # Built once per recursive run: a later change of the network's weights
    # or running statistics reaches only a prepared forward built after it.
    shape = make_shape(network, ODD_SHAPES["H17-B1"])
    module, net = make_pair_with(shape, SUPPORTED[0])
    window = np.linspace(-1.0, 1.0, shape.look_back, dtype=np.float32)
    before = engine.PreparedForward(net)
    old = before.predict(window)
    net.parameters[:] = net.parameters * 0.5
    net.running_var[:] = 2.0
    after = engine.PreparedForward(net)
    assert before.predict(window) == old
    assert after.predict(window) != old
    np.testing.assert_allclose(after.predict(window), net.predict(window[None])[0], rtol=1e-5, atol=1e-6)


def clip_and_adam_run(shape, kernel_set):
    """Three steps of clipping and Adam with one set: norms, parameters, moments."""
    size = engine.Network(shape).parameters.size
    params = np.random.default_rng(0).normal(size=size).astype(np.float32)
    state = engine.AdamState()
    norms = []
    for step in range(3):
        grads = random_gradients(shape, step)
        norms.append(engine.clip_grad_norm(grads, shape, 0.05, kernel_set))
        engine.adam_step(params, grads, state, 1e-2, 1e-3, kernel_set=kernel_set)
    return norms, params, state.exp_avg.copy(), state.exp_avg_sq.copy()


@pytest.mark.parametrize("kernel_set", SETS)
def test_clip_and_adam_are_bit_identical_to_the_reference(kernel_set):
    # Both sum in the same order and fuse only where asked, so any difference is a fault.
    shape = make_shape("BiLSTM", ODD_SHAPES["H10-B7"])
    own = clip_and_adam_run(shape, kernel_set)
    reference = clip_and_adam_run(shape, "reference")
    assert own[0] == reference[0]
    for got, want in zip(own[1:], reference[1:]):
        assert np.array_equal(got, want)


# network, shape, batch, dropout p, seed of the first batch
TRAINING_RUNS = [
    ("RNN", SHAPES["L13-pool3-k5"], 4, 0.25, 30),
    ("BiGRU", SHAPES["L13-pool3-k5"], 4, 0.25, 30),
    ("BiLSTM", SHAPES["L13-pool3-k5"], 4, 0.25, 30),
    ("LSTM", ODD_SHAPES["defaults-B32"], 32, 0.1, 40),
]


@pytest.mark.parametrize("network, dims, batch, p, seed", TRAINING_RUNS, ids=[r[0] for r in TRAINING_RUNS])
@pytest.mark.parametrize("kernel_set", SETS)
def test_training_steps_match_torch(kernel_set, network, dims, batch, p, seed):
    # forward, backward, clip and Adam together, the per-batch work of a training loop
    shape = make_shape(network, dims)
    module, net = make_pair_with(shape, kernel_set)
    optimizer = torch.optim.Adam(module.parameters(), lr=5e-3, weight_decay=1e-3)
    state = engine.AdamState()
    for step in range(3):
        x, y, masks = make_batch(shape, batch, p, seed=seed + step)
        torch_train_step(module, x, y, masks, p)
        expected_norm = torch.nn.utils.clip_grad_norm_(module.parameters(), 0.5).item()
        optimizer.step()

        engine_train_step(net, x, y, masks, p)
        norm = engine.clip_grad_norm(net.gradients, shape, 0.5, kernel_set)
        engine.adam_step(net.parameters, net.gradients, state, 5e-3, 1e-3, kernel_set=kernel_set)

        assert norm == pytest.approx(expected_norm, rel=1e-5)
        assert_per_tensor_close(shape, net.parameters, flat_parameters(module))


def test_the_developers_switch_picks_the_set_of_a_forecasting_call(capsys):
    import Moravex
    t = np.arange(200)
    data = 10 + np.sin(t * 0.3)
    options = {"epochs": 2, "figflag": False}
    runs = {name: Moravex.Moravex(data, dict(options, _kernelSet=name))[4]["train_losses"] for name in SUPPORTED}
    default = Moravex.Moravex(data, dict(options))[4]["train_losses"]
    capsys.readouterr()
    assert runs[SUPPORTED[0]] == default
    for losses in runs.values():
        np.testing.assert_allclose(losses, default, rtol=2e-4)
    for bad in ["sse9"] + [n for n in ALL_SETS if n not in SUPPORTED]:
        with pytest.raises(ValueError):
            Moravex.Moravex(data, dict(options, _kernelSet=bad))


@pytest.mark.parametrize("kernel_set", SETS)
def test_gate_activations_stay_near_the_exact_functions(kernel_set):
    # A dense grid over the whole range, both clamps and the tiny-input branch of tanh.
    x = np.concatenate([np.linspace(-30, 30, 600_001), [0.0, 1e-5, -1e-5, 3e-4, 5e-4, -5e-4]]).astype(np.float32)
    sigmoid, tanh = engine.gate_activations(kernel_set, x)
    exact = x.astype(np.float64)
    np.testing.assert_allclose(sigmoid, 1 / (1 + np.exp(-exact)), rtol=0, atol=2e-7)
    np.testing.assert_allclose(tanh, np.tanh(exact), rtol=3e-7, atol=4e-7)
    small = np.abs(exact) < 1
    np.testing.assert_allclose(tanh[small], np.tanh(exact[small]), rtol=3e-7, atol=0)
    assert np.all(sigmoid[x < -17] < 1e-7) and np.all(sigmoid[x > 16] == 1.0)
    nan_sigmoid, nan_tanh = engine.gate_activations(kernel_set, np.array([np.nan] * 9, np.float32))
    assert np.isnan(nan_sigmoid).all() and np.isnan(nan_tanh).all()


@pytest.mark.parametrize("kernel_set", SETS)
def test_gate_vectors_round_as_the_scalar_tail(kernel_set):
    # Whole vectors and the tail of a run take different code; each value
    # must come out the same either way (a one-value run is all tail).
    rng = np.random.default_rng(3)
    # Compared as bits: -0 and each NaN's sign and payload come out as the tail's too. The
    # special values lead, on the whole vectors, and end the run, in its tail.
    clamps = [15.7243833541870117, 7.99881172180175781]
    special = np.array([0.0, -0.0, 1e-5, -3e-4, 5e-4, 7.9, -8.1, 15.7, -16.0, np.inf, -np.inf, *clamps,
                        *np.negative(clamps), np.nan, -np.nan, np.nan], np.float32)
    special[-1] = np.array([0xFFC0_1234], np.uint32).view(np.float32)[0]  # a quiet NaN with a sign and a payload
    x = np.concatenate([special, rng.normal(0, 6, 2000), special[-6:]]).astype(np.float32)
    sigmoid, tanh = engine.gate_activations(kernel_set, x)
    tail = [engine.gate_activations(kernel_set, x[i:i + 1]) for i in range(x.size)]
    bits = lambda values: np.asarray(values, np.float32).view(np.uint32)
    np.testing.assert_array_equal(bits(sigmoid), bits([s[0] for s, _ in tail]))
    np.testing.assert_array_equal(bits(tanh), bits([t[0] for _, t in tail]))


# The two vector sets sum, fuse and round alike, so a whole call trains the
# same to the bit on either; hidden sizes below, between and off their
# vector widths put units on the whole-vector kernels of one set and the
# plain tail of the other.
@pytest.mark.skipif(not {"avx512", "avx2"} <= set(SUPPORTED), reason="needs both vector sets")
@pytest.mark.parametrize(
    "options",
    [
        {},
        {"rnnHidden": 20, "dropoutProb": 0.3, "batchSize": 24},
        {"networkType": "BiGRU", "rnnHidden": 10, "convChannels": 5, "poolSize": 3},
        {"networkType": "RNN", "poolSize": 1, "kernelSize": 5, "rnnHidden": 12, "shuffle": False},
    ],
    ids=["LSTM", "LSTM-H20", "BiGRU-H10", "RNN-nopool"],
)
def test_vector_sets_train_to_the_same_bits(capsys, options):
    import Moravex
    t = np.arange(240)
    data = 10 + 3 * np.sin(t * 0.3) + np.random.default_rng(8).normal(0, 0.3, t.size)
    runs = [Moravex.Moravex(data, dict(options, epochs=4, figflag=False, _kernelSet=name))
            for name in ("avx512", "avx2")]
    capsys.readouterr()
    (test_a, train_a, val_a, _, info_a), (test_b, train_b, val_b, _, info_b) = runs
    assert info_a["train_losses"] == info_b["train_losses"]
    assert info_a["val_losses"] == info_b["val_losses"]
    for got, want in ((test_a, test_b), (train_a, train_b), (val_a, val_b)):
        np.testing.assert_array_equal(got, want)
