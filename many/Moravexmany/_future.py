"""Rows of part "future": Moravexahead after each series' end, in the work,
and the time stamps that continue the series', in the caller."""
import importlib
from typing import Dict, List, Optional

import numpy as np
import pandas as pd

from ._horizon import interval_columns, level_label
from ._inputs import Batch


def ahead_of(result, job: Dict) -> Optional[Dict[str, List[float]]]:
    """Moravexahead on the call's network and record, as plain lists; None without a horizon."""
    if job.get("horizon") is None:
        return None
    ahead = importlib.import_module("Moravexahead").Moravexahead
    future = ahead(result[3], result[4], job["horizon"], job.get("level"))
    return {key: [float(v) for v in values] for key, values in future.items() if key not in ("step", "position")}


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


def with_future(forecasts: pd.DataFrame, batch: Batch, records: Dict[int, Dict], horizon: Optional[int],
                levels: Optional[List[float]]) -> pd.DataFrame:
    """The forecasts with each series' future rows after its own rows, and
    the interval columns, NaN outside the future."""
    if horizon is None:
        return forecasts
    names = interval_columns(levels)
    forecasts = forecasts.assign(**{name: np.nan for name in names})
    owners = [np.full(sum(len(part[1]) for part in records[s.position]["parts"]), s.position)
              for s in batch.series]
    pieces = []
    for s in batch.series:
        future = records[s.position].get("future")
        if future is None:
            continue
        stamps = None
        if batch.time_col is not None:
            stamps = batch.frame[batch.time_col].iloc[batch.rows[s.position]].reset_index(drop=True)
        piece = {"unique_id": pd.Series(batch.ids.take(np.full(horizon, s.position))), "part": "future",
                 "ds": pd.Series(future_stamps(stamps, len(s.values), horizon)),
                 "y": np.full(horizon, np.nan), "yhat": np.asarray(future["yhat"], dtype=np.float64)}
        for level in levels or ():
            label = level_label(level)
            piece[f"yhat-lo-{label}"] = np.asarray(future[f"lo-{label}"], dtype=np.float64)
            piece[f"yhat-hi-{label}"] = np.asarray(future[f"hi-{label}"], dtype=np.float64)
        pieces.append(pd.DataFrame(piece))
        owners.append(np.full(horizon, s.position))
    if not pieces:
        return forecasts
    joined = pd.concat([forecasts, *pieces], ignore_index=True)
    order = np.argsort(np.concatenate(owners), kind="stable")  # each series' rows together, future last
    return joined.iloc[order].reset_index(drop=True)
