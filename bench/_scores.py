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


def last_third(step: pd.Series, horizon: pd.Series) -> pd.Series:
    """The steps in the last third of their horizon (k > 2h/3)."""
    return 3 * step > 2 * horizon


def origin_scores(frame: pd.DataFrame, levels: Sequence) -> pd.DataFrame:
    """One row per (uid, method, origin) of a long table that carries the
    MASE denominator in `scale`: MASE, sMAPE (%), and per level the MSIS
    (mean width plus 2/alpha times the misses, over the same scale), the
    coverage over the horizon and over its last third, and whether the
    level was there at all."""
    error = (frame["y"] - frame["yhat"]).abs()
    total = frame["y"].abs() + frame["yhat"].abs()
    columns = {"abs_error": error, "smape_point": np.where(total > 0, 200 * error / total.where(total > 0, 1), 0.0)}
    late = last_third(frame["step"], frame["horizon"])
    for level in levels:
        lo, hi, y = frame[f"lo-{level}"], frame[f"hi-{level}"], frame["y"]
        alpha = 1 - level / 100
        columns[f"is_{level}"] = (hi - lo + 2 / alpha * ((lo - y).clip(lower=0) + (y - hi).clip(lower=0)))
        hit = ((lo <= y) & (y <= hi)).astype(float).where(lo.notna() & hi.notna())
        columns[f"cov_{level}"] = hit
        columns[f"cov_{level}_last"] = hit.where(late)
    scored = frame.assign(**columns)
    aggregations = {"mae": ("abs_error", "mean"), "smape": ("smape_point", "mean"), "scale": ("scale", "first")}
    for level in levels:
        aggregations[f"msis_{level}"] = (f"is_{level}", "mean")
        aggregations[f"cov_{level}"] = (f"cov_{level}", "mean")
        aggregations[f"cov_{level}_last"] = (f"cov_{level}_last", "mean")
    keys = ["uid", "group", "trending", "horizon", "method", "origin"]
    per_origin = scored.groupby(keys, sort=False).agg(**aggregations).reset_index()
    per_origin["mase"] = per_origin["mae"] / per_origin["scale"]
    for level in levels:
        per_origin[f"msis_{level}"] = per_origin[f"msis_{level}"] / per_origin["scale"]
    return per_origin.drop(columns=["mae"])


def nested_violations(frame: pd.DataFrame, levels: Sequence) -> pd.Series:
    """Per method, the forecast points where a higher level's band is not
    around a lower level's (lo higher or hi lower)."""
    ordered = sorted(levels)
    bad = pd.Series(False, index=frame.index)
    for low, high in zip(ordered, ordered[1:]):
        both = frame[[f"lo-{low}", f"lo-{high}"]].notna().all(axis=1)
        bad |= both & ((frame[f"lo-{high}"] > frame[f"lo-{low}"]) | (frame[f"hi-{high}"] < frame[f"hi-{low}"]))
    return bad.groupby(frame["method"], sort=False).sum()
