"""Per-epoch training time: the fused engine against the eager PyTorch loop
(the same pipeline with the developers' switch "_torchLoop", torch's default
thread count), side by side, on the same data and options.

The per-epoch cost is the difference of two runs of different lengths
divided by the difference of their epoch counts, so set-up and prediction
drop out.

For the default LSTM it also prints the floating-point work of one training
step computed from the shapes, the rate the engine achieves on it, and the
FMA peak of one core measured in the same run; on a CPU with AVX-512 the
engine is also run with its AVX2 kernels forced (developers' switch
"_kernelSet")."""
import math

import Moravex
from _measure import run_call

try:
    import _moravex_engine as engine_check
except ImportError:  # the check module is optional
    engine_check = None

SHORT, LONG = 2, 10
REPEATS = 3  # the best of three of each length, against noise from other processes


def per_epoch(module, points, options):
    base = dict(options, figflag=False, patience=10**6, learnRateSchedule="none")
    short = min(run_call(module, points, dict(base, epochs=SHORT))["seconds"] for _ in range(REPEATS))
    longs = [run_call(module, points, dict(base, epochs=LONG)) for _ in range(REPEATS)]
    long = min(run["seconds"] for run in longs)
    return (long - short) / (LONG - SHORT), max(run["peak_mb"] for run in longs)


def step_flops(B=32, L=12, C=16, K=3, P=2, H=32, G=4):
    """Multiply-adds count two: the six recurrent products, conv and head, forward and backward."""
    S, GH = L // P, G * H
    recurrent = 2 * (S * B * C * GH + (S - 1) * B * H * GH) * 3  # forward, d_input side, weight side
    conv = 2 * B * L * C * K * 2
    head = 2 * B * H * 3
    return recurrent + conv + head


def batches_per_epoch(points, look_back=12, batch=32):
    train_idx, _, _ = Moravex._split_indices(points - look_back, 0.8, 0.15)
    return math.ceil(len(train_idx) / batch)


def main():
    print(f"{'network':8} {'points':>7} {'engine ms/epoch':>16} {'torch ms/epoch':>15} {'ratio':>7} "
          f"{'engine peak MB':>15} {'torch peak MB':>14}")
    kernel_sets = engine_check.supported_kernel_sets() if engine_check else []
    variants = [("", {})] + ([(" avx2", {"_kernelSet": "avx2"})] if "avx512" in kernel_sets else [])
    lstm_epochs = {}
    for network in ("LSTM", "BiGRU"):
        for points in (1_000, 10_000):
            options = {"networkType": network}
            torch_path, torch_mb = per_epoch("Moravex", points, dict(options, _torchLoop=True))
            for label, switch in variants:
                engine, engine_mb = per_epoch("Moravex", points, dict(options, **switch))
                if network == "LSTM":
                    lstm_epochs[(points, label)] = engine
                print(f"{(network + label):8} {points:>7} {engine * 1e3:>16.2f} {torch_path * 1e3:>15.2f} "
                      f"{torch_path / engine:>6.1f}x {engine_mb:>15.0f} {torch_mb:>14.0f}")

    flops = step_flops()
    print(f"\ndefault LSTM, one training step of 32 windows: {flops / 1e6:.2f} MFLOP")
    for (points, label), seconds in lstm_epochs.items():
        batches = batches_per_epoch(points)
        per_step = seconds / batches
        print(f"  {points:>6} points{label}: {batches} steps per epoch, {per_step * 1e6:.0f} us per step with "
              f"validation and host side, {flops / per_step * 1e-9:.1f} GFLOP/s")
    if engine_check:
        peaks = ", ".join(f"{s} {engine_check.fma_peak(s):.1f} GFLOP/s" for s in kernel_sets if s != "reference")
        print(f"  FMA peak of one core: {peaks}")


if __name__ == "__main__":
    main()
