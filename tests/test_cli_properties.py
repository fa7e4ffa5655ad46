"""Generated sources through the tool's line handling: only from-lines that
begin a statement change, and a file that parsed still parses."""

import ast
import sys

from hypothesis import assume, example, given
from hypothesis import strategies as st

import quendify
from quendify_cli import python_source, requirement_file
from quendify_cli.sourcefile import FileError
from statement_oracle import from_statement_lines, physical_lines

PAIRS = [["shapes", "Circle"], ["tools", "Ruler"]]
FROM_LINES = ["from geometry import Circle, Square", "from geometry import Circle", "from g import (Ruler,",
              "from g import Square  # Circle", "from . import Ruler as R, Circle", "    from g import Circle, X",
              "from g import Circle; x = 1"]
BLOCKS = [
    "x = 1", "import os", "", "    y = 2", "# a\x0cb\u2028c\x85d", 's = "\x0b\x1c\u2029"', "def f():\n    pass",
    '"""', "'''", "x = (", ")", "x = 1; \\", "x = 'a\\", "'", "# ends in \\", 'f"{a!r}"', "f'{d[\"k\"]}'",
    "\x0c", "z = [1,\n 2]",
] + (['f"{"\\n".join(a)}"', 'f"""{x}', '"""'] if sys.version_info >= (3, 12) else [])
ENDS = ["\n", "\r\n", "\r"]


@st.composite
def sources(draw):
    blocks = draw(st.lists(st.one_of(st.sampled_from(FROM_LINES), st.sampled_from(BLOCKS)), max_size=25))
    ends = draw(st.lists(st.sampled_from(ENDS), min_size=len(blocks), max_size=len(blocks)))
    text = "".join(block + end for block, end in zip(blocks, ends))
    if text and draw(st.booleans()):
        text = text.rstrip("\r\n")
    return draw(st.sampled_from(["", "\ufeff"])), text


def parses(text):
    try:
        ast.parse(text)
        return True
    except (SyntaxError, ValueError):
        return False


def alone(line):
    """What one from-line becomes on its own: its lines."""
    result = python_source.rewrite((line + "\n").encode("utf-8"), "app", PAIRS)
    return [line] if result is None else result[1][:-1].split("\n")


def statement_alone(lines):
    """What a statement of several physical lines becomes on its own: its lines."""
    text = "".join(lines)
    ended = text.endswith(("\r", "\n"))
    result = python_source.rewrite((text if ended else text + "\n").encode("utf-8"), "app", PAIRS)
    if result is None:
        return lines
    new = physical_lines(result[1])
    if not ended:
        new[-1] = new[-1].rstrip("\r\n")
    return new


def from_line(line):
    return line.lstrip(" \t").startswith("from")


@given(sources())
@example(("", "from g import (Ruler,\n)\n"))
@example(("", "x = 1\r\nfrom g import (Ruler,\r\n)"))
# The statement after a lone carriage return goes into the one before it: a
# blank line after the block stays one.
@example(("", "from geometry import Circle, Square\rfrom geometry import Circle\n\n"))
def test_only_statement_from_lines_change(source):
    bom, text = source
    data = (bom + text).encode("utf-8")
    starts = from_statement_lines(text, whole=True)
    try:
        result = python_source.rewrite(data, "app", PAIRS)
    except FileError:
        assert starts is None, "the tokenizer reads this file"
        return
    lines = physical_lines(text)
    expected = []
    number = 0
    while number < len(lines):
        line = lines[number]
        number += 1
        content = line.rstrip("\r\n")
        end = line[len(content):] or (physical_lines(text)[0][len(lines[0].rstrip("\r\n")):] or "\n")
        if starts and number in starts and content.count("(") == content.count(")"):
            # A statement on one line gives in the file the lines it gives on
            # its own (the forms of statements have tests of their own, and
            # so has where the new ones go among their neighbours); here:
            # which lines change, and their ends.
            expected += [new + end for new in alone(content)]
        elif starts and number in starts:
            # A statement whose parentheses close on a later line (the
            # generated lines hold no parenthesis in a string or a comment):
            # the lines it gives on its own, if they close at all.
            depth, last = content.count("(") - content.count(")"), number
            while depth > 0 and last < len(lines) and last + 1 not in starts:
                depth += lines[last].count("(") - lines[last].count(")")
                last += 1
            if depth:
                # Never closed, or (in a text that does not parse) another
                # statement begins before it closes.
                expected.append(line)
                continue
            expected += statement_alone(lines[number - 1:last])
            number = last
        else:
            expected.append(line)
    new_text = text if result is None else result[2].decode("utf-8")[len(bom):]
    new_lines = physical_lines(new_text)
    # (Names moved to one module from two statements of a block go
    # together, and a name imported twice there is imported once.)
    assert {line.rstrip("\r\n") for line in new_lines} == {line.rstrip("\r\n") for line in expected}
    assert new_text.endswith(("\r", "\n")) == text.endswith(("\r", "\n"))
    assert [line for line in new_lines if not from_line(line)] == [line for line in expected if not from_line(line)]
    if parses(text):
        assert parses(new_text)


requirement_lines = st.lists(st.one_of(
    st.sampled_from(["requests==2.0", "json", "", "   ", "# note \\", "  # c", "a \\", "--hash=x", "os==1",
                     "pkg @ https://x/p.whl ; python_version < '3.8'", "b>=1; extra == 'x'", "-r base.txt",
                     "numpy  # pinned"]),
    st.text(st.sampled_from("ab=<;# \\\t"), max_size=8)), max_size=15)


@given(requirement_lines, st.lists(st.sampled_from(["\n", "\r\n", "\r", "\x0c", "\u2028"]), min_size=15, max_size=15),
       st.booleans())
# A kept continued line whose continuation is blank, last of a file without a
# final line end once the line after it goes: the blank goes without its end.
@example(["a \\", "", "json"] + [""] * 12, ["\n"] * 15, False)
def test_requirement_lines_cleaned_one_by_one_as_in_the_whole_text(lines, ends, final):
    text = "".join(line + end for line, end in zip(lines, ends))
    if not final:
        text = text.rstrip("".join(requirement_file.LINE_BOUNDARIES))
    cleaned = requirement_file.clean_text(text)
    whole = quendify.quendify_python_requirements(text)[0].splitlines()
    # A cleaned line that ends in a backslash would be read with the next.
    assume(not any(line.endswith("\\") for line in whole))
    written = list(pip_lines(cleaned))
    # Line by line, the tool gets what the cleaner gives for the whole text,
    # but for blanks...
    assert ["".join(joined.split()) for _, joined in written] == ["".join(line.split()) for line in whole]
    # ...writing a line the cleaner changes only in its blanks as it was,
    # and any other as the cleaner's line after the blanks its first
    # physical line began with.
    given = [(physical, joined) for physical, joined in pip_lines(text) if joined.strip()]
    given = [(physical, joined) for physical, joined in given
             if quendify.quendify_python_requirements(joined)[0]]
    assert len(given) == len(written)
    boundaries = "".join(requirement_file.LINE_BOUNDARIES)
    for number, ((physical, joined), (new_physical, new_joined), line) in enumerate(zip(given, written, whole)):
        if number == len(written) - 1 and not final:
            # The file's last line keeps the file's lack of a final line end.
            physical = physical.rstrip(boundaries)
        if "".join(line.split()) == "".join(joined.split()):
            assert new_physical == physical
        else:
            first = physical.splitlines()[0]
            assert new_physical == first[:len(first) - len(first.lstrip())] + line
    ends_with_end = cleaned.endswith(tuple(boundaries))
    if ends_with_end and not final:
        # Only a continued last line, whose blank continuation keeps the lack of an end.
        assert cleaned.splitlines()[-1].endswith("\\")
    else:
        assert ends_with_end == (bool(cleaned) and final)


def pip_lines(text):
    """(the physical lines without their last end, the line pip reads) of each line of `text`."""
    physical, joined = "", ""
    for line in text.splitlines(keepends=True):
        content = line.splitlines()[0]
        if content.endswith("\\") and not content.lstrip().startswith("#"):
            physical, joined = physical + line, joined + content[:-1]
            continue
        yield physical + content, joined + content
        physical, joined = "", ""
    if physical:
        # A continued last line: pip joins it with nothing.
        end = physical[len(physical.rstrip("".join(requirement_file.LINE_BOUNDARIES))):]
        yield physical[:len(physical) - len(end)], joined
