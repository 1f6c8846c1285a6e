"""Point accuracy of Moravexroll and Moravex (backtests through
Moravexmany.backtest, refit at every cut-off, the future from Moravexahead)
against what users would otherwise run here: the seasonal naive,
statsmodels' ETS, Theta and SARIMAX, all forecast from the very same
series, horizons and cut-offs (the synthetic families and the real series
of bench_intervals.py). Prints per family the mean MASE (scaled by the
seasonal naive's in-sample error up to the cut-off), its ratio to the
seasonal naive's, the mean sMAPE, the seconds per series (all cut-offs; for
the forecasters the training calls plus Moravexahead, as the backtest's
summary reports them, inside the workers; then again with the methods
taking turns on the same series in one process, as the machine may be
shared), and the coverage of SARIMAX's own 80 and 95 % intervals beside
Moravexahead's.

    python3 bench_accuracy.py [--quick] [--workers N] [--epochs 40] [--out DIR]

--quick: 10 series per family and 2 cut-offs."""
import os
import time

import pandas as pd

from _arguments import backtest_arguments
from _backtests import FORECASTERS, origins_of, run_backtest, run_notes
from _baselines import METHODS, SARIMAX_LEVELS, forecast_all
from _scores import coverage_summary, naive_scale, point_scores
from _series import FAMILIES, real, synthetic
from _timing import side_by_side_seconds

LEVELS = (80, 95)


def baseline_table(groups, origins, workers):
    """The baselines' long table and their failures, from the forecasters' cut-offs."""
    tasks, family_of, horizon_of, values_of = [], {}, {}, {}
    for group in groups:
        for s in group.series:
            tasks.append({"uid": s.uid, "values": s.values, "period": s.period, "horizon": group.horizon,
                          "origins": origins[s.uid]})
            family_of[s.uid], horizon_of[s.uid], values_of[s.uid] = s.family, group.horizon, s.values
    rows = forecast_all(tasks, METHODS, workers)
    frames = []
    for row in rows:
        h = horizon_of[row["uid"]]
        frame = {"uid": row["uid"], "family": family_of[row["uid"]], "method": row["method"],
                 "origin": row["origin"], "step": range(1, h + 1),
                 "y": values_of[row["uid"]][row["origin"]:row["origin"] + h], "yhat": row["yhat"]}
        for level in SARIMAX_LEVELS:
            for side in ("lo", "hi"):
                if f"{side}-{level}" in row:
                    frame[f"{side}-{level}"] = row[f"{side}-{level}"]
        frames.append(pd.DataFrame(frame))
    fits = pd.DataFrame([{k: r[k] for k in ("uid", "method", "origin", "seconds", "error", "warnings")}
                         for r in rows])
    fits["family"] = fits["uid"].map(family_of)
    return pd.concat(frames, ignore_index=True), fits


def mase_agreement(scores: pd.DataFrame, summaries, values) -> str:
    """This bench's MASE against the backtest summary's own, on the
    Moravexroll series whose season is the one the summary scales by."""
    mine = scores[scores["method"] == "Moravexroll"].set_index("uid")["mase"]
    theirs = pd.concat(summaries).set_index("unique_id")["MASE"]
    same_season = [u for u in mine.index if values[u].options.get("seasonPeriod") == values[u].period]
    gap = (mine[same_season] - theirs[same_season]).abs() / mine[same_season]
    return (f"backtest's own MASE against this bench's on {len(same_season)} Moravexroll series of the same "
            f"season: largest relative difference {gap.max():.1e}")


def timing_tasks(group, origins, per_family):
    """The first series of each synthetic family, with the cut-offs of the backtests."""
    chosen = [s for family in FAMILIES for s in [x for x in group.series if x.family == family][:per_family]]
    return [{"uid": s.uid, "values": s.values, "period": s.period, "horizon": group.horizon,
             "origins": origins[s.uid], "options": s.options} for s in chosen]


def print_table(title, wide, fmt):
    print(f"\n{title}")
    print(wide.to_string(float_format=lambda v: format(v, fmt)))


def main(argv=None):
    args = backtest_arguments(__doc__, argv)
    groups = [synthetic(args.per_family)] + real()
    series_count = sum(len(g.series) for g in groups)
    print(f"{series_count} series ({args.per_family} per synthetic family), {args.windows} cut-offs each, "
          f"refit at each; {args.epochs} epochs; {args.workers} workers")
    tables, seconds_rows, notes, roll_summaries = [], [], [], []
    for forecaster in FORECASTERS:
        for group in groups:
            table, summary, wall = run_backtest(group, forecaster, epochs=args.epochs, n_windows=args.windows,
                                                levels=LEVELS, workers=args.workers)
            tables.append(table)
            family_of = {s.uid: s.family for s in group.series}
            seconds_rows.extend({"uid": uid, "family": family_of[uid], "method": forecaster, "seconds": seconds}
                                for uid, seconds in zip(summary["unique_id"], summary["seconds"]))
            if forecaster == "Moravexroll":
                roll_summaries.append(summary)
            notes.append(f"{forecaster} on {group.name}: {wall:.1f} s wall; {run_notes(summary)}")
    ours = pd.concat(tables, ignore_index=True)

    started = time.perf_counter()
    theirs, fits = baseline_table(groups, origins_of(ours), args.workers)
    notes.append(f"baselines: {time.perf_counter() - started:.1f} s wall on {args.workers} processes")
    frame = pd.concat([ours, theirs], ignore_index=True)

    values = {s.uid: s for g in groups for s in g.series}
    scales = {(u, o): naive_scale(values[u].values, values[u].period, o)
              for u, o in frame[["uid", "origin"]].drop_duplicates().itertuples(index=False)}
    scores = point_scores(frame.dropna(subset=["yhat"]), scales)
    order = list(FORECASTERS) + list(METHODS)
    mase = scores.pivot_table(index="family", columns="method", values="mase", aggfunc="mean", sort=False)[order]
    smape = scores.pivot_table(index="family", columns="method", values="smape", aggfunc="mean", sort=False)[order]
    seconds = pd.concat([pd.DataFrame(seconds_rows),
                         fits.groupby(["uid", "family", "method"], sort=False)["seconds"].sum().reset_index()])
    per_series = seconds.pivot_table(index="family", columns="method", values="seconds", aggfunc="mean",
                                     sort=False)[order]

    print_table("mean MASE (lower is better)", mase, ".3f")
    print_table("MASE relative to the seasonal naive's", mase.div(mase["seasonal naive"], axis=0), ".2f")
    print_table("mean sMAPE (%)", smape, ".2f")
    print_table("seconds per series (all cut-offs)", per_series, ".3f")

    tasks = timing_tasks(groups[0], origins_of(ours), 2 if args.quick else 5)
    side = pd.DataFrame(side_by_side_seconds(tasks, FORECASTERS, METHODS, args.epochs, LEVELS)).mean()
    print(f"\nseconds per series (all {args.windows} cut-offs), the methods taking turns in one process of one "
          f"thread on {len(tasks)} synthetic series:")
    print("  " + "  ".join(f"{name} {value:.3f}" for name, value in side.items()))

    cover = coverage_summary(frame[frame["method"].isin(list(FORECASTERS) + ["SARIMAX"])], LEVELS)
    wide = cover.pivot_table(index="family", columns=["level", "method"], values="coverage", sort=False)
    print_table("interval coverage (%): Moravexahead's beside SARIMAX's own", wide, ".1f")

    print("\n" + mase_agreement(scores, roll_summaries, values))
    failed = fits[fits["error"].notna()]
    warned = fits[fits["warnings"] > 0].groupby("method").size().to_dict()
    print(f"\nbaseline fits: {len(fits)}; failed: {len(failed)}; fits that warned: {len(fits[fits['warnings'] > 0])} "
          f"{warned}")
    for _, row in failed.head(10).iterrows():
        print(f"  {row['method']} {row['uid']} origin {row['origin']}: {row['error']}")
    for note in notes:
        print(note)
    if args.out:
        os.makedirs(args.out, exist_ok=True)
        scores.to_csv(os.path.join(args.out, "accuracy_scores.csv"), index=False)
        seconds.to_csv(os.path.join(args.out, "accuracy_seconds.csv"), index=False)
        fits.to_csv(os.path.join(args.out, "baseline_fits.csv"), index=False)


if __name__ == "__main__":
    started = time.perf_counter()
    main()
    print(f"total {time.perf_counter() - started:.0f} s")
