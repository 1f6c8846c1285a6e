"""Who may talk on the embedded cluster's socket: the call's own workers
only. As multiprocessing.connection does it, each side proves that it holds
the call's random key by the HMAC of a random challenge of the other side;
the caller unpickles nothing a connection sends before it has proved it.
The key reaches the worker program through its standard input, never its
command line or environment, which other processes of the machine may read.

The caller speaks first: its challenge. The worker answers with its digest
of it (bound to its pid, which the caller needs to end a worker stuck past
its timeout), the pid, and a challenge of its own; the caller's digest of
that is the last word, after which both sides exchange messages."""
import hmac
import os
import socket
import struct
from typing import Optional, Tuple

KEY_BYTES = 32
CHALLENGE_BYTES = 32
_DIGEST = "sha256"
_DIGEST_BYTES = 32
_PID = struct.Struct("<Q")
ANSWER_BYTES = _DIGEST_BYTES + _PID.size + CHALLENGE_BYTES
REPLY_BYTES = _DIGEST_BYTES
# a connection that has not proved itself by then is closed: a worker
# answers at once, and a stranger must not hold a place in the caller
AUTH_SECONDS = 5.0


class NotAuthenticated(ConnectionError):
    """The other end does not hold the call's key."""


def new_key() -> bytes:
    return os.urandom(KEY_BYTES)


def new_challenge() -> bytes:
    return os.urandom(CHALLENGE_BYTES)


def _digest(key: bytes, side: bytes, message: bytes) -> bytes:
    # the side's name in the digest: one side's answer is never the other's
    return hmac.new(key, side + message, _DIGEST).digest()


def check_answer(key: bytes, challenge: bytes, answer: bytes) -> Optional[Tuple[int, bytes]]:
    """The caller's side: the worker's pid and the caller's reply to its
    challenge, or None when the answer is not from a holder of the key."""
    if len(answer) != ANSWER_BYTES:
        return None
    digest, pid_bytes = answer[:_DIGEST_BYTES], answer[_DIGEST_BYTES:_DIGEST_BYTES + _PID.size]
    if not hmac.compare_digest(digest, _digest(key, b"worker", challenge + pid_bytes)):
        return None
    theirs = answer[_DIGEST_BYTES + _PID.size:]
    return _PID.unpack(pid_bytes)[0], _digest(key, b"caller", theirs)


def prove(sock: socket.socket, key: bytes) -> None:
    """The worker's side, on a blocking socket just connected: answers the
    caller's challenge and checks the caller's answer to its own."""
    challenge = _exactly(sock, CHALLENGE_BYTES)
    pid_bytes = _PID.pack(os.getpid())
    own = new_challenge()
    sock.sendall(_digest(key, b"worker", challenge + pid_bytes) + pid_bytes + own)
    if not hmac.compare_digest(_exactly(sock, REPLY_BYTES), _digest(key, b"caller", own)):
        raise NotAuthenticated("套接字的另一端没有本次调用的密钥")


def _exactly(sock: socket.socket, size: int) -> bytes:
    data = b""
    while len(data) < size:
        piece = sock.recv(size - len(data))
        if not piece:
            raise EOFError("另一端已关闭")
        data += piece
    return data
