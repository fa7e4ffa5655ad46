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

ROOT = pathlib.Path(__file__).resolve().parent.parent
# The console script of the environment the tests run in.
SCRIPT = shutil.which("quendify", path=os.path.dirname(sys.executable)) or shutil.which("quendify")


def run(*arguments, stdin=b"", cwd=None):
    assert SCRIPT, "the console script quendify is not installed"
    return subprocess.run([SCRIPT, *map(str, arguments)], input=stdin, cwd=cwd,
                          capture_output=True, timeout=120)


def clean(text):
    return quendify.quendify_python_requirements(text)[0]


def snapshot(*paths):
    """What must not change: content, inode, modification time."""
    return {path: (path.read_bytes(), path.stat().st_ino, path.stat().st_mtime_ns) for path in paths}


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
    (["requirements", "--help"], ["--in-place", "FILE"]),
    (["imports", "--help"], ["--package", "--module", "--modules-file", "--in-place", "--check"]),
    (["modules", "--help"], ["MODULE:CLASS", "--modules-file"]),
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
    assert result.stdout.decode() == clean(path.read_text()) + "\n"


def test_requirements_of_the_example_file():
    result = run("requirements", "examples/requirements.txt", cwd=ROOT)
    assert result.stdout.decode().splitlines() == [
        "# Web service", "requests[socks]", "flask", 'pandas; python_version >= "3.9"',
        'pywin32; sys_platform == "win32"', "--extra-index-url https://example.org/simple",
        "./vendor/geometry-tools"]


@pytest.mark.parametrize("arguments, stdin, expected", [
    ([], b"requests==2.0\njson\n", b"requests\n"),
    (["-"], b"flask~=3.0", b"flask\n"),
    (["-"], b"", b""),
    (["-"], b"json\nos==1.0\nnumpy==1.0\n", b"numpy\n"),
    (["-"], b"a==1\r\nb>=2\r\n", b"a\r\nb\r\n"),
    (["-"], "caf\u00e9==1\n".encode(), "caf\u00e9\n".encode()),
])
def test_requirements_from_standard_input(arguments, stdin, expected):
    result = run("requirements", *arguments, stdin=stdin)
    assert (result.returncode, result.stdout, result.stderr) == (0, expected, b"")


def test_requirements_of_several_files_in_order(tmp_path):
    first, second = tmp_path / "a.txt", tmp_path / "b.txt"
    first.write_text("a==1\n")
    second.write_text("b==2\nc\n")
    result = run("requirements", second, "-", first, stdin=b"d>1")
    assert result.stdout == b"b\nc\nd\na\n"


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
    assert (result.returncode, result.stdout, result.stderr) == (0, b"", b"")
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
    assert (check.returncode, check.stdout.decode()) == (1, f"would rewrite {changing}\n")
    assert snapshot(changing, unchanged) == before
    stdin_check = run(*options, "--check", stdin=SOURCE.encode())
    assert (stdin_check.returncode, stdin_check.stdout) == (1, b"would rewrite <stdin>\n")

    rewrite = run(*options, "--in-place", changing, unchanged)
    assert (rewrite.returncode, rewrite.stdout, rewrite.stderr) == (0, b"", b"")
    assert changing.read_text() == REWRITTEN
    assert snapshot(unchanged) == {unchanged: before[unchanged]}

    again = run(*options, "--check", changing, unchanged)
    assert (again.returncode, again.stdout) == (0, b"")
    assert no_leftovers(tmp_path)


# modules


@pytest.mark.parametrize("arguments, status, stdout, stderr", [
    (["app.ui.my_widget.py:MyWidget", "main.py:App", "widget:Widget"], 0,
     "my_widget:MyWidget\nwidget:Widget\n", ""),
    (["main.py:App"], 0, "", ""),
    (["widget:Widget", "widget:Button"], 1, "", "Module Name Should have similar name as Class Name\n"),
])
def test_modules_arguments(arguments, status, stdout, stderr):
    result = run("modules", *arguments)
    assert (result.returncode, result.stdout.decode(), result.stderr.decode()) == (status, stdout, stderr)


@pytest.mark.parametrize("value, status, stdout, stderr", [
    ([["tools.py", "Tools"], ("main", "Main")], 0, "tools:Tools\n", ""),
    ([], 0, "", ""),
    ({"widget": "Widget"}, 1, "", "Value must be a List\n"),
    ([["widget", "Widget", "extra"]], 1, "", "Item must has two components: module name and class name\n"),
])
def test_modules_file(tmp_path, value, status, stdout, stderr):
    modules_file = tmp_path / "modules.json"
    modules_file.write_text(json.dumps(value))
    result = run("modules", "--modules-file", modules_file)
    assert (result.returncode, result.stdout.decode(), result.stderr.decode()) == (status, stdout, stderr)


# Errors: one line naming the culprit, exit status 2, nothing printed or changed.


@pytest.fixture
def inputs(tmp_path):
    (tmp_path / "good.txt").write_text("requests==2.31.0\n")
    (tmp_path / "latin1.txt").write_bytes("caf\xe9==1\n".encode("latin-1"))
    (tmp_path / "folder").mkdir()
    (tmp_path / "broken.json").write_text("[[\"shapes\", \"Circle\"]")
    (tmp_path / "numbers.json").write_text("[[1, 2]]")
    (tmp_path / "flat.json").write_text("[\"shapes\", \"Circle\"]")
    (tmp_path / "code.py").write_text(SOURCE)
    return tmp_path


IMPORTS = ["imports", "--package", "app"]
ERRORS = [
    (["requirements", "missing.txt"], "missing.txt: cannot read: No such file or directory"),
    (["requirements", "good.txt", "folder"], "folder: cannot read: Is a directory"),
    (["requirements", "--in-place", "good.txt", "latin1.txt"], "latin1.txt: not valid UTF-8 (byte 0xe9 at offset 3)"),
    (["requirements", "--in-place", "good.txt", "missing.txt"], "missing.txt: cannot read"),
    (["requirements", "--in-place"], "standard input cannot be rewritten"),
    (["requirements", "--in-place", "good.txt", "-"], "standard input cannot be rewritten"),
    (["requirements", "--check", "good.txt"], "unrecognized arguments: --check"),
    ([], "the following arguments are required: COMMAND"),
    (["format", "good.txt"], "invalid choice: 'format'"),
    (["imports", "--module", "shapes:Circle", "code.py"], "the following arguments are required: --package"),
    (IMPORTS + ["code.py"], "one of the arguments --module --modules-file is required"),
    (IMPORTS + ["--module", "shapes", "code.py"], "'shapes': expected MODULE:CLASS"),
    (IMPORTS + ["--module", "my-shapes:Circle", "code.py"], "my-shapes:Circle is not a module name and a class name"),
    (["imports", "--package", "my app", "--module", "shapes:Circle"], "'my app' is not a package name"),
    (IMPORTS + ["--module", "shapes:Circle", "--modules-file", "broken.json"], "not allowed with argument"),
    (IMPORTS + ["--modules-file", "missing.json", "code.py"], "missing.json: cannot read"),
    (IMPORTS + ["--modules-file", "broken.json", "--in-place", "code.py"], "broken.json: not valid JSON"),
    (IMPORTS + ["--modules-file", "flat.json", "--in-place", "code.py"], "flat.json: expected a JSON list of [module, class] pairs"),
    (IMPORTS + ["--module", "shapes:Circle", "--in-place", "--check", "code.py"], "not allowed with argument"),
    (IMPORTS + ["--module", "shapes:Circle", "--in-place", "code.py", "latin1.txt"], "latin1.txt: not valid UTF-8"),
    (["modules"], "give MODULE:CLASS pairs or --modules-file"),
    (["modules", "widget:Widget", "--modules-file", "flat.json"], "exclude each other"),
    (["modules", "widget"], "'widget': expected MODULE:CLASS"),
    (["modules", "--modules-file", "numbers.json"], "numbers.json: 'int' object has no attribute 'split'"),
    (["modules", "--modules-file", "broken.json"], "broken.json: not valid JSON"),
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


# A run whose writing fails part-way leaves every file as it was. As root a
# directory's mode bits block nothing, so the failing folder is one where
# nobody may create a file: a process's directory in /proc, and a directory
# marked immutable (chattr +i), which refuses new entries to root too.


def changed_files(tmp_path):
    first, last = tmp_path / "first.txt", tmp_path / "last.txt"
    first.write_text("first==1.0\n")
    last.write_text("last>=2\n")
    return first, last


def test_in_place_failing_in_proc_changes_nothing(tmp_path):
    first, last = changed_files(tmp_path)
    status = pathlib.Path("/proc/self/status")
    # The status file names the reading process's state, "R (running)",
    # which the cleaner cuts at its "(": the file needs rewriting.
    assert "(running)" in status.read_text()
    before = snapshot(first, last)
    result = run("requirements", "--in-place", first, status, last)
    assert result.returncode == 2
    stderr = result.stderr.decode()
    assert stderr.startswith("quendify: error: /proc/self/status: cannot write") and stderr.count("\n") == 1
    assert snapshot(first, last) == before
    assert no_leftovers(tmp_path)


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


def test_in_place_failing_in_a_read_only_folder_changes_nothing(tmp_path, immutable_folder):
    first, last = changed_files(tmp_path)
    locked = immutable_folder / "locked.txt"
    before = snapshot(first, locked, last)
    result = run("requirements", "--in-place", first, locked, last)
    assert result.returncode == 2
    assert result.stderr.decode() == f"quendify: error: {locked}: cannot write: Operation not permitted\n"
    assert snapshot(first, locked, last) == before
    assert no_leftovers(tmp_path)


def test_a_failing_rename_puts_back_the_files_already_replaced(tmp_path, monkeypatch, capsys):
    # A rename beside the file hardly ever fails once the new file is
    # written; when it does, the files renamed before it get their content back.
    import quendify_cli

    first, middle, last = tmp_path / "a.txt", tmp_path / "b.txt", tmp_path / "c.txt"
    for path in (first, middle, last):
        path.write_text(f"{path.stem}==1\n")
    real_replace = os.replace

    def replace(source, target):
        if os.fspath(target) == str(middle):
            raise OSError(16, "Device or resource busy")
        real_replace(source, target)

    monkeypatch.setattr(quendify_cli.os, "replace", replace)
    assert quendify_cli.main(["requirements", "--in-place", str(first), str(middle), str(last)]) == 2
    assert capsys.readouterr().err == f"quendify: error: {middle}: cannot write: Device or resource busy\n"
    assert [path.read_text() for path in (first, middle, last)] == ["a==1\n", "b==1\n", "c==1\n"]
    assert no_leftovers(tmp_path)
