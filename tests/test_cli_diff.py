"""--diff applied as git and patch apply it gives what --in-place writes,
byte for byte, for every encoding and line end the tool reads."""

import codecs
import itertools
import shutil
import subprocess

import pytest

from console import run

NAMES = ["plain{}", "with space{}", 'a "quote"{}', "new\nline{}", "tab\there{}", "café{}", "back\\slash{}"]
ENDS = {"lf": "\n", "crlf": "\r\n", "cr": "\r"}
# Requirement files end lines wherever str.splitlines() does.
REQUIREMENT_ENDS = {**ENDS, "form feed": "\x0c", "next line": "\x85", "line separator": "\u2028"}
# (label, encoding, byte-order mark, declaration line, a character of it beyond ASCII)
PYTHON_ENCODINGS = [("utf-8", "utf-8", b"", None, "é"), ("utf-8 bom", "utf-8", codecs.BOM_UTF8, None, "é"),
                    ("latin-1", "latin-1", b"", "# -*- coding: latin-1 -*-", "é"),
                    ("cp1252", "cp1252", b"", "# coding: cp1252", "€")]
REQUIREMENT_ENCODINGS = [("utf-8", "utf-8", b"", None, "é"), ("utf-8 bom", "utf-8", codecs.BOM_UTF8, None, "é"),
                         ("latin-1", "latin-1", b"", "# coding: latin-1", "é")]
WIDE_ENCODINGS = [("utf-16", "utf-16-le", codecs.BOM_UTF16_LE, None, "é"),
                  ("utf-32", "utf-32-be", codecs.BOM_UTF32_BE, None, "é")]


def python_sources():
    for (label, encoding, bom, declaration, extra), (end_label, end), final in itertools.product(
            PYTHON_ENCODINGS, ENDS.items(), (True, False)):
        if declaration and end == "\r":
            continue  # the declaration's line then runs to the end: refused, as the interpreter refuses it
        lines = ([declaration] if declaration else []) + [
            f"# {extra}", "from geometry import Circle, Square", "import os", "from geometry import Circle"]
        text = end.join(lines) + (end if final else "")
        yield f"{label} {end_label}{' final' if final else ''}", bom + text.encode(encoding)


def requirement_files(encodings):
    for (label, encoding, bom, declaration, extra), (end_label, end), final in itertools.product(
            encodings, REQUIREMENT_ENDS.items(), (True, False)):
        if end in "\x85\u2028" and encoding not in ("utf-8", "utf-16-le", "utf-32-be"):
            continue
        lines = ([declaration] if declaration else []) + [f"# {extra}", "requests==2.0", "", "json", "flask>=2"]
        text = end.join(lines) + (end if final else "")
        yield f"{label} {end_label}{' final' if final else ''}", bom + text.encode(encoding)


def tree(folder, files, suffix):
    """The files in `folder`, named by turns with the unusual names."""
    for index, (label, data) in enumerate(files):
        name = NAMES[index % len(NAMES)].format(f" {label}{suffix}")
        path = folder / (name if suffix == ".py" else f"requirements {name}")
        path.write_bytes(data)
    return folder


def contents(folder):
    return {path.name: path.read_bytes() for path in folder.iterdir()}


def round_trip(tmp_path, command, files, suffix, appliers):
    """{applier: the tree it made} beside the tree --in-place made."""
    (tmp_path / "original").mkdir()
    original = tree(tmp_path / "original", files, suffix)
    diff = run(*command, "--diff", ".", cwd=original)
    assert diff.returncode == 0 and diff.stderr.endswith(b" would be rewritten\n"), diff.stderr
    written = tmp_path / "written"
    shutil.copytree(original, written)
    assert run(*command, "--in-place", ".", cwd=written).returncode == 0
    assert all(data != contents(original)[name] for name, data in contents(written).items()), \
        "every file of the table is rewritten"
    made = {}
    for applier in appliers:
        target = tmp_path / applier[0]
        shutil.copytree(original, target)
        applied = subprocess.run(applier, input=diff.stdout, cwd=target, capture_output=True, timeout=60)
        assert applied.returncode == 0, applied.stdout + applied.stderr
        made[applier[0]] = target
    return contents(written), {name: contents(target) for name, target in made.items()}


GIT_APPLY = ["git", "apply", "--whitespace=nowarn", "-"]
PATCH = ["patch", "-p1", "--quiet", "--no-backup-if-mismatch", "--binary"]
IMPORTS = ["imports", "--package", "app", "--module", "shapes:Circle"]


@pytest.mark.parametrize("command, files, suffix, appliers", [
    (IMPORTS, list(python_sources()), ".py", [GIT_APPLY, PATCH]),
    (["requirements"], list(requirement_files(REQUIREMENT_ENCODINGS)), ".txt", [GIT_APPLY, PATCH]),
    # No line of these is a line of bytes: a git binary patch, which patch does not read.
    (["requirements"], list(requirement_files(WIDE_ENCODINGS)), ".txt", [GIT_APPLY]),
], ids=["sources", "requirement files", "utf-16 and utf-32 requirement files"])
def test_the_diff_applies_as_in_place_writes(tmp_path, command, files, suffix, appliers):
    written, made = round_trip(tmp_path, command, files, suffix, appliers)
    for applier, result in made.items():
        assert result == written, applier


def test_names_are_quoted_as_git_quotes_them(tmp_path):
    (tmp_path / "new\nline é.py").write_text("from geometry import Circle\n")
    (tmp_path / "with space.py").write_text("from geometry import Circle\n")
    said = run(*IMPORTS, "--diff", ".", cwd=tmp_path).stdout
    assert b'--- "a/new\\nline \\303\\251.py"\t\n+++ "b/new\\nline \\303\\251.py"\t\n' in said
    assert b"--- a/with space.py\t\n+++ b/with space.py\t\n" in said


@pytest.mark.parametrize("name, shown, header", [
    ("plain.py", "src/plain.py", None),
    ("with space.py", "src/with space.py", None),
    # A name that would drive the terminal, or forge a line of the report.
    ("esc\033]0;PWNED\a\033[31mred.py", '"src/esc\\033]0;PWNED\\a\\033[31mred.py"', None),
    ("forged\nwould rewrite other.py", '"src/forged\\nwould rewrite other.py"', None),
    ("carriage\rreturn.py", '"src/carriage\\rreturn.py"', None),
    ("line\u2028separator.py", '"src/line\\342\\200\\250separator.py"', None),
    ("right\u202eto left.py", '"src/right\\342\\200\\256to left.py"', None),
    # Letters of any script, quotes and backslashes print as they are in
    # messages; a diff header quotes them as git does.
    ("café.py", "src/café.py", '"src/caf\\303\\251.py"'),
    ('a "quote".py', 'src/a "quote".py', '"src/a \\"quote\\".py"'),
    ("back\\slash.py", "src/back\\slash.py", '"src/back\\\\slash.py"'),
])
def test_names_in_messages_quoted_where_they_would_not_print(tmp_path, name, shown, header):
    path = tmp_path / "src" / name
    path.parent.mkdir()
    said = {}
    for content, options in [(b"from geometry import Circle\n", ["--check"]), (b"import os\n", ["--check", "-v"]),
                             (b"from geometry import Circle\n\xff\n", ["--check"])]:
        path.write_bytes(content)
        said[content] = run(*IMPORTS, *options, "src", cwd=tmp_path).stderr.decode().splitlines()[0]
    assert list(said.values()) == [f"would rewrite {shown}", f"would leave {shown} unchanged",
                                   f"{shown}: not valid utf-8 (byte 0xff at offset 28)"]
    path.write_bytes(b"from geometry import Circle\n")
    said_header = run(*IMPORTS, "--diff", "src", cwd=tmp_path).stdout.decode().splitlines()[0]
    assert said_header == "--- " + (header or shown).replace("src/", "a/src/") + ("\t" if " " in name else "")
