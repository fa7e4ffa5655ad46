"""Ctrl-C and SIGTERM: end the run between two files, never inside a write.

The handlers raise `Interrupted` at once while the tool only reads and
cleans, so a run stuck on a slow read still stops; while a file is being
replaced (`deferred()`), the signal waits until that file is wholly new and
its temporary copy gone.
"""

import contextlib
import signal

SIGNALS = (signal.SIGINT, signal.SIGTERM)


class Interrupted(BaseException):
    """Raised in place of KeyboardInterrupt, for SIGINT and SIGTERM alike."""

    def __init__(self, signum):
        super().__init__(signum)
        self.signum = signum

    @property
    def exit_status(self):
        # What a shell reports for a command ended by the signal.
        return 128 + self.signum


_deferring = 0
_pending = None


def _handle(signum, frame):
    global _pending
    if _deferring:
        _pending = _pending or signum
        return
    raise Interrupted(signum)


def install():
    for signum in SIGNALS:
        signal.signal(signum, _handle)


def ignore():
    """For worker processes: the main process decides when they stop."""
    for signum in SIGNALS:
        signal.signal(signum, signal.SIG_IGN)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, SIGNALS)


@contextlib.contextmanager
def deferred():
    global _deferring, _pending
    _deferring += 1
    try:
        yield
    finally:
        _deferring -= 1
        if not _deferring and _pending:
            signum, _pending = _pending, None
            raise Interrupted(signum)


@contextlib.contextmanager
def blocked():
    """Signals held back while worker processes are forked: a child must not
    run the parent's handler before it has set its own."""
    signal.pthread_sigmask(signal.SIG_BLOCK, SIGNALS)
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_UNBLOCK, SIGNALS)
