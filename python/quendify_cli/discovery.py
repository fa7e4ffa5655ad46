"""Finding the files to clean: the project's root, .gitignore and excludes.

A directory is walked for the files its subcommand cleans; what .gitignore
files of the repository ignore is skipped, and so are the usual folders and
what the excludes name (gitignore-style patterns, relative to the project
root). Symbolic links to folders are not followed; a link to a file is
taken when its target lies inside the project, once. Only regular files are
taken from a folder: a FIFO, a socket or a device is passed over unopened
(reading one could wait for ever, or never end).
"""

import fnmatch
import os
import re

from .sourcefile import STDIN

DEFAULT_EXCLUDES = (".git/", ".venv/", "venv/", "build/", "dist/", "__pycache__/", ".tox/", ".nox/",
                    "node_modules/", "*.egg-info/")


def python_file(path):
    return path.endswith((".py", ".pyi"))


# The requirement files of a project, by their path below its root (with
# "/" between names): requirements*.txt and requirements*.in anywhere, and
# every .txt and .in file at any depth below a folder named requirements,
# requirements-* or requirements_*. The same names for pip-tools' .in files
# as for .txt ones: any other .in file (MANIFEST.in, Makefile.in,
# config.h.in) is another format. The pre-commit hook's `files:` is this.
REQUIREMENT_PATH = r"(^|/)requirements([^/]*\.(txt|in)|([-_][^/]*)?/([^/]+/)*[^/]+\.(txt|in))$"
# Of those, the constraints files, whose pins are their point: left alone
# where the walk finds them. The pre-commit hook's `exclude:` is this.
CONSTRAINTS_PATH = r"(^|/)constraints[^/]*\.(txt|in)$"
_requirement_path = re.compile(REQUIREMENT_PATH).search
_constraints_path = re.compile(CONSTRAINTS_PATH).search


def requirement_file(path):
    """`path`: below the root the walk is judged from, "/" between its names."""
    return path.endswith((".txt", ".in")) and _requirement_path(path) is not None


def requirement_files(root, project):
    """The test of the walk for requirement files below `root`. When
    `project` is false, `root` is only the common folder of the paths given
    (no repository or configuration above them): the names of the folders
    it is in are then part of the path, so that `requirements/` given on
    its own, or a folder below it, is searched as such."""
    if project:
        return requirement_file
    top = os.path.abspath(root).replace(os.sep, "/").strip("/")
    top = f"{top}/" if top else ""
    return lambda path: requirement_file(top + path)


def constraints_file(path):
    return _constraints_path(path.replace(os.sep, "/")) is not None


def common_folder(paths):
    folders = [os.path.abspath(path if os.path.isdir(path) else os.path.dirname(path) or ".")
               for path in paths if path != STDIN]
    return os.path.commonpath(folders) if folders else os.getcwd()


def is_repository_root(directory):
    return os.path.exists(os.path.join(directory, ".git")) or os.path.isdir(os.path.join(directory, ".hg"))


def repository_root(folder):
    """The nearest folder upward that holds .git or .hg, or None."""
    for directory in upward(folder):
        if is_repository_root(directory):
            return directory
    return None


def upward(folder):
    """`folder` (made absolute) and each folder above it, up to the root of the file system."""
    directory = os.path.abspath(folder)
    while True:
        yield directory
        parent = os.path.dirname(directory)
        if parent == directory:
            return
        directory = parent


class Gitignores:
    """The .gitignore files of a repository, each read once; a deeper one
    decides over those above it, as in git."""

    def __init__(self, root):
        self.root = root
        self.chains = {}  # folder -> [(folder with a .gitignore, its rules)], root first

    def chain(self, folder, listed=True):
        """The .gitignore files that judge the entries of `folder` (absolute);
        `listed` false when the caller has seen that it holds none."""
        if self.root is None or not (folder == self.root or folder.startswith(self.root + os.sep)):
            return []
        return self._chain(folder, listed)

    def _chain(self, folder, listed=True):
        if folder not in self.chains:
            parent = os.path.dirname(folder)
            above = [] if folder == self.root or parent == folder else self._chain(parent)
            rules = None
            if listed:
                try:
                    # git passes over a byte-order mark before the first pattern.
                    with open(os.path.join(folder, ".gitignore"), encoding="utf-8-sig",
                              errors="surrogateescape") as file:
                        rules = _gitignore_rules(file)
                except OSError:
                    pass
            self.chains[folder] = above + [(folder, rules)] if rules is not None else above
        return self.chains[folder]

    def ignored(self, path, is_folder, chain=None):
        """Whether git ignores `path` (absolute): its own folders are judged
        on their own as the walk reaches them. `chain`: that of its folder,
        when the caller has it."""
        if chain is None:
            chain = self.chain(os.path.dirname(path)) if path.startswith(f"{self.root}{os.sep}") else []
        verdict = None
        for folder, rules in chain:
            name = path[len(folder) + 1:].replace(os.sep, "/") + ("/" if is_folder else "")
            result = rules.check_file(name).include
            if result is not None:
                verdict = result
        return bool(verdict)


class Finder:
    """The files a subcommand cleans under the paths it is given: `wanted`
    (path -> bool) says which; the excludes are relative to `root`."""

    def __init__(self, wanted, root, excludes=DEFAULT_EXCLUDES, force_exclude=False, skipped=None):
        self.wanted, self.root, self.force_exclude = wanted, root, force_exclude
        self.skipped = skipped or _say_nothing  # (path, why) of what the walk passes over
        self.excludes = list(excludes)
        # A pattern "name/" (the usual folders) excludes every folder so
        # named, wherever it is: a test of the name says so as the patterns would.
        names = [pattern[:-1] for pattern in self.excludes if _folder_name(pattern)]
        self.folder_names = re.compile("|".join(map(fnmatch.translate, names))) if names else None
        others = [pattern for pattern in self.excludes if not _folder_name(pattern)]
        self.exclude_rules = _gitignore_rules(others, strict=True) if others else None
        self.gitignores = Gitignores(repository_root(self.root) or self.root)

    def excluded(self, path, is_folder):
        relative = os.path.relpath(path, self.root)
        if relative.startswith(os.pardir) or relative == os.curdir:
            return self.gitignores.ignored(path, is_folder)
        return self._excluded(relative.replace(os.sep, "/") + ("/" if is_folder else ""), path, is_folder)

    def files(self, paths):
        """(path to open, path to show) of each file, in the order given,
        folders walked in sorted order; found as they are asked for, so that
        they can be cleaned while the rest is looked for."""
        return ((path, shown) for path, shown, _ in self.files_and_real_paths(paths))

    def files_and_real_paths(self, paths):
        """(path to open, path to show, os.path.realpath of it) of each file
        as files() finds it (standard input's is None), the real path known
        from the walk without asking the system again."""
        seen = set()
        for given in paths:
            if given != STDIN and os.path.isdir(given):
                found = self._walk(given)
            elif given == STDIN or not (self.force_exclude and self.excluded_anywhere(given)):
                found = [(given, STDIN, None) if given == STDIN else
                         (given, _identity(given), os.path.realpath(given))]
            else:
                continue
            # A file reached twice (paths that overlap, a link) is cleaned
            # once: the same inode, or the same path once links are read.
            for path, identity, real in found:
                if identity not in seen and real not in seen:
                    seen.update((identity, real))
                    yield path, path, real

    def excluded_anywhere(self, path):
        """For --force-exclude: the file or one of its folders below the root is excluded."""
        absolute = os.path.abspath(path)
        if self.excluded(absolute, False):
            return True
        directory = os.path.dirname(absolute)
        while directory.startswith(self.root + os.sep):
            if self.excluded(directory, True):
                return True
            directory = os.path.dirname(directory)
        return False

    def _walk(self, top):
        """The wanted files under `top`, a folder's files before its subfolders, each sorted."""
        absolute = os.path.abspath(top)
        relative = os.path.relpath(absolute, self.root).replace(os.sep, "/")
        inside = not relative.startswith("..")
        # A file is known by its folder's device and the inode its entry
        # gives without a system call (a link to a file, by its target's),
        # and by its path with no link in it: the walk follows none, so
        # that is its folder's, and the inode is not asked to agree with
        # the one the system gives for a file named otherwise.
        try:
            device = os.stat(top).st_dev
        except OSError:
            return
        stack = [(os.path.normpath(top), absolute, "" if relative == "." else relative + "/", inside, device,
                  os.path.realpath(top))]
        wanted, folder_names, real_root = self.wanted, self.folder_names, None
        while stack:
            shown, directory, prefix, inside, device, real = stack.pop()
            try:
                with os.scandir(directory) as scanned:
                    entries = sorted(scanned, key=_name)
            except OSError:
                continue
            # What .gitignore files and the patterns say is looked up once a
            # folder; most folders have neither, and then only names count.
            chain = self.gitignores.chain(directory, any(entry.name == ".gitignore" for entry in entries)) \
                if inside else []
            judged = inside and (chain or self.exclude_rules is not None)
            start = "" if shown == os.curdir else shown if shown.endswith(os.sep) else shown + os.sep
            folders = []
            for entry in entries:
                name = entry.name
                path = start + name
                if entry.is_dir(follow_symlinks=False):
                    if not (inside and folder_names is not None and folder_names.match(name)) and not (
                            judged and self._judged(prefix + name + "/", entry.path, True, chain)):
                        try:
                            below = entry.stat(follow_symlinks=False).st_dev
                        except OSError:
                            continue
                        folders.append((path, entry.path, prefix + name + "/", inside, below, real + os.sep + name))
                    continue
                if not wanted(prefix + name) or (judged and self._judged(prefix + name, entry.path, False, chain)):
                    continue
                if entry.is_symlink():
                    real_root = real_root or os.path.realpath(self.root)
                    target = os.path.realpath(entry.path)
                    if not target.startswith(real_root + os.sep) or not os.path.exists(target):
                        continue
                    if not os.path.isfile(target):
                        self.skipped(path, "a link to what is not a regular file")
                        continue
                    yield path, _identity(path), target
                elif entry.is_file(follow_symlinks=False):
                    yield path, (device, entry.inode()), real + os.sep + name
                else:
                    self.skipped(path, "not a regular file")
            stack.extend(reversed(folders))

    def _excluded(self, relative, path, is_folder):
        """`relative`: to the root, with "/" between names and after a folder's."""
        if is_folder and self.folder_names is not None and self.folder_names.match(relative.rsplit("/", 2)[-2]):
            return True
        return self._judged(relative, path, is_folder)

    def _judged(self, relative, path, is_folder, chain=None):
        if self.exclude_rules is not None and self.exclude_rules.match_file(relative):
            return True
        return self.gitignores.ignored(path, is_folder, chain)


def _identity(path):
    """(device, inode) of the file at `path`, or the path itself where it
    cannot be looked at (it is reported when it is read)."""
    try:
        status = os.stat(path)
    except (OSError, ValueError):
        return path
    return status.st_dev, status.st_ino


def _say_nothing(path, why):
    pass


def _name(entry):
    return entry.name


def _folder_name(pattern):
    return pattern.endswith("/") and "/" not in pattern[:-1] and not pattern.startswith(("!", "\\")) \
        and "**" not in pattern


class BadPattern(ValueError):
    """An exclude pattern that git's rules cannot read."""

    def __init__(self, pattern):
        super().__init__(f"{pattern!r} is not a pattern of .gitignore's form")
        self.pattern = pattern


def _gitignore_rules(lines, strict=False):
    """The rules of the patterns `lines`. git passes over a line it cannot
    read, and so do these, unless `strict` (patterns given by the user: an
    error names the first such one)."""
    import warnings

    import pathspec  # slow to import, and most runs need no pattern of it

    lines = list(lines)
    with warnings.catch_warnings():
        # A "nested set" the regular expression module warns of is read as git reads it.
        warnings.simplefilter("ignore", FutureWarning)
        try:
            return pathspec.GitIgnoreSpec.from_lines(lines)
        except (ValueError, re.error):
            pass
        readable = []
        for line in lines:
            try:
                pathspec.GitIgnoreSpec.from_lines([line])
            except (ValueError, re.error):
                if strict:
                    raise BadPattern(line.rstrip("\r\n")) from None
                continue
            readable.append(line)
        return pathspec.GitIgnoreSpec.from_lines(readable)
