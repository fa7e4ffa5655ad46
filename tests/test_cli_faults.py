"""The command line under faults: files that are not regular, inputs without
end, hostile configuration files, faults of the tool itself, hard links,
and the terminal a user runs it at."""

import os
import re
import signal
import socket
import stat
import subprocess
import sys
import threading
import time

import pytest

from console import IMPORTS, SCRIPT, at_terminal, leftovers, run, write_files

OLD = "from geometry import Circle, Square\nimport os\n"
NEW = "from app.shapes import Circle\nfrom geometry import Square\nimport os\n"


def feed_later(fifo, data, delay=0.0):
    """Writes `data` to the FIFO `fifo` from a thread, once a reader opens it."""

    def write():
        time.sleep(delay)
        with open(fifo, "wb") as file:
            file.write(data)

    thread = threading.Thread(target=write, daemon=True)
    thread.start()
    return thread


# A fault of the tool itself ---------------------------------------------

# The installed tool, with a rewriter that fails on one file as a fault of
# the tool would: an exception that no file should ever cause.
FAULTY = """
import sys
from quendify_cli import main, python_source
real = python_source.rewrite_many
def rewrite_many(datas, *rest, **options):
    if any(b"BOOM" in data for data in datas):
        raise RuntimeError("a fault for the test")
    return real(datas, *rest, **options)
python_source.rewrite_many = rewrite_many
sys.exit(main())
"""


@pytest.mark.parametrize("jobs", [1, 3])
@pytest.mark.parametrize("mode", ["--check", "--in-place"])
@pytest.mark.parametrize("verbose", [False, True])
def test_an_internal_error_stops_only_its_file(tmp_path, jobs, mode, verbose):
    files = write_files(tmp_path, {f"f{index:02}.py": OLD + ("# BOOM\n" if index == 5 else "") for index in range(12)})
    result = subprocess.run([sys.executable, "-c", FAULTY, *IMPORTS, mode, "--jobs", str(jobs),
                             *(["-v"] if verbose else []), str(tmp_path)],
                            capture_output=True, timeout=120, cwd=tmp_path)
    stderr = result.stderr.decode()
    assert result.returncode == 123, stderr
    assert f"{tmp_path / 'f05.py'}: internal error: RuntimeError: a fault for the test" in stderr
    assert ("Traceback (most recent call last)" in stderr) == verbose
    assert ("run again with -v" in stderr) == (not verbose)
    assert "11 files" in stderr and "1 failed" in stderr
    if mode == "--in-place":
        assert [path.name for path in files.values() if path.read_text() == NEW] == \
            [f"f{index:02}.py" for index in range(12) if index != 5]
        assert files["f05.py"].read_text() == OLD + "# BOOM\n"


# A fault of the tool outside any file it cleans.
FAULTY_RUN = """
import sys
from quendify_cli import main, module_list
def checked(pairs):
    raise RuntimeError("a fault for the test")
module_list.checked = checked
sys.exit(main())
"""


@pytest.mark.parametrize("verbose", [False, True])
def test_an_internal_error_outside_a_file_names_none(tmp_path, verbose):
    result = subprocess.run([sys.executable, "-c", FAULTY_RUN, "modules", *(["-v"] if verbose else []),
                             "circle:Circle"], capture_output=True, timeout=60, cwd=tmp_path)
    said = result.stderr.decode().splitlines()
    assert result.returncode == 123 and result.stdout == b"", said
    if verbose:
        assert said[0] == "Traceback (most recent call last):"
        assert said[-1] == "quendify: internal error: RuntimeError: a fault for the test"
    else:
        assert said == ["quendify: internal error: RuntimeError: a fault for the test",
                        "quendify: run again with -v to see the traceback of the internal error"]


def test_exit_statuses_are_listed_in_the_help():
    said = run("imports", "--help").stdout.decode()
    assert "123 an internal error" in said and "141" in said


def test_a_closed_output_pipe(tmp_path):
    for index in range(200):
        (tmp_path / f"f{index:03}.py").write_text(OLD)
    command = f"{SCRIPT} imports --package app --module shapes:Circle --diff {tmp_path} | head -c 10"
    result = subprocess.run(["bash", "-c", command + "; echo status ${PIPESTATUS[0]} >&2"],
                            capture_output=True, timeout=120)
    assert b"Traceback" not in result.stderr and b"Exception ignored" not in result.stderr, result.stderr
    assert result.stderr.endswith(b"status 141\n"), result.stderr


# Files that are not regular --------------------------------------------


@pytest.fixture
def odd_tree(tmp_path):
    """A package with a FIFO, a socket and (as root) a character device
    among its modules and requirement files, beside two regular ones."""
    root = tmp_path / "tree"
    write_files(root, {"pkg/__init__.py": "from .shapes import Shapes\n", "pkg/app.py": OLD,
                       "pkg/shapes.py": "class Shapes:\n    pass\n", "requirements.txt": "requests==1\n",
                       "main.py": "from pkg import Shapes\n"})
    os.mkfifo(root / "pkg/circle.py")
    os.mkfifo(root / "requirements-dev.txt")
    server = socket.socket(socket.AF_UNIX)
    server.bind(str(root / "pkg/socket.py"))
    odd = ["pkg/circle.py", "pkg/socket.py"]
    try:
        os.mknod(root / "pkg/zero.py", stat.S_IFCHR | 0o666, os.makedev(1, 5))
        odd.append("pkg/zero.py")
    except OSError:  # not root, or a container that allows no devices
        pass
    yield root, odd
    server.close()


def test_the_walk_skips_what_is_not_a_regular_file(odd_tree):
    root, odd = odd_tree
    result = run(*IMPORTS, "--check", "-v", "pkg", cwd=root)
    said = result.stderr.decode().splitlines()
    assert result.returncode == 1, said
    assert [line for line in said if "skipped" in line] == [f"{name}: skipped, not a regular file" for name in odd]
    assert "would rewrite pkg/app.py" in said
    quiet = run("requirements", "--in-place", ".", cwd=root)
    assert quiet.returncode == 0 and quiet.stderr == b"1 file rewritten\n", quiet.stderr
    derived = run("modules", "--from-package", "pkg", cwd=root)
    assert derived.returncode == 0 and derived.stdout == b"shapes:Shapes\n", derived.stderr
    # The package's map, too, reads only its regular modules.
    mapped = run("imports", "--modules-from-package", "pkg", "--check", "main.py", cwd=root)
    assert mapped.returncode == 1 and mapped.stderr == b"would rewrite main.py\n1 file would be rewritten\n", \
        mapped.stderr


def test_a_stream_named_on_the_command_line_is_read(tmp_path):
    fifo = tmp_path / "named.py"
    for options, status, stdout in [(["--diff"], 0, b"+from app.shapes import Circle\n"),
                                    (["--check"], 1, b""), ([], 0, NEW.encode())]:
        os.mkfifo(fifo)
        writer = feed_later(fifo, OLD.encode())
        result = run(*IMPORTS, *options, fifo, cwd=tmp_path)
        writer.join(10)
        assert result.returncode == status, result.stderr
        assert stdout in result.stdout
        fifo.unlink()
    # As a shell gives one: `<(...)`, a pipe.
    substituted = subprocess.run(["bash", "-c", f"{SCRIPT} {' '.join(IMPORTS)} --diff <(printf '{OLD}')"],
                                 capture_output=True, timeout=60)
    assert substituted.returncode == 0 and b"+from app.shapes import Circle\n" in substituted.stdout


def test_a_stream_is_not_rewritten_in_place(tmp_path):
    os.mkfifo(tmp_path / "named.py")
    # Refused without being opened: no writer is needed for the run to end.
    result = run(*IMPORTS, "--in-place", "named.py", cwd=tmp_path)
    assert result.returncode == 2 and result.stderr.decode().splitlines()[0] == "named.py: not a regular file"


@pytest.mark.parametrize("arguments, path, message", [
    # A device has no size: it is counted as it is read.
    ([], "/dev/zero", "larger than the --max-file-size of 67108864 bytes"),
    (["--max-file-size", "1K"], "/dev/zero", "larger than the --max-file-size of 1024 bytes"),
    (["--max-file-size", "10"], "requirements.txt", "larger than the --max-file-size of 10 bytes"),
    (["--max-file-size", "11"], "requirements.txt", None),
    (["--config", "limited.toml"], "requirements.txt", "larger than the --max-file-size of 4 bytes"),
])
def test_max_file_size(tmp_path, arguments, path, message):
    (tmp_path / "requirements.txt").write_bytes(b"requests==1")
    (tmp_path / "limited.toml").write_text('[tool.quendify]\nmax-file-size = "4"\n')
    result = run("requirements", "--check", *arguments, path, cwd=tmp_path)
    if message is None:
        assert result.returncode == 1, result.stderr
    else:
        assert result.returncode == 2
        assert result.stderr.decode().splitlines()[0] == f"{path}: {message}"


def test_max_file_size_must_be_a_size():
    result = run("requirements", "--max-file-size", "lots", "-")
    assert result.returncode == 2 and b"not a size: 'lots'" in result.stderr


# Configuration files ------------------------------------------------------

DEEP_ARRAY = b"x = " + b"[" * 5000 + b"]" * 5000 + b"\n"


@pytest.mark.parametrize("content, message", [
    # Whether it holds [tool.quendify] cannot be told: it stops the run.
    (b'[project]\nname = "caf\xe9"\n', "not valid UTF-8 (byte 0xe9 at offset 21)"),
    (b"[project\n", "not valid TOML: "),
    (b"[project]\n" + DEEP_ARRAY, "not read: its tables or arrays are nested too deeply"),
    (b"[tool.quendify]\n" + DEEP_ARRAY, "not read: its tables or arrays are nested too deeply"),
    (b"[tool.quendify]\nexclude." + b".".join([b"a"] * 3000) + b" = 1\n",
     "[tool.quendify] exclude: expected a list of strings, got {'a': {'a': {'a': {'a': {'a': {'a': {...}}}}}}}"),
    (b'[tool.quendify]\nmodules = { shapes = 3 }\n', "[tool.quendify] modules.shapes: expected a class name (a string), got 3"),
    (b"[tool.quendify]\nfsync = \"yes\"\n", "[tool.quendify] fsync: expected true or false, got 'yes'"),
    (b"[tool.quendify]\nmax-file-size = \"a lot\"\n", "[tool.quendify] max-file-size: expected a size in bytes"),
    (b"[tool.quendify]\nmax-file-size = -1\n", "[tool.quendify] max-file-size: expected a size in bytes"),
    (b"[tool.quendify]\ncolour = 1\n", "[tool.quendify] unknown key 'colour'"),
])
def test_a_hostile_configuration_file_is_an_error(tmp_path, content, message):
    write_files(tmp_path, {"pyproject.toml": content, "src/app.py": OLD})
    (tmp_path / ".git").mkdir()
    result = run(*IMPORTS, "--check", "src", cwd=tmp_path)
    said = result.stderr.decode()
    assert result.returncode == 2, said
    assert said.startswith(f"quendify: error: {tmp_path / 'pyproject.toml'}: {message}"), said
    assert len(said.splitlines()) == 1


def test_a_module_table_of_deep_dotted_keys(tmp_path):
    deep = ".".join(["a"] * 3000)
    write_files(tmp_path, {"pyproject.toml": f'[tool.quendify]\npackage = "app"\nmodules.{deep}.shapes = "Circle"\n',
                           "src/app.py": OLD})
    (tmp_path / ".git").mkdir()
    result = run("imports", "--diff", "src", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    # Too long for one line: wrapped as the import sorters wrap it.
    assert f"+from app.{deep}.shapes import (\n+    Circle,\n+)\n".encode() in result.stdout


def test_a_configuration_file_named_as_a_stream(tmp_path):
    (tmp_path / "app.py").write_text(OLD)
    script = f"{SCRIPT} imports --config <(printf '[tool.quendify]\\npackage = \"app\"\\nmodules = {{ shapes = \"Circle\" }}\\n') --diff app.py"
    result = subprocess.run(["bash", "-c", script], capture_output=True, timeout=60, cwd=tmp_path)
    assert result.returncode == 0 and b"+from app.shapes import Circle\n" in result.stdout, result.stderr


# Package modules ------------------------------------------------------------


@pytest.mark.parametrize("source", [
    "x = " + "-" * 200_000 + "1\n",  # deeper than the parser goes
    "x = " + "(" * 5_000 + ")" * 5_000 + "\n",
    "class Broken(:\n",
])
def test_a_module_that_does_not_parse_is_reported_and_the_rest_derived(tmp_path, source):
    write_files(tmp_path, {"pkg/__init__.py": "", "pkg/circle.py": "class Circle:\n    pass\n", "pkg/deep.py": source})
    result = run("modules", "--from-package", "pkg", cwd=tmp_path)
    said = result.stderr.decode()
    assert result.returncode == 2 and "Traceback" not in said, said
    assert said.startswith(os.path.join("pkg", "deep.py") + ": does not parse: ")
    assert result.stdout == b"circle:Circle\n"


# Hard links -----------------------------------------------------------------


@pytest.mark.parametrize("fsync", [[], ["--fsync"]])
def test_a_hard_linked_file_is_written_through_its_inode(tmp_path, fsync):
    original = tmp_path / "original.py"
    original.write_text(OLD + "# " + "padding " * 100 + "\n")
    other = tmp_path / "elsewhere" / "other.py"
    other.parent.mkdir()
    os.link(original, other)
    inode = original.stat().st_ino
    result = run(*IMPORTS, "--in-place", *fsync, original)
    assert result.returncode == 0, result.stderr
    assert other.read_text() == original.read_text() == NEW + "# " + "padding " * 100 + "\n"
    assert original.stat().st_ino == inode and original.stat().st_nlink == 2
    assert leftovers(tmp_path) == []


# Writes: what reaches the disk ---------------------------------------------


def system_calls(*arguments, cwd):
    """The file system calls of a run, under strace."""
    log = cwd / "strace.log"
    subprocess.run(["strace", "-f", "-qq", "-o", str(log), "-e", "trace=fsync,fdatasync,rename,renameat,renameat2",
                    SCRIPT, *arguments], cwd=cwd, capture_output=True, timeout=120, check=False)
    return log.read_text()


@pytest.mark.skipif(not os.path.exists("/usr/bin/strace"), reason="needs strace")
@pytest.mark.parametrize("how, synced", [([], False), (["--fsync"], True), (["--config", "durable.toml"], True)])
def test_fsync_only_when_asked(tmp_path, how, synced):
    write_files(tmp_path, {"a.py": OLD, "b.py": "import os\n", "durable.toml": "[tool.quendify]\nfsync = true\n"})
    calls = system_calls(*IMPORTS, "--in-place", *how, "a.py", "b.py", cwd=tmp_path)
    assert (tmp_path / "a.py").read_text() == NEW
    # One rename for the one file that changes; with fsync, the file and then its folder.
    assert len(re.findall(r"rename", calls)) == 1, calls
    assert len(re.findall(r"fsync\(", calls)) == (2 if synced else 0), calls


# At a terminal ------------------------------------------------------------


def test_no_path_at_a_terminal_says_what_to_give(tmp_path):
    for command in (["requirements"], IMPORTS):
        status, said = at_terminal(*command, cwd=tmp_path, timeout=30)
        assert status == 2
        assert b"error: give the files or folders to clean (or '-' to read standard input)" in said, said


@pytest.fixture
def many_files(tmp_path):
    """Some thousands of files of each kind."""
    for index in range(2000):
        folder = tmp_path / f"part{index % 10}"
        folder.mkdir(exist_ok=True)
        # Long enough that the run lasts beyond the moment it is held.
        (folder / f"module_{index}.py").write_text((OLD if index % 3 else "import os\n") + "x = 1\n" * 2000)
        (folder / f"requirements-{index}.txt").write_text("requests==1\nflask\n")
    return tmp_path


# Long enough for the walk of those files to end while the FIFO holds the
# first one back; the sanitized build walks several times slower.
WALK_TIME = 5.0 if os.environ.get("QUENDIFY_SANITIZED") else 1.5
UNKNOWN_TOTAL = rb"\r\d+file \[\d\d:\d\d, "
KNOWN_TOTAL = rb"\r +\d+%\|.*\| +\d+/\d+ \[\d\d:\d\d<"


def shown_lines(said):
    """The lines a terminal shows: what follows the last carriage return of each."""
    return [line.rsplit(b"\r", 1)[-1] for line in said.split(b"\r\n")]


def held_once_rewritten(path):
    """What stops the run (its process group, workers and all), once it has
    rewritten `path`, for longer than the progress bar waits before it shows."""
    old = path.read_bytes()

    def hold(process):
        deadline = time.monotonic() + 30
        while path.read_bytes() == old and time.monotonic() < deadline:
            time.sleep(0.002)
        os.killpg(process.pid, signal.SIGSTOP)
        time.sleep(1.3)
        os.killpg(process.pid, signal.SIGCONT)

    return hold


@pytest.mark.parametrize("command, summary", [
    (IMPORTS, "1334 files {}, 667 {}left unchanged"), (["requirements"], "2001 files {}"),
])
@pytest.mark.parametrize("mode, jobs, shown", [
    # Files rewritten one by one as they are found: the total is not known yet.
    ("--in-place", 1, UNKNOWN_TOTAL),
    ("--in-place", 3, UNKNOWN_TOTAL + b"|" + KNOWN_TOTAL),
    # Files read ahead, a megabyte at a time, behind a FIFO named first.
    ("--check", 1, UNKNOWN_TOTAL + b"|" + KNOWN_TOTAL),
    # The pool's walk runs ahead while the FIFO holds back the first chunk: it is over.
    ("--check", 3, KNOWN_TOTAL),
])
def test_progress_at_a_terminal(many_files, command, summary, mode, jobs, shown):
    first = "first.py" if command == IMPORTS else "requirements-first.txt"
    if mode == "--check":
        os.mkfifo(many_files / first)
        feed_later(many_files / first, OLD.encode() if first.endswith(".py") else b"requests==1\n",
                   delay=WALK_TIME)
        summary = summary.format("would be rewritten", "would be ")
    else:
        (many_files / first).write_text(OLD if first.endswith(".py") else "requests==1\n")
        summary = summary.format("rewritten", "")
    hold = held_once_rewritten(many_files / first) if mode == "--in-place" else None
    status, said = at_terminal(*command, mode, "--jobs", jobs, first, ".", cwd=many_files, while_running=hold)
    assert status == (1 if mode == "--check" else 0), said
    assert b"Traceback" not in said
    assert re.search(shown, said), said
    # What is said is never written over the bar.
    assert not re.search(rb"/s\]would", said), said
    assert said.endswith(f"\r{summary}\r\n".encode()), said[-300:]


def test_other_subcommands_at_a_terminal(tmp_path):
    status, said = at_terminal("modules", "app.ui.circle.py:Circle", cwd=tmp_path, timeout=30)
    assert status == 0 and said == b"circle:Circle\r\n"
    (tmp_path / "app.py").write_text(OLD)
    status, said = at_terminal(*IMPORTS, "--check", "app.py", cwd=tmp_path, timeout=30)
    assert status == 1 and shown_lines(said) == [b"would rewrite app.py", b"1 file would be rewritten", b""]
    status, said = at_terminal(*IMPORTS, "--diff", "app.py", cwd=tmp_path, timeout=30)
    assert status == 0 and b"\033[32m+from app.shapes import Circle\033[0m\r\n" in said


def test_ctrl_c_at_a_terminal(many_files):
    fifo = many_files / "first.py"
    os.mkfifo(fifo)

    def interrupt(process):
        time.sleep(1.0)
        os.killpg(process.pid, signal.SIGINT)  # what the terminal sends its foreground group

    # The FIFO has no writer: the worker reading it is taken out of its wait.
    status, said = at_terminal(*IMPORTS, "--check", "--jobs", "3", "first.py", ".", cwd=many_files,
                               while_running=interrupt, timeout=30)
    assert status == 130 and said.endswith(b"quendify: interrupted\r\n"), said
