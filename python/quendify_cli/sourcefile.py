"""Reading and writing one file: bytes, encoding, byte-order mark, atomic replace.

A file is read as bytes and decoded the way the tool that reads it decodes
it: the interpreter for a Python source, pip for a requirement file. What
the cleaners are given never holds the byte-order mark; it is put back in
front of the new text, which is written in the file's own encoding.
"""

import codecs
import os
import re
import stat
import sys

from . import signals

STDIN = "-"
TEMPORARY_PREFIX = ".quendify-"

# The byte-order marks pip recognises, longest first where two share a start.
REQUIREMENT_BOMS = [
    (codecs.BOM_UTF8, "utf-8"),
    (codecs.BOM_UTF32_LE, "utf-32-le"),
    (codecs.BOM_UTF32_BE, "utf-32-be"),
    (codecs.BOM_UTF16_LE, "utf-16-le"),
    (codecs.BOM_UTF16_BE, "utf-16-be"),
]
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


def read_bytes(path):
    if path == STDIN:
        return sys.stdin.buffer.read()
    # The file object's buffering is no help for a file read whole at once.
    try:
        descriptor = os.open(path, os.O_RDONLY)
        try:
            size = os.fstat(descriptor).st_size
            data = os.read(descriptor, size + 1)
            # More than its size: it grew, or its size says nothing (/proc);
            # less: it shrank, or the system read only part of it.
            if len(data) != size:
                chunks = [data]
                while chunk := os.read(descriptor, max(size, 1 << 16)):
                    chunks.append(chunk)
                data = b"".join(chunks)
            return data
        finally:
            os.close(descriptor)
    except OSError as error:
        raise FileError(f"cannot read: {error.strerror or error}") from None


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
    for bom, encoding in REQUIREMENT_BOMS:
        if data.startswith(bom):
            return _decode(data, bom, encoding)
    for line in data.split(b"\n")[:2]:
        found = REQUIREMENT_CODING.search(line) if line[:1] == b"#" else None
        if found:
            return _decode(data, b"", found.group(1).decode("ascii"))
    return _decode(data, b"", "utf-8")


def replace(path, data):
    """Puts `data` in place of the file at `path` (through a symbolic link, into
    its target): written to a new file beside it, flushed to disk, given the
    old file's mode (and owner, when run as root), then renamed over it.
    Readers see the old file or the new one, never a part of either."""
    import tempfile  # only runs that write need it

    target = os.path.realpath(path)
    try:
        status = os.stat(target)
    except OSError as error:
        raise FileError(f"cannot write: {error.strerror or error}") from None
    with signals.deferred():
        temporary = None
        try:
            descriptor, temporary = tempfile.mkstemp(prefix=TEMPORARY_PREFIX, suffix=".tmp",
                                                     dir=os.path.dirname(target))
            with os.fdopen(descriptor, "wb") as file:
                file.write(data)
                file.flush()
                os.fsync(file.fileno())
                if os.geteuid() == 0:
                    # Before the mode: changing the owner clears set-id bits.
                    os.fchown(file.fileno(), status.st_uid, status.st_gid)
                os.fchmod(file.fileno(), stat.S_IMODE(status.st_mode))
            os.replace(temporary, target)
            temporary = None
        except OSError as error:
            raise FileError(f"cannot write: {error.strerror or error}") from None
        finally:
            if temporary is not None:
                _remove_quietly(temporary)


def _remove_quietly(path):
    try:
        os.unlink(path)
    except OSError:
        pass
