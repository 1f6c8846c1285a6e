"""Ctrl-C during the long phases of both forecasters.

A fresh interpreter runs each long call; this process sends it SIGINT once
the phase has begun. The child must raise KeyboardInterrupt within 2 s, leave
autograd on, and then give a small call the very forecast it gave before.
"""
import os
import queue
import signal
import subprocess
import sys
import threading
import time

import pytest

LATENCY = 2.0  # seconds from SIGINT to KeyboardInterrupt

CHILD = r'''
import contextlib, io, sys, time
import numpy as np, torch
import Moravex, Moravexroll

mode = sys.argv[1]
out = sys.__stdout__


def mark(*words):
    print(*words, file=out, flush=True)


class Console(io.StringIO):
    """The forecaster's console; marks the phase at the line that opens it."""

    def __init__(self, opening):
        super().__init__()
        self.opening = opening

    def write(self, text):
        if self.opening is not None and self.opening in text:
            self.opening = None
            mark("PHASE", time.monotonic())
        return super().write(text)

    def last_line(self):
        return [line for line in self.getvalue().split("\n") if line][-1]


def long_series(n):
    t = np.arange(n)
    return 20 + 4 * np.sin(2 * np.pi * t / 12) + np.random.default_rng(0).normal(0, 0.3, n)


if mode.startswith("train"):
    function = Moravex.Moravex
    data = long_series(5000)
    options = {"epochs": 200, "patience": 1000, "figflag": False, "_torchLoop": mode == "train-torch"}
    opening = "开始训练模型"
else:
    function = Moravexroll.Moravexroll
    data = long_series(250000)
    options = {"epochs": 1, "figflag": False, "rTrain": 0.51, "validationRatio": 0.49}
    if mode == "scale-search":  # the search is announced by a wrapper, installed below
        options["residualScale"] = "auto"
        opening = None
    else:  # the recursive test forecast follows the residualScale line
        options["residualScale"] = 1.0
        opening = "residualScale ="


def small_call():
    with contextlib.redirect_stdout(io.StringIO()):
        return function(long_series(60), {"epochs": 1, "figflag": False})[0]


before = small_call()
search = Moravexroll._resolve_residual_scale
if mode == "scale-search":
    def announced(*args):
        mark("PHASE", time.monotonic())
        return search(*args)

    Moravexroll._resolve_residual_scale = announced  # looked up by the forecaster at call time
console = Console(opening)
try:
    with contextlib.redirect_stdout(console):
        function(data, options)
    mark("NO-INTERRUPT")
except KeyboardInterrupt as error:
    mark("CAUGHT", time.monotonic())
    frames = []
    tb = error.__traceback__
    while tb is not None:
        frames.append(tb.tb_frame.f_code.co_name)
        tb = tb.tb_next
    mark("WHERE", frames[-1])  # <module> or announced: raised by the C++ code itself
mark("LAST", console.last_line())
Moravexroll._resolve_residual_scale = search
mark("GRAD", torch.is_grad_enabled())
after = small_call()
mark("SECOND-OK" if np.array_equal(before, after) else "SECOND-DIFFERS")
'''


class Child:
    """A fresh interpreter running CHILD, its marker lines read as they come."""

    def __init__(self, mode, cwd):
        self.stderr = open(cwd / "stderr.txt", "w+")
        self.process = subprocess.Popen([sys.executable, "-c", CHILD, mode], cwd=cwd, stdout=subprocess.PIPE,
                                        stderr=self.stderr, text=True, env=dict(os.environ, MPLBACKEND="Agg"))
        self.lines = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def wait_for(self, marker, timeout):
        deadline = time.monotonic() + timeout
        while True:
            try:
                line = self.lines.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                line = None
            if line is None:
                self.fail(f"no {marker} line")
            self.seen.append(line)
            if line.split(" ")[0] == marker:
                return line.split(" ")[1:]

    def fail(self, message):
        self.stderr.seek(0)
        pytest.fail(f"{message}; lines {self.seen}; stderr:\n{self.stderr.read()[-3000:]}")

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        self.stderr.close()


# mode: (seconds from the start of the phase to SIGINT, the innermost frame of
# the KeyboardInterrupt or None for any, the starts the last console line may have)
TRAINING = ("开始训练模型...", "Epoch [")
PHASES = {
    "train": (0.3, None, TRAINING),
    "train-torch": (0.3, None, TRAINING),
    # raised inside the C++ search that the wrapper calls
    "scale-search": (0.3, "announced", ("Epoch [   1/1]",)),
    # raised inside the C++ recursion, before any result line (the phase
    # lasts about half a second here)
    "test-recursion": (0.1, "<module>", ("residualScale = 1.00",)),
}


@pytest.mark.parametrize(
    "mode",
    list(PHASES),
    ids=["Moravex-training", "Moravex-torch-training", "Moravexroll-residual-scale-search",
         "Moravexroll-recursive-test-forecast"],
)
def test_ctrl_c_interrupts_the_long_phase(mode, tmp_path):
    delay, frame, last_lines = PHASES[mode]
    child = Child(mode, tmp_path)
    try:
        child.wait_for("PHASE", timeout=120)
        time.sleep(delay)
        sent = time.monotonic()
        child.process.send_signal(signal.SIGINT)
        (caught,) = child.wait_for("CAUGHT", timeout=30)
        assert float(caught) - sent < LATENCY
        where = child.wait_for("WHERE", timeout=5)
        assert frame is None or where == [frame]
        assert " ".join(child.wait_for("LAST", timeout=5)).startswith(last_lines)
        assert child.wait_for("GRAD", timeout=30) == ["True"]  # no torch.no_grad left entered
        child.wait_for("SECOND-OK", timeout=60)
        assert child.process.wait(timeout=30) == 0
    finally:
        child.close()
