"""The `[tool.quendify]` table of pyproject.toml, found as black finds its own.

From the common folder of the paths given, upward: the first pyproject.toml
that holds a `[tool.quendify]` table, stopping at the repository's root
(a folder with .git or .hg). Paths in it are relative to its folder.
"""

import os

from .discovery import repository_root


class ConfigError(Exception):
    """A configuration file that cannot be used: exit status 2."""


def _string(value):
    return isinstance(value, str)


def _strings(value):
    return isinstance(value, list) and all(isinstance(item, str) for item in value)


def _module_table(value):
    return isinstance(value, dict)


# key: (test, what the value must be)
KEYS = {
    "package": (_string, "a string"),
    "modules": (_module_table, "a table of module = \"Class\""),
    "modules-file": (_string, "a string (a path)"),
    "modules-from-package": (_string, "a string (a path)"),
    "exclude": (_strings, "a list of strings"),
    "extend-exclude": (_strings, "a list of strings"),
    "stdlib": (lambda value: value in ("table", "running"), "\"table\" or \"running\""),
}
MODULE_SOURCES = ("modules", "modules-file", "modules-from-package")


class Config:
    def __init__(self, path=None, values=None):
        self.path = path  # the file read, if any
        self.values = {} if values is None else values

    @property
    def folder(self):
        return os.path.dirname(self.path) if self.path else None

    def get(self, key, default=None):
        return self.values.get(key, default)

    def path_value(self, key):
        """A path of the file, made relative to the folder the file is in."""
        value = self.values.get(key)
        return None if value is None else os.path.join(self.folder, value)

    def module_pairs(self):
        """The `modules` table as [module, class] pairs; dotted keys written
        unquoted (shapes.circle = "Circle") come as nested tables."""
        pairs = []

        def flatten(table, prefix):
            for key, value in table.items():
                name = f"{prefix}{key}"
                if isinstance(value, dict):
                    flatten(value, name + ".")
                elif isinstance(value, str):
                    pairs.append([name, value])
                else:
                    raise ConfigError(f"{self.path}: [tool.quendify] modules.{name}: expected a class name (a string)")

        flatten(self.values["modules"], "")
        return pairs


def _table(path, required):
    import tomllib

    try:
        with open(path, "rb") as file:
            document = tomllib.load(file)
    except OSError as error:
        raise ConfigError(f"{path}: cannot read: {error.strerror or error}") from None
    except tomllib.TOMLDecodeError as error:
        raise ConfigError(f"{path}: not valid TOML: {error}") from None
    tool = document.get("tool", {})
    table = tool.get("quendify") if isinstance(tool, dict) else None
    if table is None:
        if required:
            raise ConfigError(f"{path}: no [tool.quendify] table")
        return None
    if not isinstance(table, dict):
        raise ConfigError(f"{path}: tool.quendify must be a table")
    return table


def read(path, required=True):
    table = _table(path, required)
    if table is None:
        return None
    for key, value in table.items():
        if key not in KEYS:
            raise ConfigError(f"{path}: [tool.quendify] unknown key {key!r}; known: {', '.join(KEYS)}")
        test, expected = KEYS[key]
        if not test(value):
            raise ConfigError(f"{path}: [tool.quendify] {key}: expected {expected}, got {value!r}")
    given = [key for key in MODULE_SOURCES if key in table]
    if len(given) > 1:
        raise ConfigError(f"{path}: [tool.quendify] {' and '.join(given)} exclude each other")
    config = Config(os.path.abspath(path), dict(table))
    if "modules" in table:
        config.module_pairs()
    return config


def find(folder):
    """The configuration that applies to `folder`, or an empty one."""
    stop = repository_root(folder)
    directory = os.path.abspath(folder)
    while True:
        candidate = os.path.join(directory, "pyproject.toml")
        if os.path.isfile(candidate):
            found = read(candidate, required=False)
            if found is not None:
                return found
        parent = os.path.dirname(directory)
        if directory == stop or parent == directory:
            return Config()
        directory = parent
