"""Forecasting calls from several threads.

Calls run one at a time, so each returns what it returns alone; a draw that
another thread makes from torch's global generator during a call is never
handed out a second time; and what one call chooses (the torch path, a kernel
set) is gone when it returns. The calls overlap however fast the machine is:
the first one waits at its first check for Ctrl-C (the poll hook of its
training) until every other call has begun and waits for its turn.
"""
import contextlib
import io
import sys
import threading
import time

import numpy as np
import pytest
import torch

import Moravex
import Moravexroll

SERIES = 10 + 3 * np.sin(np.arange(160) * 0.4) + np.random.default_rng(3).normal(0, 0.2, 160)
QUICK = {"epochs": 4, "figflag": False}
HANG = 300.0  # seconds: an upper bound for a hang, not the length of any work


def quiet(function, options):
    with contextlib.redirect_stdout(io.StringIO()):
        return function(SERIES, options)


def outcome(result):
    """What must be equal bit for bit: forecasts of the three parts and the losses."""
    fore, fore_train, fore_val, _, info = result
    return [fore.tolist(), fore_train.tolist(), fore_val.tolist(), info["train_losses"], info["val_losses"]]


def until(condition, what):
    deadline = time.monotonic() + HANG
    while not condition():
        assert time.monotonic() < deadline, f"never {what}"
        time.sleep(0.001)


def with_training_hook(options, hook):
    """The options with `hook` run before the training's own hook, if any."""
    hooks = dict(options.get("_pollHook", {}))
    own = hooks.get("training")

    def training():
        hook()
        if own is not None:
            own()

    hooks["training"] = training
    return dict(options, _pollHook=hooks)


def in_threads(*calls):
    """Runs each (function, options) in a thread of its own and returns their
    results in order. The first call is started alone and, at its first
    check, waits until every other call is inside its own, waiting for its
    turn: its thread stands on the line of its call (a thread stops between
    two lines' bytecodes only at a call's end or inside the callee, and none
    of them can end before the first). The console is swapped once, here."""
    results = [None] * len(calls)
    errors = []
    call_lines = {}
    held = threading.Event()

    def run(index, function, options):
        try:
            call_lines[threading.get_ident()] = sys._getframe().f_lineno + 1
            results[index] = function(SERIES, options)
        except BaseException as error:  # noqa: BLE001 - reported below
            errors.append(error)

    def inside(thread):
        frame = sys._current_frames().get(thread.ident)
        return frame is not None and frame.f_code is run.__code__ and frame.f_lineno == call_lines.get(thread.ident)

    def hold():
        if not held.is_set():
            held.set()
            until(lambda: all(inside(t) for t in threads[1:]), "did the other calls begin")

    first_function, first_options = calls[0]
    threads = [threading.Thread(target=run, args=(0, first_function, with_training_hook(first_options, hold)))]
    threads += [threading.Thread(target=run, args=(i, *call)) for i, call in enumerate(calls[1:], 1)]
    with contextlib.redirect_stdout(io.StringIO()):
        threads[0].start()
        until(lambda: held.is_set() or not threads[0].is_alive(), "did the first call reach its training")
        for thread in threads[1:]:
            thread.start()
        for thread in threads:
            thread.join(timeout=HANG)
    assert not any(thread.is_alive() for thread in threads), "a call never finished (deadlock)"
    assert not errors, errors
    assert held.is_set()
    return results


CALLS = {
    "Moravex+Moravexroll": [(Moravex.Moravex, QUICK), (Moravexroll.Moravexroll, dict(QUICK, residualScale="auto"))],
    "Moravex twice": [(Moravex.Moravex, QUICK), (Moravex.Moravex, dict(QUICK, networkType="BiGRU"))],
}


@pytest.mark.parametrize("calls", CALLS.values(), ids=CALLS.keys())
def test_two_threads_each_get_the_lone_result(calls):
    alone = [outcome(quiet(function, options)) for function, options in calls]
    together = [outcome(result) for result in in_threads(*calls)]
    assert together == alone


class DrawnDuring:
    """A training hook that waits, at its first check, until the drawing
    thread has drawn again: a draw made between the call's epochs."""

    def __init__(self, draws):
        self.draws = draws
        self.waited = False

    def __call__(self):
        if not self.waited:
            seen = len(self.draws)
            until(lambda: len(self.draws) > seen, "did the other thread draw during the call")
            self.waited = True


def test_draws_of_another_thread_are_never_handed_out_twice():
    # seed 0: the calls seed nothing, so every value the drawing thread sees
    # comes from a state no one has seen before
    draws = []
    done = threading.Event()

    def draw():
        while not done.is_set():
            draws.append(torch.randint(0, 2**62, (512,)).numpy())

    during = [DrawnDuring(draws), DrawnDuring(draws)]
    calls = [(function, dict(QUICK, seed=0, epochs=6, _pollHook={"training": hook}))
             for function, hook in zip((Moravex.Moravex, Moravexroll.Moravexroll), during)]
    drawer = threading.Thread(target=draw)
    drawer.start()
    try:
        in_threads(*calls)
    finally:
        done.set()
        drawer.join()
    assert all(hook.waited for hook in during)
    values = np.concatenate(draws)
    assert np.unique(values).size == values.size  # 62-bit values: a chance repeat is below 1e-9


FORCED = {"the torch path": {"_torchLoop": True}, "the reference kernels": {"_kernelSet": "reference"}}
FORECASTERS = {"Moravex": Moravex.Moravex, "Moravexroll": Moravexroll.Moravexroll}


@pytest.mark.parametrize("function", FORECASTERS.values(), ids=FORECASTERS.keys())
@pytest.mark.parametrize("forced", FORCED.values(), ids=FORCED.keys())
def test_a_call_that_starts_while_a_forced_one_runs_runs_as_it_would_alone(forced, function):
    # A call that starts while a forced one runs and ends after it is the
    # order that used to leave the torch path switched on for good; it and
    # a later call must match the lone engine call bit for bit (the
    # reference kernel set rounds otherwise than the CPU's best set).
    alone = outcome(quiet(function, QUICK))
    forced_result, overlapping = in_threads((function, dict(QUICK, **forced)), (function, QUICK))
    assert outcome(overlapping) == alone
    assert outcome(quiet(function, QUICK)) == alone
    if "_torchLoop" in forced:
        assert outcome(forced_result) != alone  # the check can tell the paths apart
