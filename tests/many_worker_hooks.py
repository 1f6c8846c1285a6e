"""Preloaded into the test cluster's dask workers (dask-worker --preload):
a series whose first value is KILL ends the worker process inside its task,
as a crash of the forecaster would. Test-only; the library has no such hook."""
import os

import Moravex

KILL = -777.0


def _dying(real):
    def forecast(data, options=None):
        if float(data[0]) == KILL:
            os._exit(3)
        return real(data, options)

    forecast.dying = True
    return forecast


# dask may run a preload file more than once in a process: wrap only once
if not getattr(Moravex.Moravex, "dying", False):
    Moravex.Moravex = _dying(Moravex.Moravex)
