"""Moravexmany in the caller's process: the input forms, the argument checks,
the records against direct forecaster calls, the figures of unsafe ids and
the store (resuming, refusing a store of other settings)."""
import io
import json
import os
import pickle
import sqlite3
import subprocess
import sys
import unicodedata
from pathlib import Path

import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import pytest  # noqa: E402
import torch  # noqa: E402

import Moravex  # noqa: E402
import Moravexroll  # noqa: E402
from Moravexmany import Moravexmany  # noqa: E402
from Moravexmany.engines.engine import chunk_sizes  # noqa: E402
from Moravexmany.work.figure_folders import folder_name  # noqa: E402
from Moravexmany.tables import text_column  # noqa: E402
from Moravexmany.tables.series_tables import ForecastColumns  # noqa: E402
from Moravexmany.records import new_record  # noqa: E402

OPTIONS = {"epochs": 3}
FORECASTERS = {"Moravex": Moravex, "Moravexroll": Moravexroll}


def series(seed, n=60):
    t = np.arange(n)
    return 50 + 10 * np.sin(2 * np.pi * t / 12) + np.random.default_rng(seed).normal(0, 1, n)


def batch(n=4):
    return {f"s{i}": series(i) for i in range(n)}


def long_frame(data):
    """The long form of a dict of series, time stamps as dates."""
    pieces = [pd.DataFrame({"unique_id": uid, "ds": pd.date_range("2024-01-01", periods=len(v), freq="D"), "y": v})
              for uid, v in data.items()]
    return pd.concat(pieces, ignore_index=True)


def without_seconds(summary):
    return summary.drop(columns="seconds")


@pytest.mark.parametrize("forecaster", ["Moravex", "Moravexroll"])
def test_each_series_is_the_forecasters_own_call(forecaster, capsys):
    data = batch(3)
    forecasts, summary = Moravexmany(data, OPTIONS, forecaster=forecaster, workers=1, progress=False)
    assert capsys.readouterr().out == ""  # the calls' console text is in the summary
    module = FORECASTERS[forecaster]
    for uid, values in data.items():
        _, _, _, _, info = getattr(module, forecaster)(values, {**OPTIONS, "figflag": False})
        row = summary.set_index("unique_id").loc[uid]
        assert row["status"] == "ok" and row["epochsRun"] == info["epochsRun"]
        for part, key in (("test", "indTest"), ("val", "indVal"), ("train", "indTrain")):
            got = row[[f"{part}_{m}" for m in ("MAE", "MSE", "RMSE", "MAPE", "R2", "R")]].to_numpy(float)
            np.testing.assert_array_equal(got, info[key])
        mine = forecasts[forecasts["unique_id"] == uid]
        np.testing.assert_array_equal(mine["yhat"], np.concatenate(
            [info["foreDataTrain"], info["foreDataVal"], info["foreData"]]).astype(np.float64))
        np.testing.assert_array_equal(mine["y"], np.concatenate([info["YTrain"], info["YVal"], info["YTest"]]))
        assert list(mine["part"].unique()) == ["train", "val", "test"]
        assert "开始训练模型" in row["console"]
    assert ("residualScale" in summary.columns) == (forecaster == "Moravexroll")


def test_the_three_input_forms_give_the_same_rows():
    data = batch(3)
    frame = long_frame(data)
    by_frame = Moravexmany(frame, OPTIONS, workers=1, progress=False)
    by_dict = Moravexmany(data, OPTIONS, workers=1, progress=False)
    by_list = Moravexmany(list(data.values()), OPTIONS, workers=1, progress=False)
    # ds: the input's stamps where given, else the 1-based position in the series
    ds = by_frame[0]["ds"]
    assert ds.dtype == frame["ds"].dtype
    first = frame.groupby("unique_id")["ds"].first()
    position = (ds - by_frame[0]["unique_id"].map(first)).dt.days + 1
    np.testing.assert_array_equal(position, by_dict[0]["ds"])
    np.testing.assert_array_equal(by_list[0]["ds"], by_dict[0]["ds"])
    assert list(by_list[0]["unique_id"].unique()) == [0, 1, 2]
    for a, b in ((by_frame, by_dict), (by_dict, by_list)):
        np.testing.assert_array_equal(a[0]["yhat"], b[0]["yhat"])
        pd.testing.assert_frame_equal(without_seconds(a[1]).drop(columns="unique_id"),
                                      without_seconds(b[1]).drop(columns="unique_id"))


def test_long_frame_in_input_order_with_interleaved_rows_and_own_column_names():
    data = {"b": series(1), "a": series(2)}
    frame = long_frame(data).rename(columns={"unique_id": "sensor", "ds": "when", "y": "load"})
    interleaved = frame.iloc[np.argsort(np.tile(np.arange(60), 2), kind="stable")]
    forecasts, summary = Moravexmany(interleaved, OPTIONS, workers=1, progress=False, id_col="sensor",
                                     time_col="when", target_col="load")
    assert list(summary["unique_id"]) == ["b", "a"]
    reference, _ = Moravexmany(data, OPTIONS, workers=1, progress=False)
    np.testing.assert_array_equal(forecasts["yhat"], reference["yhat"])


def test_options_by_id_override_one_series():
    data = batch(2)
    _, summary = Moravexmany(data, OPTIONS, options_by_id={"s1": {"epochs": 2}}, workers=1, progress=False)
    assert list(summary["epochsRun"]) == [3, 2]


def test_a_failing_series_keeps_its_row_and_the_rest_go_on():
    data = {"good": series(0), "nan": np.r_[np.nan, series(1)[1:]], "short": series(2, n=30), "last": series(3)}
    forecasts, summary = Moravexmany(data, OPTIONS, workers=1, progress=False)
    assert list(summary["status"]) == ["ok", "error", "error", "ok"]
    assert summary["error"][1] == "ValueError: data 不能包含 NaN 或 Inf"
    assert summary["error"][2].startswith("ValueError: 时间序列太短")
    assert pd.isna(summary["epochsRun"][1]) and np.isnan(summary["test_MAE"][1])
    assert list(forecasts["unique_id"].unique()) == ["good", "last"]


TEXT_DATES = [str(day.date()) for day in pd.date_range("2024-01-01", periods=50, freq="D")]


def frame_with(**columns):
    base = {"unique_id": ["a"] * 50, "ds": np.arange(50), "y": series(0, 50)}
    base.update(columns)
    return pd.DataFrame({k: v for k, v in base.items() if v is not None})


@pytest.mark.parametrize("call, error, message", [
    (lambda: Moravexmany(batch(1), forecaster="Prophet"), ValueError, "forecaster 仅支持"),
    (lambda: Moravexmany(batch(1), keep="all"), ValueError, "keep 仅支持"),
    (lambda: Moravexmany(batch(1), [("epochs", 3)]), TypeError, "options 必须是 dict"),
    (lambda: Moravexmany(batch(1), options_by_id={"s0": 3}), TypeError, "options_by_id"),
    (lambda: Moravexmany(batch(1), options_by_id={"zz": {}, 0: {}}), ValueError, "不在 data 中：\\['zz', 0\\]"),
    (lambda: Moravexmany(batch(1), workers=0), ValueError, "workers 必须是正整数"),
    (lambda: Moravexmany(batch(1), workers=2, client="tcp://127.0.0.1:1"), ValueError, "不能同时指定"),
    (lambda: Moravexmany(batch(1), client=8786), TypeError, "client 必须是"),
    (lambda: Moravexmany(batch(1), progress="yes"), TypeError, "progress 必须是 bool"),
    (lambda: Moravexmany(np.ones((3, 50))), TypeError, "data 必须是"),
    (lambda: Moravexmany({}), ValueError, "没有任何序列"),
    (lambda: Moravexmany({1: series(0), "1": series(1)}, figures="figs"), ValueError, "同一图像文件夹"),
    (lambda: Moravexmany({"a": ["x", "y"]}), ValueError, "不能转换为浮点数组"),
    (lambda: Moravexmany(frame_with(ds=None)), ValueError, "缺少列 \\['ds'\\].*time_col=None"),
    (lambda: Moravexmany(frame_with(y=None)), ValueError, "缺少列 \\['y'\\]"),
    (lambda: Moravexmany(frame_with(ds=np.r_[np.arange(25), np.arange(25)])), ValueError, "重复"),
    (lambda: Moravexmany(frame_with(ds=[f"d{i % 49}" for i in range(50)])), ValueError, "重复"),
    (lambda: Moravexmany(frame_with(ds=np.arange(50)[::-1])), ValueError, "未严格递增"),
    # text stamps, as pd.read_csv gives them, are read as dates or numbers before the check
    (lambda: Moravexmany(frame_with(ds=TEXT_DATES[::-1])), ValueError, "序列 'a' 的 'ds' 未严格递增"),
    (lambda: Moravexmany(frame_with(ds=[str(i) for i in [*range(1, 26), 0, *range(26, 50)]])), ValueError,
     "序列 'a' 的 'ds' 未严格递增"),
    (lambda: Moravexmany(frame_with(ds=[*TEXT_DATES[:49], "not a date"])), ValueError, "不能读作数字或日期"),
    (lambda: Moravexmany(batch(1), keep="summary"), ValueError, "须同时给出 store="),
    (lambda: Moravexmany(frame_with(unique_id=[None] * 50)), ValueError, "不能包含缺失值"),
])
def test_bad_arguments_are_refused_before_any_work(call, error, message, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    calls = []
    monkeypatch.setattr(Moravex, "Moravex", lambda *a: calls.append(a))
    with pytest.raises(error, match=message):
        call()
    assert calls == [] and os.listdir(tmp_path) == []


UNSAFE_IDS = ["../x", "a/b", "", ".", "..", "/abs", "%", "%25", "名字 1", "x" * 300,
              "CON", "con", "%43ON", "nul", "Aux", "prn", "COM1", "lpt9", "LPT¹", "CON.txt", "com10", "console",
              # one folder each also where the file system ignores case or normalises
              "a", "A", "é", "É", "e\u0301", "i", "I", "ı", "İ", "ß", "ss", "SS", "ﬁ", "fi"]
WINDOWS_DEVICES = {"CON", "PRN", "AUX", "NUL", *(f"{d}{i}" for d in ("COM", "LPT") for i in "0123456789¹²³")}


@pytest.mark.parametrize("n_series, slots", [(1, 1), (5, 8), (21, 2), (400, 8), (400, 4), (100_000, 14)])
def test_chunks_cover_the_series_and_shrink_to_one_per_worker_at_the_end(n_series, slots):
    sizes = chunk_sizes(n_series, slots)
    assert sum(sizes) == n_series and all(1 <= size <= 64 for size in sizes)
    assert sizes == sorted(sizes, reverse=True)
    assert sizes[0] == min(64, -(-n_series // (8 * slots)))  # the bulk: about eight chunks per worker
    last_wave = min(slots, n_series)
    assert sizes[-last_wave:] == [1] * last_wave  # no worker idles while another runs a full chunk


# room beyond each series' rows: none, a little (the columns stay views of
# their buffers), most (cut to size)
@pytest.mark.parametrize("room", [0, 3, 40])
def test_forecast_rows_land_in_input_order_whatever_order_they_arrive_in(room):
    rng = np.random.default_rng(0)
    records, expected = [], []
    for position in range(9):
        record = new_record(position)
        if position % 4 != 3:  # every fourth failed: no rows
            sizes = [int(n) for n in rng.integers(0, 6, 3)]
            n = sum(sizes)
            record.update(sizes=sizes, positions=rng.permutation(n).astype(np.int32) + 1, y=rng.normal(size=n),
                          yhat=rng.normal(size=n))
            parts = np.repeat(["train", "val", "test"], sizes)
            expected += zip("abcdefghi"[position] * n, parts, record["positions"].tolist(), record["y"], record["yhat"])
        records.append(record)
    columns = ForecastColumns([room + (0 if r["sizes"] is None else len(r["positions"])) for r in records])
    for position in rng.permutation(len(records)):
        columns.put(position, records[position])
    frame = columns.frame(pd.Index(list("abcdefghi")))
    assert [tuple(row) for row in frame.itertuples(index=False)] == expected
    assert all(r["y"] is None for r in records)  # the records keep no rows of their own


@pytest.mark.parametrize("block_bytes", [1, 40, 1 << 20])
def test_console_texts_come_back_as_they_were_put_in_any_order(block_bytes, monkeypatch):
    monkeypatch.setattr(text_column, "_BLOCK_BYTES", block_bytes)
    texts = ["Epoch [ 1/3] 训练损失 0.1\n" * 3, None, "", "lone \ud800 surrogate", "é" * 50, "z", "\x00 and \n"]
    column = text_column.TextColumn(len(texts) + 1)  # the last: never put
    for position in np.random.default_rng(1).permutation(len(texts)):
        column.put(position, texts[position])
    assert column.take() == texts + [None]


def test_folder_names_are_plain_and_distinct():
    names = [folder_name(uid) for uid in UNSAFE_IDS]
    assert len({unicodedata.normalize("NFD", name).casefold() for name in names}) == len(names)
    for name in names:
        assert name not in (".", "..") and "/" not in name and "\0" not in name
        assert 0 < len(name.encode()) <= 200
        assert name.split(".")[0].upper() not in WINDOWS_DEVICES
    assert folder_name("com10") == "com10" and folder_name("console") == "console"  # only the devices change
    assert folder_name("名字") == "名字" and folder_name("é") == "é"  # letters that fold to themselves stay


def test_figures_of_unsafe_ids_stay_inside_their_folder(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    ids = UNSAFE_IDS[:6]
    open_before = plt.get_fignums()
    _, summary = Moravexmany({uid: series(i) for i, uid in enumerate(ids)}, OPTIONS, workers=1, progress=False,
                             figures="figs")
    assert list(summary["status"]) == ["ok"] * len(ids)
    assert sorted(os.listdir(tmp_path)) == ["figs"]
    folders = os.listdir(tmp_path / "figs")
    assert sorted(folders) == sorted(folder_name(uid) for uid in ids)
    for folder in folders:
        assert len(os.listdir(tmp_path / "figs" / folder / "figure")) == 5
    assert plt.get_fignums() == open_before  # each series' figures are closed after it


def test_keep_models_gives_each_series_network_on_the_cpu():
    data = batch(2)
    forecasts, _, models = Moravexmany(data, OPTIONS, workers=1, progress=False, keep="models")
    assert list(models) == ["s0", "s1"]
    _, _, _, model, info = Moravex.Moravex(data["s1"], {**OPTIONS, "figflag": False})
    for (name, mine), (_, theirs) in zip(models["s1"].state_dict().items(), model.state_dict().items()):
        assert mine.device.type == "cpu"
        assert mine.equal(theirs), name


@pytest.mark.parametrize("data", [
    {np.int64(7): series(0), "a": series(1)},  # an index of objects keeps the very keys
    {3: series(0), 4: series(1)},
    pd.DataFrame({"unique_id": pd.array([5, 5, 6, 6] * 30, dtype="Int64"), "y": np.arange(120.0) % 7}),
    pd.DataFrame({"unique_id": pd.to_datetime(["2020-01-01", "2020-01-02"] * 60), "y": np.arange(120.0) % 5}),
    pd.DataFrame({"unique_id": pd.Categorical([8, 9] * 60), "y": np.arange(120.0) % 3}),
], ids=["numpy-and-text", "int", "nullable-int", "dates", "categorical-int"])
def test_models_are_keyed_by_the_ids_as_the_input_gives_them(data):
    _, summary, models = Moravexmany(data, OPTIONS, workers=1, progress=False, keep="models", time_col=None)
    given = list(data) if isinstance(data, dict) else list(dict.fromkeys(data["unique_id"]))
    assert [(type(uid), uid) for uid in models] == [(type(uid), uid) for uid in given]
    assert list(summary["unique_id"]) == given


@pytest.fixture
def counted_calls(monkeypatch):
    """Counts the series that really reach the forecaster."""
    seen = []
    real = Moravex.Moravex

    def counting(data, options=None):
        seen.append(float(data[0]))
        return real(data, options)

    monkeypatch.setattr(Moravex, "Moravex", counting)
    return seen


def test_a_store_is_resumed_with_only_the_missing_series(tmp_path, counted_calls):
    data = batch(5)
    reference = Moravexmany(data, OPTIONS, workers=1, progress=False)
    store = tmp_path / "run.sqlite"
    Moravexmany({k: data[k] for k in ("s0", "s2")}, OPTIONS, workers=1, progress=False, store=store)
    del counted_calls[:]
    again = Moravexmany(data, OPTIONS, workers=1, progress=False, store=store)
    assert counted_calls == [data[k][0] for k in ("s1", "s3", "s4")]
    pd.testing.assert_frame_equal(again[0], reference[0])
    pd.testing.assert_frame_equal(again[1], reference[1].assign(seconds=again[1]["seconds"]))
    del counted_calls[:]
    third = Moravexmany(data, OPTIONS, workers=1, progress=False, store=store)
    assert counted_calls == []
    pd.testing.assert_frame_equal(third[1], again[1])  # seconds too: they are the stored ones


def test_a_store_keeps_errors_and_models(tmp_path, counted_calls):
    data = {"ok": series(0), "nan": np.r_[np.nan, series(1)[1:]]}
    store = tmp_path / "run.sqlite"
    first = Moravexmany(data, OPTIONS, workers=1, progress=False, store=store, keep="models")
    del counted_calls[:]
    second = Moravexmany(data, OPTIONS, workers=1, progress=False, store=store, keep="models")
    assert counted_calls == []
    pd.testing.assert_frame_equal(second[1], first[1])
    assert list(second[2]) == ["ok"]
    assert all(a.equal(b) for a, b in zip(second[2]["ok"].state_dict().values(),
                                          first[2]["ok"].state_dict().values()))


@pytest.mark.parametrize("forecaster, options", [
    ("Moravex", {"networkType": "BiGRU", "poolSize": 1, "dropoutProb": 0.3}),
    ("Moravexroll", {"networkType": "RNN", "kernelSize": 5, "poolSize": 3, "convChannels": 4, "rnnHidden": 6}),
])
def test_a_stored_network_comes_back_as_the_forecasters_own(forecaster, options, tmp_path):
    data = {"a": series(0)}
    options = {**OPTIONS, **options}
    store = tmp_path / "run.sqlite"
    Moravexmany(data, options, forecaster=forecaster, workers=1, progress=False, store=store, keep="models")
    generator = torch.get_rng_state()
    *_, models = Moravexmany(data, options, forecaster=forecaster, workers=1, progress=False, store=store,
                             keep="models")
    assert torch.get_rng_state().equal(generator)  # rebuilding the network draws nothing of the caller's
    model = getattr(FORECASTERS[forecaster], forecaster)(data["a"], {**options, "figflag": False})[3]
    mine = models["a"]
    assert type(mine) is type(model) and mine.training == model.training
    assert str(mine) == str(model)
    assert list(mine.state_dict()) == list(model.state_dict())
    assert all(a.equal(b) for a, b in zip(mine.state_dict().values(), model.state_dict().values()))
    windows = torch.from_numpy(np.random.default_rng(1).random((4, 12), dtype=np.float32))
    with torch.no_grad():
        assert mine(windows).equal(model(windows))


def test_the_progress_bar_counts_series_and_starts_at_the_stored_ones(tmp_path, capsys):
    data = batch(3)
    store = tmp_path / "run.sqlite"
    Moravexmany({"s0": data["s0"]}, OPTIONS, workers=1, progress=False, store=store)
    capsys.readouterr()
    Moravexmany(data, OPTIONS, workers=1, store=store)
    bar = capsys.readouterr().err
    assert " 1/3 " in bar and " 3/3 " in bar and "序列/s" in bar and " 0/3 " not in bar


def test_a_store_runs_no_code_from_its_networks(tmp_path):
    """A store from elsewhere may hold any bytes: they are read as weights only."""
    store = tmp_path / "run.sqlite"
    marker = tmp_path / "ran"

    class Hostile:
        def __reduce__(self):
            return open, (str(marker), "w")

    Moravexmany({"a": series(0)}, OPTIONS, workers=1, progress=False, store=store, keep="models")
    buffer = io.BytesIO()
    torch.save(Hostile(), buffer)
    with sqlite3.connect(store) as db:
        db.execute("UPDATE series SET model = ?", (buffer.getvalue(),))
    db.close()
    with pytest.raises(pickle.UnpicklingError):
        Moravexmany({"a": series(0)}, OPTIONS, workers=1, progress=False, store=store, keep="models")
    assert not marker.exists()


@pytest.mark.parametrize("change, message", [
    ({"options": {"epochs": 4}}, "不同的数据或参数"),
    ({"data": {"s0": series(9)}}, "不同的数据或参数"),
    ({"forecaster": "Moravexroll"}, "forecaster"),
    ({"keep": "models"}, "keep"),
    ({"figures": "figs"}, "figures"),
])
def test_a_store_of_other_settings_is_refused(change, message, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    store = tmp_path / "run.sqlite"
    Moravexmany({"s0": series(0)}, OPTIONS, workers=1, progress=False, store=store)
    arguments = {"data": {"s0": series(0)}, "options": OPTIONS, **change}
    with pytest.raises(ValueError, match=message):
        Moravexmany(arguments.pop("data"), arguments.pop("options"), workers=1, progress=False, store=store,
                    **arguments)
    with sqlite3.connect(store) as db:
        assert db.execute("SELECT count(*) FROM series").fetchone() == (1,)


def command():
    """The installed console script; from a build tree, the module it runs."""
    script = Path(sys.executable).parent / "moravexmany"
    return [str(script)] if script.exists() else [sys.executable, "-m", "Moravexmany._cli"]


def test_the_command_reads_a_long_csv_and_writes_both_tables(tmp_path):
    data = {"001": series(0), "NA": series(1), "x": np.r_[np.nan, series(2)[1:]]}
    frame = pd.DataFrame({"unique_id": np.repeat(list(data), 60), "ds": np.tile(np.arange(1, 61), 3),
                          "y": np.concatenate(list(data.values()))})
    frame.to_csv(tmp_path / "input.csv", index=False)
    done = subprocess.run([*command(), "input.csv", "--forecaster", "Moravexroll", "--workers", "1",
                           "--options", json.dumps(OPTIONS), "--store", "run.sqlite", "--out", "results/",
                           "--no-progress"], cwd=tmp_path, capture_output=True, text=True, check=True)
    assert "ok 2 条，error 1 条" in done.stdout
    forecasts = pd.read_csv(tmp_path / "results" / "forecasts.csv", dtype={"unique_id": str},
                            float_precision="round_trip")
    summary = pd.read_csv(tmp_path / "results" / "summary.csv", dtype={"unique_id": str}, keep_default_na=False)
    assert list(summary["unique_id"]) == ["001", "NA", "x"]  # ids stay the text they were
    want, want_summary = Moravexmany(data, OPTIONS, forecaster="Moravexroll", workers=1, progress=False)
    np.testing.assert_array_equal(forecasts["yhat"], want["yhat"])  # the CSV keeps every bit
    np.testing.assert_array_equal(forecasts["ds"], want["ds"])
    assert list(summary["console"]) == list(want_summary["console"])


def test_the_command_refuses_options_that_are_not_a_json_object(tmp_path):
    done = subprocess.run([*command(), "input.csv", "--options", "[1]"], cwd=tmp_path, capture_output=True,
                          text=True)
    assert done.returncode == 2 and "--options 必须是 JSON 对象" in done.stderr


def test_the_command_parses_text_stamps_of_its_time_column(tmp_path):
    """A CSV's dates are text: the series with two rows swapped is refused by
    name, and the stamps of the others come back as dates."""
    days = [str(day.date()) for day in pd.date_range("2024-01-01", periods=60, freq="D")]
    frame = pd.DataFrame({"unique_id": np.repeat(["ok", "swapped"], 60), "when": days * 2,
                          "y": np.concatenate([series(0), series(1)])})
    frame.to_csv(tmp_path / "input.csv", index=False)
    frame.loc[[60, 61], "when"] = frame.loc[[61, 60], "when"].to_numpy()
    frame.to_csv(tmp_path / "swapped.csv", index=False)
    arguments = ["--time-col", "when", "--workers", "1", "--options", json.dumps(OPTIONS), "--no-progress"]
    refused = subprocess.run([*command(), "swapped.csv", *arguments], cwd=tmp_path, capture_output=True, text=True)
    assert refused.returncode == 1
    assert "序列 'swapped' 的 'when' 未严格递增" in refused.stderr and "Traceback" not in refused.stderr
    subprocess.run([*command(), "input.csv", *arguments], cwd=tmp_path, capture_output=True, check=True)
    forecasts = pd.read_csv(tmp_path / "forecasts.csv")
    assert forecasts["ds"].iloc[0] == "2024-01-13"  # the first target after a window of twelve


@pytest.mark.parametrize("arguments, message", [
    (["--workers", "0"], "--workers: 须为正整数"),
    (["--workers", "two"], "--workers: 不是整数"),
    (["--workers", "2", "--client", "tcp://127.0.0.1:1"], "不能同时指定"),
    (["--out", "a_file/results"], "--out 不能用作输出目录"),
    (["--out", "taken"], "不可写入"),
])
def test_the_command_refuses_bad_arguments_before_any_work(arguments, message, tmp_path):
    pd.DataFrame({"unique_id": ["a"] * 60, "ds": np.arange(60), "y": series(0)}).to_csv(tmp_path / "input.csv")
    (tmp_path / "a_file").write_text("")
    (tmp_path / "taken" / "forecasts.csv").mkdir(parents=True)
    done = subprocess.run([*command(), "input.csv", *arguments], cwd=tmp_path, capture_output=True, text=True)
    assert done.returncode == 2 and done.stderr.startswith("usage: moravexmany")
    assert message in done.stderr
    assert sorted(os.listdir(tmp_path)) == ["a_file", "input.csv", "taken"]
