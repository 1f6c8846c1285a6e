"""The installed library's version, read where the code runs (a worker may
have another installation than the caller)."""
import importlib.metadata
from typing import Optional


def library_version() -> Optional[str]:
    """None when the modules run from a build tree without installed metadata."""
    try:
        return importlib.metadata.version("moravex")
    except importlib.metadata.PackageNotFoundError:
        return None
