"""The moravexmany command: a long CSV in, forecasts.csv and summary.csv out."""
import argparse
import json
import os
import sys

from ._inputs import FORECASTERS

# Missing values of the target column; ids and time stamps are read as written
# (an id "NA" or "001" stays that text).
_MISSING = ["", "NA", "N/A", "NaN", "nan", "NULL", "null"]


def _positive_int(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"不是整数：{text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"须为正整数，收到 {value}")
    return value


def _positive_seconds(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"不是数值：{text!r}") from None
    if not (value > 0 and value != float("inf")):
        raise argparse.ArgumentTypeError(f"须为正的有限秒数，收到 {text}")
    return value


def _freq(text: str):
    """A number's text as the number (a numeric step: an int stays one), anything else as a pandas offset alias."""
    for number in (int, float):
        try:
            return number(text)
        except ValueError:
            pass
    return text


def _parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        prog="moravexmany",
        description="对长格式 CSV 中的每条序列调用 Moravex 或 Moravexroll，写出 forecasts.csv 与 summary.csv。")
    p.add_argument("input", help="长格式 CSV：每行一个点，列 unique_id、ds、y")
    p.add_argument("--forecaster", default="Moravex", choices=FORECASTERS)
    p.add_argument("--workers", type=_positive_int, help="worker 进程数；1 表示在本进程内计算；默认为可用核心数减一")
    p.add_argument("--client", metavar="ADDRESS", help="Dask 调度器地址，例如 tcp://host:8786")
    p.add_argument("--options", default="{}", help='对每条序列生效的参数，JSON 对象，例如 \'{"epochs": 100}\'')
    p.add_argument("--store", help="SQLite 存储文件；中断后用同一文件重新运行只计算缺失的序列")
    p.add_argument("--figures", help="保存每条序列五张图的目录")
    p.add_argument("--out", default=".", help="输出目录（默认当前目录）")
    p.add_argument("--id-col", default="unique_id")
    p.add_argument("--time-col", default="ds")
    p.add_argument("--no-time", action="store_true", help="CSV 没有时间列：ds 为序列内从 1 开始的位置")
    p.add_argument("--target-col", default="y")
    p.add_argument("--no-progress", action="store_true", help="不显示进度条")
    p.add_argument("--horizon", type=_positive_int,
                   help="序列末尾之后预测的步数（part 为 future）；回测时为每个截止点之后的步数")
    p.add_argument("--level", type=float, nargs="+", metavar="LEVEL", help="预测区间的置信水平，例如 80 95")
    p.add_argument("--backtest", type=_positive_int, metavar="N_WINDOWS", help="回测模式：N_WINDOWS 个截止点，需要 --horizon")
    p.add_argument("--step-size", type=_positive_int, help="回测相邻截止点之间的点数（默认等于 --horizon）")
    p.add_argument("--no-refit", action="store_true", help="回测只在第一个截止点训练一次")
    p.add_argument("--freq", type=_freq, help="与 --horizon 一起使用：未来预测的时间步长，日期用 pandas 频率别名"
                   "（如 D、h、MS），数值时间戳用正数；默认由时间戳推断")
    p.add_argument("--timeout", type=_positive_seconds, metavar="SECONDS",
                   help="每条序列的计算时间上限（秒）；超过时该序列的 status 为 timed_out，其余继续")
    p.add_argument("--season", type=_positive_int,
                   help="回测 MASE 的季节周期（默认 Moravexroll 为 seasonPeriod，Moravex 为 1）")
    return p


def main(argv=None) -> int:
    parser = _parser()
    args = parser.parse_args(argv)
    try:
        options = json.loads(args.options)
    except json.JSONDecodeError as error:
        parser.error(f"--options 不是合法的 JSON：{error}")
    if not isinstance(options, dict):
        parser.error("--options 必须是 JSON 对象，例如 '{\"epochs\": 100}'")
    if args.workers is not None and args.client is not None:
        parser.error("--workers 与 --client 不能同时指定")
    if args.backtest is not None and args.horizon is None:
        parser.error("--backtest 需要 --horizon")
    if args.backtest is None and (args.step_size is not None or args.no_refit or args.season is not None):
        parser.error("--step-size、--no-refit 与 --season 只用于 --backtest")
    if args.freq is not None and (args.horizon is None or args.backtest is not None):
        parser.error("--freq 只与 --horizon 一起使用（不用于 --backtest）")
    if args.backtest is not None and args.figures is not None:
        parser.error("--figures 不用于 --backtest：回测不绘图")
    if not os.path.isfile(args.input):
        parser.error(f"输入文件不存在：{args.input}")
    # the output folder is made first: a batch of hours must not end on a bad --out
    try:
        os.makedirs(args.out, exist_ok=True)
    except OSError as error:
        parser.error(f"--out 不能用作输出目录：{error}")
    outputs = [os.path.join(args.out, name) for name in ("forecasts.csv", "summary.csv")]
    if not os.access(args.out, os.W_OK) or any(os.path.isdir(path) for path in outputs):
        parser.error(f"--out 目录 {args.out} 不可写入 forecasts.csv 与 summary.csv")

    import pandas as pd

    from . import Moravexmany, backtest

    time_col = None if args.no_time else args.time_col
    # round_trip: the values exactly as written (the default parser may be off by an ulp)
    # the stamps as text too, read as numbers or dates by the library's own rules (20200101 is a date)
    as_text = {args.id_col: str, **({time_col: str} if time_col is not None else {})}
    frame = pd.read_csv(args.input, dtype=as_text, keep_default_na=False,
                        na_values={args.target_col: _MISSING}, float_precision="round_trip")
    common = dict(forecaster=args.forecaster, workers=args.workers, client=args.client, store=args.store,
                  timeout=args.timeout,
                  progress=not args.no_progress, id_col=args.id_col, time_col=time_col, target_col=args.target_col)
    try:
        if args.backtest is not None:
            forecasts, summary = backtest(frame, options, horizon=args.horizon, n_windows=args.backtest,
                                          step_size=args.step_size, level=args.level, refit=not args.no_refit,
                                          season=args.season, **common)
        else:
            forecasts, summary = Moravexmany(frame, options, figures=args.figures, horizon=args.horizon,
                                             level=args.level, freq=args.freq, **common)
    except (ValueError, TypeError) as error:  # the input's faults, found before any work
        parser.exit(1, f"{parser.prog}: 错误：{error}\n")
    forecasts.to_csv(outputs[0], index=False)
    summary.to_csv(outputs[1], index=False)
    counts = summary["status"].value_counts()
    print(f"已写入 {os.path.join(args.out, 'forecasts.csv')} 与 {os.path.join(args.out, 'summary.csv')}："
          + "，".join(f"{status} {counts.get(status, 0)} 条" for status in ("ok", "error", "worker_died", "timed_out")))
    return 0


if __name__ == "__main__":
    sys.exit(main())
