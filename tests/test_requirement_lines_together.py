"""A requirement file's lines cleaned together write what the same lines
cleaned one by one write (tests/requirement_lines.py): the same bytes and
the same count of hashes dropped, whatever drops, joins or changes a line."""

import pathlib
import random

import pytest
from hypothesis import example, given
from hypothesis import strategies as st

import quendify
from quendify_cli import requirement_file
from quendify_cli.sourcefile import decode_requirements
from requirement_lines import clean_line_by_line

FIXTURE = pathlib.Path(__file__).resolve().parent / "fixtures" / "requirements.txt"
BOUNDARIES = ["\n", "\r\n", "\r", "\x0b", "\x0c", "\x1c", "\x1d", "\x1e", "\x85", "\u2028", "\u2029"]


def by_line(text):
    return clean_line_by_line(quendify.quendify_python_requirements, text)


def together(text):
    cleaned = requirement_file.clean(text)
    return cleaned.text, cleaned.hashes


CASES = [
    # (what it holds, the text)
    ("nothing", ""),
    ("blank lines only", "\n  \n\t\n"),
    ("a dropped line first", "json\nrequests==2.0\nflask\n"),
    ("a dropped line last", "requests==2.0\nflask\nos"),
    ("every line dropped", "json\nos\nsys\n"),
    ("a dropped line whose name begins the next", "json\njsonschema==4.0\njson\njson5\n"),
    ("the same, laid out otherwise", "json\r\n  jsonschema==4.0\n\tjson\n json5==1\r\n"),
    ("dropped lines among lines that begin alike", "re\nrequests==1\nre\nregex\nrich==3\nre\n"),
    ("lines cut to nothing", "=1\nrequests==2\n==3\n"),
    ("a line that changes only in its blanks", "numpy   # pinned\nflask  ;  python_version < '3.8'\nrequests==2\n"),
    ("indented pins and options", "  requests==2.0\n\t--index-url https://x/simple\n    flask>=1 ; os_name == 'nt'\n"),
    ("trailing blanks", "requests==2.0   \nflask  \n"),
    ("a continued pin with hashes", "a==1 \\\n    --hash=sha256:aa \\\n    --hash=sha256:bb\nb==2\n"),
    ("a continued line last, no end", "requests==2.0\na==1 \\"),
    ("a continued line then blank", "a \\\n\njson"),
    ("a comment ending in a backslash", "# note \\\nrequests==2.0\n  # indented \\\nflask\n"),
    ("a backslash then a blank", "a==1 \\ \nb==2\n"),
    ("a backslash inside a line", "pkg @ file:///C:\\x\\y.whl\nrequests==1\n"),
    ("a backslash alone", "\\\nrequests==1\n"),
    ("hashes on the pin's own line", "a==1 --hash=sha256:aa --hash=sha256:bb\nb\n"),
    ("a marker with a dash and hashes", "a==1; python_version >= '3' --hash=x\n"),
    ("every line boundary", "".join(f"p{index}==1{end}" for index, end in enumerate(BOUNDARIES))),
    ("no final line end", "requests==2.0\nflask"),
    ("a lone form feed between lines", "a==1\x0c\x0cb==2\n"),
    ("non-ASCII names", "café==1\nnaïve>=2\n# ☃\n"),
    ("only comments", "# a\n# b\n"),
    ("pins continued with hashes, comments between them",
     "a==1 \\\n    --hash=sha256:aa \\\n    # via b\n    --hash=sha256:bb\nc==2 \\\n  --hash=sha256:cc\n    # via d\njson\n"),
    ("continued lines ended by CRLF, indented", "  a==1 \\\r\n    --hash=sha256:aa\r\nb==2\r\n\tc>=1 \\\r\n\t; os_name == 'nt'\r\n"),
    ("continued lines dropped", "json \\\n\nos\\\n  \nrequests==1\n"),
    ("continued lines only", "a==1 \\\n  --hash=x \\\n  --hash=y\nb==2 \\\n  --hash=z"),
    ("a requirement's own options", "baz==1.0 -C mode=compat\njson\nqux==2 --global-option=--no-user-cfg --hash=sha256:aa\n"),
    ("options on continued lines", "baz==1.0 \\\n    -C mode=compat \\\n    --hash=sha256:aa\nflask==2 \\\n --install-option x\n"),
    ("options and a dropped line", "json\nbaz==1.0 --config-settings a=b\nos\nq -C x\n"),
    ("a requirement before its options ending in a backslash", "a\\ -C x\nb==1\n"),
    ("options alone on a line", "-C mode=compat\n--global-option=x\nb==1 -C\n"),
]


@pytest.mark.parametrize("text", [text for _, text in CASES], ids=[name for name, _ in CASES])
def test_lines_cleaned_together_as_one_by_one(text):
    assert together(text) == by_line(text)


def test_a_real_file_and_its_slices_with_other_ends():
    text = FIXTURE.read_text(encoding="utf-8")
    assert together(text) == by_line(text)
    lines = text.splitlines()
    rng = random.Random(3)
    for _ in range(300):
        start = rng.randrange(len(lines))
        piece = lines[start:start + rng.randint(1, 30)]
        ends = [rng.choice(BOUNDARIES[:3] * 5 + BOUNDARIES) for _ in piece]
        sliced = "".join(line + end for line, end in zip(piece, ends))
        if rng.random() < 0.3:
            sliced = sliced.rstrip("".join(BOUNDARIES))
        assert together(sliced) == by_line(sliced), sliced


def test_the_names_in_force_when_the_file_is_cleaned(monkeypatch):
    # The cleaner looks up the standard-library names anew: a caller may change them.
    text = "requests==2.0\njson\nflask\nmylib\n"
    monkeypatch.setattr(quendify, "std_modules", [*quendify.std_modules, "requests", "mylib"])
    assert together(text) == by_line(text) == ("flask\n", 0)
    monkeypatch.setattr(quendify, "std_modules", [])
    assert together(text) == by_line(text)
    assert together(text)[0] == "requests\njson\nflask\nmylib\n"


LINES = st.one_of(
    st.sampled_from(["requests==2.0", "json", "os", "re", "regex==1", "jsonschema>=4", "", "   ", "# note \\",
                     "  # c", "a \\", "a \\ ", "\\", "--hash=sha256:ab", "    --hash=sha256:cd \\", "=1",
                     "-r base.txt", "pkg @ https://x/p.whl ; python_version < '3.8'", "b>=1; extra == 'x'",
                     "numpy  # pinned", "  flask  ", "x==1 --hash=a --hash=b", "\ufeffa==1",
                     "baz==1.0 -C mode=compat", "q==1 --config-settings a=b \\", "    --global-option=--x",
                     "r==2 --install-option ' --y'", "  -C k=v \\", "s>=1 --hash=sha256:ab -C x"]),
    st.text(st.sampled_from("ab=<;#@ \\\t-\xa0"), max_size=10))


@given(st.lists(st.tuples(LINES, st.sampled_from(BOUNDARIES)), max_size=25), st.booleans())
@example([("json", "\n"), ("jsonschema==1", "\n")], True)
@example([("a \\", "\n"), ("", "\n"), ("json", "\n")], False)
def test_generated_files_cleaned_together_as_one_by_one(lines, final):
    text = "".join(line + end for line, end in lines)
    if not final:
        text = text.rstrip("".join(BOUNDARIES))
    assert together(text) == by_line(text)


@pytest.mark.parametrize("bom, encoding", [(b"", "utf-8"), (b"\xef\xbb\xbf", "utf-8"), (b"\xff\xfe", "utf-16-le"),
                                           (b"\xfe\xff", "utf-16-be"), (b"\xff\xfe\x00\x00", "utf-32-le")])
def test_files_with_a_byte_order_mark(bom, encoding):
    text = "requests==2.0\r\njson\r\n  flask>=1  # web\r\na==1 \\\r\n  --hash=sha256:aa\r\n"
    data = bom + text.encode(encoding)
    decoded = decode_requirements(data)
    assert decoded.text == text
    result = requirement_file.rewrite(data)
    assert (result[1], result[3]) == by_line(text)
    assert result[2] == bom + by_line(text)[0].encode(encoding)
