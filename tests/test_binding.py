"""Binding of positional and keyword arguments onto the cleaners' parameters.

Every case runs the call on the module's function and, where the module
binds as the interpreter does, on an oracle: a Python function with the same
parameters, defaults and qualified name, which forwards its bound
parameters positionally to the module's function. Equal outcomes (the same
result, or the same exception type and text) mean equal binding. Where the
module's order of binding steps differs from the interpreter's, the case
holds the module's own text and says why.

The tables are plain data (`BindingCase` rows and the `CALLERS`), so other
checkers can import and run them with `run_case`.
"""

import contextlib
import ctypes
import dataclasses
import functools
import gc
import itertools

import pytest

import quendify
from leakcheck import fresh
from oddities import Str

PARAMETERS = {
    "quendify_python_imports": ("package_name", "module_list", "code"),
    "quendify_python_modules": ("value",),
    "quendify_python_requirements": ("value",),
}

# Values for the parameters, in parameter order, and the values a full
# __defaults__ tuple holds (shorter tuples are its tails). They are chosen so
# that the result tells which value reached which slot: every choice between
# a value and a default for each slot gives a different result.
VALUES = {
    "quendify_python_imports": ("app", [["shapes", "Circle"]], "from geometry import Circle, Square"),
    "quendify_python_modules": ([["widget", "Widget"]],),
    "quendify_python_requirements": ("requests==2.0\nflask",),
}
DEFAULT_VALUES = {
    "quendify_python_imports": ("lib", [["tools", "Circle"]], "from figures import Circle, Ruler"),
    "quendify_python_modules": ([["button", "Button"]],),
    "quendify_python_requirements": ("numpy>=1.0",),
}
SURPLUS = ("surplus 1", "surplus 2", "surplus 3", "surplus 4", "surplus 5")

ORACLE = "the result of the oracle for the same call"


@dataclasses.dataclass(frozen=True)
class BindingCase:
    id: str
    function: str
    args: tuple = ()
    # (name, value) pairs in the caller's order; a name may repeat or be a
    # non-str, which only some callers can pass on (see CALLERS).
    keywords: tuple = ()
    defaults: object = None  # the __defaults__ set for the call
    qualname: object = None  # None: the function's own name
    name: object = None  # None: the function's own name
    # ORACLE, or (exception type, text), or a dict from caller name to one
    # of those when the outcome depends on how the call is made.
    expected: object = ORACLE


def positional(function, count):
    return (VALUES[function] + SURPLUS)[:count]


def keyword(function, *names):
    parameters = PARAMETERS[function]
    return tuple((name, VALUES[function][parameters.index(name)]) for name in names)


def tail_defaults(function, count):
    return DEFAULT_VALUES[function][len(DEFAULT_VALUES[function]) - count :]


def _shape_cases():
    """Positional counts 0..5 crossed with every set of parameter keywords
    (in parameter order) and every length of __defaults__, for the three
    functions: the shapes on which the module binds as the interpreter does.
    """
    for function, parameters in PARAMETERS.items():
        count = len(parameters)
        for default_count in (None, *range(count + 1)):
            defaults = None if default_count is None else tail_defaults(function, default_count)
            for nargs in range(6):
                # One parameter with defaults and too many arguments is
                # worded differently from the interpreter: see below.
                if count == 1 and default_count and nargs > 1:
                    continue
                for size in range(count + 1):
                    for names in itertools.combinations(parameters, size):
                        yield BindingCase(
                            f"{function}-defaults{default_count}-args{nargs}-kw[{','.join(names)}]",
                            function,
                            positional(function, nargs),
                            keyword(function, *names),
                            defaults,
                        )


IMPORTS = "quendify_python_imports"
MODULES = "quendify_python_modules"
REQUIREMENTS = "quendify_python_requirements"


class ReorderedDefaults(tuple):
    """A defaults tuple whose Python-level item access lies: binding reads
    the stored elements, as the interpreter does."""

    def __getitem__(self, index):
        return "not a stored default"

    def __len__(self):
        return 0


EXPLICIT_CASES = [
    # The texts of the two documented examples.
    BindingCase("modules-no-argument", MODULES,
                expected=(TypeError, "quendify_python_modules() missing 1 required positional argument: 'value'")),
    BindingCase("imports-four-positional", IMPORTS, positional(IMPORTS, 4),
                expected=(TypeError, "quendify_python_imports() takes 3 positional arguments but 4 were given")),
    BindingCase("imports-no-argument", IMPORTS,
                expected=(TypeError, "quendify_python_imports() missing 3 required positional arguments: "
                                     "'package_name', 'module_list', and 'code'")),
    BindingCase("imports-keywords-reversed", IMPORTS,
                keywords=keyword(IMPORTS, "code", "module_list", "package_name")),
    BindingCase("imports-code-twice", IMPORTS, positional(IMPORTS, 3), (("code", "from x import y"),)),
    # Unknown keywords.
    BindingCase("requirements-unknown", REQUIREMENTS, keywords=(("bogus", 1),)),
    BindingCase("requirements-unknown-and-too-many", REQUIREMENTS, positional(REQUIREMENTS, 3), (("bogus", 1),)),
    BindingCase("imports-unknown-and-missing", IMPORTS, positional(IMPORTS, 1), (("bogus", 1),)),
    BindingCase("imports-unknown-before-collision", IMPORTS, positional(IMPORTS, 2),
                (("bogus", 1),) + keyword(IMPORTS, "module_list")),
    BindingCase("imports-many-unknown", IMPORTS, (),
                keyword(IMPORTS, "package_name", "module_list", "code")
                + tuple((f"extra_{i}", i) for i in range(12))),
    # A keyword close to a parameter's name: from 3.13 on, the interpreter
    # adds "Did you mean 'value'?" to its own text; the binder's text is the
    # same on every version.
    BindingCase("requirements-case-differs", REQUIREMENTS, keywords=(("Value", "x"),),
                expected=(TypeError, "quendify_python_requirements() got an unexpected keyword argument 'Value'")),
    BindingCase("requirements-empty-name", REQUIREMENTS, keywords=(("", "x"),)),
    BindingCase("requirements-non-ascii-name", REQUIREMENTS, keywords=(("välue", "x"),),
                expected=(TypeError, "quendify_python_requirements() got an unexpected keyword argument 'välue'")),
    BindingCase("requirements-unknown-str-subclass", REQUIREMENTS, keywords=((Str("bogus"), "x"),)),
    # Keyword names that are str but not the interned parameter names.
    BindingCase("requirements-str-subclass", REQUIREMENTS, keywords=((Str("value"), "a==1"),)),
    BindingCase("imports-str-subclasses", IMPORTS,
                keywords=tuple((Str(name), value) for name, value in keyword(IMPORTS, "code", "package_name",
                                                                              "module_list"))),
    BindingCase("imports-str-subclass-collides", IMPORTS, positional(IMPORTS, 3), ((Str("code"), "x"),)),
    BindingCase("modules-built-name", MODULES, keywords=(("".join(["va", "lue"]), [["a", "A"]]),)),
    # Keywords examined before positional arguments: an unknown keyword is
    # reported although a positional argument also fills the slot of an
    # earlier keyword (the interpreter reports "got multiple values for
    # argument 'module_list'" here).
    BindingCase("imports-unknown-after-collision", IMPORTS, positional(IMPORTS, 2),
                keyword(IMPORTS, "module_list") + (("bogus", 1),),
                expected=(TypeError, "quendify_python_imports() got an unexpected keyword argument 'bogus'")),
    BindingCase("requirements-unknown-after-collision", REQUIREMENTS, positional(REQUIREMENTS, 1),
                keyword(REQUIREMENTS, "value") + (("bogus", 1),),
                expected=(TypeError, "quendify_python_requirements() got an unexpected keyword argument 'bogus'")),
    # Collisions are found in parameter order, by the positional pass; the
    # interpreter names the first colliding keyword instead ('code').
    BindingCase("imports-collisions-reported-in-parameter-order", IMPORTS, positional(IMPORTS, 3),
                keyword(IMPORTS, "code", "package_name"),
                expected=(TypeError, "quendify_python_imports() got multiple values for argument 'package_name'")),
    # Non-str keyword names. The interpreter's own binder words this
    # "f() keywords must be strings"; the module's text has no name.
    BindingCase("requirements-int-keyword", REQUIREMENTS, keywords=((1, 2),),
                expected=(TypeError, "keywords must be strings")),
    BindingCase("requirements-int-keyword-after-valid", REQUIREMENTS, (), (("value", "a"), (1, 2)),
                expected=(TypeError, "keywords must be strings")),
    BindingCase("imports-int-keyword-with-positional", IMPORTS, positional(IMPORTS, 3), ((None, 2),),
                expected=(TypeError, "keywords must be strings")),
    # The interpreter's call machinery checks every keyword of a dict before
    # binding; the classic call hands the dict to the binder, which reports
    # the first error in keyword order, and a raw vector call reaches the
    # binder with the names as given.
    BindingCase("requirements-int-keyword-after-unknown", REQUIREMENTS, (), (("bogus", 1), (2, 3)),
                expected={
                    "vector": (TypeError, "keywords must be strings"),
                    "partial": (TypeError, "keywords must be strings"),
                    "classic": (TypeError, "quendify_python_requirements() got an unexpected keyword argument 'bogus'"),
                    "raw_vector": ORACLE,
                }),
    # Repeated names, which only a raw vector call can pass.
    BindingCase("imports-code-repeated", IMPORTS, positional(IMPORTS, 2),
                (("code", "from a import b"), ("code", "from c import d"))),
    BindingCase("requirements-value-repeated-and-positional", REQUIREMENTS, positional(REQUIREMENTS, 1),
                (("value", "a"), ("value", "b"))),
    BindingCase("requirements-unknown-repeated", REQUIREMENTS, (), (("bogus", 1), ("bogus", 2))),
    # With defaults set and one parameter, the text reads "argument" (the
    # interpreter writes "arguments" whenever defaults are set).
    BindingCase("requirements-defaults-two-positional", REQUIREMENTS, positional(REQUIREMENTS, 2),
                defaults=tail_defaults(REQUIREMENTS, 1),
                expected=(TypeError, "quendify_python_requirements() takes from 0 to 1 positional argument "
                                     "but 2 were given")),
    BindingCase("modules-defaults-five-positional", MODULES, positional(MODULES, 5),
                defaults=tail_defaults(MODULES, 1),
                expected=(TypeError, "quendify_python_modules() takes from 0 to 1 positional argument "
                                     "but 5 were given")),
    BindingCase("requirements-defaults-unknown-before-count", REQUIREMENTS, positional(REQUIREMENTS, 2),
                (("bogus", 1),), defaults=tail_defaults(REQUIREMENTS, 1)),
    # A defaults tuple longer than the parameter list gives its last
    # elements, as for the interpreter's functions.
    BindingCase("requirements-long-defaults", REQUIREMENTS, defaults=("junk 1", "junk 2", "numpy>=1.0")),
    BindingCase("imports-long-defaults", IMPORTS, defaults=("junk 1", "junk 2") + DEFAULT_VALUES[IMPORTS]),
    BindingCase("imports-long-defaults-one-positional", IMPORTS, positional(IMPORTS, 1),
                defaults=("junk 1", "junk 2") + DEFAULT_VALUES[IMPORTS]),
    BindingCase("imports-long-defaults-keyword", IMPORTS, positional(IMPORTS, 1), keyword(IMPORTS, "code"),
                defaults=("junk 1",) + DEFAULT_VALUES[IMPORTS]),
    # ...and too many positional arguments then count from 0; the
    # interpreter writes a negative lower bound ("from -2 to 3").
    BindingCase("imports-long-defaults-too-many", IMPORTS, positional(IMPORTS, 4),
                defaults=("junk 1", "junk 2") + DEFAULT_VALUES[IMPORTS],
                expected=(TypeError, "quendify_python_imports() takes from 0 to 3 positional arguments "
                                     "but 4 were given")),
    BindingCase("requirements-long-defaults-too-many", REQUIREMENTS, positional(REQUIREMENTS, 3),
                defaults=("junk 1", "numpy>=1.0"),
                expected=(TypeError, "quendify_python_requirements() takes from 0 to 1 positional argument "
                                     "but 3 were given")),
    BindingCase("imports-defaults-tuple-subclass", IMPORTS, positional(IMPORTS, 1),
                defaults=ReorderedDefaults(DEFAULT_VALUES[IMPORTS][1:])),
    # Messages name the function by its current __qualname__, not __name__.
    BindingCase("imports-qualname-missing", IMPORTS, positional(IMPORTS, 1), qualname="Cleaners.rewrite"),
    BindingCase("imports-qualname-too-many", IMPORTS, positional(IMPORTS, 5), qualname="Cleaners.rewrite"),
    BindingCase("imports-qualname-unknown", IMPORTS, (), (("bogus", 1),), qualname="Cleaners.rewrite"),
    BindingCase("imports-qualname-collision", IMPORTS, positional(IMPORTS, 1), keyword(IMPORTS, "package_name"),
                qualname="Cleaners.rewrite"),
    BindingCase("modules-qualname-non-ascii", MODULES, qualname="Nettoyeurs.vérifier"),
    BindingCase("requirements-qualname-str-subclass", REQUIREMENTS, positional(REQUIREMENTS, 2),
                qualname=Str("Cleaners.requirements")),
    BindingCase("requirements-qualname-with-defaults", REQUIREMENTS, positional(REQUIREMENTS, 2),
                defaults=tail_defaults(REQUIREMENTS, 1), qualname="Cleaners.requirements",
                expected=(TypeError, "Cleaners.requirements() takes from 0 to 1 positional argument "
                                     "but 2 were given")),
    BindingCase("imports-name-changed", IMPORTS, positional(IMPORTS, 4), name="renamed"),
    BindingCase("modules-name-changed", MODULES, keywords=(("bogus", 1),), name="renamed"),
]

BINDING_CASES = EXPLICIT_CASES + list(_shape_cases())


# How a call reaches the function: each caller takes the callable, the
# positional arguments and the (name, value) keyword pairs.

def call_vector(function, args, keywords):
    return function(*args, **dict(keywords))


def call_classic(function, args, keywords):
    # The type's slot wrapper hands a tuple and a dict to the classic call.
    return type(function).__call__(function, *args, **dict(keywords))


def call_partial(function, args, keywords):
    return functools.partial(function, *args[:1])(*args[1:], **dict(keywords))


# PyObject_Vectorcall(callable, args, nargsf, kwnames), kwnames a tuple or
# NULL, through a prototype of our own (the shared pythonapi entry is left
# as it is).
_vectorcall = ctypes.PYFUNCTYPE(
    ctypes.py_object, ctypes.py_object, ctypes.POINTER(ctypes.py_object), ctypes.c_size_t, ctypes.c_void_p,
)(("PyObject_Vectorcall", ctypes.pythonapi))


def call_raw_vector(function, args, keywords):
    """A vector call made from C, with the keyword names exactly as given."""
    values = (ctypes.py_object * max(1, len(args) + len(keywords)))(*args, *(value for _, value in keywords))
    names = tuple(name for name, _ in keywords)
    return _vectorcall(function, values, len(args), id(names) if names else None)


def _distinct_names(case):
    try:
        return len({name for name, _ in case.keywords}) == len(case.keywords)
    except TypeError:
        return False


# caller name -> (caller, whether it can make the call of a case).
CALLERS = {
    "vector": (call_vector, _distinct_names),
    "classic": (call_classic, _distinct_names),
    "partial": (call_partial, _distinct_names),
    "raw_vector": (call_raw_vector, lambda case: True),
}


def make_oracle(name, function, defaults, qualname):
    """A Python function with the parameters of the cleaner `name`, the given
    defaults and qualified name, forwarding its parameters positionally to
    `function`."""
    parameters = ", ".join(PARAMETERS[name])
    namespace = {"target": function}
    exec(f"def {name}({parameters}):\n    return target({parameters})\n", namespace)
    oracle = namespace[name]
    oracle.__defaults__ = defaults
    oracle.__qualname__ = qualname
    oracle.__module__ = function.__module__
    return oracle


def outcome(call):
    try:
        return ("returned", call())
    except Exception as error:
        return ("raised", type(error), str(error))


@contextlib.contextmanager
def configured(function, case):
    saved = function.__defaults__, function.__qualname__, function.__name__
    try:
        function.__defaults__ = case.defaults
        if case.qualname is not None:
            function.__qualname__ = case.qualname
        if case.name is not None:
            function.__name__ = case.name
        yield
    finally:
        function.__defaults__, function.__qualname__, function.__name__ = saved


def run_case(case, caller_name):
    """(outcome of the module's function, expected outcome) for a case."""
    caller = CALLERS[caller_name][0]
    function = getattr(quendify, case.function)
    expected = case.expected
    if isinstance(expected, dict):
        expected = expected[caller_name]
    # The values (not the keyword names, whose identity the binder looks at)
    # are made anew on every run, so that a reference kept on one shows as a
    # leak.
    args = fresh(case.args)
    keywords = tuple((name, fresh(value)) for name, value in case.keywords)
    case = dataclasses.replace(case, defaults=fresh(case.defaults))
    with configured(function, case):
        actual = outcome(lambda: caller(function, args, keywords))
        if expected is ORACLE:
            oracle = make_oracle(case.function, function, case.defaults, function.__qualname__)
            return actual, outcome(lambda: caller(oracle, args, keywords))
    exception, text = expected
    return actual, ("raised", exception, text)


# Ten runs a round: the table has over a thousand rows, and a leak of one
# object a call still grows every round by ten blocks.
@pytest.mark.leakcheck(runs=10)
@pytest.mark.parametrize(
    "case, caller_name",
    [
        pytest.param(case, caller_name, id=f"{case.id}-{caller_name}")
        for case in BINDING_CASES
        for caller_name, (_, can_call) in CALLERS.items()
        if can_call(case)
    ],
)
def test_binding(case, caller_name):
    actual, expected = run_case(case, caller_name)
    assert actual == expected


@pytest.mark.parametrize("function_name", PARAMETERS)
def test_values_tell_slots_apart(function_name):
    # The comparison with the oracle is only as good as the values.
    function = getattr(quendify, function_name)
    choices = list(itertools.product(*zip(VALUES[function_name], DEFAULT_VALUES[function_name])))
    results = [function(*choice) for choice in choices]
    assert len({repr(result) for result in results}) == len(choices)
    # A value in the wrong slot never gives the result of the right one.
    right = outcome(lambda: function(*VALUES[function_name]))
    for order in list(itertools.permutations(VALUES[function_name]))[1:]:
        assert outcome(lambda: function(*order)) != right


# Probes that record every use the cleaner makes of them, to show that a
# call whose binding fails never reaches the cleaner.

class StrProbe(str):
    uses = []

    def __getattribute__(self, name):
        StrProbe.uses.append(name)
        return super().__getattribute__(name)


class ListProbe(list):
    uses = []

    def __iter__(self):
        ListProbe.uses.append("__iter__")
        return super().__iter__()

    def __len__(self):
        ListProbe.uses.append("__len__")
        return super().__len__()


def _probes(function):
    if function == MODULES:
        return (ListProbe([["widget", "Widget"]]),)
    if function == IMPORTS:
        return (StrProbe("app"), ListProbe([["shapes", "Circle"]]), StrProbe("from geometry import Circle"))
    return (StrProbe("requests==1.0"),)


# (function, positional count, keyword names): calls whose binding fails,
# with every argument a probe.
FAILING_CALLS = [
    (IMPORTS, 4, ()),
    (IMPORTS, 2, ("bogus",)),
    (IMPORTS, 3, ("code",)),
    (IMPORTS, 2, ()),
    (IMPORTS, 0, ("package_name", "module_list", "code", "bogus")),
    (MODULES, 2, ()),
    (MODULES, 1, ("value",)),
    (MODULES, 0, ()),
    (REQUIREMENTS, 1, ("bogus",)),
    (REQUIREMENTS, 5, ()),
]


@pytest.mark.leakcheck
@pytest.mark.parametrize("function_name, nargs, names", FAILING_CALLS)
@pytest.mark.parametrize("caller_name", ["vector", "classic"])
def test_failed_binding_never_calls_the_cleaner(function_name, nargs, names, caller_name):
    function = getattr(quendify, function_name)
    caller = CALLERS[caller_name][0]
    probes = _probes(function_name) + SURPLUS
    parameters = PARAMETERS[function_name]
    keywords = tuple((name, probes[parameters.index(name)] if name in parameters else 0) for name in names)
    StrProbe.uses.clear()
    ListProbe.uses.clear()

    with pytest.raises(TypeError):
        caller(function, probes[:nargs], keywords)
    assert StrProbe.uses == [] and ListProbe.uses == []

    # The same probes passed in a call that binds are used by the cleaner.
    caller(function, probes[: len(parameters)], ())
    assert StrProbe.uses or ListProbe.uses


# The cleaner runs Python code that replaces __defaults__ while it works on
# values that only the old defaults tuple held: the binder's own references
# keep them alive.

def _drop_defaults(function_name):
    function = getattr(quendify, function_name)
    function.__defaults__ = None
    gc.collect()


class DefaultsDroppingText(str):
    """Drops the defaults when the cleaner first works on the text."""

    function_name = None

    def strip(self, *args):
        _drop_defaults(self.function_name)
        return super().strip(*args)

    def splitlines(self, *args):
        _drop_defaults(self.function_name)
        return super().splitlines(*args)


class DefaultsDroppingList(list):
    def __iter__(self):
        _drop_defaults(MODULES)
        return super().__iter__()


def _fresh(text):
    # A str built at run time, so that nothing but the defaults tuple holds it.
    return "".join(list(text))


def _imports_defaults():
    code = DefaultsDroppingText("from geometry import Circle, Square\nx = 1")
    code.function_name = IMPORTS
    return (_fresh("app"), [[_fresh("shapes"), _fresh("Circle")]], code)


def _requirements_defaults():
    value = DefaultsDroppingText("requests==2.0\nflask>=1")
    value.function_name = REQUIREMENTS
    return (value,)


def _modules_defaults():
    return (DefaultsDroppingList([[_fresh("app.widget"), _fresh("Widget")], [_fresh("tool"), _fresh("Tool")]]),)


DEFAULTS_REPLACED_CASES = [
    (IMPORTS, _imports_defaults, "from app.shapes import Circle\nfrom geometry import Square\nx = 1"),
    (REQUIREMENTS, _requirements_defaults, ("requests\nflask", "")),
    (MODULES, _modules_defaults, ([["widget", "Widget"], ["tool", "Tool"]], "")),
]


@pytest.mark.leakcheck
@pytest.mark.parametrize("function_name, make_defaults, expected", DEFAULTS_REPLACED_CASES)
@pytest.mark.parametrize("caller_name", ["vector", "classic"])
def test_slots_outlive_replaced_defaults(function_name, make_defaults, expected, caller_name):
    function = getattr(quendify, function_name)
    try:
        function.__defaults__ = make_defaults()
        result = CALLERS[caller_name][0](function, (), ())
        assert function.__defaults__ is None
    finally:
        function.__defaults__ = None
    assert result == expected


class ReentrantText(str):
    """A text whose splitlines calls the function again, with other
    arguments, before its own call has finished."""

    def splitlines(self, *args):
        inner = quendify.quendify_python_imports("inner", [["tools", "Ruler"]], "from geometry import Ruler")
        return [inner, *super().splitlines(*args)]


@pytest.mark.leakcheck
@pytest.mark.parametrize("caller_name", ["vector", "classic"])
def test_reentrant_call(caller_name):
    result = CALLERS[caller_name][0](
        quendify.quendify_python_imports, ("app", [["shapes", "Circle"]], ReentrantText("from geometry import Circle")),
        (),
    )
    assert result == "from inner.tools import Ruler\nfrom app.shapes import Circle"
