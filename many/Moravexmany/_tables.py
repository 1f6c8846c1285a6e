"""The plain records of all series become the two returned DataFrames, in
input order, column by column: no Python object per row."""
import sys
from typing import Dict, List, Optional

import numpy as np
import pandas as pd

from ._inputs import Batch
from ._work import METRIC_KEYS, PARTS

METRICS = ("MAE", "MSE", "RMSE", "MAPE", "R2", "R")


def forecasts_frame(ids: pd.Index, records: List[Dict], ds: Optional[pd.Series] = None) -> pd.DataFrame:
    """One row per forecast point: unique_id, part, ds, y, yhat; ds defaults
    to the 1-based position in the series. The rows are taken out of the
    records column by column (nothing needs them after), and the frame keeps
    the joined columns as they are, so the peak is the frame and one column."""
    with_rows = [r for r in records if r["sizes"] is not None]
    counts = np.array([0 if r["sizes"] is None else len(r["positions"]) for r in records], dtype=np.int64)
    sizes = np.array([r["sizes"] for r in with_rows], dtype=np.int64).reshape(-1)
    part_codes = np.repeat(np.tile(np.arange(len(PARTS), dtype=np.int8), len(with_rows)), sizes)

    def taken(key, dtype):
        column = np.concatenate([r[key] for r in with_rows]).astype(dtype, copy=False) if with_rows \
            else np.empty(0, dtype=dtype)
        for r in with_rows:
            r[key] = None
        return column

    ds = pd.Series(taken("positions", np.int64)) if ds is None else ds.reset_index(drop=True)
    columns = {"unique_id": categorical_ids(ids, np.repeat(np.arange(len(ids)), counts)),
               "part": pd.Categorical.from_codes(part_codes, categories=list(PARTS)), "ds": ds}
    columns["y"] = taken("y", np.float64)
    columns["yhat"] = taken("yhat", np.float64)
    return pd.DataFrame(columns, copy=False)


def categorical_ids(ids: pd.Index, codes: np.ndarray):
    """The ids as a categorical column; ids that pandas cannot keep apart as
    categories (1 and True, a NaN) stay objects."""
    try:
        return pd.Categorical.from_codes(codes, categories=ids.rename(None))
    except ValueError:
        return pd.Series(ids.take(codes), dtype=object)


def batch_forecasts(batch: Batch, records: Dict[int, Dict]) -> pd.DataFrame:
    ordered = [records[s.position] for s in batch.series]
    ds = None
    if batch.stamps is not None and batch.rows is not None:
        taken = [batch.rows[s.position][r["positions"] - 1] for s, r in zip(batch.series, ordered)
                 if r["sizes"] is not None]
        ds = batch.stamps.iloc[np.concatenate(taken) if taken else np.empty(0, dtype=np.intp)]
    return forecasts_frame(batch.ids, ordered, ds)


class SummaryColumns:
    """The summary's columns, filled record by record as the records arrive
    (position = place in the input order), so that no record has to be kept
    for it: the numbers in arrays, the texts as they are."""

    def __init__(self, n_series: int, forecaster: str):
        self.status: List[Optional[str]] = [None] * n_series
        self.error: List[Optional[str]] = [None] * n_series
        self.console: List[Optional[str]] = [None] * n_series
        self.epochs = np.zeros(n_series, dtype=np.int64)
        self.no_epochs = np.ones(n_series, dtype=bool)
        self.seconds = np.full(n_series, np.nan)
        self.metrics = np.full((n_series, len(METRIC_KEYS), len(METRICS)), np.nan)
        self.residual_scale = np.full(n_series, np.nan) if forecaster == "Moravexroll" else None

    def put(self, position: int, record: Dict) -> None:
        self.status[position] = sys.intern(record["status"])  # a few distinct texts, shared
        self.error[position] = record["error"]
        self.console[position] = record["console"]
        if record["epochsRun"] is not None:
            self.epochs[position] = record["epochsRun"]
            self.no_epochs[position] = False
        if record["seconds"] is not None:
            self.seconds[position] = record["seconds"]
        if record["metrics"] is not None:
            self.metrics[position] = [record["metrics"][part] for part, _ in METRIC_KEYS]
        if self.residual_scale is not None and record["residualScale"] is not None:
            self.residual_scale[position] = record["residualScale"]

    def frame(self, ids: pd.Index) -> pd.DataFrame:
        """One row per series: status, error, epochs, seconds, metrics, console text."""
        columns = {
            "unique_id": pd.Series(ids),
            "status": self.status,
            "error": self.error,
            "epochsRun": pd.arrays.IntegerArray(self.epochs, self.no_epochs),
            "seconds": self.seconds,
        }
        for p, (part, _) in enumerate(METRIC_KEYS):
            for i, metric in enumerate(METRICS):
                columns[f"{part}_{metric}"] = self.metrics[:, p, i]
        if self.residual_scale is not None:
            columns["residualScale"] = self.residual_scale
        columns["console"] = self.console
        return pd.DataFrame(columns)


def summary_frame(ids: pd.Index, ordered: List[Dict], forecaster: str) -> pd.DataFrame:
    """The summary of records already in input order."""
    columns = SummaryColumns(len(ordered), forecaster)
    for position, record in enumerate(ordered):
        columns.put(position, record)
    return columns.frame(ids)
