"""The floor of one training step on this core, for bench_engine_step and
bench_training: the step's floating-point work (the recurrent products,
conv and head, forward and backward; multiply-adds count two) at the FMA
peak of the kernel set, plus the forward's gate activations (sigmoid and
tanh, which are not multiply-adds alone) timed as the set computes them.

Both are measured the same way, best of bursts on registers or
L1-resident buffers: the peak by trying counts of independent FMA chains
(enough of them cover the FMA latency times the FMA pipes; the count is
found, not assumed), the activations as the set's gate kernel on the
step's (B, H) blocks."""
import _moravex_engine as engine

GATES = {"RNN": 1, "LSTM": 4, "GRU": 3}


def fma_peak(kernel_set):
    """(GFLOP/s, chains, {chains: GFLOP/s}) of the best chain count."""
    rates = engine.fma_rates(kernel_set)
    chains = max(rates, key=rates.get)
    return rates[chains], chains, rates


def step_flops(cell="LSTM", bidirectional=False, B=32, L=12, C=16, K=3, P=2, H=32):
    """The forward direction runs over the S steps after pooling, the reverse
    one over the last step alone; each product is done three times: forward,
    input gradient and weight gradient."""
    S, GH = L // P, GATES[cell] * H
    recurrent = 2 * (S * B * C * GH + (S - 1) * B * H * GH) * 3
    if bidirectional:
        recurrent += 2 * B * C * GH * 3
    conv = 2 * B * L * C * K * 2
    head = 2 * B * H * (2 if bidirectional else 1) * 3
    return recurrent + conv + head


def gate_steps(bidirectional=False, L=12, P=2):
    return L // P + (1 if bidirectional else 0)


def step_floor(kernel_set, cell="LSTM", bidirectional=False, B=32, H=32, peak=None):
    """(floor seconds, product seconds, activation seconds) of one step of B windows."""
    peak = peak or fma_peak(kernel_set)[0]
    products = step_flops(cell, bidirectional, B=B, H=H) / (peak * 1e9)
    activations = engine.gate_seconds(kernel_set, cell, B, H) * gate_steps(bidirectional)
    return products + activations, products, activations
