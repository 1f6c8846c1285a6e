"""backtest's spread of (series, cut-off) pairs over the workers, against
Moravexmany's spread of series, at the same number of forecasting calls:
100 series of 1,000 points with 4 cut-offs (refit, 24 steps, levels 80 and
95) against 400 series of 1,000 points, 60 epochs each call. Each
efficiency is the rate on the embedded cluster of 8 workers, end to end
including its start-up, over 8 times the rate of a plain loop of the same
calls in one process (for backtest: the forecaster on the series cut at the
cut-off, then Moravexahead). Every run in a fresh process."""
import json
import subprocess
import sys

SERIES, POINTS, EPOCHS, WINDOWS, HORIZON, WORKERS = 100, 1_000, 60, 4, 24, 8

CHILD = r"""
import contextlib, io, json, sys, time, warnings
import numpy as np
from Moravex import Moravex
from Moravexahead import Moravexahead
from Moravexmany import Moravexmany, backtest

mode, series, points, epochs, windows, horizon, workers = sys.argv[1], *(int(a) for a in sys.argv[2:8])
t = np.arange(points)
data = {f"s{i}": 50 + 10 * np.sin(2 * np.pi * t / 24) + 0.01 * t + np.random.default_rng(i).normal(0, 1.5, points)
        for i in range(series)}
options = {"epochs": epochs, "patience": 1000}
levels = [80, 95]
cutoffs = [points - horizon * (windows - j) for j in range(windows)]

if __name__ == "__main__":
    start = time.perf_counter()
    if mode == "loop-backtest":
        for values in data.values():
            for cutoff in cutoffs:
                with contextlib.redirect_stdout(io.StringIO()), warnings.catch_warnings():
                    warnings.simplefilter("ignore")
                    *_, model, info = Moravex(values[:cutoff], dict(options, figflag=False))
                    Moravexahead(model, info, horizon, levels)
    elif mode == "loop-many":
        for values in data.values():
            with contextlib.redirect_stdout(io.StringIO()):
                Moravex(values, dict(options, figflag=False))
    elif mode == "backtest":
        _, summary = backtest(data, options, horizon=horizon, n_windows=windows, level=levels, workers=workers,
                              progress=False)
        assert (summary["status"] == "ok").all(), summary["error"].unique()
    else:
        _, summary = Moravexmany(data, options, workers=workers, progress=False)
        assert (summary["status"] == "ok").all()
    print(json.dumps({"seconds": time.perf_counter() - start}))
"""


def run(mode, series, workers=1):
    done = subprocess.run([sys.executable, "-c", CHILD, mode, str(series), str(POINTS), str(EPOCHS), str(WINDOWS),
                           str(HORIZON), str(workers)], capture_output=True, text=True, check=True)
    return json.loads(done.stdout.strip().splitlines()[-1])["seconds"]


def main():
    calls = SERIES * WINDOWS
    print(f"{calls} forecasting calls of {POINTS} points, {EPOCHS} epochs; {WORKERS} workers, start-up included")
    print(f"{'runner':>12} {'loop s':>8} {'cluster s':>10} {'calls/s':>8} {'efficiency':>11}")
    for runner, series in (("backtest", SERIES), ("Moravexmany", calls)):
        loop = run(f"loop-{'backtest' if runner == 'backtest' else 'many'}", series)
        cluster = run(runner, series, WORKERS)
        print(f"{runner:>12} {loop:>8.1f} {cluster:>10.1f} {calls / cluster:>8.2f} "
              f"{loop / (WORKERS * cluster):>11.2f}", flush=True)


if __name__ == "__main__":
    main()
