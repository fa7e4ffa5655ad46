"""Includes read by the worker processes: with more than a handful of files
and more than one job, each worker reads a file once, for what it names and
to clean it, and the main process puts them in order. Whatever the jobs, a
run says the same, in the same order, and leaves the same files."""

import os
import time

import pytest

from console import leftovers, run, write_files
from quendify_cli import includes, runner
from quendify_cli.requirement_file import RequirementsJob

FILLERS = {f"requirements/a{index:02}.txt": f"package{index}=={index}.0\n" +
           ("-r ../common.txt\n" if index % 3 == 0 else "") for index in range(10)}
TREE = {
    ".git/HEAD": "ref: refs/heads/main\n",
    # Through a link to a folder the walk does not follow: the file it names
    # is reached by another path (and name) than the walk's.
    "requirements.txt": "-r linked/redis.txt\n-r requirements/base.txt\n-r common.txt\nflask==3.0\n",
    "common.txt": "six==1.16\n-r requirements/dev.txt\n-r shared/latin.txt\n-r shared\n",  # not the walk's
    "requirements/base.txt": "requests==2.31\n-r extras/redis.txt\n-r https://example.org/r.txt\n"
                             "-r missing.txt\n-r ../../outside.txt\n",
    "requirements/dev.txt": "pytest>=8\n-r base.txt\n",  # a cycle
    "requirements/extras/redis.txt": "redis>=5 \\\n  --hash=sha256:00\n-r ../dev.txt\n",
    # Read, and cleaned, before the file that names it as a constraints file.
    "requirements/pins.txt": "attrs==23.1\n",
    "requirements/z-docs.txt": "-c pins.txt\nsphinx==7\n--constraint=../common.txt\n",
    "requirements/constraints.txt": "urllib3==2.2\n",
    "shared/latin.txt": b"caf\xe9==1.0\n",  # not UTF-8: it fails when it is cleaned
    "shared/big.txt": "numpy==1.26\n" * 40,
    **FILLERS,
}


@pytest.fixture
def tree(tmp_path):
    project = tmp_path / "project"
    write_files(project, TREE)
    (project / "linked").symlink_to(project / "requirements" / "extras")
    (tmp_path / "outside.txt").write_text("outside==1\n")
    return project


def files_of(folder):
    return {path.relative_to(folder).as_posix(): path.read_bytes()
            for path in sorted(folder.rglob("*")) if path.is_file() and not path.is_symlink()}


@pytest.mark.parametrize("mode", ["--in-place", "--check", "--diff"])
@pytest.mark.parametrize("options", [
    ["-v", "."],
    ["-q", "."],
    # Files given on the command line that others include as well.
    ["-v", "requirements/extras/redis.txt", "requirements.txt", "requirements", "shared/big.txt"],
    ["-v", "--force-exclude", "--exclude", "requirements/extras/", "--exclude", "shared/", "."],
    ["-v", "--max-file-size", "200", "requirements", "shared/big.txt", "requirements.txt"],
])
def test_the_workers_say_and_write_what_one_process_does(tmp_path, tree, mode, options):
    assert len(FILLERS) > runner.HANDFUL
    alone = tmp_path / "alone"
    os.rename(tree, alone)
    write_files(tree, TREE)
    (tree / "linked").symlink_to(tree / "requirements" / "extras")
    (alone / "linked").unlink()
    (alone / "linked").symlink_to(alone / "requirements" / "extras")
    one = run("requirements", mode, "--jobs", "1", *options, cwd=alone)
    many = run("requirements", mode, "--jobs", "4", *options, cwd=tree)
    assert many.stderr.decode().splitlines() == one.stderr.decode().splitlines()
    assert (many.returncode, many.stdout) == (one.returncode, one.stdout)
    assert files_of(tree) == files_of(alone)
    assert one.returncode == 2  # the missing, the outside and the unreadable includes


def test_what_the_workers_find_is_put_in_the_order_of_one_process(tree):
    result = run("requirements", "--in-place", "--jobs", "3", "-v", ".", cwd=tree)
    # What is said of the includes first; then depth first from the walk's
    # first file, each file once, under the name it is first reached by (the
    # walk's requirements/extras/redis.txt through the link), the files named
    # by -c left alone, though cleaned by a worker before they were named.
    assert result.stderr.decode().splitlines() == [
        "requirements/base.txt:3: https://example.org/r.txt not followed (a URL)",
        "requirements/base.txt:4: included file requirements/missing.txt does not exist",
        "requirements/base.txt:5: included file ../outside.txt is outside the repository",
        "left requirements/constraints.txt alone: a constraints file",
        "requirements/z-docs.txt:1: constraints file requirements/pins.txt left alone",
        "requirements/z-docs.txt:3: constraints file common.txt left alone",
        "rewrote requirements.txt",
        "rewrote linked/redis.txt (1 hash dropped with its pin)",
        "rewrote dev.txt",
        "rewrote requirements/base.txt",
        "shared/latin.txt: not valid utf-8 (byte 0xe9 at offset 3)",
        "shared: not a regular file",
        *[f"rewrote requirements/a{index:02}.txt" for index in range(10)],
        "rewrote requirements/z-docs.txt",
        "15 files rewritten, 4 failed; 1 hash dropped with its pin",
    ]
    assert result.returncode == 2
    for name in ["requirements/pins.txt", "common.txt", "requirements/constraints.txt", "shared/latin.txt"]:
        assert (tree / name).read_bytes() == (TREE[name] if isinstance(TREE[name], bytes) else TREE[name].encode())
    assert (tree / "requirements/extras/redis.txt").read_text() == "redis\n-r ../dev.txt\n"
    assert leftovers(tree) == []


@pytest.fixture
def held(tmp_path, monkeypatch):
    """A requirement file read and cleaned by a worker for its includes, and
    kept to be written when its turn comes (no wait for its times to settle)."""
    monkeypatch.setattr(includes, "SETTLED", 0)
    monkeypatch.setattr(runner, "_held", {})
    monkeypatch.setattr(runner, "_held_bytes", [0])
    path = tmp_path / "requirements.txt"
    path.write_bytes(b"requests==2.0\n-r base.txt\n")
    time.sleep(0.05)  # past the step of the file system's times
    job, task = RequirementsJob(), runner.Task("write")
    assert runner._read_and_clean(job, task, str(path), "requirements.txt") == \
        ("held", None, [(2, "requirement", "base.txt")])
    return job, task, path


@pytest.mark.parametrize("change, written", [
    (None, b"requests\n-r base.txt\n"),
    ("same size, same times", b"flask\n-r base.txt\n"),
    ("removed", None),
])
def test_a_file_held_by_a_worker_is_written_as_it_is_then(held, monkeypatch, change, written):
    job, task, path = held
    if change == "removed":
        path.unlink()
    elif change is not None:
        times = os.stat(path).st_mtime_ns
        path.write_bytes(b"flask==3.0.00\n-r base.txt\n")
        os.utime(path, ns=(times, times))  # only the change time tells
    else:
        # Not cleaned again: what the worker made of it is written.
        monkeypatch.setattr(RequirementsJob, "rewrite_many", None)
    [outcome] = runner.clean(job, task, [(str(path), "requirements.txt")])
    if written is None:
        assert (outcome.status, outcome.reason) == ("failed", "cannot read: No such file or directory")
    else:
        assert outcome.status == "changed" and path.read_bytes() == written
    assert runner._held == {} and runner._held_bytes == [0]
