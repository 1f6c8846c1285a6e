"""A series' console text, captured for the thread that runs it alone,
with its warnings, its time and its failure: one call of the work.

The forecasters print through the host's print, which writes to whatever
sys.stdout is when it prints. While a capture runs, sys.stdout is a proxy
that sends the text of each capturing thread to that thread's capture and
everything else where sys.stdout wrote before: another thread of the
caller keeps printing to its screen (contextlib.redirect_stdout would take
its lines into the series' console). The proxy goes once the last capture
ends, unless someone has put another sys.stdout in its place meanwhile."""
import contextlib
import io
import sys
import threading
import time
import warnings
from typing import Any, ContextManager, Dict, Iterator

_INSTALLING = threading.Lock()  # guards the proxy's coming and going, not the writes


class _PerThreadStdout:
    def __init__(self, base: Any):
        self.base = base
        self.local = threading.local()
        self.captures = 0

    def _target(self):
        return getattr(self.local, "target", None) or self.base

    def write(self, text: str) -> int:
        return self._target().write(text)

    def flush(self) -> None:
        self._target().flush()

    def __getattr__(self, name: str):  # encoding, isatty, fileno ... of where this thread writes
        return getattr(self._target(), name)


@contextlib.contextmanager
def captured_stdout(console: io.StringIO) -> Iterator[None]:
    """This thread's prints go to console while the block runs."""
    with _INSTALLING:
        proxy = sys.stdout
        if not isinstance(proxy, _PerThreadStdout):
            proxy = _PerThreadStdout(sys.stdout)
            sys.stdout = proxy
        proxy.captures += 1
    before = getattr(proxy.local, "target", None)
    proxy.local.target = console
    try:
        yield
    finally:
        proxy.local.target = before
        with _INSTALLING:
            proxy.captures -= 1
            if not proxy.captures and sys.stdout is proxy:
                sys.stdout = proxy.base


@contextlib.contextmanager
def warnings_into(console: io.StringIO) -> Iterator[None]:
    """The call's warnings (missing glyphs and the like) go with its console text."""
    with warnings.catch_warnings(record=True) as caught:
        yield
    seen = set()
    for w in caught:
        line = f"{w.category.__name__}: {w.message}"
        if line not in seen:
            seen.add(line)
            console.write(line + "\n")


@contextlib.contextmanager
def one_call(record: Dict, around: ContextManager[Any] = contextlib.nullcontext()) -> Iterator[None]:
    """The block as one call of the work on a series or a backtest unit:
    its console text, warnings and seconds go into the record, and its
    failure is the record's ("error"), so that the batch goes on. around:
    what the call runs inside besides (its figures' folder)."""
    console = io.StringIO()
    start = time.perf_counter()
    try:
        with captured_stdout(console), warnings_into(console), around:
            yield
    except Exception as error:
        record["status"] = "error"
        record["error"] = f"{type(error).__name__}: {error}"
    record["seconds"] = time.perf_counter() - start
    record["console"] = console.getvalue()
