"""quendify_python_imports: the exact-str fast path against the generic one.

An exact str `code` is read from its buffer; any other object, here a str
subclass that changes nothing (oddities.Str), goes through the generic
method calls. Both must give the same result (the same characters, of the
same kind) or raise the same exception, and make the same observable calls
on the other arguments, in the same order.
"""

import ctypes
import sys
import timeit
import tracemalloc

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import quendify
from oddities import Boom, Str

rewrite = quendify.quendify_python_imports

PAIRS = [["shapes", "Circle"], ["shape_tools", "Ruler"]]

# Every boundary str.splitlines knows; "\r\n" is one.
BOUNDARIES = ["\n", "\r", "\r\n", "\v", "\f", "\x1c", "\x1d", "\x1e", "\x85", "\u2028", "\u2029"]


def outcome(package_name, module_list, code):
    """What a call gives: the result with its kind, or the exception.

    Equal strs have the same kind (str equality compares kinds first), and
    isascii() reads the flag of the compact ASCII form, so the two show how
    the result is stored. Its size would not: the interpreter's shared str
    of one character, which a join of one line may hand back, carries its
    UTF-8 form from 3.12 on."""
    try:
        result = rewrite(package_name, module_list, code)
    except Exception as error:  # noqa: BLE001 - the exception is the outcome
        return ("raised", type(error), str(error))
    return ("returned", type(result), result, result.isascii())


def assert_same(package_name, module_list, code):
    """The fast path (exact str) and the generic path (Str) agree."""
    assert type(code) is str
    fast = outcome(package_name, module_list, code)
    generic = outcome(package_name, module_list, Str(code))
    assert fast == generic
    return fast


LINE_CASES = [
    ("empty", ""),
    ("only a boundary", "\n"),
    ("two boundaries", "\n\n"),
    ("no boundary", "x = 1"),
    ("one character", "a\n"),
    ("trailing boundary", "x = 1\ny = 2\n"),
    ("rewritten", "from geometry import Circle, Square\nx = 1"),
    ("both listed", "from geometry import Circle, Ruler"),
    ("nothing listed", "from geometry import  Square ,Cube  "),
    ("indented", "  from geometry import Circle"),
    ("from alone", "from"),
    ("from without import", "fromage = 1\nfrom_date = today()\nfrom"),
    ("import inside a word", "from app.importers import Circle"),
    ("important module", "from important import Circle"),
    ("bare import fallback", "from geometryimport Circle\nfrom geometry importCircle"),
    ("fallback at the start", "fromimport Circle"),
    ("import at the end", "from geometry import\nfrom geometry import "),
    ("spaced import first", "from a.import_b import Circle"),
    ("two imports", "from x import y import Circle"),
    ("trailing comma", "from errors import (BaseError, Circle,\n    Other)"),
    ("only listed and a comma", "from errors import Circle,"),
    ("empty parts", "from g import ,Circle,, ,Square"),
    ("duplicates", "from g import Circle, Circle, Square, Square"),
    ("alias", "from g import Circle as C, Ruler"),
    ("parentheses", "from g import (Circle, Ruler)\nfrom g import (Circle)"),
    ("comment", "from g import Circle, Ruler  # note"),
    ("source blanks", "from g  \t import Circle, Square"),
    ("strip whitespace", "from g import\tCircle\u3000,\xa0Square\u2009, Ruler\x1f"),
    ("tab before from", "\tfrom g import Circle\nx\tfrom g import Circle"),
    ("control characters", "\x0efrom g import Circle\n\x1ffrom g import Circle\n\x00from g import C"),
    ("windows", "from g import Circle\r\nx = 1\r\nfrom g import Ruler, Square\r\n"),
    ("old mac", "from g import Circle\rx\rfrom g import Ruler\r"),
    ("cr before crlf", "a\r\r\nb\r\r\n"),
    ("from after every boundary", "".join(b + "from g import Circle, Rect" for b in BOUNDARIES)),
    ("f lines", "f\nfr\nfro\nfrom\nfor x in y:\n    f()\nfrom g import Circle"),
    ("latin-1", "from géométrie import Circle, Carré\n# café"),
    ("latin-1 lost with the line", "from géométrie import Circle\nx = 1"),
    ("latin-1 only in boundaries", "a\x85b\x85from g import Circle"),
    ("two bytes", "from geometry import Circle, Kreis\u0101\n# \u0101"),
    ("two bytes only in boundaries", "a\u2028b\u2029from g import Circle"),
    ("two bytes lost with the line", "from \u0101 import Circle"),
    ("four bytes", "from geometry import Circle, \U0001f600\n# \U0001f600"),
    ("four bytes lost with the line", "from \U0001f600 import Circle\n\u0101"),
    ("wide name listed", "from g import Circle\u0101, Circle"),
]


# What follows the lines: nothing, or enough text that every line of a case
# starts a whole block of 64 characters, which a one-byte line is cut from
# at once.
TAILS = {"at the end": "", "text after": "\n" + "x = 1\n" * 12}


@pytest.mark.parametrize("tail", TAILS.values(), ids=TAILS.keys())
@pytest.mark.parametrize("code", [case[1] for case in LINE_CASES], ids=[case[0] for case in LINE_CASES])
def test_lines_match_the_generic_path(code, tail):
    assert_same("app", PAIRS + [["wide", "Circle\u0101"]], code + tail)


# Lines of one-byte text about the edges of that block: the line's end, its
# " import " and its commas on either side of its last character, blanks
# and controls in it that end the cut from the block, and empty names.
BLOCK_LINES = [
    ("ends at the block's last character", "from g import Circle, " + "R" * 40 + "\nfrom g import Ruler"),
    ("ends one past the block", "from g import Circle, " + "R" * 41 + "\nfrom g import Ruler"),
    ("ends far past the block", "from g import Circle, " + "R" * 80 + "\nfrom g import Ruler"),
    ("import at the end", "from " + "g" * 50 + " import \nfrom g import Ruler"),
    ("import just fits", "from " + "g" * 51 + " import \nfrom g import Ruler"),
    ("import past the end", "from " + "g" * 52 + " import \nfrom g import Ruler"),
    ("comma last", "from g import Circle, Ruler,\nfrom g import Ruler,,"),
    ("all listed, empty parts", "from g import ,Circle,, Ruler ,\nfrom g import ,"),
    ("listed empty name", "from g import Circle,,\nfrom g import \nfrom g import ,"),
    ("crlf", "from g import Circle, Ruler\r\nfrom g import Ruler\r\nfrom g import Square\r\n"),
    ("cr", "from g import Circle, Ruler\rfrom g import Ruler\rfrom g import Square\r"),
    ("tab in the names", "from g import Circle,\tRuler\nfrom g import Ruler"),
    ("tab in the source", "from g\timport Circle\nfrom g \t import Ruler"),
    ("unit separator", "from g import Circle\x1f, Ruler\x1f\nfrom g import Ruler"),
    ("other boundaries", "from g import Circle\x0bfrom g import Ruler\x1cfrom g import Circle\x0c"),
    ("control in the line", "from g import Circle\x01, Ruler\nfrom g import \x00Circle"),
    ("unlisted names", "from g import Circle, Square, Ruler\nfrom g import Square, Circle,"),
    ("only unlisted names", "from g import Square, Cube\nfrom g import Square,"),
    ("two spaced imports", "from g import  import Circle\nfrom g  import import Ruler"),
    ("import inside words", "from important import Circle\nfrom g import important, Circle"),
    ("bare import", "from gimport Circle\nfrom g importCircle, Ruler"),
    ("many parts", "from g import " + ",".join(["Circle", "Ruler"] * 12) + "\nfrom g import " + "," * 49),
    ("not from", "fro g import Circle\nfromg import Circle\nfrom\nfrom g import Circle"),
    ("ends at the second block's last character", "from g import Circle, " + "R" * 105 + "\nfrom g import Ruler"),
    ("ends one past the second block", "from g import Circle, " + "R" * 106 + "\nfrom g import Ruler"),
    ("import across the blocks", "from " + "g" * 58 + " import Circle\nfrom " + "g" * 62 + " import Ruler"),
    ("names across the blocks", "from g import " + ", ".join(["Circle", "Ruler"] * 7) + "\nfrom g import Ruler"),
    ("name across the blocks", "from g import " + " " * 47 + "Circle  ,Ruler\nfrom g import Ruler, Square"),
    ("many parts in two blocks", "from g import " + ",".join(["Ruler"] * 19) + "\nfrom g import " + "," * 112),
    ("commas before import", "from a,b import Circle, Ruler\nfrom a, b import  ,Ruler\nfrom , import Circle"),
    ("commas before import across the blocks",
     "from " + "a," * 40 + " import Ruler,  Circle \nfrom g import " + "  ," * 30 + "Circle"),
    ("runs of unchanged lines between rewritten ones",
     "\n".join(["from g import Square", "from g import Cube", "from g import Circle", "from g import Square",
                "from g import Cube, Square", "x = 1", "from g import Square", "from g import Ruler"])),
    ("unchanged lines before one cut by the plan",
     "from g import Square\nfrom g import Cube\nfrom g import Circle,\tRuler\nfrom g import Square\nfrom g import Circle\x01"),
]


@pytest.mark.parametrize("module_list", [PAIRS, PAIRS + [["empty", ""]]], ids=["pairs", "empty class name"])
@pytest.mark.parametrize("code", [case[1] for case in BLOCK_LINES], ids=[case[0] for case in BLOCK_LINES])
def test_lines_about_the_block_match_the_generic_path(code, module_list):
    for tail in TAILS.values():
        assert_same("app", module_list, code + tail)
        assert_same("app", module_list, "x\n" + code + tail)


@pytest.mark.parametrize("boundary", BOUNDARIES, ids=[repr(b) for b in BOUNDARIES])
@pytest.mark.parametrize(
    "template",
    [
        "{b}",
        "x{b}",
        "x{b}y",
        "x{b}{b}y{b}",
        "from g import Circle{b}",
        "x{b}from g import Circle, Square{b}y",
        "from g import Circle{b}from g import Ruler{b}{b}",
    ],
)
def test_every_boundary(boundary, template):
    assert_same("app", PAIRS, template.format(b=boundary))


@pytest.mark.parametrize("boundary", ["\n", "\r\n", "\r", "\x85", "\u2028"], ids=repr)
@pytest.mark.parametrize(
    "wide", ["", "\xe9", "\u0101", "\U0001f600"], ids=["ascii", "latin1", "ucs2", "ucs4"]
)
def test_places_at_every_offset(boundary, wide):
    """From-lines and boundaries before, on and after the edges of the
    blocks the buffer is scanned in, and in its last characters."""
    for padding in range(140):
        line = "from g import Circle, Square"
        code = wide + "x" * padding + boundary + line + boundary + "y" * (padding % 70)
        assert_same("app", PAIRS, code)
        assert_same("app", PAIRS, code + boundary)


@pytest.mark.parametrize("first_line", ["", "# \xe9\n"], ids=["ascii", "latin1"])
@pytest.mark.parametrize(
    "template",
    [
        "from {pad} import Circle,{pad},Square",
        "from {pad} imports import {pad}Circle, Square ,",
        "from a{pad} importer import{pad}, Circle",
        "from {pad}  import  Ruler,,Circle",
        "from {pad}import Circle",
        "from {pad} impor",
    ],
)
def test_separators_at_every_offset(first_line, template):
    """Commas, blanks and " import " at each place of the eight-character
    words a one-byte line is read in, and in its last characters."""
    for padding in range(18):
        line = template.format(pad="x" * padding)
        assert_same("app", PAIRS, first_line + line)
        assert_same("app", PAIRS, first_line + line + "\nfrom b import Square, Circle")
        assert_same("app", PAIRS, first_line + line + TAILS["text after"])


WIDE_NAMES = [
    ("latin-1 package", "pâquet", PAIRS),
    ("two-byte package", "p\u0101", PAIRS),
    ("four-byte package", "p\U0001f600", PAIRS),
    ("latin-1 module", "app", [["sh\xe9", "Circle"]]),
    ("two-byte module", "app", [["sh\u0101", "Circle"]]),
    ("four-byte module", "app", [["sh\U0001f600", "Circle"]]),
    ("two-byte module, four-byte package", "p\U0001f600", [["sh\u0101", "Circle"]]),
]


@pytest.mark.parametrize(
    "code", ["from g import Circle", "from g import Circle, Square\nx\xe9", "x\u0101\nfrom g import Circle"]
)
@pytest.mark.parametrize(
    "package_name, module_list", [case[1:] for case in WIDE_NAMES], ids=[case[0] for case in WIDE_NAMES]
)
def test_wide_characters_only_in_the_names(package_name, module_list, code):
    assert_same(package_name, module_list, code)


@pytest.mark.parametrize(
    "package_name, code, expected",
    [
        ("app", "a\u2028b", "a\nb"),
        ("app", "a\x85b", "a\nb"),
        ("app", "from \U0001f600 import Circle", "from app.shapes import Circle"),
        ("p\U0001f600", "from g import Circle", "from p\U0001f600.shapes import Circle"),
        ("p\xe9", "from g import Circle\n\u0101", "from p\xe9.shapes import Circle\n\u0101"),
    ],
)
def test_kind_of_the_result(package_name, code, expected):
    """The result has the narrowest kind for its characters, as every str
    the interpreter makes."""
    result = rewrite(package_name, PAIRS, code)
    assert result == expected
    assert sys.getsizeof(result) == sys.getsizeof(expected)
    assert result.isascii() == expected.isascii()


# Several blocks of the scan before and after each place, so that what is
# copied block by block is there when the result widens, grows or narrows.
LONG = "value = compute(1, 2)\n" * 40
MANY = [[f"module_{i}", f"C{i}"] for i in range(50)]

RESULT_SHAPES = [
    ("widens to two bytes", "app", [["sh\u0101", "Circle"]], LONG + "from g import Circle\n" + LONG),
    ("widens to latin-1", "p\xe9", PAIRS, LONG + "from g import Circle, Square\n" + LONG),
    ("latin-1 widens to four bytes", "app", [["\U0001f600", "Circle"]], "# \xe9\n" + LONG + "from g import Circle\n" + LONG),
    (
        "widens twice",
        "p\xe9",
        [["\U0001f600", "Ruler"], ["shapes", "Circle"]],
        LONG + "from g import Circle\n" + LONG + "from g import Ruler\n" + LONG,
    ),
    ("a wide name left unused", "app", PAIRS + [["\U0001f600", "Unused"]], LONG + "from g import Circle\n" + LONG),
    ("two bytes narrow to ASCII", "app", PAIRS, LONG + "from \u0101 import Circle\n" + LONG.replace("\n", "\u2028")),
    ("four bytes narrow to latin-1", "app", PAIRS, "# \xe9\n" + LONG + "from \U0001f600 import Circle\n" + LONG),
    ("latin-1 narrows to ASCII", "app", PAIRS, LONG + "from g\xe9 import Circle\n" + LONG.replace("\n", "\x85")),
    ("grows far past the text", "a.long.package.name", MANY, "from g import " + ",".join(f"C{i % 50}" for i in range(3000))),
    (
        "grows and widens",
        "p\u0101",
        MANY,
        LONG + "\n".join("from g import " + ",".join(f"C{i}" for i in range(50)) for _ in range(20)),
    ),
    ("one long line", "app", PAIRS, "from g import Circle, " + "x" * 5000 + ", Ruler"),
]


@pytest.mark.parametrize(
    "package_name, module_list, code", [case[1:] for case in RESULT_SHAPES], ids=[case[0] for case in RESULT_SHAPES]
)
def test_results_that_widen_grow_or_narrow(package_name, module_list, code):
    assert_same(package_name, module_list, code)


GROWING = [
    ("one long line first", "from g import " + ", ".join(["C1"] * 40_000) + "\n" + LONG),
    ("a run of from-lines", "\n".join("from g import C1, C2, C3" for _ in range(20_000))),
    ("plain text, then from-lines", LONG * 200 + "\n".join("from g import C1, C2, C3" for _ in range(5_000))),
]


@pytest.mark.not_sanitized("the sanitizer's allocator pads every block")
@pytest.mark.parametrize("code", [case[1] for case in GROWING], ids=[case[0] for case in GROWING])
def test_a_result_that_outgrows_its_text_takes_memory_in_proportion(code):
    # The result is made at about the text's size and grows as the pass
    # finds it longer; the growth must follow what is written, not what a
    # few rewritten characters at the start would promise for the rest.
    # The package name is long so that the result, not the plan of a line
    # (a few words a name), is most of what the call holds.
    module_list = [["module_one", "C1"], ["module_two", "C2"], ["module_three", "C3"]]
    tracemalloc.start()
    try:
        result = rewrite("some.rather.long.package.name.for.the.test", module_list, code)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert len(result) > 2 * len(code)
    assert peak < 3 * sys.getsizeof(result), f"peak {peak} bytes for a result of {sys.getsizeof(result)}"


@pytest.mark.parametrize(
    "code", [LONG + "from g import Circle\n", LONG * 100, "from g import Circle\n" + LONG * 3], ids=["short", "long", "ends"]
)
def test_a_result_is_an_ordinary_str(code):
    # The result is written in place, its block perhaps larger than its
    # characters: it must end where its length says, for C code reading it
    # as a C string, and take an append in place like any new str.
    expected = "\n".join(rewrite("app", PAIRS, Str(code)).splitlines())
    result = rewrite("app", PAIRS, code)
    as_utf8 = ctypes.pythonapi.PyUnicode_AsUTF8
    as_utf8.restype, as_utf8.argtypes = ctypes.c_char_p, [ctypes.py_object]
    assert as_utf8(result) == expected.encode()
    assert len(result) == len(expected) and result[-1] == expected[-1]
    result += "!"
    assert result == expected + "!"
    assert hash(result) == hash(expected + "!")


def test_names_of_one_shape_are_found_no_slower_than_by_the_generic_path():
    # Names that share their length and most of their characters must not
    # collide in the fast path's set of class names: looked up one by one
    # in the text, they would make it quadratic, many times the generic
    # path's time, which a dict of the same names keeps linear.
    count = 100_000
    module_list = [[f"widget{i:06}", f"Widget{i:06}"] for i in range(count)]
    code = "\n".join(
        "from lib import " + ", ".join(f"Widget{i:06}" for i in range(start, start + 8)) for start in range(0, count, 8)
    )
    assert rewrite("app", module_list, code) == rewrite("app", module_list, Str(code))
    fast = min(timeit.repeat(lambda: rewrite("app", module_list, code), number=1, repeat=3))
    generic = min(timeit.repeat(lambda: rewrite("app", module_list, Str(code)), number=1, repeat=3))
    assert fast / generic <= 1, f"fast path {fast:.3f} s, generic path {generic:.3f} s"


MODULE_LISTS = [
    ("lists", lambda: [["shapes", "Circle"], ["shape_tools", "Ruler"]]),
    ("tuples", lambda: [("shapes", "Circle"), ("shape_tools", "Ruler")]),
    ("tuple of lists", lambda: (["shapes", "Circle"], ["shape_tools", "Ruler"])),
    ("list subclass", lambda: type("Pairs", (list,), {})([["shapes", "Circle"], ["tools", "Ruler"]])),
    ("generator", lambda: iter([["shapes", "Circle"], ("shape_tools", "Ruler")])),
    ("str subclass names", lambda: [[Str("shapes"), Str("Circle")], ["shape_tools", Str("Ruler")]]),
    ("later pair replaces", lambda: [["old", "Circle"], ["shapes", "Circle"], ["shape_tools", "Ruler"]]),
    ("longer pairs", lambda: [["shapes", "Circle", "extra"], ["shape_tools", "Ruler"]]),
    ("empty class name", lambda: [["shapes", "Circle"], ["blank", ""]]),
    ("non-str module names", lambda: [[1, "Circle"], [None, "Ruler"], [2.5, "Square"]]),
    ("non-str class names", lambda: [["shapes", "Circle"], ["numbers", 7], ["none", None]]),
    ("many pairs", lambda: [[f"m{i}", f"C{i}"] for i in range(3000)] + [["shapes", "Circle"]]),
    ("empty", lambda: []),
]

SOURCE = (
    "from g import Circle, Ruler, Square\nfrom g import (C1, C2999, Circle,\n"
    "from g import ,\nfrom g import Circle,, Ruler,\nx = 1\n"
)


@pytest.mark.parametrize("make", [case[1] for case in MODULE_LISTS], ids=[case[0] for case in MODULE_LISTS])
def test_module_lists(make):
    fast = outcome("app", make(), SOURCE)
    generic = outcome("app", make(), Str(SOURCE))
    assert fast == generic
    assert fast[0] == "returned"


class Logged:
    """A value whose formatting is written to `log`."""

    def __init__(self, log, name, text=None):
        self.log, self.name, self.text = log, name, text or name

    def __format__(self, format_spec):
        self.log.append(("format", self.name, format_spec))
        return self.text


class LoggedKey(str):
    """A class name that is a str subclass with its own hash and equality."""

    log = None

    def __hash__(self):
        self.log.append(("hash", str(self)))
        return str.__hash__(self)

    def __eq__(self, other):
        self.log.append(("eq", str(self), str(other)))
        return str.__eq__(self, other)


def calls(make_arguments, code_type):
    log = []
    package_name, module_list = make_arguments(log)
    code = "from g import Circle, Ruler, Square\nfrom h import Ruler,\nfrom g import Circle"
    result = outcome(package_name, module_list, code_type(code))
    return result, log


OBSERVED = [
    ("package formatted per name", lambda log: (Logged(log, "pkg"), PAIRS)),
    (
        "module names formatted per name",
        lambda log: ("app", [[Logged(log, "shapes"), "Circle"], [Logged(log, "tools", "t\u0101"), "Ruler"]]),
    ),
    (
        "both formatted",
        lambda log: (Logged(log, "pkg", "p\U0001f600"), [[Logged(log, "shapes"), "Circle"], ["t", "Ruler"]]),
    ),
    ("str subclass keys", lambda log: ("app", [["shapes", LoggedKey("Circle")], ["tools", "Ruler"]])),
]


@pytest.mark.parametrize("make_arguments", [c[1] for c in OBSERVED], ids=[c[0] for c in OBSERVED])
def test_observable_calls_in_the_same_order(make_arguments):
    LoggedKey.log = []
    fast = calls(make_arguments, str)
    fast_keys, LoggedKey.log = LoggedKey.log, []
    generic = calls(make_arguments, Str)
    assert fast == generic
    assert fast_keys == LoggedKey.log
    assert fast[0][0] == "returned"
    assert fast[1] or fast_keys


class Reentrant:
    """A package name whose formatting first rewrites another text, with
    other pairs: a call made while a call is under way."""

    def __init__(self):
        self.inner = []

    def __format__(self, format_spec):
        self.inner.append(rewrite("inner", [["widgets", "Widget"]], "from x import Widget, Circle\nfrom y import Ruler"))
        return "pkg"


def test_a_call_made_during_a_call_has_a_lookup_of_its_own():
    # The lookup a function keeps between calls is in use by the outer call
    # (which asks class_dict, as its package name is no str) when the inner
    # one, on the fast path with the set, starts.
    package_name = Reentrant()
    code = "from g import Circle, Ruler\nfrom h import Widget, Circle"
    assert rewrite(package_name, PAIRS, code) == rewrite("pkg", PAIRS, Str(code))
    assert package_name.inner == ["from inner.widgets import Widget\nfrom x import Circle\nfrom y import Ruler"] * 3
    assert rewrite("app", PAIRS, code) == rewrite("app", PAIRS, Str(code))


def test_the_kept_lookup_answers_for_its_own_call_only():
    # The set and its prepared lines are kept from one call to the next:
    # nothing of a call may show in the next, whatever their sizes.
    code = "from g import C1, C999, Circle\nfrom h import C1, Circle\nfrom k import C1"
    long_list = [[f"m{i}", f"C{i}"] for i in range(1000)]
    for module_list in [long_list, PAIRS, [["other", "C1"]], [], long_list[:2], [["wide\u0101", "C1"]], PAIRS]:
        assert_same("app", module_list, code)


class FailingFormat:
    """Formats `good` times, then raises Boom."""

    def __init__(self, good):
        self.good = good

    def __format__(self, format_spec):
        if self.good == 0:
            raise Boom("format")
        self.good -= 1
        return "pkg"


class FailingEq(str):
    def __hash__(self):
        return str.__hash__(self)

    def __eq__(self, other):
        raise Boom("eq")


ERRORS = [
    ("not iterable", lambda: ("app", 5)),
    ("short pair", lambda: ("app", [["shapes"]])),
    ("unhashable class name", lambda: ("app", [["shapes", ["Circle"]]])),
    ("pair not subscriptable", lambda: ("app", [None])),
    ("package format fails first", lambda: (FailingFormat(0), PAIRS)),
    ("package format fails later", lambda: (FailingFormat(2), PAIRS)),
    ("format returns no str", lambda: (type("Bad", (), {"__format__": lambda self, format_spec: 5})(), PAIRS)),
    ("module format fails", lambda: ("app", [[FailingFormat(0), "Ruler"], ["shapes", "Circle"]])),
    ("key equality fails", lambda: ("app", [["shapes", FailingEq("Circle")]])),
]


@pytest.mark.parametrize("make", [c[1] for c in ERRORS], ids=[c[0] for c in ERRORS])
@pytest.mark.parametrize("code", ["", "x = 1", SOURCE])
def test_errors_match(make, code):
    fast = outcome(*make(), code)
    generic = outcome(*make(), Str(code))
    assert fast == generic


def test_single_line_results_are_those_of_the_join():
    """The generic join hands back a single line itself: the text when it
    has no boundary, the interpreter's shared str of one character."""
    codes = ["x = 1", "a", "\xe9", "\u0101", "from g import Square", "ab\n", "a\n", "\xe9\n", "\u0101\n"]
    for code in codes + ["a\r\n", ""]:
        joined = "\n".join(code.splitlines())
        result = rewrite("app", PAIRS, code)
        assert result == joined
        assert (result is code) == (joined is code)
        if len(joined) == 1:
            assert (result is chr(ord(result))) == (joined is chr(ord(joined)))
    assert rewrite("app", PAIRS, "") == ""


def test_empty_code_still_builds_the_class_dict():
    with pytest.raises(IndexError):
        rewrite("app", [["shapes"]], "")


def test_arguments_are_left_unchanged():
    module_list = [["shapes", "Circle"], ("tools", "Ruler")]
    code = "from g import Circle, Ruler, Square\r\n"
    rewrite("app", module_list, code)
    assert module_list == [["shapes", "Circle"], ("tools", "Ruler")]
    assert code == "from g import Circle, Ruler, Square\r\n"


WORDS = ["from", "from ", " import ", "import", "Circle", "Ruler", "Square", "C", "", "x", "f", "r", "o", "m"]
WIDE = ["\xe9", "\u0101", "\U0001f600", "Kreis\u0101"]
PUNCTUATION = [",", ", ", " ", "\t", "\u3000", "(", ")", " as ", "#"]
TOKENS = st.sampled_from(WORDS + WIDE + PUNCTUATION + BOUNDARIES)
NAMES = st.sampled_from(["Circle", "Ruler", "C", "", "Kreis\u0101", "\U0001f600", "f"])
MODULES = st.sampled_from(["shapes", "t", "\xe9", "\u0101", "\U0001f600"])


@settings(max_examples=400, deadline=None)
@given(
    code=st.lists(TOKENS, max_size=40).map("".join),
    pairs=st.lists(st.tuples(MODULES, NAMES), max_size=5),
    package_name=st.sampled_from(["app", "", "p\xe9", "p\u0101", "p\U0001f600"]),
    as_lists=st.booleans(),
)
def test_random_texts_match_the_generic_path(code, pairs, package_name, as_lists):
    module_list = [list(pair) for pair in pairs] if as_lists else pairs
    assert_same(package_name, module_list, code)
    assert_same(package_name, module_list, code + TAILS["text after"])


LINES = ["from g import Circle, Square", "x = 1", "", "from g import (Ruler,", "\u0101"]


@settings(max_examples=60, deadline=None)
@given(lines=st.lists(st.sampled_from(LINES), min_size=1, max_size=60), boundary=st.sampled_from(BOUNDARIES))
def test_random_long_texts_match_the_generic_path(lines, boundary):
    assert_same("app", PAIRS, boundary.join(lines) * 3)
