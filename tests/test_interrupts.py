"""Ctrl-C during the long phases of both forecasters.

A fresh interpreter runs each long call with a poll hook that holds the
phase at each of its checks for Ctrl-C until a signal comes; the child keeps
SIGINT blocked elsewhere, so the signal this process sends is taken by the
phase's first check, however fast the machine. The child must raise
KeyboardInterrupt right there (from the C++ code, before any later line),
leave autograd on, and then give a small call the very forecast it gave
before.
"""
import os
import queue
import signal
import subprocess
import sys
import threading
import time

import pytest

HANG = 120.0  # seconds: an upper bound for a hang, not the length of any work

CHILD = r'''
import signal
# SIGINT stays pending in every thread of the child (each inherits the mask
# of the thread that starts it) until the phase's check takes it
signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
# Ctrl-C raises KeyboardInterrupt, also in a child of a process that ignores
# it (a background job of a script)
signal.signal(signal.SIGINT, signal.default_int_handler)
import contextlib, ctypes, functools, io, sys
import numpy as np, torch
import Moravex, Moravexroll

mode = sys.argv[1]
out = sys.__stdout__


def mark(*words):
    print(*words, file=out, flush=True)


def series(n):
    t = np.arange(n)
    return 20 + 4 * np.sin(2 * np.pi * t / 12) + np.random.default_rng(0).normal(0, 0.3, n)


if mode.startswith("train"):
    function = Moravex.Moravex
    options = {"epochs": 200, "patience": 1000, "figflag": False, "_torchLoop": mode == "train-torch"}
    phase = "training"
else:
    function = Moravexroll.Moravexroll
    # the residual-scale search is the first recursion of a call that has
    # one; with a fixed scale the recursive test forecast is
    options = {"epochs": 1, "figflag": False, "residualScale": "auto" if mode == "scale-search" else 1.0}
    phase = "recursion"


def small_call():
    with contextlib.redirect_stdout(io.StringIO()):
        return function(series(60), {"epochs": 1, "figflag": False})[0]


# The phase's hook, run before each of its checks for Ctrl-C: sigsuspend with
# nothing blocked waits until a signal comes (at once for one pending), and
# the host's C handler has marked SIGINT when it returns. It is C through and
# through, so no Python runs between the signal and the forecaster's check.
nothing_blocked = ctypes.create_string_buffer(128)  # an empty sigset_t
hold = functools.partial(ctypes.CDLL(None).sigsuspend, nothing_blocked)


class Console(io.StringIO):
    def last_line(self):
        return [line for line in self.getvalue().split("\n") if line][-1]


before = small_call()
console = Console()
mark("READY")
try:
    with contextlib.redirect_stdout(console):
        function(series(300), dict(options, _pollHook={phase: hold}))
    mark("NO-INTERRUPT")
except KeyboardInterrupt as error:
    mark("CAUGHT")
    tb = error.__traceback__
    while tb.tb_next is not None:
        tb = tb.tb_next
    mark("WHERE", tb.tb_frame.f_code.co_name)  # <module>: raised by the C++ code itself
mark("LAST", console.last_line())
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

    def wait_for(self, marker):
        deadline = time.monotonic() + HANG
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


# mode: the starts the last console line may have (the phase's opening line,
# or the first epoch's line when the first check comes after it)
PHASES = {
    "train": ("开始训练模型...", "Epoch ["),
    "train-torch": ("开始训练模型...", "Epoch ["),
    # the search prints nothing; the line of the scale it chose comes after it
    "scale-search": ("Epoch [   1/1]",),
    # before any result line
    "test-recursion": ("residualScale = 1.00",),
}


@pytest.mark.parametrize(
    "mode",
    list(PHASES),
    ids=["Moravex-training", "Moravex-torch-training", "Moravexroll-residual-scale-search",
         "Moravexroll-recursive-test-forecast"],
)
def test_ctrl_c_interrupts_the_long_phase(mode, tmp_path):
    child = Child(mode, tmp_path)
    try:
        child.wait_for("READY")
        child.process.send_signal(signal.SIGINT)  # pending until the phase's first check
        child.wait_for("CAUGHT")
        assert child.wait_for("WHERE") == ["<module>"]
        assert " ".join(child.wait_for("LAST")).startswith(PHASES[mode])
        assert child.wait_for("GRAD") == ["True"]  # no torch.no_grad left entered
        child.wait_for("SECOND-OK")
        assert child.process.wait(timeout=HANG) == 0
    finally:
        child.close()
