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
next. So the logical lines of a file, each trimmed (a continued one with
its backslashes and line feeds), are cleaned in one call: each gives at
most one line of the result, in order, and when the result has as many
lines as were given, each is its line's. When it has fewer, the lines
dropped are guessed and then made sure of by one more call, or else each
half is cleaned again. A line that ends in a backslash once trimmed would
continue into the next one given with it: it is cleaned alone. A file that
continues no line and is laid out plainly (each line ends in "\\n", with no
blank at either end), as most are, is written from the result as it comes.

A pin's --hash options name files of the pinned version only, so they go
with it: they are counted, for the summary to say so.
The other options pip reads after a requirement (--config-settings or -C,
--global-option, --install-option) belong to the requirement itself: the
requirement is cleaned without them, and they follow it as written.
"""

import operator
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
    cleaned = _clean_uniform(clean_lines, text)
    return cleaned if cleaned is not None else _clean_logical(clean_lines, text)


# Where a file's lines all end alike, in "\\n" or "\\r\\n" (as nearly all do),
# pip's logical lines are its text cut at every end that no backslash comes
# before: each such end stands in for a while as CONTINUED, which no line
# cleaned so holds.
OTHER_ASCII_BOUNDARIES = ("\x0b", "\x0c", "\x1c", "\x1d", "\x1e")
OTHER_BOUNDARIES = (*OTHER_ASCII_BOUNDARIES, "\x85", "\u2028", "\u2029")
CONTINUED = "\x01"


def _clean_uniform(clean_lines, text):
    """Cleaned(...) of `text` when its lines all end in "\\n", or all in
    "\\r\\n", and no requirement holds options of its own, nor a comment a
    backslash at its end (it would not continue), nor the text a NUL or
    CONTINUED; else None."""
    end = "\r\n" if "\r" in text else "\n"
    if end == "\r\n" and not text.count("\r") == text.count("\n") == text.count("\r\n"):
        return None
    if any(boundary in text for boundary in (OTHER_ASCII_BOUNDARIES if text.isascii() else OTHER_BOUNDARIES)) or \
            "\x00" in text or CONTINUED in text or has_requirement_options(text) or \
            text.endswith("\\"):
        return None  # the last, a continued line, would continue into nothing
    continued = "\\" + CONTINUED
    if "\\" + end in text:
        if text.endswith("\\" + end):
            return None
        logical = text.replace("\\" + end, continued).split(end)
        for line in [line for line in logical if CONTINUED in line]:
            # A blank line last, which the trimming would take, is left to
            # the reading line by line; so is a comment, which never continues.
            if line.rstrip()[-1] == CONTINUED or "#" in line and any(
                    part.lstrip().startswith("#") for part in line.split(CONTINUED)[:-1]):
                return None
    else:
        logical = text.split(end)
    final = text.endswith(end)
    if final:
        logical.pop()  # what follows the last end
    hashes = 0

    def changed(line, cleaned):
        """How the logical line `line`, cleaned to `cleaned`, is written."""
        nonlocal hashes
        joined = line.replace(continued, "") if CONTINUED in line else line
        # Most changed lines differ in their last character already.
        if cleaned.rstrip()[-1:] == joined.rstrip()[-1:] and (
                cleaned == joined.strip() or "".join(cleaned.split()) == "".join(joined.split())):
            return line.replace(CONTINUED, end)
        if "--hash" in joined:
            hashes += _hashes(joined) - (_hashes(cleaned) if "--hash" in cleaned else 0)
        return line[:len(line) - len(line.lstrip())] + cleaned if line[0].isspace() else cleaned

    results = _clean_each(clean_lines, list(map(str.strip, logical)), CONTINUED)
    kept = [line if cleaned == line else changed(line, cleaned) for line, cleaned in zip(logical, results) if cleaned]
    if kept and not final:
        # The last line kept ends the file, which ends in none.
        kept[-1] = kept[-1].rstrip("\r\n")
    new_text = end.join(kept)
    return Cleaned(new_text + end if kept and final else new_text, hashes)


# A line put between the lines cleaned together, which the cleaner keeps as
# it is (a comment) and no line of a file can begin the same way (no text
# cleaned so holds a NUL): where each line's result begins is then known.
SEPARATOR = "#\x00"
AFTER_THE_FIRST = operator.itemgetter(slice(1, None))


def _clean_separated(clean_lines, lines, continued=None):
    """What the cleaner makes of each of `lines` (trimmed, none empty, none
    ending in a backslash, no NUL in any) on its own, cleaned in one call
    with a separator line between each two; None where the separators did
    not all come back. `continued`: what stands for the line feed after
    each backslash that continues a line."""
    given = f"\n{SEPARATOR}\n".join(lines)
    if continued is not None:
        given = given.replace(continued, "\n")
    results = ("\n" + clean_lines(given)[0]).split("\n" + SEPARATOR)
    if len(results) != len(lines):
        return None  # the cleaner was told to drop the separator too
    # Each is "\n" and the line's result, or nothing for a line dropped.
    return list(map(AFTER_THE_FIRST, results))


def _clean_each(clean_lines, given, continued=None):
    """What the cleaner makes of each of `given` (trimmed logical lines, the
    continued ones with their backslashes and line feeds, or `continued` in
    place of each of those line feeds) on its own."""
    together = list(filter(None, given))  # a blank line gives nothing
    # One that ends in a backslash would continue into the next line given
    # with it; alone, it continues into nothing.
    if continued is None:
        alone = any(line[-1] == "\\" for line in together)
    else:
        alone = "\\\n" in "\n".join(together) + "\n"
    if len(together) == len(given) and not alone:
        places = None
    else:
        results = [""] * len(given)
        places = []
        for place, line in enumerate(given):
            if not line:
                continue
            if alone and line[-1] == "\\":
                results[place] = clean_lines(line if continued is None else line.replace(continued, "\n"))[0]
            else:
                places.append(place)
        together = [given[place] for place in places]
    if not together:
        return results if places is not None else []
    cleaned = _clean_separated(clean_lines, together, continued) \
        if continued is not None or "\x00" not in "".join(together) else None
    if cleaned is None:
        if continued is not None:
            together = [line.replace(continued, "\n") for line in together]
        cleaned = _clean_together(clean_lines, together)
    if places is None:
        return cleaned
    for place, result in zip(places, cleaned):
        results[place] = result
    return results


def _clean_logical(clean_lines, text):
    """Cleaned(...) of `text`, each of pip's logical lines written from what
    the cleaner makes of it alone; the lines are cleaned together."""
    lines = text.splitlines(keepends=True)
    contents = text.splitlines()
    count = len(contents)
    # The continued lines, each (its first physical line, its last): a line
    # that continues takes the next, and so on while the last one taken
    # continues. Where none does, every line is one of pip's.
    groups = []
    if "\\" in text:
        continuing = {index for index, content in enumerate(contents) if content[-1:] == "\\" and continues(content)}
        last = -1
        for index in sorted(continuing):
            if index > last:
                last = index + 1
                while last in continuing:
                    last += 1
                groups.append((index, min(last, count - 1)))
    # What the cleaner is given of each logical line, trimmed: a continued
    # one with its backslashes and line feeds, which the cleaner joins
    # itself, as pip does.
    given, start = [], 0
    for first, last in groups:
        given += map(str.strip, contents[start:first])
        given.append("\n".join(contents[first:last + 1]).strip())
        start = last + 1
    given += map(str.strip, contents[start:])
    own_options = {}  # logical line -> the requirement's own options
    if has_requirement_options(text):
        for place, line in enumerate(_pip_lines(contents, groups)):
            split = split_options(line.strip())
            if split is not None:
                # The requirement cleaned alone; its options, but the hashes
                # of its pin, after it.
                given[place] = split[0].strip()
                own_options[place] = split[1]
    results = _clean_each(clean_lines, given)
    kept = []  # each line written, with its end
    hashes = 0
    place = start = 0
    for first, last in [*groups, (count, count)]:
        # The lines of one physical line each, then one continued line.
        for written, line, cleaned in zip(lines[start:first], contents[start:first], results[place:]):
            if own_options and place in own_options and cleaned:
                cleaned = f"{cleaned} {own_options[place]}"
            place += 1
            if not cleaned:
                continue
            if cleaned == line or _only_blanks_differ(cleaned, line):
                kept.append(written)
                continue
            kept.append(line[:len(line) - len(line.lstrip())] + cleaned + written[len(line):])
            if "--hash" in line:
                hashes += _hashes(line) - _hashes(cleaned)
        if first == count:
            break
        start = last + 1
        cleaned = results[place]
        if own_options and place in own_options and cleaned:
            cleaned = f"{cleaned} {own_options[place]}"
        place += 1
        if not cleaned:
            continue
        line = joined(list(zip(contents[first:last + 1], lines[first:last + 1])))
        if cleaned == line or _only_blanks_differ(cleaned, line):
            kept.append("".join(lines[first:start]))
            continue
        head = contents[first]
        kept.append(head[:len(head) - len(head.lstrip())] + cleaned + lines[last][len(contents[last]):])
        if "--hash" in line:
            hashes += _hashes(line) - _hashes(cleaned)
    if kept and not text.endswith(tuple(LINE_BOUNDARIES)):
        # The last line kept ends the file, which ends in none.
        kept[-1] = kept[-1].rstrip(LINE_BOUNDARIES)
    return Cleaned("".join(kept), hashes)


def _only_blanks_differ(cleaned, line):
    """Whether the cleaned line `cleaned` is pip's `line` but for blanks."""
    # Most changed lines differ in their last character already.
    return cleaned.rstrip()[-1:] == line.rstrip()[-1:] and (
        cleaned == line.strip() or "".join(cleaned.split()) == "".join(line.split()))


def _pip_lines(contents, groups):
    """pip's logical lines of the physical lines `contents`, `groups` continued."""
    start = 0
    for first, last in groups:
        yield from contents[start:first]
        yield joined([(content, None) for content in contents[first:last + 1]])
        start = last + 1
    yield from contents[start:]


def clean_text(text):
    return clean(text).text


class RequirementsJob:
    __slots__ = ("stdlib", "known", "statuses")

    def __init__(self, stdlib="table"):
        self.stdlib = stdlib  # or "running": this interpreter's sys.stdlib_module_names
        # path -> (signature, bytes) of files read already (for their includes).
        self.known = {}
        # path -> os.lstat() of a file whose known bytes were taken for it to
        # be written: the write need not ask again.
        self.statuses = {}

    def read_bytes(self, path, limit=None, regular_only=False):
        """The file's bytes, as sourcefile.read_bytes reads them; those read
        already while the file has stayed the same file, with the same size
        and times."""
        known = self.known.pop(path, None)
        if known is not None:
            try:
                status = os.lstat(path)
                linked = stat.S_ISLNK(status.st_mode)
                if linked:
                    status = os.stat(path)
            except OSError:
                status = None
            if status is not None and stat.S_ISREG(status.st_mode) and _signature(status) == known[0] and \
                    len(known[1]) <= (DEFAULT_MAX_SIZE if limit is None else limit):
                if regular_only and not linked:
                    self.statuses[path] = status
                return known[1]
        return read_bytes(path, limit, regular_only)

    def remember(self, path, status, began, data):
        """Keeps the bytes of the file `path` read from `began` (ns) on, with
        its os.stat_result `status`, for read_bytes(), when its times can tell a
        later change."""
        from .includes import settled, signature

        if settled(status, began):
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


def _signature(status):
    """includes.signature(status); its module is not needed where no file is read for its includes."""
    global _signature
    from .includes import signature

    _signature = signature
    return signature(status)


def rewrite(data):
    """(decoded file, new text, new content, hashes dropped) of the
    requirement file `data`, or None when nothing changes."""
    decoded = decode_requirements(data)
    cleaned = clean(decoded.text)
    new_data = decoded.encode(cleaned.text)
    return None if new_data == data else (decoded, cleaned.text, new_data, cleaned.hashes)
