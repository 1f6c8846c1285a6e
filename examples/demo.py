"""Forecast the yearly sunspot numbers (1700-2008, shipped with statsmodels)
with both forecasters, saving the five figures of each run, then forecast the
eleven years after 2008 with intervals, from the multi-step network.

One-step forecasts go to examples/output/one_step/figure/, the recursive
multi-step forecast of the last 20 % of the years to
examples/output/multi_step/figure/, the years after the data (with 80 % and
95 % intervals) to examples/output/future/figure/.
"""
import os
from pathlib import Path

import matplotlib

if not os.environ.get("DISPLAY"):
    matplotlib.use("Agg")  # no screen: save the figures without showing them

from statsmodels.datasets import sunspots

import Moravex
import Moravexahead
import Moravexroll

# The modules' font list leads with SimHei and Microsoft YaHei, which a Linux
# machine rarely has; Debian's fonts-wqy-microhei draws the Chinese labels when
# it stands before DejaVu Sans (appended at the end it is never reached).
matplotlib.rcParams["font.sans-serif"].insert(2, "WenQuanYi Micro Hei")

OUTPUT = Path(__file__).resolve().parent / "output"


def in_directory(name, call):
    folder = OUTPUT / name
    folder.mkdir(parents=True, exist_ok=True)
    here = os.getcwd()
    os.chdir(folder)
    try:
        return call()
    finally:
        os.chdir(here)


def main():
    frame = sunspots.load_pandas().data
    years = frame["YEAR"].to_numpy()
    activity = frame["SUNACTIVITY"].to_numpy()
    print(f"Yearly sunspot numbers {int(years[0])}-{int(years[-1])}: {activity.size} points\n")

    fore_test, _, _, _, info = in_directory("one_step", lambda: Moravex.Moravex(activity, {"seed": 42}))
    first_year = int(years[info["timeIndexTest"][0] - 1])
    print(f"\nOne-step test forecasts from {first_year}: {fore_test[:5].round(1)} ...\n")

    options = {"seed": 42, "seasonPeriod": 11, "residualScale": "auto"}
    fore_test, _, _, model, info = in_directory("multi_step", lambda: Moravexroll.Moravexroll(activity, options))
    first_year = int(years[info["cutoffRaw"]])
    print(f"\nRecursive forecast of {fore_test.size} years from {first_year}: {fore_test[:5].round(1)} ...")

    # Past the end of the data: the same network and scaler, intervals
    # calibrated on the recursive forecasts of the held-out years.
    future = in_directory("future", lambda: Moravexahead.Moravexahead(model, info, 11, level=[80, 95]))
    print("\nThe eleven years after the data:")
    for step, value, lo, hi in zip(future["step"], future["yhat"], future["lo-95"], future["hi-95"]):
        print(f"  {int(years[-1]) + int(step)}: {value:6.1f}   95 % [{lo:6.1f}, {hi:6.1f}]")
    figures = ", ".join(str(OUTPUT / name / "figure") for name in ("one_step", "multi_step", "future"))
    print(f"\nFigures: {figures}")


if __name__ == "__main__":
    main()
