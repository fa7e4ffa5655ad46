"""Cleaning many files: one after the other, or in a pool of processes.

Each file is read, cleaned and (with --in-place) replaced before the next
is read, so memory is bounded by the largest file. With more than a handful
of files and more than one job, the files go to worker processes in chunks
and their outcomes come back in the order of the files. The workers ignore
Ctrl-C and SIGTERM: on either, the main process tells them to stop after
the file each is on, waits for them, and ends the run.
"""

import os
import sys

from . import signals
from .diff import unified
from .report import CHANGED, FAILED, UNCHANGED, Outcome
from .sourcefile import STDIN, FileError, read_bytes, replace

HANDFUL = 8


def default_jobs():
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def process(job, mode, path, shown, data=None):
    """Cleans one file as `mode` says: "print", "check", "diff" or "write"."""
    try:
        if data is None:
            data = read_bytes(path)
        result = job.rewrite(data)
        if result is None:
            return Outcome(shown, UNCHANGED, output=data if mode == "print" else None)
        decoded, new_text, new_data = result
        if mode == "write":
            replace(path, new_data)
        return Outcome(shown, CHANGED,
                       output=new_data if mode == "print" else None,
                       diff=unified(shown, decoded.text, new_text) if mode == "diff" else None)
    except FileError as error:
        return Outcome(shown, FAILED, str(error))


def run(job, mode, files, jobs, consume, progress=None):
    """Calls `consume(outcome)` for each of `files` [(path, shown)], in their order."""
    local = [(path, shown) for path, shown in files if path == STDIN]
    if jobs > 1 and len(files) - len(local) > HANDFUL and not local:
        _run_pool(job, mode, files, jobs, consume, progress)
        return
    job.prepare()
    for path, shown in files:
        data = read_stdin() if path == STDIN else None
        consume(process(job, mode, path, shown, data))
        if progress:
            progress.update(1)


def read_stdin():
    try:
        return sys.stdin.buffer.read()
    except OSError as error:
        raise FileError(f"cannot read: {error.strerror or error}") from None


# The pool ---------------------------------------------------------------

_worker = {}


def _start_worker(job, stop):
    signals.ignore()
    job.prepare()
    _worker.update(job=job, stop=stop)


def _process_chunk(mode, chunk):
    outcomes = []
    for path, shown in chunk:
        if _worker["stop"].is_set():
            break
        outcomes.append(process(_worker["job"], mode, path, shown))
    return outcomes


def _chunks(files, jobs):
    # Small enough that the workers share the files evenly, large enough
    # that sending them costs little beside cleaning them.
    size = max(1, min(64, len(files) // (jobs * 8)))
    return [files[start:start + size] for start in range(0, len(files), size)]


def _run_pool(job, mode, files, jobs, consume, progress):
    import multiprocessing
    from concurrent.futures import ProcessPoolExecutor

    # fork starts workers fastest, and the job reaches them without pickling.
    context = multiprocessing.get_context("fork" if sys.platform == "linux" else None)
    stop = context.Event()
    executor = ProcessPoolExecutor(max_workers=min(jobs, len(files)), mp_context=context,
                                   initializer=_start_worker, initargs=(job, stop))
    try:
        with signals.blocked():
            futures = [executor.submit(_process_chunk, mode, chunk) for chunk in _chunks(files, jobs)]
        for future in futures:
            for outcome in future.result():
                consume(outcome)
                if progress:
                    progress.update(1)
    except BaseException:
        stop.set()
        executor.shutdown(wait=True, cancel_futures=True)
        raise
    executor.shutdown(wait=True)
