"""The records of a backtest become its two DataFrames: the forecasts of
every window, and per series the scores of all its windows."""
from typing import Dict, List, Optional

import numpy as np
import pandas as pd

from ._future_arguments import interval_columns, interval_keys, level_label
from ._inputs import Batch
from ._tables import categorical_ids


def _stamps(batch: Batch, position: int, rows: np.ndarray) -> pd.Series:
    """The series' time stamps at these 0-based rows, else their 1-based positions."""
    stamps = batch.stamps_of(position, rows + 1)
    if stamps is None:
        return pd.Series(rows + 1, dtype=np.int64)
    return stamps.reset_index(drop=True)


def _windows(records: List[Dict]):
    for record in records:
        yield from record.get("windows") or ()


def backtest_forecasts(batch: Batch, by_series: Dict[int, List[Dict]], horizon: int,
                       levels: Optional[List[float]]) -> pd.DataFrame:
    """One row per window and step: unique_id, cutoff, ds, y, yhat, yhat-lo-*, yhat-hi-*."""
    steps = np.arange(horizon)
    owners, cutoffs, ds, reals = [], [], [], []
    bounds = list(zip(interval_columns(levels), interval_keys(levels)))
    columns: Dict[str, List] = {"yhat": [], **{name: [] for name, _ in bounds}}
    for s in batch.series:
        for window in _windows(by_series[s.position]):
            cutoff = window["cutoff"]
            rows = cutoff + steps
            owners.append(np.full(horizon, s.position))
            cutoffs.append(_stamps(batch, s.position, np.full(horizon, cutoff - 1)))
            ds.append(_stamps(batch, s.position, rows))
            reals.append(s.values[rows])
            columns["yhat"].append(window["yhat"])
            for name, key in bounds:
                columns[name].append(window[key])

    def joined(pieces):
        return np.concatenate(pieces).astype(np.float64) if pieces else np.empty(0, dtype=np.float64)

    def stamps(pieces):
        if pieces:
            return pd.concat(pieces, ignore_index=True)
        return _stamps(batch, 0, np.empty(0, dtype=np.intp))

    taken = np.concatenate(owners) if owners else np.empty(0, dtype=np.intp)
    frame = {"unique_id": categorical_ids(batch.ids, taken), "cutoff": stamps(cutoffs), "ds": stamps(ds),
             "y": joined(reals)}
    frame.update({name: joined(pieces) for name, pieces in columns.items()})
    return pd.DataFrame(frame)


def naive_scale(seen: np.ndarray, season: int) -> float:
    """In-sample mean absolute error of the seasonal naive forecast on the
    points the forecaster saw; NaN when they hold no full season and a step."""
    if len(seen) <= season:
        return float("nan")
    return float(np.mean(np.abs(seen[season:] - seen[:-season])))


def _scores(values: np.ndarray, windows: List[Dict], horizon: int, season: int,
            levels: Optional[List[float]]) -> Dict[str, float]:
    from Tallimet import Tallimet

    steps = np.arange(horizon)
    real = np.concatenate([values[w["cutoff"] + steps] for w in windows])
    forecast = np.concatenate([np.asarray(w["yhat"], dtype=np.float64) for w in windows])
    mae, rmse, mape = (float(v) for v in Tallimet(real, forecast, ["MAE", "RMSE", "MAPE"]))
    with np.errstate(divide="ignore", invalid="ignore"):
        mase = np.mean([np.mean(np.abs(values[w["cutoff"] + steps] - np.asarray(w["yhat"])))
                        / naive_scale(values[:w["cutoff"]], season) for w in windows])
    scores = {"MAE": mae, "RMSE": rmse, "MAPE": mape, "MASE": float(mase)}
    for level in levels or ():
        label = level_label(level)
        lo = np.concatenate([w[f"lo-{label}"] for w in windows])
        hi = np.concatenate([w[f"hi-{label}"] for w in windows])
        scores[f"coverage-{label}"] = float(np.mean((lo <= real) & (real <= hi)))
    return scores


def _status(records: List[Dict]):
    """error before worker_died before timed_out before ok, with the first such window's message."""
    for wanted in ("error", "worker_died", "timed_out"):
        for record in records:
            if record["status"] == wanted:
                return wanted, record["error"]
    return "ok", None


def backtest_summary(batch: Batch, by_series: Dict[int, List[Dict]], plans: Dict[int, List[int]], horizon: int,
                     n_windows: int, step_size: int, levels: Optional[List[float]],
                     season: Optional[int]) -> pd.DataFrame:
    """One row per series in input order: status, error, MAE, RMSE, MAPE, MASE,
    coverage-<level>, seconds, console."""
    names = ["MAE", "RMSE", "MAPE", "MASE"] + [f"coverage-{level_label(v)}" for v in levels or ()]
    rows = []
    for s in batch.series:
        records = by_series[s.position]
        row: Dict[str, object] = {name: np.nan for name in names}
        first = plans[s.position][0]
        if first < 1:
            needed = horizon + (n_windows - 1) * step_size + 1
            row.update(status="error", error=f"ValueError: 序列长度为 {len(s.values)}，horizon={horizon}、"
                                             f"n_windows={n_windows}、step_size={step_size} 的回测至少需要 "
                                             f"{needed} 个点", seconds=np.nan, console="")
        else:
            status, error = _status(records)
            row.update(status=status, error=error, seconds=float(sum(r["seconds"] or 0.0 for r in records)),
                       console="".join(r["console"] for r in records))
            if status == "ok":
                resolved = next((r.get("season") for r in records if r.get("season")), None)
                row.update(_scores(s.values, list(_windows(records)), horizon, season or resolved or 1, levels))
        rows.append(row)
    summary = pd.DataFrame(rows, columns=["status", "error", *names, "seconds", "console"])
    summary.insert(0, "unique_id", pd.Series(batch.ids))
    return summary
