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

import itertools
import os
import sys

from . import signals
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
    batch, batch_size = [], 0
    for path, shown in files:
        if stop is not None and stop():
            break
        try:
            data = read_stdin() if path == STDIN else read_bytes(path)
            batch_size += len(data)
        except FileError as error:
            data = error
        batch.append((path, shown, data))
        if mode == "write" or batch_size >= BATCH_BYTES:
            yield from _clean_batch(job, mode, batch)
            batch, batch_size = [], 0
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
            if mode == "diff":
                from .diff import unified

                yield Outcome(shown, CHANGED, diff=unified(shown, decoded.text, new_text))
            else:
                yield Outcome(shown, CHANGED, output=new_data if mode == "print" else None)


def run(job, mode, files, jobs, consume, progress=None):
    """Calls `consume(outcome)` for each of `files`, an iterable of (path,
    shown), in their order."""
    files = _counted(files, progress)
    head = list(itertools.islice(files, HANDFUL + 1))
    if jobs > 1 and len(head) > HANDFUL:
        _run_pool(job, mode, itertools.chain(head, files), jobs, consume, progress)
        return
    job.prepare()
    for outcome in clean(job, mode, itertools.chain(head, files)):
        consume(outcome)
        if progress:
            progress.update(1)


def _counted(files, progress):
    """`files`, telling `progress` how many there are once all are found."""
    count = 0
    for file in files:
        count += 1
        yield file
    if progress is not None:
        progress.total = count


def read_stdin():
    try:
        return sys.stdin.buffer.read()
    except OSError as error:
        raise FileError(f"cannot read: {error.strerror or error}") from None


# The pool ---------------------------------------------------------------
#
# Where the system can fork, the workers are forked from this process: they
# have the job already, and the standard library's pools, whose imports and
# start alone take longer than a whole run over a few hundred files, are not
# needed. The files go out in chunks as they are found: each worker has two
# at a time, and is given the next one each time it sends the outcomes of
# one. They are said in the order of the files.

CHUNK = 32  # files: few enough that the workers share them evenly


def _run_pool(job, mode, files, jobs, consume, progress):
    if not hasattr(os, "fork"):
        _run_executor(job, mode, list(files), jobs, consume, progress)
        return
    import gc
    import marshal
    import mmap
    import selectors

    chunks = iter(lambda: list(itertools.islice(files, CHUNK)), [])
    stop = mmap.mmap(-1, 1)  # shared with the workers: they stop when it is set
    workers = {}  # the pipe its outcomes come on -> (process id, the pipe its chunks go on)
    # What could not yet be written to a worker's pipe. This process never
    # waits to write to one: the worker may itself be waiting for its
    # outcomes to be read.
    outbox = {}
    selector = selectors.DefaultSelector()

    def send(task_write, data):
        try:
            data = data[os.write(task_write, data):]
        except BlockingIOError:
            pass
        if data:
            if task_write not in outbox:
                selector.register(task_write, selectors.EVENT_WRITE)
            outbox[task_write] = data
        elif outbox.pop(task_write, None) is not None:
            selector.unregister(task_write)

    def hand(task_write, number, chunk):
        """Gives a worker a chunk, numbered `number`."""
        payload = marshal.dumps((number, chunk))
        send(task_write, outbox.get(task_write, b"") + len(payload).to_bytes(8, "little") + payload)

    def start_worker():
        task_read, task_write = os.pipe()
        result_read, result_write = os.pipe()
        with signals.blocked():
            child = os.fork()
        if child == 0:
            for pipe in [task_write, result_read] + [end for _, end in workers.values()] + list(workers):
                os.close(pipe)
            _work(job, mode, task_read, result_write, stop, marshal)
        os.close(task_read)
        os.close(result_write)
        os.set_blocking(task_write, False)
        workers[result_read] = (child, task_write)
        selector.register(result_read, selectors.EVENT_READ)
        return task_write

    # The workers' garbage collector need not touch, and so copy, what they share.
    gc.freeze()
    try:
        # Two chunks for each worker to begin with; a worker is started for
        # each of the first chunks, no more than there are.
        handed = said = 0
        pipes = []
        while handed < 2 * jobs:
            chunk = next(chunks, None)
            if chunk is None:
                break
            if len(pipes) < jobs:
                pipes.append(start_worker())
            hand(pipes[handed % jobs], handed, chunk)
            handed += 1
        done = {}  # chunk number -> its outcomes, until those before it are said
        while said < handed:
            for key, _ in selector.select():
                if key.fd in outbox:
                    send(key.fd, outbox[key.fd])
                    continue
                number, outcomes = _receive(key.fd, marshal)
                done[number] = outcomes
                chunk = next(chunks, None)
                if chunk is not None:
                    hand(workers[key.fd][1], handed, chunk)
                    handed += 1
            while said in done:
                for outcome in done.pop(said):
                    consume(Outcome(*outcome))
                    if progress:
                        progress.update(1)
                said += 1
    except BaseException:
        stop[0] = 1
        raise
    finally:
        gc.unfreeze()
        selector.close()
        for result_read, (child, task_write) in workers.items():
            # A worker still writing gets a broken pipe; one waiting for a
            # chunk gets none, and ends.
            os.close(task_write)
            os.close(result_read)
        for child, _ in workers.values():
            os.waitpid(child, 0)


def _work(job, mode, task_read, result_write, stop, marshal):
    """A forked worker: cleans the chunks it is given until none is left; never returns."""
    status = 0
    try:
        signals.ignore()
        job.prepare()
        while not stop[0] and (message := _read_message(task_read)):
            number, chunk = marshal.loads(message)
            try:
                said = [(outcome.path, outcome.status, outcome.reason, outcome.output, outcome.diff)
                        for outcome in clean(job, mode, chunk, lambda: stop[0])]
                message = (number, True, said)
            except Exception:
                import traceback

                message, status = (number, False, traceback.format_exc()), 1
            payload = marshal.dumps(message)
            _write_all(result_write, len(payload).to_bytes(8, "little") + payload)
            if status:
                break
    except BaseException:
        status = 1
    finally:
        os._exit(status)


def _write_all(descriptor, data):
    view = memoryview(data)
    while view:
        view = view[os.write(descriptor, view):]


def _read_exactly(descriptor, size):
    """`size` bytes from a pipe, read as they come (nothing ahead of them, so
    that select() sees what is left); fewer only at its end."""
    pieces, left = [], size
    while left:
        piece = os.read(descriptor, left)
        if not piece:
            break
        pieces.append(piece)
        left -= len(piece)
    return b"".join(pieces)


def _read_message(descriptor):
    """The next message on a pipe, or b"" at its end (or where it breaks off)."""
    head = _read_exactly(descriptor, 8)
    size = int.from_bytes(head, "little")
    payload = _read_exactly(descriptor, size) if len(head) == 8 else b""
    return payload if len(payload) == size else b""


def _receive(descriptor, marshal):
    """(chunk number, outcomes) of the next message of a worker."""
    payload = _read_message(descriptor)
    if not payload:
        raise RuntimeError("quendify: a worker process ended before its files were cleaned")
    number, cleaned, said = marshal.loads(payload)
    if not cleaned:
        raise RuntimeError(f"quendify: a worker process failed:\n{said}")
    return number, said


def _run_executor(job, mode, files, jobs, consume, progress):
    """Without fork: the standard library's pool, the job sent to each worker."""
    from concurrent.futures import ProcessPoolExecutor

    import multiprocessing

    stop = multiprocessing.Event()
    executor = ProcessPoolExecutor(max_workers=min(jobs, len(files)), initializer=_start_worker,
                                   initargs=(job, stop))
    try:
        futures = [executor.submit(_process_chunk, mode, files[start:start + CHUNK])
                   for start in range(0, len(files), CHUNK)]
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
