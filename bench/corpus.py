"""Throughput of the README's Dask recipe beside `--jobs`, on the same files.

    python bench/corpus.py [--files N] [--runs N] [--workers 2,4]

A corpus of N requirement files (slices of tests/fixtures/requirements.txt,
in nested requirements/ folders, in the shapes of tests/test_cli_dask.py)
is written afresh before each run; then, on the same files:

- `quendify requirements --in-place --no-follow-includes --jobs W`, a new
  process each time, as a user runs it;
- the recipe's clean_corpus() on a local Dask cluster of W worker
  processes (one thread each), timed once the cluster is up; its start is
  timed apart.

Each figure is the median of the runs, in files per second.
"""

import argparse
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))

from test_cli_dask import corpus, recipe  # noqa: E402


def quendify_command():
    found = shutil.which("quendify", path=os.path.dirname(sys.executable))
    return [found] if found else [sys.executable, "-m", "quendify_cli"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--files", type=int, default=3000)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--workers", default="2,4")
    arguments = parser.parse_args()
    counts = [int(count) for count in arguments.workers.split(",")]
    from dask.distributed import Client, LocalCluster

    clean_corpus = recipe()["clean_corpus"]
    print(f"{arguments.files} files, {arguments.runs} runs; cores this process may use: "
          f"{len(os.sched_getaffinity(0))}, load average {os.getloadavg()[0]:.1f}")
    with tempfile.TemporaryDirectory() as scratch:
        folder = pathlib.Path(scratch) / "corpus"

        def fresh():
            shutil.rmtree(folder, ignore_errors=True)
            return [str(path) for path in corpus(folder, arguments.files)]

        paths = fresh()
        size = sum(os.path.getsize(path) for path in paths)
        print(f"{size / 1e6:.1f} MB")
        for workers in counts:
            times = []
            for _ in range(arguments.runs):
                fresh()
                start = time.perf_counter()
                subprocess.run([*quendify_command(), "requirements", "--in-place", "--no-follow-includes", "-q",
                                "--jobs", str(workers), str(folder)], check=True)
                times.append(time.perf_counter() - start)
            command = statistics.median(times)
            start = time.perf_counter()
            with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=None,
                              silence_logs=50) as cluster, Client(cluster):
                started = time.perf_counter() - start
                times = []
                for _ in range(arguments.runs):
                    paths = fresh()
                    start = time.perf_counter()
                    clean_corpus(paths)
                    times.append(time.perf_counter() - start)
            recipe_time = statistics.median(times)
            print(f"{workers} workers: --jobs {arguments.files / command:8.0f} files/s ({command:.2f} s); "
                  f"Dask recipe {arguments.files / recipe_time:8.0f} files/s ({recipe_time:.2f} s, "
                  f"cluster start {started:.1f} s); ratio {recipe_time / command:.1f}")


if __name__ == "__main__":
    main()
