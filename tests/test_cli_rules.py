"""The rules the command line keeps for itself agree with the interpreter
and with the extension: each is derived here from what they do."""

import string
import sys

import pytest

import quendify
from quendify_cli import rules


def test_line_boundaries_are_those_of_splitlines():
    splits = {chr(code) for code in range(sys.maxunicode + 1) if len(f"a{chr(code)}b".splitlines()) == 2}
    assert set(rules.LINE_BOUNDARIES) == splits
    assert len(rules.LINE_BOUNDARIES) == len(splits)


@pytest.mark.parametrize("boundary", list(rules.LINE_BOUNDARIES) + ["\r\n"], ids=repr)
def test_code_line_ends_are_where_the_compiler_ends_a_statement(boundary):
    source = f"a = 1{boundary}b = 2"
    try:
        compile(source, "<test>", "exec")
        two_statements = True
    except SyntaxError:
        two_statements = False
    assert two_statements == (boundary in rules.CODE_LINE_ENDS)
    assert (boundary in rules.INNER_BOUNDARIES) == (boundary not in rules.CODE_LINE_ENDS)
    assert bool(rules.INNER_BOUNDARY.search(source)) == (boundary in rules.INNER_BOUNDARIES)
    assert rules.CODE_LINE_END.split(source.encode("utf-8")) == (
        [b"a = 1", b"b = 2"] if two_statements else [source.encode("utf-8")])


def test_code_line_end_takes_a_crlf_whole():
    assert rules.CODE_LINE_END.findall(b"a\r\nb\rc\nd\n\r") == [b"\r\n", b"\r", b"\n", b"\n", b"\r"]


@pytest.mark.parametrize("sign", sorted(set(string.punctuation + " ")), ids=repr)
def test_version_operators_are_where_the_cleaner_cuts(sign):
    cleaned = quendify.quendify_python_requirements(f"pkg{sign}1")[0]
    assert (cleaned == "pkg") == (sign in rules.VERSION_OPERATORS)


@pytest.mark.parametrize("value, message", [
    ((), rules.NOT_A_LIST),
    ([["widget"]], rules.WRONG_LENGTH),
    ([["widget", "Button"]], rules.NAMES_DIFFER),
])
def test_refusal_texts_are_the_cleaners(value, message):
    assert quendify.quendify_python_modules(value) == ("", message)
    assert message in rules.REFUSALS

