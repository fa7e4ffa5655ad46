"""Speed of the command line over a whole tree: the standard library.

    python bench/cli.py [--runs N] [--floor]
    python bench/cli.py --scan-alone [--runs N]
    python bench/cli.py --repository [--runs N] [--copies N] [--growth]
    python bench/cli.py --startup [--runs N]
    python bench/cli.py --package [NAME] [--runs N]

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
statements begin: the tool without it, and its time summed inside a
`--jobs 1` run of the tool (target: at most a tenth of the run). With
--scan-alone, only that scan, over the sources and from-lines a `--jobs 1`
run hands it, recorded and then timed apart in one process.

With --package, `quendify imports --modules-from-package P --check` runs
over a copy of the package P (by default the largest package the test
extras install, by the size of its sources; it holds its own tests) against
`ruff check --select I` on the same copy, each on one process or thread
(`--jobs 1`; RAYON_NUM_THREADS=1 for ruff) and at its default parallelism
(target: the tool at most 1.0 times ruff there), and beside them the time
to build the package map alone (timed around the build, in a process of
its own).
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
# For --floor: the tool as it runs, with the time spent in the scan summed
# and written to standard error at the end ("scan seconds S"), so that its
# share of each run is read in that run rather than as the difference of
# two medians (which moves by more than the scan on a loaded machine).
TIMED_SCAN = """
import sys, time
from quendify_cli import statements
spent = 0.0
scan = statements.statement_starts
def timed_scan(code, positions):
    global spent
    start = time.perf_counter()
    try:
        return scan(code, positions)
    finally:
        spent += time.perf_counter() - start
statements.statement_starts = timed_scan
from quendify_cli import main
try:
    main()
finally:
    print(f"scan seconds {spent}", file=sys.stderr)
"""
# For --scan-alone: the tool as it runs, with the sources and from-lines
# it hands the scan written to a file (the last argument), to be read
# again by SCAN_ALONE.
RECORDED_SCAN = """
import pickle, sys
from quendify_cli import statements
recorded = []
scan = statements.statement_starts
def recording_scan(code, positions):
    recorded.append((bytes(code), list(positions)))
    return scan(code, positions)
statements.statement_starts = recording_scan
target = sys.argv.pop()
from quendify_cli import main
try:
    main()
finally:
    with open(target, "wb") as file:
        pickle.dump(recorded, file)
"""
# The scan alone over what a run handed it, in a process of its own: the
# first pass (which compiles the patterns) and the best of the passes.
SCAN_ALONE = """
import pickle, sys, time
from quendify_cli import statements
with open(sys.argv[1], "rb") as file:
    recorded = pickle.load(file)
times = []
for _ in range(int(sys.argv[2])):
    start = time.perf_counter()
    for code, positions in recorded:
        statements.statement_starts(code, positions)
    times.append(time.perf_counter() - start)
print(times[0], min(times), len(recorded), sum(len(code) for code, _ in recorded))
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


def imported_names(library):
    """How often each name is imported by the one-line from-imports of the sources below `library`."""
    counts = collections.Counter()
    for directory, _, names in os.walk(library):
        for name in names:
            if name.endswith(".py"):
                with open(os.path.join(directory, name), "rb") as file:
                    for found in FROM_NAMES.findall(file.read()):
                        for part in found.split(b","):
                            counts[part.strip().decode("latin-1")] += 1
    return counts


def module_lists(library, folder):
    counts = imported_names(library)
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


def startup(arguments, tool):
    """`quendify --version` against a bare interpreter (`python -c pass`),
    side by side (target: within 30 ms)."""
    times = {"python -c pass": [], "quendify --version": []}
    for _ in range(arguments.runs):
        times["python -c pass"].append(timed([sys.executable, "-c", "pass"]))
        times["quendify --version"].append(timed([tool, "--version"]))
    median = {label: statistics.median(values) for label, values in times.items()}
    difference = median["quendify --version"] - median["python -c pass"]
    print(f"medians of {arguments.runs} runs: " + ", ".join(f"{label} {value * 1000:.1f} ms"
                                                            for label, value in median.items()))
    print(f"  difference: {difference * 1000:.1f} ms (target <= 30 ms) {'PASS' if difference <= 0.030 else 'MISS'}")
    return 0


def whole_repository(arguments, tool):
    """The targets of a whole repository, each tool as a user runs it:

    - `quendify imports --in-place --modules-file` (the ~400 names the
      library's from-lines import most) over N copies of the library
      against `ruff check --select I --fix` (force-single-line), both at one
      process (ruff: RAYON_NUM_THREADS=1) and at their default parallelism,
      each run on a fresh copy; `--check` against `ruff check --select I`;
    - `quendify requirements --in-place` over 10,000 generated requirement
      files against a single-process loop that reads and writes every file;
    - the pool: `--jobs` default with the fork pool against the standard
      library's `concurrent.futures` pool put in its place;
    - with --growth (or --growth-only): 16 copies against 4 for both subcommands.
    Targets: at most 0.7x ruff; requirements --jobs 1 at most 1.5x the
    floor, default jobs at most 0.5x; growth at most 4.6x."""
    if arguments.requirements_only:
        with tempfile.TemporaryDirectory() as folder:
            results = [] if arguments.growth_only else requirement_runs(arguments, tool, folder)
            if arguments.growth or arguments.growth_only:
                results.append(requirement_growth(arguments, tool, folder))
        print(f"\n{sum(results)} of {len(results)} targets met; load average {os.getloadavg()[0]:.1f}")
        return 0
    ruff = shutil.which("ruff", path=os.path.dirname(sys.executable)) or shutil.which("ruff")
    if ruff is None:
        sys.exit("--repository needs ruff: pip install ruff")
    results = []
    with tempfile.TemporaryDirectory() as folder:
        library = copy_library(folder)
        modules_file = os.path.join(folder, "modules.json")
        with open(modules_file, "w") as file:
            json.dump(most_imported(library, 400), file)
        ruff_config = os.path.join(folder, "ruff.toml")
        with open(ruff_config, "w") as file:
            file.write("[lint.isort]\nforce-single-line = true\n")

        def tree(copies):
            path = os.path.join(folder, f"copies-{copies}")
            if not os.path.isdir(path):
                for index in range(copies):
                    shutil.copytree(library, os.path.join(path, f"Lib{index}"), symlinks=True)
            return path

        imports = [tool, "imports", "--package", "pkg", "--modules-file", modules_file, "-q"]
        ruff_check = [ruff, "check", "--select", "I", "--config", ruff_config, "--no-cache", "--quiet", "--exit-zero"]
        one_thread = dict(os.environ, RAYON_NUM_THREADS="1")
        if not arguments.growth_only and not arguments.requirements_only:
            copies = tree(arguments.copies)
            files = sum(name.endswith(".py") for _, _, names in os.walk(copies) for name in names)
            print(f"\n{arguments.copies} copies of the library: {files} .py files; medians of {arguments.runs} runs")
            runs = {
                "quendify in-place jobs 1": (imports + ["--in-place", "--jobs", "1"], None, True),
                "ruff fix 1 thread": (ruff_check + ["--fix"], one_thread, True),
                "quendify in-place": (imports + ["--in-place"], None, True),
                "quendify in-place, executor pool": ([sys.executable, "-c", EXECUTOR_POOL] + imports[1:] + ["--in-place"],
                                                     None, True),
                "ruff fix": (ruff_check + ["--fix"], None, True),
                "quendify check jobs 1": (imports + ["--check", "--jobs", "1"], None, False),
                "ruff check 1 thread": (ruff_check, one_thread, False),
                "quendify check": (imports + ["--check"], None, False),
                "quendify check, executor pool": ([sys.executable, "-c", EXECUTOR_POOL] + imports[1:] + ["--check"],
                                                  None, False),
                "ruff check": (ruff_check, None, False),
            }
            median = time_runs(runs, copies, arguments.runs)
            for label, ours, theirs in [("in-place, one process each", "quendify in-place jobs 1", "ruff fix 1 thread"),
                                        ("in-place, default parallelism", "quendify in-place", "ruff fix"),
                                        ("check, one process each", "quendify check jobs 1", "ruff check 1 thread"),
                                        ("check, default parallelism", "quendify check", "ruff check")]:
                results.append(report_ratio(f"imports {label} / ruff", median[ours] / median[theirs], 0.7, "<="))
            for mode in ("in-place", "check"):
                ratio = median[f"quendify {mode}, executor pool"] / median[f"quendify {mode}"]
                print(f"  concurrent.futures pool / fork pool, {mode}: {ratio:.2f} (the fork pool is kept at >= 1.10)")

        if not arguments.growth_only:
            results += requirement_runs(arguments, tool, folder)

        if arguments.growth or arguments.growth_only:
            # The library 4 and 16 times over; then the requirement files.
            results.append(growth(arguments, "imports --check", imports + ["--check"], tree(4), tree(16)))
            results.append(requirement_growth(arguments, tool, folder))
    print(f"\n{sum(results)} of {len(results)} targets met")
    return 0


def growth(arguments, label, command, small, large):
    times = {4: [], 16: []}
    for _ in range(arguments.runs):
        for count, path in ((4, small), (16, large)):
            times[count].append(timed(command + [path]))
    ratio = statistics.median(times[16]) / statistics.median(times[4])
    print(f"  {label}: 4 copies {statistics.median(times[4]):.2f} s, 16 copies "
          f"{statistics.median(times[16]):.2f} s")
    return report_ratio(f"growth of {label}, 16 copies / 4", ratio, 4.6, "<=")


def requirement_growth(arguments, tool, folder):
    """`requirements --check` over 1,000 generated requirement files 16 times over against 4 times."""
    pieces = requirement_tree(os.path.join(folder, "piece"), 1000)
    for count in (4, 16):
        for index in range(count):
            shutil.copytree(pieces, os.path.join(folder, f"requirements-{count}", f"copy{index}"))
    return growth(arguments, "requirements --check", [tool, "requirements", "--check", "-q"],
                  os.path.join(folder, "requirements-4"), os.path.join(folder, "requirements-16"))


def requirement_runs(arguments, tool, folder):
    """`quendify requirements --in-place` over 10,000 generated files against
    the single-process floor that reads and writes back every file; beside
    them, what the machine takes for the tool's way of writing (a new file
    beside each, renamed over it) and the runs without following includes."""
    requirements = requirement_tree(folder, 10_000)
    command = [tool, "requirements", "--in-place", "-q"]
    runs = {"floor: read and write every file": ([sys.executable, "-c", READ_AND_WRITE], None, True),
            "floor, each file replaced by a new one": ([sys.executable, "-c", READ_AND_REPLACE], None, True),
            "floor, each file replaced, in parallel": ([sys.executable, "-c", READ_AND_REPLACE_IN_PARALLEL], None,
                                                       True),
            "requirements in-place jobs 1": (command + ["--jobs", "1"], None, True),
            "requirements in-place jobs 1, no includes": (command + ["--jobs", "1", "--no-follow-includes"], None, True),
            "requirements in-place": (command, None, True),
            "requirements in-place, no includes": (command + ["--no-follow-includes"], None, True)}
    median = time_runs(runs, requirements, arguments.runs)
    base = median["floor: read and write every file"]
    print(f"  the floor replacing each file: {median['floor, each file replaced by a new one'] / base:.2f} of the floor; "
          f"in {len(os.sched_getaffinity(0))} processes: {median['floor, each file replaced, in parallel'] / base:.2f}")
    return [report_ratio("requirements in-place --jobs 1 / floor", median["requirements in-place jobs 1"] / base,
                         1.5, "<="),
            report_ratio("requirements in-place / floor", median["requirements in-place"] / base, 0.5, "<=")]


# The package map built alone: the seconds the build takes, on standard output.
MAP_ONLY = """
import sys, time
from quendify_cli.package_map import PackageMap
start = time.perf_counter()
PackageMap.build(sys.argv[1])
print(time.perf_counter() - start)
"""


def test_extras_packages():
    """{top-level package: its folder} of what the test extras install."""
    import importlib.util
    from importlib import metadata

    wanted = set()
    for requirement in metadata.requires("quendify") or []:
        name, _, marker = requirement.partition(";")
        if re.search(r"""extra\s*==\s*["']test["']""", marker):
            wanted.add(re.split(r"[\s\[<>=!~]", name.strip(), maxsplit=1)[0].lower().replace("_", "-"))
    folders = {}
    for top, distributions in metadata.packages_distributions().items():
        if not any(distribution.lower().replace("_", "-") in wanted for distribution in distributions):
            continue
        try:
            found = importlib.util.find_spec(top)
        except (ImportError, ValueError):
            continue
        if found is not None and found.submodule_search_locations:
            folders[top] = list(found.submodule_search_locations)[0]
    return folders


def source_size(folder):
    return sum(os.path.getsize(os.path.join(directory, name)) for directory, _, names in os.walk(folder)
               for name in names if name.endswith((".py", ".pyi")))


def against_ruff(arguments, tool):
    folders = test_extras_packages()
    sizes = {top: source_size(folder) for top, folder in folders.items()}
    name = arguments.package if isinstance(arguments.package, str) else max(sizes, key=sizes.get)
    ruff = shutil.which("ruff", path=os.path.dirname(sys.executable)) or shutil.which("ruff")
    if ruff is None or name not in folders:
        sys.exit("--package needs ruff and the package, from the test extras: pip install '.[test]'")
    version = subprocess.run([ruff, "--version"], capture_output=True, text=True).stdout.strip()
    with tempfile.TemporaryDirectory() as folder:
        copy = os.path.join(folder, name)
        shutil.copytree(folders[name], copy, ignore=shutil.ignore_patterns("__pycache__", "*.pyc"))
        files = [os.path.join(directory, entry) for directory, _, names in os.walk(copy) for entry in names
                 if entry.endswith((".py", ".pyi"))]
        tests = sum(f"{os.sep}test" in path[len(copy):] for path in files)
        print("the test extras' packages by their sources: "
              + ", ".join(f"{top} {size // 1000} kB" for top, size in sorted(sizes.items(), key=lambda item: -item[1])))
        print(f"P = {name}: {len(files)} .py and .pyi files ({tests} in its tests), "
              f"{sum(map(os.path.getsize, files)) // 1000} kB; {version}; medians of {arguments.runs} runs")
        imports = [tool, "imports", "--modules-from-package", copy, "--check", "-q"]
        ruff_check = [ruff, "check", "--select", "I", "--isolated", "--no-cache", "--quiet", "--exit-zero"]
        one_thread = dict(os.environ, RAYON_NUM_THREADS="1")
        median = time_runs({
            "quendify --jobs 1": (imports + ["--jobs", "1"], None, False),
            "ruff, one thread": (ruff_check, one_thread, False),
            "quendify": (imports, None, False),
            "ruff": (ruff_check, None, False),
            "the map alone, its process": ([sys.executable, "-c", MAP_ONLY], None, False),
        }, copy, arguments.runs)
        builds = [float(subprocess.run([sys.executable, "-c", MAP_ONLY, copy], capture_output=True, text=True,
                                       check=True).stdout) for _ in range(arguments.runs)]
        print(f"  the map alone: {statistics.median(builds) * 1000:.0f} ms to build")
        print(f"  imports --jobs 1 / ruff on one thread: "
              f"{median['quendify --jobs 1'] / median['ruff, one thread']:.2f} (no target)")
        met = report_ratio("imports / ruff, each at its default parallelism", median["quendify"] / median["ruff"],
                           1.0, "<=")
    return 0 if met else 1


def time_runs(runs, path, count):
    """Median seconds of each of `runs` {label: (command, environment,
    writes)}, interleaved; each run finds `path` as it was at the start."""
    times = {label: [] for label in runs}
    pristine = path + ".pristine"
    shutil.copytree(path, pristine, symlinks=True)
    dirty = False  # written by the run before
    for _ in range(count):
        for label, (command, environment, writes) in runs.items():
            if dirty:
                shutil.rmtree(path)
                shutil.copytree(pristine, path, symlinks=True)
            times[label].append(timed(command + [path], environment))
            dirty = writes
    shutil.rmtree(path)
    shutil.copytree(pristine, path, symlinks=True)
    shutil.rmtree(pristine)
    median = {label: statistics.median(values) for label, values in times.items()}
    for label, value in median.items():
        print(f"  {label}: {value:.3f} s")
    return median


def report_ratio(label, ratio, target, sense):
    met = ratio <= target if sense == "<=" else ratio >= target
    print(f"  {label}: {ratio:.2f} (target {sense} {target}) {'PASS' if met else 'MISS'}")
    return met


def most_imported(library, count):
    counts = imported_names(library)
    import keyword
    names = [name for name, _ in counts.most_common()
             if name.isidentifier() and not keyword.iskeyword(snake_case(name))]
    return [[snake_case(name), name] for name in names[:count]]


def requirement_tree(folder, count):
    """`count` requirement files of about 20 generated lines each, 100 to a folder."""
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from run import requirement_text

    lines = requirement_text(20 * count).splitlines(keepends=True)
    root = os.path.join(folder, "requirement-files")
    for index in range(count):
        directory = os.path.join(root, f"part{index // 100}")
        os.makedirs(directory, exist_ok=True)
        with open(os.path.join(directory, f"requirements-{index}.txt"), "w") as file:
            file.writelines(lines[20 * index:20 * index + 20])
    return root


# The floor of a requirement run: every file read and written back whole,
# in place, by one process.
READ_AND_WRITE = r"""
import os, sys
for directory, folders, names in os.walk(sys.argv[1]):
    for name in names:
        path = os.path.join(directory, name)
        with open(path, "rb") as file:
            data = file.read()
        with open(path, "wb") as file:
            file.write(data)
"""
# The same, each file written as the tool writes it: a new file beside it,
# renamed over it.
_REPLACE_ONE = r"""
import os, sys

def replace(directory, name):
    path = os.path.join(directory, name)
    with open(path, "rb") as file:
        data = file.read()
    temporary = os.path.join(directory, ".new-" + name)
    descriptor = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
    os.write(descriptor, data)
    os.close(descriptor)
    os.replace(temporary, path)
"""
READ_AND_REPLACE = _REPLACE_ONE + r"""
for directory, folders, names in os.walk(sys.argv[1]):
    for name in names:
        replace(directory, name)
"""
# The same in as many forked processes as the tool's default jobs, each
# given a share of the folders: what the machine's file system allows the
# tool's pool at best, without starting the tool, walking or cleaning.
READ_AND_REPLACE_IN_PARALLEL = _REPLACE_ONE + r"""
folders = [(directory, names) for directory, _, names in os.walk(sys.argv[1])]
workers = len(os.sched_getaffinity(0))
children = []
for worker in range(workers):
    child = os.fork()
    if child == 0:
        for directory, names in folders[worker::workers]:
            for name in names:
                replace(directory, name)
        os._exit(0)
    children.append(child)
for child in children:
    os.waitpid(child, 0)
"""
# The standard library's pool in place of the tool's own fork pool, with the
# same chunks, order and stop: what the fork pool is measured against.
EXECUTOR_POOL = r"""
import itertools, sys
from concurrent.futures import ProcessPoolExecutor
from quendify_cli import runner

_worker = {}

def start(job, task):
    runner.signals.for_worker()
    job.prepare()
    _worker.update(job=job, task=task)

def chunk_records(chunk):
    return [outcome.record() for outcome in runner.clean(_worker["job"], _worker["task"], chunk)]

def pool(job, task, files, jobs, consume, progress):
    chunks = iter(lambda: list(itertools.islice(files, runner.CHUNK)), [])
    with ProcessPoolExecutor(max_workers=jobs, initializer=start, initargs=(job, task)) as executor:
        pending = [executor.submit(chunk_records, chunk) for chunk in itertools.islice(chunks, 2 * jobs)]
        while pending:
            records = pending.pop(0).result()
            chunk = next(chunks, None)
            if chunk is not None:
                pending.append(executor.submit(chunk_records, chunk))
            for record in records:
                consume(runner.Outcome(**record))

runner._run_pool = pool
from quendify_cli import main
sys.exit(main())
"""


def scan_alone(arguments, label, options, library, folder):
    """The scan over the sources and from-lines that a `--jobs 1` run of
    `options` hands it, recorded from the run and then read again in a
    process of its own, `--runs` passes."""
    recorded = os.path.join(folder, "scanned.pickle")
    subprocess.run([sys.executable, "-c", RECORDED_SCAN, *options, "--jobs", "1", library, recorded],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
    completed = subprocess.run([sys.executable, "-c", SCAN_ALONE, recorded, str(arguments.runs)],
                               capture_output=True, text=True, check=True)
    first, best, files, size = completed.stdout.split()
    print(f"\nmodule list: {label}; the scan alone over {files} files, {int(size) / 1e6:.1f} MB: "
          f"first pass {float(first) * 1000:.0f} ms (compiling its patterns), "
          f"best of {arguments.runs} {float(best) * 1000:.0f} ms; load average {os.getloadavg()[0]:.1f}")


def timed_scan(command):
    """(seconds in the scan, seconds of the run) of a TIMED_SCAN run."""
    start = time.perf_counter()
    completed = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    elapsed = time.perf_counter() - start
    found = re.search(rb"scan seconds ([0-9.e-]+)", completed.stderr)
    if found is None:
        sys.exit(f"the timed scan failed: {completed.stderr.decode()}")
    return float(found.group(1)), elapsed


def timed(command, environment=None):
    start = time.perf_counter()
    completed = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=environment)
    elapsed = time.perf_counter() - start
    if completed.returncode not in (0, 1, 2):
        sys.exit(f"{command[0]} failed: {completed.stderr.decode()}")
    return elapsed


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--startup", action="store_true", help="quendify --version against python -c pass")
    parser.add_argument("--repository", action="store_true",
                        help="the whole-repository targets against ruff and a read-and-write floor")
    parser.add_argument("--copies", type=int, default=3, help="with --repository: copies of the library")
    parser.add_argument("--growth", action="store_true", help="with --repository: 16 copies against 4")
    parser.add_argument("--growth-only", action="store_true", help="with --repository: only the growth")
    parser.add_argument("--requirements-only", action="store_true",
                        help="with --repository: only the requirement runs (and the growth, with --growth)")
    parser.add_argument("--package", nargs="?", const=True, metavar="NAME",
                        help="imports --modules-from-package over a package against ruff's import check "
                             "(default: the largest package of the test extras)")
    parser.add_argument("--scan-alone", action="store_true",
                        help="only the scan that tells where statements begin, over the sources a --jobs 1 run "
                             "hands it, timed apart in one process")
    parser.add_argument("--floor", action="store_true",
                        help="time as well what sets the floor: the loop and the tool on an empty folder "
                             "(starting up), and the tool without the scan for the statements' starts")
    arguments = parser.parse_args()
    tool = shutil.which("quendify", path=os.path.dirname(sys.executable)) or shutil.which("quendify")
    cores = len(os.sched_getaffinity(0))
    print(f"CPython {sys.version.split()[0]}, {cores} cores this process may use, "
          f"load average {os.getloadavg()[0]:.1f}")
    if arguments.startup:
        return startup(arguments, tool)
    if arguments.repository:
        return whole_repository(arguments, tool)
    if arguments.package:
        return against_ruff(arguments, tool)
    with tempfile.TemporaryDirectory() as folder:
        library = copy_library(folder)
        files = sum(name.endswith(".py") for _, _, names in os.walk(library) for name in names)
        print(f"{files} .py files in a copy of {sysconfig.get_paths()['stdlib']}")
        results = []
        empty = os.path.join(folder, "empty")
        os.mkdir(empty)
        for label, modules_file in module_lists(library, folder).items():
            options = ["imports", "--package", "pkg", "--modules-file", modules_file, "--check"]
            if arguments.scan_alone:
                scan_alone(arguments, label, options, library, folder)
                continue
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
            shares = []  # (the scan's seconds, the run's) of each run with the scan timed
            for _ in range(arguments.runs):
                for name, command in commands.items():
                    times[name].append(timed(command))
                if arguments.floor:
                    shares.append(timed_scan([sys.executable, "-c", TIMED_SCAN, *options, "--jobs", "1", library]))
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
                scan = statistics.median(spent for spent, _ in shares)
                share = statistics.median(spent / run for spent, run in shares)
                print(f"  the scan timed inside --jobs 1: {scan * 1000:.0f} ms, {share:.1%} of the run "
                      f"(target <= 10%) {'PASS' if share <= 0.10 else 'MISS'}")
            results.append((label, ratio, speedup))
    return 0


if __name__ == "__main__":
    sys.exit(main())
