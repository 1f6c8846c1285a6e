"""The embedded engine's hand-out against stand-in workers (threads on the
real socket, each answering a piece with one record per series): every
series ends with exactly one record whatever dies where, a series that
kills its worker every time ends as worker_died, and a piece's own failure
is the call's. The messages survive any split of the byte stream."""
import os
import socket
import threading

import pytest

from Moravexmany import _handshake, _messages
from Moravexmany._pool import ATTEMPTS, LocalPool

KEY = _handshake.new_key()


@pytest.mark.parametrize("piece_bytes", [1, 7, 8, 9, 1000, 10**6])
def test_messages_come_out_whole_however_the_stream_is_cut(piece_bytes):
    messages = [("record", {"position": 3, "y": list(range(500))}), ("raised", ValueError("x")), b"", None]
    stream = b"".join(_messages.pack(m) for m in messages)
    unpacker = _messages.Unpacker()
    got = []
    for start in range(0, len(stream), piece_bytes):
        got.extend(unpacker.feed(stream[start:start + piece_bytes]))
    assert [repr(m) for m in got] == [repr(m) for m in messages]
    assert not unpacker.partial


class StandIns:
    """Workers as threads: `dies(position, deaths_so_far)` says whether the
    worker ends (closes its socket) on reaching that series; each death
    brings a new worker, as the worker program forks one."""

    def __init__(self, path, count, dies, raises=False):
        self.path, self.dies, self.raises = path, dies, raises
        self.deaths = {}
        self.lock = threading.Lock()
        for _ in range(count):
            self.start()

    def start(self):
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
            try:
                sock.connect(self.path)
                _handshake.prove(sock, KEY)
                self.answer(sock)
            except (EOFError, OSError):  # the run has ended: a real worker is killed then
                return

    def answer(self, sock):
        while True:
            chunk = _messages.receive(sock)
            if self.raises:
                _messages.send(sock, ("raised", RuntimeError("the piece failed")))
                continue
            for position, *_ in chunk.tasks:
                with self.lock:
                    seen = self.deaths.get(position, 0)
                    dies = self.dies(position, seen)
                    if dies:
                        self.deaths[position] = seen + 1
                if dies:
                    sock.shutdown(socket.SHUT_RDWR)
                    self.start()
                    return
                _messages.send(sock, ("record", {"position": position, "status": "ok", "error": None}))


def run_pool(tmp_path, dies, sizes=(4, 4, 4, 3, 2, 1, 1), raises=False):
    path = os.path.join(tmp_path, "workers.sock")
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path)
    listener.listen(16)
    pool = LocalPool(listener, 3, lambda: None, KEY)
    StandIns(path, 3, dies, raises)
    positions = iter(range(sum(sizes)))
    chunks = [[(next(positions), None, {}, None) for _ in range(size)] for size in sizes]
    try:
        records = []
        for tasks, chunk_records in pool.run({"forecaster": "Moravex"}, iter(chunks)):
            assert [t[0] for t in tasks] == [r["position"] for r in chunk_records]
            records.extend(chunk_records)
        return {r["position"]: r for r in records}, len(records), sum(sizes)
    finally:
        pool.close()
        listener.close()


DEATHS = {
    "nobody dies": lambda p, seen: False,
    "the worker of series 5 dies once": lambda p, seen: p == 5 and seen == 0,
    "a worker dies on the first series of each chunk, once": lambda p, seen: p in (0, 4, 8, 12) and seen == 0,
    "the worker of the last series dies twice": lambda p, seen: p == 18 and seen < 2,
}


@pytest.mark.parametrize("dies", DEATHS.values(), ids=DEATHS.keys())
def test_every_series_gets_one_record_when_workers_die_now_and_then(dies, tmp_path):
    by_position, count, total = run_pool(tmp_path, dies)
    assert count == total and sorted(by_position) == list(range(total))
    assert all(r["status"] == "ok" for r in by_position.values())


def test_a_series_that_kills_every_worker_ends_as_worker_died_alone(tmp_path):
    by_position, count, total = run_pool(tmp_path, lambda p, seen: p == 6)
    assert count == total and sorted(by_position) == list(range(total))
    died = by_position.pop(6)
    assert died["status"] == "worker_died" and died["error"].startswith("WorkerDied")
    assert str(ATTEMPTS) in died["error"]
    assert all(r["status"] == "ok" for r in by_position.values())


def test_a_pieces_own_failure_is_the_calls(tmp_path):
    with pytest.raises(RuntimeError, match="the piece failed"):
        run_pool(tmp_path, lambda p, seen: False, raises=True)
