"""Speed and memory of the three cleaners, as ratios against fixed yardsticks.

Run with `python bench/run.py` against whatever `quendify` is installed. The
inputs are built deterministically (the running interpreter's own standard
library, and seeded generators), every result of the module is checked equal
to the pure-Python statement of the same rules in tests/oracle.py before
anything is timed, and each figure is the median of several runs of all the
candidates interleaved in this one process. Every ratio is printed with its
target and PASS or MISS; the exit status is 1 only when a result differs.
"""

import argparse
import gc
import os
import random
import re
import resource
import shutil
import statistics
import sys
import sysconfig
import time
import timeit
import tracemalloc

# The pure-Python statement of the rules lives with the tests, as their
# oracle; the benchmark measures the module against it.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests"))

import oracle as reference  # noqa: E402
import quendify  # noqa: E402

MB = 1024 * 1024
SOURCE_SIZE = 10 * MB
MODULE_PAIRS_FOR_SOURCE = 200
REQUIREMENT_LINES = 20_000
SMALL_REQUIREMENT_LINES = 10
MODULE_PAIRS = 10_000
MANY_NAMES = 50_000
TWO_BYTE_CHAR = "\u0101"  # LATIN SMALL LETTER A WITH MACRON
FOUR_BYTE_CHAR = "\U0001f40d"  # SNAKE

results = []  # (label, measured, target, passed)
section = ""  # what the figures being printed are about


# Inputs ------------------------------------------------------------------


def stdlib_files():
    """The ASCII .py files of the interpreter's Lib dir, in sorted path order."""
    root = sysconfig.get_paths()["stdlib"]
    paths = []
    for directory, subdirectories, files in os.walk(root):
        subdirectories[:] = sorted(d for d in subdirectories if d not in ("site-packages", "__pycache__"))
        paths.extend(os.path.join(directory, f) for f in files if f.endswith(".py"))
    texts = []
    size = 0
    for path in sorted(paths, key=lambda p: os.path.relpath(p, root)):
        with open(path, "rb") as f:
            data = f.read()
        if not data.isascii():
            continue
        text = data.decode("ascii")
        if not text.endswith("\n"):
            text += "\n"
        texts.append(text)
        size += len(text)
        if size >= SOURCE_SIZE:
            break
    return texts


def snake_case(class_name):
    return re.sub(r"(?<!^)(?=[A-Z])", "_", class_name).lower()


def imported_names(code):
    """The plain names on the from-import lines of `code`, with their counts."""
    counts = {}
    for line in code.splitlines():
        if line.startswith("from ") and " import " in line:
            for part in line.split(" import ", 1)[1].split(","):
                name = part.strip()
                if name.isidentifier():
                    counts[name] = counts.get(name, 0) + 1
    return counts


def class_module_list(code, count):
    """`count` pairs [module, Class] for the classes most imported by `code`."""
    counts = imported_names(code)
    classes = [n for n in counts if n[0].isupper() and not n.isupper()]
    classes.sort(key=lambda n: (-counts[n], n))
    return [[snake_case(name), name] for name in classes[:count]]


def from_lines_input(code, size):
    """A text of about `size` characters made only of the from-import lines of
    `code` (indented ones too, their indentation removed), and pairs for
    every name they import, so that most lines are rewritten."""
    from_lines = [line.lstrip() for line in code.splitlines() if line.lstrip().startswith("from ")]
    block = "\n".join(from_lines)
    from_text = "\n".join([block] * max(1, round(size / len(block))))
    module_list = [[snake_case(name), name] for name in sorted(imported_names(block))]
    return from_text, module_list


def many_names_input(count):
    """`count` distinct class names of one shape ("Widget000001", ...), each
    in its own module, imported eight to a from-line."""
    module_list = [[f"widget{i:06}", f"Widget{i:06}"] for i in range(count)]
    lines = ["from lib import " + ", ".join(f"Widget{i:06}" for i in range(start, min(start + 8, count)))
             for start in range(0, count, 8)]
    return "\n".join(lines) + "\n", module_list


PACKAGES = """requests numpy pandas Django flask scipy matplotlib pytest SQLAlchemy boto3
botocore urllib3 certifi idna charset-normalizer six python-dateutil pytz PyYAML Jinja2
MarkupSafe click itsdangerous Werkzeug attrs packaging pyparsing setuptools wheel cryptography
cffi pycparser protobuf grpcio google-auth rsa pyasn1 cachetools tqdm scikit-learn joblib
threadpoolctl Pillow lxml beautifulsoup4 soupsieve aiohttp yarl multidict frozenlist aiosignal
async-timeout celery kombu redis psycopg2-binary pymongo uvicorn fastapi starlette pydantic
pydantic-core typing_extensions anyio sniffio h11 httpx httpcore black isort flake8 mypy tomli
coverage pluggy iniconfig docutils Sphinx gunicorn sentry-sdk structlog orjson ujson msgpack
pywin32 colorama tensorflow torch transformers tokenizers regex networkx sympy mpmath openpyxl
xlrd python-dotenv rich typer paramiko fabric invoke""".split()
STANDARD = "json os argparse typing dataclasses asyncio logging collections".split()
EXTRAS = ["socks", "security", "async", "postgres", "dev", "test"]
MARKERS = ["python_version >= '3.8'", "sys_platform == 'win32'", "platform_machine != 'arm64'",
           "extra == 'dev'"]


def requirement_text(line_count):
    """A requirement file of `line_count` lines: pins, ranges, extras, markers,
    hashes, comments, options, direct references and paths."""
    rng = random.Random(6)
    lines = []

    def version():
        return f"{rng.randint(0, 30)}.{rng.randint(0, 20)}.{rng.randint(0, 9)}"

    while len(lines) < line_count:
        name = rng.choice(PACKAGES)
        kind = rng.random()
        if kind < 0.35:
            lines.append(f"{name}=={version()}")
        elif kind < 0.45:
            lines.append(f"{name}>={version()},<{rng.randint(1, 40)}")
        elif kind < 0.50:
            lines.append(f"{name}~={version()}")
        elif kind < 0.55:
            lines.append(f"{name}[{','.join(rng.sample(EXTRAS, 2))}]=={version()}")
        elif kind < 0.60:
            lines.append(f"{name}>={version()} ; {rng.choice(MARKERS)}")
        elif kind < 0.70:
            lines.append(name)
        elif kind < 0.75:
            lines.append(f"{name}=={version()} \\")
            lines.append(f"    --hash=sha256:{rng.getrandbits(256):064x} \\")
            lines.append(f"    --hash=sha256:{rng.getrandbits(256):064x}")
        elif kind < 0.83:
            lines.append(f"# {name}: pinned for the {rng.choice(EXTRAS)} build, see ticket {rng.randint(1, 9999)}")
        elif kind < 0.88:
            lines.append("")
        elif kind < 0.91:
            lines.append(rng.choice(["-r base.txt", "--index-url https://pypi.example.org/simple",
                                     f"-e git+https://git.example.org/{name}.git#egg={name}",
                                     "-c constraints.txt"]))
        elif kind < 0.93:
            lines.append(f"{name} @ https://files.example.org/{name}-{version()}.tar.gz")
        elif kind < 0.94:
            lines.append(f"./vendor/{name}")
        elif kind < 0.98:
            standard = rng.choice(STANDARD)
            lines.append(rng.choice([standard, f"{standard}=={version()}", f"{standard} ; python_version < '3.7'"]))
        else:
            lines.append(f"{name} (>={version()})")
    return "\n".join(lines[:line_count]) + "\n"


WORDS = "shape tool widget circle ruler panel frame view model store cache reader writer".split()


def module_pairs(count):
    """`count` pairs in the shapes a caller writes: dotted paths, ".py"
    suffixes, tuples, and a "main" now and then; all are accepted."""
    rng = random.Random(22)
    pairs = []
    for i in range(count):
        words = rng.sample(WORDS, 2)
        class_name = "".join(w.capitalize() for w in words) + str(i)
        snake = "_".join(words) + str(i)
        module_name = [f"app.widgets.{snake}.py", f"app.{snake}", snake, f"{snake}.py"][i % 4]
        if i % 50 == 49:
            module_name, class_name = "app.main.py", "Application"
        pairs.append((module_name, class_name) if i % 3 == 0 else [module_name, class_name])
    return pairs


# Measuring ---------------------------------------------------------------


def once(call):
    """Seconds taken by one call, with the collector kept out of the way; the
    result is released after the clock stops."""
    gc.collect()
    gc.disable()
    try:
        start = time.perf_counter()
        result = call()
        elapsed = time.perf_counter() - start
        del result
        return elapsed
    finally:
        gc.enable()


def medians(candidates, runs):
    """Median seconds of each candidate, all of them run in turn, `runs` times."""
    times = {name: [] for name in candidates}
    for _ in range(runs):
        for name, call in candidates.items():
            times[name].append(once(call))
    return {name: statistics.median(values) for name, values in times.items()}


def call_medians(candidates, args, runs, number=20_000):
    """Median seconds of one call `f(*args)` of each candidate, less the cost
    of the bare loop; the arguments are made once, outside the loop."""
    names = ", ".join(f"a{i}" for i in range(len(args)))
    bound = {f"a{i}": arg for i, arg in enumerate(args)}
    timers = {name: timeit.Timer(f"f({names})", globals={"f": f, **bound}) for name, f in candidates.items()}
    loop = timeit.Timer("pass")
    times = {name: [] for name in candidates}
    for _ in range(runs):
        bare = loop.timeit(number) / number
        for name, timer in timers.items():
            times[name].append(timer.timeit(number) / number - bare)
    return {name: statistics.median(values) for name, values in times.items()}


def peak_memory(call):
    """Bytes allocated at the peak of one call, above what was held before."""
    gc.collect()
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        tracemalloc.reset_peak()
        result = call()
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    return peak - before, result


def faults_per_call(call, runs):
    """Page faults (minor: a page the process touches for the first time)
    of one call in steady state: the same call made twice first, then the
    median over `runs` calls, each result released after it is counted."""
    gc.disable()
    try:
        for _ in range(2):
            call()
        counts = []
        for _ in range(runs):
            before = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
            result = call()
            counts.append(resource.getrusage(resource.RUSAGE_SELF).ru_minflt - before)
            del result
    finally:
        gc.enable()
    return statistics.median(counts)


def faults_section(call, text, runs):
    """Page faults per call in steady state, beyond those of a copy of the
    same input (`text[1:]`), which pays what a result of its size costs."""
    module = faults_per_call(call, runs)
    copy = faults_per_call(lambda: text[1:], runs)
    print(f"    page faults per call: module {module:.0f}, copy {copy:.0f}")
    check("page faults per call beyond a copy's", module - copy, 5)


# Where perf can count them: instructions of the process over a run of
# calls, less those of the same process without the calls, per line.
PERF_SCRIPT = """
import pickle, sys
import quendify
with open(sys.argv[1], "rb") as f:
    function, args, calls = pickle.load(f)
call = getattr(quendify, function)
for _ in range(calls):
    call(*args)
"""


def instructions_per_line(function, args, lines, calls=20):
    """Instructions per input line of `function(*args)`, counted by perf in
    a fresh process (the difference between `calls` calls and none), or None
    where perf is missing or may not count."""
    if shutil.which("perf") is None:
        return None
    import pickle
    import subprocess
    import tempfile

    counts = []
    with tempfile.TemporaryDirectory() as folder:
        for count in (0, calls):
            path = os.path.join(folder, f"args{count}")
            with open(path, "wb") as f:
                pickle.dump((function, args, count), f)
            done = subprocess.run(["perf", "stat", "-x,", "-e", "instructions:u", sys.executable, "-c",
                                   PERF_SCRIPT, path], capture_output=True, text=True,
                                  env={**os.environ, "PYTHONHASHSEED": "0"})
            fields = [line.split(",") for line in done.stderr.splitlines() if "instructions" in line]
            if done.returncode != 0 or not fields or not fields[0][0].isdigit():
                return None
            counts.append(int(fields[0][0]))
    return (counts[1] - counts[0]) / calls / lines


def instructions_section(function, args, lines):
    per_line = instructions_per_line(function, args, lines)
    if per_line is None:
        print("    instructions per line: perf is not available")
    else:
        info("instructions per line (perf)", per_line)


def check(label, measured, target):
    passed = measured <= target
    results.append((f"{section}: {label}", measured, target, passed))
    print(f"    {label:<44} {measured:9.4f}   target <= {target:<8.4g} {'PASS' if passed else 'MISS'}")


def info(label, measured):
    print(f"    {label:<44} {measured:9.4f}   (no target)")


def same(label, module_result, reference_result):
    if module_result != reference_result:
        print(f"RESULT DIFFERS from the reference: {label}")
        if isinstance(module_result, tuple):
            module_result, reference_result = module_result[0], reference_result[0]
        if isinstance(module_result, str):
            ours, theirs = module_result.split("\n"), reference_result.split("\n")
            for n, (a, b) in enumerate(zip(ours, theirs)):
                if a != b:
                    print(f"  first difference at line {n}:\n    module:    {a!r}\n    reference: {b!r}")
                    break
            else:
                print(f"  line counts differ: {len(ours)} and {len(theirs)}")
        sys.exit(1)


def ms(seconds):
    return f"{seconds * 1e3:.2f} ms"


def payload_size(result):
    """Bytes of the object a cleaner returned (its payload for a status pair)."""
    payload = result[0] if isinstance(result, tuple) else result
    size = sys.getsizeof(payload)
    if isinstance(payload, list):
        size += sum(sys.getsizeof(pair) + sys.getsizeof(pair[0]) for pair in payload)
    return size


# The report --------------------------------------------------------------


def growth_section(call, reference_call, value, large, runs, copy=None):
    """The time ratio between `large` (four times `value`) and `value`, for
    the module and, for scale, for the reference. With `copy`, a copy of the
    input's own growth too, and the module's growth divided by it: an input
    and a result on either side of the C library's 32 MiB threshold, above
    which every block is mapped afresh, grow by more than four even when
    merely copied."""
    candidates = {"1x": lambda: call(value), "4x": lambda: call(large),
                  "reference 1x": lambda: reference_call(value), "reference 4x": lambda: reference_call(large)}
    if copy is not None:
        candidates.update({"copy 1x": lambda: copy(value), "copy 4x": lambda: copy(large)})
    t = medians(candidates, runs)
    growth = t["4x"] / t["1x"]
    if copy is None:
        check("growth: time(4x input) / time(input)", growth, 4.6)
    else:
        copy_growth = t["copy 4x"] / t["copy 1x"]
        info("growth: time(4x input) / time(input)", growth)
        info("growth of a copy (text[1:]), for scale", copy_growth)
        check("growth / growth of a copy, times 4", 4 * growth / copy_growth, 4.6)
    info("growth of the reference, for scale", t["reference 4x"] / t["reference 1x"])


def text_section(label, code, module_list, runs, targets, growth):
    """Imports on one text: ratios against the reference, split-and-join and
    a copy; memory; growth on a text four times as large."""
    global section
    section = f"imports, {label}"
    imports = quendify.quendify_python_imports
    reference_imports = reference.quendify_python_imports
    result = imports("app", module_list, code)
    same(label, result, reference_imports("app", module_list, code))
    rewritten = sum(1 for line in result.splitlines() if line.startswith("from app."))
    print(f"  imports, {label}: {len(code) / MB:.2f} MB, {code.count(chr(10)) + 1:,} lines, "
          f"{len(module_list):,} pairs, {rewritten:,} lines written")
    t = medians({
        "module": lambda: imports("app", module_list, code),
        "reference": lambda: reference_imports("app", module_list, code),
        "split+join": lambda: "\n".join(code.splitlines()),
        "copy": lambda: code[1:],
    }, runs)
    print("    " + " | ".join(f"{name} {ms(value)}" for name, value in t.items()))
    for key, label_text, denominator in [("reference", "time / reference", "reference"),
                                         ("copy", "time / copy (text[1:])", "copy"),
                                         ("split+join", "time / split+join", "split+join")]:
        if key in targets:
            check(label_text, t["module"] / t[denominator], targets[key])
        else:
            info(label_text, t["module"] / t[denominator])
    memory_section(lambda: imports("app", module_list, code),
                   lambda: reference_imports("app", module_list, code), targets.get("memory"))
    faults_section(lambda: imports("app", module_list, code), code, runs)
    instructions_section("quendify_python_imports", ("app", module_list, code), code.count("\n") + 1)
    if growth:
        large = code * 4
        same(f"{label}, four times as large", imports("app", module_list, large),
             reference_imports("app", module_list, large))
        growth_section(lambda text: imports("app", module_list, text),
                       lambda text: reference_imports("app", module_list, text), code, large, runs,
                       copy=lambda text: text[1:])


def memory_section(call, reference_call, target):
    """The peak of traced memory during one call, over the size of its
    result."""
    peak, result = peak_memory(call)
    peak_reference, _ = peak_memory(reference_call)
    print(f"    peak traced memory: module {peak / MB:.2f} MB, reference {peak_reference / MB:.2f} MB, "
          f"result {payload_size(result) / MB:.2f} MB")
    if target is None:
        info("peak memory / result size", peak / payload_size(result))
    else:
        check("peak memory / result size", peak / payload_size(result), target)


def many_names_section(runs):
    """Imports of many distinct names of one shape, and four times as many."""
    global section
    section = "imports, many names of one shape"
    imports = quendify.quendify_python_imports
    reference_imports = reference.quendify_python_imports
    code, module_list = many_names_input(MANY_NAMES)
    large_code, large_module_list = many_names_input(4 * MANY_NAMES)
    same("many names", imports("app", module_list, code), reference_imports("app", module_list, code))
    same("many names, four times as many", imports("app", large_module_list, large_code),
         reference_imports("app", large_module_list, large_code))
    print(f"  imports, many names of one shape: {MANY_NAMES:,} names ({len(code) / MB:.2f} MB), "
          f"and {4 * MANY_NAMES:,}")
    t = medians({
        "module": lambda: imports("app", module_list, code),
        "reference": lambda: reference_imports("app", module_list, code),
        "module 4x": lambda: imports("app", large_module_list, large_code),
        "reference 4x": lambda: reference_imports("app", large_module_list, large_code),
    }, runs)
    print("    " + " | ".join(f"{name} {ms(value)}" for name, value in t.items()))
    check("time / reference", t["module"] / t["reference"], 1 / 10)
    check("growth: time(4x names) / time(names)", t["module 4x"] / t["module"], 4.6)
    info("growth of the reference, for scale", t["reference 4x"] / t["reference"])
    memory_section(lambda: imports("app", module_list, code),
                   lambda: reference_imports("app", module_list, code), None)
    faults_section(lambda: imports("app", module_list, code), code, runs)
    instructions_section("quendify_python_imports", ("app", module_list, code), code.count("\n"))


def requirements_section(text, small_text, runs):
    global section
    section = "requirements"
    clean = quendify.quendify_python_requirements
    reference_clean = reference.quendify_python_requirements
    same("requirements", clean(text), reference_clean(text))
    same("requirements, a small file", clean(small_text), reference_clean(small_text))
    print(f"  requirements: {text.count(chr(10)):,} lines, {len(text) / MB:.2f} MB")
    t = medians({
        "module": lambda: clean(text),
        "reference": lambda: reference_clean(text),
        "split+join": lambda: "\n".join(text.splitlines()),
        "copy": lambda: text[1:],
    }, runs)
    print("    " + " | ".join(f"{name} {ms(value)}" for name, value in t.items()))
    check("time / reference", t["module"] / t["reference"], 1 / 40)
    check("time / split+join", t["module"] / t["split+join"], 1.0)
    info("time / copy (text[1:])", t["module"] / t["copy"])
    memory_section(lambda: clean(text), lambda: reference_clean(text), 2.0)
    faults_section(lambda: clean(text), text, runs)
    instructions_section("quendify_python_requirements", (text,), text.count("\n"))
    large = text * 4
    same("requirements, four times as large", clean(large), reference_clean(large))
    growth_section(clean, reference_clean, text, large, runs)
    print(f"  requirements: a file of {small_text.count(chr(10))} lines, one call each "
          "(ns per call, bare loop subtracted)")
    t = call_medians({"module": clean, "reference": reference_clean}, (small_text,), runs, number=5_000)
    print(f"    module {t['module'] * 1e9:.0f} ns, reference {t['reference'] * 1e9:.0f} ns")
    check("small file: time / reference", t["module"] / t["reference"], 1 / 40)


def modules_section(pairs, runs):
    global section
    section = "modules"
    check_modules = quendify.quendify_python_modules
    reference_check = reference.quendify_python_modules
    same("modules", check_modules(pairs), reference_check(pairs))
    dotted = sum(1 for module_name, _ in pairs if "." in module_name)
    print(f"  modules: {len(pairs):,} pairs, {dotted:,} of them dotted")
    t = medians({
        "module": lambda: check_modules(pairs),
        "reference": lambda: reference_check(pairs),
        "pairs only": lambda: [[m, c] for m, c in pairs],
    }, runs)
    print("    " + " | ".join(f"{name} {ms(value)}" for name, value in t.items()))
    check("time / reference", t["module"] / t["reference"], 1 / 8)
    check("time / [[m, c] for m, c in pairs]", t["module"] / t["pairs only"], 1.4)
    memory_section(lambda: check_modules(pairs), lambda: reference_check(pairs), None)
    large = pairs * 4
    same("modules, four times as large", check_modules(large), reference_check(large))
    growth_section(check_modules, reference_check, pairs, large, runs)


def calls_section(runs):
    global section
    section = "calls"
    print("  calls with empty input (ns per call, bare loop subtracted)")
    calls = [
        ("quendify_python_imports('app', [], '')", ("app", [], "")),
        ("quendify_python_modules([])", ([],)),
        ("quendify_python_requirements('')", ("",)),
    ]
    for text, args in calls:
        name = text.split("(")[0]
        module_function = getattr(quendify, name)
        reference_function = getattr(reference, name)
        same(text, module_function(*args), reference_function(*args))
        t = call_medians({"module": module_function, "reference": reference_function}, args, runs)
        print(f"    {text}: module {t['module'] * 1e9:.0f} ns, reference {t['reference'] * 1e9:.0f} ns")
        check(f"{name}: empty call / reference", t["module"] / t["reference"], 0.6)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=15, help="timed runs per figure (default 15)")
    runs = parser.parse_args().runs

    reference.std_modules = list(quendify.std_modules)
    started = time.perf_counter()
    print(f"quendify from {quendify.__file__}")
    print(f"Python {sys.version.split()[0]} on {sys.platform}, {os.cpu_count()} cores, medians of {runs} runs")
    if hasattr(os, "getloadavg"):
        print("load average at the start: " + ", ".join(f"{load:.2f}" for load in os.getloadavg()))
    print()

    files = stdlib_files()
    ascii_code = "".join(files)
    two_byte_code = "".join(f"# {TWO_BYTE_CHAR}\n{text}" for text in files)
    four_byte_code = "".join(f"# {FOUR_BYTE_CHAR}\n{text}" for text in files)
    module_list = class_module_list(ascii_code, MODULE_PAIRS_FOR_SOURCE)
    from_text, from_module_list = from_lines_input(ascii_code, 2 * MB)
    print(f"Source: {len(files)} standard-library files, {len(ascii_code) / MB:.2f} MB\n")

    text_section("ASCII source", ascii_code, module_list, runs,
                 {"reference": 1 / 25, "copy": 1.4, "memory": 1.2}, growth=True)
    text_section("from-import lines only", from_text, from_module_list, runs,
                 {"reference": 1 / 30, "split+join": 0.5}, growth=False)
    text_section("2-byte source", two_byte_code, module_list, runs, {"reference": 1 / 10}, growth=False)
    text_section("4-byte source", four_byte_code, module_list, runs, {"reference": 1 / 10, "copy": 1.3},
                 growth=False)
    many_names_section(runs)
    print()
    requirements_section(requirement_text(REQUIREMENT_LINES), requirement_text(SMALL_REQUIREMENT_LINES), runs)
    print()
    modules_section(module_pairs(MODULE_PAIRS), runs)
    print()
    calls_section(runs)

    missed = [label for label, _, _, passed in results if not passed]
    print(f"\n{len(results) - len(missed)} of {len(results)} targets met in {time.perf_counter() - started:.0f} s")
    if hasattr(os, "getloadavg"):
        print("load average at the end: " + ", ".join(f"{load:.2f}" for load in os.getloadavg()))
    for label in missed:
        print(f"  MISS: {label}")


if __name__ == "__main__":
    main()
