"""The plain records the work gives back, one per series (or backtest unit),
and the fault of a stored one: what the work, the engines, the store and
the frames all speak."""
from typing import Dict, Optional, Tuple

# (position, values, options, figure folder or None; a backtest unit's cut-offs instead)
Task = Tuple[int, object, Dict, Optional[object]]

PARTS = ("train", "val", "test")
# the summary's metric blocks and the keys of the forecasters' records they come from
METRIC_KEYS = (("test", "indTest"), ("val", "indVal"), ("train", "indTrain"))

# ok and error come from the work; worker_died and timed_out from the engine,
# and say nothing of the series itself: never stored, tried again next run
ENGINE_STATUS = ("worker_died", "timed_out")
RECORD_STATUS = ("ok", "error", *ENGINE_STATUS)


class BadRecord(ValueError):
    """A stored record that cannot be right; the store names the series."""


def new_record(position: int) -> Dict:
    """A series' result as plain data. Its forecast rows are three flat
    arrays (1-based positions in the series, y, yhat), the parts one after
    another with their sizes, so that a record costs its numbers' bytes."""
    return {"position": position, "status": "ok", "error": None, "epochsRun": None, "seconds": None,
            "metrics": None, "residualScale": None, "console": "", "sizes": None, "positions": None, "y": None,
            "yhat": None, "future": None, "network": None, "model": None}


def died_record(position: int, error: str) -> Dict:
    return dict(new_record(position), status="worker_died", error=error)


def timed_out_record(position: int, timeout: float) -> Dict:
    return dict(new_record(position), status="timed_out",
                error=f"TimedOut: 这条序列的计算超过 timeout={timeout!r} 秒，其 worker 进程已被结束")
