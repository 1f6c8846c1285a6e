"""The plain records of all series become the two returned DataFrames, in
input order, column by column: no Python object per row."""
import sys
from typing import Dict, Iterator, List, Optional, Tuple

import numpy as np
import pandas as pd

from ._inputs import Batch
from ._text_column import TextColumn
from .records import METRIC_KEYS, PARTS

METRICS = ("MAE", "MSE", "RMSE", "MAPE", "R2", "R")


class ForecastColumns:
    """The forecast rows (the id and part codes, ds, y, yhat), filled as the
    records arrive. Each series writes its rows into its own room (a series
    has at most one row per point, so its room is its length); once every
    series before it has come, its rows move down next to theirs. So the
    columns are packed while the workers compute, and at the end only the
    series that came last are left to move; the frame wraps the columns as
    they are, the categoricals' codes included. No record keeps its arrays."""

    # columns with more room unused than this are cut to size with a copy
    MOST_UNUSED = 0.25

    def __init__(self, lengths):
        self.starts = np.concatenate(([0], np.cumsum(lengths, dtype=np.int64)))
        room = int(self.starts[-1])
        self.positions = np.empty(room, dtype=np.int64)
        self.y = np.empty(room)
        self.yhat = np.empty(room)
        # the codes made in the type the categorical keeps, not cast after
        self.id_codes = np.empty(room, dtype=_code_type(len(lengths)))
        self.part_codes = np.empty(room, dtype=np.int8)
        self.counts = np.zeros(len(lengths), dtype=np.int64)
        self.arrived = np.zeros(len(lengths), dtype=bool)
        self.packed = 0  # the series before this one have their rows packed
        self.end = 0  # where the packed rows end
        self.finished = False

    def _columns(self):
        return self.positions, self.y, self.yhat, self.id_codes, self.part_codes

    def put(self, position: int, record: Dict) -> None:
        """The record's rows into the columns; the record lets go of its arrays."""
        self.arrived[position] = True
        if record["sizes"] is not None:
            start, n = self.starts[position], len(record["positions"])
            if n > self.starts[position + 1] - start:
                raise ValueError(f"输入中第 {position + 1} 条序列的预测行（{n} 行）多于它的点数")
            rows = slice(start, start + n)
            self.positions[rows] = record["positions"]
            self.y[rows] = record["y"]
            self.yhat[rows] = record["yhat"]
            self.id_codes[rows] = position
            self.part_codes[rows] = np.repeat(np.arange(len(PARTS), dtype=np.int8), record["sizes"])
            self.counts[position] = n
            record["positions"] = record["y"] = record["yhat"] = None
        while self.packed < len(self.counts) and self.arrived[self.packed]:
            self._move_down(self.packed)
            self.packed += 1

    def _move_down(self, position: int) -> None:
        """The series' rows right after the packed ones: a move to the left,
        which numpy copies safely where the two slices overlap."""
        start, n = self.starts[position], self.counts[position]
        if n and start != self.end:
            for column in self._columns():
                column[self.end:self.end + n] = column[start:start + n]
        self.end += n

    def finish(self) -> None:
        """The rows of all series one after another from the columns' start."""
        if self.finished:
            return
        for position in range(self.packed, len(self.counts)):  # those after a series that never came
            self._move_down(position)
        cut = len(self.y) and self.end < (1 - self.MOST_UNUSED) * len(self.y)
        self.positions, self.y, self.yhat, self.id_codes, self.part_codes = (
            c[:self.end].copy() if cut else c[:self.end] for c in self._columns())
        self.finished = True

    def positions_by_series(self) -> Iterator[Tuple[int, np.ndarray]]:
        """(position in the batch, the series' 1-based positions of its rows), in input order."""
        self.finish()
        ends = np.cumsum(self.counts)
        for position in np.flatnonzero(self.counts):
            yield int(position), self.positions[ends[position] - self.counts[position]:ends[position]]

    def frame(self, ids: pd.Index, ds: Optional[pd.Series] = None) -> pd.DataFrame:
        """One row per forecast point: unique_id, part, ds, y, yhat; ds
        defaults to the 1-based position in the series."""
        self.finish()
        columns = {"unique_id": categorical_ids(ids, self.id_codes),
                   "part": pd.Categorical.from_codes(self.part_codes, categories=list(PARTS)),
                   "ds": pd.Series(self.positions) if ds is None else ds.reset_index(drop=True),
                   "y": self.y, "yhat": self.yhat}
        return pd.DataFrame(columns, copy=False)


def forecasts_frame(ids: pd.Index, records: List[Dict], ds: Optional[pd.Series] = None) -> pd.DataFrame:
    """The forecasts of records already in input order, each with room for its own rows."""
    columns = ForecastColumns([0 if r["sizes"] is None else len(r["positions"]) for r in records])
    for position, record in enumerate(records):
        columns.put(position, record)
    return columns.frame(ids, ds)


def _code_type(n_categories: int):
    """The smallest signed integer type of a categorical's codes, as pandas picks it."""
    for dtype in (np.int8, np.int16, np.int32):
        if n_categories < np.iinfo(dtype).max:
            return dtype
    return np.int64


def categorical_ids(ids: pd.Index, codes: np.ndarray):
    """The ids as a categorical column; ids that pandas cannot keep apart as
    categories (1 and True, a NaN) stay objects."""
    try:
        return pd.Categorical.from_codes(codes, categories=ids.rename(None))
    except ValueError:
        return pd.Series(ids.take(codes), dtype=object)


def batch_forecasts(batch: Batch, columns: ForecastColumns) -> pd.DataFrame:
    ds = None
    if batch.stamps is not None and batch.rows is not None:
        taken = [batch.rows[position][positions - 1] for position, positions in columns.positions_by_series()]
        ds = batch.stamps.iloc[np.concatenate(taken) if taken else np.empty(0, dtype=np.intp)]
    return columns.frame(batch.ids, ds)


class SummaryColumns:
    """The summary's columns, filled record by record as the records arrive
    (position = place in the input order), so that no record has to be kept
    for it: the numbers in arrays, the console texts in a TextColumn, the
    other texts as they are. Its frame is built once, at the end."""

    def __init__(self, n_series: int, forecaster: str):
        self.status: List[Optional[str]] = [None] * n_series
        self.error: List[Optional[str]] = [None] * n_series
        self.console = TextColumn(n_series)
        self.epochs = np.zeros(n_series, dtype=np.int64)
        self.no_epochs = np.ones(n_series, dtype=bool)
        self.seconds = np.full(n_series, np.nan)
        self.metrics = np.full((n_series, len(METRIC_KEYS), len(METRICS)), np.nan)
        self.residual_scale = np.full(n_series, np.nan) if forecaster == "Moravexroll" else None

    def put(self, position: int, record: Dict) -> None:
        self.status[position] = sys.intern(record["status"])  # a few distinct texts, shared
        self.error[position] = record["error"]
        self.console.put(position, record["console"])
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
        columns["console"] = self.console.take()
        return pd.DataFrame(columns, copy=False)  # the numbers' arrays as they are, not copied into one block


def summary_frame(ids: pd.Index, ordered: List[Dict], forecaster: str) -> pd.DataFrame:
    """The summary of records already in input order."""
    columns = SummaryColumns(len(ordered), forecaster)
    for position, record in enumerate(ordered):
        columns.put(position, record)
    return columns.frame(ids)
