"""The embedded cluster: a dask scheduler in the caller's process and the
worker program of _workers as a child process (its workers forked from it),
so that nothing re-imports the caller's main module. The program is started
as soon as the call's arguments are checked and imports torch while the
caller reads the batch and brings the scheduler up; it computes nothing
before it is given the scheduler's address. It is killed at the end, on an
error or Ctrl-C, and ends by itself when the caller dies."""
import contextlib
import logging
import os
import signal
import subprocess
import sys
import tempfile
import time

from ._engines import OnDask

# The workers import torch and the forecasters in a second or two; a cluster
# none of whose workers has joined by then will not start at all.
STARTUP_SECONDS = 30
_TAIL_BYTES = 2000


class WorkerProgram:
    """The running worker program, and the health check of its cluster."""

    def __init__(self):
        self.log = tempfile.TemporaryFile()
        # the workers find the modules where this process found them
        environ = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p),
                       OMP_NUM_THREADS="1", MKL_NUM_THREADS="1")
        environ.setdefault("MPLBACKEND", "agg")  # no windows to show; saves the backend search
        # -P: the modules come from the caller's path only, not from the current folder
        self.process = subprocess.Popen([sys.executable, "-P", "-m", "Moravexmany._workers"],
                                        stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=self.log,
                                        env=environ, start_new_session=True)
        self.started = time.monotonic()
        self.client = None
        self.joined = False

    def connect(self, client, address: str, workers: int) -> None:
        self.client = client
        self.started = time.monotonic()
        try:
            self.process.stdin.write(f"{address} {workers}\n".encode())
            self.process.stdin.flush()
        except BrokenPipeError:
            self.check()
            raise

    def check(self) -> None:
        code = self.process.poll()
        if code is not None:
            raise RuntimeError(f"本机集群的 worker 程序已退出（退出码 {code}）：{self._tail()}")
        if not self.joined:
            self.joined = bool(self.client is not None and self.client.scheduler_info()["workers"])
            if not self.joined and time.monotonic() - self.started > STARTUP_SECONDS:
                raise RuntimeError(f"本机集群的 worker 在 {STARTUP_SECONDS} 秒内没有一个启动：{self._tail()}")

    def wait_joined(self, count: int) -> None:
        """Blocks until count workers have joined (the benchmark's start-up time)."""
        while len(self.client.scheduler_info()["workers"]) < count:
            self.check()
            time.sleep(0.01)

    def _tail(self) -> str:
        self.log.seek(0, os.SEEK_END)
        self.log.seek(max(0, self.log.tell() - _TAIL_BYTES))
        text = self.log.read().decode(errors="replace").strip()
        return text.splitlines()[-1] if text else "（没有输出）"

    def stop(self) -> None:
        if self.log.closed:
            return
        if self.process.poll() is None:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(self.process.pid, signal.SIGKILL)  # its workers hold nothing left to save
        self.process.wait()
        with contextlib.suppress(BrokenPipeError):
            self.process.stdin.close()
        self.log.close()


@contextlib.contextmanager
def worker_program():
    program = WorkerProgram()
    try:
        yield program
    finally:
        program.stop()


@contextlib.contextmanager
def local_cluster(program: WorkerProgram, workers: int):
    """The scheduler here, without dashboard (nobody sees it, and it costs a
    quarter second), joined by the program's workers; a worker holds only the
    chunk it runs (worker-saturation 1), so a death counts against that
    chunk alone."""
    import dask
    from distributed import Client, LocalCluster

    try:
        with dask.config.set({"distributed.scheduler.worker-saturation": 1.0}), \
                LocalCluster(n_workers=0, processes=True, dashboard_address=None,
                             # its HTTP routes on a free port: no clash with another cluster's 8787
                             scheduler_kwargs={"dashboard_address": "127.0.0.1:0"},
                             silence_logs=logging.ERROR) as cluster, \
                Client(cluster, set_as_default=False) as client:
            program.connect(client, cluster.scheduler_address, workers)
            engine = OnDask(client, workers, program.check)
            engine.program = program
            try:
                yield engine
            finally:
                program.stop()  # before the scheduler closes, which would wait for its workers
    finally:
        program.stop()
