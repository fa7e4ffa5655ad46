"""The attributes of the cleaners' function objects, their repr, their
behaviour as methods and their part in garbage collection.

Error texts are compared with those of a Python function where the two
agree; where the module words an error otherwise, the row says so.
"""

import builtins
import gc
import re
import weakref

import pytest

import quendify
from isolated import run_isolated
from leakcheck import fresh
from oddities import Str

FUNCTION_NAMES = ["quendify_python_imports", "quendify_python_modules", "quendify_python_requirements"]

DOCSTRINGS = {
    "quendify_python_imports": (
        "Python imports re-organization\n\n    Args:\n        package_name: Package Name\n"
        "        module_list: Module List as [module_name, class_name]\n        code: code lines\n\n"
        "    Returns:\n        modified code lines\n    "
    ),
    "quendify_python_modules": None,
    "quendify_python_requirements": (
        "Quendify requirement.txt\n\n    Rules:\n        1. Removing version specification\n"
        "        2. Keeping good format\n    "
    ),
}

ANNOTATIONS = {
    "quendify_python_imports": [("package_name", str), ("module_list", list), ("code", str)],
    "quendify_python_modules": [("value", list)],
    "quendify_python_requirements": [("value", str)],
}

WRITABLE = ["__name__", "__qualname__", "__doc__", "__annotations__", "__defaults__", "__kwdefaults__"]


@pytest.fixture(autouse=True)
def pristine():
    """Every test leaves the three functions as it found them."""
    saved = {}
    for name in FUNCTION_NAMES:
        function = getattr(quendify, name)
        own = function.__dict__
        values = {attribute: getattr(function, attribute) for attribute in WRITABLE}
        # Tests change the annotations dict in place: keep its contents too.
        values["__annotations__"] = dict(values["__annotations__"])
        saved[name] = (values, own, dict(own))
    module_name = quendify.__name__
    yield
    quendify.__name__ = module_name
    for name, (values, own, contents) in saved.items():
        function = getattr(quendify, name)
        for attribute, value in values.items():
            setattr(function, attribute, value)
        own.clear()
        own.update(contents)
        function.__dict__ = own


def python_function():
    def quendify_python_requirements(value):
        return value

    return quendify_python_requirements


@pytest.mark.parametrize("name", FUNCTION_NAMES)
def test_initial_attributes(name):
    function = getattr(quendify, name)
    assert function.__name__ == name
    assert function.__qualname__ == name
    assert function.__doc__ == DOCSTRINGS[name]
    assert list(function.__annotations__.items()) == ANNOTATIONS[name]
    assert function.__defaults__ is None
    assert function.__kwdefaults__ is None
    assert function.__module__ == "quendify"
    assert function.__globals__ is vars(quendify)
    assert function.__builtins__ is vars(builtins)
    assert function.__closure__ is None
    assert function.__dict__ == {}


# (attribute, value written, exception, text, whether a Python function
# fails the same way). A value of DELETE stands for `del`.
DELETE = object()

ATTRIBUTE_ERROR_CASES = [
    ("__name__", 1, TypeError, "__name__ must be set to a string object", True),
    ("__name__", None, TypeError, "__name__ must be set to a string object", True),
    ("__name__", b"name", TypeError, "__name__ must be set to a string object", True),
    ("__name__", DELETE, TypeError, "__name__ must be set to a string object", True),
    ("__qualname__", 1, TypeError, "__qualname__ must be set to a string object", True),
    ("__qualname__", None, TypeError, "__qualname__ must be set to a string object", True),
    ("__qualname__", DELETE, TypeError, "__qualname__ must be set to a string object", True),
    ("__annotations__", 1, TypeError, "__annotations__ must be set to a dict object", True),
    ("__annotations__", [("value", str)], TypeError, "__annotations__ must be set to a dict object", True),
    # Only a dict: the interpreter's functions also take none (as unset).
    ("__annotations__", None, TypeError, "__annotations__ must be set to a dict object", False),
    ("__defaults__", [1], TypeError, "__defaults__ must be set to a tuple object", True),
    ("__defaults__", "ab", TypeError, "__defaults__ must be set to a tuple object", True),
    ("__defaults__", {}, TypeError, "__defaults__ must be set to a tuple object", True),
    ("__kwdefaults__", [1], TypeError, "__kwdefaults__ must be set to a dict object", True),
    ("__kwdefaults__", (), TypeError, "__kwdefaults__ must be set to a dict object", True),
    # The interpreter words these two "__dict__ must be set to a
    # dictionary, not a 'int'" and "cannot delete __dict__".
    ("__dict__", 1, TypeError, "setting function's dictionary to a non-dict", False),
    ("__dict__", None, TypeError, "setting function's dictionary to a non-dict", False),
    ("__dict__", [], TypeError, "setting function's dictionary to a non-dict", False),
    ("__dict__", DELETE, TypeError, "function's dictionary may not be deleted", False),
    ("__globals__", {}, AttributeError, "readonly attribute", True),
    ("__globals__", DELETE, AttributeError, "readonly attribute", True),
    ("__builtins__", {}, AttributeError, "readonly attribute", True),
    ("__builtins__", DELETE, AttributeError, "readonly attribute", True),
    ("__closure__", None, AttributeError, "readonly attribute", True),
    ("__closure__", (), AttributeError, "readonly attribute", True),
    ("__closure__", DELETE, AttributeError, "readonly attribute", True),
]


def write(target, attribute, value):
    if value is DELETE:
        delattr(target, attribute)
    else:
        setattr(target, attribute, value)


@pytest.mark.leakcheck
@pytest.mark.parametrize("name", FUNCTION_NAMES)
@pytest.mark.parametrize("attribute, value, exception, text, interpreter_agrees", ATTRIBUTE_ERROR_CASES)
def test_refused_writes(name, attribute, value, exception, text, interpreter_agrees):
    function = getattr(quendify, name)
    value = fresh(value)
    before = getattr(function, attribute)
    with pytest.raises(exception) as refused:
        write(function, attribute, value)
    assert str(refused.value) == text
    assert getattr(function, attribute) is before
    if interpreter_agrees:
        with pytest.raises(exception) as oracle:
            write(python_function(), attribute, value)
        assert str(oracle.value) == text


class DictSubclass(dict):
    pass


class TupleSubclass(tuple):
    pass


# (attribute, value written, value then read; SAME: the very object written).
SAME = object()

ATTRIBUTE_WRITE_CASES = [
    ("__name__", "renamed", SAME),
    ("__name__", Str("renamed"), SAME),
    ("__qualname__", "Cleaners.renamed", SAME),
    ("__qualname__", Str("Cleaners.renamed"), SAME),
    ("__doc__", "another text", SAME),
    ("__doc__", 42, SAME),
    ("__doc__", None, None),
    ("__doc__", DELETE, None),
    ("__annotations__", {"value": int}, SAME),
    ("__annotations__", DictSubclass(value=int), SAME),
    ("__defaults__", ("default",), SAME),
    ("__defaults__", (), SAME),
    ("__defaults__", TupleSubclass(("default",)), SAME),
    ("__defaults__", None, None),
    ("__defaults__", DELETE, None),
    ("__kwdefaults__", {"value": 1}, SAME),
    ("__kwdefaults__", DictSubclass(), SAME),
    ("__kwdefaults__", None, None),
    ("__kwdefaults__", DELETE, None),
    ("__module__", "elsewhere", SAME),
    ("__module__", 5, SAME),
    ("__module__", None, None),
    ("__dict__", {"note": "kept"}, SAME),
    ("__dict__", DictSubclass(note="kept"), SAME),
]


@pytest.mark.leakcheck
@pytest.mark.parametrize("name", FUNCTION_NAMES)
@pytest.mark.parametrize("attribute, value, expected", ATTRIBUTE_WRITE_CASES)
def test_accepted_writes(name, attribute, value, expected):
    function = getattr(quendify, name)
    # A new value on every run: the one it replaces must be let go.
    value = fresh(value)
    write(function, attribute, value)
    read = getattr(function, attribute)
    if expected is SAME:
        assert read is value
    else:
        assert read == expected
    # A Python function keeps the same value.
    oracle = python_function()
    write(oracle, attribute, value)
    assert getattr(oracle, attribute) == read


@pytest.mark.leakcheck
@pytest.mark.parametrize("name", ["quendify_python_modules", "quendify_python_requirements"])
def test_kwdefaults_do_not_fill_parameters(name):
    # There are no keyword-only parameters, so, as for a Python function,
    # __kwdefaults__ fills nothing.
    function = getattr(quendify, name)
    function.__kwdefaults__ = {"value": "requests==1.0"}
    with pytest.raises(TypeError) as missing:
        function()
    assert str(missing.value) == f"{name}() missing 1 required positional argument: 'value'"


def test_qualname_and_name_are_independent():
    function = quendify.quendify_python_imports
    function.__qualname__ = "Cleaners.imports"
    assert function.__name__ == "quendify_python_imports"
    function.__name__ = "imports"
    assert function.__qualname__ == "Cleaners.imports"


@pytest.mark.leakcheck
@pytest.mark.parametrize("name", FUNCTION_NAMES)
def test_unset_annotations_become_a_new_stored_dict(name):
    function = getattr(quendify, name)
    del function.__annotations__
    created = function.__annotations__
    assert created == {}
    assert function.__annotations__ is created
    created["value"] = bytes
    assert function.__annotations__ == {"value": bytes}


def test_annotations_are_separate_per_function():
    dicts = [getattr(quendify, name).__annotations__ for name in FUNCTION_NAMES]
    assert len({id(annotations) for annotations in dicts}) == 3
    quendify.quendify_python_modules.__annotations__["value"] = tuple
    quendify.quendify_python_modules.__annotations__["extra"] = int
    assert quendify.quendify_python_requirements.__annotations__ == {"value": str}
    assert list(quendify.quendify_python_imports.__annotations__.items()) == ANNOTATIONS["quendify_python_imports"]


def test_module_follows_the_module_name_until_set():
    function = quendify.quendify_python_modules
    quendify.__name__ = "renamed_module"
    assert function.__module__ == "renamed_module"
    function.__module__ = "chosen"
    assert function.__dict__["__module__"] == "chosen"
    quendify.__name__ = "renamed_again"
    assert function.__module__ == "chosen"
    del function.__module__
    assert function.__module__ == "renamed_again"
    # The entry of the function's own dict counts however it got there.
    function.__dict__["__module__"] = "through the dict"
    assert function.__module__ == "through the dict"
    assert quendify.quendify_python_requirements.__module__ == "renamed_again"


def test_dict_holds_other_attributes():
    function = quendify.quendify_python_requirements
    own = function.__dict__
    assert function.__dict__ is own
    function.note = "a note"
    assert own == {"note": "a note"}
    assert function.note == "a note"
    assert not hasattr(quendify.quendify_python_imports, "note")
    del function.note
    assert own == {}
    with pytest.raises(AttributeError):
        function.note
    with pytest.raises(AttributeError):
        del function.note
    replacement = {"other": 1}
    function.__dict__ = replacement
    assert function.other == 1
    function.more = 2
    assert replacement == {"other": 1, "more": 2}
    # Attributes of the type are not shadowed by the dict.
    replacement["__name__"] = "shadow"
    assert function.__name__ == "quendify_python_requirements"


@pytest.mark.leakcheck
@pytest.mark.parametrize("name", FUNCTION_NAMES)
def test_repr(name):
    function = getattr(quendify, name)
    assert re.fullmatch(rf"<function {name} at 0x[0-9a-f]+>", repr(function))
    function.__qualname__ = fresh("Cleaners.renamed")
    try:
        assert re.fullmatch(r"<function Cleaners\.renamed at 0x[0-9a-f]+>", repr(function))
    finally:
        # Put back for the next run of the leak check.
        function.__qualname__ = name


# Put on a class, the functions bind like Python functions: reading one from
# an instance gives a method whose first argument is the instance.

class Requirements(str):
    clean = quendify.quendify_python_requirements


class Package(str):
    rewrite = quendify.quendify_python_imports


def _python_imports():
    def quendify_python_imports(package_name, module_list, code):
        return quendify.quendify_python_imports(package_name, module_list, code)

    quendify_python_imports.__qualname__ = "quendify_python_imports"
    return quendify_python_imports


def _python_requirements():
    def quendify_python_requirements(value):
        return quendify.quendify_python_requirements(value)

    quendify_python_requirements.__qualname__ = "quendify_python_requirements"
    return quendify_python_requirements


# The same, with Python functions of the same parameters and qualified names.
class PythonPackage(str):
    rewrite = _python_imports()


class PythonRequirements(str):
    clean = _python_requirements()


# kind -> (class holding the module's function, class holding a Python
# function of the same parameters, the method's name).
METHOD_CLASSES = {
    "requirements": (Requirements, PythonRequirements, "clean"),
    "package": (Package, PythonPackage, "rewrite"),
}

# (kind, the instance's text, the call written out: `obj.<method>(...)` is
# the interpreter's method call, `bound(...)` the call of a method object
# read first).
METHOD_CASES = [
    ("requirements", "requests==1.0\nflask", "obj.clean()"),
    ("requirements", "requests==1.0\nflask", "bound()"),
    ("requirements", "requests==1.0", "obj.clean(1)"),
    ("requirements", "requests==1.0", "bound(1)"),
    ("requirements", "requests==1.0", "obj.clean(value='x')"),
    ("requirements", "requests==1.0", "obj.clean(bogus='x')"),
    ("requirements", "requests==1.0", "type(obj).clean(obj)"),
    ("package", "app", "obj.rewrite([['shapes', 'Circle']], 'from geometry import Circle, Square')"),
    ("package", "app", "bound([['shapes', 'Circle']], 'from geometry import Circle')"),
    ("package", "app", "obj.rewrite([['shapes', 'Circle']], code='from geometry import Circle')"),
    ("package", "app", "obj.rewrite(code='from geometry import Circle')"),
    ("package", "app", "obj.rewrite([], 'x', 'y')"),
    ("package", "app", "obj.rewrite(package_name='x')"),
    ("package", "app", "type(obj).rewrite(obj, [['shapes', 'Circle']], 'from g import Circle')"),
]


def _method_outcome(cls, method, text, call):
    obj = cls(text)
    try:
        return ("returned", eval(call, {"obj": obj, "bound": getattr(obj, method)}))
    except TypeError as error:
        return ("raised", str(error))


@pytest.mark.leakcheck
@pytest.mark.parametrize("kind, text, call", METHOD_CASES)
def test_binds_as_a_method(kind, text, call):
    cls, python_cls, method = METHOD_CLASSES[kind]
    assert _method_outcome(cls, method, text, call) == _method_outcome(python_cls, method, text, call)


def test_method_objects():
    obj = Requirements("a==1")
    method = obj.clean
    assert method.__func__ is quendify.quendify_python_requirements
    assert method.__self__ is obj
    assert Requirements.clean is quendify.quendify_python_requirements
    assert Requirements.__dict__["clean"].__get__(None, Requirements) is quendify.quendify_python_requirements
    assert method() == ("a", "")


@pytest.mark.parametrize("name", FUNCTION_NAMES)
def test_tracked_by_the_collector(name):
    assert gc.is_tracked(getattr(quendify, name))


# (attribute, a fresh container to store in it): the collector must see
# every object a function holds, or a cycle through it is never collected.
REFERENT_CASES = [
    ("__dict__", lambda: {"note": []}),
    ("__defaults__", lambda: ([],)),
    ("__kwdefaults__", lambda: {"value": []}),
    ("__annotations__", lambda: {"value": []}),
    ("__doc__", lambda: ["a doc"]),
]


@pytest.mark.leakcheck
@pytest.mark.parametrize("name", FUNCTION_NAMES)
@pytest.mark.parametrize("attribute, make_value", REFERENT_CASES)
def test_collector_sees_held_objects(name, attribute, make_value):
    function = getattr(quendify, name)
    value = make_value()
    setattr(function, attribute, value)
    referents = gc.get_referents(function)
    assert any(referent is value for referent in referents)
    assert any(referent is vars(quendify) for referent in referents)


def test_weak_references():
    function = quendify.quendify_python_imports
    reference = weakref.ref(function)
    assert reference() is function


# A function object that nothing else holds: the module keeps its functions
# for the life of the process, so a fresh one is made by a load of the
# library that fails after the first function is built. The builtins of the
# loading frame answer the second lookup of `list` (the annotation of
# quendify_python_modules) with KeyError; the failed namespace then holds
# quendify_python_imports, which holds the namespace.
ORPHAN_FUNCTION = """
    import _imp, builtins, gc, importlib.util, json, sys, weakref

    module_spec = importlib.util.find_spec("quendify")

    class Builtins(dict):
        lists = 0

        def __getitem__(self, key):
            if key == "list":
                Builtins.lists += 1
                if Builtins.lists == 2:
                    raise KeyError(key)
            return super().__getitem__(key)

    def functions():
        return [o for o in gc.get_objects()
                if type(o).__module__ == "quendify" and type(o).__name__ == "function"]

    def orphan():
        # Functions left over by an earlier load (uncollected) stay alive,
        # so their ids tell them from the new one.
        earlier = {id(o) for o in functions()}
        Builtins.lists = 0
        loader_builtins = Builtins(vars(builtins))
        env = {"__builtins__": loader_builtins, "create": _imp.create_dynamic, "module_spec": module_spec}
        try:
            exec("create(module_spec)", env)
        except NameError as error:
            failure = str(error)
        [function] = [o for o in functions() if id(o) not in earlier]
        return function, failure, function.__builtins__ is loader_builtins

    class Sentinel:
        pass

    def close_cycle(function, through):
        if through == "__globals__":
            # The namespace holds the function, which holds the namespace.
            function.__globals__["sentinel"] = sentinel = Sentinel()
            return weakref.ref(sentinel)
        # Only the function's own attributes hold it once the namespace
        # lets it go. A tuple cannot break a cycle: the function must.
        function.__globals__.clear()
        if through == "__dict__":
            function.__dict__["self"] = function
        else:
            setattr(function, through, (function,))
        return None

    gc.disable()
    results = {}
    function, results["failure"], results["own_builtins"] = orphan()
    results["name"] = function.__name__
    results["tracked"] = gc.is_tracked(function)
    results["registered"] = "quendify" in sys.modules
    del function
    for through in ("__dict__", "__defaults__", "__doc__", "__globals__"):
        function, _, _ = orphan()
        held = close_cycle(function, through)
        dead = weakref.ref(function)
        del function
        gc.collect()
        # The collector clears weak references before it breaks the cycle,
        # so the function must also be gone from its lists.
        results[through] = dead() is None and (held is None or held() is None) and not functions()
    print(json.dumps(results))
"""


def test_cycles_through_a_function_are_collected():
    results = run_isolated(ORPHAN_FUNCTION)
    assert results == {
        "failure": "name 'list' is not defined",
        "own_builtins": True,
        "name": "quendify_python_imports",
        "tracked": True,
        "registered": False,
        # Cycle through each of these collected:
        "__dict__": True,
        "__defaults__": True,
        "__doc__": True,
        "__globals__": True,
    }
