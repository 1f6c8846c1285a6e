"""Shared helpers of the benchmarks: a forecasting call in a fresh process,
timed, with its peak resident memory."""
import json
import subprocess
import sys

CHILD = r"""
import json, resource, sys, time, io, contextlib
import numpy as np
t0 = time.perf_counter()
import {module} as target
import_seconds = time.perf_counter() - t0
spec = json.loads(sys.argv[1])
n = spec["points"]
t = np.arange(n)
data = 50 + 10 * np.sin(2 * np.pi * t / 24) + 0.01 * t + np.random.default_rng(0).normal(0, 1.5, n)
with contextlib.redirect_stdout(io.StringIO()):
    start = time.perf_counter()
    result = getattr(target, "{module}")(data, spec["options"])
    seconds = time.perf_counter() - start
print(json.dumps({{"seconds": seconds, "import_seconds": import_seconds,
                  "epochs": result[4]["epochsRun"],
                  "peak_mb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024}}))
"""


def run_call(module, points, options):
    """One call of Moravex or Moravexroll in a new process."""
    code = CHILD.format(module=module)
    done = subprocess.run([sys.executable, "-c", code, json.dumps({"points": points, "options": options})],
                          capture_output=True, text=True, check=True)
    return json.loads(done.stdout.strip().splitlines()[-1])
