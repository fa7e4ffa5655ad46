"""quendify_python_modules: checking and shortening [module_name, class_name] pairs.

The case tables are module-level so that other checks (a leak checker, for
one) can import them and call the function with the same rows.
"""

import copy

import pytest

import quendify
from leakcheck import fresh
from oddities import Boom, NoLength, Str, case_ids, oracle, python_error, raising, returning

check = quendify.quendify_python_modules

NOT_A_LIST = ("", "Value must be a List")
WRONG_LENGTH = ("", "Item must has two components: module name and class name")
NAMES_DIFFER = ("", "Module Name Should have similar name as Class Name")


def accepted(*pairs):
    return ([list(pair) for pair in pairs], "")


class PairList(list):
    """A list subclass: accepted like a list."""


class BackwardsList(list):
    """A list subclass that iterates backwards: its own iteration is used."""

    def __iter__(self):
        return iter(list.__getitem__(self, slice(None, None, -1)))


class GetitemPair:
    """A pair with a length and the old sequence protocol (no __iter__)."""

    def __len__(self):
        return 2

    def __getitem__(self, index):
        return ("widget", "Widget")[index]


class NeverDifferent:
    """A lowered class key that the not-equal test finds equal to anything."""

    def __ne__(self, other):
        return False


LOWERS_TO_ANYTHING = returning("lower", NeverDifferent())("Anything")

# (id, value, expected status pair)
MODULES_CASES = [
    # the examples of the checker's documentation
    ("plain", [["widget", "Widget"]], accepted(["widget", "Widget"])),
    ("underscore in module", [["my_widget", "MyWidget"]], accepted(["my_widget", "MyWidget"])),
    ("dotted with py suffix", [["app.ui.my_widget.py", "MyWidget"]], accepted(["my_widget", "MyWidget"])),
    ("dotted", [["app.ui.my_widget", "MyWidget"]], accepted(["my_widget", "MyWidget"])),
    ("main.py dropped", [["main.py", "Application"]], accepted()),
    ("tools.main dropped", [["tools.main", "Main"]], accepted()),
    ("names differ", [["widget", "Button"]], NAMES_DIFFER),
    ("py alone is no suffix", [["py", "Py"]], accepted(["py", "Py"])),
    # the value itself
    ("empty list", [], accepted()),
    ("tuple value", (("widget", "Widget"),), NOT_A_LIST),
    ("str value", "widget", NOT_A_LIST),
    ("none value", None, NOT_A_LIST),
    ("dict value", {"widget": "Widget"}, NOT_A_LIST),
    ("contents of a non-list never examined", (NoLength(), 1), NOT_A_LIST),
    ("list subclass", PairList([["widget", "Widget"]]), accepted(["widget", "Widget"])),
    (
        "list subclass iteration",
        BackwardsList([["a", "A"], ["b", "B"]]),
        accepted(["b", "B"], ["a", "A"]),
    ),
    # pair shapes
    ("tuple pair", [("widget", "Widget")], accepted(["widget", "Widget"])),
    ("sequence-protocol pair", [GetitemPair()], accepted(["widget", "Widget"])),
    ("two-character str pair", ["aA"], accepted(["a", "A"])),
    ("two-character str pair refused", ["ab"], NAMES_DIFFER),
    ("one element", [["widget"]], WRONG_LENGTH),
    ("no elements", [[]], WRONG_LENGTH),
    ("three-character str", ["abc"], WRONG_LENGTH),
    (
        "length refusal after accepted pairs",
        [["widget", "Widget"], ["b", "B"], ["a", "b", "c"]],
        WRONG_LENGTH,
    ),
    ("first refusal wins: names", [["widget", "Button"], ["a", "b", "c"]], NAMES_DIFFER),
    ("first refusal wins: length", [["a", "b", "c"], ["widget", "Button"]], WRONG_LENGTH),
    ("later elements never examined", [["widget", "Button"], NoLength()], NAMES_DIFFER),
    # short module names
    ("py suffix", [["widget.py", "Widget"]], accepted(["widget", "Widget"])),
    ("py.py", [["py.py", "Py"]], accepted(["py", "Py"])),
    ("py in the middle", [["app.py.widget", "Widget"]], accepted(["widget", "Widget"])),
    ("double py suffix", [["a.py.py", "Py"]], accepted(["py", "Py"])),
    ("trailing dot, empty class", [["widget.", ""]], accepted(["", ""])),
    ("trailing dot refused", [["widget.", "Widget"]], NAMES_DIFFER),
    ("only .py", [[".py", ""]], accepted(["", ""])),
    ("PY suffix is a component", [["widget.PY", "Py"]], accepted(["PY", "Py"])),
    # main
    ("only mains", [["main", "X"], ["app.main.py", "Y"], ["a.main", "Z"]], accepted()),
    ("main among others", [["a", "A"], ["main", "X"], ["b", "B"]], accepted(["a", "A"], ["b", "B"])),
    ("main is case-sensitive", [["app.Main", "main"]], accepted(["Main", "main"])),
    ("main class never examined", [["main", 1], ["main.py", None]], accepted()),
    ("refusal after a dropped main", [["main", "X"], ["widget", "Button"]], NAMES_DIFFER),
    # comparison keys
    ("case ignored", [["WIDGET", "widget"]], accepted(["WIDGET", "widget"])),
    ("all underscores removed", [["__my__widget__", "MYWIDGET"]], accepted(["__my__widget__", "MYWIDGET"])),
    ("underscore in class refused", [["my_widget", "My_Widget"]], NAMES_DIFFER),
    ("underscore only in class refused", [["mywidget", "My_Widget"]], NAMES_DIFFER),
    ("non-ascii lowered", [["ünïcode", "ÜNÏCODE"]], accepted(["ünïcode", "ÜNÏCODE"])),
    ("not-equal test decides", [["widget", LOWERS_TO_ANYTHING]], accepted(["widget", LOWERS_TO_ANYTHING])),
    ("str subclass names", [[Str("app.widget"), Str("Widget")]], accepted(["widget", "Widget"])),
]


def snapshot(value):
    """The elements of a list argument and their contents, to compare after a call."""
    if not isinstance(value, list):
        return None
    return [(item, copy.copy(list(item)) if isinstance(item, list) else None) for item in value]


@pytest.mark.leakcheck
@pytest.mark.parametrize("name, value, expected", MODULES_CASES, ids=case_ids(MODULES_CASES))
def test_modules(name, value, expected):
    value = fresh(value)
    before = snapshot(value)
    result = check(value)
    assert type(result) is tuple
    assert result == expected
    payload, message = result
    if message:
        # A refusal is one of the constant tuples: never a partial list.
        assert payload == ""
        assert check(value) is result
    else:
        assert type(payload) is list
        inputs = list(value)
        for pair in payload:
            assert type(pair) is list and len(pair) == 2
            assert all(pair is not item for item in inputs)
    # The argument is left as it was: same elements, same contents.
    if before is not None:
        assert len(value) == len(before)
        for item, (old_item, old_contents) in zip(value, before):
            assert item is old_item
            if old_contents is not None:
                assert list(item) == old_contents
                assert all(a is b for a, b in zip(item, old_contents))


REFUSALS = [
    ("not a list", NOT_A_LIST, [None, (), "widget", {}]),
    ("wrong length", WRONG_LENGTH, [[["a"]], [["widget", "Widget"], ["a", "b", "c"]], ["abc"]]),
    ("names differ", NAMES_DIFFER, [[["widget", "Button"]], [["a", "A"], ["b", "c"]], [["x_y", "X_Y"]]]),
]


@pytest.mark.parametrize("name, expected, values", REFUSALS, ids=case_ids(REFUSALS))
def test_refusal_is_one_constant_tuple(name, expected, values):
    results = [check(value) for value in values] + [check(values[0])]
    assert results[0] == expected
    assert all(result is results[0] for result in results)


def test_three_refusals_are_distinct_objects():
    refusals = [check(None), check([["a"]]), check([["a", "b"]])]
    assert len({id(refusal) for refusal in refusals}) == 3


def test_accepted_pair_holds_the_class_name_object():
    class_name = Str("Widget")
    short_name = Str("widget")
    pair = (short_name, class_name)
    (output,), message = check([pair])
    assert message == ""
    assert type(output) is list
    assert output[1] is class_name
    # A single-component name is kept as the very object, not a copy.
    assert output[0] is short_name
    # A dotted name is replaced by the component that split returned.
    (dotted,), _ = check([("app.widget", class_name)])
    assert dotted == ["widget", class_name] and dotted[1] is class_name


def test_each_call_returns_new_lists():
    value = [["widget", "Widget"]]
    first, second = check(value), check(value)
    assert first == second
    assert first is not second
    assert first[0] is not second[0]
    assert first[0][0] is not second[0][0]


def unpack(obj):
    first, second = obj  # noqa: F841 - the unpacking is what is measured


class ShortPair:
    """Says it has two elements; iteration yields `count` values."""

    def __init__(self, count):
        self.count = count

    def __len__(self):
        return 2

    def __iter__(self):
        return iter(["widget", "Widget", "extra"][: self.count])

    def __repr__(self):
        return f"ShortPair({self.count})"


class LengthOnly:
    """Has a length but cannot be iterated."""

    def __len__(self):
        return 2


class RaisingIteration:
    def __len__(self):
        return 2

    def __iter__(self):
        raise Boom("__iter__")


class SplitOnly:
    """A module name with `split` (into itself) but no `replace`."""

    def split(self, separator):
        return [self]


class ReplaceWithoutLower(SplitOnly):
    """A module name whose `replace` gives an object without `lower`."""

    def replace(self, old, new):
        return object()


SplitIntoInts = returning("split", [1, 2])
SplitIntoNumber = returning("split", 5)


class BadTruth:
    def __bool__(self):
        raise Boom("__bool__")


class NotEqualRaises:
    def __ne__(self, other):
        return BadTruth()


class FailingLength(list):
    def __len__(self):
        raise Boom("__len__")


# (id, value, exception type, message)
MODULES_ERROR_CASES = [
    oracle("element without a length", [NoLength()], lambda: len(NoLength())),
    oracle("int element", [5], lambda: len(5)),
    oracle("none element after accepted pairs", [["a", "A"], None], lambda: len(None)),
    ("raising length", [FailingLength()], Boom, "__len__"),
    oracle("iteration yields one", [ShortPair(1)], lambda: unpack(ShortPair(1))),
    oracle("iteration yields none", [ShortPair(0)], lambda: unpack(ShortPair(0))),
    oracle("iteration yields three", [ShortPair(3)], lambda: unpack(ShortPair(3))),
    oracle("length but not iterable", [LengthOnly()], lambda: unpack(LengthOnly())),
    ("raising iteration", [RaisingIteration()], Boom, "__iter__"),
    oracle("module name without split", [[1, "X"]], lambda: (1).split(".")),
    oracle("module name none", [[None, "X"]], lambda: None.split(".")),
    ("raising split", [[raising("split")("a.b"), "B"]], Boom, "split"),
    oracle("split result without a length", [[SplitIntoNumber("a"), "A"]], lambda: len(5)),
    oracle("short name without replace", [[SplitIntoInts("a"), "A"]], lambda: (2).replace),
    oracle("module name without replace", [[SplitOnly(), "X"]], lambda: SplitOnly().replace),
    oracle("module key without lower", [[ReplaceWithoutLower(), "X"]], lambda: object().lower),
    oracle("class name without lower", [["widget", 1]], lambda: (1).lower),
    oracle("class name none", [["widget", None]], lambda: None.lower),
    ("raising class lower", [["widget", raising("lower")("Widget")]], Boom, "lower"),
    (
        "not-equal result without truth",
        [["widget", returning("lower", NotEqualRaises())("Widget")]],
        Boom,
        "__bool__",
    ),
]


@pytest.mark.leakcheck
@pytest.mark.parametrize(
    "name, value, error, message", MODULES_ERROR_CASES, ids=case_ids(MODULES_ERROR_CASES)
)
def test_modules_errors(name, value, error, message):
    with pytest.raises(error) as raised:
        check(fresh(value))
    assert type(raised.value) is error
    assert str(raised.value) == message


def test_unpacking_messages_are_the_interpreters():
    # The oracle texts themselves, so a change of interpreter shows here.
    assert python_error(lambda: unpack(ShortPair(1))) == (
        ValueError,
        "not enough values to unpack (expected 2, got 1)",
    )
    assert python_error(lambda: unpack(ShortPair(3))) == (ValueError, "too many values to unpack (expected 2)")
    assert python_error(lambda: unpack(LengthOnly())) == (TypeError, "cannot unpack non-iterable LengthOnly object")
