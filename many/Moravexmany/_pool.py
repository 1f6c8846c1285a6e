"""The embedded engine's caller side: the workers of the worker program
connect to a Unix socket here, prove that they hold the call's key
(_handshake), and each is handed pieces of work (a chunk, or what is left
of one) and sends back one record per series as soon as that series is done.

A worker holds the piece it runs and the next one, so it never waits for
the caller between pieces. Since the records come series by series, a
worker that dies is known to have died on the first series of its running
piece without a record: that series is tried again on another worker (up
to ATTEMPTS times, then it ends as worker_died), and the series after it,
never started, go back to the queue as they are. A worker that sends what
is no record of the series it runs is taken as dead the same way. A series
that runs past the job's "timeout" (seconds) has its worker killed and ends
as timed_out, once. Nothing in the workers but the forecasting calls: no
event loop, no heartbeat."""
import collections
import os
import selectors
import signal
import socket
import time
from typing import Callable, Deque, Dict, Iterable, Iterator, List, Optional, Tuple

from . import _handshake, _messages
from ._engines import HEALTH_SECONDS
from ._work import Chunk
from .records import RECORD_STATUS, Task, died_record, timed_out_record

# deaths of its worker while a series runs before it ends as worker_died
ATTEMPTS = 3
HELD_PER_WORKER = 2
_READ_BYTES = 1 << 20


class _BadPeer(Exception):
    """A worker that broke the protocol: treated as one that died."""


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
    since when it runs its current series, the bytes still to send to it and
    those received but not yet a message. Until it has proved that it holds
    the call's key it is only its challenge, its answer's bytes and the
    moment it is given up on."""

    def __init__(self, sock: socket.socket, challenge: bytes):
        self.sock = sock
        self.held: Deque[_Piece] = collections.deque()
        self.outgoing = bytearray(challenge)
        self.incoming = _messages.Unpacker()
        self.challenge: Optional[bytes] = challenge  # None once the worker has proved itself
        self.answer = bytearray()
        self.given_up_at = time.monotonic() + _handshake.AUTH_SECONDS
        self.pid: Optional[int] = None
        self.running_since = 0.0

    @property
    def authenticated(self) -> bool:
        return self.challenge is None


class LocalPool:
    """The embedded engine: chunks over the connected workers, finished ones
    yielded as they come. `health` runs at least every HEALTH_SECONDS and
    raises when the workers cannot go on (their program gone, none started
    in time), so nothing waits forever. key: the call's, which a worker must
    prove it holds before anything it sends is read as a message."""

    chunk = None

    def __init__(self, listener: socket.socket, slots: int, health: Callable[[], None], key: bytes):
        self.listener = listener
        self.listener.setblocking(False)
        self.slots = slots
        self.health = health
        self.key = key
        self.selector = selectors.DefaultSelector()
        self.selector.register(listener, selectors.EVENT_READ, None)
        self.connections: List[_Connection] = []
        self.connected = 0  # workers that proved themselves, over the whole call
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
            for key, events in self.selector.select(timeout=HEALTH_SECONDS):
                if key.data is None:
                    self._accept()
                else:
                    self._serve_events(key.data, events, [], collections.deque())
            self._give_up_on_strangers()

    def run(self, job: Dict, chunks: Iterable[List[Task]]) -> Iterator[Tuple[List[Task], List[Dict]]]:
        job = dict(job, isolated=True)
        timeout = job.get("timeout")
        upcoming = iter(chunks)  # made one by one as they are handed out
        queued: Deque[_Piece] = collections.deque()  # handed back by workers that died
        all_handed_out = False
        while True:
            for connection in self.connections:
                while connection.authenticated and len(connection.held) < HELD_PER_WORKER:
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
            for key, events in self.selector.select(timeout=self._wait_seconds(timeout)):
                if key.data is None:
                    self._accept()
                else:
                    self._serve_events(key.data, events, finished, queued)
            self._give_up_on_strangers()
            if timeout is not None:
                self._end_overdue(timeout, finished, queued)
            self.health()
            yield from finished

    def _wait_seconds(self, timeout: Optional[float]) -> float:
        """Until the next health check, or sooner the next series due to time out."""
        if timeout is None:
            return HEALTH_SECONDS
        now = time.monotonic()
        due = [c.running_since + timeout - now for c in self.connections if c.held]
        return max(0.0, min([HEALTH_SECONDS, *due]))

    def _serve_events(self, connection: _Connection, events: int, finished: List, queued: Deque["_Piece"]) -> None:
        if connection not in self.connections:  # ended earlier in this round
            return
        if events & selectors.EVENT_WRITE:
            self._flush(connection)
        if events & selectors.EVENT_READ:
            if connection.authenticated:
                self._read(connection, finished, queued)
            else:
                self._read_answer(connection)

    def _accept(self) -> None:
        while True:
            try:
                sock, _ = self.listener.accept()
            except BlockingIOError:
                return
            sock.setblocking(False)
            connection = _Connection(sock, _handshake.new_challenge())
            self.connections.append(connection)
            self.selector.register(sock, selectors.EVENT_READ, connection)
            self._flush(connection)

    def _read_answer(self, connection: _Connection) -> None:
        """The bytes of a new connection's answer to its challenge, no more;
        checked when they are all there."""
        try:
            data = connection.sock.recv(_handshake.ANSWER_BYTES - len(connection.answer))
        except BlockingIOError:
            return
        except OSError:
            data = b""
        if not data:
            self._drop(connection)
            return
        connection.answer += data
        if len(connection.answer) < _handshake.ANSWER_BYTES:
            return
        proved = _handshake.check_answer(self.key, connection.challenge, bytes(connection.answer))
        if proved is None:
            self._drop(connection)
            return
        connection.pid, reply = proved
        connection.challenge = None
        connection.answer = bytearray()
        connection.outgoing += reply
        self._flush(connection)
        self.connected += 1

    def _give_up_on_strangers(self) -> None:
        now = time.monotonic()
        for connection in [c for c in self.connections if not c.authenticated and now > c.given_up_at]:
            self._drop(connection)

    def _drop(self, connection: _Connection) -> None:
        """A connection that holds nothing, closed."""
        self.selector.unregister(connection.sock)
        connection.sock.close()
        self.connections.remove(connection)

    def _hand(self, connection: _Connection, job: Dict, piece: _Piece) -> None:
        if not connection.held:
            connection.running_since = time.monotonic()
        connection.held.append(piece)
        connection.outgoing += _messages.pack(Chunk(job, piece.tasks))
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
        try:
            with memoryview(self.read_buffer) as view:
                messages = connection.incoming.feed(view[:size])
            for message in messages:
                self._take(connection, message, finished)
        except _Raised as raised:  # the chunk's own failure (not a series'): the call's error
            raise raised.error from None
        except Exception:  # a bad length, a pickle that does not load, no record of its series
            self._died(connection, finished, queued)

    def _take(self, connection: _Connection, message, finished: List) -> None:
        """A message of the worker: the record of the series it runs, or the
        failure of its piece (the call's error)."""
        if not (isinstance(message, tuple) and len(message) == 2):
            raise _BadPeer(message)
        kind, content = message
        if kind == "raised" and isinstance(content, Exception):
            raise _Raised(content)
        if kind != "record" or not connection.held:
            raise _BadPeer(kind)
        piece = connection.held[0]
        task = piece.tasks[len(piece.records)]
        if not (isinstance(content, dict) and content.get("position") == task[0]
                and content.get("status") in RECORD_STATUS):
            raise _BadPeer(content)
        piece.records.append(content)
        connection.running_since = time.monotonic()  # its next series starts now
        if len(piece.records) == len(piece.tasks):
            connection.held.popleft()
            finished.append((piece.tasks, piece.records))

    def _end_overdue(self, timeout: float, finished: List, queued: Deque[_Piece]) -> None:
        """Kills each worker whose series has run past the timeout: the series
        ends as timed_out, what the worker held after it goes back to the queue."""
        now = time.monotonic()
        for connection in [c for c in self.connections if c.held and now - c.running_since > timeout]:
            if connection.pid is not None:
                try:
                    os.kill(connection.pid, signal.SIGKILL)  # a stopped process dies too
                except ProcessLookupError:
                    pass
            self._died(connection, finished, queued, timed_out=timeout)

    def _died(self, connection: _Connection, finished: List, queued: Deque[_Piece],
              timed_out: Optional[float] = None) -> None:
        """The worker is gone: what it finished counts, the series it was
        running is charged a death (or, past its timeout, ends), the rest
        goes back to the queue."""
        self._drop(connection)
        back: List[_Piece] = []
        if connection.held:
            running = connection.held.popleft()
            done = len(running.records)
            if done:
                finished.append((running.tasks[:done], running.records))
            position = running.tasks[done][0]
            deaths = running.deaths[done] + 1
            if timed_out is not None:
                finished.append(([running.tasks[done]], [timed_out_record(position, timed_out)]))
            elif deaths >= ATTEMPTS:
                finished.append(([running.tasks[done]], [died_record(
                    position, f"WorkerDied: 计算这条序列的 worker 进程接连 {deaths} 次退出")]))
            else:
                back.append(_Piece([running.tasks[done]], [deaths]))
            if done + 1 < len(running.tasks):
                back.append(running.rest(done + 1))
        back.extend(connection.held)
        queued.extendleft(reversed(back))


class _Raised(Exception):
    """A piece's own failure, sent by its worker: carried out of the reading."""

    def __init__(self, error: Exception):
        super().__init__(error)
        self.error = error
