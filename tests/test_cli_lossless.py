"""The command line changes nothing but the lines it rewrites.

Every row goes through the installed console script: the file is rewritten
in place, and --check must agree with what --in-place did.
"""

import pytest

from console import IMPORTS, leftovers, run

BOM = b"\xef\xbb\xbf"
FROM = b"from geometry import Circle, Square"
REWRITTEN = [b"from app.shapes import Circle", b"from geometry import Square"]


def rewritten(end):
    return end.join(REWRITTEN) + end


# (id, source, the file after `imports --in-place`)
SOURCES = [
    ("nothing to rewrite, form feed and U+2028 in a string",
     b'\x0c\nx = "a\xe2\x80\xa8b"\nimport os\n', None),
    ("every boundary of splitlines kept",
     b"# a\x0bb\x0cc\x1cd\x1de\x1ef\xc2\x85g\n" + FROM + b"\nx = '\xe2\x80\xa8\xe2\x80\xa9'\n",
     b"# a\x0bb\x0cc\x1cd\x1de\x1ef\xc2\x85g\n" + rewritten(b"\n") + b"x = '\xe2\x80\xa8\xe2\x80\xa9'\n"),
    ("lone CR file", b"x = 1\r" + FROM + b"\ry = 2\r", b"x = 1\r" + rewritten(b"\r") + b"y = 2\r"),
    ("CRLF first line, LF after", b"import os\r\n" + FROM + b"\nx = 1\n",
     b"import os\r\n" + rewritten(b"\n") + b"x = 1\n"),
    ("a CRLF line among LF lines", b"import os\n" + FROM + b"\r\nx = 1\n",
     b"import os\n" + rewritten(b"\r\n") + b"x = 1\n"),
    ("no final newline", b"x = 1\n" + FROM, b"x = 1\n" + b"\n".join(REWRITTEN)),
    ("byte-order mark kept, first line rewritten", BOM + FROM + b"\r\nx = 1\r\n", BOM + rewritten(b"\r\n") + b"x = 1\r\n"),
    ("latin-1 declared", b"# -*- coding: latin-1 -*-\n" + FROM + b"\nx = 'caf\xe9'\n",
     b"# -*- coding: latin-1 -*-\n" + rewritten(b"\n") + b"x = 'caf\xe9'\n"),
    ("docstring", b'"""Doc.\n' + FROM + b'\n"""\n', None),
    ("triple-quoted string with quotes inside", b"x = '''a ' '' \\'''\n" + FROM + b"\n'''\n", None),
    ("string continued by a backslash", b"x = 'a\\\n" + FROM + b"'\n", None),
    ("raw string ending in an escaped quote", b"x = r'\\''\n" + FROM + b"\n", b"x = r'\\''\n" + rewritten(b"\n")),
    ("after a backslash continuation", b"x = 1; \\\n" + FROM + b"\n", None),
    ("comment ending in a backslash is no continuation", b"x = 1  # \\\n" + FROM + b"\n",
     b"x = 1  # \\\n" + rewritten(b"\n")),
    ("continued yield from inside brackets", b"def f():\n    x = (yield\n" + FROM[:4] + b" g)\n", None),
    ("inside brackets", b"x = [\n" + FROM + b"\n]\n", None),
    ("quote inside a comment", b"# don't\n" + FROM + b"\n", b"# don't\n" + rewritten(b"\n")),
    ("indented", b"if x:\n    " + FROM + b"\r\n", b"if x:\n    " + b"\r\n    ".join(REWRITTEN) + b"\r\n"),
    ("form feed inside the from-line", b"from geometry import Circle,\x0cSquare\n", rewritten(b"\n")),
    ("names in a comment are not imported", b"from geometry import Square  # , Circle\n", None),
    ("a comment goes on every line", FROM + b"  # noqa\n", b"  # noqa\n".join(REWRITTEN) + b"  # noqa\n"),
    ("between two rewritten lines, a plain one", FROM + b"\nimport os\n" + FROM + b"\n",
     rewritten(b"\n") + b"import os\n" + rewritten(b"\n")),
]


@pytest.mark.parametrize("source, expected", [pytest.param(*row[1:], id=row[0]) for row in SOURCES])
def test_imports_in_place_rewrites_only_its_lines(tmp_path, source, expected):
    path = tmp_path / "code.py"
    path.write_bytes(source)
    check = run(*IMPORTS, "--check", path)
    assert check.returncode == (0 if expected is None else 1), check.stderr
    result = run(*IMPORTS, "--in-place", path)
    assert result.returncode == 0, result.stderr
    assert path.read_bytes() == (source if expected is None else expected)
    assert leftovers(tmp_path) == []


# (id, requirement file, the file after `requirements --in-place`)
REQUIREMENTS = [
    ("byte-order mark kept, json on the first line dropped", BOM + b"json\nrequests==1\n", BOM + b"requests\n"),
    ("CRLF and no final newline", b"a==1\r\nb==2", b"a\r\nb"),
    ("each line its own end", b"a==1\nb==2\r\nc\r", b"a\nb\r\nc\r"),
    ("continuation takes the end of its last line", b"a==1 \\\r\n  --hash=sha256:x\nb\r\n", b"a\nb\r\n"),
    ("last line dropped, no final newline", b"a\njson", b"a"),
    ("blank lines go with their ends", b"\r\n\r\na==1\r\n\r\n", b"a\r\n"),
    ("every splitlines boundary is a line end for pip", b"a==1\x0cb==2\xc2\x85c\n", b"a\x0cb\xc2\x85c\n"),
    ("coding declaration", b"# -*- coding: latin-1 -*-\ncaf\xe9==1\n", b"# -*- coding: latin-1 -*-\ncaf\xe9\n"),
    ("UTF-16 with its byte-order mark", "\ufeffa==1\nb\n".encode("utf-16-le"), "\ufeffa\nb\n".encode("utf-16-le")),
    ("clean already", b"requests\n# note\n", None),
    ("comment after a marker", b'pywin32>=300 ; sys_platform == "win32"  # windows\n',
     b'pywin32; sys_platform == "win32"  # windows\n'),
]

# The cleaner keeps an inline comment after a cleaned requirement.
INLINE_COMMENTS = [
    ("comment with a semicolon and an equals sign", b"Django>=4.2,<5.0  # LTS; keep=4.2\n",
     b"Django  # LTS; keep=4.2\n"),
    ("comment with a hash sign", b"numpy==1.0 # pinned because of issue #123\n",
     b"numpy # pinned because of issue #123\n"),
]


@pytest.mark.parametrize("source, expected",
                         [pytest.param(*row[1:], id=row[0]) for row in REQUIREMENTS + INLINE_COMMENTS])
def test_requirements_in_place_keeps_line_ends(tmp_path, source, expected):
    path = tmp_path / "requirements.txt"
    path.write_bytes(source)
    check = run("requirements", "--check", path)
    assert check.returncode == (0 if expected is None else 1), check.stderr
    result = run("requirements", "--in-place", path)
    assert result.returncode == 0, result.stderr
    assert path.read_bytes() == (source if expected is None else expected)


@pytest.mark.parametrize("name, content, reason", [
    ("broken.py", b"from geometry import Circle\ns = '''never closed\n", "does not tokenize: EOF in multi-line string"),
    ("open.py", b"from geometry import Circle\nx = (1,\n", "does not tokenize: "),
    ("cookie.py", b"# coding: klingon\nfrom geometry import Circle\n", "unknown encoding"),
    ("latin.py", b"from geometry import Circle\nx = 'caf\xe9'\n", "not valid utf-8 (byte 0xe9 at offset 36)"),
])
def test_a_file_that_cannot_be_read_as_code_is_left_unchanged(tmp_path, name, content, reason):
    path = tmp_path / name
    path.write_bytes(content)
    result = run(*IMPORTS, "--in-place", path)
    stderr = result.stderr.decode()
    assert result.returncode == 2
    assert stderr.startswith(f"{path}: ") and reason in stderr.splitlines()[0], stderr
    assert path.read_bytes() == content
