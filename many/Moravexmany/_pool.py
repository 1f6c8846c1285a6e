"""The embedded engine's caller side: the workers of the worker program
connect to a Unix socket here, and each is handed pieces of work (a chunk,
or what is left of one) and sends back one record per series as soon as
that series is done.

A worker holds the piece it runs and the next one, so it never waits for
the caller between pieces. Since the records come series by series, a
worker that dies is known to have died on the first series of its running
piece without a record: that series is tried again on another worker (up
to ATTEMPTS times, then it ends as worker_died), and the series after it,
never started, go back to the queue as they are. Nothing in the workers
but the forecasting calls: no event loop, no heartbeat."""
import collections
import selectors
import socket
from typing import Callable, Deque, Dict, Iterable, Iterator, List, Optional, Tuple

from . import _frames
from ._engines import HEALTH_SECONDS
from ._work import Chunk, Task, died_record

# deaths of its worker while a series runs before it ends as worker_died
ATTEMPTS = 3
HELD_PER_WORKER = 2
_READ_BYTES = 1 << 20


class _Piece:
    """Tasks handed out together, the records that came back for them, and
    each task's count of deaths so far."""

    __slots__ = ("tasks", "deaths", "records")

    def __init__(self, tasks: List[Task], deaths: Optional[List[int]] = None):
        self.tasks = tasks
        self.deaths = deaths if deaths is not None else [0] * len(tasks)
        self.records: List[Dict] = []

    def rest(self, start: int) -> "_Piece":
        return _Piece(self.tasks[start:], self.deaths[start:])


class _Connection:
    """One worker: its socket, what it holds (oldest first: the one it runs),
    the bytes still to send to it and those received but not yet a message."""

    def __init__(self, sock: socket.socket):
        self.sock = sock
        self.held: Deque[_Piece] = collections.deque()
        self.outgoing = bytearray()
        self.incoming = _frames.Unpacker()


class LocalPool:
    """The embedded engine: chunks over the connected workers, finished ones
    yielded as they come. `health` runs at least every HEALTH_SECONDS and
    raises when the workers cannot go on (their program gone, none started
    in time), so nothing waits forever."""

    chunk = None

    def __init__(self, listener: socket.socket, slots: int, health: Callable[[], None]):
        self.listener = listener
        self.listener.setblocking(False)
        self.slots = slots
        self.health = health
        self.selector = selectors.DefaultSelector()
        self.selector.register(listener, selectors.EVENT_READ, None)
        self.connections: List[_Connection] = []
        self.connected = 0
        self.read_buffer = bytearray(_READ_BYTES)

    def close(self) -> None:
        for connection in self.connections:
            connection.sock.close()
        self.connections = []
        self.selector.close()

    def wait_connected(self, count: int) -> None:
        """Blocks until count workers have connected (the benchmark's start-up time)."""
        while self.connected < count:
            self.health()
            if self.selector.select(timeout=HEALTH_SECONDS):
                self._accept()

    def run(self, job: Dict, chunks: Iterable[List[Task]]) -> Iterator[Tuple[List[Task], List[Dict]]]:
        job = dict(job, isolated=True)
        upcoming = iter(chunks)  # made one by one as they are handed out
        queued: Deque[_Piece] = collections.deque()  # handed back by workers that died
        all_handed_out = False
        while True:
            for connection in self.connections:
                while len(connection.held) < HELD_PER_WORKER:
                    piece = queued.popleft() if queued else None
                    if piece is None and not all_handed_out:
                        tasks = next(upcoming, None)
                        all_handed_out = tasks is None
                        piece = _Piece(tasks) if tasks is not None else None
                    if piece is None:
                        break
                    self._hand(connection, job, piece)
            if all_handed_out and not queued and not any(c.held for c in self.connections):
                return
            finished: List[Tuple[List[Task], List[Dict]]] = []
            for key, events in self.selector.select(timeout=HEALTH_SECONDS):
                if key.data is None:
                    self._accept()
                    continue
                connection = key.data
                if events & selectors.EVENT_WRITE:
                    self._flush(connection)
                if events & selectors.EVENT_READ:
                    self._read(connection, finished, queued)
            self.health()
            yield from finished

    def _accept(self) -> None:
        while True:
            try:
                sock, _ = self.listener.accept()
            except BlockingIOError:
                return
            sock.setblocking(False)
            connection = _Connection(sock)
            self.connections.append(connection)
            self.selector.register(sock, selectors.EVENT_READ, connection)
            self.connected += 1

    def _hand(self, connection: _Connection, job: Dict, piece: _Piece) -> None:
        connection.held.append(piece)
        connection.outgoing += _frames.pack(Chunk(job, piece.tasks))
        self._flush(connection)

    def _flush(self, connection: _Connection) -> None:
        """Sends what the socket takes now; the rest when it is writable again
        (a busy worker reads its next piece only when it is done with one)."""
        try:
            sent = connection.sock.send(connection.outgoing) if connection.outgoing else 0
        except BlockingIOError:
            sent = 0
        except OSError:  # gone: its end of file is read next
            sent = len(connection.outgoing)
        del connection.outgoing[:sent]
        events = selectors.EVENT_READ | (selectors.EVENT_WRITE if connection.outgoing else 0)
        self.selector.modify(connection.sock, events, connection)

    def _read(self, connection: _Connection, finished: List, queued: Deque[_Piece]) -> None:
        try:
            size = connection.sock.recv_into(self.read_buffer)
        except BlockingIOError:
            return
        except OSError:
            size = 0
        if not size:
            self._died(connection, finished, queued)
            return
        with memoryview(self.read_buffer) as view:
            messages = connection.incoming.feed(view[:size])
        for kind, content in messages:
            if kind == "raised":  # the chunk's own failure (not a series'): the call's error
                raise content
            piece = connection.held[0]
            piece.records.append(content)
            if len(piece.records) == len(piece.tasks):
                connection.held.popleft()
                finished.append((piece.tasks, piece.records))

    def _died(self, connection: _Connection, finished: List, queued: Deque[_Piece]) -> None:
        """The worker is gone: what it finished counts, the series it was
        running is charged a death, the rest goes back to the queue."""
        self.selector.unregister(connection.sock)
        connection.sock.close()
        self.connections.remove(connection)
        back: List[_Piece] = []
        if connection.held:
            running = connection.held.popleft()
            done = len(running.records)
            if done:
                finished.append((running.tasks[:done], running.records))
            deaths = running.deaths[done] + 1
            if deaths >= ATTEMPTS:
                finished.append(([running.tasks[done]], [died_record(
                    running.tasks[done][0], f"WorkerDied: 计算这条序列的 worker 进程接连 {deaths} 次退出")]))
            else:
                back.append(_Piece([running.tasks[done]], [deaths]))
            if done + 1 < len(running.tasks):
                back.append(running.rest(done + 1))
        back.extend(connection.held)
        queued.extendleft(reversed(back))
