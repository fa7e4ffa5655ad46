"""The scan that tells which from-lines begin a statement, against the tokenizer."""

import os
import sys
import sysconfig

import pytest

from quendify_cli import statements
from quendify_cli.sourcefile import FileError, decode_python
from statement_oracle import from_statement_lines, physical_lines, starts_with_from

NESTED_FSTRINGS = sys.version_info >= (3, 12)


def line_positions(text):
    """Positions of the lines that start with the keyword "from", and a map back to their numbers."""
    positions, numbers, position = [], {}, 0
    for number, line in enumerate(physical_lines(text), 1):
        if starts_with_from(line):
            positions.append(position)
            numbers[position] = number
        position += len(line)
    return positions, numbers


def scanned(text, method):
    positions, numbers = line_positions(text)
    return {numbers[position] for position in method(text, positions)}


F = "from g import C\n"
# (id, text, the lines that begin a statement; None: the tokenizer rejects it)
CASES = [
    ("plain", F + "x = 1\n" + F, {1, 3}),
    ("docstring", '"""\n' + F + '"""\n' + F, {4}),
    ("bytes and raw prefixes", "x = rb'''\n" + F + "'''\n" + F, {4}),
    ("escaped quote in a raw string", "x = r'\\''\n" + F, {2}),
    ("continued single-quoted string", "x = 'a\\\n" + F.rstrip("\n") + "'\n", set()),
    ("CRLF continued string", "x = 'a\\\r\n" + F.rstrip("\n") + "'\r\n", set()),
    ("backslash continuation", "x = 1; \\\n" + F, set()),
    ("comment ending in a backslash", "x = 1  # \\\n" + F, {2}),
    ("brackets", "x = (\n" + F + ")\n", set()),
    ("closed brackets", "x = ([{}])\n" + F, {2}),
    ("bracket in a string", "x = '('\n" + F, {2}),
    ("quote in a comment", "# it's\n" + F, {2}),
    ("lone CR ends a line", "x = '''\r" + F.rstrip("\n") + "\r'''\r" + F.rstrip("\n"), {4}),
    ("f-string with a simple field", 'x = f"{a!r:>10}"\n' + F, {2}),
    ("f-string holding a dict lookup", "x = f\"{d['k']}\"\n" + F, {2}),
    ("unterminated triple-quoted string", F + "x = '''\n", None),
    ("unclosed bracket", F + "x = (\n", None),
]
if NESTED_FSTRINGS:
    CASES += [
        ("f-string holding its own quotes", 'x = f"{"\\n".join(a)}"\n' + F, {2}),
        ("f-string field across lines", 'x = f"{\n' + F + '}"\n', set()),
        ("nested f-strings", "x = f'{f\"{1}\"}'\n" + F, {2}),
    ]


@pytest.mark.parametrize("text, expected", [pytest.param(*row[1:], id=row[0]) for row in CASES])
def test_scan_and_tokenizer_agree(text, expected):
    assert from_statement_lines(text, whole=True) == expected
    if expected is None:
        with pytest.raises(FileError, match="does not tokenize"):
            scanned(text, statements.statement_starts)
    else:
        assert scanned(text, statements.statement_starts) == expected
        assert scanned(text, statements._tokenize) == expected


def stdlib_sources():
    root = sysconfig.get_paths()["stdlib"]
    for directory, folders, names in os.walk(root):
        folders[:] = sorted(name for name in folders if name not in ("site-packages", "__pycache__"))
        for name in sorted(names):
            if name.endswith(".py"):
                yield os.path.join(directory, name)


@pytest.mark.scale
def test_the_scan_agrees_with_the_tokenizer_on_the_standard_library():
    checked = undecided = 0
    disagreements = []
    for path in stdlib_sources():
        with open(path, "rb") as file:
            data = file.read()
        try:
            text = decode_python(data).text
        except FileError:
            continue
        positions, numbers = line_positions(text)
        if not positions:
            continue
        expected = from_statement_lines(text)
        try:
            found = {numbers[position] for position in statements._scan(text, positions)}
        except statements.Undecided:
            undecided += 1
            continue
        checked += 1
        if found != expected:
            disagreements.append((path, found, expected))
    assert disagreements == []
    # The scan decides nearly every file itself; the tokenizer is its fallback.
    assert undecided < checked / 20, (undecided, checked)
