"""The import rewriter applied to Python sources, line by line.

The file's lines are the ones the tokenizer sees, ended by "\\n", "\\r\\n" or
"\\r". The rewriter is given only the from-lines that begin a statement at
their first column; the lines it returns take the end of the line they
replace, and every other character of the file stays as it was.
"""

import re

import quendify

from . import statements
from .sourcefile import Decoded, FileError, declares_encoding, decode_python

# Line boundaries of str.splitlines that do not end a line of code. The
# rewriter would split a line at one (a form feed between two names, a
# U+2028 in a comment), so a from-line holding one is left as it is.
_INNER_BOUNDARY = re.compile("[\x0b\x0c\x1c\x1d\x1e\x85\u2028\u2029]")
_LINE_END = statements.LINE_END
# What may follow "from" in a name (fromHex), as one ASCII character.
_ASCII_NAME = frozenset("_0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ")


def from_lines(code):
    """The lines of `code` (a source as UTF-8 bytes) that start with the
    keyword "from" (not a name such as fromHex) and hold no inner line
    boundary: [(start, end, end of its line end)], and [line] as str."""
    starts = [0] if code.startswith(b"from") else []
    find = code.find
    index = find(b"\nfrom")
    while index >= 0:
        starts.append(index + 1)
        index = find(b"\nfrom", index + 5)
    lone_cr = b"\r" in code
    if lone_cr:
        index = find(b"\rfrom")
        while index >= 0:
            starts.append(index + 1)
            index = find(b"\rfrom", index + 5)
        starts.sort()
    found, lines = [], []
    for start in starts:
        if lone_cr:
            match = _LINE_END.search(code, start)
            end, after = match.span() if match else (len(code), len(code))
        else:
            end = find(b"\n", start)
            end, after = (end, end + 1) if end >= 0 else (len(code), len(code))
        # Whole characters: the line starts and ends next to an ASCII byte.
        line = code[start:end].decode("utf-8")
        follower = line[4:5]
        if follower in _ASCII_NAME or (follower > "\x7f" and statements.is_name_char(follower)):
            continue
        if line.isprintable() or not _INNER_BOUNDARY.search(line):
            found.append((start, end, after))
            lines.append(line)
    return found, lines


def _rewrite_lines(lines, package_name, module_list):
    """What the rewriter makes of each of `lines` (from-lines), in one call:
    a line "#" between two of them, which the rewriter keeps as it is and
    none of its results can be (they all start with "from"), tells where
    the results of one line end.

    An import statement holds no string, so a "#" starts its comment. The
    rewriter is given the code alone, or it would take the names of a
    commented-out list ("# , Tk, Text") for imported ones; the comment
    stays at the end of the last line that comes of it."""
    if not lines:
        return []
    statements, comments = [], []
    for line in lines:
        code, hash_sign, comment = line.partition("#")
        statement = code.rstrip() if hash_sign else line
        statements.append(statement)
        comments.append(line[len(statement):])
    results = quendify.quendify_python_imports(package_name, module_list, "\n#\n".join(statements)).split("\n#\n")
    return [line if new == statement else new + comment
            for line, statement, comment, new in zip(lines, statements, comments, results)]


class ImportsJob:
    __slots__ = ("package_name", "module_list")

    def __init__(self, package_name, module_list):
        self.package_name = package_name
        self.module_list = module_list

    def prepare(self):
        pass

    def rewrite(self, data):
        return rewrite(data, self.package_name, self.module_list)

    def rewrite_many(self, datas, content=True):
        return rewrite_many(datas, self.package_name, self.module_list, content)


def rewrite(data, package_name, module_list):
    """(decoded file, new text, new content) of the source `data`, or None
    when nothing changes."""
    result = rewrite_many([data], package_name, module_list)[0]
    if isinstance(result, FileError):
        raise result
    return result


def rewrite_many(datas, package_name, module_list, content=True):
    """What `rewrite` gives for each of `datas`, a FileError in place of the
    ones it raises; with `content` false, True in place of what a changed
    file becomes, when working that out cannot fail.

    A source is read as its UTF-8 bytes: most sources are UTF-8 (most of
    those ASCII, which needs no decoding at all), and most have no line to
    rewrite, so they need no text. The rewriter builds its table of the
    module list on every call, which for a long list costs more than the
    lines: it is called once for the from-lines of all the files."""
    outcomes = []
    read = []  # (index in outcomes, data, decoded, code, candidates, index of its first line)
    lines = []
    for data in datas:
        if data.isascii() and not declares_encoding(data):
            decoded, code = None, data  # what the interpreter reads as UTF-8, which ASCII is
        else:
            try:
                decoded = decode_python(data)
            except FileError as error:
                outcomes.append(error)
                continue
            code = data[len(decoded.bom):] if decoded.encoding == "utf-8" else decoded.text.encode("utf-8")
        candidates, its_lines = from_lines(code)
        outcomes.append(None)
        if candidates:
            read.append((len(outcomes) - 1, data, decoded, code, candidates, len(lines)))
            lines += its_lines
    results = _rewrite_lines(lines, package_name, module_list)
    changed = {index for index, (line, new) in enumerate(zip(lines, results)) if new != line}
    if not changed:
        return outcomes
    for index, data, decoded, code, candidates, first in read:
        last = first + len(candidates)
        if changed.isdisjoint(range(first, last)):
            continue
        changes = [(start, end, after, new) for number, ((start, end, after), new)
                   in enumerate(zip(candidates, results[first:last]), first) if number in changed]
        try:
            outcomes[index] = _rewritten(data, decoded, code, changes, content)
        except FileError as error:
            outcomes[index] = error
    return outcomes


def _rewritten(data, decoded, code, changes, content):
    starts = statements.statement_starts(code, [start for start, _, _, _ in changes])
    changes = [change for change in changes if change[0] in starts]
    if not changes:
        return None
    utf8 = decoded is None or decoded.encoding == "utf-8"
    if not content and utf8:
        return True  # any text encodes in UTF-8
    found = _LINE_END.search(code)
    # The new lines of a last line without an end are ended as the file's first line is.
    default_end = found.group() if found else b"\n"
    pieces, kept = [], 0
    for start, end, after, new in changes:
        pieces += (code[kept:start], (code[end:after] or default_end).join(new.encode("utf-8").split(b"\n")))
        kept = end
    pieces.append(code[kept:])
    new_code = b"".join(pieces)
    decoded = decoded or Decoded(data, b"", "utf-8", data.decode("ascii"))
    new_text = new_code.decode("utf-8")
    if utf8:
        return decoded, new_text, decoded.bom + new_code
    new_data = decoded.encode(new_text)
    if decoded.encode(decoded.text) != data:
        # Some codecs have two byte sequences for one character; writing
        # such a file anew would change lines the rewriter never touched.
        raise FileError(f"cannot be written back unchanged in {decoded.encoding}")
    return decoded, new_text, new_data
