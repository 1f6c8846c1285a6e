"""Backtests of the two forecasters through Moravexmany.backtest, turned
into the benches' long table (uid, family, method, origin, step, y, yhat,
lo-<level>, hi-<level>). Each series goes in as a long frame whose ds is
the 1-based position, so a cut-off is the number of points the forecaster
was trained on."""
import time
from typing import Dict, List, Sequence, Tuple

import numpy as np
import pandas as pd

from _series import Group

FORECASTERS = ("Moravexroll", "Moravex")


def long_frame(group: Group) -> pd.DataFrame:
    return pd.concat([pd.DataFrame({"unique_id": s.uid, "ds": np.arange(1, s.values.size + 1), "y": s.values})
                      for s in group.series], ignore_index=True)


def run_backtest(group: Group, forecaster: str, *, epochs: int, n_windows: int, levels: Sequence,
                 workers: int) -> Tuple[pd.DataFrame, pd.DataFrame, float]:
    """The long table of one backtest call over the group, its summary and
    its wall-clock seconds (cluster start-up included)."""
    from Moravexmany import backtest

    by_uid = {s.uid: s for s in group.series}
    start = time.perf_counter()
    forecasts, summary = backtest(long_frame(group), {"epochs": epochs}, forecaster=forecaster,
                                  options_by_id={s.uid: s.options for s in group.series},
                                  horizon=group.horizon, n_windows=n_windows, level=list(levels) or None,
                                  workers=workers, progress=False)
    seconds = time.perf_counter() - start
    table = pd.DataFrame({"uid": forecasts["unique_id"].astype(str),
                          "method": forecaster,
                          "origin": forecasts["cutoff"].astype(int),
                          "step": (forecasts["ds"] - forecasts["cutoff"]).astype(int),
                          "y": forecasts["y"].astype(float),
                          "yhat": forecasts["yhat"].astype(float)})
    for level in levels:
        for side in ("lo", "hi"):
            table[f"{side}-{level}"] = forecasts[f"yhat-{side}-{level}"].astype(float).to_numpy()
    table.insert(1, "family", table["uid"].map(lambda u: by_uid[u].family))
    _check_truth(table, by_uid, group.horizon)
    return table, summary, seconds


def _check_truth(table: pd.DataFrame, by_uid: Dict, horizon: int) -> None:
    """The scored y must be the series' own values at the forecast
    positions, and every forecast must lie within the horizon: anything
    else is a fault of the backtest, not a score."""
    if not table["step"].between(1, horizon).all():
        raise AssertionError(f"backtest forecast steps outside 1..{horizon}: {sorted(table['step'].unique())}")
    expected = [by_uid[u].values[o + k - 1] for u, o, k in zip(table["uid"], table["origin"], table["step"])]
    if not np.array_equal(table["y"].to_numpy(), np.asarray(expected)):
        raise AssertionError("backtest y differs from the series' values at the forecast positions")


def run_notes(summary: pd.DataFrame) -> str:
    """What the summary says beyond the scores: failed series and the windows
    whose longest steps took a shorter step's interval (Moravexahead warns)."""
    failed = summary[summary["status"] != "ok"]
    borrowed = int(summary["console"].str.count("RuntimeWarning: level=").sum())
    text = f"{len(failed)} series failed, {borrowed} (window, level) pairs borrowed a shorter step's interval"
    for _, row in failed.head(5).iterrows():
        text += f"\n    {row['unique_id']}: {row['status']} {row['error']}"
    return text


def origins_of(table: pd.DataFrame) -> Dict[str, List[int]]:
    return {uid: sorted(part.unique().tolist()) for uid, part in table.groupby("uid")["origin"]}
