"""Moravexmany's rows of part "future": Moravexahead after each series' end
with the same network and record, the stamps that continue the series', the
interval columns, the argument checks, the store and the command."""
import json
import os
import subprocess
import warnings

import numpy as np
import pandas as pd
import pytest

import Moravex
from Moravexahead import Moravexahead
from Moravexmany import Moravexmany
from Moravexmany.tables.future_rows import future_stamps
from test_many_batch import FORECASTERS, OPTIONS, command, long_frame


def series(seed, n=150):
    t = np.arange(n)
    return 40 + 8 * np.sin(2 * np.pi * t / 12) + np.random.default_rng(seed).normal(0, 1, n)


@pytest.mark.parametrize("forecaster", FORECASTERS)
def test_future_rows_are_moravexahead_on_the_forecasters_own_call(forecaster):
    data = {"a": series(0), "b": series(1, n=131)}
    forecasts, summary = Moravexmany(data, OPTIONS, forecaster=forecaster, workers=1, progress=False, horizon=5,
                                     level=[80, 90.5])
    assert list(forecasts.columns) == ["unique_id", "part", "ds", "y", "yhat", "yhat-lo-80", "yhat-hi-80",
                                       "yhat-lo-90.5", "yhat-hi-90.5"]
    assert list(summary["status"]) == ["ok", "ok"]
    for uid, values in data.items():
        mine = forecasts[forecasts["unique_id"] == uid]
        assert list(mine["part"].unique()) == ["train", "val", "test", "future"]  # the future after its own rows
        future = mine[mine["part"] == "future"]
        past = mine[mine["part"] != "future"]
        assert past[["yhat-lo-80", "yhat-hi-90.5"]].isna().all().all() and future["y"].isna().all()
        np.testing.assert_array_equal(future["ds"], np.arange(len(values) + 1, len(values) + 6))
        _, _, _, model, info = getattr(FORECASTERS[forecaster], forecaster)(values, {**OPTIONS, "figflag": False})
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            want = Moravexahead(model, info, 5, [80, 90.5])
        for column, key in (("yhat", "yhat"), ("yhat-lo-80", "lo-80"), ("yhat-hi-90.5", "hi-90.5")):
            np.testing.assert_array_equal(future[column], want[key])
    without, _ = Moravexmany(data, OPTIONS, forecaster=forecaster, workers=1, progress=False)
    past = forecasts[forecasts["part"] != "future"].drop(columns=forecasts.columns[5:])
    pd.testing.assert_frame_equal(past.reset_index(drop=True).astype({"part": without["part"].dtype}), without)


def test_without_level_only_the_future_rows_and_no_interval_columns():
    forecasts, _ = Moravexmany([series(0)], OPTIONS, workers=1, progress=False, horizon=3)
    assert list(forecasts.columns) == ["unique_id", "part", "ds", "y", "yhat"]
    assert (forecasts["part"] == "future").sum() == 3


def dates(freq, n=30, **more):
    return pd.Series(pd.date_range("2023-01-31", periods=n, freq=freq, **more))


@pytest.mark.parametrize("stamps, want", [
    (dates("D"), pd.date_range("2023-03-02", periods=3, freq="D")),
    (dates("M"), pd.date_range("2025-07-31", periods=3, freq="M")),  # month ends stay month ends
    (dates("MS"), pd.date_range("2025-08-01", periods=3, freq="MS")),
    (dates("h", tz="Asia/Shanghai"), pd.date_range("2023-02-01 06:00", periods=3, freq="h", tz="Asia/Shanghai")),
    (dates("W-SUN"), pd.date_range("2023-09-03", periods=3, freq="W-SUN")),
    (pd.Series(np.arange(5, 155, 5)), np.array([155, 160, 165])),
    (pd.Series(np.arange(30) * 0.1), np.array([3.0, 3.1, 3.2])),
    (pd.Series(np.r_[0, np.arange(2, 31)]), np.arange(31, 34)),  # irregular numbers: positions
    (pd.Series(pd.to_datetime(["2023-01-01", "2023-01-02", "2023-01-04"] + [f"2023-02-{d:02d}" for d in range(1, 28)])),
     np.arange(31, 34)),  # irregular dates: positions
    (pd.Series([f"t{i:02d}" for i in range(30)]), np.arange(31, 34)),  # text: positions
    (None, np.arange(31, 34)),
])
def test_future_stamps_continue_the_series(stamps, want):
    got = future_stamps(stamps, 30, 3)
    if isinstance(want, pd.DatetimeIndex):
        assert list(got) == list(want)
    else:
        np.testing.assert_allclose(np.asarray(got, dtype=np.float64), want, rtol=1e-12)
        assert np.asarray(got).dtype.kind == np.asarray(want).dtype.kind


def test_a_long_frame_of_dates_gets_future_dates_and_a_failing_future_is_the_series_error():
    data = {"long": series(2), "short": series(3, n=70)}
    forecasts, summary = Moravexmany(long_frame(data), OPTIONS, workers=1, progress=False, horizon=4, level=[95])
    assert forecasts["ds"].dtype == "datetime64[ns]"
    future = forecasts[forecasts["part"] == "future"]
    assert list(future["ds"]) == list(pd.date_range("2024-05-30", periods=4, freq="D"))
    assert list(summary["status"]) == ["ok", "error"]  # 95 % needs more test errors than 70 points give
    assert "level=95 无法校准" in summary["error"][1]
    assert set(forecasts["unique_id"]) == {"long"}


@pytest.mark.parametrize("arguments, error, message", [
    ({"level": [80]}, ValueError, "level 须与 horizon 一起使用"),
    ({"horizon": 0}, ValueError, "horizon 必须是正整数或 None，收到 0"),
    ({"horizon": "3"}, ValueError, "horizon 必须是正整数"),
    ({"horizon": 3, "level": (80, 120)}, ValueError, r"\(0, 100\) 内的有限数值，得到 120"),
    ({"horizon": 3, "level": "95"}, TypeError, "level 必须是数值的 list"),
    ({"horizon": 3, "keep": "summary", "store": "run.sqlite"}, ValueError, "horizon 须与 keep="),
])
def test_bad_future_arguments_are_refused_before_any_work(arguments, error, message, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    calls = []
    monkeypatch.setattr(Moravex, "Moravex", lambda *a: calls.append(a))
    with pytest.raises(error, match=message):
        Moravexmany({"a": series(0)}, OPTIONS, workers=1, progress=False, **arguments)
    assert calls == [] and os.listdir(tmp_path) == []


def test_a_store_keeps_the_future_and_refuses_another_horizon(tmp_path):
    data = {"a": series(0)}
    store = tmp_path / "run.sqlite"
    first = Moravexmany(data, OPTIONS, workers=1, progress=False, horizon=3, level=[80], store=store)
    again = Moravexmany(data, OPTIONS, workers=1, progress=False, horizon=3, level=[80], store=store)
    pd.testing.assert_frame_equal(again[0], first[0])
    for change in ({"horizon": 4, "level": [80]}, {"horizon": 3}, {}):
        with pytest.raises(ValueError, match="horizon/level"):
            Moravexmany(data, OPTIONS, workers=1, progress=False, store=store, **change)


def test_the_command_forecasts_the_future_after_text_dates(tmp_path):
    data = {"a": series(0), "b": series(1)}
    frame = long_frame(data)
    frame.assign(ds=frame["ds"].dt.strftime("%Y-%m-%d")).to_csv(tmp_path / "input.csv", index=False)
    subprocess.run([*command(), "input.csv", "--workers", "1", "--options", json.dumps(OPTIONS), "--horizon", "2",
                    "--level", "80", "--out", "out", "--no-progress"], cwd=tmp_path, check=True, capture_output=True)
    forecasts = pd.read_csv(tmp_path / "out" / "forecasts.csv", float_precision="round_trip", parse_dates=["ds"])
    want, _ = Moravexmany(frame, OPTIONS, workers=1, progress=False, horizon=2, level=[80])
    pd.testing.assert_frame_equal(forecasts, want.astype({"unique_id": object, "part": object}))
    assert list(forecasts["ds"].tail(2)) == list(pd.date_range("2024-05-30", periods=2, freq="D"))


def test_figures_with_a_horizon_include_the_future_figure(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    _, summary = Moravexmany({"a": series(0)}, OPTIONS, workers=1, progress=False, horizon=3, figures="figs")
    assert summary["status"][0] == "ok"
    assert "图6-未来预测.png" in os.listdir(tmp_path / "figs" / "a" / "figure")
