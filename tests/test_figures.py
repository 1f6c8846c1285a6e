"""The figure functions of both forecasters, and the figure block of a
forecasting call end to end."""
import math
import os
from pathlib import Path
from typing import Callable, NamedTuple

import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pytest  # noqa: E402
from matplotlib.colors import to_rgba  # noqa: E402
from PIL import Image  # noqa: E402

import Moravex  # noqa: E402
import Moravexroll  # noqa: E402
from conftest import FIGURE_ARGUMENTS, metric_row, recursive_args, train_info  # noqa: E402
from conftest import FIGURE_HISTORY as HISTORY  # noqa: E402

EPS_BAR = -1.0 / np.finfo(float).eps * 100.0  # relative error of a real 0 forecast as 1


# every test draws in a directory of its own, with no figure left open
pytestmark = pytest.mark.usefixtures("workdir")


def draw(call):
    """Runs call and returns the one figure it left open."""
    before = set(plt.get_fignums())
    call()
    new = set(plt.get_fignums()) - before
    assert len(new) == 1
    return plt.figure(new.pop())


# One valid call per figure function: (function, positional arguments without file_name, figure size)
CALLS = {
    "loss": (Moravex._save_loss_figure, FIGURE_ARGUMENTS["loss"], (9, 5)),
    "forecast": (Moravex._save_forecast_figure, FIGURE_ARGUMENTS["forecast"], (12.5, 4.3)),
    "metrics": (Moravex._save_metrics_figure, FIGURE_ARGUMENTS["metrics"], (11, 4.5)),
    "recursive": (Moravexroll._save_recursive_test_figure, FIGURE_ARGUMENTS["recursive"], (12.8, 4.3)),
}


@pytest.mark.parametrize("kind", CALLS)
def test_saves_300_dpi_png_and_leaves_figure_open(kind, workdir):
    function, args, size = CALLS[kind]
    fig = draw(lambda: function(*args(), "out.png"))
    with Image.open(workdir / "out.png") as image:
        assert image.format == "PNG"
        assert image.info["dpi"] == pytest.approx((300, 300), abs=0.01)
    assert tuple(fig.get_size_inches()) == pytest.approx(size)
    assert function(*args(), "again.png") is None
    assert len(plt.get_fignums()) == 2


@pytest.mark.parametrize("kind", CALLS)
def test_missing_directory_raises_with_figure_open(kind):
    function, args, _ = CALLS[kind]
    with pytest.raises(FileNotFoundError):
        function(*args(), str(Path("no_such_dir") / "out.png"))
    assert len(plt.get_fignums()) == 1


def line_style(line):
    return (line.get_linestyle(), to_rgba(line.get_color()), line.get_linewidth(), line.get_label())


def grid_alpha(ax, axis="x"):
    lines = getattr(ax, f"{axis}axis").get_gridlines()
    assert lines[0].get_visible()
    return lines[0].get_alpha()


def bar_heights(ax):
    return [p.get_height() for p in ax.patches]


def test_loss_figure_content(workdir):
    fig = draw(lambda: Moravex._save_loss_figure(train_info(), "loss.png"))
    (ax,) = fig.axes
    train, val = ax.get_lines()
    assert line_style(train) == ("-", to_rgba("b"), 1.3, "训练损失")
    assert train.get_marker() == "None"
    assert line_style(val) == ("-", to_rgba("r"), 1.2, "验证损失")
    assert (val.get_marker(), val.get_markersize()) == ("o", 3)
    assert list(train.get_xdata()) == [1, 2, 3, 4] and list(val.get_ydata()) == [0.8, 0.5]
    assert (ax.get_xlabel(), ax.get_ylabel(), ax.get_title()) == ("迭代次数", "损失", "训练收敛过程")
    assert [t.get_text() for t in ax.get_legend().get_texts()] == ["训练损失", "验证损失"]
    assert grid_alpha(ax) == 0.3


@pytest.mark.parametrize(
    "drop, missing",
    [(["train_loss"], "train_loss"), (["iters", "val_loss"], "iters"), (["val_iters"], "val_iters")],
)
def test_loss_figure_missing_key(drop, missing):
    info = {k: v for k, v in train_info().items() if k not in drop}
    with pytest.raises(KeyError) as caught:
        Moravex._save_loss_figure(info, "loss.png")
    assert caught.value.args == (missing,)


@pytest.mark.parametrize(
    "title, r2, suptitle",
    [
        ("测试集", 0.95123, "测试集 (R2=0.9512)"),
        ("训练集", math.nan, "训练集 (R2=nan)"),
        ("", -1.23456, " (R2=-1.2346)"),
    ],
)
def test_forecast_figure_content(title, r2, suptitle):
    x, y_true, y_pred, _, _ = CALLS["forecast"][1]()
    fig = draw(lambda: Moravex._save_forecast_figure(x, y_true, y_pred, metric_row(r2), title, "f.png"))
    left, right = fig.axes
    real, fore = left.get_lines()
    assert line_style(real) == ("-", to_rgba("b"), 1.3, "真实值")
    assert line_style(fore) == ("--", to_rgba("r"), 1.3, "预测值")
    assert (left.get_xlabel(), left.get_ylabel(), left.get_title()) == ("时间索引", "数值", title + "真实值与预测值")
    assert [t.get_text() for t in left.get_legend().get_texts()] == ["真实值", "预测值"]
    assert grid_alpha(left) == 0.3

    assert (right.get_xlabel(), right.get_ylabel(), right.get_title()) == ("时间索引", "相对误差(%)", title + "相对误差")
    assert right.get_legend() is None
    assert grid_alpha(right) == 0.3
    assert bar_heights(right) == pytest.approx([EPS_BAR, 50.0, 25.0])
    assert bar_heights(right)[0] == pytest.approx(-4.5e17, rel=0.01)
    for bar, centre in zip(right.patches, x):
        assert bar.get_width() == pytest.approx(0.8)
        assert bar.get_x() + 0.4 == pytest.approx(centre)
        assert bar.get_facecolor() == to_rgba("#c05bb0")
        assert bar.get_edgecolor()[3] == 0

    assert fig._suptitle.get_text() == suptitle
    assert fig._suptitle.get_position()[1] == pytest.approx(1.02)
    assert fig._suptitle.get_fontsize() == 13


def test_forecast_figure_errors_come_from_the_host():
    x = np.arange(1, 3)
    # Lists plot fine but have no elementwise subtraction.
    with pytest.raises(TypeError, match="unsupported operand"):
        Moravex._save_forecast_figure(x, [1.0, 2.0], [1.0, 2.5], metric_row(0.5), "a", "f.png")
    # A short ind fails on its fifth element, after the drawing and before saving.
    with pytest.raises(IndexError):
        Moravex._save_forecast_figure(x, np.ones(2), np.ones(2), [1.0, 2.0, 3.0, 4.0], "a", "f.png")
    assert len(plt.get_fignums()) == 2
    assert not Path("f.png").exists()


@pytest.mark.parametrize(
    "r2s, ylim",
    [
        ((0.98, 0.95, 0.90), (0, 1)),
        ((0.98, 0.95, -0.4), (-0.5, 1)),
        ((0.98, math.nan, 0.90), (0, 1)),  # builtin min keeps 0 against NaN
        ((0.05, 0.5, 0.7), (-0.05, 1)),
    ],
)
def test_metrics_figure_content(r2s, ylim):
    rows = [metric_row(r2, scale=k + 1) for k, r2 in enumerate(r2s)]
    fig = draw(lambda: Moravex._save_metrics_figure(*rows, "m.png"))
    left, right = fig.axes
    labels = ["训练集", "验证集", "测试集"]

    bars = {c.get_label(): c for c in left.containers}
    assert list(bars) == ["MAE", "RMSE", "MAPE(%)"]
    for label, column, shift in [("MAE", 0, -0.24), ("RMSE", 2, 0.0), ("MAPE(%)", 3, 0.24)]:
        patches = bars[label].patches
        assert [p.get_height() for p in patches] == pytest.approx([row[column] for row in rows])
        assert [p.get_x() + p.get_width() / 2 for p in patches] == pytest.approx([k + shift for k in range(3)])
        assert all(p.get_width() == pytest.approx(0.24) for p in patches)
    assert list(left.get_xticks()) == [0, 1, 2]
    assert [t.get_text() for t in left.get_xticklabels()] == labels
    assert left.get_title() == "误差指标对比"
    assert [t.get_text() for t in left.get_legend().get_texts()] == ["MAE", "RMSE", "MAPE(%)"]
    assert grid_alpha(left, "y") == 0.3
    assert not left.xaxis.get_gridlines()[0].get_visible()

    heights = bar_heights(right)
    assert np.allclose(heights, r2s, equal_nan=True)
    assert [p.get_facecolor() for p in right.patches] == [to_rgba(c) for c in ("#6aa9df", "#e8ad55", "#e87972")]
    assert [t.get_text() for t in right.get_xticklabels()] == labels
    assert right.get_ylim() == pytest.approx(ylim)
    assert right.get_title() == "R2 对比"
    assert grid_alpha(right, "y") == 0.3


@pytest.mark.parametrize(
    "r2, suptitle",
    [(0.91234567, "测试段多步递归预测  (R2=0.9123)"), (math.nan, "测试段多步递归预测  (R2=nan)")],
)
def test_recursive_figure_content(r2, suptitle):
    args = recursive_args(metric_row(r2))
    fig = draw(lambda: Moravexroll._save_recursive_test_figure(*args))
    left, right = fig.axes
    history, real, fore = left.get_lines()
    assert list(history.get_xdata()) == list(range(1, 21))
    assert list(history.get_ydata()) == list(HISTORY[:20])
    assert line_style(history) == ("-", to_rgba("#b8b8b8"), 1.0, "历史数据")
    assert line_style(real) == ("-", to_rgba("k"), 1.3, "真实未来")
    assert line_style(fore) == ("--", to_rgba("r"), 1.3, "递归预测")
    assert list(fore.get_xdata()) == list(range(21, 31))
    assert (left.get_xlabel(), left.get_ylabel(), left.get_title()) == ("时间索引", "数值", "多步递归预测结果")
    assert [t.get_text() for t in left.get_legend().get_texts()] == ["历史数据", "真实未来", "递归预测"]
    assert grid_alpha(left) == 0.3

    expected = -0.5 / np.abs(HISTORY[20:]) * 100.0
    assert bar_heights(right) == pytest.approx(expected)
    assert all(p.get_facecolor() == to_rgba("#c05bb0") for p in right.patches)
    assert (right.get_xlabel(), right.get_ylabel(), right.get_title()) == ("时间索引", "相对误差(%)", "测试段相对误差")
    assert right.get_legend() is None

    assert fig._suptitle.get_text() == suptitle
    assert fig._suptitle.get_position()[1] == pytest.approx(1.02)
    assert fig._suptitle.get_fontsize() == 13


def test_recursive_figure_zero_real_value():
    y_true = np.array([0.0, 4.0])
    fig = draw(lambda: Moravexroll._save_recursive_test_figure(
        HISTORY, 5, np.array([6, 7]), y_true, np.array([1.0, 3.0]), metric_row(0.5), "r.png"))
    assert bar_heights(fig.axes[1]) == pytest.approx([EPS_BAR, 25.0])
    assert list(fig.axes[0].get_lines()[0].get_xdata()) == [1, 2, 3, 4, 5]


# --- the figure block of both forecasters ------------------------------------

SERIES = 20 + 4 * np.sin(np.arange(90) * 0.5) + np.random.default_rng(4).normal(0, 0.3, 90)
FIGURE_LINE = "图像已弹出，并保存到 figure/ 目录。关闭全部图像窗口后，程序将继续结束。"


class Forecaster(NamedTuple):
    function: Callable
    header: str
    figures: list  # the files of figure/ in drawing order
    suptitles: list  # the start of each figure's overall title, None for a figure without one


FORECASTERS = {
    "Moravex": Forecaster(
        Moravex.Moravex, "=== CNN-RNN 混合时间序列预测 ===",
        ["图1-收敛过程.png", "图2-训练集预测.png", "图3-验证集预测.png", "图4-测试集预测.png", "图5-指标对比.png"],
        [None, "训练集 (R2=", "验证集 (R2=", "测试集 (R2=", None]),
    "Moravexroll": Forecaster(
        Moravexroll.Moravexroll, "=== CNN-RNN 混合时间序列多步递归预测 ===",
        ["图1-收敛过程.png", "图2-训练集预测.png", "图3-验证集预测.png", "图4-测试集递归预测.png", "图5-指标对比.png"],
        [None, "训练集 (R2=", "验证集 (R2=", "测试段多步递归预测  (R2=", None]),
}


@pytest.mark.parametrize("name", FORECASTERS)
def test_figure_block_saves_five_figures_and_leaves_them_open(name, workdir, capsys):
    forecaster = FORECASTERS[name]
    forecaster.function(SERIES, {"epochs": 2})
    assert capsys.readouterr().out.split("\n")[-2] == FIGURE_LINE
    assert sorted(os.listdir(workdir / "figure")) == sorted(forecaster.figures)
    for file_name in forecaster.figures:
        with Image.open(workdir / "figure" / file_name) as image:
            assert image.format == "PNG"
            assert image.info["dpi"] == pytest.approx((300, 300), abs=0.1)
    figures = [plt.figure(number) for number in plt.get_fignums()]
    assert len(figures) == 5
    for figure, start in zip(figures, forecaster.suptitles):
        if start is None:
            assert figure._suptitle is None
        else:
            assert figure._suptitle.get_text().startswith(start)


@pytest.mark.parametrize("name", FORECASTERS)
def test_no_figure_block_without_figflag(name, workdir, capsys):
    FORECASTERS[name].function(SERIES, {"epochs": 1, "figflag": False})
    assert os.listdir(workdir) == [] and plt.get_fignums() == []
    assert "figure/" not in capsys.readouterr().out


def blocked_figure_directory(root):
    """A figure/ directory in which the first figure cannot be written, and
    the error that saving it must raise. Permissions stop everyone but root;
    for root, a directory stands where the first figure goes."""
    figure = root / "figure"
    figure.mkdir()
    figure.chmod(0o500)
    probe = figure / "probe"
    try:
        probe.touch()
    except PermissionError:
        return PermissionError
    probe.unlink()
    figure.chmod(0o700)
    (figure / "图1-收敛过程.png").mkdir()
    return IsADirectoryError


def assert_console_kept(out, header):
    lines = out.split("\n")
    assert lines[0] == header
    for expected in ("开始训练模型...", "=== 训练集结果 ===", "=== 验证集结果 ===", "=== 测试集结果 ==="):
        assert expected in lines
    assert any(line.startswith("Epoch [   1/1]") for line in lines)
    assert not any(line.startswith("图像已弹出") for line in lines)


@pytest.mark.parametrize("name", FORECASTERS)
def test_figure_path_taken_by_a_file(name, workdir, capsys):
    forecaster = FORECASTERS[name]
    (workdir / "figure").write_text("mine")
    with pytest.raises(FileExistsError):
        forecaster.function(SERIES, {"epochs": 1})
    assert_console_kept(capsys.readouterr().out, forecaster.header)
    assert (workdir / "figure").read_text() == "mine"


@pytest.mark.parametrize("name", FORECASTERS)
def test_unwritable_figure_directory(name, workdir, capsys):
    forecaster = FORECASTERS[name]
    error = blocked_figure_directory(workdir)
    try:
        with pytest.raises(error):
            forecaster.function(SERIES, {"epochs": 1})
    finally:
        (workdir / "figure").chmod(0o700)
    assert_console_kept(capsys.readouterr().out, forecaster.header)
    assert sorted(os.listdir(workdir / "figure")) == ["图1-收敛过程.png"]


def test_no_figure_drawn_before_the_directory_exists(workdir):
    (workdir / "figure").write_text("")
    with pytest.raises(FileExistsError):
        Moravex.Moravex(SERIES, {"epochs": 1})
    assert plt.get_fignums() == []  # the directory comes first in the figure block
