"""Scores of backtest forecasts, all from one long table with a row per
(uid, method, origin, step): y, yhat and, where a method has them, the
interval bounds lo-<level> / hi-<level>. `origin` is the number of points
before the first forecast point."""
from typing import Dict, Sequence

import numpy as np
import pandas as pd


def naive_scale(values: np.ndarray, period: int, origin: int) -> float:
    """In-sample mean absolute error of the seasonal naive on values[:origin]:
    the denominator of MASE."""
    history = values[:origin]
    return float(np.mean(np.abs(history[period:] - history[:-period])))


def point_scores(frame: pd.DataFrame, scales: Dict) -> pd.DataFrame:
    """MASE and sMAPE (in %) per uid and method, each the mean over the
    uid's origins of the score of one origin's forecast; scales maps
    (uid, origin) to naive_scale."""
    frame = frame.assign(abs_error=(frame["y"] - frame["yhat"]).abs(),
                         smape=200 * (frame["y"] - frame["yhat"]).abs() / (frame["y"].abs() + frame["yhat"].abs()))
    per_origin = frame.groupby(["uid", "family", "method", "origin"], sort=False).agg(
        mae=("abs_error", "mean"), smape=("smape", "mean")).reset_index()
    per_origin["mase"] = per_origin["mae"] / [scales[(u, o)] for u, o in zip(per_origin["uid"], per_origin["origin"])]
    return per_origin.groupby(["uid", "family", "method"], sort=False)[["mase", "smape"]].mean().reset_index()


def covered(frame: pd.DataFrame, level) -> pd.Series:
    return (frame[f"lo-{level}"] <= frame["y"]) & (frame["y"] <= frame[f"hi-{level}"])


def coverage_by_step(frame: pd.DataFrame, level) -> pd.DataFrame:
    """Empirical coverage in %, one row per (family, method), a column per step."""
    hits = frame.assign(hit=covered(frame, level).astype(float) * 100)
    return hits.pivot_table(index=["family", "method"], columns="step", values="hit", aggfunc="mean", sort=False)


def coverage_summary(frame: pd.DataFrame, levels: Sequence) -> pd.DataFrame:
    """Per (family, method, level): coverage averaged over the horizon (%),
    its standard error with the series as the unit (the points of one
    series share a network and a calibration, so they are not independent),
    the number of series and of scored points, and the mean interval width."""
    rows = []
    for level in levels:
        scored = frame.assign(hit=covered(frame, level).astype(float) * 100,
                              width=frame[f"hi-{level}"] - frame[f"lo-{level}"])
        for (family, method), part in scored.groupby(["family", "method"], sort=False):
            per_series = part.groupby("uid")["hit"].mean()
            rows.append({"family": family, "method": method, "level": level, "coverage": part["hit"].mean(),
                         "se": per_series.std(ddof=1) / np.sqrt(per_series.size) if per_series.size > 1 else np.nan,
                         "series": per_series.size, "points": len(part), "width": part["width"].mean()})
    return pd.DataFrame(rows)
