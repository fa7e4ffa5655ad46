"""Cleaning many files: one after the other, or in a pool of processes.

With --in-place, each file is read, cleaned and replaced before the next is
read, so memory is bounded by the largest file. When nothing is written,
the files are read a megabyte's worth at a time and cleaned together (the
rewriter's table of the module list is then built once for them all). With
more than a handful of files and more than one job, the files go to worker
processes in chunks and their outcomes come back in the order of the files.
The workers leave Ctrl-C and SIGTERM to the main process: on either, it
tells them to stop after the file each is on (SIGTERM, which a worker takes
only between two writes), waits for them, and ends the run. A worker whose
main process is gone (killed) stops before its next file.
"""

import itertools
import os
import signal

from . import signals
from .report import BROKE, CHANGED, FAILED, UNCHANGED, Outcome
from .sourcefile import DEFAULT_MAX_SIZE, STDIN, FileError, read_bytes, replace, write_all

HANDFUL = 8
BATCH_BYTES = 1 << 20
MODES = ("print", "check", "diff", "write")


class Task:
    """What is done with each file: `mode` one of MODES; `durable`, the
    writes flushed to disk; `max_size`, the most bytes a file may hold;
    `stdin_name`, the path standard input stands for (--stdin-filename),
    where the job's rules depend on a file's place."""

    __slots__ = ("mode", "durable", "max_size", "stdin_name")

    def __init__(self, mode, durable=False, max_size=DEFAULT_MAX_SIZE, stdin_name=None):
        assert mode in MODES
        self.mode, self.durable, self.max_size, self.stdin_name = mode, durable, max_size, stdin_name


def default_jobs():
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


class _Broken:
    """An exception the tool did not expect, caught while a file was handled."""

    __slots__ = ("reason", "detail")

    def __init__(self, error):
        import traceback

        self.reason = f"{type(error).__name__}: {error}" if str(error) else type(error).__name__
        self.detail = "".join(traceback.format_exception(error))

    def outcome(self, shown):
        return Outcome(shown, BROKE, self.reason, detail=self.detail)


def clean(job, task, files, stop=None):
    """The outcome of each of `files` [(path, shown)], in their order, as
    `task` says. `stop()`, asked before each file is read, ends the run early."""
    batch, batch_size = [], 0
    read = getattr(job, "read_bytes", read_bytes)  # a job may know some files' bytes already
    for path, shown in files:
        if stop is not None and stop():
            break
        try:
            data = read(path, task.max_size, regular_only=task.mode == "write")
            batch_size += len(data)
        except FileError as error:
            data = error
        except Exception as error:
            data = _Broken(error)
        batch.append((path, shown, data))
        if task.mode == "write" or batch_size >= BATCH_BYTES:
            yield from _clean_batch(job, task, batch)
            batch, batch_size = [], 0
    yield from _clean_batch(job, task, batch)


def _rewrite_each(job, datas, content, paths):
    """What the job makes of each of `datas` (read from `paths`); an
    exception it raises stands for the file that raised it, the others'
    results are kept."""
    try:
        return job.rewrite_many(datas, content=content, paths=paths)
    except Exception as error:
        if len(datas) == 1:
            return [_Broken(error)]
    return [result for data, path in zip(datas, paths) for result in _rewrite_each(job, [data], content, [path])]


def _clean_batch(job, task, batch):
    mode = task.mode
    read = [(path, data) for path, _, data in batch if isinstance(data, bytes)]
    results = iter(_rewrite_each(job, [data for _, data in read], mode != "check",
                                 [task.stdin_name if path == STDIN else path for path, _ in read]))
    for path, shown, data in batch:
        result = next(results) if isinstance(data, bytes) else data
        try:
            yield _outcome(path, shown, data, result, task)
        except Exception as error:
            yield _Broken(error).outcome(shown)


def _outcome(path, shown, data, result, task):
    mode = task.mode
    if isinstance(result, _Broken):
        return result.outcome(shown)
    if isinstance(result, FileError):
        return Outcome(shown, FAILED, str(result))
    if result is None:
        return Outcome(shown, UNCHANGED, output=data if mode == "print" else None)
    # A requirement file's result says how many --hash options went with their pins.
    hashes = result[3] if isinstance(result, tuple) and len(result) > 3 else 0
    if mode == "check":
        return Outcome(shown, CHANGED, hashes=hashes)
    decoded, new_text, new_data = result[:3]
    if mode == "write":
        try:
            replace(path, new_data, task.durable)
        except FileError as error:
            return Outcome(shown, FAILED, str(error))
    if mode == "diff":
        from .diff import unified

        return Outcome(shown, CHANGED, diff=unified(shown, data, new_data, decoded), hashes=hashes)
    return Outcome(shown, CHANGED, output=new_data if mode == "print" else None, hashes=hashes)


def run(job, task, files, jobs, consume, progress=None):
    """Calls `consume(outcome)` for each of `files`, an iterable of (path,
    shown), in their order."""
    files = _counted(files, progress)
    head = list(itertools.islice(files, HANDFUL + 1))
    if jobs > 1 and len(head) > HANDFUL:
        _run_pool(job, task, itertools.chain(head, files), jobs, consume, progress)
        return
    job.prepare()
    for outcome in clean(job, task, itertools.chain(head, files)):
        consume(outcome)
        if progress is not None:
            progress.update(1)


def _counted(files, progress):
    """`files`, telling `progress` how many there are once all are found."""
    count = 0
    for file in files:
        count += 1
        yield file
    if progress is not None:
        progress.total = count


# The pool ---------------------------------------------------------------
#
# Where the system can fork, the workers are forked from this process: they
# have the job already, and the standard library's pools, whose imports and
# start alone take longer than a whole run over a few hundred files, are not
# needed. The files go out in chunks as they are found: each worker has two
# at a time, and is given the next one each time it sends the outcomes of
# one. They are said in the order of the files.

CHUNK = 32  # files: few enough that the workers share them evenly


def _run_pool(job, task, files, jobs, consume, progress):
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

    parent = os.getpid()

    def start_worker():
        task_read, task_write = os.pipe()
        result_read, result_write = os.pipe()
        with signals.blocked():
            child = os.fork()
        if child == 0:
            for pipe in [task_write, result_read] + [end for _, end in workers.values()] + list(workers):
                os.close(pipe)
            _work(job, task, task_read, result_write, stop, parent, marshal)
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
                    consume(Outcome(**outcome))
                    if progress is not None:
                        progress.update(1)
                said += 1
    except BaseException:
        stop[0] = 1
        for child, _ in workers.values():
            try:
                os.kill(child, signal.SIGTERM)
            except ProcessLookupError:
                pass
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


def _work(job, task, task_read, result_write, stop, parent, marshal):
    """A forked worker: cleans the chunks it is given until none is left, the
    main process says stop, or it is gone (killed: this process then has
    another parent); never returns."""
    status = 0
    try:
        signals.for_worker()
        job.prepare()

        def stopped():
            return stop[0] or os.getppid() != parent

        while not stopped() and (message := _read_message(task_read)):
            number, chunk = marshal.loads(message)
            try:
                said = [outcome.record() for outcome in clean(job, task, chunk, stopped)]
                message = (number, True, said)
            except Exception:
                import traceback

                message, status = (number, False, traceback.format_exc()), 1
            payload = marshal.dumps(message)
            write_all(result_write, len(payload).to_bytes(8, "little") + payload)
            if status:
                break
    except BaseException:
        status = 1
    finally:
        os._exit(status)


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
