"""The future of a series where the work runs: Moravexahead on a forecasting
call's network and record, or Moravexauto's own, its arrays turned into
plain lists for the records."""
import importlib
from typing import Dict, List, Optional

from .._future_arguments import interval_keys, level_label


def moravexahead():
    """Looked up at every call, so that the module's public function is what runs."""
    return importlib.import_module("Moravexahead").Moravexahead


def plain(future: Dict) -> Dict[str, List[float]]:
    """yhat and the bounds as lists of floats; step and position follow from the horizon."""
    return {key: [float(v) for v in values] for key, values in future.items() if key not in ("step", "position")}


def ahead_of(result, job: Dict) -> Optional[Dict[str, List[float]]]:
    """The future of a Moravexmany series; None without a horizon."""
    if job.get("horizon") is None:
        return None
    return plain(moravexahead()(result[3], result[4], job["horizon"], job.get("level")))


def auto_future(future: Dict, info: Dict, levels: Optional[List[float]]) -> Dict[str, List[float]]:
    """Moravexauto's future with a bound for every level asked: a level the
    series' data cannot back has NaN bounds (its reason is in the record's
    fallback), so that every series' future has the same columns."""
    rows = plain(future)
    missing = [float("nan")] * len(rows["yhat"])
    return {key: rows.get(key, missing) for key in ("yhat", *interval_keys(levels))}


def auto_epochs(info: Dict) -> int:
    """The epochs of the networks Moravexauto's future comes from (none when the statistical part alone was chosen)."""
    return sum(int(member["epochsRun"]) for member in info["members"])


def fallback_text(info: Dict) -> Optional[str]:
    """Why levels were left out, one "level: reason" after another; None when every level is backed."""
    reasons = [f"{level_label(float(f['level']))}: {f['reason']}" for f in info["fallback"]]
    return "；".join(reasons) if reasons else None
