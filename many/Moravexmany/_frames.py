"""The messages between the caller and the embedded workers: pickles, each
behind its length, over a Unix socket in the call's own folder (only its
user may connect). A worker blocks on its socket; the caller reads and
writes without blocking, for all its workers at once."""
import pickle
import socket
import struct
from typing import Any, List

_LENGTH = struct.Struct("<Q")


def pack(message: Any) -> bytes:
    body = pickle.dumps(message, protocol=pickle.HIGHEST_PROTOCOL)
    return _LENGTH.pack(len(body)) + body


def send(sock: socket.socket, message: Any) -> None:
    sock.sendall(pack(message))


def receive(sock: socket.socket) -> Any:
    """The next message; EOFError when the other end has closed."""
    (length,) = _LENGTH.unpack(_exactly(sock, _LENGTH.size))
    return pickle.loads(_exactly(sock, length))


def _exactly(sock: socket.socket, size: int) -> bytearray:
    buffer = bytearray(size)
    view = memoryview(buffer)
    got = 0
    while got < size:
        n = sock.recv_into(view[got:])
        if not n:
            raise EOFError("the other end closed")
        got += n
    return buffer


class Unpacker:
    """The messages in what a non-blocking socket gives, piece by piece."""

    def __init__(self):
        self.buffer = bytearray()

    def feed(self, data: bytes) -> List[Any]:
        self.buffer += data
        messages = []
        start = 0
        while len(self.buffer) - start >= _LENGTH.size:
            (length,) = _LENGTH.unpack_from(self.buffer, start)
            end = start + _LENGTH.size + length
            if len(self.buffer) < end:
                break
            with memoryview(self.buffer) as view:  # released before the buffer shrinks
                messages.append(pickle.loads(view[start + _LENGTH.size:end]))
            start = end
        del self.buffer[:start]
        return messages
