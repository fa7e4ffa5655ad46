"""The requirement cleaner applied to a requirement file, line by line.

pip reads a requirement file with str.splitlines(), so its lines end at
every boundary that method knows, and it joins a line ending in a backslash
with the next (unless the line is a comment). Each such logical line is
cleaned as the cleaner cleans it alone, so that what it becomes is known to
come from that line. A line it keeps with nothing changed but blanks (a
comment, an option, a requirement without a pin) is written as it was,
indentation, inner spacing and continuation lines included; a line it
changes becomes the cleaned line, after the blanks that began it, with the
end of the last physical line it came from. A dropped line (blank, a
standard-library module) goes with its end. The file keeps its final line
end, or its lack of one.

The cleaner trims what it is given, cuts it at line boundaries and cleans
each line on its own but for a line that continues, which it joins with the
next. So the lines of a file that continue no line, trimmed, are cleaned in
one call: each gives at most one line of the result, in order, and when
the result has as many lines as were given, each is its line's. When it has
fewer (a line dropped), each half is cleaned again, down to single lines.
A continued line, or one ending in a backslash once trimmed, is cleaned alone.

A pin's --hash options name files of the pinned version only, so they go
with it: they are counted, for the summary to say so.
"""

import os
import stat
import sys

import quendify

from .rules import LINE_BOUNDARIES
from .sourcefile import DEFAULT_MAX_SIZE, decode_requirements, read_bytes


def continues(content):
    """Whether pip joins the physical line `content` (without its end) with the next."""
    return content.endswith("\\") and not content.lstrip().startswith("#")


def _hashes(line):
    return sum(word.startswith("--hash") for word in line.split())


class Cleaned:
    """The new text of a requirement file and the --hash options dropped from it."""
    __slots__ = ("text", "hashes")

    def __init__(self, text, hashes):
        self.text, self.hashes = text, hashes


def _lines(text):
    """(written, trimmed, continued) of the logical lines of `text`: each as
    it is written, with its ends; as pip reads it, trimmed; and, for the
    index of each that continues, (the text the cleaner is given for it, the
    line as pip reads it, its first physical line, the end of its last)."""
    # Every line boundary is a blank to strip(): a line trimmed is its content trimmed.
    written = text.splitlines(keepends=True)
    trimmed = [line.strip() for line in written]
    if "\\" not in text:
        # Most files continue no line: then each line is one of pip's.
        return written, trimmed, {}
    going_on = [index for index, line in enumerate(trimmed) if line.endswith("\\") and not line.startswith("#")
                and continues(written[index].rstrip(LINE_BOUNDARIES))]
    if not going_on:
        return written, trimmed, {}
    logical_written, logical_trimmed, continued = [], [], {}
    done, count = 0, len(written)
    for start in going_on:
        if start < done:
            continue  # in the group before
        stop = start
        while stop < count and continues(written[stop].rstrip(LINE_BOUNDARIES)):
            stop += 1
        stop = min(stop + 1, count)  # the line that ends it, unless the text ends first
        # The lines before it, each one of pip's.
        logical_written.extend(written[done:start])
        logical_trimmed.extend(trimmed[done:start])
        parts = [line.rstrip(LINE_BOUNDARIES) for line in written[start:stop]]
        # Every line but the last continues; so may the last, at the end of
        # the text, where pip joins it with nothing.
        last = parts[-1][:-1] if continues(parts[-1]) else parts[-1]
        line = "".join(part[:-1] for part in parts[:-1]) + last
        # The cleaner joins the continued lines itself, as pip does.
        continued[len(logical_written)] = ("\n".join(parts), line, parts[0], written[stop - 1][len(parts[-1]):])
        logical_written.append("".join(written[start:stop]))
        logical_trimmed.append(line.strip())
        done = stop
    logical_written.extend(written[done:])
    logical_trimmed.extend(trimmed[done:])
    return logical_written, logical_trimmed, continued


def _clean_together(clean_lines, lines, result=None):
    """What the cleaner makes of each of `lines` (trimmed, none empty, none
    ending in a backslash) on its own; `result`, what it made of them all,
    when that is known."""
    if result is None:
        result = clean_lines("\n".join(lines))[0]
    if len(lines) == 1:
        return [result]
    if not result:
        # Every line dropped, or made empty: either way nothing is written.
        return [""] * len(lines)
    parts = result.split("\n")
    if len(parts) == len(lines):
        return parts
    # Lines were dropped. Which, is guessed (a line's result begins as the
    # line does) and then made sure of: once the lines guessed dropped give
    # nothing together, the result's lines are the others', one each.
    dropped, place = [], 0
    for index, line in enumerate(lines):
        if place < len(parts) and line.startswith(parts[place][:3]):
            place += 1
        else:
            dropped.append(index)
    if place == len(parts) and len(dropped) == len(lines) - len(parts) and \
            not clean_lines("\n".join([lines[index] for index in dropped]))[0]:
        parts.reverse()
        dropped = set(dropped)
        return ["" if index in dropped else parts.pop() for index in range(len(lines))]
    # Else the result is the first half's result, then the second half's:
    # the first half's is asked for, and tells where the second half's begins.
    half = len(lines) // 2
    first = clean_lines("\n".join(lines[:half]))[0]
    second = "\n".join(parts[first.count("\n") + 1:]) if first else None
    return _clean_together(clean_lines, lines[:half], first) + _clean_together(clean_lines, lines[half:], second)


def _clean_plain(clean_lines, text, trimmed):
    """The new text of `text`, a file whose lines end in "\\n", hold no
    blank at either end and no backslash, or None when a line changes only
    in its blanks (then it is written as it was, which this does not do).
    Each line kept is then the cleaner's, as written or as cleaned."""
    given = list(filter(None, trimmed))  # blank lines go
    if not given:
        return ""
    cleaned = _clean_together(clean_lines, given)
    # Most changed lines differ in their last character already.
    if any(new != line and new.rstrip()[-1:] == line[-1:] and "".join(new.split()) == "".join(line.split())
           for new, line in zip(cleaned, given)):
        return None
    new = "\n".join(filter(None, cleaned))
    return new + "\n" if new and text.endswith("\n") else new


def clean(text):
    clean_lines = quendify.quendify_python_requirements
    if "\\" not in text and "--hash" not in text:
        trimmed = list(map(str.strip, text.splitlines()))
        # The lines as they are written: all in "\n" and trimmed already.
        if "\n".join(trimmed) == (text[:-1] if text.endswith("\n") else text):
            new = _clean_plain(clean_lines, text, trimmed)
            if new is not None:
                return Cleaned(new, 0)
    written, trimmed, continued = _lines(text)
    if "\\" in text:
        # A continued line, and a line that would be joined with the next
        # were it given with it, are cleaned alone.
        cleaned = [clean_lines(continued[index][0] if index in continued else line)[0]
                   if line.endswith("\\") or index in continued else "" for index, line in enumerate(trimmed)]
        together = [index for index, line in enumerate(trimmed)
                    if line and not line.endswith("\\") and index not in continued]
    else:
        cleaned = [""] * len(trimmed)
        together = [index for index, line in enumerate(trimmed) if line]
    if len(together) == len(trimmed):
        cleaned = _clean_together(clean_lines, trimmed)
    elif together:
        for index, result in zip(together, _clean_together(clean_lines, [trimmed[index] for index in together])):
            cleaned[index] = result
    kept = []  # each line written, with its ends
    hashes = 0
    for index, (as_written, line, new) in enumerate(zip(written, trimmed, cleaned)):
        if not new:
            continue
        if new == line:
            kept.append(as_written)
            continue
        if continued and index in continued:
            _, whole, first, end = continued[index]
        else:
            whole = first = as_written
            end = as_written[len(as_written.rstrip(LINE_BOUNDARIES)):]
        # Equal but for blanks (a line end is one); most changed lines
        # differ in their last character already.
        if new.rstrip()[-1:] == line[-1:] and "".join(new.split()) == "".join(whole.split()):
            kept.append(as_written)
            continue
        kept.append(first[:first.find(first.lstrip()[:1])] + new + end)
        if "--hash" in line:
            hashes += _hashes(line) - _hashes(new)
    if kept and not text.endswith(tuple(LINE_BOUNDARIES)):
        # The last line kept ends the file, which ends in none.
        kept[-1] = kept[-1].rstrip(LINE_BOUNDARIES)
    return Cleaned("".join(kept), hashes)


def clean_text(text):
    return clean(text).text


class RequirementsJob:
    __slots__ = ("stdlib", "known")

    def __init__(self, stdlib="table"):
        self.stdlib = stdlib  # or "running": this interpreter's sys.stdlib_module_names
        # path -> (signature, bytes) of files read already (for their includes).
        self.known = {}

    def read_bytes(self, path, limit=None, regular_only=False):
        """The file's bytes, as sourcefile.read_bytes reads them; those read
        already while the file has stayed the same file, with the same size
        and times."""
        known = self.known.pop(path, None)
        if known is not None:
            from .includes import signature

            try:
                status = os.stat(path)
            except OSError:
                status = None
            if status is not None and stat.S_ISREG(status.st_mode) and signature(status) == known[0] and \
                    len(known[1]) <= (DEFAULT_MAX_SIZE if limit is None else limit):
                return known[1]
        return read_bytes(path, limit, regular_only)

    def prepare(self):
        if self.stdlib == "running":
            quendify.std_modules = sorted(sys.stdlib_module_names)

    def rewrite(self, data):
        return rewrite(data)

    def rewrite_many(self, datas, content=True, paths=None):
        from .sourcefile import FileError

        results = []
        for data in datas:
            try:
                results.append(rewrite(data))
            except FileError as error:
                results.append(error)
        return results


def rewrite(data):
    """(decoded file, new text, new content, hashes dropped) of the
    requirement file `data`, or None when nothing changes."""
    decoded = decode_requirements(data)
    cleaned = clean(decoded.text)
    new_data = decoded.encode(cleaned.text)
    return None if new_data == data else (decoded, cleaned.text, new_data, cleaned.hashes)
