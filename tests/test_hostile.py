"""Hostile objects: whatever a caller passes, a cleaner gives a result or an
ordinary exception, never a crash, a leak or a changed argument.

The str subclasses of hostile.py misbehave in one method each, wherever a
cleaner calls it: they raise, return objects of the wrong kind, or call
back into the module. Other tests here change the module's state or the
arguments from inside a call, and call the functions from several threads.
"""

import gc
import sys
import threading
import time
import weakref

import pytest

import quendify
from hostile import OWN, RESULT_KIND, behaviours, hostile
from leakcheck import assert_no_leak
from oddities import Boom, as_type, plain

imports = quendify.quendify_python_imports
modules = quendify.quendify_python_modules
requirements = quendify.quendify_python_requirements

# The exceptions an odd object may rightly cause; SystemError (a misused
# interpreter call) is not one of them.
ORDINARY = (Boom, TypeError, ValueError, AttributeError, IndexError, KeyError, OverflowError)

IMPORTS_PAIRS = [["shapes", "Circle"], ["tools", "Ruler"], ["readers", "Reader"]]
IMPORTS_CODE = (
    "from geometry import Circle, Square,\n"
    "import os\n"
    "  from a import Circle\n"
    "from x import Ruler\r\n"
    "fromage = 1\n"
    "from app.importers import Reader\n"
    "from y import Circle as C, (Ruler\n"
)
MODULES_PAIRS = [["app.ui.my_widget.py", "MyWidget"], ["main.py", "App"], ["tools.main", "Main"],
                 ["widget", "Widget"], ["a.b.", ""]]
REQUIREMENTS_TEXT = (
    "requests==2.31.0 \\\n"
    "    --hash=sha256:abc\n"
    "\n"
    "pandas>=2.0 ; python_version >= '3.9'\n"
    "-r base.txt\n"
    "# pinned a=b\n"
    "json\n"
    "pkg @ https://example.org/pkg.whl?x=1\n"
    "./vendor/pkg\n"
    "name (>=1.0)\n"
    "==1.0\n"
    "requests[socks] >= 2.0\r\n"
    "numpy==1.0 # pinned, see #12\n"
    "foo>=1 ; platform_release == '5.1 -rt' --hash=sha256:abc\n"
    "last \\"
)


def own_pairs(text_type, pairs):
    """The pairs as a new list of new lists of `text_type`, listed in OWN."""
    made = [[text_type(first), text_type(second)] for first, second in pairs]
    OWN[:] = [made, *made]
    return made


def call_imports(text_type):
    return imports(text_type("app"), own_pairs(text_type, IMPORTS_PAIRS), text_type(IMPORTS_CODE))


def call_imports_exact_code(text_type):
    # The fast path, which reads the code in its buffer, with hostile names.
    return imports(text_type("app"), own_pairs(text_type, IMPORTS_PAIRS), "".join(IMPORTS_CODE))


def call_modules(text_type):
    return modules(own_pairs(text_type, MODULES_PAIRS))


def call_requirements(text_type):
    return requirements(text_type(REQUIREMENTS_TEXT))


def imports_shaped(result):
    return type(result) is str


def status_shaped(payload_type):
    def shaped(result):
        return (type(result) is tuple and len(result) == 2 and type(result[1]) is str
                and (type(result[0]) is payload_type or result[0] == ""))

    return shaped


CLEANERS = {
    "imports": (call_imports, imports_shaped),
    "imports, exact code": (call_imports_exact_code, imports_shaped),
    "modules": (call_modules, status_shaped(list)),
    "requirements": (call_requirements, status_shaped(str)),
}

# The methods and slots each cleaner reaches on its str arguments and on
# every str derived from them.
REACHED = {
    "imports": ("splitlines", "startswith", "split", "strip", "rstrip", "__hash__", "__eq__", "__bool__",
                "__format__"),
    "imports, exact code": ("__hash__", "__eq__", "__format__"),
    "modules": ("split", "replace", "lower", "__eq__", "__ne__"),
    "requirements": ("strip", "splitlines", "endswith", "startswith", "split", "find", "rstrip", "isspace",
                     "__bool__", "__contains__", "__len__", "__getitem__", "__eq__"),
}

HOSTILE_CASES = [
    (cleaner, method, behaviour)
    for cleaner, methods in REACHED.items()
    for method in methods
    for behaviour in behaviours(method)
]


def outcome(function, *args):
    try:
        return "result", function(*args)
    except BaseException as error:  # noqa: B036 - the kind of failure is what is tested
        return "error", error


@pytest.mark.parametrize("cleaner, method, behaviour", HOSTILE_CASES)
def test_a_misbehaving_method_gives_a_result_or_an_ordinary_error(cleaner, method, behaviour):
    call, shaped = CLEANERS[cleaner]
    text_type = hostile(method, behaviour)
    gc.freeze()
    try:
        kind, value = outcome(call, text_type)
    finally:
        gc.unfreeze()
    assert text_type.calls, f"{cleaner} never called {method}: the case tests nothing"

    if behaviour == "raise":
        assert kind == "error" and type(value) is Boom and value.args == (method,), value
    elif behaviour == "reentrant":
        assert kind == "result" and value == call(str)
    elif behaviour == "reach":
        # The cleaner's working lists and dicts were out of reach, so
        # nothing changed under it.
        assert text_type.reached == []
        assert kind == "result" and plain(value) == call(str), plain(value)
    elif kind == "error":
        assert isinstance(value, ORDINARY), repr(value)
    else:
        assert shaped(value), repr(value)

    def scenario():
        text_type.calls.clear()
        try:
            call(text_type)
        except ORDINARY:
            pass

    assert_no_leak(scenario, runs=20)


def test_the_hostile_table_covers_every_result_kind():
    kinds = {RESULT_KIND[method] for methods in REACHED.values() for method in methods}
    assert kinds == {"str", "list", "bool", "int"}


def test_arguments_are_not_changed():
    text_type = hostile("strip", "reentrant")
    pairs = [[text_type(module), text_type(name)] for module, name in IMPORTS_PAIRS]
    before = [(pair, list(pair)) for pair in pairs]
    code = text_type(IMPORTS_CODE)
    imports("app", pairs, code)
    modules(pairs)
    requirements(code)
    assert [(pair, list(pair)) for pair in pairs] == before
    assert all(pair is old and all(a is b for a, b in zip(pair, items)) for pair, (old, items) in
               zip(pairs, before))
    assert str.__eq__(code, IMPORTS_CODE)


# --- Calls that never end -------------------------------------------------

class EndlessText(str):
    """A text whose methods call the cleaner that asked for them, on itself."""

    def splitlines(self):
        return imports("app", [], self)

    def strip(self):
        return requirements(self)


@pytest.mark.parametrize("call", [
    lambda: imports("app", [], EndlessText("from a import b")),
    lambda: requirements(EndlessText("requests")),
], ids=["imports", "requirements"])
def test_endless_recursion_is_a_recursion_error(call):
    with pytest.raises(RecursionError):
        call()
    assert_no_leak(lambda: pytest.raises(RecursionError, call), runs=10)


# --- std_modules changed from inside a membership test --------------------

class Trap:
    """A std_modules entry whose __eq__ acts once, then compares as unequal."""

    def __init__(self, action):
        self.action = action
        self.done = False

    def __eq__(self, other):
        if not self.done:
            self.done = True
            self.action(self)
        return False

    __hash__ = object.__hash__


def raise_boom(trap):
    raise Boom("__eq__")


def rebind(trap):
    quendify.std_modules = ["numpy"]


def append_numpy(trap):
    quendify.std_modules.append("numpy")


def clear(trap):
    quendify.std_modules.clear()


def delete(trap):
    del quendify.std_modules


def remove_itself_and_delete(trap):
    # Afterwards the list and the trap are held by the running test alone.
    quendify.std_modules.remove(trap)
    del quendify.std_modules


def rebind_to_a_number(trap):
    quendify.std_modules = 5


def call_back(trap):
    assert requirements("requests==2.0\nflask") == ("requests\nflask", "")


STD_MODULES_CASES = [
    # action, text, expected result or exception type
    (raise_boom, "numpy\njson", Boom),
    (rebind, "numpy\nnumpy\njson", ("numpy\njson", "")),
    (append_numpy, "numpy\nflask", ("flask", "")),
    (clear, "numpy\njson", ("numpy\njson", "")),
    (delete, "numpy\njson", NameError),
    (remove_itself_and_delete, "numpy\njson", NameError),
    (rebind_to_a_number, "numpy\njson", TypeError),
    (call_back, "numpy\njson", ("numpy", "")),
]


@pytest.fixture
def restore_std_modules():
    saved = quendify.std_modules
    yield saved
    quendify.std_modules = saved


@pytest.mark.parametrize("action, text, expected", STD_MODULES_CASES,
                         ids=[case[0].__name__ for case in STD_MODULES_CASES])
def test_std_modules_changed_during_the_membership_test(restore_std_modules, action, text, expected):
    names = list(restore_std_modules)

    def run():
        quendify.std_modules = [Trap(action)] + names
        return requirements("".join(text))

    if isinstance(expected, type):
        with pytest.raises(expected):
            run()
        scenario = lambda: pytest.raises(expected, run)  # noqa: E731
    else:
        assert run() == expected
        scenario = run
    assert_no_leak(scenario, runs=20)


def test_a_raising_eq_in_the_class_names_ends_the_import_rewrite():
    class Clashing(str):
        def __eq__(self, other):
            raise Boom("__eq__")

        __hash__ = str.__hash__

    with pytest.raises(Boom):
        imports("app", [["shapes", Clashing("Circle")]], "from g import Circle")
    assert_no_leak(lambda: pytest.raises(Boom, imports, "app", [["shapes", Clashing("Circle")]],
                                         "from g import Circle"), runs=20)


# --- The argument list changed while it is read ---------------------------

class Acting:
    """Runs `action(owner)` the first time the object is used."""

    def setup(self, action, owner):
        self.action, self.owner, self.done = action, owner, False
        return self

    def act(self):
        if not self.done:
            self.done = True
            self.action(self.owner)


class ActingPair(Acting, list):
    """A pair that acts when it is read (subscription or length)."""

    def __getitem__(self, index):
        self.act()
        return list.__getitem__(self, index)

    def __len__(self):
        self.act()
        return list.__len__(self)


class ActingName(Acting, str):
    """A name that acts when it is compared."""

    def __eq__(self, other):
        self.act()
        return str.__eq__(self, other)

    __hash__ = str.__hash__


LIST_ACTIONS = {
    "clear": lambda owner: owner.clear(),
    "append": lambda owner: owner.append(["extra", "Square"]),
    "delete_rest": lambda owner: owner.__delitem__(slice(1, None)),
    "replace_all": lambda owner: owner.__setitem__(slice(None), [["other", "Ruler"]]),
    "reverse": lambda owner: owner.reverse(),
    "insert_first": lambda owner: owner.insert(0, ["first", "First"]),
}
TRIGGERS = ["pair read", "name compared"]


def import_pairs(action, trigger):
    pairs = [["shapes", "Circle"], ["tools", "Ruler"], ["widget", "Widget"]]
    if trigger == "pair read":
        pairs[0] = ActingPair(pairs[0]).setup(action, pairs)
    else:
        # A second pair for Circle: storing it compares the two names.
        pairs.insert(1, ["circles", ActingName("Circle").setup(action, pairs)])
    return pairs


def module_pairs(action, trigger):
    pairs = [["shapes", "Shapes"], ["tools", "Tools"], ["widget", "Widget"]]
    if trigger == "pair read":
        pairs[0] = ActingPair(pairs[0]).setup(action, pairs)
    else:
        # A name of one component is compared with "main" as it stands.
        pairs[0] = [ActingName("shapes").setup(action, pairs), "Shapes"]
    return pairs


def python_class_dict(module_list):
    # The interpreter's own reading of the list: key first, then value.
    class_dict = {}
    for module in module_list:
        key = module[1]
        class_dict[key] = module[0]
    return class_dict


def python_visited_pairs(value):
    visited = []
    for item in value:
        len(item)
        item[0] == "main"
        visited.append(list(list.__iter__(item)))
    return visited


@pytest.mark.parametrize("trigger", TRIGGERS)
@pytest.mark.parametrize("name", LIST_ACTIONS)
def test_module_list_changed_while_the_import_rewriter_reads_it(name, trigger):
    action = LIST_ACTIONS[name]
    code = "from g import Circle, Ruler, Square, Widget\nfrom h import First"
    twin = import_pairs(action, trigger)
    seen = python_class_dict(twin)
    expected = imports("app", [[module, key] for key, module in seen.items()], code)

    module_list = import_pairs(action, trigger)
    assert imports("app", module_list, code) == expected
    # Only the list's own object changed the list, as it did the twin.
    assert module_list == twin
    assert_no_leak(lambda: imports("app", import_pairs(action, trigger), "".join(code)), runs=20)


@pytest.mark.parametrize("trigger", TRIGGERS)
@pytest.mark.parametrize("name", LIST_ACTIONS)
def test_value_changed_while_the_module_checker_reads_it(name, trigger):
    action = LIST_ACTIONS[name]
    twin = module_pairs(action, trigger)
    expected = modules(python_visited_pairs(twin))

    value = module_pairs(action, trigger)
    assert modules(value) == expected
    assert value == twin
    assert_no_leak(lambda: modules(module_pairs(action, trigger)), runs=20)


# --- Iterators that fail midway ------------------------------------------

def failing_after(items, count):
    """An iterator over `items` that raises Boom after `count` of them."""
    for index, item in enumerate(items):
        if index == count:
            raise Boom("iteration")
        yield item


class LinesFailing(str):
    def splitlines(self):
        return failing_after(str.splitlines(self), 2)

    def strip(self):
        return LinesFailing(str.strip(self))


class PartsFailing(str):
    """A text whose parts, split at "," or ";", fail after the first."""

    def splitlines(self):
        return [PartsFailing(line) for line in str.splitlines(self)]

    def split(self, *args):
        parts = [PartsFailing(part) for part in str.split(self, *args)]
        return failing_after(parts, 1) if args[:1] in ((",",), (";",)) else parts

    def strip(self):
        return PartsFailing(str.strip(self))


class PairFailing(list):
    def __iter__(self):
        return failing_after(list.__iter__(self), 1)


class PairOfOne(list):
    def __iter__(self):
        return iter(list.__getitem__(self, slice(1)))


class PairOfThree(list):
    def __iter__(self):
        return iter([*list.__iter__(self), "third"])


class ListFailing(list):
    def __iter__(self):
        return failing_after(list.__iter__(self), 1)


ITERATION_CASES = [
    ("module_list", lambda: imports("app", failing_after([["shapes", "Circle"]] * 3, 2), "from g import Circle"),
     Boom),
    ("code lines", lambda: imports("app", [], LinesFailing("a\nb\nc")), Boom),
    ("imported names", lambda: imports("app", [["s", "Circle"]], PartsFailing("from g import Circle, B")),
     Boom),
    ("requirement lines", lambda: requirements(LinesFailing("a\nb\nc")), Boom),
    ("marker split", lambda: requirements(PartsFailing("a; b")), Boom),
    ("pair", lambda: modules([PairFailing(["shapes", "Shapes"])]), Boom),
    ("pair of one", lambda: modules([PairOfOne(["shapes", "Shapes"])]), ValueError),
    ("pair of three", lambda: modules([PairOfThree(["shapes", "Shapes"])]), ValueError),
    ("value", lambda: modules(ListFailing([["a", "A"], ["b", "B"]])), Boom),
]


@pytest.mark.parametrize("call, expected", [case[1:] for case in ITERATION_CASES],
                         ids=[case[0] for case in ITERATION_CASES])
def test_an_iterator_failing_midway_ends_the_call(call, expected):
    with pytest.raises(expected):
        call()
    assert_no_leak(lambda: pytest.raises(expected, call), runs=20)


# --- Keyword names that are str subclasses --------------------------------

class Keyword(str):
    """A keyword name whose comparison, hash and repr all misbehave."""

    used = []

    def __eq__(self, other):
        Keyword.used.append("__eq__")
        raise Boom("__eq__")

    def __hash__(self):
        return str.__hash__(self) + 1

    def __repr__(self):
        Keyword.used.append("__repr__")
        raise Boom("__repr__")


class Unequal(str):
    """A keyword name equal to nothing, so that a dict can hold it twice."""

    __eq__ = lambda self, other: False  # noqa: E731
    __hash__ = lambda self: 1  # noqa: E731


def by_vector_call(function, keywords):
    return function(**keywords)


def by_classic_call(function, keywords):
    return type(function).__call__(function, **keywords)


CALL_ROUTES = [by_vector_call, by_classic_call]


def keywords(name_type, names_and_values):
    return {name_type(name): value for name, value in names_and_values}


KEYWORD_CASES = [
    (requirements, Keyword, [("value", "requests==2.0")], ("requests", "")),
    (imports, Keyword, [("code", "from g import C"), ("module_list", [["c", "C"]]), ("package_name", "app")],
     "from app.c import C"),
    (requirements, Keyword, [("valve", "x")],
     "quendify_python_requirements() got an unexpected keyword argument 'valve'"),
    (imports, Keyword, [("code", "x")],
     "quendify_python_imports() missing 2 required positional arguments: 'package_name' and 'module_list'"),
    (requirements, Unequal, [("value", "x"), ("value", "y")],
     "quendify_python_requirements() got multiple values for argument 'value'"),
]


@pytest.mark.parametrize("route", CALL_ROUTES)
@pytest.mark.parametrize("function, name_type, names_and_values, expected", KEYWORD_CASES)
def test_keyword_names_bind_by_their_text(route, function, name_type, names_and_values, expected):
    Keyword.used.clear()
    if isinstance(expected, str) and expected.startswith(function.__name__ + "()"):
        with pytest.raises(TypeError) as raised:
            route(function, keywords(name_type, names_and_values))
        assert str(raised.value) == expected
        scenario = lambda: pytest.raises(  # noqa: E731
            TypeError, route, function, keywords(name_type, names_and_values))
    else:
        assert route(function, keywords(name_type, names_and_values)) == expected
        scenario = lambda: route(function, keywords(name_type, names_and_values))  # noqa: E731
    # Binding runs no code of the caller's: the names are compared as text.
    assert "__eq__" not in Keyword.used and "__repr__" not in Keyword.used
    assert_no_leak(scenario, runs=20)


# --- __defaults__ replaced ------------------------------------------------

@pytest.fixture
def restore_defaults():
    saved = {function: function.__defaults__ for function in (imports, modules, requirements)}
    yield
    for function, defaults in saved.items():
        function.__defaults__ = defaults


def test_defaults_replaced_between_calls(restore_defaults):
    requirements.__defaults__ = ("".join(["requests", "==1"]),)
    assert requirements() == ("requests", "")
    requirements.__defaults__ = ("flask~=3.0",)
    assert requirements() == ("flask", "")
    requirements.__defaults__ = ("too", "many", "json==1")
    assert requirements() == ("", "")
    requirements.__defaults__ = None
    with pytest.raises(TypeError, match="missing 1 required positional argument"):
        requirements()

    def scenario():
        requirements.__defaults__ = ("".join(["pandas", ">=2"]),)
        assert requirements() == ("pandas", "")

    assert_no_leak(scenario, runs=50)


class DefaultDropping(str):
    """A default value that replaces __defaults__ while it is in use, so
    that nothing but the running call holds it any more."""

    def strip(self):
        requirements.__defaults__ = ("other",)
        return DefaultDropping(str.strip(self))

    def splitlines(self):
        imports.__defaults__ = None
        return str.splitlines(self)


def test_defaults_replaced_from_inside_a_call(restore_defaults):
    default = DefaultDropping("requests==2.0\nflask")
    watch = weakref.ref(default)
    requirements.__defaults__ = (default,)
    del default
    assert requirements() == ("requests\nflask", "")
    assert requirements.__defaults__ == ("other",)
    gc.collect()
    assert watch() is None, "the replaced default was kept alive"

    imports.__defaults__ = ([["c", "C"]], DefaultDropping("from g import C"))
    assert imports("app") == "from app.c import C"
    assert imports.__defaults__ is None

    def scenario():
        requirements.__defaults__ = (DefaultDropping("".join(["json\n", "numpy"])),)
        assert requirements() == ("numpy", "")

    assert_no_leak(scenario, runs=10)


# --- Several threads at once ------------------------------------------------

class Yielding(str):
    """A str that lets other threads run in the middle of every operation."""

    def _yield(self, result):
        time.sleep(0)
        return as_type(Yielding, result)

    def splitlines(self):
        return self._yield(str.splitlines(self))

    def split(self, *args):
        return self._yield(str.split(self, *args))

    def strip(self):
        return self._yield(str.strip(self))

    def lower(self):
        return self._yield(str.lower(self))


THREAD_CALLS = [
    (imports, lambda t: ("app", [[t("shapes"), t("Circle")], ["tools", "Ruler"]], t(IMPORTS_CODE))),
    (modules, lambda t: ([[t(m), t(c)] for m, c in MODULES_PAIRS],)),
    (requirements, lambda t: (t(REQUIREMENTS_TEXT),)),
    (requirements, lambda t: (t("numpy\nflask==2\n" * 50),)),
]


@pytest.mark.parametrize("text_type", [str, Yielding])
def test_threads_calling_at_once_get_the_single_threaded_results(text_type):
    expected = [function(*make(str)) for function, make in THREAD_CALLS]
    thread_count, rounds = 8, 30
    barrier = threading.Barrier(thread_count)
    results = [None] * thread_count
    errors = []

    def work(index):
        try:
            barrier.wait()
            seen = []
            for _ in range(rounds):
                for function, make in THREAD_CALLS:
                    seen.append(function(*make(text_type)))
            results[index] = seen
        except BaseException as error:  # noqa: B036 - reported below
            errors.append(error)

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        threads = [threading.Thread(target=work, args=(index,)) for index in range(thread_count)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    finally:
        sys.setswitchinterval(interval)
    assert errors == []
    for seen in results:
        assert seen == expected * rounds


def test_threads_sharing_one_module_list_leave_it_unchanged():
    module_list = [[Yielding("shapes"), Yielding("Circle")], ["tools", "Ruler"]]
    before = [list(pair) for pair in module_list]
    code = Yielding(IMPORTS_CODE)
    expected = imports("app", before, IMPORTS_CODE)
    rewritten, checked = [], []

    def work():
        for _ in range(50):
            rewritten.append(imports("app", module_list, code))
            checked.append(modules(module_list))

    threads = [threading.Thread(target=work) for _ in range(6)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert module_list == before
    assert set(rewritten) == {expected}
    assert all(output == modules(before) for output in checked)


# --- The attribute dict replaced while it is searched ----------------------

class Swapping(str):
    """An attribute-dict key that collides with `name` and, when compared,
    replaces the dict of `function` it sits in, so that nothing but the
    running lookup holds that dict any more."""

    def __new__(cls, function, name):
        key = super().__new__(cls, "swapping")
        key.function, key.name = function, name
        return key

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        self.function.__dict__ = {}
        return False


def reading(function, name):
    return getattr(function, name, "absent")


def writing(function, name):
    setattr(function, name, "".join(["else", "where"]))
    return "written"


def deleting(function, name):
    try:
        delattr(function, name)
    except AttributeError:
        return "refused"
    return "deleted"


@pytest.mark.parametrize("operation, expected", [
    (reading, "quendify"), (writing, "written"), (deleting, "refused"),
])
def test_the_attribute_dict_replaced_during_a_lookup(operation, expected):
    # (A function written in Python is no oracle here: the interpreter's
    # generic attribute store does not hold the dict, and crashes.)
    def run():
        modules.__dict__ = {Swapping(modules, "__module__"): 1}
        result = operation(modules, "__module__")
        # A store went into the dict that was replaced, and was let go with it.
        assert modules.__dict__ == {}
        return result

    try:
        assert run() == expected
        assert_no_leak(run, runs=20)
    finally:
        modules.__dict__ = {}
