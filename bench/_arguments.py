"""The command line the interval and accuracy benches share."""
import argparse
import os


def backtest_arguments(doc: str, argv=None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=doc.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="10 series per family, 2 cut-offs")
    # one core left to the caller, as Moravexmany does: 14 workers on 15 cores
    parser.add_argument("--workers", type=int, default=max(1, len(os.sched_getaffinity(0)) - 1))
    parser.add_argument("--epochs", type=int, default=40)
    parser.add_argument("--per-family", type=int, default=None, help="synthetic series per family (100)")
    parser.add_argument("--windows", type=int, default=None, help="cut-offs per series (4)")
    parser.add_argument("--out", help="directory for the tables as CSV")
    args = parser.parse_args(argv)
    args.per_family = args.per_family or (10 if args.quick else 100)
    args.windows = args.windows or (2 if args.quick else 4)
    return args
