"""Module lists: [module, class] pairs from the command line, a JSON file or
pyproject.toml, checked before use."""

import json
import keyword

import quendify

from .names import shown
from .sourcefile import FileError, read_bytes


class InputError(Exception):
    """A module list that cannot be used as given: exit status 2."""


def parse_pair(text):
    parts = text.split(":")
    if len(parts) != 2:
        raise InputError(f"{text!r}: expected MODULE:CLASS")
    return parts


def load_json(path):
    """The pairs of a JSON file: a list of [module, class] lists of two strings."""
    name = shown(path)
    try:
        text = read_bytes(path).decode("utf-8")
    except FileError as error:
        raise InputError(f"{name}: {error}") from None
    except UnicodeDecodeError as error:
        raise InputError(f"{name}: not valid UTF-8 (at offset {error.start})") from None
    try:
        value = json.loads(text)
    except json.JSONDecodeError as error:
        raise InputError(f"{name}: not valid JSON: {error}") from None
    except RecursionError:
        raise InputError(f"{name}: not read: its arrays or objects are nested too deeply") from None
    if not isinstance(value, list):
        raise InputError(f"{name}: expected a JSON list of [module, class] pairs, got {_kind(value)}")
    for index, pair in enumerate(value):
        if not (isinstance(pair, list) and len(pair) == 2 and all(isinstance(part, str) for part in pair)):
            raise InputError(f"{name}: item {index}: expected a [module, class] pair of two strings, "
                             f"got {json.dumps(pair)}")
    return value


def _kind(value):
    return {dict: "an object", str: "a string", bool: "a boolean", type(None): "null"}.get(type(value), "a number")


def is_name(text):
    return text.isidentifier() and not keyword.iskeyword(text)


def is_dotted_name(text):
    return all(map(is_name, text.split(".")))


def check_names(pairs, origin):
    """The names are written into source code: anything else would break it."""
    for module_name, class_name in pairs:
        if not (is_dotted_name(module_name) and is_name(class_name)):
            raise InputError(f"{origin}: {module_name}:{class_name} is not a module name and a class name")
    return pairs


def checked(pairs):
    """quendify_python_modules on `pairs`: (the shortened pairs, the pairs
    dropped as `main` modules), or Refused naming the first pair refused.

    The check takes each pair on its own, in order, and refuses the list at
    its first refused pair: so each pair is checked once, alone, and the
    first refusal is the list's, with the pair it names."""
    check = quendify.quendify_python_modules
    payload, dropped = [], []
    for pair in pairs:
        shortened, message = check([pair])
        if message:
            raise Refused(f"{pair[0]}:{pair[1]}: {message}")
        if shortened:
            payload += shortened
        else:
            dropped.append(pair)
    return payload, dropped


class Refused(Exception):
    """quendify_python_modules refused the list: exit status 1."""


def dumps(pairs):
    """JSON that --modules-file reads, a pair to a line."""
    return "[\n" + ",\n".join(f"  {json.dumps(list(pair))}" for pair in pairs) + "\n]" if pairs else "[]"
