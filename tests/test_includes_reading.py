"""How the includes are found without more work than they need: the quick
looks before a file's lines are read, the real paths, and the bytes read
for the includes handed to the clean."""

import os
import time
import types

import pytest
from hypothesis import example, given
from hypothesis import strategies as st

from quendify_cli import includes, runner
from quendify_cli.requirement_file import RequirementsJob
from quendify_cli.sourcefile import FileError, read_bytes


def every_named_file(text):
    """What each of pip's logical lines names, each line read: no quick look."""
    lines = text.splitlines()
    index = 0
    while index < len(lines):
        number, group = index + 1, [lines[index]]
        index += 1
        while group[-1].endswith("\\") and not group[-1].lstrip().startswith("#") and index < len(lines):
            group.append(lines[index])
            index += 1
        named = includes.named_file("".join(line[:-1] for line in group[:-1]) + group[-1])
        if named:
            yield (number, *named)


PIECES = ["-r", " -r", "-c", "--requirement", "--constraint", "=x.txt", " base.txt", "\\", "\n", "\r\n", "\x0c",
          "\u2028", "#", " ", "\t", "\xa0", "a", "-", "r", "c", '"', "'", "pytest-cov", "${OPTION}", "é"]


@given(st.lists(st.sampled_from(PIECES), max_size=16).map("".join))
@example("-\\\nr base.txt")  # pip joins "-" and "r"
@example("-'r' base.txt")
@example("${OPTION} base.txt")
@example("pytest-cov\n--pre ${OPTION}x.txt")
def test_the_quick_looks_miss_no_named_file(text):
    with pytest.MonkeyPatch.context() as patch:
        patch.setenv("OPTION", "-r")
        expected = list(every_named_file(text))
        assert list(includes.named_files(text)) == expected
    if expected:
        for data in (text.encode("utf-8"), b"\xef\xbb\xbf" + text.encode("utf-8"), b"\xff\xfe" + text.encode("utf-16-le")):
            assert includes.may_name_files(data)


@pytest.mark.parametrize("data, maybe", [
    (b"pytest-cov==4\ncharset-normalizer\ndjango-rest-framework\n", False),
    (b"requests==2  # see -rfc\n", True),  # a comment is only read once the line is
    (b"-r base.txt\n", True),
    (b"  --requirement=base.txt\n", True),
    (b"--pre \\\n  -c constraints.txt\n", True),
    (b"# -*- coding: latin-1 -*-\npytest-cov\n", True),  # not UTF-8: the bytes say nothing
    ("pytest-cov\n".encode("utf-16"), True),
])
def test_which_files_are_read_for_their_includes(data, maybe):
    assert includes.may_name_files(data) is maybe


def test_real_paths_as_the_system_gives_them(tmp_path):
    (tmp_path / "real" / "deep").mkdir(parents=True)
    (tmp_path / "real" / "a.txt").write_text("a\n")
    (tmp_path / "linked").symlink_to(tmp_path / "real")
    (tmp_path / "real" / "link.txt").symlink_to(tmp_path / "real" / "a.txt")
    real_path = includes.RealPaths()
    for path in ["real/a.txt", "linked/a.txt", "linked/deep/../a.txt", "real/link.txt", "linked/link.txt",
                 "linked/missing.txt", "missing/x.txt", "real/a.txt/x", "linked/deep/..", "linked/.", "a.txt"]:
        for given in (str(tmp_path / path), os.path.relpath(tmp_path / path)):
            assert real_path(given) == os.path.realpath(given), given
    # Each folder is resolved once.
    assert real_path(str(tmp_path / "linked" / "b.txt")) == str(tmp_path.resolve() / "real" / "b.txt")


@pytest.fixture
def settled(tmp_path, monkeypatch):
    """A requirement file, and no wait before its bytes are kept (its change
    time is that of now: no one can set it)."""
    monkeypatch.setattr(includes, "SETTLED", 0)
    path = tmp_path / "requirements.txt"
    path.write_bytes(b"requests==2.0\n")
    time.sleep(0.05)  # past the step of the file system's times
    return path


def read_for_includes(path):
    gathered = includes.gather([(str(path), str(path), os.path.realpath(path))], str(path.parent))
    job = RequirementsJob()
    job.known = gathered.read
    return job


def test_the_bytes_read_for_the_includes_are_not_read_again(settled):
    job = read_for_includes(settled)
    known = job.known[str(settled)][1]
    assert job.read_bytes(str(settled)) is known
    # Once only: another read reads the file.
    assert job.read_bytes(str(settled)) == known and str(settled) not in job.known


@pytest.mark.parametrize("change", ["rewritten, same size", "rewritten, other size", "replaced", "removed"])
def test_a_file_changed_since_is_read_again(settled, change):
    job = read_for_includes(settled)
    assert str(settled) in job.known
    time.sleep(0.05)
    if change == "rewritten, same size":
        times = os.stat(settled).st_mtime_ns
        settled.write_bytes(b"requests==3.0\n")
        os.utime(settled, ns=(times, times))  # as it was: only the change time tells
    elif change == "rewritten, other size":
        settled.write_bytes(b"requests==3.0.1\n")
    elif change == "replaced":
        other = settled.with_name("other")
        other.write_bytes(b"requests==3.0\n")
        os.replace(other, settled)
    else:
        settled.unlink()
        with pytest.raises(FileError, match="cannot read"):
            job.read_bytes(str(settled))
        return
    assert job.read_bytes(str(settled)) == read_bytes(str(settled)) != b"requests==2.0\n"


def test_a_file_changed_just_before_it_was_read_is_read_again(tmp_path):
    # Its times may not tell a change made right after.
    path = tmp_path / "requirements.txt"
    path.write_bytes(b"requests==2.0\n")
    assert read_for_includes(path).known == {}


SECOND, MILLISECOND = 1_000_000_000, 1_000_000
FINE = SECOND + 123_457  # a time with digits finer than a millisecond


@pytest.mark.parametrize("mtime, ctime, age, kept", [
    # Fine times move on with the system's clock, by a tick of a few milliseconds.
    (FINE, FINE, 50 * MILLISECOND, False),
    (FINE, FINE, 150 * MILLISECOND, True),
    (FINE - SECOND, FINE, 150 * MILLISECOND, True),
    # Whole milliseconds: times that may be kept in steps of a second or two.
    (SECOND, SECOND, 150 * MILLISECOND, False),
    (SECOND, SECOND, 1900 * MILLISECOND, False),
    (SECOND, SECOND, 2100 * MILLISECOND, True),
    # Either time whole: the coarse step, for the other may be the one that does not move.
    (SECOND, FINE, 150 * MILLISECOND, False),
    (FINE, 2 * SECOND, 150 * MILLISECOND, False),
])
def test_how_long_before_it_is_read_a_file_must_have_changed_for_its_bytes_to_be_kept(mtime, ctime, age, kept):
    status = types.SimpleNamespace(st_mtime_ns=mtime, st_ctime_ns=ctime)
    assert includes.settled(status, max(mtime, ctime) + age) is kept


@pytest.fixture
def standing(tmp_path):
    """A requirement file that has stood longer than the step of its file
    system's times, which are fine ones."""
    path = tmp_path / "requirements.txt"
    path.write_bytes(b"requests==2.0\n")
    time.sleep(includes.SETTLED_FINE / SECOND + 0.05)
    status = os.stat(path)
    if status.st_mtime_ns % MILLISECOND == 0 or status.st_ctime_ns % MILLISECOND == 0:
        pytest.skip("this file system keeps its times in whole milliseconds")
    return path


def test_a_file_read_once_and_changed_before_it_is_written(standing):
    job = read_for_includes(standing)
    assert str(standing) in job.known  # read for its includes only: the clean takes those bytes
    times = os.stat(standing).st_mtime_ns
    standing.write_bytes(b"flask==3.0.01\n")  # the same size, and its times put back: its change time tells
    os.utime(standing, ns=(times, times))
    [outcome] = runner.clean(job, runner.Task("write"), [(str(standing), "requirements.txt")])
    assert outcome.status == "changed" and standing.read_bytes() == b"flask\n"
    assert job.statuses == {}


def test_a_link_read_once_is_written_through_to_its_target(standing):
    link = standing.with_name("requirements-link.txt")
    link.symlink_to(standing.name)
    job = read_for_includes(link)
    assert str(link) in job.known
    [outcome] = runner.clean(job, runner.Task("write"), [(str(link), "requirements-link.txt")])
    assert outcome.status == "changed"
    assert link.is_symlink() and os.readlink(link) == standing.name and standing.read_bytes() == b"requests\n"


@given(st.lists(st.sampled_from(["-r", "--requirement=", " ", "\t", "a.txt", "b", "#", "'", '"', "\\", "\x1f",
                                 "\x0c", "\x1c", "\xa0", "é", "-"]), max_size=12).map("".join))
@example("-r 'my file.txt'")
@example("-r a\x1fb.txt")
def test_the_words_of_a_line_as_shlex_reads_them(line):
    import shlex

    try:
        expected = shlex.split(line)
    except ValueError:  # a quote left open: the words are then taken at blanks
        expected = line.split()
    assert includes.words_of(line) == expected
