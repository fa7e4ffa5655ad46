"""The `quendify` command: the module's cleaners applied to files and folders."""

from .main import main

__all__ = ["main"]
