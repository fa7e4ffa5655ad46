"""Growth of the cleaners on hostile shapes of input, on both paths.

Run with `python bench/hostile.py` against whatever `quendify` is installed
(`--instructions` adds counts of executed instructions under valgrind).
The shapes are the tests' own (tests/hostile_shapes.py): a continuation
chain, colliding class names, one from-line of many names, one very long
line, many empty lines, a module name of many components. Each is made at
a size and at four times that size; the exact str (or list) takes the fast
path, a trivial subclass the generic path, and the two paths' results are
checked equal at both sizes before anything is timed.

The figure is the growth, cost(4x input) / cost(input); target at most 4.6
for every shape and path.
- Time: medians of several runs in which both sizes of both paths, and of
  a yardstick (the least the shape's rules must do: copy the text, and for
  the import rewriter build class_dict), run in turn in this one process.
  The C library's allocator is told to keep freed memory (the script runs
  itself again with GLIBC_TUNABLES set): otherwise a block above its
  moving mmap threshold is new, untouched memory on one size and reused on
  the other, and a plain copy can grow 25x from 25 to 100 MB. Caches can
  still make linear work grow faster than 4x (building a dict of 40,000
  names in Python does), so the figure held to the target is the growth
  beyond the yardstick's: growth / max(1, yardstick growth / 4).
- Instructions (`--instructions`): executed instructions of one call, from
  callgrind, in a fresh interpreter with a fixed hash seed, at an eighth of
  the sizes. Unlike time, they do not depend on caches or on what else the
  machine runs.
The exit status is 1 only when the paths' results differ.
"""

import argparse
import gc
import os
import shutil
import statistics
import subprocess
import sys
import time

# The shapes are the tests' own table.
SHAPES_DIR = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests")
sys.path.insert(0, SHAPES_DIR)

import hostile_shapes as shapes  # noqa: E402
import quendify  # noqa: E402

TARGET = 4.6
# Freed memory is kept for reuse: no mmap of its own for any block, no
# trimming of the heap's top.
TUNABLES = "glibc.malloc.mmap_threshold=4294967296:glibc.malloc.trim_threshold=17179869184"


def timed(call, args):
    gc.collect()
    gc.disable()
    try:
        start = time.perf_counter()
        result = call(*args)
        elapsed = time.perf_counter() - start
    finally:
        gc.enable()
    del result
    return elapsed


def measure(shape, size, runs):
    """{(candidate, scale): median seconds}, or None when the paths differ."""
    arguments = {}
    for scale in (1, 4):
        fast, generic = shape.arguments(size * scale), shape.arguments(size * scale, generic=True)
        if shape.function(*fast) != shape.function(*generic):
            return None
        arguments[scale] = {"fast": fast, "generic": generic, "yardstick": fast}
    times = {(candidate, scale): [] for candidate in ("fast", "generic", "yardstick") for scale in (1, 4)}
    for _ in range(runs):
        for candidate, scale in times:
            call = shape.yardstick if candidate == "yardstick" else shape.function
            times[candidate, scale].append(timed(call, arguments[scale][candidate]))
    return {key: statistics.median(values) for key, values in times.items()}


def instructions(shape, size, path, calls):
    """Instructions executed by a fresh interpreter that makes the shape's
    arguments and calls it `calls` times after a first call."""
    script = (f"import sys; sys.path.insert(0, {SHAPES_DIR!r}); import hostile_shapes as h\n"
              f"shape = next(s for s in h.SHAPES if s.name == {shape.name!r})\n"
              f"args = shape.arguments({size}, {path == 'generic'})\n"
              f"for _ in range({calls + 1}): shape.function(*args)\n")
    completed = subprocess.run(
        ["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", sys.executable, "-c", script],
        capture_output=True, text=True, env={**os.environ, "PYTHONHASHSEED": "0"}, check=True)
    line = next(line for line in completed.stderr.splitlines() if "Collected" in line)
    return int(line.split()[-1])


def instruction_growth(shape, size, path):
    per_call = []
    for scale in (1, 4):
        # The difference of two runs is the calls' own cost, without start-up.
        once, thrice = (instructions(shape, size * scale, path, calls) for calls in (1, 3))
        per_call.append((thrice - once) / 2)
    return per_call[1] / per_call[0], per_call[0]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=7, help="timed runs per figure (default 7)")
    parser.add_argument("--instructions", action="store_true", help="count instructions too (needs valgrind)")
    options = parser.parse_args()
    if os.environ.get("GLIBC_TUNABLES") != TUNABLES:
        os.execve(sys.executable, [sys.executable, *sys.argv], {**os.environ, "GLIBC_TUNABLES": TUNABLES})
    if options.instructions and not shutil.which("valgrind"):
        parser.error("--instructions needs valgrind")

    print(f"quendify from {quendify.__file__}")
    print(f"Python {sys.version.split()[0]} on {sys.platform}, {os.cpu_count()} cores, medians of {options.runs} runs")
    print(f"growth for 4x the input; target at most {TARGET}\n")
    header = (f"  {'shape':40} {'path':8} {'input':>14} {'time':>9} {'4x time':>9} {'growth':>7} {'yardstick':>9} "
              f"{'beyond':>7}")
    print(header + (f" {'instructions':>12} {'growth':>7}" if options.instructions else ""))
    missed = []
    started = time.perf_counter()
    for shape in shapes.SHAPES:
        size = shape.bench_size or shape.size
        medians = measure(shape, size, options.runs)
        if medians is None:
            print(f"  {shape.name}: the fast and the generic path give different results")
            return 1
        yardstick = medians["yardstick", 4] / medians["yardstick", 1]
        for path in ("fast", "generic"):
            growth = medians[path, 4] / medians[path, 1]
            beyond = growth / max(1.0, yardstick / 4)
            verdicts = [beyond <= TARGET]
            row = (f"  {shape.name:40} {path:8} {shape.describe(size):>14} {medians[path, 1] * 1e3:7.1f}ms "
                   f"{medians[path, 4] * 1e3:7.1f}ms {growth:7.2f} {yardstick:9.2f} {beyond:7.2f}")
            if options.instructions:
                counted, per_call = instruction_growth(shape, max(1, size // 8), path)
                verdicts.append(counted <= TARGET)
                row += f" {per_call:12,.0f} {counted:7.2f}"
            if not all(verdicts):
                missed.append(f"{shape.name}, {path}")
            print(row + (" PASS" if all(verdicts) else " MISS"))
    count = 2 * len(shapes.SHAPES)
    print(f"\n{count - len(missed)} of {count} shapes and paths met their targets in "
          f"{time.perf_counter() - started:.0f} s")
    for name in missed:
        print(f"  MISS: {name}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
