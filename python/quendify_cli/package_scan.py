"""The module list a package defines: each module's top-level classes whose
name matches the module's, found with the standard library's ast."""

import ast
import os
from dataclasses import dataclass, field

import quendify

from .discovery import Finder, repository_root
from .module_list import InputError, is_name
from .names import shown
from .sourcefile import FileError, read_bytes


@dataclass
class Derived:
    pairs: list = field(default_factory=list)  # [dotted module, class], in the walk's order
    failures: list = field(default_factory=list)  # (path, why)
    clashes: list = field(default_factory=list)  # why a class has no single module


def module_path(folder, path):
    """`shapes.circle` for FOLDER/shapes/circle.py, `shapes` for its __init__.py;
    None for the package's own __init__.py or a name that cannot be imported."""
    parts = os.path.relpath(path, folder)[:-len(".py")].split(os.sep)
    if parts[-1] == "__init__":
        parts.pop()
    if not parts or not all(map(is_name, parts)):
        return None
    return ".".join(parts)


def top_level_classes(path):
    try:
        tree = ast.parse(read_bytes(path), filename=path)
    except (SyntaxError, ValueError) as error:
        line = getattr(error, "lineno", None)
        raise FileError(f"does not parse: {getattr(error, 'msg', error)}" + (f" (line {line})" if line else "")) from None
    except (MemoryError, RecursionError):
        # The parser's own limits: an expression nested too deeply for it.
        raise FileError("does not parse: nested too deeply for the parser") from None
    return [node.name for node in tree.body if isinstance(node, ast.ClassDef)]


def matches(module_name, class_name):
    """The module-list rule itself: kept by quendify_python_modules, not dropped as `main`."""
    payload, message = quendify.quendify_python_modules([[module_name, class_name]])
    return not message and bool(payload)


def check_folder(path, option):
    """InputError unless `path`, given as `option`, is a folder: a package
    that is not there is not an empty one."""
    try:
        is_folder = os.path.isdir(path) if os.path.exists(path) else None
    except (OSError, ValueError):
        is_folder = None
    if is_folder is None:
        raise InputError(f"{option} {shown(path)}: no such folder")
    if not is_folder:
        raise InputError(f"{option} {shown(path)}: not a folder")


def derive_pairs(folder, first=False, finder=None, option="--from-package"):
    check_folder(folder, option)
    folder = os.path.abspath(folder)
    finder = finder or Finder(lambda path: path.endswith(".py"), repository_root(folder) or folder)
    derived = Derived()
    defined_in = {}  # class name -> (module, path)
    for path, _ in finder.files([folder]):
        module = module_path(folder, path)
        if module is None:
            continue
        try:
            classes = top_level_classes(path)
        except FileError as error:
            derived.failures.append((os.path.relpath(path), str(error)))
            continue
        for class_name in classes:
            if not matches(module.rsplit(".", 1)[-1], class_name):
                continue
            if class_name in defined_in:
                if not first:
                    other = defined_in[class_name][0]
                    derived.clashes.append(f"{class_name} is defined in two modules, {other} and {module}; "
                                           f"give --first to take it from {other}")
                continue
            defined_in[class_name] = (module, path)
            derived.pairs.append([module, class_name])
    return derived
