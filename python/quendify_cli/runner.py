"""Cleaning many files: one after the other, or in a pool of processes.

With --in-place, each file is read, cleaned and replaced before the next is
read, so memory is bounded by the largest file. When nothing is written,
the files are read a megabyte's worth at a time and cleaned together (the
rewriter's table of the module list is then built once for them all). With
more than a handful of files and more than one job, the files go to worker
processes in chunks and their outcomes come back in the order of the files.
The workers ignore Ctrl-C and SIGTERM: on either, the main process tells
them to stop after the file each is on, waits for them, and ends the run.
"""

import os
import sys

from . import signals
from .diff import unified
from .report import CHANGED, FAILED, UNCHANGED, Outcome
from .sourcefile import STDIN, FileError, read_bytes, replace

HANDFUL = 8
BATCH_BYTES = 1 << 20


def default_jobs():
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def clean(job, mode, files, stop=None):
    """The outcome of each of `files` [(path, shown)], in their order, as
    `mode` says: "print", "check", "diff" or "write". `stop()`, asked
    before each file is read, ends the run early."""
    batch, size = [], 0
    for path, shown in files:
        if stop is not None and stop():
            break
        try:
            data = read_stdin() if path == STDIN else read_bytes(path)
            size += len(data)
        except FileError as error:
            data = error
        batch.append((path, shown, data))
        if mode == "write" or size >= BATCH_BYTES:
            yield from _clean_batch(job, mode, batch)
            batch, size = [], 0
    yield from _clean_batch(job, mode, batch)


def _clean_batch(job, mode, batch):
    results = iter(job.rewrite_many([data for _, _, data in batch if not isinstance(data, FileError)],
                                    content=mode != "check"))
    for path, shown, data in batch:
        if isinstance(data, FileError):
            yield Outcome(shown, FAILED, str(data))
            continue
        result = next(results)
        if isinstance(result, FileError):
            yield Outcome(shown, FAILED, str(result))
        elif result is None:
            yield Outcome(shown, UNCHANGED, output=data if mode == "print" else None)
        elif mode == "check":
            yield Outcome(shown, CHANGED)
        else:
            decoded, new_text, new_data = result
            if mode == "write":
                try:
                    replace(path, new_data)
                except FileError as error:
                    yield Outcome(shown, FAILED, str(error))
                    continue
            yield Outcome(shown, CHANGED, output=new_data if mode == "print" else None,
                          diff=unified(shown, decoded.text, new_text) if mode == "diff" else None)


def run(job, mode, files, jobs, consume, progress=None):
    """Calls `consume(outcome)` for each of `files` [(path, shown)], in their order."""
    if jobs > 1 and len(files) > HANDFUL and not any(path == STDIN for path, _ in files):
        _run_pool(job, mode, files, jobs, consume, progress)
        return
    job.prepare()
    for outcome in clean(job, mode, files):
        consume(outcome)
        if progress:
            progress.update(1)


def read_stdin():
    try:
        return sys.stdin.buffer.read()
    except OSError as error:
        raise FileError(f"cannot read: {error.strerror or error}") from None


# The pool ---------------------------------------------------------------
#
# Where the system can fork, the workers are forked from this process: they
# have the job and the list of files already, and the standard library's
# pools, whose imports and start alone take longer than a whole run over a
# few hundred files, are not needed. Worker k cleans the chunks k, k + N,
# k + 2N, ... of the N workers and writes the outcomes of each to a pipe of
# its own, which this process reads chunk by chunk, in the order of the
# files: a worker that runs ahead waits once its pipe is full.


def _chunk_size(files, jobs):
    # Small enough that the workers share the files evenly, large enough
    # that sending the outcomes costs little beside cleaning the files.
    return max(1, min(64, len(files) // (jobs * 16)))


def _run_pool(job, mode, files, jobs, consume, progress):
    if not hasattr(os, "fork"):
        _run_executor(job, mode, files, jobs, consume, progress)
        return
    import marshal
    import mmap

    size = _chunk_size(files, jobs)
    chunks = [files[start:start + size] for start in range(0, len(files), size)]
    workers = min(jobs, len(chunks))
    stop = mmap.mmap(-1, 1)  # shared with the workers: they stop when it is set
    pipes, children = [], []
    try:
        with signals.blocked():
            for number in range(workers):
                read_end, write_end = os.pipe()
                child = os.fork()
                if child == 0:
                    for earlier in pipes:
                        earlier.close()
                    os.close(read_end)
                    _work(job, mode, chunks[number::workers], write_end, stop)
                os.close(write_end)
                pipes.append(os.fdopen(read_end, "rb"))
                children.append(child)
        for index in range(len(chunks)):
            for outcome in _receive(pipes[index % workers], marshal):
                consume(Outcome(*outcome))
                if progress:
                    progress.update(1)
    except BaseException:
        stop[0] = 1
        raise
    finally:
        for pipe in pipes:
            pipe.close()  # a worker still writing gets a broken pipe, and ends
        for child in children:
            os.waitpid(child, 0)


def _work(job, mode, chunks, write_end, stop):
    """A forked worker: never returns."""
    import marshal
    import traceback

    status = 0
    try:
        signals.ignore()
        job.prepare()
        with os.fdopen(write_end, "wb") as pipe:
            try:
                outcomes = clean(job, mode, [file for chunk in chunks for file in chunk], lambda: stop[0])
                for chunk in chunks:
                    said = [(outcome.path, outcome.status, outcome.reason, outcome.output, outcome.diff)
                            for _, outcome in zip(chunk, outcomes)]
                    _send(pipe, marshal.dumps((True, said)))
            except BrokenPipeError:
                raise
            except BaseException:
                _send(pipe, marshal.dumps((False, traceback.format_exc())))
                status = 1
    except BaseException:
        status = 1
    finally:
        os._exit(status)


def _send(pipe, payload):
    pipe.write(len(payload).to_bytes(8, "little") + payload)
    pipe.flush()


def _receive(pipe, marshal):
    """The outcomes of the next chunk a worker sent."""
    head = pipe.read(8)
    size = int.from_bytes(head, "little")
    payload = pipe.read(size) if len(head) == 8 else b""
    if len(head) < 8 or len(payload) < size:
        raise RuntimeError("quendify: a worker process ended before its files were cleaned")
    cleaned, said = marshal.loads(payload)
    if not cleaned:
        raise RuntimeError(f"quendify: a worker process failed:\n{said}")
    return said


def _run_executor(job, mode, files, jobs, consume, progress):
    """Without fork: the standard library's pool, the job sent to each worker."""
    from concurrent.futures import ProcessPoolExecutor

    import multiprocessing

    stop = multiprocessing.Event()
    executor = ProcessPoolExecutor(max_workers=min(jobs, len(files)), initializer=_start_worker,
                                   initargs=(job, stop))
    size = _chunk_size(files, jobs)
    try:
        futures = [executor.submit(_process_chunk, mode, files[start:start + size])
                   for start in range(0, len(files), size)]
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


_worker = {}


def _start_worker(job, stop):
    signals.ignore()
    job.prepare()
    _worker.update(job=job, stop=stop)


def _process_chunk(mode, chunk):
    return list(clean(_worker["job"], mode, chunk, _worker["stop"].is_set))
