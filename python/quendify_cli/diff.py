"""Unified diffs of a file's old and new content, as git shows them.

A diff is made of the file's own bytes, cut into lines where git and patch
cut them, at b"\\n" only: applied from the folder the paths are relative to
(`git apply`, `patch -p1`), it gives byte for byte what --in-place writes,
whatever the line ends (a lone "\\r" stays inside a line) and whatever the
encoding, as long as a "\\n" in it is the byte b"\\n" (UTF-8, latin-1 and the
like). A file in another encoding (UTF-16, UTF-32) has no such lines: its
change is given as a git binary patch, which `git apply` applies and
`patch` does not.
"""

import os
import re

from .names import quoted_bytes

_LINE = re.compile(rb"[^\n]*\n|[^\n]+")
_COLORS = {b"+": b"\033[32m", b"-": b"\033[31m", b"@": b"\033[36m"}
_BOLD, _RESET = b"\033[1m", b"\033[0m"
NO_NEWLINE = b"\\ No newline at end of file\n"


def _lines(data):
    return _LINE.findall(data)


def shown_name(path, prefix):
    """`prefix` + the path as git writes it in a diff: "/" between names, an
    absolute path without its leading slash (as git diff --no-index), in
    double quotes with C escapes when it holds a control character, a
    quote, a backslash or a byte above 0x7f."""
    return quoted_bytes(prefix + os.fsencode(os.path.normpath(path).replace(os.sep, "/").lstrip("/")))


def line_based(decoded):
    """Whether a diff of lines applies to a file in the encoding of `decoded`."""
    try:
        return decoded is None or "\n".encode(decoded.encoding) == b"\n"
    except LookupError:
        return False


def unified(path, old, new, decoded=None):
    """The diff from `old` to `new` (bytes of the file at `path`), bytes;
    `decoded` tells the file's encoding."""
    if not line_based(decoded):
        return binary(path, old, new)
    import difflib

    old_name, new_name = shown_name(path, b"a/"), shown_name(path, b"b/")
    # git ends a name holding a blank with a tab, so that patch reads all of it.
    tab = b"\t" if b" " in old_name else b""
    lines = []
    for line in difflib.diff_bytes(difflib.unified_diff, _lines(old), _lines(new), old_name + tab,
                                   new_name + tab):
        if line.endswith(b"\n"):
            lines.append(line)
        else:
            lines += (line + b"\n", NO_NEWLINE)
    return b"".join(lines)


def binary(path, old, new):
    """A git binary patch from `old` to `new`: both contents, compressed,
    in git's base 85, and the ids of both so that git checks what it patches."""
    import hashlib

    def blob_id(data):
        return hashlib.sha1(b"blob %d\0" % len(data) + data).hexdigest().encode("ascii")

    old_name, new_name = shown_name(path, b"a/"), shown_name(path, b"b/")
    return b"".join([b"diff --git ", old_name, b" ", new_name, b"\n",
                     b"index ", blob_id(old), b"..", blob_id(new), b"\n",
                     b"GIT binary patch\n", _literal(new), b"\n", _literal(old), b"\n"])


def _literal(data):
    import base64
    import zlib

    packed = zlib.compress(data, 9)
    lines = [b"literal %d\n" % len(data)]
    for start in range(0, len(packed), 52):
        piece = packed[start:start + 52]
        # The line's length of data, A-Z for 1-26 bytes and a-z for 27-52.
        size = bytes((ord("A") + len(piece) - 1 if len(piece) <= 26 else ord("a") + len(piece) - 27,))
        lines.append(size + base64.b85encode(piece, pad=True) + b"\n")
    return b"".join(lines)


def colored(diff):
    if diff.startswith(b"diff --git"):
        return diff
    out = []
    for line in _lines(diff):
        if line.startswith((b"---", b"+++")):
            out.append(_BOLD + line.rstrip(b"\n") + _RESET + b"\n")
        elif line[:1] in _COLORS:
            body = line.rstrip(b"\n")
            out.append(_COLORS[line[:1]] + body + _RESET + line[len(body):])
        else:
            out.append(line)
    return b"".join(out)


def use_color(choice, stream):
    """--color / --no-color win; else NO_COLOR (set and not empty) says no; else a terminal says yes."""
    if choice is not None:
        return choice
    if os.environ.get("NO_COLOR"):
        return False
    return stream.isatty()
