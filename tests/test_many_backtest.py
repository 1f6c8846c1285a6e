"""backtest over many series: each window against the calls a user would make
by hand, what the values after a cut-off may not change, one training without
refit, the scores, the argument checks, per-series errors, the store, the
embedded cluster and the command."""
import json
import os
import sqlite3
import subprocess
import warnings

import numpy as np
import pandas as pd
import pytest

import Moravex
import Moravexroll
from Moravexahead import Moravexahead
from Moravexmany import Moravexmany, backtest, read_store
from Moravexmany.tables.backtest_tables import naive_scale
from test_many_batch import FORECASTERS, OPTIONS, command, long_frame

HORIZON, WINDOWS, STEP = 6, 3, 4
LEVELS = [80, 95]
INTERVALS = {"yhat": "yhat", "yhat-lo-80": "lo-80", "yhat-hi-80": "hi-80", "yhat-lo-95": "lo-95",
             "yhat-hi-95": "hi-95"}


def series(seed, n=150):
    t = np.arange(n)
    return 40 + 8 * np.sin(2 * np.pi * t / 12) + np.random.default_rng(seed).normal(0, 1, n)


def cutoffs(n):
    return [n - HORIZON - (WINDOWS - 1 - j) * STEP for j in range(WINDOWS)]


def run(data, forecaster="Moravex", **arguments):
    arguments = {"horizon": HORIZON, "n_windows": WINDOWS, "step_size": STEP, "level": LEVELS, "workers": 1,
                 "progress": False, **arguments}
    return backtest(data, OPTIONS, forecaster=forecaster, **arguments)


def direct(forecaster, values):
    return getattr(FORECASTERS[forecaster], forecaster)(values, {**OPTIONS, "figflag": False})


def ahead(*arguments):
    """Moravexahead as the work calls it; its warning about borrowed steps is in the backtest's console."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        return Moravexahead(*arguments)


def assert_window_is(rows, future):
    for column, key in INTERVALS.items():
        np.testing.assert_array_equal(rows[column].to_numpy(), future[key], err_msg=column)


@pytest.mark.parametrize("forecaster", FORECASTERS)
def test_each_refit_window_is_a_call_on_the_cut_series_then_moravexahead(forecaster):
    data = {"a": series(0), "b": series(1, n=137)}
    forecasts, summary = run(data, forecaster)
    assert list(forecasts.columns) == ["unique_id", "cutoff", "ds", "y", *INTERVALS]
    assert list(summary["status"]) == ["ok", "ok"]
    for uid, values in data.items():
        mine = forecasts[forecasts["unique_id"] == uid]
        # the cut-off is the last point seen; the last window ends at the series' end
        assert list(mine["cutoff"].unique()) == cutoffs(len(values))
        assert mine["ds"].iloc[-1] == len(values)
        for cutoff in cutoffs(len(values)):
            rows = mine[mine["cutoff"] == cutoff]
            np.testing.assert_array_equal(rows["ds"], np.arange(cutoff + 1, cutoff + HORIZON + 1))
            np.testing.assert_array_equal(rows["y"], values[cutoff:cutoff + HORIZON])
            _, _, _, model, info = direct(forecaster, values[:cutoff])
            assert_window_is(rows, ahead(model, info, HORIZON, LEVELS))


@pytest.mark.parametrize("forecaster", FORECASTERS)
@pytest.mark.parametrize("refit", [True, False])
def test_values_after_a_cutoff_never_change_its_forecasts_or_intervals(forecaster, refit):
    values = series(2)
    first, middle, last = cutoffs(len(values))
    # negative values afterwards: Moravexroll's floor, read over the whole series it gets, must not see them
    changed = values.copy()
    changed[middle:] = np.random.default_rng(5).normal(-30, 20, len(values) - middle)
    before, _ = run({"s": values}, forecaster, refit=refit)
    after, _ = run({"s": changed}, forecaster, refit=refit)
    for cutoff in (first, middle):
        pd.testing.assert_frame_equal(before.loc[before["cutoff"] == cutoff, list(INTERVALS)],
                                      after.loc[after["cutoff"] == cutoff, list(INTERVALS)])
    assert not np.array_equal(before.loc[before["cutoff"] == last, "yhat"],
                              after.loc[after["cutoff"] == last, "yhat"])  # the later window does see them


@pytest.fixture
def trained_on(monkeypatch):
    """The lengths of the series that reach each forecaster's training."""
    lengths = []
    for name, module in FORECASTERS.items():
        def counting(data, options=None, real=getattr(module, name)):
            lengths.append(len(data))
            return real(data, options)

        monkeypatch.setattr(module, name, counting)
    return lengths


@pytest.mark.parametrize("forecaster", FORECASTERS)
def test_without_refit_one_training_at_the_first_cutoff_and_the_origin_moves_on_real_history(forecaster,
                                                                                               trained_on):
    data = {"a": series(3), "b": series(4, n=141)}
    forecasts, summary = run(data, forecaster, refit=False)
    assert trained_on == [cutoffs(150)[0], cutoffs(141)[0]]
    assert list(summary["status"]) == ["ok", "ok"]
    for uid, values in data.items():
        _, _, _, model, info = direct(forecaster, values[:cutoffs(len(values))[0]])
        for cutoff in cutoffs(len(values)):
            rows = forecasts[(forecasts["unique_id"] == uid) & (forecasts["cutoff"] == cutoff)]
            assert_window_is(rows, ahead(model, info, HORIZON, LEVELS, values[:cutoff]))
    del trained_on[:]
    run(data, forecaster, refit=True)
    assert trained_on == cutoffs(150) + cutoffs(141)


@pytest.mark.parametrize("seen, season, scale", [
    ([1.0, 2.0, 4.0, 8.0], 1, 7 / 3),
    ([1.0, 2.0, 4.0, 8.0], 2, 4.5),
    ([1.0, 2.0, 4.0, 8.0], 4, np.nan),  # no point has a season before it
    ([5.0, 5.0, 5.0], 1, 0.0),
])
def test_the_seasonal_naive_scale(seen, season, scale):
    np.testing.assert_equal(naive_scale(np.array(seen), season), scale)


@pytest.mark.parametrize("forecaster, options, season, used", [
    ("Moravex", {}, None, 1),
    ("Moravex", {}, 12, 12),
    ("Moravexroll", {}, None, 12),  # seasonPeriod None: lookBack
    ("Moravexroll", {"seasonPeriod": 6}, None, 6),
    ("Moravexroll", {"seasonPeriod": 6}, 3, 3),
    # the "last" baseline has no season: its seasonPeriod is only the window length
    ("Moravexroll", {"baselineMode": "last"}, None, 1),
    ("Moravexroll", {"baselineMode": "last", "seasonPeriod": 6}, None, 1),
])
def test_the_summary_scores_every_window_of_a_series(forecaster, options, season, used):
    data = {"a": series(6), "b": series(7)}
    forecasts, summary = backtest(data, {**OPTIONS, **options}, forecaster=forecaster, horizon=HORIZON,
                                  n_windows=WINDOWS, step_size=STEP, level=LEVELS, season=season, workers=1,
                                  progress=False)
    for uid, values in data.items():
        mine = forecasts[forecasts["unique_id"] == uid]
        error = (mine["y"] - mine["yhat"]).to_numpy()
        row = summary.set_index("unique_id").loc[uid]
        np.testing.assert_allclose(row["MAE"], np.mean(np.abs(error)), rtol=1e-12)
        np.testing.assert_allclose(row["RMSE"], np.sqrt(np.mean(error ** 2)), rtol=1e-12)
        np.testing.assert_allclose(row["MAPE"], 100 * np.mean(np.abs(error / mine["y"])), rtol=1e-12)
        mase = [np.mean(np.abs(error[mine["cutoff"] == c]))
                / np.mean(np.abs(values[used:c] - values[:c - used])) for c in cutoffs(len(values))]
        np.testing.assert_allclose(row["MASE"], np.mean(mase), rtol=1e-12)
        for level in LEVELS:
            inside = (mine[f"yhat-lo-{level}"] <= mine["y"]) & (mine["y"] <= mine[f"yhat-hi-{level}"])
            assert row[f"coverage-{level}"] == inside.mean()


def test_dates_give_the_cutoff_and_ds_stamps_and_no_level_no_interval_columns():
    data = {"a": series(8, n=100)}
    forecasts, summary = run(long_frame(data), level=None, step_size=None)
    dates = pd.date_range("2024-01-01", periods=100, freq="D")
    assert list(forecasts.columns) == ["unique_id", "cutoff", "ds", "y", "yhat"]
    assert list(summary.columns[:6]) == ["unique_id", "status", "error", "MAE", "RMSE", "MAPE"]
    assert "coverage-80" not in summary.columns
    # step_size None: the horizon, so the windows tile the end of the series
    assert list(forecasts["cutoff"].unique()) == list(dates[[81, 87, 93]])
    assert list(forecasts["ds"]) == list(dates[82:])


def test_failing_series_get_their_error_rows_and_the_rest_go_on():
    data = {"ok": series(0), "nan": np.r_[np.nan, series(1)[1:]], "short": series(2, n=52),
            "tiny": series(3, n=12), "last": series(4)}
    forecasts, summary = run(data, level=[80])
    assert list(summary["status"]) == ["ok", "error", "error", "error", "ok"]
    assert summary["error"][1] == "ValueError: data 不能包含 NaN 或 Inf"
    # too short for the forecaster at its first cut-off (38 points), not at the later ones
    assert summary["error"][2].startswith("ValueError: 时间序列太短")
    assert set(forecasts.loc[forecasts["unique_id"] == "short", "cutoff"]) == set(cutoffs(52)[1:])
    assert summary["error"][3] == "ValueError: 序列长度为 12，horizon=6、n_windows=3、step_size=4 的回测至少需要 15 个点"
    assert summary.loc[1:3, ["MAE", "MASE", "coverage-80"]].isna().all().all()
    assert set(forecasts["unique_id"]) == {"ok", "short", "last"}


def test_a_level_the_test_part_cannot_back_is_the_series_error():
    _, summary = run({"a": series(0, n=70)}, level=[99])
    assert summary["status"][0] == "error" and "level=99 无法校准" in summary["error"][0]


@pytest.mark.parametrize("arguments, error, message", [
    ({"horizon": 0}, ValueError, "horizon 必须是正整数，收到 0"),
    ({"horizon": 2.0}, ValueError, "horizon 必须是正整数"),
    ({"horizon": True}, ValueError, "horizon 必须是正整数"),
    ({"n_windows": 0}, ValueError, "n_windows 必须是正整数"),
    ({"step_size": -1}, ValueError, "step_size 必须是正整数或 None"),
    ({"season": 0}, ValueError, "season 必须是正整数或 None"),
    ({"level": 80}, TypeError, "level 必须是数值的 list"),
    ({"level": []}, ValueError, "level 不能为空列表"),
    ({"level": [0]}, ValueError, r"\(0, 100\) 内的有限数值，得到 0"),
    ({"level": [100.0]}, ValueError, r"\(0, 100\) 内"),
    ({"level": [float("nan")]}, ValueError, r"\(0, 100\) 内"),
    ({"level": ["80"]}, ValueError, "都必须是数值，得到 '80'"),
    ({"level": [80, 80.0]}, ValueError, "level 中的值不能重复：80"),
    ({"refit": "no"}, TypeError, "refit 必须是 bool"),
    ({"forecaster": "Naive"}, ValueError, "forecaster 仅支持"),
    ({"workers": 0}, ValueError, "workers 必须是正整数"),
    ({"store": 3}, TypeError, "store 必须是路径"),
])
def test_bad_arguments_are_refused_before_any_work(arguments, error, message, trained_on, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(error, match=message):
        run({"a": series(0)}, **arguments)
    assert trained_on == [] and os.listdir(tmp_path) == []


def test_a_store_is_resumed_and_one_of_other_settings_refused(tmp_path, trained_on):
    data = {"a": series(0), "b": series(1)}
    store = tmp_path / "run.sqlite"
    reference = run(data)
    run({"a": data["a"]}, store=store)
    del trained_on[:]
    again = run(data, store=store)
    assert trained_on == cutoffs(150)  # only b's windows
    pd.testing.assert_frame_equal(again[0], reference[0])
    pd.testing.assert_frame_equal(again[1].drop(columns="seconds"), reference[1].drop(columns="seconds"))
    for change in ({"horizon": 5}, {"level": [90]}, {"refit": False}, {"step_size": 3}):
        with pytest.raises(ValueError, match="回测设置"):
            run(data, store=store, **change)
    with pytest.raises(ValueError, match="由另一设置写入"):
        Moravexmany(data, OPTIONS, workers=1, progress=False, store=store)


@pytest.mark.parametrize("damage, message", [
    (lambda r: r["windows"][0]["yhat"].pop(), "截止点 .* 的窗口应有"),
    (lambda r: r["windows"][1].update(cutoff=3), "截止点 .* 的窗口应有"),
    (lambda r: r["windows"].pop(), "成功的回测应有 3 个窗口"),
    (lambda r: r.update(status="maybe"), "字段 status"),
    (lambda r: r.pop("console"), "字段应为"),
])
def test_a_damaged_backtest_record_is_refused_and_read_store_refuses_a_backtest_store(damage, message, tmp_path):
    store = tmp_path / "run.sqlite"
    run({"a": series(0)}, refit=False, store=store)
    with sqlite3.connect(store) as db:
        record = json.loads(db.execute("SELECT record FROM series").fetchone()[0])
        damage(record)
        db.execute("UPDATE series SET record = ?", (json.dumps(record),))
    db.close()
    with pytest.raises(ValueError, match="序列 'a' 的回测记录无效：" + message):
        run({"a": series(0)}, refit=False, store=store)
    with pytest.raises(ValueError, match="由 backtest 写入"):
        read_store(store)


def test_the_embedded_cluster_gives_the_in_process_results():
    data = long_frame({f"s{i}": series(i, n=120 + i) for i in range(5)})
    here = run(data, "Moravexroll")
    there = run(data, "Moravexroll", workers=3)
    pd.testing.assert_frame_equal(there[0], here[0])
    pd.testing.assert_frame_equal(there[1].drop(columns="seconds"), here[1].drop(columns="seconds"))


def test_the_command_runs_a_backtest(tmp_path):
    data = {"001": series(0), "b": series(1)}
    frame = pd.DataFrame({"unique_id": np.repeat(list(data), 150), "ds": np.tile(np.arange(1, 151), 2),
                          "y": np.concatenate(list(data.values()))})
    frame.to_csv(tmp_path / "input.csv", index=False)
    subprocess.run([*command(), "input.csv", "--workers", "1", "--options", json.dumps(OPTIONS), "--horizon",
                    str(HORIZON), "--level", "80", "95", "--backtest", str(WINDOWS), "--step-size", str(STEP),
                    "--no-refit", "--season", "12", "--out", "out", "--no-progress"], cwd=tmp_path, check=True,
                   capture_output=True)
    forecasts = pd.read_csv(tmp_path / "out" / "forecasts.csv", dtype={"unique_id": str},
                            float_precision="round_trip")
    summary = pd.read_csv(tmp_path / "out" / "summary.csv", dtype={"unique_id": str}, float_precision="round_trip")
    want, want_summary = run(data, refit=False, season=12)
    pd.testing.assert_frame_equal(forecasts, want.assign(unique_id=want["unique_id"].astype(object)))
    pd.testing.assert_frame_equal(summary.drop(columns=["seconds", "console", "error"]),
                                  want_summary.drop(columns=["seconds", "console", "error"]))
    done = subprocess.run([*command(), "input.csv", "--backtest", "3"], cwd=tmp_path, capture_output=True, text=True)
    assert done.returncode == 2 and "--backtest 需要 --horizon" in done.stderr
