"""Moravexmany on a batch that takes over a minute in one process (400 series
of 1,000 points, 40 epochs): a plain loop of Moravex calls, then workers=1,
4 and 8 on the embedded LocalCluster, each configuration in a fresh process,
end to end including the cluster's start-up. Prints the rate per worker, the
efficiency against k times the loop's rate, the overhead of workers=1 per
series and the peak resident memory of each worker process."""
import json
import subprocess
import sys

SERIES, POINTS, EPOCHS = 400, 1_000, 40

CHILD = r"""
import contextlib, io, json, resource, sys, threading, time
import numpy as np, psutil
from Moravex import Moravex
from Moravexmany import Moravexmany

series, points, epochs, workers = (int(a) for a in sys.argv[1:5])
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
    start = time.perf_counter()
    if workers == 0:  # the plain loop, console captured as Moravexmany does
        for values in data.values():
            with contextlib.redirect_stdout(io.StringIO()):
                Moravex(values, dict(options, figflag=False))
    else:
        _, summary = Moravexmany(data, options, workers=workers, progress=False)
        assert (summary["status"] == "ok").all()
    seconds = time.perf_counter() - start
    done.set()
    sampler.join()
    # the processes that ran tasks are the big ones (the resource tracker is tiny)
    worker_peaks = sorted((mb for mb in peaks.values() if mb > 100), reverse=True)
    print(json.dumps({"seconds": seconds, "worker_peak_mb": worker_peaks,
                      "caller_peak_mb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024}))
"""


def run(workers):
    done = subprocess.run([sys.executable, "-c", CHILD, str(SERIES), str(POINTS), str(EPOCHS), str(workers)],
                          capture_output=True, text=True, check=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


def main():
    print(f"{SERIES} series of {POINTS} points, {EPOCHS} epochs; end to end, cluster start-up included")
    loop = run(0)
    base_rate = SERIES / loop["seconds"]
    print(f"{'engine':>14} {'seconds':>8} {'series/s':>9} {'per worker':>11} {'efficiency':>11} "
          f"{'worker peak MB':>15} {'caller MB':>10}")
    print(f"{'plain loop':>14} {loop['seconds']:>8.1f} {base_rate:>9.2f} {base_rate:>11.2f} {1:>11.2f} "
          f"{'-':>15} {loop['caller_peak_mb']:>10.0f}")
    for workers in (1, 4, 8):
        result = run(workers)
        rate = SERIES / result["seconds"]
        peaks = result["worker_peak_mb"]
        peak = f"{max(peaks):.0f} ({len(peaks)})" if workers > 1 and peaks else "-"
        print(f"{f'workers={workers}':>14} {result['seconds']:>8.1f} {rate:>9.2f} {rate / workers:>11.2f} "
              f"{rate / (workers * base_rate):>11.2f} {peak:>15} {result['caller_peak_mb']:>10.0f}", flush=True)
        if workers == 1:
            overhead = result["seconds"] / loop["seconds"] - 1
            print(f"{'':>14} overhead per series with workers=1: {100 * overhead:+.1f}% "
                  f"({1000 * (result['seconds'] - loop['seconds']) / SERIES:+.2f} ms)")


if __name__ == "__main__":
    main()
