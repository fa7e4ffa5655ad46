"""Paths as they are shown, in messages and diff headers: quoted as git
quotes them where needed, so that a file's name can neither drive the
terminal nor split a line of what is said."""

import os

# Written as \x by git's quoting of a path; other control bytes and bytes
# above 0x7f as three octal digits.
_ESCAPES = {0x07: b"\\a", 0x08: b"\\b", 0x09: b"\\t", 0x0a: b"\\n", 0x0b: b"\\v", 0x0c: b"\\f", 0x0d: b"\\r",
            0x22: b'\\"', 0x5c: b"\\\\"}


def quoted_bytes(name):
    """`name` (bytes) as is, or in double quotes with C escapes when it
    holds a control character, a quote, a backslash or a byte above 0x7f."""
    if not any(byte < 0x20 or byte >= 0x7f or byte in b'"\\' for byte in name):
        return name
    quoted = [_ESCAPES.get(byte) or (b"\\%03o" % byte if byte < 0x20 or byte >= 0x7f else bytes((byte,)))
              for byte in name]
    return b'"' + b"".join(quoted) + b'"'


def shown(path):
    """The path `path` (str, as the user gave or the walk found it) for a
    message: unchanged when every character of it prints (letters of any
    script included, as other tools show them); else as git quotes it, so
    that no control character, line separator, direction mark or
    undecodable byte reaches the terminal."""
    if path.isprintable():
        return path
    return quoted_bytes(os.fsencode(path)).decode("ascii")
