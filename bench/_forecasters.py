"""The library's forecasters as functions of the accuracy harness
(history, horizon, levels, season) -> {yhat, lo, hi}, importable by its
worker processes: Moravexroll with the season given (or Moravex) and the
future from Moravexahead, as a user runs them today; Moravexauto from the
series alone."""
import contextlib
import importlib
import io
import warnings
from typing import Dict, Sequence

import numpy as np


def given_season_options(season: int, epochs: int) -> Dict:
    """Two seasons of look-back and the seasonal baseline; without a season
    eight points and the last value, as the benches have always run them."""
    if season > 1:
        return {"lookBack": max(2 * season, 12), "seasonPeriod": season, "epochs": epochs, "figflag": False}
    return {"lookBack": 8, "baselineMode": "last", "epochs": epochs, "figflag": False}


def _as_record(future, levels: Sequence) -> Dict:
    lo, hi = {}, {}
    for level in levels:
        label = f"{level:g}"
        if f"lo-{label}" in future:
            lo[level] = np.asarray(future[f"lo-{label}"], dtype=float)
            hi[level] = np.asarray(future[f"hi-{label}"], dtype=float)
    return {"yhat": np.asarray(future["yhat"], dtype=float), "lo": lo, "hi": hi}


def _ahead_with_what_calibrates(model, info, horizon: int, levels: Sequence) -> Dict:
    """Moravexahead refuses the whole call when its held-out part cannot
    back a level; a user then asks again for the levels it can back, one by
    one, and at worst for the points alone."""
    ahead = importlib.import_module("Moravexahead").Moravexahead
    with warnings.catch_warnings():
        # far steps borrowing a nearer step's interval: their coverage shows it
        warnings.simplefilter("ignore", RuntimeWarning)
        try:
            return _as_record(ahead(model, info, horizon, [float(v) for v in levels]), levels)
        except ValueError:
            pass
        record = _as_record(ahead(model, info, horizon, None), levels)
        for level in levels:
            try:
                one = _as_record(ahead(model, info, horizon, [float(level)]), [level])
            except ValueError:
                continue
            record["lo"].update(one["lo"])
            record["hi"].update(one["hi"])
    return record


def trained_then_ahead(history, horizon, levels, season, *, module: str = "Moravexroll", epochs: int = 40) -> Dict:
    forecast = getattr(importlib.import_module(module), module)
    with contextlib.redirect_stdout(io.StringIO()):
        _, _, _, model, info = forecast(history, given_season_options(season, epochs))
    return _ahead_with_what_calibrates(model, info, horizon, levels)


def moravexauto_available() -> bool:
    try:
        importlib.import_module("Moravexauto")
    except ImportError:
        return False
    return True


def automatic(history, horizon, levels, season) -> Dict:
    """Moravexauto from the series alone: the season is its own choice."""
    auto = importlib.import_module("Moravexauto").Moravexauto
    future, _ = auto(history, horizon, [float(v) for v in levels], None)
    return _as_record(future, levels)
