"""A column of texts put by position, in any order, for the frame at the end."""
from typing import List, Optional

import numpy as np

_BLOCK_BYTES = 1 << 20


class TextColumn:
    """The texts kept as UTF-8 in a few large blocks while the call runs and
    made into str objects only when the frame is built, block after block,
    each block let go once its texts are made. Kept one by one, the texts of
    a long call (the console text of every series, 2 KB each) settle among
    the call's short-lived objects and leave the heap in holes that grow
    with the number of series."""

    def __init__(self, n: int):
        self.block_of = np.full(n, -1, dtype=np.int64)  # -1: no text put
        self.start = np.zeros(n, dtype=np.int64)
        self.size = np.zeros(n, dtype=np.int64)
        self.blocks: List[bytearray] = [bytearray()]

    def put(self, position: int, text: Optional[str]) -> None:
        if text is None:
            self.block_of[position] = -1
            return
        data = text.encode("utf-8", "surrogatepass")  # any str comes back as it was
        block = self.blocks[-1]
        if block and len(block) + len(data) > _BLOCK_BYTES:
            block = bytearray()
            self.blocks.append(block)
        self.block_of[position] = len(self.blocks) - 1
        self.start[position] = len(block)
        self.size[position] = len(data)
        block += data

    def take(self) -> List[Optional[str]]:
        """The texts (None where none was put); the blocks are gone after."""
        texts: List[Optional[str]] = [None] * len(self.block_of)
        order = np.argsort(self.block_of, kind="stable")
        bounds = np.searchsorted(self.block_of[order], np.arange(len(self.blocks) + 1))
        for index in range(len(self.blocks)):
            with memoryview(self.blocks[index]) as block:
                for position in order[bounds[index]:bounds[index + 1]].tolist():
                    start = self.start[position]
                    texts[position] = str(block[start:start + self.size[position]], "utf-8", "surrogatepass")
            self.blocks[index] = bytearray()  # let go of, once its texts are made
        return texts
