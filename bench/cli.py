"""Speed of the command line over a whole tree: the standard library.

    python bench/cli.py [--runs N] [--floor]

The interpreter's own standard library (its Lib folder without
site-packages) is copied to a temporary folder, and `quendify imports
--check` runs over it as a user runs it, a new process each time:

- with `--jobs 1`, against a plain Python loop, also a process of its own,
  that walks the folder for .py files and only reads, decodes (by the
  file's coding declaration) and calls quendify_python_imports on each
  (target: the tool at most 1.3 times the loop);
- with `--jobs 4` against `--jobs 1` (target: at least 2.5 times faster,
  on a machine with 4 free cores; the cores this process may use and the
  load average are printed, since others' work slows the pool).

The module list is the five classes the library's from-lines import most
(about one file in twelve has a line to rewrite); a second list, with every
name they import (most files change), is timed too, for scale. Each figure
is the median of several runs, the candidates interleaved. With --floor,
what sets the floor of each ratio is timed beside them: starting up (the
loop and the tool on an empty folder) and the scan that tells where
statements begin (the tool without it).
"""

import argparse
import collections
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import sysconfig
import tempfile
import time

LOOP = r"""
import io, os, sys, tokenize, json, quendify
folder, package, modules_file = sys.argv[1:]
module_list = json.load(open(modules_file))
for directory, folders, names in os.walk(folder):
    for name in names:
        if name.endswith(".py"):
            with open(os.path.join(directory, name), "rb") as file:
                data = file.read()
            try:
                encoding, _ = tokenize.detect_encoding(io.BytesIO(data).readline)
                text = data.decode(encoding)
            except (SyntaxError, UnicodeDecodeError):
                continue
            quendify.quendify_python_imports(package, module_list, text)
"""
# For --floor: the tool as it runs, but taking every from-line it would
# rewrite for the start of a statement, without reading the file to the
# end; what that saves is the price of the tokenizer's verdict, which the
# loop does not pay. Not a mode of the tool: it would rewrite lines inside
# strings, and files the tokenizer rejects.
WITHOUT_SCAN = """
import sys
from quendify_cli import statements
statements.statement_starts = lambda code, positions: set(positions)
from quendify_cli import main
sys.exit(main())
"""
FROM_NAMES = re.compile(rb"^from\s+\S+\s+import\s+([^#(\\\r\n]+)", re.MULTILINE)


def snake_case(name):
    return re.sub(r"(?<!^)(?=[A-Z])", "_", name).lower()


def copy_library(folder):
    source = sysconfig.get_paths()["stdlib"]
    target = os.path.join(folder, "Lib")
    shutil.copytree(source, target, symlinks=True,
                    ignore=shutil.ignore_patterns("site-packages", "__pycache__", "*.pyc"))
    return target


def module_lists(library, folder):
    counts = collections.Counter()
    for directory, _, names in os.walk(library):
        for name in names:
            if name.endswith(".py"):
                with open(os.path.join(directory, name), "rb") as file:
                    for found in FROM_NAMES.findall(file.read()):
                        for part in found.split(b","):
                            counts[part.strip().decode("latin-1")] += 1
    names = [name for name in counts if name.isidentifier()]
    classes = sorted((name for name in names if name[0].isupper() and not name.isupper()),
                     key=lambda name: (-counts[name], name))
    import keyword
    lists = {"five classes": classes[:5],
             "every imported name": sorted(name for name in names if not keyword.iskeyword(snake_case(name)))}
    paths = {}
    for label, chosen in lists.items():
        path = os.path.join(folder, label.replace(" ", "-") + ".json")
        with open(path, "w") as file:
            json.dump([[snake_case(name), name] for name in chosen], file)
        paths[label] = path
    return paths


def timed(command):
    start = time.perf_counter()
    completed = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    elapsed = time.perf_counter() - start
    if completed.returncode not in (0, 1, 2):
        sys.exit(f"{command[0]} failed: {completed.stderr.decode()}")
    return elapsed


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--floor", action="store_true",
                        help="time as well what sets the floor: the loop and the tool on an empty folder "
                             "(starting up), and the tool without the scan for the statements' starts")
    arguments = parser.parse_args()
    tool = shutil.which("quendify", path=os.path.dirname(sys.executable)) or shutil.which("quendify")
    cores = len(os.sched_getaffinity(0))
    print(f"CPython {sys.version.split()[0]}, {cores} cores this process may use, "
          f"load average {os.getloadavg()[0]:.1f}")
    with tempfile.TemporaryDirectory() as folder:
        library = copy_library(folder)
        files = sum(name.endswith(".py") for _, _, names in os.walk(library) for name in names)
        print(f"{files} .py files in a copy of {sysconfig.get_paths()['stdlib']}")
        results = []
        empty = os.path.join(folder, "empty")
        os.mkdir(empty)
        for label, modules_file in module_lists(library, folder).items():
            options = ["imports", "--package", "pkg", "--modules-file", modules_file, "--check"]
            commands = {
                "loop": [sys.executable, "-c", LOOP, library, "pkg", modules_file],
                **{f"jobs {jobs}": [tool, *options, "--jobs", str(jobs), library] for jobs in (1, 4)},
            }
            if arguments.floor:
                commands.update({
                    "loop on no file": [sys.executable, "-c", LOOP, empty, "pkg", modules_file],
                    "jobs 1 on no file": [tool, *options, "--jobs", "1", empty],
                    "jobs 1 without the scan": [sys.executable, "-c", WITHOUT_SCAN, *options, "--jobs", "1", library],
                })
            times = {name: [] for name in commands}
            for _ in range(arguments.runs):
                for name, command in commands.items():
                    times[name].append(timed(command))
            median = {name: statistics.median(values) for name, values in times.items()}
            print(f"\nmodule list: {label}; medians of {arguments.runs} runs: "
                  + ", ".join(f"{name} {value * 1000:.0f} ms" for name, value in median.items()))
            ratio = median["jobs 1"] / median["loop"]
            speedup = median["jobs 1"] / median["jobs 4"]
            print(f"  --jobs 1 / loop: {ratio:.2f} (target <= 1.3) {'PASS' if ratio <= 1.3 else 'MISS'}")
            print(f"  --jobs 1 / --jobs 4: {speedup:.2f} (target >= 2.5) {'PASS' if speedup >= 2.5 else 'MISS'}")
            if arguments.floor:
                start = median["jobs 1 on no file"]
                # Starting up and the walk run once whatever the pool; at best
                # the rest is shared by the four workers.
                bound = median["jobs 1"] / (start + (median["jobs 1"] - start) / 4)
                print(f"  starting up: tool {start * 1000:.0f} ms, loop {median['loop on no file'] * 1000:.0f} ms; "
                      f"the scan: {(median['jobs 1'] - median['jobs 1 without the scan']) * 1000:.0f} ms; "
                      f"--jobs 1 / --jobs 4 at best {bound:.2f} (starting up once, all else shared by four)")
            results.append((label, ratio, speedup))
    return 0


if __name__ == "__main__":
    sys.exit(main())
