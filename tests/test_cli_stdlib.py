"""The whole standard library rewritten in place with the names its own
from-lines import: every file still parses, imports what it imported, and
changes only in its rewritten from-lines."""

import ast
import json
import keyword
import os
import re
import shutil
import sysconfig
import warnings

import pytest

import quendify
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
        # Line by line, the new file is the old one with some from-lines
        # replaced by from-lines, the last of which keeps the line's comment and end.
        new_lines, index = lines(new), 0
        for line in lines(old):
            if new_lines[index] == line:
                index += 1
                continue
            assert line.startswith(b"from"), (path, line)
            statement = line.partition(b"#")[0].rstrip().decode("latin-1")
            count = len(quendify.quendify_python_imports("pkg", pairs, statement).split("\n"))
            replacement = new_lines[index:index + count]
            assert all(new_line.startswith(b"from") for new_line in replacement), (path, line)
            comment = line.partition(b"#")[1:]
            assert replacement[-1].endswith(b"".join(comment) if comment[0] else line[len(line.rstrip(b"\r\n")):])
            index += count
        assert index == len(new_lines), path
    assert rewritten > len(before) / 4
    # The files the tool refuses are those that do not decode or do not tokenize.
    for path, reason in failed.items():
        try:
            decode_python(before[copy / os.path.relpath(path, copy)])
        except FileError:
            continue
        assert "does not tokenize" in reason, (path, reason)
