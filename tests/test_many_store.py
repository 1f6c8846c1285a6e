"""The store read back: keep="summary" leaves the forecasts in it and
read_store gives them back as the usual frames; a crafted or damaged record
is refused by name before anything is computed with it."""
import json
import sqlite3

import numpy as np
import pandas as pd
import pytest

import Moravex
from Moravexmany import Moravexmany, read_store
from test_many_batch import OPTIONS, batch, long_frame, series


@pytest.mark.parametrize("as_frame", [False, True])
def test_keep_summary_leaves_the_forecasts_in_the_store_for_read_store(as_frame, tmp_path):
    data = batch(3)
    data["nan"] = np.r_[np.nan, series(7)[1:]]
    given = long_frame(data) if as_frame else data
    want = Moravexmany(given, OPTIONS, workers=1, progress=False)
    store = tmp_path / "run.sqlite"
    summary = Moravexmany(given, OPTIONS, workers=1, progress=False, store=store, keep="summary")
    pd.testing.assert_frame_equal(summary.drop(columns="seconds"), want[1].drop(columns="seconds"))
    forecasts, stored_summary = read_store(store)
    pd.testing.assert_frame_equal(forecasts, want[0])  # stamps and categories too
    pd.testing.assert_frame_equal(stored_summary, summary)
    some, some_summary = read_store(store, ids=["s2", "s0"])
    assert list(some_summary["unique_id"]) == ["s2", "s0"]
    pd.testing.assert_frame_equal(some[some["unique_id"] == "s0"].reset_index(drop=True),
                                  want[0][want[0]["unique_id"] == "s0"].reset_index(drop=True),
                                  check_categorical=False)
    # the same store resumes a keep="forecasts" run without computing anything
    again = Moravexmany(given, OPTIONS, workers=1, progress=False, store=store)
    pd.testing.assert_frame_equal(again[0], want[0])


def test_read_store_refuses_what_is_not_there(tmp_path):
    store = tmp_path / "run.sqlite"
    Moravexmany({"a": series(0)}, OPTIONS, workers=1, progress=False, store=store)
    with pytest.raises(KeyError, match="没有这些 id：\\['b'\\]"):
        read_store(store, ids=["a", "b"])
    with pytest.raises(FileNotFoundError, match="不存在"):
        read_store(tmp_path / "other.sqlite")
    assert not (tmp_path / "other.sqlite").exists()


def _edit(name, change):
    """A record field changed in the stored JSON."""
    def edit(db):
        text, = db.execute("SELECT record FROM series").fetchone()
        fields = json.loads(text)
        change(fields)
        db.execute("UPDATE series SET record = ?", (json.dumps(fields),))
    edit.__name__ = name
    return edit


def _rows(change):
    def edit(db):
        rows, = db.execute("SELECT rows FROM series").fetchone()
        db.execute("UPDATE series SET rows = ?", (change(bytearray(rows)),))
    return edit


def _first_position(value):
    def change(rows):
        rows[0:4] = np.int32(value).tobytes()
        return bytes(rows)
    return change


def _other_weights(db):
    """The weights of a network of another size, under the record's arguments."""
    import io

    import torch

    model = Moravex.Moravex(series(0), {**OPTIONS, "figflag": False, "rnnHidden": 8})[3]
    buffer = io.BytesIO()
    torch.save(model.state_dict(), buffer)
    db.execute("UPDATE series SET model = ?", (buffer.getvalue(),))


CRAFTED = [
    (_rows(_first_position(0)), "位置须在 1 到 60 之间"),
    (_rows(_first_position(61)), "位置须在 1 到 60 之间"),
    (_rows(lambda rows: bytes(rows[:-8])), "字节"),
    (_edit("no_console", lambda f: f.pop("console")), "字段应为"),
    (_edit("extra", lambda f: f.update(extra=1)), "字段应为"),
    (_edit("sizes", lambda f: f.update(sizes=[1, 2])), "各段行数"),
    (_edit("too_many_rows", lambda f: f.update(sizes=[60, 1, 0])), "多于序列的 60 个点"),
    (_edit("length", lambda f: f.update(length=61)), "序列长度"),
    (_edit("status", lambda f: f.update(status="worker_died")), "状态"),
    (_edit("metrics", lambda f: f["metrics"].update(test=[1.0])), "metrics"),
    (_edit("huge", lambda f: f["network"]["arguments"].__setitem__(0, 10 ** 9)), "网络参数"),
    (_edit("kind", lambda f: f["network"]["arguments"].__setitem__(4, "Transformer")), "网络参数"),
    (_other_weights, "网络权重的形状"),
    (lambda db: db.execute("UPDATE series SET record = 'not json'"), "不是 JSON"),
]


@pytest.mark.parametrize("craft, message", CRAFTED)
def test_a_crafted_record_is_refused_by_name_and_nothing_is_computed(craft, message, tmp_path, monkeypatch):
    store = tmp_path / "run.sqlite"
    Moravexmany({"a": series(0)}, OPTIONS, workers=1, progress=False, store=store, keep="models")
    with sqlite3.connect(store) as db:
        craft(db)
    db.close()
    calls = []
    monkeypatch.setattr(Moravex, "Moravex", lambda *a: calls.append(a))
    with pytest.raises(ValueError, match=f"store '{store}' 中序列 'a' 的记录无效：.*{message}"):
        Moravexmany({"a": series(0)}, OPTIONS, workers=1, progress=False, store=store, keep="models")
    assert calls == []


# without the series at hand, a length is only checked against the positions
@pytest.mark.parametrize("craft, message", CRAFTED[:7] + CRAFTED[8:10] + CRAFTED[-1:])
def test_read_store_checks_each_record(craft, message, tmp_path):
    store = tmp_path / "run.sqlite"
    Moravexmany({"a": series(0)}, OPTIONS, workers=1, progress=False, store=store)
    with sqlite3.connect(store) as db:
        craft(db)
    db.close()
    with pytest.raises(ValueError, match=f"序列 'a' 的记录无效：.*{message}"):
        read_store(store)
