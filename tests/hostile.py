"""Hostile str subclasses for the reliability tests.

`hostile(method, behaviour)` makes a str subclass in which every method the
cleaners may call hands back its result wrapped in the same subclass, so
that every line, part and name derived from a hostile text is hostile too;
the one `method` misbehaves as `behaviour` says, wherever the cleaner calls
it. The class counts the calls of that method in `calls`.

The behaviour "reach" is caller code at its most intrusive: it finds, through
the collector, every list and dict that holds the object it was called on,
and empties it. A cleaner's own working containers must be out of its reach
(the test's own, listed in OWN, are left alone); the class lists the kinds
of those it found in `reached`. gc.get_referrers skips frozen objects, so a
test that freezes the collector first keeps the search short.
"""

import gc

import quendify
from oddities import Boom

# The containers a test passes to a cleaner itself (its module list and
# pairs): a "reach" method leaves them alone.
OWN = []


def reach(obj):
    """Empties every list and dict that holds `obj`, but for OWN; returns them."""
    own = {id(container) for container in OWN}
    found = [found for found in gc.get_referrers(obj) if type(found) in (list, dict) and id(found) not in own]
    for container in found:
        container.clear()
    return found

# Methods looked up and called by the cleaners, and the operations the
# interpreter performs through a str's slots.
METHODS = ("splitlines", "split", "strip", "rstrip", "startswith", "endswith", "find", "replace", "lower",
           "isspace")
SLOTS = ("__eq__", "__ne__", "__hash__", "__bool__", "__len__", "__contains__", "__getitem__", "__add__",
         "__format__")


def _str_bool(self):
    return str.__len__(self) != 0


_BASE = {name: getattr(str, name) for name in METHODS + SLOTS if name != "__bool__"}
_BASE["__bool__"] = _str_bool


class RaisingBool:
    def __bool__(self):
        raise Boom("__bool__ of a result")


class RaisingIterList(list):
    """A list whose iteration raises after its first element."""

    def __iter__(self):
        for index, item in enumerate(list.__iter__(self)):
            if index == 1:
                raise Boom("iteration")
            yield item


# The wrong results a method may give instead of its own, by the kind of
# result the method has.
WRONG_RESULTS = {
    "str": {
        "none": lambda result: None,
        "number": lambda result: 42,
        "bytes": lambda result: str(result).encode(),
        "list": lambda result: [result],
    },
    "list": {
        "none": lambda result: None,
        "number": lambda result: 42,
        "tuple": lambda result: tuple(result),
        "generator": lambda result: (item for item in result),
        "numbers": lambda result: [7 for _ in result],
        "empty": lambda result: [],
        "raising_iteration": lambda result: RaisingIterList(result),
        "str": lambda result: "".join(result),
    },
    "bool": {
        "none": lambda result: None,
        "number": lambda result: 42,
        "str": lambda result: "yes",
        "raising_bool": lambda result: RaisingBool(),
        "inverted": lambda result: (not result) if isinstance(result, bool) else result,
    },
    "int": {
        "none": lambda result: None,
        "negative": lambda result: -5,
        "huge": lambda result: 10**30,
        "str": lambda result: "3",
        "float": lambda result: 2.5,
    },
}

RESULT_KIND = {
    "splitlines": "list", "split": "list",
    "strip": "str", "rstrip": "str", "replace": "str", "lower": "str", "__getitem__": "str",
    "__add__": "str", "__format__": "str",
    "startswith": "bool", "endswith": "bool", "isspace": "bool", "__eq__": "bool", "__ne__": "bool", "__contains__": "bool",
    "__bool__": "bool",
    "find": "int", "__len__": "int", "__hash__": "int",
}

# Calls made from inside a hostile method, with the results they must give.
REENTRANT_CALLS = (
    (quendify.quendify_python_imports, ("app", [["shapes", "Circle"]], "from g import Circle, Square"),
     "from app.shapes import Circle\nfrom g import Square"),
    (quendify.quendify_python_modules, ([["app.my_widget.py", "MyWidget"]],), ([["my_widget", "MyWidget"]], "")),
    (quendify.quendify_python_requirements, ("requests==2.0\njson",), ("requests", "")),
)


def call_back_into_the_module():
    for function, args, expected in REENTRANT_CALLS:
        result = function(*args)
        if result != expected:
            raise AssertionError(f"re-entrant {function.__name__}{args!r} gave {result!r}")


def behaviours(method):
    """The names of the behaviours that `method` can be given."""
    return ("raise", "reentrant", "reach", *WRONG_RESULTS[RESULT_KIND[method]])


def hostile(method, behaviour):
    calls = []

    def wrap(value):
        if type(value) is str:
            return cls(value)
        if type(value) is list:
            return [wrap(item) for item in value]
        return value

    def benign(base):
        return lambda self, *args: wrap(base(self, *args))

    def misbehaving(base):
        def method_(self, *args):
            calls.append(args)
            if behaviour == "raise":
                raise Boom(method)
            if behaviour == "reentrant":
                # Only the first calls call back, or a membership test of
                # 303 comparisons per line would take long.
                if len(calls) <= 2:
                    call_back_into_the_module()
                return wrap(base(self, *args))
            if behaviour == "reach":
                cls.reached.extend(type(container).__name__ for container in reach(self))
                return wrap(base(self, *args))
            return WRONG_RESULTS[RESULT_KIND[method]][behaviour](wrap(base(self, *args)))

        return method_

    # The methods that give a str or a list are all wrapped, so that
    # hostility spreads; the other slots are defined only to misbehave, so
    # that the benign classes stay fast.
    namespace = {name: benign(base) for name, base in _BASE.items() if RESULT_KIND[name] in ("str", "list")}
    namespace[method] = misbehaving(_BASE[method])
    if method in ("__eq__", "__ne__"):
        namespace["__hash__"] = str.__hash__
    cls = type(f"Hostile_{method}_{behaviour}", (str,), namespace)
    cls.calls = calls
    cls.reached = []
    return cls
