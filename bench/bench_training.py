"""Per-epoch training time: the fused engine against the eager PyTorch loop
(the same pipeline with the developers' switch "_torchLoop", torch's default
thread count), side by side, on the same data and options.

The per-epoch cost is the difference of two runs of different lengths
divided by the difference of their epoch counts, so set-up and prediction
drop out.

Per step (an epoch's time over its batches of 32 windows, validation and
host side included) it is also shown as a multiple of the step's floor
measured in the same run (_floor.py: the FLOPs at the FMA peak plus the
gate activations); on a CPU with AVX-512 the engine is also run with its
AVX2 kernels forced (developers' switch "_kernelSet"). The eager loop runs
with torch's default thread count, unpinned: pinning this bench to one core
would squeeze those threads onto it."""
import math

import Moravex
from _measure import run_call

try:
    import _moravex_engine as engine_check
    from _floor import fma_peak, step_floor
except ImportError:  # the check module is optional
    engine_check = None

SHORT, LONG = 2, 10
REPEATS = 3  # the best of three of each length, against noise from other processes
TORCH_REPEATS = 5  # torch's threads suffer most from a busy machine


def per_epoch(module, points, options, repeats):
    base = dict(options, figflag=False, patience=10**6, learnRateSchedule="none")
    short = min(run_call(module, points, dict(base, epochs=SHORT))["seconds"] for _ in range(repeats))
    longs = [run_call(module, points, dict(base, epochs=LONG)) for _ in range(repeats)]
    long = min(run["seconds"] for run in longs)
    return (long - short) / (LONG - SHORT), max(run["peak_mb"] for run in longs)


def batches_per_epoch(points, look_back=12, batch=32):
    train_idx, _, _ = Moravex._split_indices(points - look_back, 0.8, 0.15)
    return math.ceil(len(train_idx) / batch)


def main():
    kernel_sets = engine_check.supported_kernel_sets() if engine_check else []
    variants = [("", {})] + ([(" avx2", {"_kernelSet": "avx2"})] if "avx512" in kernel_sets else [])
    floors = {}
    if engine_check:
        for label, switch in variants:
            kernel_set = switch.get("_kernelSet", engine_check.best_kernel_set())
            peak = fma_peak(kernel_set)[0]
            for network, cell, bidirectional in (("LSTM", "LSTM", False), ("BiGRU", "GRU", True)):
                floors[(network, label)] = step_floor(kernel_set, cell, bidirectional, peak=peak)[0]
            print(f"{kernel_set}: FMA peak {peak:.1f} GFLOP/s; step floor LSTM {floors[('LSTM', label)] * 1e6:.1f} us, "
                  f"BiGRU {floors[('BiGRU', label)] * 1e6:.1f} us")
    print(f"\n{'network':8} {'points':>7} {'engine ms/epoch':>16} {'torch ms/epoch':>15} {'ratio':>7} "
          f"{'us/step':>8} {'x floor':>8} {'engine peak MB':>15} {'torch peak MB':>14}")
    for network in ("LSTM", "BiGRU"):
        for points in (1_000, 10_000):
            options = {"networkType": network}
            torch_path, torch_mb = per_epoch("Moravex", points, dict(options, _torchLoop=True), TORCH_REPEATS)
            steps = batches_per_epoch(points)
            for label, switch in variants:
                engine, engine_mb = per_epoch("Moravex", points, dict(options, **switch), REPEATS)
                per_step = engine / steps
                floor = f"{per_step / floors[(network, label)]:>7.2f}x" if floors else f"{'-':>8}"
                print(f"{(network + label):8} {points:>7} {engine * 1e3:>16.2f} {torch_path * 1e3:>15.2f} "
                      f"{torch_path / engine:>6.1f}x {per_step * 1e6:>8.1f} {floor} {engine_mb:>15.0f} "
                      f"{torch_mb:>14.0f}")
    print("\nus/step: an epoch's time over its steps of 32 windows, validation and host side included; "
          "x floor: that against the step's floor (bench_engine_step.py)")


if __name__ == "__main__":
    main()
