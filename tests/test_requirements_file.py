"""A real requirement file, cleaned, read back with the `packaging` library.

The expected lines come from an independent reading of the file the way pip
reads it (continuation lines joined, a requirement line's options split off
at its first word that starts with "-", inline comments removed), with
`packaging` parsing each requirement; a requirement's inline comment must
come through as it was.
"""

import pathlib
import re

import pytest
from packaging.requirements import Requirement

import quendify

FIXTURE = pathlib.Path(__file__).resolve().parent / "fixtures" / "requirements.txt"
COMMENT = re.compile(r"(^|\s+)#.*$")


def pip_logical_lines(text):
    """The lines of a requirement file after pip joins its continuations."""
    joined = []
    for line in text.splitlines():
        if line.endswith("\\") and not COMMENT.match(line):
            joined.append(line[:-1])
            continue
        yield "".join(joined) + line
        joined = []
    if joined:
        yield "".join(joined)


def pip_requirement_part(line):
    """The line without its options, as pip's requirement-file reader splits it."""
    words = line.split(" ")
    for index, word in enumerate(words):
        if word.startswith("-"):
            return " ".join(words[:index])
    return line


def is_direct(line):
    return "@" in line or "://" in line or line.startswith((".", "/", "~"))


def inline_comment(line):
    """The comment of a requirement line with the blanks before it, or ""."""
    found = COMMENT.search(line)
    return found.group() if found else ""


def expected_entries(text, std_modules):
    """("kept", line) for lines that stay as written, ("requirement", Requirement) for the rest."""
    for line in pip_logical_lines(text):
        line = line.strip()
        if not line:
            continue
        if line.startswith(("#", "-")):
            yield ("kept", line)
            continue
        if is_direct(line.split(";", 1)[0]):
            name = line.split("[", 1)[0].split()[0]
            if name not in std_modules:
                yield ("kept", line)
            continue
        requirement = Requirement(COMMENT.sub("", pip_requirement_part(line)))
        if requirement.name not in std_modules:
            yield ("requirement", (requirement, inline_comment(line)))


@pytest.fixture(scope="module")
def requirement_file():
    return FIXTURE.read_text(encoding="utf-8")


def test_fixture_is_a_real_file(requirement_file):
    lines = requirement_file.splitlines()
    assert len(lines) > 300
    # It holds every kind of line the cleaner must handle.
    for needle in ["==", ">=", "~=", "!=", "[", ";", "--hash=", "-r ", "-c ", "-e ", "--index-url", " @ ", "git+", "./"]:
        assert needle in requirement_file, needle
    assert any(line.strip() in quendify.std_modules for line in lines)


def test_cleaned_file_reads_back_as_unpinned_requirements(requirement_file):
    std_modules = quendify.std_modules
    payload, message = quendify.quendify_python_requirements(requirement_file)
    assert message == ""
    output = payload.split("\n")
    input_lines = {line.strip() for line in pip_logical_lines(requirement_file)}

    for line in output:
        assert line and line == line.strip(), repr(line)
        if line.startswith(("#", "-")):
            assert line in input_lines, line
            continue
        if is_direct(line.split(";", 1)[0]):
            assert line in input_lines, line
            if " @ " in line:
                assert Requirement(line).url, line
            continue
        # pip takes the inline comment off before it parses the rest.
        requirement = Requirement(COMMENT.sub("", line))
        assert str(requirement.specifier) == "", line
        assert requirement.url is None, line
        assert requirement.name not in std_modules, line

    expected = list(expected_entries(requirement_file, std_modules))
    assert len(output) == len(expected)
    for line, (kind, want) in zip(output, expected):
        if kind == "kept":
            assert line == want
        else:
            want, comment = want
            got = Requirement(COMMENT.sub("", line))
            assert (got.name, got.extras, str(got.marker)) == (want.name, want.extras, str(want.marker)), line
            assert inline_comment(line) == comment, line


def test_cleaned_file_is_stable(requirement_file):
    cleaned, _ = quendify.quendify_python_requirements(requirement_file)
    assert quendify.quendify_python_requirements(cleaned) == (cleaned, "")
