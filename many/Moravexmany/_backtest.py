"""backtest: each series forecast from several cut-offs by the forecaster
trained on the data up to a cut-off and Moravexahead from there, scored on
the values that follow, with Moravexmany's engines, store and progress."""
import json
import os
from typing import TYPE_CHECKING, Any, Dict, List, Optional, Tuple, Union

import pandas as pd

from ._backtest_store import load_units, save_units
from ._backtest_tables import backtest_forecasts, backtest_summary
from ._engines import refuse_in_starting_child
from ._future_arguments import check_levels, check_positive_int, interval_keys
from ._inputs import FORECASTERS, Series, check_choice, check_path, read_batch
from ._spread import TaskView, check_engine_arguments, spread, started_program
from ._store import FORMAT, Store
from ._version import library_version
from .records import ENGINE_STATUS

if TYPE_CHECKING:
    from distributed import Client

Path = Union[str, "os.PathLike[str]"]


def cutoffs_of(n_points: int, horizon: int, n_windows: int, step_size: int) -> List[int]:
    """Cut-off j sees the first n - horizon - (n_windows - 1 - j) * step_size
    points: the last window's horizon ends at the series' last point."""
    return [n_points - horizon - (n_windows - 1 - j) * step_size for j in range(n_windows)]


def backtest(data: Union[pd.DataFrame, Dict[Any, Any], List[Any], Tuple[Any, ...]],
             options: Optional[Dict[str, Any]] = None, *, forecaster: str = "Moravex", horizon: int,
             n_windows: int, step_size: Optional[int] = None, level: Optional[List[float]] = None,
             refit: bool = True, options_by_id: Optional[Dict[Any, Dict[str, Any]]] = None,
             workers: Optional[int] = None, client: Union[None, str, "Client"] = None,
             store: Optional[Path] = None, progress: bool = True, id_col: str = "unique_id",
             time_col: Optional[str] = "ds", target_col: str = "y",
             season: Optional[int] = None, timeout: Optional[float] = None) -> Tuple[pd.DataFrame, pd.DataFrame]:
    """多序列回测：每条序列在 n_windows 个截止点上训练并向后预测 horizon 步，与真实值比较。

    Parameters
    ----------
    data, options, forecaster, options_by_id, workers, client, store, progress, id_col, time_col, target_col
        同 Moravexmany（回测不绘图，figflag 总为 False）。
    horizon : int
        每个截止点之后预测的步数。
    n_windows : int
        截止点个数。
    step_size : int, optional
        相邻截止点之间的点数，默认等于 horizon。有 n 个点时第 j 个截止点（j = 0..n_windows-1）
        看到前 n - horizon - (n_windows-1-j)*step_size 个点：最后一个窗口正好预测到序列末尾。
    level : list, optional
        预测区间的置信水平，例如 [80, 95]（Moravexahead 的分割共形区间）。
    refit : bool
        True：每个截止点都在截止点之前的数据上重新训练，再调用 Moravexahead；
        False：只在第一个截止点训练一次，之后的截止点用 Moravexahead(..., data=截止点之前的真实数据)
        平移预测起点，不重新训练。
    season : int, optional
        MASE 所用季节朴素预测的周期；默认 Moravexroll 在 "seasonal" 基线下为其 seasonPeriod
        （None 时为 lookBack），其余情况（"last" 基线、Moravex）为 1。
    timeout : float, optional
        同 Moravexmany：每个回测单元（refit=False 时每条序列）的计算时间上限（秒），超过时其 status 为
        timed_out。

    Returns
    -------
    (forecasts, summary)：forecasts 每个截止点的每一步一行（unique_id、cutoff（截止点最后一个已知点的
    ds）、ds、y、yhat、yhat-lo-80、yhat-hi-80 ...）；summary 每条序列一行（status、error、MAE、RMSE、
    MAPE、MASE、coverage-80 ...、seconds、console）。

    English: refit=True spreads the (series, cut-off) pairs over the workers,
    each a call of the forecaster on the series cut at the cut-off followed
    by Moravexahead(model, info, horizon, level): the very result of those
    two calls made by hand. refit=False trains once per series, at the first
    cut-off, and moves the origin through the later cut-offs on real history.
    MAE, RMSE and MAPE pool all windows' points; MASE is the mean over the
    windows of each window's MAE over the in-sample mean absolute error of the
    seasonal naive forecast on the data seen at that cut-off; coverage-<level>
    is the share of real values inside [lo, hi]. A series too short for its
    cut-offs, or any of whose windows fails, gets status "error" and no scores.
    """
    refuse_in_starting_child()
    check_choice(forecaster, "forecaster", FORECASTERS)
    horizon = check_positive_int(horizon, "horizon")
    n_windows = check_positive_int(n_windows, "n_windows")
    step_size = check_positive_int(step_size, "step_size", none_allowed=True)
    season = check_positive_int(season, "season", none_allowed=True)
    levels = check_levels(level)
    for name, flag in (("refit", refit), ("progress", progress)):
        if type(flag) is not bool:
            raise TypeError(f"{name} 必须是 bool，收到 {type(flag).__name__}")
    check_engine_arguments(workers, client, timeout)
    check_path(store, "store")
    with started_program(workers, client, timeout) as program:
        return _backtest(data, options, forecaster, horizon, n_windows, step_size, levels, refit, options_by_id,
                         workers, client, store, progress, id_col, time_col, target_col, season, program, timeout)


def _backtest(data, options, forecaster, horizon, n_windows, step_size, levels, refit, options_by_id, workers,
              client, store, progress, id_col, time_col, target_col, season, program, timeout):
    batch = read_batch(data, options, options_by_id, id_col, time_col, target_col)
    step = step_size if step_size is not None else horizon
    batch.set_option("figflag", False)  # many calls, no one to look at their figures

    plans = {s.position: cutoffs_of(len(s.values), horizon, n_windows, step) for s in batch.series}
    units, unit_cutoffs, owners = [], [], []
    for s in batch.series:
        cutoffs = plans[s.position]
        if cutoffs[0] < 1:
            continue  # too short for its windows: an error row, nothing to run
        for group in ([[c] for c in cutoffs] if refit else [cutoffs]):
            key = f"{s.key}#{group[0]}" if refit else s.key
            units.append(Series(len(units), s.uid, key, s.values[:group[-1]], s.options))
            unit_cutoffs.append(group)
            owners.append(s.position)

    records: Dict[int, Dict] = {}
    saved = None
    if store is not None and units:
        settings = json.dumps({"horizon": horizon, "level": levels, "n_windows": n_windows, "step_size": step,
                               "refit": refit})
        saved = Store(store, {"format": FORMAT, "forecaster": forecaster, "keep": "backtest", "figures": "",
                              "version": str(library_version()), "backtest": settings})
    try:
        if saved is not None:
            keys = ["yhat", *interval_keys(levels)]
            records.update(load_units(saved, units, unit_cutoffs, horizon, keys))
        missing = [u for u in units if u.position not in records]
        if missing:
            job = {"forecaster": forecaster, "keep": "forecasts", "backtest": True, "horizon": horizon,
                   "level": levels, "version": library_version() if client is not None else None,
                   "timeout": timeout}
            tasks = TaskView(missing, lambda u: (u.position, u.values, u.options, unit_cutoffs[u.position]))

            def finished(chunk_records):
                if saved is not None:
                    # a worker that died or was ended says nothing about the unit: tried again next run
                    save_units(saved, ((units[r["position"]], r)
                                       for r in chunk_records if r["status"] not in ENGINE_STATUS))
                records.update((r["position"], r) for r in chunk_records)

            spread(job, tasks, finished, workers=workers, client=client, program=program, progress=progress,
                   total=len(units), unit="窗口" if refit else "序列")
        if saved is not None:
            saved.finish()
    finally:
        if saved is not None:
            saved.close()

    by_series: Dict[int, List[Dict]] = {s.position: [] for s in batch.series}
    for u in units:
        by_series[owners[u.position]].append(records[u.position])
    forecasts = backtest_forecasts(batch, by_series, horizon, levels)
    summary = backtest_summary(batch, by_series, plans, horizon, n_windows, step, levels, season)
    return forecasts, summary

