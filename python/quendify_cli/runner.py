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
    # And the os.lstat() of such a file, just taken: its write need not ask again.
    statuses = getattr(job, "statuses", None) if task.mode == "write" else None
    for path, shown in files:
        if stop is not None and stop():
            break
        held = _held.pop(path, None) if _held else None
        try:
            data = read(path, task.max_size, regular_only=task.mode == "write")
            batch_size += len(data)
        except FileError as error:
            data = error
        except Exception as error:
            data = _Broken(error)
        if held is not None:
            _held_bytes[0] -= len(held[0]) + len(held[1][2])
            if isinstance(data, bytes) and (data is held[0] or data == held[0]):
                # Cleaned when it was read for what it names, and the same since.
                yield from _clean_batch(job, task, batch)
                yield from _clean_batch(job, task, [(path, shown, data)], [held[1]], statuses)
                batch, batch_size = [], 0
                continue
        batch.append((path, shown, data))
        if task.mode == "write" or batch_size >= BATCH_BYTES:
            yield from _clean_batch(job, task, batch, statuses=statuses)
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


def _clean_batch(job, task, batch, results=None, statuses=None):
    """The outcomes of `batch` [(path, shown, its bytes or why they could not
    be read)]; `results`, what the job made of their bytes, when known;
    `statuses`, the os.lstat() of some of them, just taken, for the writes."""
    mode = task.mode
    if results is None:
        read = [(path, data) for path, _, data in batch if isinstance(data, bytes)]
        results = _rewrite_each(job, [data for _, data in read], mode != "check",
                                [task.stdin_name if path == STDIN else path for path, _ in read])
    results = iter(results)
    for path, shown, data in batch:
        result = next(results) if isinstance(data, bytes) else data
        status = statuses.pop(path, None) if statuses else None
        try:
            yield _outcome(path, shown, data, result, task, status)
        except Exception as error:
            yield _Broken(error).outcome(shown)


def _outcome(path, shown, data, result, task, status=None):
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
            replace(path, new_data, task.durable, status)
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
AHEAD = 2  # chunks a worker is given before it answers


class Pool:
    """Forked workers, each given numbered chunks of files on a pipe of its
    own (`give`), and answering each on another (`receive`)."""

    def __init__(self, job, task, jobs):
        import gc
        import mmap
        import selectors

        self.job, self.task, self.jobs = job, task, jobs
        self.stop = mmap.mmap(-1, 1)  # shared with the workers: they stop when it is set
        self.workers = {}  # the pipe its answers come on -> (process id, the pipe its chunks go on)
        self.busy = {}  # the pipe its answers come on -> chunks given it and not answered
        # What could not yet be written to a worker's pipe. This process never
        # waits to write to one: the worker may itself be waiting for its
        # answers to be read.
        self.outbox = {}
        self.selector = selectors.DefaultSelector()
        self.parent = os.getpid()
        self.given = 0
        # The workers' garbage collector need not touch, and so copy, what they share.
        gc.freeze()

    def wants(self):
        """Whether a worker would begin a chunk given now sooner than after
        the two it has: one is idle, or another may start."""
        return len(self.workers) < self.jobs or min(self.busy.values()) < AHEAD

    def pending(self):
        return sum(self.busy.values())

    def give(self, work, chunk, worker=None):
        """Hands `chunk` to `worker` (the pipe its answers come on), or to the
        least busy one, starting one while all are busy and fewer than the
        jobs; `work`: "clean" or "read" (see _work). Returns its number, its
        worker."""
        import marshal

        if worker is None:
            if len(self.workers) < self.jobs and (not self.busy or min(self.busy.values())):
                worker = self._start()
            else:
                worker = min(self.busy, key=self.busy.get)
        number, self.given = self.given, self.given + 1
        payload = marshal.dumps((number, work, chunk))
        task_write = self.workers[worker][1]
        self._send(task_write, self.outbox.get(task_write, b"") + len(payload).to_bytes(8, "little") + payload)
        self.busy[worker] += 1
        return number, worker

    def receive(self):
        """[(worker, chunk number, answer)] of the answers that have come, waiting for one."""
        import marshal
        import selectors

        answers = []
        while not answers:
            for key, _ in self.selector.select():
                if key.events & selectors.EVENT_WRITE:
                    self._send(key.fd, self.outbox[key.fd])
                    continue
                number, answer = _receive(key.fd, marshal)
                self.busy[key.fd] -= 1
                answers.append((key.fd, number, answer))
        return answers

    def _send(self, task_write, data):
        import selectors

        try:
            data = data[os.write(task_write, data):]
        except BlockingIOError:
            pass
        if data:
            if task_write not in self.outbox:
                self.selector.register(task_write, selectors.EVENT_WRITE)
            self.outbox[task_write] = data
        elif self.outbox.pop(task_write, None) is not None:
            self.selector.unregister(task_write)

    def _start(self):
        import marshal
        import selectors

        task_read, task_write = os.pipe()
        result_read, result_write = os.pipe()
        with signals.blocked():
            child = os.fork()
        if child == 0:
            for pipe in [task_write, result_read] + [end for _, end in self.workers.values()] + list(self.workers):
                os.close(pipe)
            _work(self.job, self.task, task_read, result_write, self.stop, self.parent, marshal)
        os.close(task_read)
        os.close(result_write)
        os.set_blocking(task_write, False)
        self.workers[result_read] = (child, task_write)
        self.busy[result_read] = 0
        self.selector.register(result_read, selectors.EVENT_READ)
        return result_read

    def abort(self):
        """Tells the workers to stop after the file each is on."""
        self.stop[0] = 1
        for child, _ in self.workers.values():
            try:
                os.kill(child, signal.SIGTERM)
            except ProcessLookupError:
                pass

    def close(self):
        import gc

        gc.unfreeze()
        self.selector.close()
        for result_read, (child, task_write) in self.workers.items():
            # A worker still writing gets a broken pipe; one waiting for a
            # chunk gets none, and ends.
            os.close(task_write)
            os.close(result_read)
        for child, _ in self.workers.values():
            os.waitpid(child, 0)


def _run_pool(job, task, files, jobs, consume, progress):
    chunks = iter(lambda: list(itertools.islice(files, CHUNK)), [])
    pool = Pool(job, task, jobs)
    try:
        done = {}  # chunk number -> its outcomes, until those before it are said
        said = 0
        while True:
            while pool.wants() and (chunk := next(chunks, None)) is not None:
                pool.give("clean", chunk)
            if not pool.pending():
                break
            for _, number, outcomes in pool.receive():
                done[number] = outcomes
            while said in done:
                for outcome in done.pop(said):
                    consume(Outcome(*outcome))
                    if progress is not None:
                        progress.update(1)
                said += 1
    except BaseException:
        pool.abort()
        raise
    finally:
        pool.close()


def run_following(job, task, found, jobs, consume, includes, told, progress=None):
    """Calls `consume(outcome)` for each file of the walk's `found` [(path,
    shown, real path)] and each file they include, in the order
    `includes.order()` gives, once `told(files)` (its Files) has said what
    there is to say of the includes. The workers read each file once, for
    what it names (`job.names_in(data)`) and to clean it; what they find
    named is read next. A file that changes is written (or its diff made)
    once the order is known, by the worker that cleaned it, unless it has
    changed since; with --check, what a worker found is its outcome."""
    from collections import deque

    pool = Pool(job, task, jobs)
    found = iter(found)
    walked = []  # the walk's files, as found
    queued = deque()  # included files to read, in the order they were named
    read = set()  # real paths given to be read
    chunks = {}  # chunk number -> its files
    answers = {}  # path -> (shown, how far it went, outcome record, the worker that has it)
    names = {}  # real path -> what the file names (None: not read)
    try:
        def read_next():
            """The next chunk of files to read: those named first, then the walk's."""
            chunk = []
            while len(chunk) < CHUNK:
                if queued:
                    chunk.append(queued.popleft())
                    continue
                file = next(found, None)
                if file is None:
                    break
                walked.append(file)
                path, shown, real = file
                if not includes.left_alone(path) and real not in read:
                    read.add(real)
                    chunk.append(file)
            return chunk

        while True:
            while pool.wants() and (chunk := read_next()):
                number, _ = pool.give("read", [(path, shown) for path, shown, _ in chunk])
                chunks[number] = chunk
            if not pool.pending():
                break
            for worker, number, replies in pool.receive():
                for (path, shown, real), (state, record, named) in zip(chunks.pop(number), replies):
                    answers[path] = (shown, state, record, worker)
                    names[real] = named
                    if named:
                        for target in includes.to_read(path, shown, named):
                            if target[2] not in read:
                                read.add(target[2])
                                queued.append(target)
            signals.check()

        def names_of(path, shown, real):
            if real in names:
                return names[real]
            # Reached by another path than the one it was read by (through
            # links): read here.
            try:
                return job.names_in(read_bytes(path, task.max_size, regular_only=True))
            except FileError:
                return None

        files = includes.order(walked, names_of)
        told(files)
        if progress is not None:
            progress.total = len(files.files)
        outcomes = [None] * len(files.files)
        held, again = {}, []  # worker -> [index of a file it is to finish]; [index of a file to clean anew]
        for index, (path, shown) in enumerate(files.files):
            answer = answers.get(path)
            if answer is None or answer[0] != shown or answer[1] == "again":
                again.append(index)
            elif answer[1] == "done":
                outcomes[index] = Outcome(*answer[2])
            else:
                held.setdefault(answer[3], []).append(index)
        waiting = {}  # chunk number -> the indexes of its files
        for worker, indexes in [*held.items(), (None, again)]:
            for start in range(0, len(indexes), CHUNK):
                part = indexes[start:start + CHUNK]
                number, _ = pool.give("clean", [files.files[index] for index in part], worker)
                waiting[number] = part
        said = 0
        while True:
            while said < len(outcomes) and outcomes[said] is not None:
                consume(outcomes[said])
                outcomes[said] = None
                if progress is not None:
                    progress.update(1)
                said += 1
            if said == len(outcomes):
                break
            for _, number, records in pool.receive():
                for index, record in zip(waiting.pop(number), records):
                    outcomes[index] = Outcome(*record)
    except BaseException:
        pool.abort()
        raise
    finally:
        pool.close()


def _work(job, task, task_read, result_write, stop, parent, marshal):
    """A forked worker: does the work of the chunks it is given until none is
    left, the main process says stop, or it is gone (killed: this process
    then has another parent); never returns. "clean": the outcome of each
    file; "read": for each, what it names and how far it went (see
    _read_and_clean)."""
    status = 0
    try:
        signals.for_worker()
        job.prepare()

        def stopped():
            return stop[0] or os.getppid() != parent

        while not stopped() and (message := _read_message(task_read)):
            number, work, chunk = marshal.loads(message)
            try:
                if work == "read":
                    said = [_read_and_clean(job, task, path, shown) for path, shown in chunk if not stopped()]
                else:
                    said = [_record(outcome) for outcome in clean(job, task, chunk, stopped)]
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


# The most bytes a worker keeps of the files it has cleaned and not yet written.
HELD = 32 << 20
_held = {}  # path -> (the bytes read, what the job made of them), in a worker
_held_bytes = [0]


def _read_and_clean(job, task, path, shown):
    """(how far it went, outcome record, what the file names) of a file read
    for what it names: "done", its outcome is known; "held", it changes, and
    is written (or its diff made) when its turn comes; "again", it is not a
    regular file or could not be read, and is cleaned when its turn comes,
    as any file is."""
    import time

    began = time.time_ns()
    try:
        data, status = read_bytes(path, task.max_size, regular_only=True, with_status=True)
    except Exception:
        return "again", None, None
    named = job.names_in(data)
    result = _rewrite_each(job, [data], task.mode != "check", [path])[0]
    if task.mode == "check" or result is None or isinstance(result, (_Broken, FileError)):
        try:
            return "done", _record(_outcome(path, shown, data, result, task)), named
        except Exception as error:
            return "done", _record(_Broken(error).outcome(shown)), named
    size = len(data) + len(result[2])
    if _held_bytes[0] + size <= HELD:
        _held_bytes[0] += size
        _held[path] = (data, result)
        job.remember(path, status, began, data)
    return "held", None, named


def _record(outcome):
    """The outcome's fields, in the order Outcome() takes them: what a worker sends."""
    return (outcome.path, outcome.status, outcome.reason, outcome.output, outcome.diff, outcome.detail,
            outcome.hashes)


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
