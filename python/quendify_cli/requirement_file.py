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
next. So a file that continues no line (most do not), laid out plainly (each
line ends in "\\n", with no blank at either end), has its lines cleaned in
one call: each gives at most one line of the result, in order, and when the
result has as many lines as were given, each is its line's. When it has
fewer, the lines dropped are guessed and then made sure of by one more
call, or else each half is cleaned again. Any other file is cleaned one
logical line at a time.

A pin's --hash options name files of the pinned version only, so they go
with it: they are counted, for the summary to say so.
The other options pip reads after a requirement (--config-settings or -C,
--global-option, --install-option) belong to the requirement itself: the
requirement is cleaned without them, and they follow it as written.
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


def joined(group):
    """The logical line of `group` as pip reads it: each continued line without its backslash."""
    # Every line of a group but the last continues; so may the last, at the
    # end of the text, where pip joins it with nothing.
    last = group[-1][0]
    last = last[:-1] if continues(last) else last
    return last if len(group) == 1 else "".join(content[:-1] for content, _ in group[:-1]) + last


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


def _clean_plain(clean_lines, text):
    """Cleaned(...) of `text` when no line ends in a backslash and each ends
    in "\\n" and holds no blank at either end, else None. Every line kept is
    then written as the cleaner gives it (as written, for those it keeps as
    they are), unless one changes only in its blanks: it would be written
    as it was."""
    trimmed = list(map(str.strip, text.splitlines()))
    if "\n".join(trimmed) != (text[:-1] if text.endswith("\n") else text):
        return None
    given = list(filter(None, trimmed))  # blank lines go
    if not given:
        return Cleaned("", 0)
    cleaned = _clean_together(clean_lines, given)
    # Most changed lines differ in their last character already.
    if any(new != line and new.rstrip()[-1:] == line[-1:] and "".join(new.split()) == "".join(line.split())
           for new, line in zip(cleaned, given)):
        return None
    hashes = sum(_hashes(line) - _hashes(new) for new, line in zip(cleaned, given)
                 if new and new != line and "--hash" in line) if "--hash" in text else 0
    new_text = "\n".join(filter(None, cleaned))
    return Cleaned(new_text + "\n" if new_text and text.endswith("\n") else new_text, hashes)


# The options pip reads after a requirement, other than --hash: they belong
# to the requirement, not to its pin, and stay with it when the pin goes.
REQUIREMENT_OPTIONS = (" --global-option", " --config-settings", " -C", " --install-option")


def has_requirement_options(text):
    return any(option in text for option in REQUIREMENT_OPTIONS)


def split_options(line):
    """(requirement, its options but --hash) of the trimmed logical line
    `line`, split where pip splits a requirement from its options (at its
    first word, between spaces, that begins with "-"); None for a comment or
    an option line, and for a requirement with no option but --hash."""
    if line.startswith(("#", "-")):
        return None
    words = line.split(" ")
    start = next((index for index, word in enumerate(words) if word.startswith("-")), None)
    if start is None:
        return None
    kept, value_of_hash = [], False
    for word in words[start:]:
        if value_of_hash:
            value_of_hash = not word  # the value follows the blanks after --hash
            continue
        if word == "--hash":
            value_of_hash = True
        elif not word.startswith("--hash="):
            kept.append(word)
    options = " ".join(kept).strip()
    return (" ".join(words[:start]), options) if options else None


def clean(text):
    clean_lines = quendify.quendify_python_requirements
    # Where no line continues, and most files are laid out plainly, the
    # lines are cleaned together; a requirement's own options are kept apart
    # from it, line by line.
    cleaned = _clean_plain(clean_lines, text) if "\\" not in text and not has_requirement_options(text) else None
    return cleaned if cleaned is not None else _clean_by_line(clean_lines, text)


def _clean_by_line(clean_line, text):
    """Cleaned(...) of `text`, the cleaner called for each logical line."""
    kept = []  # each line written, with its end
    hashes = 0
    lines = text.splitlines(keepends=True)
    # Most files continue no line: then each line is one of pip's.
    continued = "\\" in text
    options = has_requirement_options(text)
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
        split = split_options(line.strip()) if options else None
        if split is None:
            cleaned = clean_line(content)[0]
        else:
            # The requirement cleaned alone; its options, but the hashes of
            # its pin, after it.
            requirement, kept_options = split
            cleaned = clean_line(requirement)[0]
            cleaned = f"{cleaned} {kept_options}" if cleaned else ""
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

    def remember(self, path, status, began, data):
        """Keeps the bytes of the file `path` read from `began` (ns) on, with
        its os.stat_result `status`, for read_bytes(), when its times can tell a
        later change."""
        from .includes import SETTLED, signature

        # A file changed within the span of its times' steps before it was
        # read could change again with the same times.
        if max(status.st_mtime_ns, status.st_ctime_ns) < began - SETTLED:
            self.known[path] = (signature(status), data)

    @staticmethod
    def names_in(data):
        """What the file of bytes `data` names with -r and -c: [(line number, kind, path)]."""
        from .includes import names_in

        return names_in(data)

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
