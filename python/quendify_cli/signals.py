"""Ctrl-C and SIGTERM: end the run between two files, never inside a write.

The handlers raise `Interrupted` at once while the tool only reads and
cleans, so a run stuck on a slow read still stops; while a file is being
replaced (`deferred()`), the signal waits until that file is wholly new and
its temporary copy gone. Only the first signal is raised: one that comes
while the tool is already stopping, or exiting, changes nothing.
"""

import contextlib
import signal
import sys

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
_raised = False
_lost = None  # a signal raised where no exception gets out


def _handle(signum, frame):
    global _pending, _raised
    if _raised:
        return
    if _deferring:
        _pending = _pending or signum
        return
    _raised = True
    raise Interrupted(signum)


def install():
    for signum in SIGNALS:
        signal.signal(signum, _handle)
    if not getattr(sys.unraisablehook, "keeps_signals", False):
        sys.unraisablehook = _keeping_signals(sys.unraisablehook)


def _keeping_signals(hook):
    """A handler runs wherever the interpreter is when the signal comes,
    which may be a weakref's callback or a __del__ (the import system has
    some): what they raise is only printed. A signal lost there is kept
    for check(), and the next one raised anew."""

    def unraisable(unraisable):
        global _lost, _raised
        if isinstance(unraisable.exc_value, Interrupted):
            _lost, _raised = _lost or unraisable.exc_value.signum, False
        else:
            hook(unraisable)

    unraisable.keeps_signals = True
    return unraisable


def check():
    """Raises Interrupted for a signal lost where no exception gets out."""
    global _lost, _raised
    if _lost and not _raised:
        signum, _lost = _lost, None
        _raised = True
        raise Interrupted(signum)


def for_worker():
    """For worker processes: Ctrl-C, which the terminal sends to all, is for
    the main process to decide on; it sends them SIGTERM when the run stops,
    which ends them between two files, or out of a read that waits (a FIFO
    with no writer), never inside a write."""
    global _raised, _pending
    _raised, _pending = False, None
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, _handle)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, SIGNALS)


def settle():
    """For the end of the run, its exit status known: the interpreter, as it
    shuts down, gives the signals their default action back (to end the
    process with the signal's own status), so they are ignored from here."""
    for signum in SIGNALS:
        signal.signal(signum, signal.SIG_IGN)


@contextlib.contextmanager
def deferred():
    global _deferring, _pending, _raised
    _deferring += 1
    try:
        yield
    finally:
        _deferring -= 1
        if not _deferring and _pending and not _raised:
            signum, _pending = _pending, None
            _raised = True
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
