"""Caller code that goes looking for a cleaner's working containers.

Code that runs inside a call (a key's __eq__, a name's __format__, a
method of a str subclass) can find objects through the collector: those
that refer to an object it holds (gc.get_referrers), or every tracked
object (gc.get_objects) and what each refers to. The lists and dicts a
cleaner works with must be out of that reach, on the generic path (a str
subclass) and on the fast path (an exact str) alike, so that nothing can
change or free them under the cleaner.
"""

import gc

import pytest

import quendify
from leakcheck import assert_no_leak
from oddities import Str, as_type, plain

imports = quendify.quendify_python_imports
modules = quendify.quendify_python_modules
requirements = quendify.quendify_python_requirements

CODE_TYPES = [str, Str]


@pytest.fixture
def frozen():
    """The collector frozen: what existed before the test is out of the
    searches below, which keeps them short and leaves the session alone."""
    gc.freeze()
    yield
    gc.unfreeze()


# --- The use after free of the import rewriter ---------------------------

class S(str):
    pass


class Key:
    def __hash__(self):
        return hash("Circle")

    def __eq__(self, other):
        for r in gc.get_referrers(other):
            if type(r) is list and other in r:
                r.clear()
        return False


@pytest.mark.parametrize("code_type", [S, str])
def test_a_key_that_clears_the_lists_holding_a_name(code_type):
    # As the issue gives it: it crashed on the generic path.
    result = quendify.quendify_python_imports("p", [["m", Key()]], code_type("from g import Circle, Ruler, Square"))
    assert result == "from g import Circle, Ruler, Square"
    assert_no_leak(lambda: imports("p", [["m", Key()]], code_type("from g import Circle, Ruler, Square")), runs=20)


# --- class_dict changed from a formatting ----------------------------------

class Meddling:
    """A module name whose formatting tries to add a class to, and remove
    one from, every dict that holds it."""

    def __format__(self, format_spec):
        for found in gc.get_referrers(self):
            if type(found) is dict:
                found["Ruler"] = "tools"
                found.pop("Square", None)
        return "shapes"


@pytest.mark.parametrize("code_type", CODE_TYPES)
def test_class_dict_is_out_of_reach_of_a_formatting(frozen, code_type):
    code = "from g import Circle, Ruler, Square\nfrom h import Square"
    module_list = [["shapes", "Circle"], [Meddling(), "Square"]]
    assert imports("app", module_list, code_type(code)) == (
        "from app.shapes import Circle\nfrom app.shapes import Square\nfrom g import Ruler\nfrom app.shapes import Square")


# --- A search of every tracked object ----------------------------------------

class Seeker(str):
    """A name that, whenever the cleaner calls one of its methods, looks
    through every tracked object for a list or dict that holds a Seeker,
    directly or behind the object that refers to it (an iterator), and
    notes those that are not the test's own."""

    own = []
    found = []

    def _seek(self):
        own = {id(container) for container in Seeker.own}

        def holds_a_seeker(container):
            if type(container) is list:
                return any(isinstance(item, Seeker) for item in container)
            if type(container) is dict:
                return any(isinstance(item, Seeker) for pair in container.items() for item in pair)
            return False

        for candidate in gc.get_objects():
            if id(candidate) in own or candidate is Seeker.own:
                continue
            if holds_a_seeker(candidate):
                Seeker.found.append(type(candidate).__name__)
            elif type(candidate) not in (list, dict) and any(
                    id(behind) not in own and holds_a_seeker(behind) for behind in gc.get_referents(candidate)):
                Seeker.found.append(f"{type(candidate).__name__} of a container")

    def _derived(self, value):
        self._seek()
        return as_type(Seeker, value)

    def __hash__(self):
        self._seek()
        return str.__hash__(self)

    def __eq__(self, other):
        self._seek()
        return str.__eq__(self, other)

    def __format__(self, format_spec):
        self._seek()
        return str.__format__(self, format_spec)

    def splitlines(self):
        return self._derived(str.splitlines(self))

    def split(self, *args):
        return self._derived(str.split(self, *args))

    def strip(self, *args):
        return self._derived(str.strip(self, *args))

    def rstrip(self, *args):
        return self._derived(str.rstrip(self, *args))

    def lower(self):
        return self._derived(str.lower(self))


def seeker_pairs(pairs):
    made = [[Seeker(first), Seeker(second)] for first, second in pairs]
    Seeker.own = [made, *made]
    return made


IMPORT_PAIRS = [["shapes", "Circle"], ["tools", "Ruler"], ["readers", "Reader"]]
IMPORT_CODE = "from g import Circle, Square, Ruler\nx = 1\nfrom app.importers import Reader, Writer,\n"
MODULE_PAIRS = [["app.ui.my_widget.py", "MyWidget"], ["main.py", "App"], ["widget", "Widget"], ["a.b", "B"]]
REQUIREMENTS = "requests==2.0 \\\n  --hash=sha256:abc\nnumpy>=1 ; python_version < '3.9'  # pinned\njson\nflask"

SEARCHES = {
    "imports, generic": lambda text: imports(text("app"), seeker_pairs(IMPORT_PAIRS), text(IMPORT_CODE)),
    "imports, fast": lambda text: imports(text("app"), seeker_pairs(IMPORT_PAIRS), "".join(IMPORT_CODE)),
    "modules, generic": lambda text: modules(type("Pairs", (list,), {})(seeker_pairs(MODULE_PAIRS))),
    "modules, fast": lambda text: modules(seeker_pairs(MODULE_PAIRS)),
    "requirements, generic": lambda text: requirements(text(REQUIREMENTS)),
}


@pytest.mark.parametrize("name", SEARCHES)
def test_no_working_container_is_found_among_all_tracked_objects(frozen, name):
    call = SEARCHES[name]
    Seeker.found = []
    result = plain(call(Seeker))
    assert Seeker.found == []
    assert result == call(str)
