"""The scan that tells which from-lines begin a statement, against the tokenizer."""

import os
import sys
import sysconfig

import pytest
from hypothesis import assume, given
from hypothesis import strategies as st

from quendify_cli import statements
from quendify_cli.sourcefile import FileError, decode_python
from statement_oracle import from_statement_lines, physical_lines, starts_with_from

NESTED_FSTRINGS = sys.version_info >= (3, 12)
# From 3.12 the tokenizer is the interpreter's own, which refuses a stray backslash.
C_TOKENIZER = sys.version_info >= (3, 12)


def line_positions(text):
    """Where the lines that start with the keyword "from" start in the UTF-8
    bytes of `text`, and a map back to their numbers."""
    positions, numbers, position = [], {}, 0
    for number, line in enumerate(physical_lines(text), 1):
        if starts_with_from(line):
            positions.append(position)
            numbers[position] = number
        position += len(line.encode("utf-8"))
    return positions, numbers


def scanned(text, method):
    positions, numbers = line_positions(text)
    return {numbers[position] for position in method(text.encode("utf-8"), positions)}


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
    # Strings of nothing but filler are read in one go: a quote right after
    # one opens another string, four quotes close a triple-quoted one and
    # open another, and an empty string is no opening of three quotes.
    ("adjacent strings", "x = 'a''b' \"c\"\"d\"\n" + F, {2}),
    ("four quotes after a triple-quoted string", 'x = """a\n""""b"\n' + F, {3}),
    ("empty strings", "x = '' + \"\"\n" + F, {2}),
    ("a triple-quoted string of filler across a from-line", "x = '''\n" + F + "'''\n" + F, {4}),
    ("a quote inside a triple-quoted string of filler", "x = '''a'b\n" + F + "'''\n" + F, {4}),
    # A comment holds anything to the end of its line, whatever ends it.
    ("a comment holding quotes, brackets and a backslash", "# '\"([{\\\n" + F, {2}),
    ("a comment ended by a lone CR, then a continued line", "# it's (\rx = 1 + \\\n" + F, set()),
    ("unterminated triple-quoted string", F + "x = '''\n", None),
    ("unterminated triple quote holding a quote", "x = '''it's\n" + F, None),
    ("unclosed bracket", F + "x = (\n", None),
    # Strings and comments are read away whole: what stood around one must
    # not join into a continuation, nor a stray backslash pass for one.
    ("continued line, then a comment line, CR ends", "x = 1 + \\\r# c\n" + F, {3}),
    ("continued line, then a string line, CR ends", "x = 1 + \\\r'a'\n" + F, {3}),
    ("backslash before a comment", "x = 1 \\# c\n" + F, None if C_TOKENIZER else {2}),
    ("backslash before a string", "x = \\'a'\n" + F, None if C_TOKENIZER else {2}),
    # A continued line with no token on it leaves the statement to begin below.
    ("a line of nothing but a backslash", "x = 1\n\\\n" + F, {3}),
    ("a continued line holding only a string", "x = 1\n'a' \\\n" + F, set()),
    # A run of strings and comments read away at once, with the code
    # between them: it must not take in the line below, nor join code of
    # the line above to a continued line that holds nothing.
    ("code between strings and comments", "x = 'a' + 'b'  # c\n# d\ny = \"e\"\n" + F, {4}),
    ("a comment, then a line of nothing but a backslash", "x = 1  # c\n  \\\n" + F, {3}),
    ("a string, then a line of nothing but a backslash", "x = 'a'\n\\\n" + F, {3}),
    ("strings on a continued line", "x = 1\n'a' 'b' \\\n" + F, set()),
    ("f-string with a named escape", "x = f'\\N{DASH}{a}'\n" + F, {2}),
    ("raw f-string with a backslash before a field", "x = rf'\\{a}'\n" + F, {2}),
    ("f-string with a field in its format", "x = f'{a:{w}}'\n" + F, {2}),
    # Indented statements begin after the line's blanks.
    ("indented", "if x:\n    " + F + "else:\n\t" + F, {2, 4}),
    ("indented inside brackets", "x = (\n    " + F + ")\n", set()),
    ("indented in a docstring", 'def f():\n    """\n    ' + F + '    """\n    ' + F, {5}),
    ("indented after a continued line", "x = 1 + \\\n    " + F, set()),
    ("the second line of a statement in parentheses", "from g import (\n    C,\n)\n" + "if x:\n  " + F, {1, 5}),
    # Brackets in strings and comments are no brackets of the code, whether
    # they balance there or not, escaped or nested deep.
    ("unbalanced brackets in strings", "x = '(' + \")\" + '[' + \"}\"\n" + F, {2}),
    ("an opening bracket in a string inside brackets", "x = ('(',\n" + F + ")\n", set()),
    ("a closing bracket in a comment", "# 1)\n" + F, {2}),
    ("an opening bracket in a comment inside brackets", "x = [  # (\n" + F + "]\n", set()),
    ("escaped brackets in a string", "x = '\\\\(' + '\\)'\n" + F, {2}),
    ("escaped brackets in strings inside brackets", "x = ('\\)',\n" + F + "'\\(')\n", set()),
    ("brackets nested deep in a string", "x = '((((a))))' + '[[[[(]]]]'\n" + F, {2}),
    ("a docstring with an interval", '"""[0, 1)\n' + F + '"""\n' + F, {4}),
    ("a string that holds unbalanced brackets across a from-line", "x = '''(\n" + F + "'''\n" + F, {4}),
    ("brackets that close out of kind", "x = (]\n" + F, {2}),
    ("a bracket closed before it opens", F + "x = )(\n", None if C_TOKENIZER else {1}),
    ("a from-line after a bracket closed before it opens", "x = )\n" + F + "(\n", None if C_TOKENIZER else {2}),
    ("a comment line between a continued line and a from-line", "x = 1 + \\\n2\n# )\n" + F, {4}),
    ("a name ending in f before a string", "if'a':\n    " + F + "elif'b' :\n    " + F, {2, 4}),
    ("prefixes with an r", "x = r'{' + rb'(' + Rb\"[\"\n" + F, {2}),
    # Brackets nested deeper than the scan reads them in one go.
    ("brackets nested deep", "x = ((((((1))))))\n" + F, {2}),
    ("a from-line inside brackets nested deep", "x = ((((((\n" + F + "))))))\n" + F, {4}),
    ("a string inside brackets nested deep", "x = [[[[[['(']]]]]]\n" + F, {2}),
    ("brackets nested deep, closed once too often", "x = ((((1)))))\n" + F, {2} if C_TOKENIZER else None),
    # "b" and "f" are no prefix together: "bf" is a name, and its string a plain one.
    ("a name bf before a string", "x = (bf'{'}'}'\n" + F + ")\n", {2} if C_TOKENIZER else None),
    ("an unclosed bracket in an f-string's field", "x = f'{a(}'\n" + F, None if NESTED_FSTRINGS else {2}),
    ("an f-string's quote in an open field", "x = f'{:'\n" + F, None if NESTED_FSTRINGS else {2}),
]
if NESTED_FSTRINGS:
    CASES += [
        ("f-string holding its own quotes", 'x = f"{"\\n".join(a)}"\n' + F, {2}),
        ("f-string field across lines", 'x = f"{\n' + F + '}"\n', set()),
        ("nested f-strings", "x = f'{f\"{1}\"}'\n" + F, {2}),
        ("f-string with a format holding #", "x = f'{a:#x} {b:#{w}x}'\n" + F, {2}),
        ("f-string holding its own quotes and brackets", "x = f'({', '.join(a[1:])})'\n" + F, {2}),
        ("fr-string holding its own quotes", 'x = fr"{d["k"]}" + Rf"{d["("]}"\n' + F, {2}),
        ("f-string holding its own quotes across a from-line", "x = f'''{'''\n" + F + "'''}'''\n" + F, {4}),
        ("f-string with doubled braces", "x = f'{{' + f'}}{a}{{'\n" + F, {2}),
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


# F-strings that the text cannot tell end where a plain string would (from
# 3.12 on, read by the tokenizer from their prefix): the scan decides them
# itself, and reads on from where they end.
DECIDED = [
    ("nested f-strings of one quote, with non-ASCII text", "x = f'é{f'{1}'}é' + 'é'\n" + F, {2}),
    ("a comment in a field", "x = f'''{\n2  # two\n}'''\n" + F, {4}),
    ("a backslash in a field", "x = f'{\"\\n\".join(a)}'\n" + F, {2}),
    ("brackets nested deep in a field", "x = f'{a([b[(1)]])}'\n" + F, {2}),
    ("an f-string across a from-line", "x = f'''{a\n" + F + "}'''\n" + F, {4}),
]


@pytest.mark.parametrize("text, expected", [pytest.param(*row[1:], id=row[0]) for row in DECIDED])
def test_the_scan_decides_f_strings_the_text_cannot_tell(text, expected):
    assert from_statement_lines(text, whole=True) == expected
    positions, numbers = line_positions(text)
    assert {numbers[position] for position in statements._scan(text.encode("utf-8"), positions)} == expected


# Pieces of strings, f-strings, comments, brackets and continuations, put
# together at random: most texts are not Python, and the scan must leave
# those to the tokenizer; where it decides, it must say what the tokenizer says.
FRAGMENTS = ["'", '"', "'''", '"""', "f'", 'f"', "rf'", "f'''", 'f"""', "b'", "{", "}", "{{", "(", ")", "[", "]",
             "\\", "\\\n", "\\\r\n", "\n", "\r\n", "\r", "#", " ", "x", "\n" + F, "!r", ":", "\\N{DASH}", "{x}", "{'k'}",
             '{"k"}', "\\'", "\x0c", "fr'", 'Rf"', "elif'", ":#x", "[0, 1)",
             "((((", "))))", "bf'", "fR'", "é", "{f'x'}"]


pieces = st.lists(st.sampled_from(FRAGMENTS), max_size=8).map("".join)


@given(st.tuples(pieces, pieces).map(lambda around: around[0] + "\n" + F + around[1]))
def test_where_the_scan_decides_it_reads_as_the_tokenizer(text):
    positions, numbers = line_positions(text)
    try:
        expected = from_statement_lines(text, whole=True)
    except SystemError:
        # 3.13.0's tokenizer fails so on some f-strings that hold a bad escape.
        assume(False)
    try:
        found = statements._scan(text.encode("utf-8"), positions)
    except statements.Undecided:
        return
    assert {numbers[position] for position in found} == expected


def stdlib_sources():
    root = sysconfig.get_paths()["stdlib"]
    for directory, folders, names in os.walk(root):
        folders[:] = sorted(name for name in folders if name not in ("site-packages", "__pycache__"))
        for name in sorted(names):
            if name.endswith(".py"):
                yield os.path.join(directory, name)


@pytest.mark.scale
@pytest.mark.slow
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
            found = {numbers[position] for position in statements._scan(text.encode("utf-8"), positions)}
        except statements.Undecided:
            undecided += 1
            continue
        checked += 1
        if found != expected:
            disagreements.append((path, found, expected))
    assert disagreements == []
    # The scan decides nearly every file itself; the tokenizer is its fallback.
    assert undecided < checked / 20, (undecided, checked)
