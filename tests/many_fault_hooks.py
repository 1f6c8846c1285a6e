"""Loaded at every interpreter's start of a fault test (a sitecustomize.py on
PYTHONPATH imports it): a series whose first value is HOLD stays inside
its forecasting call until the test releases it, so that a signal or a
stranger lands while a worker is busy, whatever the machine's speed.

The worker in the call writes its pid to <MANY_HOLD_DIR>/entered-<pid>
(the test's sign that it is inside), then waits until the file
<MANY_HOLD_DIR>/release exists. Test-only; the library has no such hook."""
import os
import time

import Moravex

HOLD = -888.0
# an upper bound for a hang only: a test always releases or kills the worker long before
_LONGEST_HOLD_SECONDS = 300


def _holding(real):
    def forecast(data, options=None):
        folder = os.environ.get("MANY_HOLD_DIR")
        if folder and float(data[0]) == HOLD:
            with open(os.path.join(folder, f"entered-{os.getpid()}"), "w") as file:
                file.write(str(os.getpid()))
            release = os.path.join(folder, "release")
            deadline = time.monotonic() + _LONGEST_HOLD_SECONDS
            while not os.path.exists(release) and time.monotonic() < deadline:
                time.sleep(0.01)  # waits for the test's release, not for a duration of work
        return real(data, options)

    forecast.holding = True
    return forecast


if not getattr(Moravex.Moravex, "holding", False):
    Moravex.Moravex = _holding(Moravex.Moravex)
