"""The README's recipe for a corpus on Dask, run on a local cluster of two
worker processes, leaves every file as the command line does."""

import pathlib
import re
import shutil

import pytest

from console import run

ROOT = pathlib.Path(__file__).resolve().parent.parent
FIXTURE = ROOT / "tests" / "fixtures" / "requirements.txt"

distributed = pytest.importorskip("dask.distributed")


def recipe():
    """The functions of the README's recipe."""
    section = (ROOT / "README.md").read_text(encoding="utf-8").split("### A corpus on a Dask cluster", 1)[1]
    code = re.search(r"^```python\n(.*?)^```$", section, re.MULTILINE | re.DOTALL)[1]
    namespace = {"__name__": "quendify_recipe"}
    exec(compile(code, "README.md (the Dask recipe)", "exec"), namespace)
    return namespace


def corpus(folder, count=300):
    """`count` requirement files of the shapes the tool meets, some of which
    change and some of which do not."""
    lines = FIXTURE.read_text(encoding="utf-8").splitlines(keepends=True)
    shapes = [
        lambda text: text.encode("utf-8"),
        lambda text: text.replace("\n", "\r\n").encode("utf-8"),
        lambda text: b"\xef\xbb\xbf" + text.encode("utf-8"),
        lambda text: "\ufeff".encode("utf-16-le") + text.encode("utf-16-le") if text.isascii() else text.encode(),
        lambda text: "".join(line.strip() + "\n" for line in text.splitlines() if "==" not in line).encode(),
        lambda text: ("    # via x\n" + text.rstrip("\n")).encode("utf-8"),
    ]
    paths = []
    for index in range(count):
        start = (index * 37) % len(lines)
        text = "".join(lines[start:start + 1 + index % 23])
        path = folder / f"project{index % 17}" / "requirements" / f"r{index}.txt"
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(shapes[index % len(shapes)](text))
        paths.append(path)
    return paths


@pytest.fixture(scope="module")
def cluster():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None,
                                  silence_logs=50) as local, distributed.Client(local) as client:
        yield client


def test_the_dask_recipe_cleans_as_the_command_line(tmp_path, cluster):
    by_dask, by_command = tmp_path / "dask", tmp_path / "command"
    paths = corpus(by_dask)
    shutil.copytree(by_dask, by_command)
    before = {path: path.read_bytes() for path in paths}

    assert len(cluster.scheduler_info()["workers"]) == 2
    rewritten = recipe()["clean_corpus"]([str(path) for path in paths], partition_size=16)
    result = run("requirements", "--in-place", "--no-follow-includes", "--jobs", "2", by_command)
    assert result.returncode == 0, result.stderr

    changed = [path for path in paths if path.read_bytes() != before[path]]
    assert rewritten == len(changed) and 0 < len(changed) < len(paths)
    for path in paths:
        assert path.read_bytes() == (by_command / path.relative_to(by_dask)).read_bytes(), path
    assert f"{len(changed)} files rewritten, {len(paths) - len(changed)} left unchanged" in result.stderr.decode()
