"""inspect.signature, help() and repr() see the functions as Python functions."""

import inspect
import pydoc
import re

import pytest

import quendify


# Python functions with the same parameters and annotations: the oracle for
# what inspect makes of a function.
def quendify_python_imports(package_name: str, module_list: list, code: str): ...
def quendify_python_modules(value: list): ...
def quendify_python_requirements(value: str): ...


TWINS = [
    (quendify.quendify_python_imports, quendify_python_imports),
    (quendify.quendify_python_modules, quendify_python_modules),
    (quendify.quendify_python_requirements, quendify_python_requirements),
]
FUNCTIONS = [function for function, _ in TWINS]


@pytest.fixture
def restored():
    """Puts back the attributes a test changes on the module's functions."""
    saved = [(f, f.__defaults__, dict(f.__annotations__), f.__qualname__, dict(f.__dict__))
             for f in FUNCTIONS]
    yield
    for f, defaults, annotations, qualname, attributes in saved:
        f.__defaults__ = defaults
        f.__annotations__ = annotations
        f.__qualname__ = qualname
        f.__dict__.clear()
        f.__dict__.update(attributes)


@pytest.mark.parametrize("function, twin", TWINS, ids=lambda f: f.__name__)
def test_signature_equals_the_python_functions(function, twin):
    assert inspect.signature(function) == inspect.signature(twin)
    assert inspect.getfullargspec(function) == inspect.getfullargspec(twin)


DEFAULT_CASES = [
    (function, twin, ("first", "middle", "last")[3 - count:])
    for function, twin in TWINS
    for count in range(len(inspect.signature(twin).parameters) + 1)
]


@pytest.mark.parametrize("function, twin, defaults", DEFAULT_CASES,
                         ids=lambda x: x.__name__ if callable(x) else repr(x))
def test_signature_follows_defaults(restored, function, twin, defaults):
    function.__defaults__ = twin.__defaults__ = defaults
    assert inspect.signature(function) == inspect.signature(twin)
    del function.__defaults__
    twin.__defaults__ = None
    assert inspect.signature(function) == inspect.signature(twin)


def test_signature_shows_the_defaults_a_call_receives(restored):
    # With more defaults than parameters the binder fills from the last
    # elements, as the interpreter does; the signature says the same (where
    # inspect itself would show the first element for a Python function).
    clean = quendify.quendify_python_requirements
    clean.__defaults__ = ("ignored==1", "numpy==2.1")
    assert inspect.signature(clean).parameters["value"].default == "numpy==2.1"
    assert clean() == ("numpy", "")
    imports = quendify.quendify_python_imports
    imports.__defaults__ = ("x", "app", [["shapes", "Circle"]], "from geometry import Circle")
    assert [p.default for p in inspect.signature(imports).parameters.values()] == [
        "app", [["shapes", "Circle"]], "from geometry import Circle"]
    assert imports() == "from app.shapes import Circle"


def test_signature_follows_annotations(restored):
    clean = quendify.quendify_python_requirements
    clean.__annotations__ = {"value": "text", "return": tuple, "unknown": int}
    signature = inspect.signature(clean)
    assert str(signature) == "(value: 'text') -> tuple"
    clean.__annotations__["value"] = bytes
    assert str(inspect.signature(clean)) == "(value: bytes) -> tuple"
    del clean.__annotations__
    assert str(inspect.signature(clean)) == "(value)"


def test_stored_signature_wins_and_computed_one_is_never_stored(restored):
    modules = quendify.quendify_python_modules
    assert "__signature__" not in modules.__dict__
    replacement = inspect.Signature([inspect.Parameter("pairs", inspect.Parameter.POSITIONAL_ONLY)])
    modules.__signature__ = replacement
    assert modules.__dict__["__signature__"] is replacement
    assert inspect.signature(modules) is replacement
    del modules.__signature__
    assert str(inspect.signature(modules)) == "(value: list)"
    with pytest.raises(AttributeError, match="has no attribute '__signature__'"):
        del modules.__signature__


def test_signature_of_a_bound_method_drops_the_first_parameter():
    class Cleaner:
        clean = quendify.quendify_python_imports

    assert str(inspect.signature(Cleaner().clean)) == "(module_list: list, code: str)"


def rendered(thing):
    return pydoc.render_doc(thing, renderer=pydoc.plaintext)


@pytest.mark.parametrize("function", FUNCTIONS, ids=lambda f: f.__name__)
def test_help_shows_signature_and_docstring(function):
    text = rendered(function)
    heading = f"{function.__name__}{inspect.signature(function)}"
    assert heading in text
    if function.__doc__ is not None:
        first_line = function.__doc__.splitlines()[0]
        assert text.index(first_line) > text.index(heading)


def test_help_of_the_module_lists_every_function_with_its_signature(restored):
    quendify.quendify_python_requirements.__defaults__ = ("flask",)
    text = rendered(quendify)
    for heading in ["quendify_python_imports(package_name: str, module_list: list, code: str)",
                    "quendify_python_modules(value: list)",
                    "quendify_python_requirements(value: str = 'flask')",
                    "Python imports re-organization",
                    "Quendify requirement.txt"]:
        assert heading in text


def test_repr_reads_like_a_functions(restored):
    imports = quendify.quendify_python_imports
    assert re.fullmatch(r"<function quendify_python_imports at 0x[0-9a-f]+>", repr(imports))
    imports.__qualname__ = "Cleaners.imports"
    assert re.fullmatch(r"<function Cleaners\.imports at 0x[0-9a-f]+>", repr(imports))


def test_signature_survives_state_replaced_while_it_is_built():
    # An annotation key whose comparison replaces __defaults__ and
    # __annotations__ in the middle of the signature's construction: the
    # signature is built from the state as it was when reading began.
    clean = quendify.quendify_python_requirements
    armed = False

    class Key(str):
        def __hash__(self):
            return hash("value")

        def __eq__(self, other):
            if armed:
                clean.__defaults__ = None
                clean.__annotations__ = {}
            return False

    annotations = {Key("other"): int, "value": str}
    saved = clean.__defaults__, clean.__annotations__
    try:
        clean.__defaults__ = ("y" * 40,)
        clean.__annotations__ = annotations
        del annotations
        armed = True
        assert str(inspect.signature(clean)) == "(value: str = '" + "y" * 40 + "')"
        assert clean.__defaults__ is None
    finally:
        armed = False
        clean.__defaults__, clean.__annotations__ = saved
