"""The import rewriter applied to a Python source, line by line.

The file's lines are the ones the tokenizer sees, ended by "\\n", "\\r\\n" or
"\\r". The rewriter is given only the from-lines that begin a statement at
their first column, one at a time; the lines it returns take the end of the
line they replace, and every other character of the file stays as it was.
"""

import re
from dataclasses import dataclass

import quendify

from . import statements
from .sourcefile import FileError, decode_python

# Line boundaries of str.splitlines that do not end a line of code. The
# rewriter would split a line at one (a form feed between two names, a
# U+2028 in a comment), so a from-line holding one is left as it is.
_INNER_BOUNDARY = re.compile("[\x0b\x0c\x1c\x1d\x1e\x85\u2028\u2029]")
_LINE_END = re.compile(r"\r\n|\r|\n")


def from_lines(text):
    """(start, end, line end) of each line that starts with the keyword "from"
    (not a name such as fromHex), its end excluded."""
    found = []
    starts = [0] if text.startswith("from") else []
    for separator in ("\nfrom", "\rfrom") if "\r" in text else ("\nfrom",):
        index = text.find(separator)
        while index >= 0:
            starts.append(index + 1)
            index = text.find(separator, index + 5)
    starts.sort()
    for start in starts:
        if statements.is_name_char(text[start + 4:start + 5]):
            continue
        match = _LINE_END.search(text, start)
        found.append((start, match.start() if match else len(text), match.group() if match else ""))
    return found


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


@dataclass(frozen=True)
class ImportsJob:
    package_name: str
    module_list: list

    def prepare(self):
        pass

    def rewrite(self, data):
        return rewrite(data, self.package_name, self.module_list)


def rewrite(data, package_name, module_list):
    """(decoded file, new text, new content) of the source `data`, or None
    when nothing changes."""
    decoded = decode_python(data)
    text = decoded.text
    found = _LINE_END.search(text)
    # The new lines of a last line without an end are ended as the file's first line is.
    default_end = found.group() if found else "\n"
    candidates = [(start, end, line_end) for start, end, line_end in from_lines(text)
                  if not _INNER_BOUNDARY.search(text, start, end)]
    changes = []
    for (start, end, line_end), new in zip(candidates, _rewrite_lines(
            [text[start:end] for start, end, _ in candidates], package_name, module_list)):
        if new != text[start:end]:
            changes.append((start, end, (line_end or default_end).join(new.split("\n"))))
    if not changes:
        return None
    starts = statements.statement_starts(text, [start for start, _, _ in changes])
    pieces, kept = [], 0
    for start, end, new in changes:
        if start in starts:
            pieces += (text[kept:start], new)
            kept = end
    if not pieces:
        return None
    pieces.append(text[kept:])
    new_text = "".join(pieces)
    new_data = decoded.encode(new_text)
    if decoded.encoding != "utf-8" and decoded.encode(text) != data:
        # Some codecs have two byte sequences for one character; writing
        # such a file anew would change lines the rewriter never touched.
        raise FileError(f"cannot be written back unchanged in {decoded.encoding}")
    return decoded, new_text, new_data
