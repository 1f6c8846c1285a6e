"""Empirical coverage of Moravexahead's split-conformal intervals, from
backtests of Moravexroll and Moravex (refit at every cut-off) on synthetic
families of known noise (seasonal, AR(1), Student-t, trending; 100 series of
300 points each) and on the real series of statsmodels.datasets. Prints
per family the coverage at 80 and 95 averaged over the horizon, with two
standard errors (the series as the unit), the mean width, and the coverage
step by step. Goal: within 3 points of nominal on the stationary families.

    python3 bench_intervals.py [--quick] [--workers N] [--epochs 40] [--out DIR]

--quick: 10 series per family and 2 cut-offs, a check of one to two minutes."""
import os
import time

import pandas as pd

from _arguments import backtest_arguments
from _backtests import FORECASTERS, run_backtest, run_notes
from _scores import coverage_by_step, coverage_summary
from _series import FAMILIES, STATIONARY, real, synthetic

LEVELS = (80, 95)
GOAL_POINTS = 3.0


def print_summary(summary: pd.DataFrame) -> None:
    print(f"{'family':>13} {'forecaster':>12} {'series':>6} {'points':>7}"
          + "".join(f" {f'cov {level} (+-2se)':>19} {f'width {level}':>9}" for level in LEVELS))
    wide = summary.set_index(["family", "method", "level"])
    for (family, method), _ in summary.groupby(["family", "method"], sort=False):
        first = wide.loc[(family, method, LEVELS[0])]
        line = f"{family:>13} {method:>12} {int(first['series']):>6} {int(first['points']):>7}"
        for level in LEVELS:
            row = wide.loc[(family, method, level)]
            line += f" {row['coverage']:>11.1f} +-{2 * row['se']:>4.1f} {row['width']:>9.2f}"
        print(line)


def print_by_step(frame: pd.DataFrame) -> None:
    for level in LEVELS:
        table = coverage_by_step(frame, level)
        print(f"\ncoverage at {level} % by step (%)")
        print(table.round(1).to_string())


def print_real_series(frame: pd.DataFrame) -> None:
    """The real series one by one: each group holds few, of unlike kinds."""
    real_rows = frame[~frame["family"].isin(FAMILIES)].assign(family=lambda f: f["uid"])
    wide = coverage_summary(real_rows, LEVELS).pivot_table(index="family", columns=["level", "method"],
                                                            values="coverage", sort=False)
    print("\ncoverage of the real series, each averaged over its cut-offs and steps (%)")
    print(wide.round(1).to_string())


def print_goal(frame: pd.DataFrame) -> None:
    stationary = frame[frame["family"].isin(STATIONARY)].assign(family="stationary")
    pooled = coverage_summary(stationary, LEVELS)
    print(f"\ngoal: within {GOAL_POINTS:.0f} points of nominal on the stationary synthetic families, "
          "averaged over the horizon")
    for _, row in pooled.iterrows():
        gap = row["coverage"] - row["level"]
        verdict = "met" if abs(gap) <= GOAL_POINTS else "missed"
        print(f"  {row['method']:>12} at {row['level']}: {row['coverage']:.1f} % ({gap:+.1f} points, "
              f"+-{2 * row['se']:.1f} at two s.e.): {verdict}")


def main(argv=None):
    args = backtest_arguments(__doc__, argv)
    groups = [synthetic(args.per_family)] + real()
    print(f"{len(groups[0].series)} synthetic series of 300 points ({args.per_family} per family), "
          f"{sum(len(g.series) for g in groups[1:])} real ones; {args.windows} cut-offs per series, "
          f"refit at each; {args.epochs} epochs; levels {list(LEVELS)}; {args.workers} workers")
    tables, notes = [], []
    for forecaster in FORECASTERS:
        for group in groups:
            table, summary, seconds = run_backtest(group, forecaster, epochs=args.epochs, n_windows=args.windows,
                                                   levels=LEVELS, workers=args.workers)
            tables.append(table)
            notes.append(f"{forecaster} on {group.name} ({len(group.series)} series, horizon {group.horizon}): "
                         f"{seconds:.1f} s wall; {run_notes(summary)}")
    frame = pd.concat(tables, ignore_index=True)
    summary = coverage_summary(frame, LEVELS)
    print()
    print_summary(summary)
    print_by_step(frame)
    print_real_series(frame)
    print_goal(frame)
    print()
    for note in notes:
        print(note)
    if args.out:
        os.makedirs(args.out, exist_ok=True)
        summary.to_csv(os.path.join(args.out, "coverage_summary.csv"), index=False)
        for level in LEVELS:
            coverage_by_step(frame, level).to_csv(os.path.join(args.out, f"coverage_by_step_{level}.csv"))
        frame.to_csv(os.path.join(args.out, "interval_forecasts.csv"), index=False)


if __name__ == "__main__":
    started = time.perf_counter()
    main()
    print(f"total {time.perf_counter() - started:.0f} s")
