"""The cluster tests' side of the workers' hooks (many_worker_hooks.py): the
first values that make a series end or wait, and the gate a waiting series
waits at until the test opens it, so that a test acts on a run that cannot
have ended yet."""
import fcntl
import os
import time
from pathlib import Path
from typing import Dict, List

import numpy as np

KILL = -777.0  # a series starting with it ends its worker process, as a crash of the forecaster would
HOLD = -778.0  # a series starting with it waits at the gate
GATE_FOLDER = "MANY_TEST_GATE"  # the environment variable that names the gate's folder to the hooks
HANG = 120.0  # seconds: an upper bound for a hang, never the length of any work
_TESTS = Path(__file__).resolve().parent


class Gate:
    """Closed from its making until open(): a process that waits at it takes
    a shared lock of the folder's file `gate`, which this process holds
    exclusively, after leaving a file held-<its pid> in the folder. With
    hold_program(), the embedded cluster's worker program also waits there,
    before it forks its first worker."""

    def __init__(self, folder):
        self.folder = Path(folder)
        self.folder.mkdir(parents=True, exist_ok=True)
        for left in [*self.folder.glob("held-*"), *self.folder.glob("forked-*"), self.folder / "program"]:
            left.unlink(missing_ok=True)
        self._lock = open(self.folder / "gate", "w")
        fcntl.flock(self._lock, fcntl.LOCK_EX)

    def hold_program(self) -> None:
        (self.folder / "program").touch()

    def held(self, at_least: int = 1, caller=None) -> List[int]:
        """The pids of the processes waiting at the gate, once there are at
        least that many; caller: the Popen of the run, which must not end first."""
        return pids_of(self.folder, "held", at_least, caller)

    def forked(self, at_least: int = 1, caller=None) -> List[int]:
        """The pids of the workers the worker program forked, once there are at least that many."""
        return pids_of(self.folder, "forked", at_least, caller)

    def open(self) -> None:
        if not self._lock.closed:
            self._lock.close()

    def environ(self, base: Dict[str, str] = None) -> Dict[str, str]:
        """An environment whose interpreters load the hooks at their start
        (a sitecustomize.py in the gate's folder) and find this gate."""
        (self.folder / "sitecustomize.py").write_text("import many_worker_hooks  # noqa: F401\n")
        environ = dict(os.environ if base is None else base)
        path = [str(self.folder), str(_TESTS), environ.get("PYTHONPATH")]
        environ["PYTHONPATH"] = os.pathsep.join(filter(None, path))
        environ[GATE_FOLDER] = str(self.folder)
        return environ


def holding(data: Dict, uid) -> Dict:
    """A copy of a dict of series whose series `uid` starts with HOLD."""
    return dict(data, **{uid: np.r_[HOLD, np.asarray(data[uid], dtype=np.float64)[1:]]})


def pids_of(folder, kind: str, at_least: int, caller=None) -> List[int]:
    """The pids of the files <kind>-<pid> in the folder, once there are at
    least that many; caller: a Popen that must not end first."""
    deadline = time.monotonic() + HANG
    while True:
        pids = sorted(int(path.name.split("-")[1]) for path in Path(folder).glob(f"{kind}-*"))
        if len(pids) >= at_least:
            return pids
        assert caller is None or caller.poll() is None, f"the caller ended (exit code {caller.returncode})"
        assert time.monotonic() < deadline, f"fewer than {at_least} files {kind}-* in {folder}"
        time.sleep(0.01)


def wait_at_gate() -> None:
    """The hooks' side: says it is here, then waits until the gate opens
    (at once when there is no gate or it is open)."""
    folder = os.environ.get(GATE_FOLDER)
    if not folder:
        return
    (Path(folder) / f"held-{os.getpid()}").touch()
    with open(Path(folder) / "gate", "a") as gate:
        fcntl.flock(gate, fcntl.LOCK_SH)
