"""The standard streams as the tool meets them: closed at start, full, or
a pipe whose reader went away.

A descriptor 0-2 closed at start gets /dev/null put on it, so that no file
the run opens later takes its number (and a child process its place). A
closed standard output still fails every write, with EBADF, as a shell's
`>&-` makes it; a closed standard error loses what is said. A write error
on standard output is kept, whoever caught it (argparse drops those of its
help), and ends the run with exit status 2; a closed pipe, with 141.
"""

import errno
import io
import os
import sys

from .signals import SIGNALS

# The status a shell gives a command ended by SIGPIPE: the reader of its
# output went away before all of it was written.
CLOSED_OUTPUT = 141
OUTPUT_FAILED = 2


class OutputError(Exception):
    """Standard output took no more (not an OSError: nothing on the way
    mistakes it for a file's error)."""


class _Output(io.RawIOBase):
    """Standard output's descriptor, keeping the first error of a write."""

    def __init__(self, descriptor, closed):
        super().__init__()
        self._descriptor = descriptor
        self._closed_at_start = closed
        self.failure = None
        self._abandoned = False

    def writable(self):
        return True

    def fileno(self):
        if self._closed_at_start:
            raise OSError(errno.EBADF, os.strerror(errno.EBADF))
        return self._descriptor

    def isatty(self):
        return not self._closed_at_start and os.isatty(self._descriptor)

    def write(self, data):
        if self._abandoned:
            return len(data)
        try:
            if self._closed_at_start:
                raise OSError(errno.EBADF, os.strerror(errno.EBADF))
            return os.write(self._descriptor, data)
        except OSError as error:
            self.failure = self.failure or error
            if isinstance(error, BrokenPipeError):
                raise
            raise OutputError(error.strerror or str(error)) from None

    def abandon(self):
        """What is still written (the interpreter flushes at exit) is dropped."""
        self._abandoned = True


_output = None


def install():
    """For the start of the run; once is enough, and a caller's own
    sys.stdout (a test's capture) is left as it is."""
    global _output
    if _output is not None:
        return
    closed = {}
    for descriptor in (0, 1, 2):
        try:
            os.fstat(descriptor)
            closed[descriptor] = False
        except OSError:
            opened = os.open(os.devnull, os.O_RDWR)
            if opened != descriptor:
                os.dup2(opened, descriptor)
                os.close(opened)
            os.set_inheritable(descriptor, True)
            closed[descriptor] = True
    if sys.stderr is None:
        sys.stderr = open(2, "w", buffering=1, errors="backslashreplace", closefd=False)
    old = sys.stdout
    if old is None or old is sys.__stdout__:
        _output = _Output(1, closed=old is None or closed[1])
        if old is not None:
            old.flush()
        sys.stdout = io.TextIOWrapper(
            io.BufferedWriter(_output), encoding=getattr(old, "encoding", None) or "utf-8",
            errors=getattr(old, "errors", None) or "strict", newline="\n",
            line_buffering=getattr(old, "line_buffering", False), write_through=getattr(old, "write_through", False))


def finish(status):
    """The run's exit status, once standard output is flushed: that of a
    failed write on it, said on standard error, if one failed."""
    try:
        sys.stdout.flush()
    except (OSError, OutputError):
        pass
    failure = _output.failure if _output is not None else None
    if failure is None:
        return status
    _output.abandon()
    if status in [128 + signum for signum in SIGNALS]:
        return status
    if isinstance(failure, BrokenPipeError):
        return CLOSED_OUTPUT
    print(f"quendify: error: cannot write to standard output: {failure.strerror or failure}", file=sys.stderr)
    return OUTPUT_FAILED


def abandon_output():
    """After a closed pipe: nothing more is written to it, at exit either."""
    if _output is not None:
        _output.abandon()
    elif sys.stdout is not None:
        try:
            os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        except (OSError, ValueError, io.UnsupportedOperation):
            pass
