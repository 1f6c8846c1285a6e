"""Per-epoch training time: the fused engine against the eager PyTorch loop
(the same pipeline with the developers' switch "_torchLoop", torch's default
thread count), side by side, on the same data and options.

The per-epoch cost is the difference of two runs of different lengths
divided by the difference of their epoch counts, so set-up and prediction
drop out."""
from _measure import run_call

SHORT, LONG = 2, 10
REPEATS = 3  # the best of three of each length, against noise from other processes


def per_epoch(module, points, options):
    base = dict(options, figflag=False, patience=10**6, learnRateSchedule="none")
    short = min(run_call(module, points, dict(base, epochs=SHORT))["seconds"] for _ in range(REPEATS))
    longs = [run_call(module, points, dict(base, epochs=LONG)) for _ in range(REPEATS)]
    long = min(run["seconds"] for run in longs)
    return (long - short) / (LONG - SHORT), max(run["peak_mb"] for run in longs)


def main():
    print(f"{'network':8} {'points':>7} {'engine ms/epoch':>16} {'torch ms/epoch':>15} {'ratio':>7} "
          f"{'engine peak MB':>15} {'torch peak MB':>14}")
    for network in ("LSTM", "BiGRU"):
        for points in (1_000, 10_000):
            options = {"networkType": network}
            engine, engine_mb = per_epoch("Moravex", points, options)
            torch_path, torch_mb = per_epoch("Moravex", points, dict(options, _torchLoop=True))
            print(f"{network:8} {points:>7} {engine * 1e3:>16.2f} {torch_path * 1e3:>15.2f} "
                  f"{torch_path / engine:>6.1f}x {engine_mb:>15.0f} {torch_mb:>14.0f}")


if __name__ == "__main__":
    main()
