"""The standard streams closed, full or a pipe gone away, and Ctrl-C while
the tool starts: one line said, the promised status, never a traceback."""

import subprocess
import sys

import pytest

from console import SCRIPT, write_files

FULL = "quendify: error: cannot write to standard output: No space left on device\n"
CLOSED = "quendify: error: cannot write to standard output: Bad file descriptor\n"


@pytest.fixture
def project(tmp_path):
    write_files(tmp_path, {"geometry/circle.py": "class Circle:\n    pass\n",
                           "geometry/__init__.py": "from .circle import Circle\n",
                           "requirements.txt": "requests==1\nflask\n", "a.py": "from geometry import Circle\n"})
    (tmp_path / ".git").mkdir()
    return tmp_path


def shell(command, cwd):
    """(status, stdout, stderr) of `command` run by bash, with Q for the
    console script; a pipeline's status is that of its first failing command."""
    result = subprocess.run(["bash", "-c", "set -o pipefail; " + command.replace("Q ", f"{SCRIPT} ")],
                            cwd=cwd, capture_output=True, timeout=120)
    return result.returncode, result.stdout, result.stderr.decode()


@pytest.mark.parametrize("command, status, said", [
    # The reader gone before anything is written: the status of SIGPIPE, nothing said.
    ("(sleep 0.2; Q --version) | head -c 0", 141, ""),
    ("(sleep 0.2; Q modules --from-package geometry) | head -c 0", 141, ""),
    ("(sleep 0.2; Q requirements requirements.txt) | head -c 0", 141, ""),
    ("Q --version > /dev/full", 2, FULL),
    ("Q imports --help > /dev/full", 2, FULL),
    ("Q requirements requirements.txt > /dev/full", 2, FULL),
    ("Q requirements -o - requirements.txt > /dev/full", 2, FULL),
    ("Q requirements --diff . > /dev/full", 2, FULL),
    ("Q modules a.circle:Circle > /dev/full", 2, FULL),
    ("Q modules --from-package geometry --json > /dev/full", 2, FULL),
    ("Q --version >&-", 2, CLOSED),
    ("Q requirements requirements.txt >&-", 2, CLOSED),
    ("Q requirements --diff . >&-", 2, CLOSED),
    ("Q modules --from-package geometry >&-", 2, CLOSED),
    ("Q imports --modules-from-package geometry --diff a.py >&-", 2, CLOSED),
    # Nothing to write: a closed standard output is no error.
    ("Q requirements --check . >&-", 1, "would rewrite requirements.txt\n1 file would be rewritten\n"),
    ("Q requirements --diff --no-follow-includes geometry >&-", 0, "no files to clean\n"),
    # Standard input closed is not an empty one (/dev/null stands on its descriptor).
    ("Q requirements - <&-", 2, "<stdin>: cannot read: standard input is closed\n"),
])
def test_standard_output_that_takes_no_more(project, command, status, said):
    got = shell(command, project)
    assert (got[0], got[2]) == (status, said), got


@pytest.mark.parametrize("command, status", [
    ("Q requirements --check requirements.txt 2>&-", 1),
    ("Q requirements --check requirements.txt 2>/dev/full", 1),
    ("Q requirements --check --no-such-option 2>&-", 2),
    ("Q modules --from-package missing 2>&-", 2),
])
def test_a_closed_standard_error_only_loses_what_is_said(project, command, status):
    assert shell(command, project) == (status, b"", "")


def test_files_opened_with_standard_output_closed_take_another_number(project):
    """A file opened while descriptor 1 is free would take it: what is
    written to it, and what a child process writes to its standard output,
    would mix."""
    for command in ("Q requirements -o out.txt requirements.txt >&-",
                    "Q requirements --in-place requirements.txt >&- 2>&-"):
        (project / "requirements.txt").write_text("requests==1\nflask\n")
        assert shell(command, project)[0] == 0
    assert (project / "out.txt").read_text() == (project / "requirements.txt").read_text() == "requests\nflask\n"


# The console script, with a signal sent to itself when an import named
# on its command line begins: at a given point of the start-up, every time.
SIGNALLED = """
import os, signal, sys, weakref
name, signum, how = sys.argv[1], getattr(signal, sys.argv[2]), sys.argv[3]
class Signal:
    def find_spec(self, fullname, path=None, target=None):
        if fullname == name:
            sys.meta_path.remove(self)
            if how == "at once":
                os.kill(os.getpid(), signum)
            else:
                # From a weakref's callback, as the import system's own
                # module locks have: what it raises is only printed.
                class Lock: pass
                lock = Lock()
                ref = weakref.ref(lock, lambda ref: os.kill(os.getpid(), signum))
                del lock
        return None
sys.meta_path.insert(0, Signal())
from quendify_cli import main
sys.argv[1:] = sys.argv[4:]
sys.exit(main())
"""


@pytest.mark.parametrize("how", ["at once", "from a callback"])
@pytest.mark.parametrize("module, arguments", [
    ("quendify_cli.version", ["--version"]),
    ("quendify_cli.main", ["imports", "--modules-from-package", "geometry", "--check", "."]),
    ("json", ["imports", "--modules-from-package", "geometry", "--check", "."]),
    ("quendify", ["modules", "a.circle:Circle"]),
    ("argparse", ["requirements", "--check", "."]),
])
@pytest.mark.parametrize("signum, status", [("SIGINT", 130), ("SIGTERM", 143)])
def test_a_signal_while_the_tool_starts(project, module, arguments, how, signum, status):
    result = subprocess.run([sys.executable, "-c", SIGNALLED, module, signum, how, *arguments], cwd=project,
                            capture_output=True, timeout=60)
    assert (result.returncode, result.stderr, result.stdout) == (status, b"quendify: interrupted\n", b"")

