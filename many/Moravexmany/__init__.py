"""多序列批量预测：在本机所有核心或 Dask 集群上对成千上万条序列调用 Moravex / Moravexroll。

Many-series forecasting: Moravex or Moravexroll on every series of a batch, on
all cores of this machine or on a Dask cluster, losing nothing.
"""
import json
import os
from typing import TYPE_CHECKING, Any, Dict, List, Optional, Tuple, Union

import numpy as np
import pandas as pd

from ._backtest import backtest
from ._engines import refuse_in_starting_child
from ._folders import figure_folders
from ._future import check_freq, check_freq_fits, with_future
from ._future_arguments import check_future_arguments
from ._inputs import FORECASTERS, KEEPS, Batch, check_choice, check_path, read_batch
from ._networks import network_from_record
from ._read_store import read_store
from ._store import FORMAT, Store, stored_keep
from ._spread import TaskView, check_engine_arguments, spread, started_program
from ._tables import ForecastColumns, SummaryColumns, batch_forecasts
from ._version import library_version
from .records import ENGINE_STATUS

if TYPE_CHECKING:
    from distributed import Client

__all__ = ["Moravexmany", "backtest", "read_store"]

Path = Union[str, "os.PathLike[str]"]


def Moravexmany(data: Union[pd.DataFrame, Dict[Any, Any], List[Any], Tuple[Any, ...]],
                options: Optional[Dict[str, Any]] = None, *, forecaster: str = "Moravex",
                options_by_id: Optional[Dict[Any, Dict[str, Any]]] = None, workers: Optional[int] = None,
                client: Union[None, str, "Client"] = None, store: Optional[Path] = None,
                figures: Optional[Path] = None, keep: str = "forecasts", progress: bool = True,
                id_col: str = "unique_id", time_col: Optional[str] = "ds", target_col: str = "y",
                horizon: Optional[int] = None, level: Optional[List[float]] = None,
                timeout: Optional[float] = None, freq: Union[None, str, float] = None):
    """多序列批量预测：对每条序列调用一次 Moravex 或 Moravexroll，结果汇总为两张表。

    Parameters
    ----------
    data : pandas.DataFrame | dict | list
        长格式 DataFrame（列 unique_id、ds、y，列名可由 id_col、time_col、target_col 指定，
        time_col=None 表示没有时间列；每个 id 的行按 ds 递增排列），或 id -> 一维序列的 dict，
        或一维序列的 list（id 为 0..n-1）。
    options : dict, optional
        对每条序列都生效的参数（同 Moravex / Moravexroll）；figflag 由 figures 决定。
    forecaster : str
        "Moravex"（单步）或 "Moravexroll"（多步递归）。
    options_by_id : dict, optional
        id -> 参数字典，覆盖该序列的 options。
    workers : int, optional
        1：在本进程内逐条计算；大于 1：启动本机的单线程 worker 进程（内嵌集群）；
        默认为可用核心数减一。
    client : distributed.Client | str, optional
        已有的 Client 或调度器地址（如 "tcp://host:8786"）；worker 须安装相同版本的库。
    store : str, optional
        SQLite 文件：每完成一个分块提交一次；中断后用同一文件重新运行，只计算尚未存储的序列。
    figures : str, optional
        目录：每条序列的五张图保存到 figures/<id>/figure/（id 会被转换为安全的文件夹名）；
        默认不绘图。预测函数把图写入当前目录下的 figure/，所以 workers=1 时每条序列计算期间
        本进程的工作目录是该序列的文件夹。
    keep : str
        "forecasts"；"models"（另外返回 id -> CPU 上训练好的网络）；或 "summary"（须同时给出
        store=：只返回 summary，预测行留在 store 中，用 read_store 读取；调用方内存不随序列数增长）。
    progress : bool
        是否显示按序列计数的 tqdm 进度条。
    horizon : int, optional
        给出时，每条序列另外用 Moravexahead 向序列末尾之后预测 horizon 步（part 为 "future"）。
    level : list, optional
        与 horizon 一起使用：未来预测区间的置信水平，例如 [80, 95]，
        生成 yhat-lo-80、yhat-hi-80 ... 列（其他 part 的行为 NaN）。
    freq : str | float, optional
        与 horizon 一起使用：未来预测的时间步长，日期时间戳用 pandas 的频率别名（如 "D"、"h"、"MS"），
        数值时间戳用正数。默认由每条序列的时间戳推断；推断不出时未来的 ds 为序列之后的位置，
        并给出列出这些 id 的 UserWarning。
    timeout : float, optional
        每条序列的计算时间上限（秒）；超过时结束计算它的 worker 进程，该序列的 status 为
        timed_out，其余序列继续。默认不限时。只用于内嵌集群（不能与 workers=1 或 client= 同用）。

    Returns
    -------
    (forecasts, summary)、(forecasts, summary, models) 或 keep="summary" 时只有 summary：forecasts 每个预测点一行
    （unique_id、part、ds、y、yhat），summary 每条序列一行（status 为 ok / error /
    worker_died / timed_out、error、epochsRun、seconds、三段指标、多步时的 residualScale、console）。
    某条序列出错只影响它自己的一行。

    English: forecasts every series with the forecaster's public function and
    the same options, in this process (workers=1), on an embedded cluster
    of one-thread worker processes (the default) or on a given Dask cluster
    (client=).
    Each series gets the very result of a call in one process, whatever the
    engine or the chunking. A series that raises gets status "error", one
    that kills workers repeatedly "worker_died", one that runs past timeout=
    "timed_out"; the others go on. With
    store=, finished chunks are kept in SQLite and a new run with the same
    store computes only the missing series; keep="summary" then returns the
    summary alone and leaves the forecasts in the store (read_store). The
    calls' console text goes to the summary, not the screen. The embedded
    cluster's workers are a program of their own: a script needs no main
    guard.
    """
    refuse_in_starting_child()
    check_choice(forecaster, "forecaster", FORECASTERS)
    check_choice(keep, "keep", KEEPS)
    if type(progress) is not bool:
        raise TypeError(f"progress 必须是 bool，收到 {type(progress).__name__}")
    check_engine_arguments(workers, client, timeout)
    horizon, levels = check_future_arguments(horizon, level)
    freq = check_freq(freq, horizon)
    check_path(store, "store")
    check_path(figures, "figures")
    if keep == "summary" and store is None:
        raise ValueError("keep=\"summary\" 须同时给出 store=：预测行只保存在 store 中")
    if keep == "summary" and horizon is not None:
        raise ValueError("keep=\"summary\" 不返回预测行，read_store 也不读回未来预测：horizon 须与 keep=\"forecasts\" "
                         "或 \"models\" 一起使用")
    with started_program(workers, client, timeout) as program:
        return _call(data, options, forecaster, options_by_id, workers, client, store, figures, keep, progress,
                     id_col, time_col, target_col, program, {"horizon": horizon, "level": levels}, timeout, freq)


def _call(data, options, forecaster, options_by_id, workers, client, store, figures, keep, progress, id_col,
          time_col, target_col, program, future, timeout, freq):
    batch = read_batch(data, options, options_by_id, id_col, time_col, target_col)
    check_freq_fits(freq, batch)
    folders = figure_folders(figures, batch.ids) if figures is not None else [None] * len(batch)
    batch.set_option("figflag", figures is not None)  # batch runs draw only into figures=

    # every record lands in the summary's columns as it comes, and its rows in
    # the forecast columns; with keep="summary" nothing of it is kept beyond
    # the summary (the rows are in the store): the caller stays light
    summary = SummaryColumns(len(batch), forecaster)
    forecast_rows = ForecastColumns([len(v) for v in batch.values]) if keep != "summary" else None
    done = np.zeros(len(batch), dtype=bool)
    # of a record only what the frames still need is kept: no dict per
    # series lives for the whole call to be scanned by the garbage collector
    futures: Dict[int, Dict] = {}
    networks: Dict[int, Tuple[Dict, Any]] = {}

    def take(record: Dict) -> None:
        position = record["position"]
        summary.put(position, record)
        done[position] = True
        if forecast_rows is not None:
            forecast_rows.put(position, record)
            if record["future"] is not None:
                futures[position] = record["future"]
            if record["model"] is not None:
                networks[position] = (record["network"], record["model"])

    saved = None
    if store is not None:
        saved = Store(store, {"format": FORMAT, "forecaster": forecaster, "keep": stored_keep(keep),
                              "figures": os.path.abspath(figures) if figures is not None else "",
                              "version": str(library_version()), "future": json.dumps(future)})
    try:
        if saved is not None:
            for record in saved.load(batch.series, keep == "models", keep != "summary"):
                take(record)
        missing = np.flatnonzero(~done)
        if len(missing):
            _run_missing(batch, missing, folders, take, saved,
                         forecaster=forecaster, keep=keep, workers=workers, client=client, progress=progress,
                         program=program, future=future, timeout=timeout)
        if saved is not None:
            saved.finish()
    finally:
        if saved is not None:
            saved.close()

    if keep == "summary":
        return summary.frame(batch.ids)
    forecasts = with_future(batch_forecasts(batch, forecast_rows), batch, forecast_rows.counts, futures,
                            future["horizon"], future["level"], freq)
    if keep == "models":
        return forecasts, summary.frame(batch.ids), _models(batch, networks)
    return forecasts, summary.frame(batch.ids)


def _run_missing(batch: Batch, missing, folders, take, saved, *, forecaster, keep, workers, client,
                 progress, program, future, timeout) -> None:
    def finished(chunk_records):
        if saved is not None:
            # a worker that died or was ended says nothing about the series: tried again next run
            saved.save((batch.series_at(r["position"]), r,
                        None if r["sizes"] is None else batch.stamps_of(r["position"], r["positions"]))
                       for r in chunk_records if r["status"] not in ENGINE_STATUS)
        for record in chunk_records:
            take(record)

    job = {"forecaster": forecaster, "keep": keep, "version": library_version() if client is not None else None,
           "timeout": timeout, **future}
    # a view of the values goes out: pickling an array leaves numpy's buffer
    # description on it, which on the caller's own array would outlive the call
    tasks = TaskView(missing, lambda p: (int(p), batch.values[p].view(), batch.options_of(p), folders[p]))
    spread(job, tasks, finished, workers=workers, client=client, program=program, progress=progress,
           total=len(batch), unit="序列")


def _models(batch: Batch, networks: Dict[int, Tuple[Dict, Any]]) -> Dict:
    return {batch.uid_at(p): network_from_record(*networks[p]) for p in sorted(networks)}
