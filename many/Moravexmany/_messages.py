"""The messages between the caller and the embedded workers: pickles, each
behind its length, over a Unix socket in the call's own folder (only its
user may connect, and only a holder of the call's key gets past the
handshake before any of this). A worker blocks on its socket; the caller
reads and writes without blocking, for all its workers at once. A length
beyond MAX_MESSAGE_BYTES is no message of this library's."""
import pickle
import socket
import struct
from typing import Any, List

_LENGTH = struct.Struct("<Q")
# far beyond a chunk of long series or a record with its network, and far
# below what a length read from a broken stream could make one allocate
MAX_MESSAGE_BYTES = 1 << 30


class BadMessage(ValueError):
    """Bytes on the socket that are no message of this library's."""


def _checked(length: int) -> int:
    if length > MAX_MESSAGE_BYTES:
        raise BadMessage(f"消息声明的长度为 {length} 字节，超过上限 {MAX_MESSAGE_BYTES} 字节")
    return length


def pack(message: Any) -> bytes:
    body = pickle.dumps(message, protocol=pickle.HIGHEST_PROTOCOL)
    return _LENGTH.pack(len(body)) + body


def send(sock: socket.socket, message: Any) -> None:
    sock.sendall(pack(message))


def receive(sock: socket.socket) -> Any:
    """The next message; EOFError when the other end has closed."""
    (length,) = _LENGTH.unpack(_exactly(sock, _LENGTH.size))
    return pickle.loads(_exactly(sock, _checked(length)))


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
    """The messages in what a non-blocking socket gives, piece by piece. The
    pieces are read into one buffer of the caller's, and only the start of
    a message that has not come whole is copied aside: a fresh block of
    reading size for every read would leave the caller's heap in holes that
    the records it keeps for the whole call settle into."""

    def __init__(self):
        self.partial = bytearray()

    def feed(self, piece) -> List[Any]:
        if self.partial:
            self.partial += piece
            data = memoryview(self.partial)
        else:
            data = memoryview(piece)
        messages = []
        start = 0
        with data:
            while len(data) - start >= _LENGTH.size:
                (length,) = _LENGTH.unpack_from(data, start)
                _checked(length)
                end = start + _LENGTH.size + length
                if len(data) < end:
                    break
                messages.append(pickle.loads(data[start + _LENGTH.size:end]))
                start = end
            self.partial = bytearray(data[start:])
        return messages
