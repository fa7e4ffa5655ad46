"""The leak helper itself: it must catch a leak, and pass what does not leak."""

import ctypes

import pytest

import quendify
from leakcheck import assert_no_leak, block_deltas, blocks_counted, expecting, fresh
from oddities import Str

pytestmark = pytest.mark.skipif(not blocks_counted(), reason="this allocator counts no blocks")

kept = []


def keeping_a_list():
    kept.append([object()])


def keeping_a_reference():
    # What a missing Py_DECREF does: the object's count never drops to zero.
    ctypes.pythonapi.Py_IncRef(ctypes.py_object("".join(["fresh", " text"])))


def cleaning():
    quendify.quendify_python_requirements("".join(["requests==2.0\n", "json\n"]))


def failing_to_bind():
    try:
        quendify.quendify_python_modules()
    except TypeError:
        pass


@pytest.mark.parametrize("leaking", [keeping_a_list, keeping_a_reference])
def test_a_leak_is_caught(leaking):
    with pytest.raises(pytest.fail.Exception, match="grew in every round"):
        assert_no_leak(leaking)
    kept.clear()


@pytest.mark.parametrize("scenario", [cleaning, failing_to_bind])
def test_what_does_not_leak_passes(scenario):
    assert_no_leak(scenario)


def test_rounds_measure_about_one_block_per_leaked_object():
    deltas = block_deltas(keeping_a_reference, runs=50)
    assert all(delta >= 50 for delta in deltas), deltas


def test_an_expected_error_is_caught_by_the_scenario_only():
    expecting(TypeError, quendify.quendify_python_modules)()
    with pytest.raises(AssertionError, match="did not raise"):
        expecting(TypeError, quendify.quendify_python_modules, [])()
    with pytest.raises(TypeError):
        expecting(ValueError, quendify.quendify_python_modules)()


def test_fresh_copies_are_equal_and_new():
    value = {"key": ["some text", ("a pair", "of strs")], "other": Str("odd")}
    copy = fresh(value)
    assert copy == value
    originals = [value, value["key"], value["key"][0], value["key"][1], value["key"][1][1]]
    copies = [copy, copy["key"], copy["key"][0], copy["key"][1], copy["key"][1][1]]
    assert all(a is not b for a, b in zip(originals, copies))
    assert [type(a) for a in originals] == [type(b) for b in copies]
    assert all(a is not b for a, b in zip(value, copy))
    # Other objects are given as they are.
    assert copy["other"] is value["other"]


def test_a_reference_kept_on_a_fresh_copy_is_caught():
    text = "one text"

    def keeping():
        ctypes.pythonapi.Py_IncRef(ctypes.py_object(fresh(text)))

    with pytest.raises(pytest.fail.Exception, match="grew in every round"):
        assert_no_leak(keeping, runs=20)


MARKED_TESTS = """
import pytest
import quendify

kept = []

@pytest.mark.leakcheck
@pytest.mark.parametrize("text", ["requests==2.0", "json"])
def test_clean(text):
    quendify.quendify_python_requirements("".join([text, "\\n"]))

@pytest.mark.leakcheck
def test_keeping():
    kept.append([object()])

@pytest.mark.leakcheck(runs=5)
def test_failing_plainly():
    assert quendify.quendify_python_modules([]) == "wrong"
"""


def test_the_marker_runs_a_table_test_in_rounds(pytester):
    pytester.makepyfile(test_marked=MARKED_TESTS)
    result = pytester.runpytest_inprocess("-p", "leakcheck", "-p", "no:cacheprovider")
    result.assert_outcomes(passed=2, failed=2)
    result.stdout.fnmatch_lines(["FAILED test_marked.py::test_keeping - Failed: allocated blocks grew*",
                                 "FAILED test_marked.py::test_failing_plainly - AssertionError*"])
