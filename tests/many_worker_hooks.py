"""Hooks of the cluster tests, loaded into the processes of a run: by
dask-worker --preload, and for the embedded cluster by a sitecustomize.py on
the children's path (many_gate.Gate.environ). Test-only; the library has no
such hooks.

- A series whose first value is KILL ends the worker process inside its
  task, as a crash of the forecaster would.
- A series whose first value is HOLD waits inside its task at the test's
  gate (many_gate.py), then runs as any other.
- The embedded cluster's worker program (the leader of a session of its
  own) leaves a file forked-<pid> in the gate's folder for each worker it
  forks; with the gate's hold_program(), it waits at the gate before it
  forks its first one.
"""
import os
from pathlib import Path

import Moravex
from many_gate import GATE_FOLDER, HOLD, KILL, wait_at_gate


def _hooked(real):
    def forecast(data, options=None):
        first = float(data[0])
        if first == KILL:
            os._exit(3)
        if first == HOLD:
            wait_at_gate()
        return real(data, options)

    forecast.hooked = True
    return forecast


def _forks_of_the_worker_program(real_fork):
    waited = []

    def fork():
        folder = os.environ.get(GATE_FOLDER)
        if not folder or os.getsid(0) != os.getpid():  # not the worker program: the caller, a worker
            return real_fork()
        if not waited and (Path(folder) / "program").exists():
            waited.append(True)
            wait_at_gate()
        pid = real_fork()
        if pid:
            (Path(folder) / f"forked-{pid}").touch()
        return pid

    fork.hooked = True
    return fork


# dask may run a preload file more than once in a process: wrap only once
if not getattr(Moravex.Moravex, "hooked", False):
    Moravex.Moravex = _hooked(Moravex.Moravex)
if not getattr(os.fork, "hooked", False):
    os.fork = _forks_of_the_worker_program(os.fork)
