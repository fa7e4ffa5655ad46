"""The functions pickle and copy by reference, so other processes can run them."""

import concurrent.futures
import copy
import multiprocessing
import pickle

import pytest

import quendify

FUNCTIONS = [
    quendify.quendify_python_imports,
    quendify.quendify_python_modules,
    quendify.quendify_python_requirements,
]
PROTOCOLS = range(pickle.HIGHEST_PROTOCOL + 1)
# The C pickler and the pure-Python one resolve a global each their own way.
PICKLERS = {"c": pickle.dumps, "python": pickle._dumps}


@pytest.mark.parametrize("dumps", PICKLERS.values(), ids=PICKLERS.keys())
@pytest.mark.parametrize("protocol", PROTOCOLS)
@pytest.mark.parametrize("function", FUNCTIONS, ids=lambda f: f.__name__)
def test_pickle_round_trip_gives_the_same_object(function, protocol, dumps):
    data = dumps(function, protocol=protocol)
    assert b"quendify" in data and function.__name__.encode() in data
    assert pickle.loads(data) is function


def test_pickled_inside_a_structure():
    value = {"cleaners": FUNCTIONS, "main": FUNCTIONS[2]}
    loaded = pickle.loads(pickle.dumps(value))
    assert loaded["cleaners"] == FUNCTIONS and loaded["main"] is FUNCTIONS[2]
    assert all(a is b for a, b in zip(loaded["cleaners"], FUNCTIONS))


@pytest.mark.parametrize("function", FUNCTIONS, ids=lambda f: f.__name__)
def test_copy_and_deepcopy_give_the_same_object(function):
    assert copy.copy(function) is function
    assert copy.deepcopy(function) is function
    nested = copy.deepcopy([function, {"f": function}])
    assert nested[0] is function and nested[1]["f"] is function


def test_a_renamed_function_fails_to_pickle_like_a_python_function():
    imports = quendify.quendify_python_imports
    imports.__qualname__ = "no_such_name"
    try:
        for dumps in PICKLERS.values():
            with pytest.raises(pickle.PicklingError):
                dumps(imports)
    finally:
        imports.__qualname__ = "quendify_python_imports"
    assert pickle.loads(pickle.dumps(imports)) is imports


REQUIREMENTS = [f"package{i}=={i}.0\njson\n\npandas>=2.{i}\n" for i in range(8)]
SOURCES = [f"from geometry import Circle, Shape{i}\nx = {i}\n" for i in range(8)]


@pytest.mark.parametrize("start_method", ["fork", "spawn"])
def test_pool_map_cleans_in_two_workers(start_method):
    context = multiprocessing.get_context(start_method)
    with context.Pool(2) as pool:
        cleaned = pool.map(quendify.quendify_python_requirements, REQUIREMENTS)
        rewritten = pool.starmap(quendify.quendify_python_imports,
                                 [("app", [["shapes", "Circle"]], code) for code in SOURCES])
    assert cleaned == [(f"package{i}\npandas", "") for i in range(8)]
    assert rewritten == [f"from app.shapes import Circle\nfrom geometry import Shape{i}\nx = {i}"
                         for i in range(8)]


@pytest.mark.parametrize("start_method", ["fork", "spawn"])
def test_process_pool_executor_cleans_in_two_workers(start_method):
    context = multiprocessing.get_context(start_method)
    with concurrent.futures.ProcessPoolExecutor(2, mp_context=context) as executor:
        cleaned = list(executor.map(quendify.quendify_python_requirements, REQUIREMENTS))
        checked = executor.submit(quendify.quendify_python_modules,
                                  [["app.widget.py", "Widget"]]).result()
    assert cleaned == [quendify.quendify_python_requirements(text) for text in REQUIREMENTS]
    assert checked == ([["widget", "Widget"]], "")
