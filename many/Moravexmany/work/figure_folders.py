"""Folder names for the series' figures: one per id, always a single plain
name inside the figures directory, whatever the id holds."""
import hashlib
import os
import re
import unicodedata
from typing import Dict, List

# Bytes kept as they are; everything else (capitals, dots, slashes, '%',
# blanks ...) is written %XX, so a name is never "." or ".." and never holds a
# separator. A kept character is one that case folding and Unicode
# normalisation leave alone, so two ids never meet in one folder of a
# case-insensitive or normalising file system ("a" / "A", "é" / "É"): the
# escapes' hex digits are the only capitals a name holds.
_KEPT = frozenset("abcdefghijklmnopqrstuvwxyz0123456789-_")
_EMPTY = "%"  # no escape is a lone '%', so the empty id cannot meet another
_MAX_BYTES = 200  # below the usual limit of 255 bytes per file name
# Names Windows gives to devices, in any case: such a name gets its first
# letter escaped (dots are always escaped, so "CON.txt" is no device either).
_DEVICES = re.compile(r"CON|PRN|AUX|NUL|(COM|LPT)[0-9¹²³]", re.IGNORECASE)


def folder_name(uid) -> str:
    text = uid if isinstance(uid, str) else str(uid)
    if text == "":
        return _EMPTY
    name = "".join(ch if ch in _KEPT or _kept_beyond_ascii(ch) else _escape(ch) for ch in text)
    if _DEVICES.fullmatch(name):
        name = _escape(name[0]) + name[1:]
    if len(name.encode()) > _MAX_BYTES:
        # '~' is always escaped above, so a shortened name cannot meet a plain one
        digest = hashlib.sha256(text.encode("utf-8", "surrogatepass")).hexdigest()[:16]
        name = name.encode()[:_MAX_BYTES - 17].decode(errors="ignore") + "~" + digest
    return name


def _kept_beyond_ascii(ch: str) -> bool:
    """A letter or digit that is its own folded form both ways round ("ı"
    is not: its capital folds to "i") and its own composed form."""
    return not ch.isascii() and ch.isalnum() and ch.casefold() == ch and ch.upper().casefold() == ch \
        and unicodedata.normalize("NFC", ch) == ch


def _escape(ch: str) -> str:
    return "".join(f"%{b:02X}" for b in ch.encode("utf-8", "surrogatepass"))


def figure_folders(root, ids) -> List[str]:
    """Absolute folder per id under root; two ids that would share one are refused."""
    root = os.path.abspath(os.fspath(root))
    names: Dict[str, object] = {}
    folders = []
    for uid in ids:
        name = folder_name(uid)
        if name in names:
            raise ValueError(f"unique_id {names[name]!r} 与 {uid!r} 会写入同一图像文件夹 {name!r}，请改用可区分的 id")
        names[name] = uid
        folders.append(os.path.join(root, name))
    return folders
