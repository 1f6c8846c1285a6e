"""Rows of part "future", made in the caller from the records' futures
(_ahead), with the time stamps that continue each series'."""
from typing import Dict, List, Optional

import numpy as np
import pandas as pd

from ._horizon import interval_columns, level_label
from ._inputs import Batch
from ._tables import categorical_ids


def future_stamps(stamps: Optional[pd.Series], n_points: int, horizon: int):
    """The horizon's stamps after the series' last one: dates by the frequency
    pandas infers from the series' stamps, numbers by the series' constant
    step; else (no stamps, text, irregular steps) the 1-based positions after
    the series."""
    positions = np.arange(n_points + 1, n_points + horizon + 1, dtype=np.int64)
    if stamps is None or len(stamps) < 2:
        return positions
    if pd.api.types.is_datetime64_any_dtype(stamps):
        try:
            freq = pd.infer_freq(pd.DatetimeIndex(stamps))
        except (TypeError, ValueError):  # fewer than three stamps
            freq = None
        if freq is None:
            return positions
        return pd.date_range(stamps.iloc[-1], periods=horizon + 1, freq=freq)[1:]
    if pd.api.types.is_numeric_dtype(stamps) and not pd.api.types.is_bool_dtype(stamps):
        values = stamps.to_numpy()
        steps = np.diff(values)
        if pd.api.types.is_integer_dtype(stamps):
            if (steps != steps[0]).any():
                return positions
            return values[-1] + steps[0] * np.arange(1, horizon + 1, dtype=values.dtype)
        step = (values[-1] - values[0]) / (len(values) - 1)
        if not np.allclose(steps, step, rtol=1e-9, atol=0.0):
            return positions
        return values[-1] + step * np.arange(1, horizon + 1)
    return positions


def with_future(forecasts: pd.DataFrame, batch: Batch, past: np.ndarray, futures_by_position: Dict[int, Dict],
                horizon: Optional[int], levels: Optional[List[float]]) -> pd.DataFrame:
    """The forecasts with each series' future rows after its own rows, part
    "future", and the interval columns, NaN outside the future. past: each
    series' number of rows in forecasts, in input order."""
    if horizon is None:
        return forecasts
    names = interval_columns(levels)
    keys = {"yhat", *(f"{side}-{level_label(v)}" for v in levels or () for side in ("lo", "hi"))}
    futures, stamps, owners = [], [], []
    for s in batch.series:
        future = futures_by_position.get(s.position)
        if future is None:
            continue
        if set(future) != keys or any(len(v) != horizon for v in future.values()):
            raise ValueError(f"序列 {s.uid!r} 的未来预测与 horizon={horizon}、level={levels} 不符")
        futures.append(future)
        owners.append(s.position)
        series_stamps = batch.stamps_of(s.position, np.arange(1, len(s.values) + 1))
        stamps.append(pd.Series(future_stamps(series_stamps, len(s.values), horizon)))
    if not futures:
        return forecasts.assign(**{name: np.nan for name in names})
    # each series' own rows, then its future: the rows' place in the joined frame
    ahead = np.zeros(len(batch), dtype=np.int64)
    ahead[owners] = horizon
    ends = np.cumsum(past + ahead)
    future_rows = (np.repeat(ends[owners] - horizon, horizon) + np.tile(np.arange(horizon), len(owners)))
    is_future = np.zeros(ends[-1], dtype=bool)
    is_future[future_rows] = True
    order = np.empty(ends[-1], dtype=np.int64)
    order[~is_future] = np.arange(len(forecasts))
    order[is_future] = len(forecasts) + np.arange(len(future_rows))

    def joined(base: np.ndarray, added: np.ndarray) -> np.ndarray:
        return np.concatenate([base, added])[order]

    codes = np.repeat(np.arange(len(batch)), past + ahead)
    parts = list(forecasts["part"].cat.categories) + ["future"]
    columns = {
        "unique_id": categorical_ids(batch.ids, codes),
        "part": pd.Categorical.from_codes(joined(forecasts["part"].cat.codes.to_numpy(),
                                                 np.full(len(future_rows), len(parts) - 1, dtype=np.int8)),
                                          categories=parts),
        "ds": pd.concat([forecasts["ds"], *stamps], ignore_index=True).iloc[order].reset_index(drop=True),
        "y": joined(forecasts["y"].to_numpy(), np.full(len(future_rows), np.nan)),
        "yhat": joined(forecasts["yhat"].to_numpy(), np.concatenate([f["yhat"] for f in futures])),
    }
    for name in names:
        key = name[len("yhat-"):]
        columns[name] = joined(np.full(len(forecasts), np.nan), np.concatenate([f[key] for f in futures]))
    return pd.DataFrame(columns)
