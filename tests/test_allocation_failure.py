"""A failed allocation of a fast path's own bookkeeping (a C++ container
whose allocator throws std::bad_alloc) is a MemoryError, and the module
goes on working afterwards.

Each fast path's call on a small input is made with its 1st, 2nd, ...
allocation failing, one at a time, so that whichever of them a container
makes fails once, wherever it stands among the call's allocations. The
calls run in a fresh interpreter: the allocation hooks of _testcapi reach
every allocation of that process, and under the sanitizer build a C++
exception that cannot be thrown aborts the process, which must not take the
test session with it.
"""

import pytest

from isolated import run_isolated

pytest.importorskip("_testcapi")

# More allocations than any of these calls makes.
FAILED_ALLOCATIONS = """
    import json, _testcapi, quendify

    calls = {{
        "imports": lambda: quendify.quendify_python_imports(
            "app", [["shapes", "Circle"], ["tools", "Ruler"]], "from geometry import Circle, Ruler, Square\\nx = 1\\n"),
        "modules": lambda: quendify.quendify_python_modules([["app.ui.my_widget.py", "MyWidget"], ["main.py", "App"]]),
        # A new std_modules list for every call, so that the cleaner's own
        # table of it is made in every call.
        "requirements": lambda: quendify.quendify_python_requirements(
            "json\\nflask==2.0 \\\\\\n  --hash=sha256:abc\\nrequests>=2 ; python_version >= '3.9'\\n"),
    }}
    call = calls[{name!r}]
    standard = list(quendify.std_modules)
    expected = call()
    outcomes = []
    for allocation in range(64):
        quendify.std_modules = list(standard)
        _testcapi.set_nomemory(allocation, allocation + 1)
        try:
            outcome = "same" if call() == expected else "different"
        except MemoryError:
            outcome = "MemoryError"
        except Exception as error:
            outcome = repr(error)
        finally:
            _testcapi.remove_mem_hooks()
        outcomes.append(outcome)
    print(json.dumps({{"outcomes": sorted(set(outcomes)), "after": call() == expected}}))
"""


@pytest.mark.parametrize("name", ["imports", "modules", "requirements"])
def test_each_failed_allocation_is_a_memory_error(name):
    assert run_isolated(FAILED_ALLOCATIONS.format(name=name)) == {
        "outcomes": ["MemoryError", "same"], "after": True,
    }
