"""Point accuracy and interval coverage of the library's forecasters against
the classical methods a user would run instead (automatic ARIMA, automatic
ETS, Theta, Comb, their mean, and the seasonal naive), each forecasting
from the points before every rolling origin only, on the real series of
statsmodels and R's datasets, on a held-out group of such series that no
setting of the method was chosen on, and on six synthetic families (the
cases of _accuracy_series, scored by _accuracy_harness). The forecasters:
Moravexroll with the season given and its future from Moravexahead, as a
user runs it today (Moravex too with --single-step), and Moravexauto from
the series alone where the module is built.

Prints per scope (all, real and held-out, trending and not, each synthetic family)
the mean and median MASE and sMAPE, the series won against Comb, the
coverage at 80 and 95 % over the horizon and its last third, the MSIS, the
coverage step by step, the MASE of every series, the seconds per forecast
and every failed forecast; then Moravexauto against the bar.

    python3 bench_accuracy.py [--subset quick|full] [--workers 6] [--epochs 40] [--single-step]
                              [--groups real,trending] [--horizons usual|long] [--out DIR]

The classical forecasts are cached outside the repository (see
_accuracy_harness): the first full run fits them all."""
import argparse
import functools
import os
import time

import pandas as pd

from _accuracy_harness import evaluate
from _accuracy_series import HORIZONS
from _forecasters import automatic, moravexauto_available, trained_then_ahead


def arguments(argv=None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--subset", choices=("quick", "full"), default="full")
    # the machine is shared: six processes at most
    parser.add_argument("--workers", type=int, default=min(6, max(1, len(os.sched_getaffinity(0)) - 1)))
    parser.add_argument("--epochs", type=int, default=40, help="epochs of Moravexroll and Moravex")
    parser.add_argument("--threads", type=int, default=1, help="torch threads per worker")
    parser.add_argument("--single-step", action="store_true", help="Moravex + Moravexahead too")
    parser.add_argument("--groups", help="comma-separated groups: real, held-out and/or synthetic family names")
    parser.add_argument("--horizons", choices=HORIZONS, default="usual",
                        help="the series' usual horizons or the long ones (20 to 48 steps)")
    parser.add_argument("--out", help="directory for the tables as CSV")
    return parser.parse_args(argv)


def forecasters(args) -> dict:
    functions = {"Moravexroll": functools.partial(trained_then_ahead, module="Moravexroll", epochs=args.epochs)}
    if args.single_step:
        functions["Moravex"] = functools.partial(trained_then_ahead, module="Moravex", epochs=args.epochs)
    if moravexauto_available():
        functions["Moravexauto"] = automatic
    return functions


def main(argv=None):
    args = arguments(argv)
    functions = forecasters(args)
    if "Moravexauto" not in functions:
        print("Moravexauto is not importable here: scored without it")
    started = time.perf_counter()
    result = evaluate(functions, args.subset, args.workers, threads=args.threads,
                      groups=args.groups.split(",") if args.groups else None, horizons=args.horizons)
    cases = result.per_origin.drop_duplicates(["uid", "origin"])
    print(f"{cases['uid'].nunique()} series, {len(cases)} origins ({args.subset}, {args.horizons} horizons); forecasters "
          f"{', '.join(functions)}; {args.epochs} epochs; {args.workers} workers of {args.threads} torch thread(s); "
          f"{time.perf_counter() - started:.0f} s")
    print(result.report())
    for name in functions:
        if name != "Moravexroll" or "Moravexauto" not in functions:
            print(f"\n== {name} against the best classical method (MASE) and nominal coverage ==")
            print(result.goals(name).to_string(float_format=lambda v: f"{v:.3f}"))
    if args.out:
        os.makedirs(args.out, exist_ok=True)
        result.per_origin.to_csv(os.path.join(args.out, "accuracy_per_origin.csv"), index=False)
        result.summary.to_csv(os.path.join(args.out, "accuracy_summary.csv"), index=False)
        result.per_series.to_csv(os.path.join(args.out, "accuracy_per_series.csv"))
        result.failures.to_csv(os.path.join(args.out, "accuracy_failures.csv"), index=False)
        pd.concat({level: result.coverage_by_step(level) for level in result.levels}, names=["level"]).to_csv(
            os.path.join(args.out, "coverage_by_step.csv"))


if __name__ == "__main__":
    started = time.perf_counter()
    main()
    print(f"total {time.perf_counter() - started:.0f} s")
