"""The embedded cluster under faults from outside, while one series is held
inside its call at the test's gate (many_gate): a SIGTERM to a worker
(that worker alone ends, its series is tried again), a SIGTERM to the
worker program (the cluster ends), a worker stopped past timeout= (killed,
its series timed_out, the rest go on), and a stranger on the socket (closed,
nothing it sends is run), each caller a child interpreter; and a worker
that holds the key but breaks the protocol, against the caller's side alone."""
import os
import pickle
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

import pandas as pd
import psutil
import pytest

from Moravexmany.engines import handshake as _handshake
from Moravexmany.engines import messages as _messages
from Moravexmany.engines.local_pool import LocalPool
from many_gate import Gate, holding
from test_many_batch import OPTIONS, batch
from test_many_local_cluster import assert_no_process_left, by_program, child_environ

HELD_ID = "s2"  # the series that waits at the gate until the test opens it
# generous upper bound for a hang only
DEADLINE_SECONDS = 120

CALLER = """
import pickle, sys
from Moravexmany import Moravexmany
from test_many_faults import held_batch
from test_many_batch import OPTIONS
result = Moravexmany(held_batch(), OPTIONS, workers=2, progress=False, **eval(sys.argv[2]))
pickle.dump(result, open(sys.argv[1], "wb"))
"""


def held_batch():
    return holding(batch(6), HELD_ID)


def reference():
    from Moravexmany import Moravexmany

    return Moravexmany(held_batch(), OPTIONS, workers=1, progress=False)


class HeldRun:
    """A caller whose series HELD_ID waits inside its call until released."""

    def __init__(self, tmp_path, program="", **kwargs):
        self.gate = Gate(tmp_path / "gate")
        environ = self.gate.environ(child_environ())
        self.out = tmp_path / "result.pickle"
        self.child = subprocess.Popen([sys.executable, "-c", program + CALLER, str(self.out), repr(kwargs)],
                                      cwd=tmp_path, env=environ, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                      text=True)

    def entered(self, besides=()):
        """The pid of a worker inside the held call (one not among besides)."""
        pids = set(self.gate.held(at_least=len(besides) + 1, caller=self.child)) - set(besides)
        return pids.pop()

    def release(self):
        self.gate.open()

    def finish(self):
        _, err = self.child.communicate(timeout=DEADLINE_SECONDS)
        return self.child.returncode, err

    def result(self):
        code, err = self.finish()
        assert code == 0, err
        with open(self.out, "rb") as file:
            return pickle.load(file)

    def close(self):
        self.release()
        if self.child.poll() is None:
            self.child.kill()
            self.child.communicate()


@pytest.fixture
def held(tmp_path):
    runs = []

    def start(**kwargs):
        runs.append(HeldRun(tmp_path, **kwargs))
        return runs[-1]

    yield start
    for run in runs:
        run.close()


def assert_as_in_one_process(got, without=()):
    want_forecasts, want_summary = reference()
    forecasts, summary = got
    keep = ~want_forecasts["unique_id"].isin(without)
    pd.testing.assert_frame_equal(forecasts[forecasts["unique_id"].isin(want_forecasts["unique_id"][keep])]
                                  .reset_index(drop=True), want_forecasts[keep].reset_index(drop=True),
                                  check_categorical=False)
    ok = summary[~summary["unique_id"].isin(without)]
    assert (ok["status"] == "ok").all()


@by_program
def test_a_sigterm_to_a_worker_ends_that_worker_alone_and_its_series_is_tried_again(program, held):
    run = held(program=program)
    first = run.entered()
    os.kill(first, signal.SIGTERM)
    again = run.entered(besides={first})  # the series, on another worker, while the call goes on
    assert again != first
    assert_no_process_left([first])
    run.release()
    assert_as_in_one_process(run.result())


@by_program
def test_a_sigterm_to_the_worker_program_takes_the_cluster_down(program, held):
    run = held(program=program)
    worker = run.entered()
    worker_program = psutil.Process(worker).ppid()
    everyone = [worker, worker_program, *(p.pid for p in psutil.Process(worker_program).children())]
    os.kill(worker_program, signal.SIGTERM)
    code, err = run.finish()
    assert code == 1 and "本机集群的 worker 程序已退出" in err
    assert_no_process_left(everyone)


def test_a_worker_stopped_past_the_timeout_is_ended_and_its_series_alone_times_out(held):
    # long enough for any plain series of three epochs on a loaded machine
    run = held(timeout=20)
    stuck = run.entered()
    os.kill(stuck, signal.SIGSTOP)
    forecasts, summary = run.result()  # never released: only the timeout ends it
    assert_no_process_left([stuck])
    by_id = summary.set_index("unique_id")
    assert by_id.loc[HELD_ID, "status"] == "timed_out"
    assert by_id.loc[HELD_ID, "error"].startswith("TimedOut") and "timeout=20" in by_id.loc[HELD_ID, "error"]
    assert run.gate.held() == [stuck]  # ended once, not tried again
    assert HELD_ID not in set(forecasts["unique_id"])
    assert_as_in_one_process((forecasts, summary), without={HELD_ID})


class RunsCode:
    """Unpickling it would call exec in the process that loads it."""

    def __init__(self, marker):
        self.marker = str(marker)

    def __reduce__(self):
        return exec, (f"open({self.marker!r}, 'w').close()",)


def _socket_of(caller_pid):
    for connection in psutil.Process(caller_pid).connections(kind="unix"):
        if connection.laddr.endswith("workers.sock"):
            return connection.laddr
    raise AssertionError("the caller listens on no workers.sock")


def _until_closed(sock):
    sock.settimeout(DEADLINE_SECONDS)
    received = b""
    while True:
        try:
            piece = sock.recv(4096)
        except ConnectionResetError:  # closed with what the stranger sent still unread
            return received
        if not piece:
            return received
        received += piece


STRANGERS = {
    "says nothing": lambda marker: b"",
    "sends a pickle whose loading would run code": lambda marker: (
        lambda body: struct.pack("<Q", len(body)) + body)(pickle.dumps(("record", RunsCode(marker)))),
}


@pytest.mark.parametrize("says", STRANGERS.values(), ids=STRANGERS.keys())
def test_a_stranger_on_the_socket_is_closed_and_nothing_it_sends_runs(says, held, tmp_path):
    run = held()
    run.entered()  # the call is under way, and stays so until released
    marker = tmp_path / "the stranger's code ran"
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as stranger:
        stranger.connect(_socket_of(run.child.pid))
        stranger.sendall(says(marker))
        received = _until_closed(stranger)  # the caller closes it, the call still held
    assert len(received) <= 32  # at most its challenge, nothing of the call's
    assert run.child.poll() is None
    run.release()
    assert_as_in_one_process(run.result())
    assert not marker.exists()


# what a worker that holds the key but breaks the protocol sends for its first series
BROKEN = {
    "a length beyond the cap": lambda position: struct.pack("<Q", _messages.MAX_MESSAGE_BYTES + 1),
    "bytes that are no pickle": lambda position: struct.pack("<Q", 4) + b"\x00\x01\x02\x03",
    "no record": lambda position: _messages.pack(("hello", position)),
    "the record of another series": lambda position: _messages.pack(
        ("record", {"position": position + 100, "status": "ok", "error": None})),
}


@pytest.mark.parametrize("sends", BROKEN.values(), ids=BROKEN.keys())
def test_a_worker_that_breaks_the_protocol_is_taken_as_dead_and_its_series_tried_again(sends, tmp_path):
    key = _handshake.new_key()
    path = os.path.join(tmp_path, "workers.sock")
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path)
    listener.listen(4)
    closed_on_it = threading.Event()

    def worker(broken):
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
            sock.connect(path)
            _handshake.prove(sock, key)
            try:
                while True:
                    chunk = _messages.receive(sock)
                    for position, *_ in chunk.tasks:
                        if broken:
                            sock.sendall(sends(position))
                            sock.settimeout(DEADLINE_SECONDS)
                            while sock.recv(4096):  # the caller closes it
                                pass
                            closed_on_it.set()
                            threading.Thread(target=worker, args=(False,), daemon=True).start()  # its replacement
                            return
                        _messages.send(sock, ("record", {"position": position, "status": "ok", "error": None}))
            except (EOFError, OSError):  # the run has ended
                return

    deadline = time.monotonic() + DEADLINE_SECONDS

    def health():
        assert time.monotonic() < deadline, "the pool waits for a worker that broke the protocol"

    pool = LocalPool(listener, 1, health, key)
    threading.Thread(target=worker, args=(True,), daemon=True).start()
    chunks = [[(p, None, {}, None) for p in range(start, start + 3)] for start in (0, 3)]
    try:
        records = [r for _, chunk_records in pool.run({"forecaster": "Moravex"}, iter(chunks)) for r in chunk_records]
    finally:
        pool.close()
        listener.close()
    assert closed_on_it.is_set()
    assert sorted(r["position"] for r in records) == list(range(6))
    assert all(r["status"] == "ok" for r in records)
