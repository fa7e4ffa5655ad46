"""Reference-leak hunting, in the manner of the interpreter's own.

`assert_no_leak(scenario)` runs `scenario` (a callable taking no argument)
in rounds and watches `sys.getallocatedblocks()` after a full collection.
Warm-up rounds come first, so that caches, interned strs and free lists
settle; then every measured round must not grow. A leak of one object per
call grows every round by about `runs` blocks, while noise grows a round by
a few blocks now and then: the check fails only when every measured round
grew by at least `threshold` blocks (a tenth of `runs` unless given).

Scenarios should build fresh objects on every run (a str made by joining,
a new list; `fresh` copies a table's value so), so that a reference kept
on an argument shows as a block that is never freed. An error path is a
scenario that catches its own expected exception: anything else it raises
propagates to the test.

As a pytest plugin (loaded by conftest.py) it also gives the marker
`leakcheck`: a test marked so, table rows and all, runs once as usual and
then in rounds under `assert_no_leak`, so that the case tables of the
other tests are hunted for leaks without a second copy of their cases
(`pytestmark = pytest.mark.leakcheck` marks a whole file; the marker's
keywords go to `assert_no_leak`, e.g. `leakcheck(runs=5)`). A marked test
must be repeatable: it must not depend on state it changes itself.

The interpreter counts blocks of its own allocator only. Under
PYTHONMALLOC=malloc (the sanitizer run) it reports none, so the scenario is
still run (the sanitizer watches it) but no growth can be measured.
"""

import gc
import sys

import pytest


def blocks_counted():
    """Whether this interpreter counts its allocated blocks."""
    return sys.getallocatedblocks() > 0


def _blocks():
    gc.collect()
    return sys.getallocatedblocks()


def block_deltas(scenario, runs=100, warmup=2, rounds=4):
    """The growth of allocated blocks in each measured round."""
    for _ in range(warmup):
        for _ in range(runs):
            scenario()
    deltas = []
    before = _blocks()
    for _ in range(rounds):
        for _ in range(runs):
            scenario()
        after = _blocks()
        deltas.append(after - before)
        before = after
    return deltas


def assert_no_leak(scenario, runs=100, warmup=2, rounds=4, threshold=None):
    """Fails when `scenario` leaks: every measured round grew."""
    if not blocks_counted():
        # Frozen as in a measured run, so that the scenario sees the same
        # collector (and a search of it stays as short).
        gc.freeze()
        try:
            for _ in range(warmup + rounds):
                scenario()
        finally:
            gc.unfreeze()
        return
    if threshold is None:
        threshold = max(1, runs // 10)
    # Objects that exist now are left out of the collections: the scenario's
    # garbage is all new, and collecting only that keeps the check fast. No
    # full collection first: garbage left from before stays frozen and
    # counts the same in every round, while a full collection of the whole
    # session costs tens of milliseconds, more than most scenarios.
    gc.freeze()
    try:
        deltas = block_deltas(scenario, runs, warmup, rounds)
    finally:
        gc.unfreeze()
    if all(delta >= threshold for delta in deltas):
        pytest.fail(f"allocated blocks grew in every round of {runs} runs: {deltas}", pytrace=False)


def fresh(value):
    """An equal copy of `value` made anew, so that a reference kept on it
    shows as a block that is never freed: an exact str of two characters or
    more, and exact lists, tuples and dicts with their items. Any other
    object (a subclass, an odd object of a table) is given as it is.
    """
    kind = type(value)
    if kind is str:
        return "".join(list(value))
    if kind is list:
        return [fresh(item) for item in value]
    if kind is tuple:
        return tuple(fresh(item) for item in value)
    if kind is dict:
        return {fresh(key): fresh(item) for key, item in value.items()}
    return value


def expecting(exception, function, *args, **kwargs):
    """A scenario that calls `function` and expects it to raise `exception`."""

    def scenario():
        try:
            function(*args, **kwargs)
        except exception:
            return
        raise AssertionError(f"{function!r} did not raise {exception.__name__}")

    return scenario


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "leakcheck(**options): run the test in rounds and fail when allocated blocks keep growing")


@pytest.hookimpl(tryfirst=True)
def pytest_pyfunc_call(pyfuncitem):
    marker = pyfuncitem.get_closest_marker("leakcheck")
    if marker is None:
        return None
    function = pyfuncitem.obj
    arguments = {name: pyfuncitem.funcargs[name] for name in pyfuncitem._fixtureinfo.argnames}
    # Once as usual first, so that a plain failure reads as a plain failure.
    function(**arguments)
    if not blocks_counted():
        return True
    options = {"runs": 20, **marker.kwargs}
    assert_no_leak(lambda: function(**arguments), **options)
    return True
