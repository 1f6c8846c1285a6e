"""Moravexmany against the machine's own parallel capacity, end to end
(cluster start-up included), on two batches:

- long calls: 400 series of 1,000 points, 120 epochs (about 0.3-0.4 s a call);
- a large batch: 20,000 series of 300 points, 20 epochs (about 20 ms a call).

For each: the lone rate (one process, a plain loop of Moravex calls with
its console captured as Moravexmany does), then Moravexmany on the embedded
cluster with k workers (k = usable cores - 1; for the long calls also 4 and
8), each run between two measures of the parallel capacity: k independent
processes running such loops at once over the same batch, their rates
summed (what the machine's frequency and memory allow). Printed:
series/s, the efficiency against k times the lone rate and against the
capacity, the caller's peak MB and its growth per series, the forecasts
frame's bytes per row, the mean call in the workers and in the capacity's
loops (k over their summed rate), and "busy": the share of the k workers'
time spent inside the forecaster's calls (what the hand-out, the start-up and the
frames leave; it does not move with the machine's speed); for the large batch also keep="summary" with a store
(the store's bytes per series), the time to resume a run killed at half, and
the caller's growth with keep="summary" at two batch sizes (flat or not),
and a side-by-side run: half the cores Moravexmany's workers, half plain
loops, at once, so that their calls compare under the same conditions.

First the embedded cluster's start-up, for a caller that has imported torch
and the forecasters already (its worker program is the caller forked) and for
one that has not (the program imports them): up and ready, the socket's
part of it, the shut-down.

`python bench_many.py [scale] [largest]` runs every batch at that fraction of
its series (e.g. 0.1 for a quick check), the keep="summary" memory check at
`largest` series and a fifth of it (default: the large batch's size); all
figures are per series or rates.
"""
import json
import os
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time

LONG = {"series": 400, "points": 1_000, "epochs": 120}
LARGE = {"series": 20_000, "points": 300, "epochs": 20}

CHILD = r"""
import contextlib, io, json, os, resource, sys, time
import numpy as np

spec = json.loads(sys.argv[1])

def one(i):
    t = np.arange(spec["points"])
    return 50 + 10 * np.sin(2 * np.pi * t / 24) + 0.01 * t + np.random.default_rng(i).normal(0, 1.5, spec["points"])

options = {"epochs": spec["epochs"], "patience": 1000}
first, count = spec.get("first", 0), spec["count"]
if spec["mode"] == "loop":
    from Moravex import Moravex
    begin = time.perf_counter()
    for i in range(first, first + count):
        with contextlib.redirect_stdout(io.StringIO()):
            Moravex(one(i), dict(options, figflag=False))
    print(json.dumps({"seconds": time.perf_counter() - begin}))
else:
    import distributed, psutil, torch, Moravex  # noqa: the fixed cost of imports is not the batch's
    from Moravexmany import Moravexmany
    data = {f"s{i}": one(i) for i in range(first, first + count)}
    before = psutil.Process().memory_info().rss
    store = spec.get("store")
    begin = time.perf_counter()
    result = Moravexmany(data, options, workers=spec["workers"], progress=False, store=store, keep=spec["keep"])
    seconds = time.perf_counter() - begin
    summary = result if spec["keep"] == "summary" else result[1]
    assert (summary["status"] == "ok").all()
    frames = [summary] if spec["keep"] == "summary" else list(result[:2])
    forecasts = None if spec["keep"] == "summary" else result[0]
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    print(json.dumps({"seconds": seconds, "call_seconds": float(summary["seconds"].mean()),
                      "busy": float(summary["seconds"].sum()) / (spec["workers"] * seconds),
                      "caller_peak_mb": peak / 2**20, "growth": peak - before,
                      "frames_bytes": int(sum(f.memory_usage(deep=True).sum() for f in frames)),
                      "rows": 0 if forecasts is None else len(forecasts),
                      "row_bytes": 0 if forecasts is None else int(forecasts.memory_usage(deep=True).sum()),
                      "store_bytes": os.path.getsize(store) if store else 0}))
"""

STARTUP = r"""
import json, sys, time
t0 = time.perf_counter()
if sys.argv[2] == "warm":  # a caller that has used the forecasters already
    import torch, Moravex, Moravexroll
from Moravexmany.engines.local_cluster import WorkerProgram, local_cluster
t1 = time.perf_counter()
workers = int(sys.argv[1])
program = WorkerProgram(workers)
with local_cluster(program, workers) as engine:
    t2 = time.perf_counter()
    engine.wait_connected(workers)
    t3 = time.perf_counter()
t4 = time.perf_counter()
print(json.dumps({"caller_import": t1 - t0, "listening": t2 - t1, "up": t3 - t1, "stop": t4 - t3,
                  "forked": program.forked}))
"""

IMPORTS = ("import time; t = time.perf_counter(); import torch, Moravex, Moravexroll; "
           "import Moravexmany.work.chunks; print(time.perf_counter() - t)")


def child(spec):
    done = subprocess.run([sys.executable, "-c", CHILD, json.dumps(spec)], capture_output=True, text=True, check=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


def lone_rate(batch, sample):
    """The rate of one plain loop alone, over the first `sample` series."""
    return sample / child(dict(batch, mode="loop", count=sample))["seconds"]


def start_loops(batch, shares):
    """A plain loop process over each share (a range of series) of the batch, all at once."""
    return [subprocess.Popen([sys.executable, "-c", CHILD,
                              json.dumps(dict(batch, mode="loop", first=share.start, count=len(share)))],
                             stdout=subprocess.PIPE, text=True) for share in shares]


def seconds_a_call(shares, processes):
    """Each loop's seconds a call, once it has ended."""
    seconds = []
    for share, process in zip(shares, processes):
        out, _ = process.communicate()
        assert process.returncode == 0
        seconds.append(json.loads(out.strip().splitlines()[-1])["seconds"] / len(share))
    return seconds


def shares_of(count, k):
    """The first `count` series of the batch in k ranges, one per process."""
    return [range(i * count // k, (i + 1) * count // k) for i in range(k)]


def capacity(batch, k):
    """The rate of k plain loops at once over the whole batch, each on its own
    share, their rates summed: what the machine gives k processes."""
    shares = shares_of(batch["series"], k)
    return sum(1 / seconds for seconds in seconds_a_call(shares, start_loops(batch, shares)))


def many(batch, workers, keep="forecasts", store=None):
    return child(dict(batch, mode="many", count=batch["series"], workers=workers, keep=keep, store=store))


def row(name, n, result, lone, capacity, k):
    rate = n / result["seconds"]
    per_row = result["row_bytes"] / result["rows"] if result["rows"] else float("nan")
    print(f"{name:>22} {result['seconds']:>8.1f} {rate:>9.1f} {rate / (k * lone):>9.2f} {rate / capacity:>9.2f} "
          f"{capacity:>9.1f} {result['caller_peak_mb']:>8.0f} "
          f"{(result['growth'] - result['frames_bytes']) / n / 1024:>10.1f} {per_row:>7.1f} "
          f"{result['call_seconds'] * 1000:>8.1f} {k / capacity * 1000:>8.1f} {result['busy']:>6.2f}", flush=True)


HEADER = (f"{'engine':>22} {'seconds':>8} {'series/s':>9} {'eff. k*1':>9} {'eff. cap':>9} {'capacity':>9} "
          f"{'peak MB':>8} {'KB/series':>10} {'B/row':>7} {'call ms':>8} {'loop ms':>8} {'busy':>6}")


class Rows:
    """Moravexmany's runs, each between two capacity runs of as many
    processes over the same batch (this machine's speed drifts by a tenth
    within minutes): a run is measured against the mean of the two around
    it, and each row is run ROUNDS times."""

    def __init__(self, batch, lone):
        self.batch, self.lone = batch, lone
        self.last = {}

    def run(self, name, workers, keep="forecasts", folder=None):
        for round_ in range(ROUNDS):
            before = self.last.get(workers) or capacity(self.batch, workers)
            store = os.path.join(folder, f"run{round_}.sqlite") if folder else None  # a new store each round
            result = many(self.batch, workers, keep=keep, store=store)
            after = self.last[workers] = capacity(self.batch, workers)
            row(name, self.batch["series"], result, self.lone, (before + after) / 2, workers)
        return result


ROUNDS = 2


def baselines(name, shape, scale, sample_share):
    """The batch at this scale and its lone rate, printed."""
    batch = dict(shape, series=max(16, int(shape["series"] * scale)))
    n = batch["series"]
    print(f"\n{name}: {n} series of {batch['points']} points, {batch['epochs']} epochs")
    lone = lone_rate(batch, max(16, int(n * sample_share)))
    print(f"lone rate {lone:.2f} series/s (one process, a plain loop); capacity: k plain loops at once over the "
          "same batch, before and after each run")
    print(HEADER)
    return batch, lone


def long_calls(scale, k):
    batch, lone = baselines("long calls", LONG, scale, 1 / 4)
    rows = Rows(batch, lone)
    for workers in sorted({4, 8, k}):
        if workers <= k:
            rows.run(f"workers={workers}", workers)


def side_by_side(batch, k):
    """Half the cores run Moravexmany's workers, the other half plain loops,
    at the same time, each over half the batch: their calls under the very
    same conditions of the machine, whatever its drift. The loops' call
    time over the workers', times the run's busy share, is the efficiency
    that drift cannot flatter or spoil."""
    workers, loops = k // 2, k - k // 2
    n, half = batch["series"], batch["series"] // 2
    shares = shares_of(half, loops)
    processes = start_loops(batch, shares)
    result = child(dict(batch, mode="many", first=half, count=n - half, workers=workers, keep="forecasts",
                        store=None))
    loop_seconds = seconds_a_call(shares, processes)
    loop_call = sum(loop_seconds) / len(loop_seconds)
    ratio = loop_call / result["call_seconds"]
    print(f"side by side, {workers} workers and {loops} loops at once over halves of the batch: a call "
          f"{result['call_seconds'] * 1000:.1f} ms in the workers, {loop_call * 1000:.1f} ms in the loops "
          f"({ratio:.2f}); busy {result['busy']:.2f}; busy x {ratio:.2f} = {result['busy'] * ratio:.2f}", flush=True)


def large_batch(scale, k):
    batch, lone = baselines("large batch", LARGE, scale, 1 / 10)
    rows = Rows(batch, lone)
    rows.run(f"workers={k}", k)
    for _ in range(ROUNDS):
        side_by_side(batch, k)
    with tempfile.TemporaryDirectory() as folder:
        summary_only = rows.run("keep=summary, store", k, keep="summary", folder=folder)
        print(f"store: {summary_only['store_bytes'] / batch['series'] / 1024:.1f} KB a series")
        resume_at_half(batch, k, os.path.join(folder, "killed.sqlite"), summary_only["seconds"])


def flat_memory(k, sizes):
    """keep="summary": the caller's peak growth beyond the returned summary, at
    two batch sizes (flat: the same megabytes whatever the number of series)."""
    print("\nkeep=\"summary\" with a store, the caller's peak growth beyond the summary frame:")
    for n in sizes:
        batch = dict(LARGE, series=n)
        with tempfile.TemporaryDirectory() as folder:
            result = many(batch, k, keep="summary", store=os.path.join(folder, "run.sqlite"))
        beyond = (result["growth"] - result["frames_bytes"]) / 2**20
        print(f"  {n:>7} series: {beyond:6.1f} MB ({beyond * 2**20 / n:6.0f} bytes a series); the summary itself "
              f"{result['frames_bytes'] / n:.0f} bytes a series; {n / result['seconds']:.0f} series/s", flush=True)


def resume_at_half(batch, k, store, full_seconds):
    """A run killed (SIGKILL) once half its series are stored, then resumed."""
    spec = dict(batch, mode="many", count=batch["series"], workers=k, keep="summary", store=store)
    process = subprocess.Popen([sys.executable, "-c", CHILD, json.dumps(spec)], stdout=subprocess.DEVNULL)
    while stored(store) < batch["series"] // 2:
        assert process.poll() is None
        time.sleep(0.05)
    process.send_signal(signal.SIGKILL)
    process.wait()
    kept = stored(store)
    resumed = many(batch, k, keep="summary", store=store)
    print(f"resumed after a kill at {kept} of {batch['series']} stored: {resumed['seconds']:.1f} s "
          f"(the whole run {full_seconds:.1f} s)")


def stored(store):
    try:
        with sqlite3.connect(store, timeout=10) as db:
            return db.execute("SELECT count(*) FROM series").fetchone()[0]
    except sqlite3.OperationalError:  # not made yet
        return 0


def startup(k):
    imports = min(float(subprocess.run([sys.executable, "-c", IMPORTS], capture_output=True, text=True,
                                       check=True).stdout) for _ in range(3))
    print(f"\nstart-up of {k} workers, best of 3 (a new interpreter importing torch and the forecasters: "
          f"{imports:.2f} s):")
    for caller in ("warm", "cold"):
        runs = [json.loads(subprocess.run([sys.executable, "-c", STARTUP, str(k), caller], capture_output=True,
                                          text=True, check=True).stdout.strip().splitlines()[-1]) for _ in range(3)]
        best = min(runs, key=lambda r: r["up"])
        how = "the caller forked" if best["forked"] else "a new interpreter"
        print(f"  {caller} caller ({'torch and the forecasters imported' if caller == 'warm' else 'only Moravexmany imported'}"
              f"; worker program: {how}): up and ready {best['up']:.2f} s, the socket {best['listening'] * 1000:.0f} ms "
              f"of it; shut-down {best['stop']:.2f} s")


def main():
    scale = float(sys.argv[1]) if len(sys.argv) > 1 else 1.0
    largest = int(sys.argv[2]) if len(sys.argv) > 2 else int(LARGE["series"] * scale)
    k = max(1, len(os.sched_getaffinity(0)) - 1)
    print(f"scale {scale}: {k} workers on {k + 1} usable cores; end to end, cluster start-up included (the "
          "callers have imported torch and the forecasters, as the loops have); KB/series: the caller's peak "
          "growth beyond the returned frames")
    startup(k)
    large_batch(scale, k)
    flat_memory(k, sorted({max(16, largest // 5), largest}))
    long_calls(scale, k)


if __name__ == "__main__":
    main()
