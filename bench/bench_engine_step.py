"""The fused engine's own per-call costs, per kernel set this CPU runs (via
the private check module), measured against the core's limit.

The limit first: each set's FMA throughput for every count of independent
chains it offers (the peak needs the FMA latency times the FMA pipes of
chains: found by trying), and the floor of one training step of B=32
windows, its FLOPs at that peak plus its gate activations timed the same
way (see _floor.py). Then one training step of the default LSTM and of the
BiGRU (train_batch, clipping and Adam, timed inside C++) as a multiple of
that floor, a 150-window prediction (a validation pass) and a one-window
batch (both through the interpreter, as the pipeline calls them), the
prepared batch-of-one forward of the recursive forecasts (PreparedForward,
timed inside C++), and the GFLOP/s of the recurrent products of the
default LSTM against the peak (in the forms each set runs them: d_seq apart,
or in rows beside each step's d_h where the set pairs the two). Best of
several runs, the machine being shared: pin it to one core (taskset -c N)
and repeat."""
import time

import numpy as np

import _moravex_engine as engine
from _floor import fma_peak, step_floor

B, REPEATS = 32, 7


def best_us(fn, calls):
    times = []
    for _ in range(REPEATS):
        start = time.perf_counter()
        for _ in range(calls):
            fn()
        times.append((time.perf_counter() - start) / calls)
    return min(times) * 1e6


def step_costs(cell, bidirectional, kernel_set):
    shape = engine.NetworkShape(cell=cell, bidirectional=bidirectional)
    net = engine.Network(shape, kernel_set)
    rng = np.random.default_rng(0)
    net.parameters[:] = rng.normal(0, 0.2, net.parameters.size)
    x = rng.normal(size=(B, 12)).astype(np.float32)
    y = rng.normal(size=B).astype(np.float32)
    mask1 = (rng.random((B, 16, shape.steps)) > 0.1).astype(np.float32)
    mask2 = (rng.random((B, shape.directions * 32)) > 0.1).astype(np.float32)
    step = net.time_train_step(x, y, mask1, mask2, 0.1) * 1e6
    x_val = rng.normal(size=(150, 12)).astype(np.float32)
    window = x_val[0]
    prepared = net.time_prepared_forward(window) * 1e6
    one = x_val[:1]
    return step, best_us(lambda: net.predict(x_val), 300), best_us(lambda: net.predict(one), 5000), prepared


def recurrent_products(S=6, C=16, H=32, G=4):
    """(name, M, N, K, A transposed, runs(set), steps) of the products of one LSTM step, in the forms the
    sets run them; N a pair (N0, N1) for the paired product."""
    GH = G * H
    every = lambda kernel_set: True
    # an input of C channels that fits one of the set's vectors has its d_W_ih
    # computed as the transpose (see recurrent_layer.cpp)
    fits = lambda kernel_set: C <= engine.vector_width(kernel_set)
    # a set with the paired product runs each step's d_h beside its rows of d_seq
    def pairs(kernel_set):
        a, b0, b1 = np.zeros((B, GH), np.float32), np.zeros((GH, H), np.float32), np.zeros((GH, C), np.float32)
        return engine.gemm_pair(kernel_set, a, b0, b1, np.zeros((B, H), np.float32), np.zeros((B, C), np.float32))
    apart = lambda kernel_set: not pairs(kernel_set)
    return [("input projection", S * B, GH, C, False, every, 1), ("hidden, per step", B, GH, H, False, every, S - 1),
            ("d_h, per step", B, H, GH, False, apart, S - 1), ("d_seq", S * B, C, GH, False, apart, 1),
            ("d_h | d_seq rows, per step", B, (H, C), GH, False, pairs, S - 1),
            ("d_seq rows, first step", B, C, GH, False, pairs, 1),
            ("d_W_ih = d_G^T X", GH, C, S * B, True, lambda kernel_set: not fits(kernel_set), 1),
            ("d_W_ih^T = X^T d_G", C, GH, S * B, True, fits, 1),
            ("d_W_hh = d_G^T H", GH, H, (S - 1) * B, True, every, 1)]


def main():
    sets = engine.supported_kernel_sets()
    print(f"kernel sets on this CPU: {', '.join(sets)} (the engine picks {engine.best_kernel_set()})")

    print("\nFMA throughput of one core, GFLOP/s, by independent chains")
    peaks = {}
    for s in sets:
        peak, chains, rates = fma_peak(s)
        peaks[s] = peak
        print(f"  {s:10} " + " ".join(f"{c}:{r:.0f}" for c, r in rates.items()) +
              f"  -> peak {peak:.1f} with {chains} chains")

    print(f"\n{'network':8} {'kernels':10} {'floor us':>9} {'(FLOPs':>7} {'+ gates)':>8} {'step us':>8} "
          f"{'x floor':>8} {'predict(150) us':>16} {'predict(1) us':>14} {'prepared us':>12}")
    for cell, bidirectional, label in (("LSTM", False, "LSTM"), ("GRU", True, "BiGRU")):
        for kernel_set in sets:
            floor, products, gates = step_floor(kernel_set, cell, bidirectional, peak=peaks[kernel_set])
            step, predict, one, prepared = step_costs(cell, bidirectional, kernel_set)
            print(f"{label:8} {kernel_set:10} {floor * 1e6:>9.1f} {products * 1e6:>7.1f} {gates * 1e6:>8.1f} "
                  f"{step:>8.1f} {step / (floor * 1e6):>7.2f}x {predict:>16.1f} {one:>14.2f} {prepared:>12.2f}")

    print("\nrecurrent products of one default LSTM step, GFLOP/s (and the share of the peak), in the forms "
          "each set runs them (one of the two forms of d_W_ih; d_seq apart or beside each step's d_h)")
    products = recurrent_products()
    print(f"{'product':26} {'M x N x K':>14} " + " ".join(f"{s:>16}" for s in sets))
    total_flops, total_seconds = {s: 0.0 for s in sets}, {s: 0.0 for s in sets}
    for name, M, N, K, transposed, runs, steps in products:
        width = sum(N) if isinstance(N, tuple) else N
        flops = 2.0 * M * width * K * steps
        cells = []
        for s in sets:
            if not runs(s):
                cells.append(f"{'-':>16}")
                continue
            if isinstance(N, tuple):
                rate = engine.gemm_pair_gflops(s, M, N[0], N[1], K)
            else:
                rate = engine.gemm_gflops(s, M, N, K, transposed)
            total_flops[s] += flops
            total_seconds[s] += flops / (rate * 1e9)
            cells.append(f"{rate:>9.1f} ({rate / peaks[s]:>4.0%})")
        shape = f"{M}x{'+'.join(map(str, N)) if isinstance(N, tuple) else N}x{K}"
        print(f"{name:26} {shape:>14} " + " ".join(cells))
    total = max(total_flops.values())
    print(f"{'all of them':26} {f'{total / 1e6:.2f} MFLOP':>14} " +
          " ".join(f"{total_flops[s] / total_seconds[s] * 1e-9:>9.1f} "
                   f"({total_flops[s] / total_seconds[s] * 1e-9 / peaks[s]:>4.0%})" for s in sets))

if __name__ == "__main__":
    main()
