"""Rolling-origin accuracy and interval coverage of any forecasting function
beside the classical methods (automatic ARIMA, automatic ETS, Theta, their
mean Comb, the seasonal naive), on the real series of statsmodels and R's
datasets and on the synthetic families (see _accuracy_series).

    from _accuracy_harness import evaluate

    def my_forecast(history, horizon, levels, season):
        # history: the float64 points before the origin (nothing after it
        # is ever passed); levels: (80, 95); season: the series' period (1:
        # none). Returns yhat and, for each level it can back, the bounds.
        ...
        return {"yhat": yhat, "lo": {80: lo80, 95: lo95}, "hi": {80: hi80, 95: hi95}}

    result = evaluate(my_forecast, subset="quick", workers=6)
    print(result.report())          # every table below as text
    result.goals("my_forecast")     # against the best classical method and nominal coverage, per scope
    result.summary                  # per scope and method: mean/median MASE, sMAPE, coverage, MSIS
    result.per_series               # MASE per series (rows) and method (columns)
    result.coverage_by_step(80)     # coverage per step, per horizon and method
    result.failures                 # forecasts that raised or returned a malformed record

forecast_fn may also be a dict {name: function} to score several at once.
From a shell: python3 _accuracy_harness.py my_module:my_forecast --subset
quick --workers 6 (no function: the classical methods alone).
With workers > 1 each forecast runs in a fresh process (spawn), so the
function must be importable by its module and name (defined at module level
of a file on the path, or in a script under `if __name__ == "__main__":`).
Each worker runs numpy's BLAS on one thread and torch on `threads` threads
(torch.set_num_threads). A function may omit a level it cannot back (its
points then have no interval at that level, counted in the summary's
`no <level>`); a forecast that raises, or returns a wrong shape or a
non-finite yhat, is a failure: listed in `failures`, its origin left out of
the scores, and counted in the summary's `failed`.

subset "quick": every real series with 3 origins and 3 series per synthetic
family; "full": 5 origins and 20 series per family. `groups` restricts the
cases to some groups ("real", "held-out" or family names), `uids` to some series;
horizons="long" forecasts 20 to 48 steps instead of 6 to 18.

The classical forecasts are cached in a folder outside the repository
($MORAVEX_BENCH_CACHE, else $XDG_CACHE_HOME or ~/.cache, /moravex-bench/
classical), keyed by the history, season, horizon, levels and the code
that computes them; the first quick call fits them all (about two minutes
on 6 workers, the full one ten), later ones read them. Scores: MASE over
the in-sample seasonal naive's mean absolute error up to the origin, sMAPE
in %, both averaged over a series' origins, then the mean and the median
over the series of a scope; coverage of each forecast over its whole
horizon and over its last third (steps k > 2h/3), averaged over the
forecasts of a scope; MSIS scaled as MASE. `goals(name)` sets a function
beside the best classical method on the origins it forecast."""
import concurrent.futures
import dataclasses
import time
from pathlib import Path
from typing import Callable, Dict, List, Optional, Sequence, Union

import numpy as np
import pandas as pd

import _forecast_cache
from _accuracy_series import HELD_OUT, Case, cases
from _baselines import (COMB, COMB_OF, LEVELS, METHODS, SOURCES, classical_forecast, one_thread_children)
from _scores import naive_scale, nested_violations, origin_scores

ForecastFn = Callable[[np.ndarray, int, Sequence, int], Dict]
CLASSICAL = METHODS[:3] + (COMB,) + METHODS[3:]


# ---- work done in the workers: plain arguments in, plain records out ----

def _classical_task(method, history, period, horizon, levels, folder):
    record = classical_forecast(method, history, period, horizon, levels)
    if record["error"] is None:
        # a fit that failed is tried again next time rather than remembered
        key = _forecast_cache.entry_key(method, SOURCES[method], history, period, horizon, levels)
        _forecast_cache.store(Path(folder), key, record)
    return record


def _checked(output, horizon: int, levels: Sequence) -> Dict:
    """The forecast function's record as arrays of the horizon; raises on a
    malformed one."""
    if not isinstance(output, dict) or "yhat" not in output:
        raise TypeError(f"forecast must return a dict with 'yhat', got {type(output).__name__}")
    yhat = np.asarray(output["yhat"], dtype=float).reshape(-1)
    if yhat.shape != (horizon,) or not np.all(np.isfinite(yhat)):
        raise ValueError(f"yhat must hold {horizon} finite values, got shape {yhat.shape}")
    lo, hi = {}, {}
    given_lo, given_hi = output.get("lo") or {}, output.get("hi") or {}
    for level in levels:
        # a level may be keyed as 80 or 80.0
        found = [k for k in given_lo if float(k) == float(level)]
        if not found:
            continue
        a = np.asarray(given_lo[found[0]], dtype=float).reshape(-1)
        b = np.asarray(given_hi[found[0]], dtype=float).reshape(-1)
        if a.shape != (horizon,) or b.shape != (horizon,) or not (np.all(np.isfinite(a)) and np.all(np.isfinite(b))):
            raise ValueError(f"the bounds of level {level} must hold {horizon} finite values each")
        lo[level], hi[level] = a, b
    return {"yhat": yhat, "lo": lo, "hi": hi}


def _forecaster_task(name, function, history, horizon, levels, season, threads):
    if threads is not None:  # in a worker of its own; in the caller's process its settings stay
        import torch

        torch.set_num_threads(threads)
    record = {"method": name, "error": None, "lo": {}, "hi": {}, "yhat": np.full(horizon, np.nan)}
    start = time.perf_counter()
    try:
        record.update(_checked(function(history.copy(), horizon, tuple(levels), season), horizon, levels))
    except Exception as error:  # one failed forecast is one row of the failures table
        record["error"] = f"{type(error).__name__}: {error}"
    record["seconds"] = time.perf_counter() - start
    return record


def _run(jobs: List[tuple], workers: int, threads: int) -> List[Dict]:
    """jobs: (function, args) pairs; results in job order."""
    if workers <= 1 or len(jobs) <= 1:
        return [function(*args) for function, args in jobs]
    with concurrent.futures.ProcessPoolExecutor(max_workers=workers, mp_context=one_thread_children()) as pool:
        futures = [pool.submit(function, *args) for function, args in jobs]
        try:
            return [future.result() for future in futures]
        except BaseException:
            # an error or Ctrl-C: the jobs not started are dropped instead of run to the end
            pool.shutdown(cancel_futures=True)
            raise


# ---- the tables ----

@dataclasses.dataclass
class Evaluation:
    levels: tuple
    methods: List[str]  # the functions scored, then the classical methods
    forecasts: pd.DataFrame  # one row per (uid, method, origin, step)
    per_origin: pd.DataFrame  # scores of each forecast
    failures: pd.DataFrame  # uid, method, origin, error
    seconds: pd.DataFrame  # seconds per forecast, by method (the classical ones as first fitted)

    @property
    def per_series(self) -> pd.DataFrame:
        """MASE per series (mean over its origins), a column per method."""
        wide = self.per_origin.pivot_table(index=["uid", "group"], columns="method", values="mase",
                                           aggfunc="mean", sort=False)
        return wide[[m for m in self.methods if m in wide.columns]]

    def scopes(self) -> Dict[str, pd.Series]:
        """Masks of per_origin for each scope of the summary."""
        p = self.per_origin
        real = p["group"] == "real"
        held_out = p["group"] == HELD_OUT
        synthetic = ~real & ~held_out
        scopes = {"all": pd.Series(True, index=p.index), "real": real, "real trending": real & p["trending"],
                  "real other": real & ~p["trending"], HELD_OUT: held_out,
                  f"{HELD_OUT} trending": held_out & p["trending"], f"{HELD_OUT} other": held_out & ~p["trending"],
                  "synthetic": synthetic}
        for group in p.loc[synthetic, "group"].unique():
            scopes[group] = p["group"] == group
        scopes["trending (real and synthetic)"] = p["trending"]
        return {name: mask for name, mask in scopes.items() if mask.any()}

    @property
    def summary(self) -> pd.DataFrame:
        rows = []
        failed = self.failures.groupby(["uid", "method"]).size()
        nested = nested_violations(self.forecasts, self.levels)
        for scope, mask in self.scopes().items():
            part = self.per_origin[mask]
            comb = part[part["method"] == COMB].groupby("uid")["mase"].mean()
            for method in self.methods:
                mine = part[part["method"] == method]
                if mine.empty:
                    continue
                series = mine.groupby("uid")[["mase", "smape"]].mean()
                row = {"scope": scope, "method": method, "series": len(series),
                       "failed": int(failed.loc[(slice(None), method)].reindex(series.index).fillna(0).sum())
                       if method in failed.index.get_level_values(1) else 0,
                       "mean MASE": series["mase"].mean(), "median MASE": series["mase"].median(),
                       "mean sMAPE": series["smape"].mean(), "median sMAPE": series["smape"].median()}
                shared = comb.index.intersection(series.index)
                row["wins vs Comb"] = (f"{int((series.loc[shared, 'mase'] < comb[shared]).sum())}/{len(shared)}"
                                       if len(shared) and method != COMB else "")
                points = self.forecasts[self.forecasts["method"] == method]
                points = points[points["uid"].isin(series.index)]
                has_bands = points[[f"lo-{level}" for level in self.levels]].notna().any(axis=None)
                for level in self.levels:
                    have = points[f"lo-{level}"].notna()
                    if has_bands:  # points of forecasts that lacked the level
                        row[f"no {level}"] = int((~have).sum())
                    if have.any():
                        row[f"cov {level}"] = 100 * mine[f"cov_{level}"].mean()
                        row[f"cov {level} last"] = 100 * mine[f"cov_{level}_last"].mean()
                        row[f"MSIS {level}"] = mine[f"msis_{level}"].mean()
                if scope == "all":
                    row["nested faults"] = int(nested.get(method, 0))
                rows.append(row)
        return pd.DataFrame(rows)

    def coverage_by_step(self, level) -> pd.DataFrame:
        """Coverage in % per step, rows (real or synthetic, horizon, method)."""
        f = self.forecasts.dropna(subset=[f"lo-{level}"])
        hit = ((f[f"lo-{level}"] <= f["y"]) & (f["y"] <= f[f"hi-{level}"])).astype(float) * 100
        kind = np.where(f["group"].isin(["real", HELD_OUT]), f["group"], "synthetic")
        table = f.assign(hit=hit, kind=kind).pivot_table(index=["kind", "horizon", "method"], columns="step",
                                                         values="hit", aggfunc="mean")
        return table

    def goals(self, method: str) -> pd.DataFrame:
        """The method against the bar, per scope, on the origins it forecast
        (the bar's scores taken on the same ones): its mean and median MASE
        beside the best of ARIMA, ETS, Theta and Comb (on trending scopes
        its ratio to Comb too), and its coverage beside nominal (within 3
        points over the horizon, 6 over its last third)."""
        rows = []
        for scope, mask in self.scopes().items():
            part = self.per_origin[mask]
            mine = part[part["method"] == method]
            if mine.empty:
                continue
            covered = part.set_index(["uid", "origin"]).index.isin(mine.set_index(["uid", "origin"]).index)
            part = part[covered]
            per_series = part.groupby(["method", "uid"])["mase"].mean()
            stats = per_series.groupby("method").agg(["mean", "median"])
            bar = stats.loc[[m for m in COMB_OF + (COMB,) if m in stats.index]]
            row = {"scope": scope, "series": mine["uid"].nunique(), "origins": len(mine),
                   "origins failed": int(self.failures["method"].eq(method).sum()) if scope == "all" else None}
            for stat, name in (("mean", "mean MASE"), ("median", "median MASE")):
                row[name] = stats.loc[method, stat]
                row[f"best classical {stat}"] = f"{bar[stat].min():.3f} {bar[stat].idxmin()}"
                row[f"{stat} met"] = bool(stats.loc[method, stat] <= bar[stat].min())
            if "trending" in scope:
                row["mean vs Comb"] = stats.loc[method, "mean"] / stats.loc[COMB, "mean"]
            misses = []
            for level in self.levels:
                for column, allowed in ((f"cov_{level}", 3.0), (f"cov_{level}_last", 6.0)):
                    value = 100 * mine[column].mean()
                    if pd.notna(value):
                        row[column.replace("_", " ")] = value
                        if abs(value - level) > allowed:
                            misses.append(column.replace("_", " "))
            row["coverage misses"] = ", ".join(misses)
            rows.append(row)
        return pd.DataFrame(rows).set_index("scope")

    def report(self) -> str:
        pd.options.display.width = 250
        out = []
        summary = self.summary
        point = ["series", "failed", "mean MASE", "median MASE", "mean sMAPE", "median sMAPE", "wins vs Comb"]
        for scope, part in summary.groupby("scope", sort=False):
            out.append(f"\n== {scope}: accuracy ==")
            out.append(part.set_index("method")[point].to_string(float_format=lambda v: f"{v:.3f}"))
        interval_columns = [c for c in summary.columns if c.startswith(("cov ", "MSIS ", "no ", "nested"))]
        with_intervals = summary.dropna(subset=[c for c in interval_columns if c.startswith("cov ")], how="all")
        if not with_intervals.empty:
            out.append("\n== intervals: coverage in % (whole horizon, last third), MSIS, points lacking a level ==")
            out.append(with_intervals.set_index(["scope", "method"])[interval_columns]
                       .to_string(float_format=lambda v: f"{v:.2f}"))
        for level in self.levels:
            table = self.coverage_by_step(level)
            if not table.empty:
                out.append(f"\n== coverage at {level} % by step (%) ==")
                out.append(table.to_string(float_format=lambda v: f"{v:.0f}", na_rep=""))
        wide = self.per_series
        best = wide.idxmin(axis=1)
        out.append("\n== MASE per series (mean over its origins); best: the lowest ==")
        out.append(wide.assign(best=best).to_string(float_format=lambda v: f"{v:.3f}"))
        seconds = self.seconds.groupby("method", sort=False)["seconds"].agg(["mean", "median", "max"])
        out.append("\n== seconds per forecast (the classical methods': when first fitted) ==")
        out.append(seconds.to_string(float_format=lambda v: f"{v:.2f}"))
        if not self.failures.empty:
            out.append(f"\n== {len(self.failures)} failed forecasts ==")
            out.append(self.failures.to_string(max_rows=40))
        return "\n".join(out)


def _long_rows(case: Case, origin: int, record: Dict, levels: Sequence) -> pd.DataFrame:
    h = case.horizon
    frame = {"uid": case.uid, "group": case.group, "trending": case.trending, "horizon": h,
             "method": record["method"], "origin": origin, "step": np.arange(1, h + 1),
             "y": case.values[origin:origin + h], "yhat": record["yhat"],
             "scale": naive_scale(case.values, case.period, origin)}
    for level in levels:
        frame[f"lo-{level}"] = record["lo"].get(level, np.full(h, np.nan))
        frame[f"hi-{level}"] = record["hi"].get(level, np.full(h, np.nan))
    return pd.DataFrame(frame)


def _comb(records: Dict[str, Dict], horizon: int) -> Dict:
    """The mean of ARIMA, ETS and Theta; of those that did not fail when one did."""
    members = [records[m]["yhat"] for m in COMB_OF if records[m]["error"] is None]
    failed = [m for m in COMB_OF if records[m]["error"] is not None]
    yhat = np.mean(members, axis=0) if members else np.full(horizon, np.nan)
    return {"method": COMB, "yhat": yhat, "lo": {}, "hi": {}, "error": None if members else "every member failed",
            "seconds": sum(records[m]["seconds"] for m in COMB_OF), "members_failed": failed}


def evaluate(forecast_fn: Union[None, ForecastFn, Dict[str, ForecastFn]] = None, subset: str = "quick",
             workers: int = 4, *, levels: Sequence = LEVELS, threads: int = 1,
             groups: Optional[Sequence[str]] = None, uids: Optional[Sequence[str]] = None,
             cache_folder: Optional[str] = None, horizons: str = "usual") -> Evaluation:
    """Scores forecast_fn (None: only the classical methods) on the cases of
    `subset`; see the module's text."""
    if forecast_fn is None:
        functions = {}
    elif callable(forecast_fn):
        functions = {getattr(forecast_fn, "__name__", "forecast"): forecast_fn}
    else:
        functions = dict(forecast_fn)
    clash = set(functions) & set(CLASSICAL)
    if clash:
        raise ValueError(f"names taken by the classical methods: {sorted(clash)}")
    levels = tuple(sorted(levels))
    folder = Path(cache_folder) if cache_folder else _forecast_cache.default_folder()
    chosen = [c for c in cases(subset, groups, horizons) if uids is None or c.uid in uids]
    if not chosen:
        raise ValueError("no series left after the groups and uids filters")

    records: Dict[tuple, Dict] = {}  # (uid, origin, method) -> record
    jobs, slots = [], []
    for case in chosen:
        for origin in case.origins:
            history = case.values[:origin]
            for method in METHODS:
                key = _forecast_cache.entry_key(method, SOURCES[method], history, case.period, case.horizon, levels)
                cached = _forecast_cache.load(folder, key)
                if cached is not None:
                    records[(case.uid, origin, method)] = cached
                else:
                    jobs.append((_classical_task, (method, history, case.period, case.horizon, levels, str(folder))))
                    slots.append((case.uid, origin, method))
            for name, function in functions.items():
                jobs.append((_forecaster_task, (name, function, history, case.horizon, levels, case.period,
                                                threads if workers > 1 else None)))
                slots.append((case.uid, origin, name))
    # the slowest first, so that the pool does not wait on a long fit at its end
    order = sorted(range(len(jobs)), key=lambda i: -len(jobs[i][1][1 if jobs[i][0] is _classical_task else 2]))
    results = _run([jobs[i] for i in order], workers, threads)
    for i, result in zip(order, results):
        records[slots[i]] = result

    frames, failures, seconds = [], [], []
    methods = list(functions) + list(CLASSICAL)
    for case in chosen:
        for origin in case.origins:
            by_method = {m: records[(case.uid, origin, m)] for m in list(functions) + list(METHODS)}
            by_method[COMB] = _comb(by_method, case.horizon)
            for method in methods:
                record = by_method[method]
                seconds.append({"method": method, "uid": case.uid, "origin": origin, "seconds": record["seconds"]})
                if record["error"] is not None:
                    failures.append({"uid": case.uid, "method": method, "origin": origin, "error": record["error"]})
                    continue
                frames.append(_long_rows(case, origin, record, levels))
    forecasts = pd.concat(frames, ignore_index=True)
    per_origin = origin_scores(forecasts, levels)
    return Evaluation(levels, methods, forecasts, per_origin,
                      pd.DataFrame(failures, columns=["uid", "method", "origin", "error"]), pd.DataFrame(seconds))


def _main(argv=None) -> None:
    """python3 _accuracy_harness.py [module:function ...] [--subset quick|full] [--workers N]"""
    import argparse
    import importlib

    parser = argparse.ArgumentParser(description="score forecast functions beside the classical methods")
    parser.add_argument("functions", nargs="*", help="module:function, importable from this folder")
    parser.add_argument("--subset", choices=("quick", "full"), default="quick")
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--groups", help="comma-separated: real, held-out and/or synthetic family names")
    args = parser.parse_args(argv)
    functions = {}
    for spec in args.functions:
        module, _, name = spec.partition(":")
        functions[name] = getattr(importlib.import_module(module), name)
    result = evaluate(functions or None, args.subset, args.workers, threads=args.threads,
                      groups=args.groups.split(",") if args.groups else None)
    print(result.report())
    for name in functions:
        print(f"\n== {name} against the best classical method (MASE) and nominal coverage ==")
        print(result.goals(name).to_string(float_format=lambda v: f"{v:.3f}"))


if __name__ == "__main__":
    _main()
