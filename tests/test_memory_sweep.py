"""Every allocation a call makes may fail: the cleaner then raises
MemoryError, leaks nothing and leaves the objects it shares between calls
as it found them.

`_testcapi.set_nomemory(start, stop)` makes allocations number start + 1 to
stop of the process fail (stop 0: all of them from there on). For each main
input of each cleaner, on each path, the sweep fails the 1st, 2nd, ...
allocation of the call, each once alone and once with every allocation
after it, until the call needs fewer allocations than that and succeeds. A
failed call must raise MemoryError and nothing else; a call that gets over
a failed allocation (the interpreter gives up a cache, say) must still
return the right result.

The sweep is run three times, the later two each followed by plain calls.
From the second run on, the allocated blocks must not grow (a block left
behind by a failed call would show once per failing allocation), and the
reference counts of the objects every call
shares (None, the empty str, the interned names the cleaners call methods
by, the refusal tuples) must not move: the block count cannot see an extra
reference to an object that already exists. (On 3.12 and later None, the
empty str and interned strs are immortal, and their counts never move.)

Each input runs in a fresh interpreter: the hooks see every allocation of
the process, and under the sanitizer build a crash must not take the test
session with it.
"""

import pytest

from isolated import run_isolated

pytest.importorskip("_testcapi")

SWEEP = """
    import _testcapi, gc, json, sys
    import quendify

    imports = quendify.quendify_python_imports
    modules = quendify.quendify_python_modules
    requirements = quendify.quendify_python_requirements


    class Str(str):
        pass


    class List(list):
        pass


    CODE = ("from geometry import Circle, Square,\\nimport os\\n  from a import Circle\\nfrom x import Ruler\\r\\n"
            "fromage = 1\\nfrom app.importers import Reader, Writer\\nfrom y import (Ruler\\n")
    PAIRS = [["shapes", "Circle"], ["tools", "Ruler"], ["readers", "Reader"]]
    MODULE_PAIRS = [["app.ui.my_widget.py", "MyWidget"], ["main.py", "App"], ("tools.shape", "Shape"),
                    ["widget", "Widget"], ["a.b.", ""]]
    REQUIREMENTS = ("requests==2.31.0 \\\\\\n    --hash=sha256:abc\\n\\npandas>=2.0 ; python_version >= '3.9'\\n"
                    "-r base.txt\\n# pinned a=b\\njson\\npkg @ https://example.org/pkg.whl?x=1\\n"
                    "Django>=4.2,<5.0  # LTS; keep=4.2\\nfoo>=1; platform_release == '5.1 -rt' --hash=sha256:x\\n"
                    "requests[socks] >= 2.0\\r\\nlast \\\\")
    WIDE = "\\u0101 \\U0001f40d"

    # The arguments are made before the sweep, so that the allocations it
    # fails are the call's own.
    CASES = {
        "imports, exact code": (imports, ("app", PAIRS, CODE)),
        "imports, str subclass code": (imports, ("app", PAIRS, Str(CODE))),
        "imports, exact wide code": (imports, ("app", PAIRS, CODE + "# " + WIDE)),
        "imports, exact code, subclass class names": (imports, ("app", [[m, Str(c)] for m, c in PAIRS], CODE)),
        "imports, exact code, subclass package name": (imports, (Str("app"), PAIRS, CODE)),
        "modules, exact list": (modules, (MODULE_PAIRS,)),
        "modules, list subclass": (modules, (List(MODULE_PAIRS),)),
        "modules, non-ASCII names": (modules, ([["app.\\u00fcnic\\u00f6de.py", "\\u00dcNIC\\u00d6DE"], *MODULE_PAIRS],)),
        "modules, refused after accepted pairs": (modules, ([*MODULE_PAIRS, ["widget", "Button"]],)),
        "modules, pair of three": (modules, (List([*MODULE_PAIRS, ["a", "b", "c"]]),)),
        "requirements, exact text": (requirements, (REQUIREMENTS,)),
        "requirements, str subclass text": (requirements, (Str(REQUIREMENTS),)),
        "requirements, exact wide text": (requirements, (REQUIREMENTS + "\\nn\\u0101me==1 # " + WIDE,)),
        "requirements, exact text, std_modules a list subclass": (requirements, (REQUIREMENTS,)),
    }

    name = sys.argv[1]
    function, args = CASES[name]
    if "std_modules a list subclass" in name:
        quendify.std_modules = List(quendify.std_modules)

    # What every call shares: the refusal tuples (kept alive by the
    # function), None, the empty str and the interned method and argument
    # names of the cleaners.
    refusals = [modules(None), modules([[1]]), modules([["a", "b"]])]
    interned = [sys.intern(text) for text in (
        "splitlines", "startswith", "endswith", "split", "strip", "rstrip", "replace", "lower", "find", "isspace",
        "std_modules", "from", "import", " import ", ",", ", ", "\\n", ".", "py", "main", "_", "#", "-", "\\\\",
        ";", "; ", " ; ", " ;", " -", "'", '"', "@", "://", "[")]
    shared = [None, "", *refusals, *interned]

    expected = function(*args)
    unexpected = []


    def attempt(start, stop):
        _testcapi.set_nomemory(start, stop)
        try:
            result = function(*args)
        except MemoryError:
            return False
        except BaseException as error:
            _testcapi.remove_mem_hooks()
            unexpected.append(f"allocation {start + 1}: {type(error).__name__}: {error}")
            return False
        finally:
            _testcapi.remove_mem_hooks()
        # A refusal is the module's own constant; any other result is new.
        refused = any(expected is refusal for refusal in refusals)
        if result is not expected if refused else result != expected:
            unexpected.append(f"allocation {start + 1}: {result!r}")
        return True


    def sweep():
        start = 0
        while not attempt(start, 0):
            attempt(start, start + 1)
            start += 1
        return start


    gc.disable()
    allocations = sweep()
    counts = [sys.getrefcount(item) for item in shared]
    blocks = [0, 0, 0]  # each count is one more block alive at the next
    for index in range(3):
        if index:
            sweep()
            # (No loop variable called "_": as a global it would hold a
            # reference to the interned "_" watched below.)
            for repeat in range(20):
                function(*args)
        gc.collect()
        blocks[index] = sys.getallocatedblocks()
    after = [sys.getrefcount(item) for item in shared]
    moved = [f"{item!r}: {before} -> {now}" for item, before, now in zip(shared, counts, after) if now != before]
    print(json.dumps({"allocations": allocations, "unexpected": unexpected, "blocks": blocks, "moved": moved}))
"""

CASE_NAMES = [
    "imports, exact code",
    "imports, str subclass code",
    "imports, exact wide code",
    "imports, exact code, subclass class names",
    "imports, exact code, subclass package name",
    "modules, exact list",
    "modules, list subclass",
    "modules, non-ASCII names",
    "modules, refused after accepted pairs",
    "modules, pair of three",
    "requirements, exact text",
    "requirements, str subclass text",
    "requirements, exact wide text",
    "requirements, exact text, std_modules a list subclass",
]


def run_sweep(name):
    return run_isolated(f"import sys\nsys.argv[1:] = [{name!r}]\n" + SWEEP.replace("\n    ", "\n"))


@pytest.mark.parametrize("name", CASE_NAMES)
def test_every_failed_allocation_is_a_memory_error_and_costs_nothing(name):
    outcome = run_sweep(name)
    # The sweep reached the cleaner's own work, not only the call's set-up.
    assert outcome["allocations"] >= 5
    assert outcome["unexpected"] == []
    blocks = outcome["blocks"]
    if blocks[0]:  # counted (not under the sanitizer's plain malloc)
        growth = [after - before for before, after in zip(blocks, blocks[1:])]
        assert max(growth) <= 2, f"allocated blocks grew by {growth} over sweeps of {outcome['allocations']} failures"
    assert outcome["moved"] == []
