"""-o/--output: the result of one input written to a file of its own choosing."""

import errno
import os
import stat
import sys

from . import signals
from .sourcefile import TEMPORARY_PREFIX, FileError, replace


def write_output(path, data):
    """`data` in the file at `path` ("-": standard output), atomically: a
    file that exists is replaced as --in-place replaces one; a new one is
    written beside where it goes (beside a link's target, for a link to
    none), flushed to disk and renamed there, with the mode a new file gets."""
    if path == "-":
        sys.stdout.buffer.write(data)
        sys.stdout.flush()
        return
    if os.path.exists(path):
        replace(path, data)
        return
    if os.path.islink(path):
        # A link to a file not there yet: written through, creating the
        # target, as a shell's `>` does; a loop of links is an error.
        path = os.path.realpath(path)
        if os.path.islink(path):
            raise FileError(f"cannot write: {os.strerror(errno.ELOOP)}")
    import tempfile

    mask = os.umask(0)
    os.umask(mask)
    with signals.deferred():
        temporary = None
        try:
            descriptor, temporary = tempfile.mkstemp(prefix=TEMPORARY_PREFIX, suffix=".tmp",
                                                     dir=os.path.dirname(os.path.abspath(path)))
            with os.fdopen(descriptor, "wb") as file:
                file.write(data)
                file.flush()
                os.fsync(file.fileno())
                os.fchmod(file.fileno(), stat.S_IMODE(0o666 & ~mask))
            os.replace(temporary, path)
            temporary = None
        except OSError as error:
            raise FileError(f"cannot write: {error.strerror or error}") from None
        finally:
            if temporary is not None:
                try:
                    os.unlink(temporary)
                except OSError:
                    pass
