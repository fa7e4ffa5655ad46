"""The command line on a whole repository: folders, .gitignore, excludes,
pyproject.toml, output modes, failures, the pool and pre-commit."""

import json
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

from console import leftovers, run, snapshot, write_files

ROOT = pathlib.Path(__file__).resolve().parent.parent
OLD = "from geometry import Circle, Square\nimport os\n"
NEW = "from geometry import Square\nfrom geometry.shapes import Circle\nimport os\n"
UNREADABLE_AS_ROOT = os.geteuid() == 0


@pytest.fixture
def repository(tmp_path):
    """A small repository: a package with nested modules, files git ignores,
    the usual folders, a symlink, a file that does not tokenize, an
    unreadable file, requirement files, and [tool.quendify]."""
    root = tmp_path / "project"
    files = write_files(root, {
        ".gitignore": "generated/\n*.tmp.py\n!keep.tmp.py\n",
        "pyproject.toml": '[tool.quendify]\npackage = "geometry"\nmodules = { shapes = "Circle" }\n'
                          'extend-exclude = ["legacy/"]\n',
        "src/app.py": OLD,
        "src/deep/er/module.py": OLD,
        "src/deep/er/stub.pyi": OLD,
        "src/clean.py": "import os\n",
        "src/broken.py": OLD + "x = '''never closed\n",
        "src/ignored.tmp.py": OLD,
        "src/keep.tmp.py": OLD,
        "generated/made.py": OLD,
        "legacy/old.py": OLD,
        "build/lib/copy.py": OLD,
        ".venv/lib/site.py": OLD,
        "pkg.egg-info/x.py": OLD,
        "src/sub/.gitignore": "local.py\n",
        "src/sub/local.py": OLD,
        "src/sub/other.py": OLD,
        "requirements.txt": "requests==2.0\njson\n",
        "requirements/dev.in": "pytest>=7\n",
        "requirements/notes.md": "x==1\n",
        "MANIFEST.in": "include a=b\n",
        "docs/requirements-docs.txt": "sphinx==7\n",
    })
    (root / ".git").mkdir()
    outside = tmp_path / "outside"
    write_files(outside, {"elsewhere.py": OLD})
    (root / "src" / "linked").symlink_to(outside, target_is_directory=True)
    (root / "src" / "link_to_app.py").symlink_to(files["src/app.py"])
    return root


def changed(root, before):
    return sorted(str(path.relative_to(root)) for path, data in before.items() if path.read_bytes() != data)


def contents(root):
    return {path: path.read_bytes() for path in root.rglob("*") if path.is_file() and not path.is_symlink()}


IMPORTED = ["src/app.py", "src/deep/er/module.py", "src/deep/er/stub.pyi", "src/keep.tmp.py", "src/sub/other.py"]


def test_in_place_over_the_repository(repository):
    before = contents(repository)
    result = run("imports", "--in-place", ".", cwd=repository)
    assert changed(repository, before) == IMPORTED
    assert result.returncode == 2
    stderr = result.stderr.decode().splitlines()
    assert stderr == ["src/broken.py: does not tokenize: EOF in multi-line string (line 3)",
                      "5 files rewritten, 1 left unchanged, 1 failed"]
    assert (repository / "src/app.py").read_text() == NEW
    assert leftovers(repository) == []


@pytest.mark.parametrize("options, status, stdout, stderr", [
    # A folder's files come before its subfolders, each in sorted order.
    (["--check"], 1, "", ["would rewrite src/app.py", "would rewrite src/keep.tmp.py",
                          "would rewrite src/deep/er/module.py", "would rewrite src/deep/er/stub.pyi",
                          "would rewrite src/sub/other.py", "5 files would be rewritten, 1 would be left unchanged"]),
    (["--check", "-q"], 1, "", []),
    (["--in-place", "-q"], 0, "", []),
    (["--check", "-v"], 1, "", ["would leave src/clean.py unchanged", "would rewrite src/app.py"]),
    (["--diff"], 0, "--- a/src/app.py\n+++ b/src/app.py\n@@ -1,2 +1,3 @@\n-from geometry import Circle, Square\n"
                    "+from geometry import Square\n+from geometry.shapes import Circle\n import os\n", None),
    (["--diff", "--check"], 1, "--- a/src/app.py\n", None),
    (["--diff", "--color"], 0, "\033[1m--- a/src/app.py\033[0m\n\033[1m+++ b/src/app.py\033[0m\n\033[36m@@", None),
])
def test_modes(repository, options, status, stdout, stderr):
    (repository / "src/broken.py").unlink()
    before = contents(repository)
    result = run("imports", *options, "src", cwd=repository)
    assert result.returncode == status
    assert result.stdout.decode().startswith(stdout)
    if stderr is not None:
        said = result.stderr.decode().splitlines()
        assert (said == stderr) if options[-1] != "-v" else all(line in said for line in stderr), said
    if "--in-place" not in options:
        assert contents(repository) == before


def test_diff_is_colored_only_when_asked_or_on_a_terminal(repository):
    (repository / "src/broken.py").unlink()
    plain = run("imports", "--diff", "src/app.py", cwd=repository)
    assert b"\033[" not in plain.stdout
    no_color = dict(os.environ, NO_COLOR="1")
    script = f"import pty, sys; sys.exit(pty.spawn([{str(shutil.which('quendify', path=os.path.dirname(sys.executable)))!r}, 'imports', '--diff', 'src/app.py']))"
    on_terminal = subprocess.run([sys.executable, "-c", script], cwd=repository, capture_output=True, timeout=60)
    assert b"\033[31m-from geometry import Circle, Square" in on_terminal.stdout
    with_no_color = subprocess.run([sys.executable, "-c", script], cwd=repository, capture_output=True, env=no_color,
                                   timeout=60)
    assert b"\033[" not in with_no_color.stdout and b"-from geometry import Circle, Square" in with_no_color.stdout


def test_requirements_in_a_folder(repository):
    before = contents(repository)
    result = run("requirements", "--in-place", ".", cwd=repository)
    assert result.returncode == 0, result.stderr
    assert changed(repository, before) == ["docs/requirements-docs.txt", "requirements.txt", "requirements/dev.in"]
    assert (repository / "requirements.txt").read_text() == "requests\n"


def test_excludes_and_force_exclude(repository):
    (repository / "src/broken.py").unlink()
    result = run("imports", "--check", "--exclude", "deep/", "--exclude", "*.pyi", "src", cwd=repository)
    assert [line for line in result.stderr.decode().splitlines() if "would rewrite" in line] == [
        "would rewrite src/app.py", "would rewrite src/keep.tmp.py", "would rewrite src/sub/other.py"]
    named = ["src/ignored.tmp.py", "legacy/old.py", "build/lib/copy.py", "src/sub/local.py", "src/app.py"]
    taken = run("imports", "--check", *named, cwd=repository)
    assert taken.stderr.decode().count("would rewrite") == 5
    forced = run("imports", "--check", "--force-exclude", *named, cwd=repository)
    assert forced.stderr.decode().splitlines() == ["would rewrite src/app.py", "1 file would be rewritten"]


GITIGNORES = [
    # Lines git cannot read are passed over, as git does; the others still apply.
    (b"[z-a]\ngenerated/\n*.tmp.py\n!keep.tmp.py\n", []),
    (b"src/app.py\\\ngenerated/\n*.tmp.py\n!keep.tmp.py\n", []),
    (b"[[:nope:]]\ngenerated/\n*.tmp.py\n!keep.tmp.py\n", []),
    # A byte-order mark before the first pattern is not part of it.
    (b"\xef\xbb\xbfgenerated/\n*.tmp.py\n!keep.tmp.py\n", []),
    # (The link to src/app.py is a file of its own, which git does not ignore.)
    (b"\xef\xbb\xbfsrc/app.py\n", ["generated/made.py", "src/ignored.tmp.py", "src/link_to_app.py"]),
]


@pytest.mark.parametrize("text, more", GITIGNORES)
def test_gitignore_lines_git_cannot_read(repository, text, more):
    (repository / "src/broken.py").unlink()
    (repository / ".gitignore").write_bytes(text)
    result = run("imports", "--check", ".", cwd=repository)
    assert result.returncode == 1
    stderr = result.stderr.decode()
    assert "Warning" not in stderr and "internal error" not in stderr, stderr
    would = sorted(line.removeprefix("would rewrite ") for line in stderr.splitlines()
                   if line.startswith("would rewrite "))
    ignored = ["src/app.py"] if b"src/app.py\n" in text else []
    expected = ["src/app.py", "src/deep/er/module.py", "src/deep/er/stub.pyi", "src/keep.tmp.py", "src/sub/other.py"]
    assert would == sorted(set(expected + more) - set(ignored))


@pytest.mark.parametrize("where", ["--exclude", "extend-exclude"])
@pytest.mark.parametrize("pattern", ["[z-a]", "src\\"])
def test_an_exclude_pattern_git_cannot_read_is_an_error(repository, where, pattern):
    options = []
    if where == "--exclude":
        options = ["--exclude", pattern]
    else:
        (repository / "pyproject.toml").write_text(
            '[tool.quendify]\npackage = "geometry"\nmodules = { shapes = "Circle" }\n'
            f"extend-exclude = [{json.dumps(pattern)}]\n")
    before = contents(repository)
    result = run("imports", "--in-place", *options, "src", cwd=repository)
    assert (result.returncode, result.stderr.decode()) == (
        2, f"quendify: error: exclude pattern {pattern!r} is not a pattern of .gitignore's form\n")
    assert contents(repository) == before


def test_symlinks(repository):
    # The link to a folder outside is not followed; the link to a file of the
    # project is the file itself, taken once.
    result = run("imports", "--check", "-v", "src", cwd=repository)
    said = result.stderr.decode()
    assert "elsewhere" not in said and "link_to_app" not in said
    named = run("imports", "--in-place", "src/link_to_app.py", cwd=repository)
    assert named.returncode == 0
    assert (repository / "src/link_to_app.py").is_symlink()
    assert (repository / "src/app.py").read_text() == NEW


@pytest.mark.skipif(UNREADABLE_AS_ROOT, reason="root reads a file whatever its mode bits say")
def test_an_unreadable_file(repository):
    path = repository / "src/app.py"
    path.chmod(0)
    result = run("imports", "--in-place", "src", cwd=repository)
    assert "src/app.py: cannot read: Permission denied" in result.stderr.decode()
    assert (repository / "src/deep/er/module.py").read_text() == NEW


def test_files_that_cannot_be_read_among_others(repository):
    # Even root cannot read a process's memory from its start, and a
    # dangling link names nothing.
    (repository / "src" / "dangling.py").symlink_to(repository / "nowhere.py")
    result = run("imports", "--package", "geometry", "--module", "shapes:Circle", "--in-place", "src/dangling.py",
                 "/proc/self/mem", "src/app.py", cwd=repository)
    assert result.returncode == 2
    assert result.stderr.decode().splitlines() == [
        "src/dangling.py: cannot read: No such file or directory", "/proc/self/mem: cannot read: Input/output error",
        "1 file rewritten, 2 failed"]
    assert (repository / "src/app.py").read_text() == NEW


# Configuration.

CONFIG_ERRORS = [
    ('[tool.quendify]\npackages = "x"\n', "[tool.quendify] unknown key 'packages'"),
    ("[tool.quendify]\npackage = 3\n", "[tool.quendify] package: expected a string, got 3"),
    ('[tool.quendify]\nexclude = "build/"\n', "[tool.quendify] exclude: expected a list of strings"),
    ('[tool.quendify]\nmodules = { shapes = 1 }\n', "modules.shapes: expected a class name"),
    ('[tool.quendify]\nmodules = { a = "A" }\nmodules-file = "m.json"\n', "modules and modules-file exclude each other"),
    ('[tool.quendify]\nstdlib = "mine"\n', "stdlib: expected \"table\" or \"running\""),
    ("[tool.quendify\n", "not valid TOML"),
    ('[tool.quendify]\nmodules-from-package = "missing"\n', "/missing: no such folder"),
]


@pytest.mark.parametrize("folder, files, arguments, said", [
    ("esc\033[31m\nproject", {"pyproject.toml": "[tool.quendify\n"}, ["imports", "--check", "app.py"],
     '"{root}/pyproject.toml": not valid TOML'),
    ("esc\033[31m\nproject", {"pyproject.toml": '[tool.quendify]\npackage = "app"\nmodules = { my-shapes = "Circle" }\n'},
     ["imports", "--check", "app.py"], '"{root}/pyproject.toml": modules: my-shapes:Circle is not a module name'),
    ("plain", {"bad\033].json": '[["my-shapes", "Circle"]]'},
     ["imports", "--package", "app", "--modules-file", "bad\033].json", "app.py"],
     '"bad\\033].json": my-shapes:Circle is not a module name'),
])
def test_a_path_in_an_error_is_quoted(tmp_path, folder, files, arguments, said):
    root = tmp_path / folder
    write_files(root, {**files, "app.py": OLD})
    (root / ".git").mkdir()
    result = run(*arguments, cwd=root)
    quoted = str(tmp_path) + "/" + folder.replace("\033", "\\033").replace("\n", "\\n")
    assert result.returncode == 2 and result.stderr.count(b"\n") == 1, result.stderr
    assert result.stderr.decode().startswith("quendify: error: " + said.format(root=quoted)), result.stderr


@pytest.mark.parametrize("text, message", CONFIG_ERRORS)
def test_configuration_errors(repository, text, message):
    (repository / "pyproject.toml").write_text(text)
    before = contents(repository)
    result = run("imports", "--in-place", "src", cwd=repository)
    assert result.returncode == 2
    stderr = result.stderr.decode()
    assert stderr.startswith(f"quendify: error: {repository / 'pyproject.toml'}: ") and message in stderr, stderr
    assert stderr.count("\n") == 1
    assert contents(repository) == before


def test_configuration_found_upward_and_overridden(repository):
    (repository / "src/broken.py").unlink()
    (repository / "modules.json").write_text(json.dumps([["tools.shapes", "Circle"]]))
    (repository / "pyproject.toml").write_text('[tool.quendify]\npackage = "geometry"\nmodules-file = "modules.json"\n')
    # From a subfolder: the pyproject at the repository's top applies, and
    # its modules-file is read from beside it.
    inner = run("imports", "app.py", cwd=repository / "src")
    assert "from geometry.tools.shapes import Circle" in inner.stdout.decode().splitlines()
    # Dotted keys of the modules table are module paths.
    (repository / "pyproject.toml").write_text('[tool.quendify]\npackage = "geometry"\nmodules = { tools.shapes = "Circle" }\n')
    assert run("imports", "src/app.py", cwd=repository).stdout == inner.stdout
    over = run("imports", "--package", "other", "--module", "round:Circle", "src/app.py", cwd=repository)
    assert "from other.round import Circle" in over.stdout.decode().splitlines()
    elsewhere = repository.parent / "config.toml"
    elsewhere.write_text('[tool.quendify]\npackage = "named"\nmodules = { m = "Circle" }\n')
    named = run("imports", "--config", elsewhere, "src/app.py", cwd=repository)
    assert "from named.m import Circle" in named.stdout.decode().splitlines()


def test_exclude_in_the_configuration_replaces_the_usual_folders(repository):
    (repository / "pyproject.toml").write_text(
        '[tool.quendify]\npackage = "geometry"\nmodules = { shapes = "Circle" }\nexclude = ["src/"]\n')
    result = run("imports", "--check", ".", cwd=repository)
    would = sorted(line for line in result.stderr.decode().splitlines() if line.startswith("would rewrite"))
    # build/ and .venv/ are walked now; what .gitignore ignores is still skipped.
    assert would == ["would rewrite .venv/lib/site.py", "would rewrite build/lib/copy.py",
                     "would rewrite legacy/old.py", "would rewrite pkg.egg-info/x.py"]


# Many files: the pool, and the order of what is said.


def test_the_pool_reports_in_the_order_of_the_files(tmp_path):
    names = [f"m{index:03}.py" for index in range(60)]
    write_files(tmp_path, {name: OLD if index % 3 else "import os\n" for index, name in enumerate(names)})
    write_files(tmp_path, {"m030.py": OLD + "x = (\n"})
    options = ["imports", "--package", "geometry", "--module", "shapes:Circle", "--check", "-v", "."]
    one = run(*options, "--jobs", "1", cwd=tmp_path)
    four = run(*options, "--jobs", "4", cwd=tmp_path)
    assert (one.returncode, one.stderr) == (four.returncode, four.stderr)
    assert one.returncode == 2
    lines = one.stderr.decode().splitlines()
    order = [next(word for word in line.replace(":", " ").split() if word.endswith(".py")) for line in lines[:-1]]
    assert order == names
    assert lines[-1] == "40 files would be rewritten, 19 would be left unchanged, 1 failed"


# The pool's pipes made as small as the system allows: a worker whose
# outcomes fill its pipe waits for them to be read while the next paths
# for it are still being written.
SMALL_PIPES = """
import fcntl, os, sys
pipe = os.pipe
def small_pipe():
    read_end, write_end = pipe()
    fcntl.fcntl(write_end, fcntl.F_SETPIPE_SZ, 4096)
    return read_end, write_end
os.pipe = small_pipe
from quendify_cli.main import main
sys.argv[0] = "quendify"
main()
"""


@pytest.mark.skipif(not hasattr(__import__("fcntl"), "F_SETPIPE_SZ"), reason="pipe sizes are set on Linux only")
def test_the_pool_never_waits_on_a_full_pipe_both_ways(tmp_path):
    write_files(tmp_path, {f"{'m' * 200}{index:03}.py": OLD * 300 for index in range(128)})
    options = ["imports", "--package", "geometry", "--module", "shapes:Circle", "--diff", "."]
    two = subprocess.run([sys.executable, "-c", SMALL_PIPES, *options, "--jobs", "2"], cwd=tmp_path,
                          capture_output=True, timeout=120)
    one = run(*options, "--jobs", "1", cwd=tmp_path)
    assert (two.returncode, two.stdout) == (one.returncode, one.stdout)
    assert two.stdout.count(b"\n+from geometry.shapes import Circle") == 128 * 300


def test_stdlib_option(tmp_path):
    path = tmp_path / "requirements.txt"
    # tomllib is in this interpreter's library (3.11 on) but not in the table.
    path.write_text("tomllib\nrequests\n")
    assert run("requirements", path).stdout == b"tomllib\nrequests\n"
    assert run("requirements", "--stdlib", "running", path).stdout == b"requests\n"


def test_python_dash_m_runs_the_same_command(repository):
    by_module = subprocess.run([sys.executable, "-m", "quendify_cli", "imports", "src/app.py"], cwd=repository,
                               capture_output=True, timeout=60)
    assert by_module.returncode == 0 and by_module.stdout == NEW.encode()


# modules


def test_modules_lists_dropped_pairs_under_verbose():
    result = run("modules", "-v", "app.main.py:App", "circle:Circle")
    assert (result.stdout, result.stderr) == (b"circle:Circle\n", b"dropped app.main.py:App (a main module)\n")


def test_pre_commit_manifest_is_valid():
    result = subprocess.run([sys.executable, "-m", "pre_commit", "validate-manifest", ".pre-commit-hooks.yaml"],
                            cwd=ROOT, capture_output=True, timeout=120)
    assert result.returncode == 0, result.stdout + result.stderr
