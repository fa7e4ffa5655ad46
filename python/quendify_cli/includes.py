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
import time

from . import names
from .discovery import constraints_file
from .sourcefile import REQUIREMENT_BOMS, STDIN, FileError, decode_requirements, read_bytes

# As pip reads a line: a comment is a "#" at its start or after a blank;
# ${NAME} is the environment's NAME when that is set and not empty.
COMMENT = re.compile(r"(^|\s+)#.*$")
ENV_VAR = re.compile(r"\$\{([A-Z0-9_]+)\}")
URL = re.compile(r"^(?:(?:http|https|file):|[A-Za-z][A-Za-z0-9+.-]*://)")
# A quick look for an option that may name a file, before a file's lines are
# read: it begins a word, so its "-" follows no letter or digit (in
# "pytest-cov", "-c" does); quotes, backslashes and, where a line continues,
# its end may stand among its first characters (-'r', -\r, "-\<end>r" are
# -r to pip); or ${NAME} may become one. The look back comes after the "-",
# so that the search looks for that character alone, which is fast.
MAYBE = re.compile(r"""-(?<![A-Za-z0-9]-)[\\"'\s\x1c-\x1e]*-?[\\"'\s\x1c-\x1e]*[rc]|\$\{""")
# The same look at the bytes, before they are decoded: in the text of a file
# with no byte-order mark and no coding comment, which is UTF-8 (see
# decode_requirements), an ASCII character is its own byte and is no part of
# another, and the bytes of any other are all above 0x7f.
MAYBE_BYTES = re.compile(rb"""-(?<![A-Za-z0-9]-)[\\"'\s\x1c-\x1e\x80-\xff]*-?[\\"'\s\x1c-\x1e\x80-\xff]*[rc]|\$\{""")
BOMS = tuple(bom for bom, _ in REQUIREMENT_BOMS)
# What shlex reads otherwise than str.split() does, in an ASCII line: quotes,
# the backslash, and the blanks str.split() alone takes for blanks.
PLAIN_WORDS_BREAKER = re.compile(r"""['"\\\x0b\x0c\x1c-\x1f]""")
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
    words = words_of(line)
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


def words_of(line):
    """The words of an option line, as pip's shlex splits it (at blanks, where
    its quotes do not open or close)."""
    if line.isascii() and not PLAIN_WORDS_BREAKER.search(line):
        # As shlex splits a line with no quote, no backslash and no blank
        # but those it knows: at blanks alone.
        return line.split()
    try:
        return shlex.split(line)
    except ValueError:
        return line.split()


def named_files(text):
    """(line number, kind, path) of each line of `text` that names a file."""
    if not MAYBE.search(text):
        return
    lines = text.splitlines()
    index, count = 0, len(lines)
    while index < count:
        number, line = index + 1, lines[index]
        index += 1
        if line.endswith("\\") and not line.lstrip().startswith("#"):
            # pip joins it with the lines that follow it, each continued one without its backslash.
            parts = [line]
            while index < count and parts[-1].endswith("\\") and not parts[-1].lstrip().startswith("#"):
                parts.append(lines[index])
                index += 1
            line = "".join(part[:-1] for part in parts[:-1]) + parts[-1]
        if MAYBE.search(line):
            named = named_file(line)
            if named:
                yield (number, *named)


def may_name_files(data):
    """False when the requirement file `data` names no file, known from its
    bytes alone: most files need not be decoded and cut into lines for it."""
    return MAYBE_BYTES.search(data) is not None or data.startswith(BOMS) or b"coding" in data


class RealPaths:
    """os.path.realpath of the files of a run, each folder's resolved once:
    a file's real path is its folder's and its name, unless it is a link."""

    def __init__(self):
        self.folders = {}

    def __call__(self, path):
        folder, name = os.path.split(path)
        if name in ("", os.curdir, os.pardir) or os.path.islink(path):
            return os.path.realpath(path)
        real = self.folders.get(folder)
        if real is None:
            real = self.folders[folder] = os.path.realpath(folder)
        return os.path.join(real, name)


# The most bytes of the files read here that are kept for their clean.
KEPT = 32 << 20
# How long before it is read a file must have last changed for its times to
# tell any later change: a file system may keep them in steps of 2 s (FAT),
# or of a second (ext3, HFS+), whose times are then whole milliseconds. One
# whose times hold finer digits keeps them as the system's clock gives them,
# which moves on by a tick of a few milliseconds (10 ms at the coarsest
# Linux, 15.6 ms on Windows): SETTLED_FINE leaves a wide margin beyond it.
SETTLED = 2_000_000_000
SETTLED_FINE = 100_000_000


def settled(status, began):
    """Whether the times of a file read from `began` (ns) on, with the
    os.stat_result `status`, tell any change made to it since: it last
    changed longer before than the steps its times are kept in. A file
    changed within that span could change again with the same times."""
    step = SETTLED if status.st_mtime_ns % 1_000_000 == 0 or status.st_ctime_ns % 1_000_000 == 0 else \
        min(SETTLED, SETTLED_FINE)
    return max(status.st_mtime_ns, status.st_ctime_ns) < began - step


def signature(status):
    """What tells that a file is still as it was read: its identity, size
    and times (a write changes its change time, which no one can set)."""
    return status.st_dev, status.st_ino, status.st_size, status.st_mtime_ns, status.st_ctime_ns


class Files:
    """What gather() found: the files to clean, in order, and what to say."""

    def __init__(self):
        self.files = []  # (path, shown)
        self.said = []  # (where, why) of a failure, or (None, what -v says), in the order found
        self.read = {}  # path -> (its identity and times when read, the bytes read), up to KEPT bytes

    def failed(self, where, why):
        self.said.append((where, why))

    def note(self, text):
        self.said.append((None, text))


def names_in(data):
    """[(line number, kind, path)] of what the requirement file `data` names;
    empty when it cannot be decoded (it fails when it is cleaned)."""
    if not may_name_files(data):
        return []
    try:
        return list(named_files(decode_requirements(data).text))
    except FileError:
        return []


class Includes:
    """The order in which a run's files are cleaned and what is said of their
    includes, from what each file names: gather() reads the files itself, a
    pool's workers read them and report it. What a file names depends on its
    bytes alone; where it leads, on the path and name it is reached by."""

    def __init__(self, repository, named=(), excluded=None):
        self.real_repository = os.path.realpath(repository)
        self.named = {os.path.normpath(path) for path in named}
        self.excluded = excluded
        self.real_path = RealPaths()
        self.checked = {}  # an included path -> why it is not cleaned ("outside", "missing", "excluded") or None
        # Asked of each file both while the files are read and when they are put in order.
        self.alone = {}
        self.targets = {}

    def left_alone(self, path):
        """Whether the walk's file `path` is a constraints file by its name
        (one named on the command line never is)."""
        alone = self.alone.get(path)
        if alone is None:
            # Most names do not hold the word its test looks for.
            alone = self.alone[path] = "constraints" in path and constraints_file(path) and \
                os.path.normpath(path) not in self.named
        return alone

    def target(self, path, shown, value):
        """(path, shown, real path) of the file `value` named in `path` (shown as `shown`)."""
        key = path, shown, value
        target = self.targets.get(key)
        if target is None:
            joined = os.path.join(os.path.dirname(path), value)
            target = self.targets[key] = (joined, os.path.normpath(os.path.join(os.path.dirname(shown), value)),
                                          self.real_path(joined))
        return target

    def problem(self, target, real):
        """Why the included file `target` is not cleaned, or None."""
        try:
            return self.checked[target]
        except KeyError:
            pass
        if not (real == self.real_repository or real.startswith(self.real_repository + os.sep)):
            problem = "outside"
        elif not os.path.exists(target):
            problem = "missing"
        elif self.excluded is not None and self.excluded(target):
            problem = "excluded"
        else:
            problem = None
        self.checked[target] = problem
        return problem

    def to_read(self, path, shown, named):
        """(path, shown, real path) of each file that `named`, what the file
        `path` names, may lead to: those a run may clean, to be read."""
        for number, kind, value in named:
            if kind == "requirement" and not URL.match(value):
                target, target_shown, real = self.target(path, shown, value)
                if self.problem(target, real) is None:
                    yield target, target_shown, real

    def order(self, found, names_of, result=None):
        """Files(...) of the walk's `found` [(path, shown, real path)] and
        what they include: each file once, right after the file that first
        names it, depth first. `names_of(path, shown, real)`: what the file
        names, None for a file not read (not a regular one, unreadable)."""
        result = Files() if result is None else result
        seen, constraints, order = set(), set(), []

        def visit(path, shown, real):
            pending = [(path, shown, real)]
            while pending:
                path, shown, real = pending.pop()
                order.append((path, shown, real))
                named = names_of(path, shown, real) if path != STDIN else None
                if not named:
                    continue
                includes = []
                for number, kind, value in named:
                    where = f"{names.shown(shown)}:{number}"
                    if URL.match(value):
                        result.note(f"{where}: {names.shown(value)} not followed (a URL)")
                        continue
                    target, target_shown, real = self.target(path, shown, value)
                    if kind == "constraint":
                        constraints.add(real)
                        result.note(f"{where}: constraints file {names.shown(target_shown)} left alone")
                        continue
                    if real in seen:
                        continue
                    problem = self.problem(target, real)
                    if problem == "outside":
                        result.failed(where, f"included file {names.shown(target_shown)} is outside the repository")
                    elif problem == "missing":
                        result.failed(where, f"included file {names.shown(target_shown)} does not exist")
                    elif problem == "excluded":
                        result.note(f"{where}: included file {names.shown(target_shown)} excluded")
                    else:
                        seen.add(real)
                        includes.append((target, target_shown, real))
                pending.extend(reversed(includes))

        for path, shown, real in found:
            if self.left_alone(path):
                result.note(f"left {names.shown(shown)} alone: a constraints file")
                continue
            if real is None:  # standard input
                real = os.path.realpath(path)
            if real in seen:
                continue
            seen.add(real)
            visit(path, shown, real)
        result.files = [(path, shown) for path, shown, real in order if real not in constraints]
        return result


def gather(found, repository, named=(), follow=True, excluded=None, limit=None):
    """The files to clean of `found` [(path, shown, real path)] from the walk and the
    command line (`named`: the paths given as files there), with their
    includes when `follow`. `repository`: the folder no include may leave;
    `excluded(path)`: whether the excludes skip an included file; `limit`:
    the most bytes a file may hold. Only regular files are read for their
    includes: a pipe's content is read once, when it is cleaned."""
    result = Files()
    includes = Includes(repository, named, excluded)
    if not follow:
        for path, shown, real in found:
            if includes.left_alone(path):
                result.note(f"left {names.shown(shown)} alone: a constraints file")
            else:
                # The walk reaches each file once; only includes could again.
                result.files.append((path, shown))
        return result
    kept = [0]  # bytes of result.read

    def names_of(path, shown, real):
        try:
            began = time.time_ns()
            data, status = read_bytes(path, limit, regular_only=True, with_status=True)
        except FileError:
            return None  # said when the file is cleaned
        if kept[0] + len(data) <= KEPT and settled(status, began):
            # For the clean, which need not read it again while it is the same file.
            kept[0] += len(data)
            result.read[path] = (signature(status), data)
        return names_in(data)

    return includes.order(found, names_of, result)
