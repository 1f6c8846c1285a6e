"""Moravexahead where the work runs, on a forecasting call's network and
record, its arrays turned into plain lists for the records."""
import importlib
from typing import Dict, List, Optional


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
