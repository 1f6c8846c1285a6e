"""Forecasting calls from several threads.

Calls run one at a time, so each returns what it returns alone; a draw that
another thread makes from torch's global generator during a call is never
handed out a second time; and what one call chooses (the torch path, a kernel
set) is gone when it returns.
"""
import contextlib
import io
import threading
import time

import numpy as np
import pytest
import torch

import Moravex
import Moravexroll

SERIES = 10 + 3 * np.sin(np.arange(160) * 0.4) + np.random.default_rng(3).normal(0, 0.2, 160)
QUICK = {"epochs": 4, "figflag": False}


def quiet(function, options):
    with contextlib.redirect_stdout(io.StringIO()):
        return function(SERIES, options)


def outcome(result):
    """What must be equal bit for bit: forecasts of the three parts and the losses."""
    fore, fore_train, fore_val, _, info = result
    return [fore.tolist(), fore_train.tolist(), fore_val.tolist(), info["train_losses"], info["val_losses"]]


def in_threads(*calls):
    """Runs each (function, options[, delay in seconds]) in a thread of its
    own, all started together; returns their results in order."""
    results = [None] * len(calls)
    errors = []
    start = threading.Barrier(len(calls))

    def run(index, function, options, delay=0.0):
        try:
            start.wait()
            time.sleep(delay)
            results[index] = quiet(function, options)
        except BaseException as error:  # noqa: BLE001 - reported below
            errors.append(error)

    threads = [threading.Thread(target=run, args=(i, *call)) for i, call in enumerate(calls)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=300)
    assert not any(thread.is_alive() for thread in threads), "a call never finished (deadlock)"
    assert not errors, errors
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


def test_draws_of_another_thread_are_never_handed_out_twice():
    # seed 0: the calls seed nothing, so every value the drawing thread sees
    # comes from a state no one has seen before
    options = dict(QUICK, seed=0, epochs=6)
    draws = []
    done = threading.Event()

    def draw():
        while not done.is_set():
            draws.append(torch.randint(0, 2**62, (512,)).numpy())

    drawer = threading.Thread(target=draw)
    drawer.start()
    try:
        in_threads((Moravex.Moravex, options), (Moravexroll.Moravexroll, options))
    finally:
        done.set()
        drawer.join()
    values = np.concatenate(draws)
    assert values.size > 512
    assert np.unique(values).size == values.size  # 62-bit values: a chance repeat is below 1e-9


def test_a_later_call_runs_as_it_would_alone():
    # Calls that force the torch path or the reference kernel set (which
    # rounds otherwise than the CPU's best set), overlapping in every order;
    # later calls without either must match the lone engine calls bit for bit.
    alone = [outcome(quiet(Moravex.Moravex, QUICK)), outcome(quiet(Moravexroll.Moravexroll, QUICK))]
    # A call that starts while a forced one runs and ends after it is the
    # order that used to leave the torch path switched on for good.
    long = dict(QUICK, epochs=300, patience=1000)
    in_threads((Moravexroll.Moravexroll, dict(QUICK, _torchLoop=True, epochs=6)), (Moravexroll.Moravexroll, long, 0.02),
               (Moravex.Moravex, dict(QUICK, _kernelSet="reference")), (Moravex.Moravex, long, 0.02))
    later = [outcome(quiet(Moravex.Moravex, QUICK)), outcome(quiet(Moravexroll.Moravexroll, QUICK))]
    assert later == alone
    forced = outcome(quiet(Moravex.Moravex, dict(QUICK, _torchLoop=True)))
    assert forced != alone[0]  # the check can tell the paths apart
