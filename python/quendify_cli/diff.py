"""Unified diffs of a file's old and new text, as git shows them."""

import os
import re

_LINE = re.compile(r"[^\r\n]*(?:\r\n|\r|\n)|[^\r\n]+$")
_COLORS = {"+": "\033[32m", "-": "\033[31m", "@": "\033[36m"}
_BOLD, _RESET = "\033[1m", "\033[0m"
NO_NEWLINE = "\\ No newline at end of file\n"


def _lines(text):
    return _LINE.findall(text)


def _shown(path):
    # git's a/ and b/ prefixes; an absolute path loses its leading slash, as in git diff --no-index.
    return os.path.normpath(path).replace(os.sep, "/").lstrip("/")


def unified(path, old, new):
    import difflib

    name = _shown(path)
    lines = []
    for line in difflib.unified_diff(_lines(old), _lines(new), f"a/{name}", f"b/{name}"):
        if line.endswith(("\n", "\r")):
            lines.append(line)
        else:
            lines += (line + "\n", NO_NEWLINE)
    return "".join(lines)


def colored(diff):
    out = []
    for line in _lines(diff):
        if line.startswith(("---", "+++")):
            out.append(_BOLD + line.rstrip("\r\n") + _RESET + "\n")
        elif line[:1] in _COLORS:
            body = line.rstrip("\r\n")
            out.append(_COLORS[line[0]] + body + _RESET + line[len(body):])
        else:
            out.append(line)
    return "".join(out)


def use_color(choice, stream):
    """--color / --no-color win; else NO_COLOR (set and not empty) says no; else a terminal says yes."""
    if choice is not None:
        return choice
    if os.environ.get("NO_COLOR"):
        return False
    return stream.isatty()
