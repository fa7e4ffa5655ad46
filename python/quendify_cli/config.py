"""The `[tool.quendify]` table of pyproject.toml, found as black finds its own.

From the common folder of the paths given, upward: the first pyproject.toml
that holds a `[tool.quendify]` table, stopping at the repository's root
(a folder with .git or .hg). Paths in it are relative to its folder.

A file that cannot be read as TOML stops the run with a message that names
it, whether or not it holds the table (it cannot be told): running with
the wrong configuration could rewrite what it excludes.
"""

import os

from .discovery import is_repository_root, upward
from .names import shown
from .sourcefile import FileError, parse_size, read_bytes


class ConfigError(Exception):
    """A configuration file that cannot be used: exit status 2."""


def _string(value):
    return isinstance(value, str)


def _strings(value):
    return isinstance(value, list) and all(isinstance(item, str) for item in value)


def _module_table(value):
    return isinstance(value, dict)


def _size(value):
    if isinstance(value, bool):
        return False
    if isinstance(value, int):
        return value >= 0
    try:
        return isinstance(value, str) and parse_size(value) >= 0
    except ValueError:
        return False


def _shown(value):
    """A value in a message: short, and never the recursion of a deep one."""
    import reprlib

    return reprlib.repr(value)


# key: (test, what the value must be)
KEYS = {
    "package": (_string, "a string"),
    "modules": (_module_table, "a table of module = \"Class\""),
    "modules-file": (_string, "a string (a path)"),
    "modules-from-package": (_string, "a string (a path)"),
    "exclude": (_strings, "a list of strings"),
    "extend-exclude": (_strings, "a list of strings"),
    "stdlib": (lambda value: value in ("table", "running"), "\"table\" or \"running\""),
    "fsync": (lambda value: isinstance(value, bool), "true or false"),
    "max-file-size": (_size, "a size in bytes (a whole number, or a string such as \"64M\")"),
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
        value = self.values.get(key, default)
        if key == "max-file-size" and isinstance(value, str):
            return parse_size(value)
        return value

    def path_value(self, key):
        """A path of the file, made relative to the folder the file is in."""
        value = self.values.get(key)
        return None if value is None else os.path.join(self.folder, value)

    def module_pairs(self):
        """The `modules` table as [module, class] pairs; dotted keys written
        unquoted (shapes.circle = "Circle") come as nested tables."""
        pairs = []
        # Without recursion: a dotted key may be thousands of names deep.
        tables = [("", iter(self.values["modules"].items()))]
        while tables:
            prefix, items = tables[-1]
            key, value = next(items, (None, None))
            if key is None:
                tables.pop()
            elif isinstance(value, dict):
                tables.append((f"{prefix}{key}.", iter(value.items())))
            elif isinstance(value, str):
                pairs.append([f"{prefix}{key}", value])
            else:
                raise ConfigError(f"{shown(self.path)}: [tool.quendify] modules.{prefix}{key}: expected a class name "
                                  f"(a string), got {_shown(value)}")
        return pairs


def _table(path, required):
    import tomllib

    try:
        data = read_bytes(path)
        document = tomllib.loads(data.decode("utf-8"))
    except FileError as error:
        raise ConfigError(f"{shown(path)}: {error}") from None
    except UnicodeDecodeError as error:
        raise ConfigError(f"{shown(path)}: not valid UTF-8 (byte 0x{data[error.start]:02x} at offset {error.start})") from None
    except tomllib.TOMLDecodeError as error:
        raise ConfigError(f"{shown(path)}: not valid TOML: {error}") from None
    except (RecursionError, MemoryError):
        raise ConfigError(f"{shown(path)}: not read: its tables or arrays are nested too deeply") from None
    tool = document.get("tool", {})
    table = tool.get("quendify") if isinstance(tool, dict) else None
    if table is None:
        if required:
            raise ConfigError(f"{shown(path)}: no [tool.quendify] table")
        return None
    if not isinstance(table, dict):
        raise ConfigError(f"{shown(path)}: tool.quendify must be a table")
    return table


def read(path, required=True):
    table = _table(path, required)
    if table is None:
        return None
    for key, value in table.items():
        if key not in KEYS:
            raise ConfigError(f"{shown(path)}: [tool.quendify] unknown key {key!r}; known: {', '.join(KEYS)}")
        test, expected = KEYS[key]
        if not test(value):
            raise ConfigError(f"{shown(path)}: [tool.quendify] {key}: expected {expected}, got {_shown(value)}")
    given = [key for key in MODULE_SOURCES if key in table]
    if len(given) > 1:
        raise ConfigError(f"{shown(path)}: [tool.quendify] {' and '.join(given)} exclude each other")
    config = Config(os.path.abspath(path), dict(table))
    if "modules" in table:
        config.module_pairs()
    return config


def find(folder):
    """The configuration that applies to `folder`, or an empty one."""
    for directory in upward(folder):
        candidate = os.path.join(directory, "pyproject.toml")
        if os.path.isfile(candidate):
            found = read(candidate, required=False)
            if found is not None:
                return found
        if is_repository_root(directory):
            break
    return Config()
