"""A failed allocation of a fast path's own bookkeeping (a C++ container
whose allocator throws std::bad_alloc) is a MemoryError, and the module
goes on working afterwards.

The call runs in a fresh interpreter: the allocation hooks of _testcapi
reach every allocation of that process, and under the sanitizer build a C++
exception that cannot be thrown aborts the process, which must not take the
test session with it.
"""

import pytest

from isolated import run_isolated

_testcapi = pytest.importorskip("_testcapi")

# The requirement cleaner's fast path, on a text whose only line is looked
# up in an exact list of exact strs: the first thing it allocates is its
# table of the listed names, a vector, so failing the first allocation from
# the call on makes the vector's allocator throw.
FAILED_TABLE = """
    import json, _testcapi, quendify

    quendify.std_modules = list(quendify.std_modules)
    _testcapi.set_nomemory(0, 1)
    try:
        quendify.quendify_python_requirements("json")
    except MemoryError:
        failure = "MemoryError"
    else:
        failure = None
    finally:
        _testcapi.remove_mem_hooks()
    print(json.dumps({"failure": failure,
                      "after": quendify.quendify_python_requirements("json\\nflask==2.0")}))
"""


def test_failed_table_allocation_is_a_memory_error():
    assert run_isolated(FAILED_TABLE) == {"failure": "MemoryError", "after": ["flask", ""]}
