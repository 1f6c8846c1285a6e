"""A series' console text, captured for the thread that runs it alone.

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
from typing import Any, Iterator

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
