"""Ctrl-C, SIGTERM and SIGKILL while a batch of large files is rewritten:
each file is wholly old or wholly new afterwards."""

import functools
import os
import signal
import subprocess
import time

import pytest

from console import IMPORTS, SCRIPT, leftovers
from quendify_cli import python_source

LINE = b"from geometry import Circle, Square\nvalue = compute(1, 2)\n"
FILES = 6


@functools.cache
def contents():
    """A large source, and what it becomes when rewritten."""
    old = LINE * (4 * 2**20 // len(LINE))
    return old, python_source.rewrite(old, "app", [["shapes", "Circle"]])[2]


@pytest.fixture
def batch(tmp_path):
    old, new = contents()
    paths = [tmp_path / f"large_{index}.py" for index in range(FILES)]
    for path in paths:
        path.write_bytes(old)
    return tmp_path, paths, old, new


def interrupt(folder, paths, signum, jobs):
    process = subprocess.Popen([SCRIPT, *IMPORTS, "--in-place", "--jobs", str(jobs), *map(str, paths)],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    deadline = time.monotonic() + 60
    # Sent while a file is being written: its temporary copy is there.
    while not leftovers(folder) and process.poll() is None and time.monotonic() < deadline:
        time.sleep(0.001)
    process.send_signal(signum)
    stdout, stderr = process.communicate(timeout=120)
    return process.returncode, stdout, stderr


@pytest.mark.parametrize("signum, status, jobs", [
    (signal.SIGINT, 130, 1), (signal.SIGTERM, 143, 1), (signal.SIGINT, 130, 3), (signal.SIGTERM, 143, 3),
])
def test_interrupted_run_leaves_each_file_old_or_new(batch, signum, status, jobs):
    folder, paths, old, new = batch
    returncode, stdout, stderr = interrupt(folder, paths, signum, jobs)
    contents = [path.read_bytes() for path in paths]
    assert all(content in (old, new) for content in contents)
    assert new in contents and old in contents, "the signal came in the middle of the batch"
    assert leftovers(folder) == []
    assert returncode == status
    assert b"Traceback" not in stderr and stderr.endswith(b"quendify: interrupted\n"), stderr


def test_killed_run_leaves_each_file_old_or_new(batch):
    folder, paths, old, new = batch
    returncode, _, _ = interrupt(folder, paths, signal.SIGKILL, 1)
    assert returncode == -signal.SIGKILL
    contents = [path.read_bytes() for path in paths]
    assert all(content in (old, new) for content in contents)


@pytest.mark.parametrize("signum, status, jobs", [
    (signal.SIGINT, 130, 1), (signal.SIGTERM, 143, 1), (signal.SIGINT, 130, 3), (signal.SIGTERM, 143, 3),
])
def test_signals_again_and_again_while_stopping(batch, signum, status, jobs):
    """Signals sent every millisecond from the middle of a write until the
    process is gone: the ones after the first, while it stops and while
    the interpreter shuts down, change neither its files nor its status."""
    folder, paths, old, new = batch
    for _ in range(3):
        for path in paths:
            path.write_bytes(old)
        process = subprocess.Popen([SCRIPT, *IMPORTS, "--in-place", "--jobs", str(jobs), *map(str, paths)],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 60
        while not leftovers(folder) and process.poll() is None and time.monotonic() < deadline:
            time.sleep(0.001)
        while process.poll() is None:
            process.send_signal(signum)
            time.sleep(0.001)
        _, stderr = process.communicate(timeout=120)
        assert process.returncode == status, stderr
        assert b"Traceback" not in stderr
        assert all(path.read_bytes() in (old, new) for path in paths)
        assert leftovers(folder) == []


def test_workers_stop_when_the_main_process_is_killed(tmp_path):
    jobs = 3
    old = LINE * (200_000 // len(LINE))
    new = python_source.rewrite(old, "app", [["shapes", "Circle"]])[2]
    paths = [tmp_path / f"module_{index:03}.py" for index in range(300)]
    for path in paths:
        path.write_bytes(old)

    def rewritten():
        return sum(path.read_bytes() == new for path in paths)

    process = subprocess.Popen([SCRIPT, *IMPORTS, "--in-place", "--jobs", str(jobs), str(tmp_path)],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    deadline = time.monotonic() + 60
    while rewritten() < 20 and time.monotonic() < deadline:
        time.sleep(0.005)
    process.kill()
    process.wait(timeout=60)
    at_kill = rewritten()
    # The workers, alone in the process group now, are gone soon after.
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        try:
            os.killpg(process.pid, 0)
        except ProcessLookupError:
            break
        time.sleep(0.01)
    else:
        pytest.fail("the workers went on after their main process was killed")
    # Each worker finished at most the file it was on.
    assert rewritten() - at_kill <= jobs
    assert at_kill < len(paths), "killed in the middle of the run"
    assert all(path.read_bytes() in (old, new) for path in paths)
    assert leftovers(tmp_path) == []
