"""Reading and writing one file: bytes, encoding, byte-order mark, atomic replace.

A file is read as bytes and decoded the way the tool that reads it decodes
it: the interpreter for a Python source, pip for a requirement file. What
the cleaners are given never holds the byte-order mark; it is put back in
front of the new text, which is written in the file's own encoding.
"""

import codecs
import itertools
import os
import re
import stat
import sys

from . import signals

STDIN = "-"
TEMPORARY_PREFIX = ".quendify-"
# No file a person writes comes near it; a device or a runaway stream is stopped by it.
DEFAULT_MAX_SIZE = 64 << 20

# The byte-order marks pip recognises, longest first where two share a start.
REQUIREMENT_BOMS = [
    (codecs.BOM_UTF8, "utf-8"),
    (codecs.BOM_UTF32_LE, "utf-32-le"),
    (codecs.BOM_UTF32_BE, "utf-32-be"),
    (codecs.BOM_UTF16_LE, "utf-16-le"),
    (codecs.BOM_UTF16_BE, "utf-16-be"),
]
_REQUIREMENT_BOM_STARTS = tuple({bom[:1] for bom, _ in REQUIREMENT_BOMS})
# pip honours a coding comment on one of the first two lines, as PEP 263 does.
REQUIREMENT_CODING = re.compile(rb"coding[:=]\s*([-\w.]+)")


class FileError(Exception):
    """This file cannot be read, decoded, understood or written: `PATH: why`."""


class Decoded:
    __slots__ = ("data", "bom", "encoding", "text")

    def __init__(self, data, bom, encoding, text):
        self.data = data  # the file as read
        self.bom = bom
        self.encoding = encoding  # a codec that encodes and decodes the text after the BOM
        self.text = text

    def encode(self, text):
        try:
            return self.bom + text.encode(self.encoding)
        except UnicodeEncodeError as error:
            raise FileError(f"the new text cannot be written in {self.encoding}: {error.reason}") from None


def read_bytes(path, limit=None, regular_only=False, with_status=False):
    """The bytes of the file at `path` (STDIN: standard input). A file that
    is not a regular one (a pipe, `<(...)`, a device) is read as a stream;
    with `regular_only`, it is refused. More than `limit` bytes is an error,
    counted as they are read: a device's size says nothing. `with_status`
    (with `regular_only`): (the bytes, the file's os.stat_result before they
    were read)."""
    limit = DEFAULT_MAX_SIZE if limit is None else limit
    try:
        if path == STDIN:
            if sys.stdin is None:
                raise FileError("cannot read: standard input is closed")
            if regular_only:
                raise FileError("not a regular file")
            return _read_stream(sys.stdin.fileno(), limit)
        status = os.stat(path)
        if not stat.S_ISREG(status.st_mode):
            if regular_only or stat.S_ISDIR(status.st_mode):
                raise FileError("not a regular file")
            descriptor = os.open(path, os.O_RDONLY | os.O_CLOEXEC)  # a FIFO's waits for its writer
            try:
                return _read_stream(descriptor, limit)
            finally:
                os.close(descriptor)
        # Never waiting in open(), should the file have become a FIFO since.
        descriptor = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
        try:
            status = os.fstat(descriptor)
            if not stat.S_ISREG(status.st_mode):
                raise FileError("not a regular file")
            size = status.st_size
            if size > limit:
                raise FileError(_too_large(limit))
            # The file object's buffering is no help for a file read whole at once.
            data = os.read(descriptor, size + 1)
            # More than its size: it grew, or its size says nothing (/proc);
            # less: it shrank, or the system read only part of it.
            if len(data) != size:
                data = _read_stream(descriptor, limit, data)
            return (data, status) if with_status else data
        finally:
            os.close(descriptor)
    except OSError as error:
        raise FileError(f"cannot read: {error.strerror or error}") from None


def _read_stream(descriptor, limit, data=b""):
    chunks, size = [data], len(data)
    while size <= limit:
        chunk = os.read(descriptor, min(max(size, 1 << 16), limit + 1 - size))
        if not chunk:
            return b"".join(chunks)
        chunks.append(chunk)
        size += len(chunk)
    raise FileError(_too_large(limit))


def _too_large(limit):
    return f"larger than the --max-file-size of {limit} bytes"


def parse_size(text):
    """A size in bytes, with an optional K, M or G (powers of 1024): `64M`."""
    text = text.strip()
    scale = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}.get(text[-1:].upper(), 1)
    digits = text[:-1] if scale > 1 else text
    if not digits.isdigit() or not digits.isascii():
        raise ValueError(f"not a size: {text!r} (bytes, or a number with K, M or G)")
    return int(digits) * scale


def _decode(data, bom, encoding):
    try:
        text = data[len(bom):].decode(encoding)
    except UnicodeDecodeError as error:
        offset = len(bom) + error.start
        raise FileError(f"not valid {encoding} (byte 0x{data[offset]:02x} at offset {offset})") from None
    except LookupError:
        raise FileError(f"unknown encoding: {encoding}") from None
    return Decoded(data, bom, encoding, text)


def declares_encoding(data):
    """Whether the source `data` may name its encoding: a coding declaration
    can only stand on one of its first two lines (read, as the tokenizer
    reads them, up to each b"\\n")."""
    second_line_end = data.find(b"\n", data.find(b"\n") + 1)
    return b"coding" in (data[:second_line_end] if second_line_end >= 0 else data)


def decode_python(data):
    """As the interpreter decodes a source: its BOM or coding declaration, else UTF-8."""
    # Most sources have neither: then the tokenizer's own reading of the
    # first two lines, which is slow, would say UTF-8. A file that is not
    # valid UTF-8 takes that reading too, for its exact message.
    if not data.startswith(codecs.BOM_UTF8) and not declares_encoding(data):
        try:
            return Decoded(data, b"", "utf-8", data.decode("utf-8"))
        except UnicodeDecodeError:
            pass
    import io
    import tokenize

    try:
        encoding, _ = tokenize.detect_encoding(io.BytesIO(data).readline)
    except SyntaxError as error:
        raise FileError(str(error)) from None
    if encoding == "utf-8-sig":
        return _decode(data, codecs.BOM_UTF8, "utf-8")
    return _decode(data, b"", encoding)


def decode_requirements(data):
    """As pip decodes a requirement file: a BOM, else a coding comment on one of
    the first two lines, else UTF-8 (where pip would take the locale's
    encoding, which is UTF-8 on the systems the tool is made for)."""
    if data.startswith(_REQUIREMENT_BOM_STARTS):
        for bom, encoding in REQUIREMENT_BOMS:
            if data.startswith(bom):
                return _decode(data, bom, encoding)
    if b"coding" in data:
        for line in data.split(b"\n", 2)[:2]:
            found = REQUIREMENT_CODING.search(line) if line[:1] == b"#" else None
            if found:
                return _decode(data, b"", found.group(1).decode("ascii"))
    return _decode(data, b"", "utf-8")


def replace(path, data, durable=False, status=None):
    """Puts `data` in place of the file at `path` (through a symbolic link,
    into its target): written to a new file beside it with the old file's
    mode (and owner, when run as root), then renamed over it, so that a
    reader, a kill or a signal sees the old file or the new one, never a part
    of either. `durable`: the new file and the folder's entry are flushed to
    disk (fsync), so that it holds against a power loss too. `status`: the
    os.lstat() of `path` that the caller has just taken, not asked again.

    A file with more than one name (a hard link) is written through its own
    inode instead, so that every name sees the new text: the whole content
    at once, then the file cut to its length. A kill in the middle of that
    write can leave such a file partly written."""
    try:
        if status is None:
            status = os.lstat(path)
        target = path
        if stat.S_ISLNK(status.st_mode):
            target = os.path.realpath(path)
            status = os.stat(target)
    except OSError as error:
        raise FileError(f"cannot write: {error.strerror or error}") from None
    if not stat.S_ISREG(status.st_mode):
        raise FileError("not a regular file")
    with signals.deferred():
        try:
            if status.st_nlink > 1:
                _write_through(target, data, durable)
            else:
                _replace(target, data, status, durable)
        except OSError as error:
            raise FileError(f"cannot write: {error.strerror or error}") from None


_names = itertools.count()
# (process id, umask, whether it runs as root and its group), asked once a
# process: a forked worker asks again.
_process = None


def _forget_process():
    global _process
    _process = None


os.register_at_fork(after_in_child=_forget_process)


def _replace(target, data, status, durable):
    global _process
    if _process is None:
        umask = os.umask(0o22)
        os.umask(umask)
        _process = os.getpid(), umask, os.geteuid() == 0, os.getegid()
    pid, umask, root, group = _process
    mode = stat.S_IMODE(status.st_mode)
    folder = target[:target.rfind(os.sep) + 1]  # with its separator; nothing for a bare name
    while True:
        # This process's id and a count make a name no other run uses at the
        # same time; one left by a killed run with the same id is passed over.
        temporary = f"{folder}{TEMPORARY_PREFIX}{pid}-{next(_names)}.tmp"
        try:
            descriptor = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, mode & 0o777)
            break
        except FileExistsError:
            continue
    try:
        try:
            # Most files go in one write.
            written = os.write(descriptor, data)
            if written < len(data):
                write_all(descriptor, memoryview(data)[written:])
            if root and (status.st_uid, status.st_gid) != (0, group):
                # Before the mode: changing the owner clears set-id bits.
                os.fchown(descriptor, status.st_uid, status.st_gid)
            # What the umask took from the mode given to open(), and the
            # set-id and sticky bits, which it is not given.
            if mode & umask or mode & 0o7000:
                os.fchmod(descriptor, mode)
            if durable:
                os.fsync(descriptor)
        finally:
            os.close(descriptor)
        os.replace(temporary, target)
    except BaseException:
        _remove_quietly(temporary)
        raise
    if durable:
        _sync_folder(folder or os.curdir)


def _write_through(target, data, durable):
    descriptor = os.open(target, os.O_WRONLY | os.O_CLOEXEC)
    try:
        view, offset = memoryview(data), 0
        while offset < len(data):
            offset += os.pwrite(descriptor, view[offset:], offset)
        os.ftruncate(descriptor, len(data))
        if durable:
            os.fsync(descriptor)
    finally:
        os.close(descriptor)


def write_all(descriptor, data):
    """Writes all of `data` to `descriptor` (a file or a pipe), however many writes it takes."""
    view = memoryview(data)
    while view:
        view = view[os.write(descriptor, view):]


def _sync_folder(folder):
    descriptor = os.open(folder or os.curdir, os.O_RDONLY | os.O_CLOEXEC)
    try:
        os.fsync(descriptor)
    finally:
        os.close(descriptor)


def _remove_quietly(path):
    try:
        os.unlink(path)
    except OSError:
        pass
