"""Moravexauto in Moravexmany and backtest: each series' future is the very
call on the series, a level a short series cannot back is left out with its
reason instead of an error row, its networks are kept, the store resumes it."""
import subprocess

import numpy as np
import pandas as pd
import pytest
import torch

import Moravexauto
from Moravexmany import Moravexmany, backtest, read_store
from test_many_batch import command, long_frame

# Small budgets: these tests check how the runner carries the call, not its accuracy.
QUICK = {"members": 2, "refits": 2, "epochs": 3, "patience": 2, "residualStrength": 1.0}
LEVELS = [50, 98]


def seasonal(seed, n=60):
    t = np.arange(n)
    return 20 + 0.05 * t + 3 * np.sin(2 * np.pi * t / 12) + np.random.default_rng(seed).normal(0, 0.5, n)


# "short" holds too few rolling origins to back 98 %, "long" backs both levels
DATA = {"long": seasonal(0, n=40), "short": seasonal(0, n=26)}


def direct(values, horizon=4, level=LEVELS):
    return Moravexauto.Moravexauto(values, horizon, level, dict(QUICK))


def refuse_to_compute(monkeypatch):
    def refused(*args, **kwargs):
        raise AssertionError("a stored series was computed again")

    monkeypatch.setattr(Moravexauto, "Moravexauto", refused)


@pytest.mark.parametrize("workers", [1, 2])
def test_each_future_is_the_direct_call_and_a_level_it_cannot_back_is_left_out(workers):
    forecasts, summary = Moravexmany(long_frame(DATA), QUICK, forecaster="Moravexauto", workers=workers,
                                     progress=False, horizon=4, level=LEVELS)
    assert list(forecasts.columns) == ["unique_id", "part", "ds", "y", "yhat", "yhat-lo-50", "yhat-hi-50",
                                       "yhat-lo-98", "yhat-hi-98"]
    assert (forecasts["part"] == "future").all() and forecasts["y"].isna().all()
    assert list(summary["status"]) == ["ok", "ok"] and summary["error"].isna().all()
    assert "residualScale" not in summary and "fallback" in summary
    for uid, values in DATA.items():
        mine = forecasts[forecasts["unique_id"] == uid]
        # dates continue the series' own days
        np.testing.assert_array_equal(mine["ds"], pd.date_range("2024-01-01", periods=len(values) + 4,
                                                                freq="D")[-4:])
        future, info = direct(values)
        for column in ("yhat", "lo-50", "hi-50"):
            np.testing.assert_array_equal(mine["yhat" if column == "yhat" else f"yhat-{column}"], future[column])
        row = summary[summary["unique_id"] == uid].iloc[0]
        assert row["epochsRun"] == sum(m["epochsRun"] for m in info["members"]) > 0
        if uid == "long":
            assert "lo-98" in future
            np.testing.assert_array_equal(mine["yhat-hi-98"], future["hi-98"])
            assert row["fallback"] is None
        else:
            # the point forecasts and the 50 % band stay; 98 % is gone, with its reason
            assert "lo-98" not in future and [f["level"] for f in info["fallback"]] == [98]
            assert mine[["yhat-lo-98", "yhat-hi-98"]].isna().all().all()
            assert row["fallback"].startswith("98: ") and info["fallback"][0]["reason"] in row["fallback"]


@pytest.mark.parametrize("workers", [1, 2])
def test_a_refit_window_is_the_direct_call_on_the_cut_series(workers):
    forecasts, summary = backtest(DATA, QUICK, forecaster="Moravexauto", horizon=4, n_windows=2, level=LEVELS,
                                  workers=workers, progress=False)
    assert list(summary["status"]) == ["ok", "ok"]
    for uid, values in DATA.items():
        mine = forecasts[forecasts["unique_id"] == uid]
        cutoffs = sorted(mine["cutoff"].unique())
        assert cutoffs == [len(values) - 8, len(values) - 4]  # the last known point's position
        for cutoff in cutoffs:
            window = mine[mine["cutoff"] == cutoff]
            future, _ = direct(values[:cutoff])
            for column in ("yhat", "lo-50", "hi-50"):
                np.testing.assert_array_equal(window["yhat" if column == "yhat" else f"yhat-{column}"],
                                              future[column])
    long, short = summary.iloc[0], summary.iloc[1]
    assert long["fallback"] is None and 0 <= long["coverage-98"] <= 1
    # short's first window (18 points) cannot back 98 %, its second (22) can: the coverage is the
    # second window's alone, the first window's missing bounds are no misses
    first, _ = direct(DATA["short"][:18])
    second, _ = direct(DATA["short"][:22])
    assert "lo-98" not in first and "lo-98" in second
    real = DATA["short"][22:26]
    assert short["coverage-98"] == np.mean((second["lo-98"] <= real) & (real <= second["hi-98"]))
    assert short["fallback"].startswith("98: ") and np.isfinite(short["MASE"])


@pytest.mark.parametrize("call, message", [
    (lambda: Moravexmany(DATA, QUICK, forecaster="Moravexauto", workers=1, progress=False), "须给出 horizon"),
    (lambda: backtest(DATA, QUICK, forecaster="Moravexauto", horizon=3, n_windows=2, refit=False, workers=1,
                      progress=False), "refit=True"),
])
def test_moravexauto_needs_a_horizon_and_refits(call, message, monkeypatch):
    refuse_to_compute(monkeypatch)
    with pytest.raises(ValueError, match=message):
        call()


def test_a_bad_option_is_the_series_error_row():
    _, summary = Moravexmany(DATA, {"lookback": 3}, forecaster="Moravexauto", workers=1, progress=False, horizon=3)
    assert list(summary["status"]) == ["error", "error"]
    assert summary["error"].str.contains("未知的键 'lookback'").all() and summary["fallback"].isna().all()


def test_keep_models_keeps_the_ensemble_and_the_store_gives_it_back(tmp_path, monkeypatch):
    store = tmp_path / "auto.sqlite"
    first = Moravexmany(DATA, QUICK, forecaster="Moravexauto", workers=1, progress=False, horizon=4, level=LEVELS,
                        keep="models", store=store)
    refuse_to_compute(monkeypatch)
    again = Moravexmany(DATA, QUICK, forecaster="Moravexauto", workers=1, progress=False, horizon=4, level=LEVELS,
                        keep="models", store=store)
    pd.testing.assert_frame_equal(first[0], again[0])
    pd.testing.assert_frame_equal(first[1].drop(columns="seconds"), again[1].drop(columns="seconds"))
    for uid, values in DATA.items():
        monkeypatch.undo()
        _, info = direct(values)
        for kept in (first[2][uid], again[2][uid]):
            assert len(kept) == len(info["models"]) == QUICK["members"]
            for net, want in zip(kept, info["models"]):
                assert not net.training
                for p, q in zip(net.parameters(), want.parameters()):
                    assert torch.equal(p, q)
    summary = read_store(store)[1]
    pd.testing.assert_frame_equal(summary.drop(columns="seconds"), first[1].drop(columns="seconds"))


def test_a_stored_backtest_resumes_with_its_fallback(tmp_path, monkeypatch):
    store = tmp_path / "backtest.sqlite"
    first = backtest(DATA, QUICK, forecaster="Moravexauto", horizon=4, n_windows=2, level=LEVELS, workers=1,
                     progress=False, store=store)
    refuse_to_compute(monkeypatch)
    again = backtest(DATA, QUICK, forecaster="Moravexauto", horizon=4, n_windows=2, level=LEVELS, workers=1,
                     progress=False, store=store)
    pd.testing.assert_frame_equal(first[0], again[0])
    pd.testing.assert_frame_equal(first[1].drop(columns="seconds"), again[1].drop(columns="seconds"))
    assert again[1]["fallback"].iloc[1].startswith("98: ")


def test_the_command_runs_moravexauto(tmp_path):
    long_frame(DATA).to_csv(tmp_path / "in.csv", index=False)
    done = subprocess.run([*command(), str(tmp_path / "in.csv"), "--forecaster", "Moravexauto", "--workers", "1",
                           "--horizon", "4", "--level", "50", "98", "--options",
                           '{"members": 2, "refits": 2, "epochs": 3, "patience": 2, "residualStrength": 1.0}',
                           "--no-progress", "--out", str(tmp_path)], capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    forecasts = pd.read_csv(tmp_path / "forecasts.csv")
    summary = pd.read_csv(tmp_path / "summary.csv")
    assert list(summary["status"]) == ["ok", "ok"] and summary["fallback"].isna().tolist() == [True, False]
    future, _ = direct(DATA["long"])
    np.testing.assert_allclose(forecasts.loc[forecasts["unique_id"] == "long", "yhat"], future["yhat"], rtol=1e-12)
