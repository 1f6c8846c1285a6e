"""A folder of the classical methods' forecasts outside the repository, one
file per (method, history, season, horizon, levels), so that the harness
fits each only once. The key holds the history itself (everything the
forecast may depend on), the statsmodels version and the text of the files
that compute the method: a change of either makes new entries."""
import functools
import hashlib
import os
import pickle
import tempfile
from pathlib import Path
from typing import Dict, Optional, Sequence

import numpy as np

HERE = Path(__file__).resolve().parent


def default_folder() -> Path:
    """$MORAVEX_BENCH_CACHE, else $XDG_CACHE_HOME (or ~/.cache)/moravex-bench/classical."""
    explicit = os.environ.get("MORAVEX_BENCH_CACHE")
    if explicit:
        return Path(explicit)
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return Path(base) / "moravex-bench" / "classical"


@functools.lru_cache(maxsize=None)
def _code_digest(files: tuple) -> str:
    import statsmodels

    digest = hashlib.sha256(statsmodels.__version__.encode())
    for name in files:
        digest.update((HERE / name).read_bytes())
    return digest.hexdigest()


def entry_key(method: str, files: Sequence[str], history: np.ndarray, period: int, horizon: int,
              levels: Sequence) -> str:
    digest = hashlib.sha256()
    for part in (method, _code_digest(tuple(files)), str(period), str(horizon), repr(tuple(levels))):
        digest.update(part.encode() + b"\0")
    digest.update(np.ascontiguousarray(history, dtype=np.float64).tobytes())
    return digest.hexdigest()


def load(folder: Path, key: str) -> Optional[Dict]:
    path = folder / f"{key}.pkl"
    if not path.exists():
        return None
    with open(path, "rb") as file:
        return pickle.load(file)


def store(folder: Path, key: str, record: Dict) -> None:
    """Written to a temporary name and renamed, so that parallel workers and
    an interrupted run never leave half a file under a key."""
    folder.mkdir(parents=True, exist_ok=True)
    handle, temporary = tempfile.mkstemp(dir=folder, suffix=".tmp")
    try:
        with os.fdopen(handle, "wb") as file:
            pickle.dump(record, file)
        os.replace(temporary, folder / f"{key}.pkl")
    except BaseException:
        os.unlink(temporary)
        raise
