"""The files a requirement run cleans: those found, and those they include.

A requirement file names others on option lines, as pip reads them:
`-r FILE` / `--requirement FILE` includes one, whose requirements are the
file's own, so it is cleaned too; `-c FILE` / `--constraint FILE` names a
constraints file, whose pins are its point, so it is left alone, and so is
a constraints*.txt or constraints*.in that the walk finds. A path is
relative to the file that names it, after pip's `${VAR}` expansion; a URL
is never fetched. Each file is cleaned once, an include right after the
file that first names it; an include that is missing or lies outside the
repository is reported (and the run goes on), one that the excludes match
is skipped under --force-exclude, as a file named on the command line is.
"""

import os
import re
import shlex

from .discovery import constraints_file
from .requirement_file import logical_lines
from .sourcefile import STDIN, FileError, decode_requirements, read_bytes

# As pip reads a line: a comment is a "#" at its start or after a blank;
# ${NAME} is the environment's NAME when that is set and not empty.
COMMENT = re.compile(r"(^|\s+)#.*$")
ENV_VAR = re.compile(r"\$\{([A-Z0-9_]+)\}")
URL = re.compile(r"^(?:(?:http|https|file):|[A-Za-z][A-Za-z0-9+.-]*://)")
# A quick look for an option that may name a file, before a file's lines are read.
MAYBE = re.compile(r"-(?:r|c|-requirement|-constraint)")
OPTIONS = (("-r", "--requirement", "requirement"), ("-c", "--constraint", "constraint"))


def named_file(line):
    """("requirement" or "constraint", path) of a logical line that names a
    file, or None. As pip: only a line of options does (on a requirement's
    line they are the requirement's), and of several, the first -r, else
    the first -c."""
    line = COMMENT.sub("", line).strip()
    if not line.startswith("-"):
        return None
    for variable in ENV_VAR.findall(line):
        value = os.environ.get(variable)
        if value:
            line = line.replace(f"${{{variable}}}", value)
    try:
        words = shlex.split(line)
    except ValueError:
        words = line.split()
    found = {}
    for index, word in enumerate(words):
        for short, long, kind in OPTIONS:
            if word in (short, long):
                value = words[index + 1] if index + 1 < len(words) else None
            elif word.startswith(long + "="):
                value = word[len(long) + 1:]
            elif word.startswith(short) and not word.startswith("--"):
                value = word[len(short):]  # "-rbase.txt", as optparse reads it
            else:
                continue
            if value:
                found.setdefault(kind, value)
    for kind in ("requirement", "constraint"):
        if kind in found:
            return kind, found[kind]
    return None


def named_files(text):
    """(line number, kind, path) of each line of `text` that names a file."""
    if not MAYBE.search(text):
        return
    number = 1
    for group in logical_lines(text):
        line = "".join(content[:-1] for content, _ in group[:-1]) + group[-1][0]
        if MAYBE.search(line):
            named = named_file(line)
            if named:
                yield (number, *named)
        number += len(group)


class Files:
    """What gather() found: the files to clean, in order, and what to say."""

    def __init__(self):
        self.files = []  # (path, shown)
        self.said = []  # (where, why) of a failure, or (None, what -v says), in the order found

    def failed(self, where, why):
        self.said.append((where, why))

    def note(self, text):
        self.said.append((None, text))


def gather(found, repository, named=(), follow=True, excluded=None, limit=None):
    """The files to clean of `found` [(path, shown)] from the walk and the
    command line (`named`: the paths given as files there), with their
    includes when `follow`. `repository`: the folder no include may leave;
    `excluded(path)`: whether the excludes skip an included file; `limit`:
    the most bytes a file may hold. Only regular files are read for their
    includes: a pipe's content is read once, when it is cleaned."""
    result = Files()
    real_repository = os.path.realpath(repository)
    seen, constraints, order = set(), set(), []

    def visit(path, shown, real):
        pending = [(path, shown, real)]
        while pending:
            path, shown, real = pending.pop()
            order.append((path, shown, real))
            if not follow or path == STDIN:
                continue
            try:
                text = decode_requirements(read_bytes(path, limit, regular_only=True)).text
            except FileError:
                continue  # said when the file is cleaned
            includes = []
            for number, kind, value in named_files(text):
                where = f"{shown}:{number}"
                if URL.match(value):
                    result.note(f"{where}: {value} not followed (a URL)")
                    continue
                target = os.path.join(os.path.dirname(path), value)
                target_shown = os.path.normpath(os.path.join(os.path.dirname(shown), value))
                real = os.path.realpath(target)
                if kind == "constraint":
                    constraints.add(real)
                    result.note(f"{where}: constraints file {target_shown} left alone")
                    continue
                if real in seen:
                    continue
                if not (real == real_repository or real.startswith(real_repository + os.sep)):
                    result.failed(where, f"included file {target_shown} is outside the repository")
                elif not os.path.exists(target):
                    result.failed(where, f"included file {target_shown} does not exist")
                elif excluded is not None and excluded(target):
                    result.note(f"{where}: included file {target_shown} excluded")
                else:
                    seen.add(real)
                    includes.append((target, target_shown, real))
            pending.extend(reversed(includes))

    named = {os.path.normpath(path) for path in named}
    for path, shown in found:
        if os.path.normpath(path) not in named and constraints_file(path):
            result.note(f"left {shown} alone: a constraints file")
            continue
        if not follow:
            # The walk reaches each file once; only includes could again.
            result.files.append((path, shown))
            continue
        real = os.path.realpath(path)
        if real in seen:
            continue
        seen.add(real)
        visit(path, shown, real)
    if follow:
        result.files = [(path, shown) for path, shown, real in order if real not in constraints]
    return result
