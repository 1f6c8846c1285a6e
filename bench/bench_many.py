"""Moravexmany on a batch that takes over two minutes in one process (400
series of 1,000 points, 120 epochs; the fused engine trains 40 epochs of
such a series in about 0.14 s, so 40 would be under a minute): a plain loop
of Moravex calls against workers=1, in alternating blocks of 40 series in
one process (the machine's load drifts),
then workers=4 and 8 on the embedded LocalCluster, each in a fresh process,
end to end including the cluster's start-up. Prints the rate per worker, the
efficiency against k times the loop's rate, the overhead of workers=1 per
series, the peak resident memory of each worker process, the start-up and
shut-down of a cluster alone (k series of 60 points, one epoch) and the mean
time of one forecasting call inside the workers (cores that share the machine
run each call slower)."""
import json
import subprocess
import sys

SERIES, POINTS, EPOCHS = 400, 1_000, 120

CHILD = r"""
import contextlib, io, json, resource, sys, threading, time
import numpy as np, psutil
from Moravex import Moravex
from Moravexmany import Moravexmany

series, points, epochs, workers = (int(a) for a in sys.argv[1:5])
BLOCK = 40
t = np.arange(points)
data = {f"s{i}": 50 + 10 * np.sin(2 * np.pi * t / 24) + 0.01 * t + np.random.default_rng(i).normal(0, 1.5, points)
        for i in range(series)}
options = {"epochs": epochs, "patience": 1000}

peaks = {}  # worker pid -> peak resident MB, sampled
done = threading.Event()

def sample():
    me = psutil.Process()
    while not done.wait(0.2):
        for child in me.children(recursive=True):
            try:
                rss = child.memory_info().rss / 2**20
            except psutil.Error:
                continue
            peaks[child.pid] = max(peaks.get(child.pid, 0.0), rss)

if __name__ == "__main__":
    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()
    result = {}
    start = time.perf_counter()
    if workers == 0:  # the plain loop, its console captured as Moravexmany does, against workers=1
        ids = list(data)
        loop = one = 0.0
        for block, first in enumerate(range(0, series, BLOCK)):
            part = {k: data[k] for k in ids[first:first + BLOCK]}
            for turn in ((0, 1) if block % 2 == 0 else (1, 0)):
                begin = time.perf_counter()
                if turn == 0:
                    for values in part.values():
                        with contextlib.redirect_stdout(io.StringIO()):
                            Moravex(values, dict(options, figflag=False))
                    loop += time.perf_counter() - begin
                else:
                    Moravexmany(part, options, workers=1, progress=False)
                    one += time.perf_counter() - begin
        result = {"loop_seconds": loop, "one_seconds": one}
    else:
        _, summary = Moravexmany(data, options, workers=workers, progress=False)
        assert (summary["status"] == "ok").all()
        result = {"call_seconds": float(summary["seconds"].mean())}
    seconds = time.perf_counter() - start
    done.set()
    sampler.join()
    # the processes that ran tasks are the big ones (the resource tracker is tiny)
    worker_peaks = sorted((mb for mb in peaks.values() if mb > 100), reverse=True)
    print(json.dumps({**result, "seconds": seconds, "worker_peak_mb": worker_peaks,
                      "caller_peak_mb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024}))
"""


def run(workers, series=SERIES, points=POINTS, epochs=EPOCHS):
    done = subprocess.run([sys.executable, "-c", CHILD, str(series), str(points), str(epochs), str(workers)],
                          capture_output=True, text=True, check=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


def main():
    print(f"{SERIES} series of {POINTS} points, {EPOCHS} epochs; end to end, cluster start-up included")
    side_by_side = run(0)
    base_rate = SERIES / side_by_side["loop_seconds"]
    one_rate = SERIES / side_by_side["one_seconds"]
    print(f"{'engine':>14} {'seconds':>8} {'series/s':>9} {'per worker':>11} {'efficiency':>11} "
          f"{'worker peak MB':>15} {'start-up s':>11} {'call s':>7}")
    print(f"{'plain loop':>14} {side_by_side['loop_seconds']:>8.1f} {base_rate:>9.2f} {base_rate:>11.2f} "
          f"{1:>11.2f} {'-':>15} {'-':>11} {1 / base_rate:>7.3f}")
    print(f"{'workers=1':>14} {side_by_side['one_seconds']:>8.1f} {one_rate:>9.2f} {one_rate:>11.2f} "
          f"{one_rate / base_rate:>11.2f} {'-':>15} {'-':>11} {1 / one_rate:>7.3f}")
    for workers in (4, 8):
        result = run(workers)
        startup = run(workers, series=workers, points=60, epochs=1)["seconds"]
        rate = SERIES / result["seconds"]
        peaks = result["worker_peak_mb"]
        peak = f"{max(peaks):.0f} ({len(peaks)})" if peaks else "-"
        print(f"{f'workers={workers}':>14} {result['seconds']:>8.1f} {rate:>9.2f} {rate / workers:>11.2f} "
              f"{rate / (workers * base_rate):>11.2f} {peak:>15} {startup:>11.1f} "
              f"{result['call_seconds']:>7.3f}", flush=True)
    overhead = side_by_side["one_seconds"] / side_by_side["loop_seconds"] - 1
    per_series = 1000 * (side_by_side["one_seconds"] - side_by_side["loop_seconds"]) / SERIES
    print(f"overhead per series with workers=1: {100 * overhead:+.1f}% ({per_series:+.2f} ms); "
          f"peak MB: largest worker (number of worker processes seen); start-up s: a cluster's start, "
          f"first import and shut-down alone; call s: mean seconds of one forecasting call")


if __name__ == "__main__":
    main()
