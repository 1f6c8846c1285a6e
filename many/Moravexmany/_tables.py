"""The plain records of all series become the two returned DataFrames, in
input order."""
from typing import Dict

import numpy as np
import pandas as pd

from ._inputs import Batch
from ._work import METRIC_KEYS

METRICS = ("MAE", "MSE", "RMSE", "MAPE", "R2", "R")


def forecasts_frame(batch: Batch, records: Dict[int, Dict]) -> pd.DataFrame:
    """One row per forecast point: unique_id, part, ds, y, yhat."""
    counts, parts, positions, reals, forecasts, rows = [], [], [], [], [], []
    for s in batch.series:
        n_series = 0
        for part, pos, y, yhat in records[s.position]["parts"]:
            pos = np.asarray(pos, dtype=np.int64)
            parts.append(np.full(len(pos), part, dtype=object))
            positions.append(pos)
            reals.append(np.asarray(y, dtype=np.float64))
            forecasts.append(np.asarray(yhat, dtype=np.float64))
            if batch.rows is not None:
                rows.append(batch.rows[s.position][pos - 1])
            n_series += len(pos)
        counts.append(n_series)

    def joined(pieces, dtype):
        return np.concatenate(pieces) if pieces else np.empty(0, dtype=dtype)

    if batch.rows is not None:
        taken = joined(rows, np.intp)
        uid = batch.frame[batch.id_col].iloc[taken].reset_index(drop=True)
    else:
        uid = pd.Series(batch.ids.repeat(counts))
    if batch.time_col is not None:
        ds = batch.frame[batch.time_col].iloc[taken].reset_index(drop=True)
    else:
        ds = pd.Series(joined(positions, np.int64))
    return pd.DataFrame({"unique_id": uid, "part": pd.Series(joined(parts, object), dtype=object), "ds": ds,
                         "y": joined(reals, np.float64), "yhat": joined(forecasts, np.float64)})


def summary_frame(batch: Batch, records: Dict[int, Dict], forecaster: str) -> pd.DataFrame:
    """One row per series: status, error, epochs, seconds, metrics, console text."""
    ordered = [records[s.position] for s in batch.series]
    columns = {
        "unique_id": pd.Series(batch.ids),
        "status": [r["status"] for r in ordered],
        "error": [r["error"] for r in ordered],
        "epochsRun": pd.array([r["epochsRun"] for r in ordered], dtype="Int64"),
        "seconds": np.array([np.nan if r["seconds"] is None else r["seconds"] for r in ordered]),
    }
    for part, _ in METRIC_KEYS:
        for i, metric in enumerate(METRICS):
            columns[f"{part}_{metric}"] = np.array(
                [np.nan if r["metrics"] is None else r["metrics"][part][i] for r in ordered], dtype=np.float64)
    if forecaster == "Moravexroll":
        columns["residualScale"] = np.array(
            [np.nan if r["residualScale"] is None else r["residualScale"] for r in ordered], dtype=np.float64)
    columns["console"] = [r["console"] for r in ordered]
    return pd.DataFrame(columns)
