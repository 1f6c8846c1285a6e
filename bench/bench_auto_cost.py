"""The cost of a default Moravexauto call beside default Moravexroll calls on
the same 1,000-point series (goal: at most 20 of them), measured side by
side: the calls take turns, round after round, so that a machine whose load
drifts slows both alike. Also the ensemble size against the cost: members 1,
3 (the default) and 5, the default on three threads (workers 3) and with the
networks' strength fixed at 1 (the networks then trained for the future too); and the
trainings the default makes (the members at each refit, and again for the
future unless the networks' strength chosen is 0)."""
import argparse
import contextlib
import io
import statistics
import time

import numpy as np

import Moravexauto
import Moravexroll


def series(n=1_000):
    t = np.arange(n)
    return 50 + 10 * np.sin(2 * np.pi * t / 12) + 0.02 * t + np.random.default_rng(0).normal(0, 1.5, n)


def roll_call(data):
    with contextlib.redirect_stdout(io.StringIO()):
        Moravexroll.Moravexroll(data, {"figflag": False})


def auto_call(data, options=None):
    return Moravexauto.Moravexauto(data, 24, [80, 95], options)


def seconds(function):
    start = time.perf_counter()
    function()
    return time.perf_counter() - start


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args(argv)
    data = series()
    variants = {"default (3 members)": None, "1 member": {"members": 1}, "5 members": {"members": 5},
                "3 members, 3 workers": {"workers": 3},
                # the most a default call trains: networks for the future too
                "strength 1 (12 trainings)": {"residualStrength": 1.0}}
    roll_call(data), auto_call(data)  # warm-up: imports, kernel choice
    times = {"Moravexroll": [], **{name: [] for name in variants}}
    for _ in range(args.rounds):
        times["Moravexroll"].append(seconds(lambda: roll_call(data)))
        for name, options in variants.items():
            times[name].append(seconds(lambda: auto_call(data, options)))
    _, info = auto_call(data)
    refit_trainings = sum(len(epochs) for epochs in info["refitEpochs"])
    trainings = refit_trainings + len(info["members"])
    roll = statistics.median(times["Moravexroll"])
    print(f"1,000 points, horizon 24, levels 80 and 95; {args.rounds} rounds, median (range) per call")
    print(f"  Moravexroll (default):    {roll:.3f} s ({min(times['Moravexroll']):.3f}-{max(times['Moravexroll']):.3f})")
    for name in variants:
        t = times[name]
        ratios = [a / b for a, b in zip(t, times["Moravexroll"])]
        print(f"  Moravexauto {name:<26}{statistics.median(t):.3f} s = {statistics.median(ratios):.1f} "
              f"Moravexroll calls ({min(ratios):.1f}-{max(ratios):.1f}; goal <= 20)")
    print(f"  the default made {trainings} trainings: {refit_trainings} at {len(info['refitCuts'])} refits, "
          f"{len(info['members'])} for the future (none when the residual strength chosen is 0: "
          f"{info['residualStrength']})")


if __name__ == "__main__":
    main()
