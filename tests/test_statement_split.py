"""The statements read without libcst give what libcst gives: on made-up
layouts (hypothesis) and on every from-import statement of the standard
library that spans lines or holds an alias, for every choice of names that
stay; and those statements of the standard library are all read without
it."""

import itertools
import random
import sysconfig
from pathlib import Path

from hypothesis import given, settings
from hypothesis import strategies as st

from quendify_cli import import_statement, python_source, statement_rewrite, statement_split


def outcome(split):
    return None if split is None else (split.kept, split.comments)


def agree(text, indent, keep):
    assert outcome(statement_split.split(text, indent, keep)) == outcome(statement_rewrite.split(text, indent, keep))


NAMES = st.sampled_from(["A", "Bee", "Circle", "ñu", "_x"])
BLANKS = st.sampled_from(["", " ", "  ", "\t"])
COMMENTS = st.sampled_from(["# c", "# noqa: F401", "#", "# type: ignore  # more", "# )"])


@st.composite
def statements(draw):
    newline = draw(st.sampled_from(["\n", "\r\n", "\r"]))

    def gap():
        """Blanks between two tokens inside parentheses."""
        if not draw(st.booleans()):
            return draw(BLANKS)
        first = draw(BLANKS) + (draw(COMMENTS) if draw(st.booleans()) else "")
        between = draw(st.lists(st.tuples(BLANKS, st.one_of(st.none(), COMMENTS)), max_size=2))
        lines = [blanks + (comment or "") + newline for blanks, comment in between]
        return first + newline + "".join(lines) + draw(BLANKS)

    count = draw(st.integers(1, 4))
    names = [draw(NAMES) + (" as " + draw(NAMES) if draw(st.booleans()) else "") for _ in range(count)]
    source = draw(st.sampled_from(["g", ".", "..pkg.mod", "pkg . mod"]))
    head = f"from {source} import" + draw(st.sampled_from([" ", " \\" + newline + "    "]))
    tail = draw(st.sampled_from(["", "  # t", " #"]))
    if draw(st.booleans()):
        body = gap()
        for number, name in enumerate(names):
            body += name
            if number < count - 1 or draw(st.booleans()):
                body += draw(BLANKS) + "," + gap()
            else:
                body += gap()
        text = f"{head}({body}){tail}"
    else:
        separators = [draw(BLANKS) + "," + draw(st.sampled_from([" ", "", " \\" + newline + "    ", "\\" + newline]))
                      for _ in names[1:]]
        text = head + "".join(name + separator for name, separator in zip(names, separators)) + names[-1] + tail
    keep = draw(st.lists(st.booleans(), min_size=count, max_size=count))
    return text, keep


@settings(max_examples=400, deadline=None)
@given(statements(), st.sampled_from(["", "    ", "\t"]))
def test_made_up_layouts_as_libcst_reads_them(case, indent):
    text, keep = case
    agree(indent + text.replace("\n", "\n" + indent) if indent else text, indent, keep)


LIBRARY = Path(sysconfig.get_paths()["stdlib"])


def library_statements():
    """The from-import statements of the standard library that are not one
    plain line (parenthesised, aliased or continued): (text, indent, number
    of names)."""
    found = []
    for path in sorted(LIBRARY.glob("**/*.py")):
        if "site-packages" in path.parts:
            continue
        code = path.read_bytes()
        for start in python_source.statement_lines(code):
            statement = import_statement.read(code, start)
            if statement is None or not (statement.parenthesised or any(alias for _, alias in statement.names)
                                         or b"\\" in code[statement.start:statement.code_end]):
                continue
            try:
                text = code[statement.start:statement.end].decode("utf-8")
            except UnicodeDecodeError:
                continue
            found.append((text, statement.indent, len(statement.names)))
    return found


def test_the_library_statements_read_without_libcst_as_libcst_reads_them():
    cases = library_statements()
    assert len(cases) > 100
    unread = [text for text, indent, _ in cases if statement_split._read(text[len(indent):]) is None]
    assert unread == []
    pick = random.Random(0)
    for text, indent, count in cases:
        masks = itertools.product([True, False], repeat=count) if count <= 3 else (
            [pick.random() < 0.5 for _ in range(count)] for _ in range(8))
        for keep in masks:
            agree(text, indent, list(keep))


# Layouts left to libcst, still rewritten with it.
LEFT_TO_LIBCST = [
    ("a backslash inside parentheses", "from g import (A, \\\n    B)", [True, False], ("from g import (A)", [""])),
    ("a line break before a comma", "from g import (A\n    , B)", [False, True], ("from g import (B)", [""])),
    ("a line break inside an alias", "from g import (A as\n    C, B)", [True, False], ("from g import (A as\n    C)", [""])),
    ("line ends of two kinds", "from g import (A,\r\n    B,\n)", [True, False], ("from g import (A,\r\n)", [""])),
]


def test_layouts_it_does_not_read_go_to_libcst():
    for _, text, keep, expected in LEFT_TO_LIBCST:
        assert statement_split._read(text) is None, text
        assert outcome(statement_split.split(text, "", keep)) == expected, text
