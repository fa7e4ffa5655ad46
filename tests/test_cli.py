"""The installed `quendify` command, run as a user runs it."""

import json
import os
import pathlib
import shutil
import subprocess
import sys
from importlib import metadata

import pytest

import quendify
from console import run, snapshot

ROOT = pathlib.Path(__file__).resolve().parent.parent


def clean(text):
    return quendify.quendify_python_requirements(text)[0]


def no_leftovers(directory):
    return [path.name for path in directory.iterdir() if path.name.startswith(".quendify-")] == []


def requirement_fixtures():
    found = [ROOT / "examples" / "requirements.txt"]
    found += sorted(path for path in (ROOT / "tests").rglob("*.txt") if "requirements" in path.name)
    return found


# Version and help.


def test_version_comes_from_the_package_metadata():
    result = run("--version")
    assert result.returncode == 0
    assert result.stdout.decode() == f"quendify {metadata.version('quendify')}\n"


@pytest.mark.parametrize("arguments, shown", [
    (["--help"], ["requirements", "imports", "modules", "--version"]),
    (["requirements", "--help"], ["--in-place", "--check", "--diff", "--stdlib", "PATH", "Line ends", "Exit status"]),
    (["imports", "--help"], ["--package", "--module", "--modules-file", "--in-place", "--check", "--diff",
                             "--exclude", "--jobs", "Line ends"]),
    (["modules", "--help"], ["MODULE:CLASS", "--modules-file", "--from-package", "--json"]),
])
def test_help(arguments, shown):
    result = run(*arguments)
    assert result.returncode == 0 and result.stderr == b""
    assert all(word in result.stdout.decode() for word in shown)


# requirements


@pytest.mark.parametrize("path", requirement_fixtures(), ids=lambda path: path.name)
def test_requirements_prints_the_cleaned_fixture(path):
    result = run("requirements", path)
    assert result.returncode == 0 and result.stderr == b""
    text, printed = path.read_text(), result.stdout.decode()
    cleaned = clean(text)
    # The library's lines but for their blanks (and the backslashes of the
    # continued lines that are kept as written)...
    assert "".join(printed.replace("\\\n", "").split()) == "".join(cleaned.replace("\\\n", "").split())
    # ...and each line printed is the file's own, or the library's (after
    # the blanks its line began with).
    own, library = set(text.splitlines()), set(cleaned.splitlines())
    assert [line for line in printed.splitlines() if line not in own and line.lstrip() not in library] == []


def test_requirements_of_the_example_file():
    result = run("requirements", "examples/requirements.txt", cwd=ROOT)
    assert result.stdout.decode().splitlines() == [
        "# Web service", "requests[socks]", "flask", 'pandas; python_version >= "3.9"',
        'pywin32; sys_platform == "win32"', "--extra-index-url https://example.org/simple",
        "./vendor/geometry-tools"]


@pytest.mark.parametrize("arguments, stdin, expected", [
    ([], b"requests==2.0\njson\n", b"requests\n"),
    (["-"], b"flask~=3.0", b"flask"),
    (["-"], b"", b""),
    (["-"], b"json\nos==1.0\nnumpy==1.0\n", b"numpy\n"),
    (["-"], b"a==1\r\nb>=2\r\n", b"a\r\nb\r\n"),
    (["-"], "caf\u00e9==1\n".encode(), "caf\u00e9\n".encode()),
])
def test_requirements_from_standard_input(arguments, stdin, expected):
    result = run("requirements", *arguments, stdin=stdin)
    assert (result.returncode, result.stdout, result.stderr) == (0, expected, b"")


def test_several_files_are_printed_only_as_diffs(tmp_path):
    first, second = tmp_path / "a.txt", tmp_path / "b.txt"
    first.write_text("a==1\n")
    second.write_text("b\n")
    refused = run("requirements", first, second)
    assert refused.returncode == 2 and b"give --in-place, --check or --diff" in refused.stderr
    shown = run("requirements", "--diff", second, first)
    assert shown.returncode == 0
    assert shown.stdout.decode() == f"--- a{first}\n+++ b{first}\n@@ -1 +1 @@\n-a==1\n+a\n"


def test_requirements_in_place(tmp_path):
    pinned, clean_already, emptied = tmp_path / "pinned.txt", tmp_path / "clean.txt", tmp_path / "std.txt"
    pinned.write_bytes(b"requests==2.31.0\r\n\r\npandas>=2.0\r\n")
    pinned.chmod(0o640)
    clean_already.write_text("requests\npandas\n")
    emptied.write_text("json\nos\n")
    os.utime(clean_already, ns=(1_000_000_000, 1_000_000_000))
    untouched = snapshot(clean_already)
    inode = pinned.stat().st_ino
    result = run("requirements", "--in-place", pinned, clean_already, emptied)
    assert (result.returncode, result.stdout, result.stderr) == (0, b"", b"2 files rewritten, 1 left unchanged\n")
    assert pinned.read_bytes() == b"requests\r\npandas\r\n"
    assert pinned.stat().st_ino != inode, "written beside and renamed over, not truncated"
    assert pinned.stat().st_mode & 0o777 == 0o640
    assert emptied.read_bytes() == b""
    assert snapshot(clean_already) == untouched
    assert no_leftovers(tmp_path)


def test_in_place_through_a_symbolic_link_rewrites_its_target(tmp_path):
    target = tmp_path / "real.txt"
    target.write_text("a==1\n")
    link = tmp_path / "link.txt"
    link.symlink_to(target)
    assert run("requirements", "--in-place", link).returncode == 0
    assert link.is_symlink() and target.read_text() == "a\n"


# imports

SOURCE = "from geometry import Circle, Square\nimport math\n"
REWRITTEN = "from app.shapes import Circle\nfrom geometry import Square\nimport math\n"


@pytest.mark.parametrize("source, expected", [
    (SOURCE, REWRITTEN),
    (SOURCE.rstrip("\n"), REWRITTEN.rstrip("\n")),
    (SOURCE + "\n", REWRITTEN + "\n"),
    (SOURCE.replace("\n", "\r\n"), REWRITTEN.replace("\n", "\r\n")),
    ("import math\n", "import math\n"),
    ("", ""),
    ("\n", "\n"),
])
def test_imports_keeps_line_ends_and_the_final_line_break(source, expected):
    result = run("imports", "--package", "app", "--module", "shapes:Circle", stdin=source.encode())
    assert (result.returncode, result.stdout.decode(), result.stderr) == (0, expected, b"")


def test_imports_module_options_and_modules_file_agree(tmp_path):
    modules_file = tmp_path / "modules.json"
    modules_file.write_text(json.dumps([["shapes", "Circle"], ["tools.rulers", "Ruler"]]))
    source = tmp_path / "drawing.py"
    source.write_text("from geometry import Circle, Ruler, Square\n")
    by_options = run("imports", "--package", "app", "--module", "shapes:Circle",
                     "--module", "tools.rulers:Ruler", source)
    by_file = run("imports", "--package", "app", "--modules-file", modules_file, source)
    assert by_options.stdout == by_file.stdout == (
        b"from app.shapes import Circle\nfrom app.tools.rulers import Ruler\nfrom geometry import Square\n")


def test_imports_in_place_and_check(tmp_path):
    changing, unchanged = tmp_path / "changing.py", tmp_path / "unchanged.py"
    changing.write_text(SOURCE)
    unchanged.write_text("from geometry import Square\n")
    os.utime(unchanged, ns=(1_000_000_000, 1_000_000_000))
    before = snapshot(changing, unchanged)
    options = ["imports", "--package", "app", "--module", "shapes:Circle"]

    check = run(*options, "--check", changing, unchanged)
    assert (check.returncode, check.stdout, check.stderr.decode()) == (
        1, b"", f"would rewrite {changing}\n1 file would be rewritten, 1 would be left unchanged\n")
    assert snapshot(changing, unchanged) == before
    stdin_check = run(*options, "--check", stdin=SOURCE.encode())
    assert (stdin_check.returncode, stdin_check.stderr) == (1, b"would rewrite <stdin>\n1 file would be rewritten\n")

    rewrite = run(*options, "--in-place", changing, unchanged)
    assert (rewrite.returncode, rewrite.stdout, rewrite.stderr) == (0, b"", b"1 file rewritten, 1 left unchanged\n")
    assert changing.read_text() == REWRITTEN
    assert snapshot(unchanged) == {unchanged: before[unchanged]}

    again = run(*options, "--check", changing, unchanged)
    assert (again.returncode, again.stderr) == (0, b"2 files would be left unchanged\n")
    assert no_leftovers(tmp_path)


# modules


@pytest.mark.parametrize("arguments, status, stdout, stderr", [
    (["app.ui.my_widget.py:MyWidget", "main.py:App", "widget:Widget"], 0,
     "my_widget:MyWidget\nwidget:Widget\n", ""),
    (["main.py:App"], 0, "", ""),
    (["widget:Widget", "widget:Button"], 1, "", "widget:Button: Module Name Should have similar name as Class Name\n"),
])
def test_modules_arguments(arguments, status, stdout, stderr):
    result = run("modules", *arguments)
    assert (result.returncode, result.stdout.decode(), result.stderr.decode()) == (status, stdout, stderr)


@pytest.mark.parametrize("value, status, stdout, stderr", [
    ([["tools.py", "Tools"], ("main", "Main")], 0, "tools:Tools\n", ""),
    ([], 0, "", ""),
    ([["tools", "Tools"], ["circle", "Square"]], 1, "", "circle:Square: Module Name Should have similar name as Class Name\n"),
    ({"widget": "Widget"}, 2, "", "quendify: error: {path}: expected a JSON list of [module, class] pairs, got an object\n"),
    ([["widget", "Widget", "extra"]], 2, "",
     'quendify: error: {path}: item 0: expected a [module, class] pair of two strings, got ["widget", "Widget", "extra"]\n'),
    ([["tools", "Tools"], [1, 2]], 2, "",
     "quendify: error: {path}: item 1: expected a [module, class] pair of two strings, got [1, 2]\n"),
])
def test_modules_file(tmp_path, value, status, stdout, stderr):
    modules_file = tmp_path / "modules.json"
    modules_file.write_text(json.dumps(value))
    result = run("modules", "--modules-file", modules_file)
    assert (result.returncode, result.stdout.decode(), result.stderr.decode()) == (
        status, stdout, stderr.format(path=modules_file))


# Argument errors: one line, exit status 2, nothing printed or changed.


@pytest.fixture
def inputs(tmp_path):
    (tmp_path / "good.txt").write_text("requests==2.31.0\n")
    (tmp_path / "folder").mkdir()
    (tmp_path / "broken.json").write_text("[[\"shapes\", \"Circle\"]")
    (tmp_path / "flat.json").write_text("[\"shapes\", \"Circle\"]")
    (tmp_path / "code.py").write_text(SOURCE)
    # Deeper than the JSON reader goes, as a list and as an object.
    (tmp_path / "deep.json").write_text("[" * 100_000 + "]" * 100_000)
    (tmp_path / "deep-object.json").write_text('{"a":' * 100_000 + "1" + "}" * 100_000)
    return tmp_path


IMPORTS = ["imports", "--package", "app"]
ERRORS = [
    (["requirements", "good.txt", "folder"], "give --in-place, --check or --diff"),
    (["requirements", "folder"], "give --in-place, --check or --diff"),
    (["requirements", "--in-place"], "standard input cannot be rewritten"),
    (["requirements", "--in-place", "good.txt", "-"], "standard input cannot be rewritten"),
    (["requirements", "--in-place", "--check", "good.txt"], "--check and --diff change nothing"),
    (["requirements", "--jobs", "0", "good.txt"], "--jobs: expected a whole number of at least 1, got '0'"),
    (["requirements", "--stdlib", "mine", "good.txt"], "invalid choice: 'mine'"),
    ([], "the following arguments are required: COMMAND"),
    (["format", "good.txt"], "invalid choice: 'format'"),
    (["imports", "--module", "shapes:Circle", "code.py"], "give --package"),
    (IMPORTS + ["code.py"], "give --module, --modules-file or --modules-from-package"),
    (IMPORTS + ["--module", "shapes", "code.py"], "'shapes': expected MODULE:CLASS"),
    (IMPORTS + ["--module", "my-shapes:Circle", "code.py"], "my-shapes:Circle is not a module name and a class name"),
    (IMPORTS + ["--module", "ast.or:Or", "code.py"], "ast.or:Or is not a module name and a class name"),
    (IMPORTS + ["--module", "shapes:None", "code.py"], "shapes:None is not a module name and a class name"),
    (["imports", "--package", "my app", "--module", "shapes:Circle"], "'my app' is not a package name"),
    (IMPORTS + ["--module", "shapes:Circle", "--modules-file", "broken.json"], "not allowed with argument"),
    (IMPORTS + ["--modules-file", "missing.json", "code.py"], "missing.json: cannot read"),
    (IMPORTS + ["--modules-file", "broken.json", "--in-place", "code.py"], "broken.json: not valid JSON"),
    (IMPORTS + ["--modules-file", "flat.json", "--in-place", "code.py"], "flat.json: item 0: expected a [module, class] pair"),
    (["modules"], "give MODULE:CLASS pairs, --modules-file or --from-package"),
    (["modules", "widget:Widget", "--modules-file", "flat.json"], "exclude each other"),
    (["modules", "widget"], "'widget': expected MODULE:CLASS"),
    (["modules", "--modules-file", "broken.json"], "broken.json: not valid JSON"),
    (["modules", "--modules-file", "deep.json"], "deep.json: not read: its arrays or objects are nested too deeply"),
    (["modules", "--modules-file", "deep-object.json"], "deep-object.json: not read: its arrays or objects are nested"),
    (IMPORTS + ["--modules-file", "deep.json", "code.py"], "deep.json: not read: its arrays or objects are nested"),
    # A package folder that is not there is no empty package.
    (["modules", "--from-package", "missing"], "--from-package missing: no such folder"),
    (["modules", "--from-package", "good.txt"], "--from-package good.txt: not a folder"),
    (IMPORTS + ["--modules-from-package", "missing", "code.py"], "--modules-from-package missing: no such folder"),
    (IMPORTS + ["--modules-from-package", "good.txt", "code.py"], "--modules-from-package good.txt: not a folder"),
    (["imports", "--modules-from-package", "missing", "code.py"], "--modules-from-package missing: no such folder"),
    (["modules", "--json", "widget:Widget"], "--json and --first go with --from-package"),
]


@pytest.mark.parametrize("arguments, message", ERRORS, ids=lambda x: " ".join(x) if isinstance(x, list) else None)
def test_errors(inputs, arguments, message):
    before = snapshot(*(path for path in inputs.iterdir() if path.is_file()))
    result = run(*arguments, cwd=inputs, stdin=b"requests==1\n")
    stderr = result.stderr.decode()
    assert result.returncode == 2, stderr
    assert result.stdout == b""
    assert stderr.count("\n") == 1 and stderr.startswith("quendify") and message in stderr, stderr
    assert snapshot(*before) == before
    assert no_leftovers(inputs)


# A file that cannot be read, decoded or written is reported as `PATH: why`;
# the others are cleaned all the same. As root a directory's mode bits block
# nothing, so the folders that refuse a new file are a process's directory
# in /proc and a directory marked immutable (chattr +i).


@pytest.fixture
def immutable_folder(tmp_path):
    folder = tmp_path / "locked"
    folder.mkdir()
    (folder / "locked.txt").write_text("locked==3\n")
    marked = shutil.which("chattr") and subprocess.run(["chattr", "+i", folder], capture_output=True).returncode == 0
    if not marked:
        pytest.skip("this file system cannot mark a directory immutable")
    try:
        (folder / "probe").touch()
    except OSError:
        pass
    else:
        subprocess.run(["chattr", "-i", folder])
        pytest.skip("an immutable directory still takes new files here")
    yield folder
    subprocess.run(["chattr", "-i", folder], check=True)


def test_each_file_on_its_own(tmp_path, immutable_folder):
    first, last = tmp_path / "first.txt", tmp_path / "last.txt"
    first.write_text("first==1.0\n")
    last.write_text("last>=2\n")
    (tmp_path / "latin1.txt").write_bytes("caf\xe9==1\n".encode("latin-1"))
    locked = immutable_folder / "locked.txt"
    # The status file names the reading process's state, "R (running)",
    # which the cleaner cuts at its "(": the file needs rewriting.
    status = pathlib.Path("/proc/self/status")
    assert "(running)" in status.read_text()
    before = snapshot(locked)
    result = run("requirements", "--in-place", first, status, "missing.txt", tmp_path / "latin1.txt", locked, last,
                 cwd=tmp_path)
    assert result.returncode == 2
    lines = result.stderr.decode().splitlines()
    assert lines[0].startswith("/proc/self/status: cannot write: ")
    assert lines[1:] == [
        "missing.txt: cannot read: No such file or directory",
        f"{tmp_path / 'latin1.txt'}: not valid utf-8 (byte 0xe9 at offset 3)",
        f"{locked}: cannot write: Operation not permitted",
        "2 files rewritten, 4 failed",
    ]
    assert (first.read_text(), last.read_text()) == ("first\n", "last\n")
    assert snapshot(locked) == before
    assert no_leftovers(tmp_path) and no_leftovers(immutable_folder)
