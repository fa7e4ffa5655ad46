"""The requirement cleaner applied to a requirement file, line by line.

pip reads a requirement file with str.splitlines(), so its lines end at
every boundary that method knows, and it joins a line ending in a backslash
with the next (unless the line is a comment). The cleaner is given one such
logical line at a time, so that what it returns is known to come from that
line. A line it keeps with nothing changed but blanks (a comment, an
option, a requirement without a pin) is written as it was, indentation,
inner spacing and continuation lines included; a line it changes becomes
the cleaned line, after the blanks that began it, with the end of the last
physical line it came from. A dropped line (blank, a standard-library
module) goes with its end. The file keeps its final line end, or its lack
of one.

A pin's --hash options name files of the pinned version only, so they go
with it: they are counted, for the summary to say so.
"""

import sys

import quendify

from .rules import LINE_BOUNDARIES
from .sourcefile import decode_requirements


def _split_end(line):
    # A line of splitlines(keepends=True) holds no boundary but its end.
    content = line.rstrip(LINE_BOUNDARIES)
    return content, line[len(content):]


def continues(content):
    """Whether pip joins the physical line `content` (without its end) with the next."""
    return content.endswith("\\") and not content.lstrip().startswith("#")


def logical_lines(text):
    """Lists of (content, end) of the physical lines that pip joins into one."""
    group = []
    for line in text.splitlines(keepends=True):
        content, end = _split_end(line)
        group.append((content, end))
        if continues(content):
            continue
        yield group
        group = []
    if group:
        yield group


def joined(group):
    """The logical line of `group` as pip reads it: each continued line without its backslash."""
    # Every line of a group but the last continues; so may the last, at the
    # end of the text, where pip joins it with nothing.
    last = group[-1][0]
    last = last[:-1] if continues(last) else last
    return last if len(group) == 1 else "".join(content[:-1] for content, _ in group[:-1]) + last


def _hashes(line):
    return sum(word.startswith("--hash") for word in line.split())


class Cleaned:
    """The new text of a requirement file and the --hash options dropped from it."""
    __slots__ = ("text", "hashes")

    def __init__(self, text, hashes):
        self.text, self.hashes = text, hashes


def clean(text):
    clean_line = quendify.quendify_python_requirements
    kept = []  # each line written, with its end
    hashes = 0
    lines = text.splitlines(keepends=True)
    # Most files continue no line: then each line is one of pip's.
    continued = "\\" in text
    index, count = 0, len(lines)
    while index < count:
        written = lines[index]
        index += 1
        # A line of splitlines(keepends=True) holds no boundary but its end.
        content = written.rstrip(LINE_BOUNDARIES)
        end = written[len(content):]
        line = first = content
        if continued and continues(content):
            group = [(content, end)]
            while index < count and continues(group[-1][0]):
                content = lines[index].rstrip(LINE_BOUNDARIES)
                group.append((content, lines[index][len(content):]))
                index += 1
            end = group[-1][1]
            written = "".join(content + line_end for content, line_end in group)
            line = joined(group)
            # The cleaner joins the continued lines itself, as pip does.
            content = "\n".join(content for content, _ in group)
        cleaned = clean_line(content)[0]
        if not cleaned:
            continue
        if cleaned == line or cleaned == line.strip() or "".join(cleaned.split()) == "".join(line.split()):
            kept.append(written)
            continue
        kept.append(first[:len(first) - len(first.lstrip())] + cleaned + end)
        if "--hash" in line:
            hashes += _hashes(line) - _hashes(cleaned)
    if kept and not text.endswith(tuple(LINE_BOUNDARIES)):
        # The last line kept ends the file, which ends in none.
        kept[-1] = kept[-1].rstrip(LINE_BOUNDARIES)
    return Cleaned("".join(kept), hashes)


def clean_text(text):
    return clean(text).text


class RequirementsJob:
    __slots__ = ("stdlib",)

    def __init__(self, stdlib="table"):
        self.stdlib = stdlib  # or "running": this interpreter's sys.stdlib_module_names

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
