"""The whole standard library rewritten in place with the names its own
from-lines import: every file still parses, imports what it imported, and
changes only in its from-import statements."""

import ast
import json
import keyword
import os
import re
import shutil
import sysconfig
import warnings

import pytest

from console import run
from from_imports import imported_names
from quendify_cli.sourcefile import FileError, decode_python

pytestmark = [pytest.mark.scale, pytest.mark.slow]


def snake_case(name):
    return re.sub(r"(?<!^)(?=[A-Z])", "_", name).lower()


def parsed(data):
    # Some test files of the library hold invalid escapes on purpose.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            return ast.parse(data)
        except (SyntaxError, ValueError):
            return None


def lines(data):
    return data.splitlines(keepends=True)


def outside_from_imports(data, tree):
    inside = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.ImportFrom):
            inside.update(range(node.lineno, node.end_lineno + 1))
    return [line for number, line in enumerate(lines(data), 1) if number not in inside]


@pytest.fixture(scope="module")
def library(tmp_path_factory):
    source = sysconfig.get_paths()["stdlib"]
    copy = tmp_path_factory.mktemp("stdlib") / "Lib"
    shutil.copytree(source, copy, ignore=shutil.ignore_patterns("site-packages", "__pycache__", "*.pyc"),
                    symlinks=True)
    files = {}
    for path in sorted(copy.rglob("*.py")):
        if not path.is_symlink():
            files[path] = path.read_bytes()
    return copy, files


FROM_NAMES = re.compile(rb"^from\s+\S+\s+import\s+([^#(\\\r\n]+)", re.MULTILINE)


def test_the_standard_library_rewritten_in_place(library, tmp_path):
    copy, before = library
    names = sorted({name.strip().decode() for data in before.values() for found in FROM_NAMES.findall(data)
                    for name in found.split(b",") if name.strip().decode("latin-1").isidentifier()})
    # A module may not be named as a keyword: the tool refuses "or:Or".
    pairs = [[snake_case(name), name] for name in names if not keyword.iskeyword(snake_case(name))]
    modules_file = tmp_path / "modules.json"
    modules_file.write_text(json.dumps(pairs))
    # Everything is rewritten, including the folders the tool skips by
    # default (the library has a "venv" package and test folders named "build").
    result = run("imports", "--package", "pkg", "--modules-file", modules_file, "--in-place", "-q",
                 "--jobs", "4", "--exclude", "!*", *before)
    failed = dict(line.split(": ", 1) for line in result.stderr.decode().splitlines())
    assert result.returncode == (2 if failed else 0)

    rewritten = 0
    for path, old in before.items():
        new = path.read_bytes()
        if new == old:
            continue
        rewritten += 1
        assert str(path) not in failed
        old_tree, new_tree = parsed(old), parsed(new)
        assert (new_tree is None) == (old_tree is None), path
        if old_tree is not None:
            assert imported_names(new_tree) == imported_names(old_tree), path
        if old_tree is not None:
            # Every line but those of from-import statements stays as it was.
            assert outside_from_imports(new, new_tree) == outside_from_imports(old, old_tree), path
    assert rewritten > len(before) / 4
    # The files the tool refuses are those that do not decode or do not tokenize.
    for path, reason in failed.items():
        try:
            decode_python(before[copy / os.path.relpath(path, copy)])
        except FileError:
            continue
        assert "does not tokenize" in reason, (path, reason)
