"""Finding the files to clean: the project's root, .gitignore and excludes.

A directory is walked for the files its subcommand cleans; what .gitignore
files of the repository ignore is skipped, and so are the usual folders and
what the excludes name (gitignore-style patterns, relative to the project
root). Symbolic links to folders are not followed; a link to a file is
taken when its target lies inside the project, once.
"""

import fnmatch
import os
from dataclasses import dataclass, field

import pathspec

from .sourcefile import STDIN

DEFAULT_EXCLUDES = (".git/", ".venv/", "venv/", "build/", "dist/", "__pycache__/", ".tox/", ".nox/",
                    "node_modules/", "*.egg-info/")


def python_file(path):
    return path.endswith((".py", ".pyi"))


def requirement_file(path):
    # The same names for pip-tools' .in files as for .txt ones: any other
    # .in file (MANIFEST.in, Makefile.in, config.h.in) is another format.
    folder, name = os.path.split(path)
    if not name.endswith((".txt", ".in")):
        return False
    return fnmatch.fnmatchcase(name, "requirements*") or os.path.basename(folder) == "requirements"


def common_folder(paths):
    folders = [os.path.abspath(path if os.path.isdir(path) else os.path.dirname(path) or ".")
               for path in paths if path != STDIN]
    return os.path.commonpath(folders) if folders else os.getcwd()


def repository_root(folder):
    """The nearest folder upward that holds .git or .hg, or None."""
    for directory in _upward(folder):
        if os.path.exists(os.path.join(directory, ".git")) or os.path.isdir(os.path.join(directory, ".hg")):
            return directory
    return None


def _upward(folder):
    directory = os.path.abspath(folder)
    while True:
        yield directory
        parent = os.path.dirname(directory)
        if parent == directory:
            return
        directory = parent


class Gitignores:
    """The .gitignore files of a repository, read once each, deepest first in force."""

    def __init__(self, root):
        self.root = root
        self.specs = {}

    def _spec(self, directory):
        if directory not in self.specs:
            try:
                with open(os.path.join(directory, ".gitignore"), encoding="utf-8", errors="surrogateescape") as file:
                    self.specs[directory] = pathspec.GitIgnoreSpec.from_lines(file)
            except OSError:
                self.specs[directory] = None
        return self.specs[directory]

    def ignored(self, path, is_folder):
        """Whether git ignores `path` (absolute), judged by the .gitignore files
        from the root down to its folder; its parent folders are judged on
        their own as the walk reaches them."""
        if self.root is None:
            return False
        relative = os.path.relpath(path, self.root)
        if relative.startswith(os.pardir):
            return False
        parts = relative.split(os.sep)
        verdict = None
        directory = self.root
        for depth in range(len(parts)):
            spec = self._spec(directory)
            if spec is not None:
                name = "/".join(parts[depth:]) + ("/" if is_folder else "")
                result = spec.check_file(name).include
                if result is not None:
                    verdict = result
            directory = os.path.join(directory, parts[depth])
        return bool(verdict)


@dataclass
class Finder:
    """The files a subcommand cleans under the paths it is given."""

    wanted: object  # path -> bool
    root: str  # the excludes are relative to it
    excludes: list = field(default_factory=lambda: list(DEFAULT_EXCLUDES))
    force_exclude: bool = False

    def __post_init__(self):
        self.exclude_spec = pathspec.GitIgnoreSpec.from_lines(self.excludes)
        self.gitignores = Gitignores(repository_root(self.root) or self.root)

    def excluded(self, path, is_folder):
        relative = os.path.relpath(path, self.root)
        if not relative.startswith(os.pardir) and relative != os.curdir:
            if self.exclude_spec.match_file(relative.replace(os.sep, "/") + ("/" if is_folder else "")):
                return True
        return self.gitignores.ignored(path, is_folder)

    def files(self, paths):
        """[(path to open, path to show)] in the order given, folders walked in sorted order."""
        found, seen = [], set()

        def add(path, shown):
            real = path if path == STDIN else os.path.realpath(path)
            if real not in seen:
                seen.add(real)
                found.append((path, shown))

        for given in paths:
            if given != STDIN and os.path.isdir(given):
                for path in self._walk(given):
                    add(path, path)
            elif given == STDIN or not (self.force_exclude and self._excluded_anywhere(given)):
                add(given, given)
        return found

    def _excluded_anywhere(self, path):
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
        real_root = os.path.realpath(self.root)
        for directory, folders, names in os.walk(top):
            absolute = os.path.abspath(directory)
            folders[:] = sorted(name for name in folders
                                if not os.path.islink(os.path.join(directory, name))
                                and not self.excluded(os.path.join(absolute, name), True))
            for name in sorted(names):
                path = os.path.join(directory, name)
                if not self.wanted(path) or self.excluded(os.path.join(absolute, name), False):
                    continue
                if os.path.islink(path):
                    target = os.path.realpath(path)
                    if not (os.path.isfile(target) and target.startswith(real_root + os.sep)):
                        continue
                yield os.path.normpath(path)
