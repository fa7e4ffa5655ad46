"""The fast paths of the requirement and module-list cleaners against their
generic paths.

An exact str (or an exact list of exact list/tuple pairs of exact strs) is
read in its buffer; a str or list subclass that changes nothing takes the
generic path, where every step is a method call. Both must give the same
results and raise the same exceptions, for every input.
"""

import ctypes
import sys

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import quendify
from leakcheck import fresh
from oddities import Boom, NoLength, Str, raising

requirements = quendify.quendify_python_requirements
modules = quendify.quendify_python_modules

LINE_BOUNDARIES = ["\n", "\r", "\r\n", "\v", "\f", "\x1c", "\x1d", "\x1e", "\x85", "\u2028", "\u2029"]
# One character for each str kind: 1 byte (beyond ASCII), 2 bytes, 4 bytes.
KIND_CHARACTERS = {"ascii": "", "1-byte": "\xe9", "2-byte": "\u0101", "4-byte": "\U0001f40d"}
BLANKS = " \t\xa0\u3000\u2028"
STD_NAMES = list(quendify.std_modules)


def outcome(function, argument):
    """What a call gives: its result, or the type and text of its exception."""
    try:
        return ("result", function(argument))
    except Exception as error:  # noqa: BLE001 - the exception is the outcome
        return ("raised", type(error), str(error))


class ListSubclass(list):
    """A list subclass that changes nothing: it takes the generic path."""


def assert_same_requirements(text):
    fast = outcome(requirements, text)
    generic = outcome(requirements, Str(text))
    # Equal strs are also of one kind, so this shows too that the fast path
    # writes its result at the narrowest kind that holds it.
    assert fast == generic
    return fast


@pytest.fixture
def std_modules():
    """The module's std_modules, put back as it was after the test."""
    saved = quendify.std_modules
    yield
    quendify.std_modules = saved


# Requirement texts ------------------------------------------------------------

REQUIREMENT_LINES = [
    "requests==2.31.0",
    "pandas>=2.0",
    "flask~=3.0",
    "django<5",
    "name (>=1.0)",
    "requests[socks] >= 2.0",
    "pywin32>=300 ; sys_platform == 'win32'",
    "pkg;",
    ";marker only",
    "==1.0",
    "json==2.0",
    "os",
    "os ",
    "[extra] name",
    "-r base.txt",
    "--index-url=https://example.org/simple",
    "# pinned a=b",
    "./vendor/pkg",
    "/abs/pkg",
    "~/pkg",
    "git+https://example.org/repo.git#egg=pkg",
    "pkg @ https://example.org/pkg.whl?x=1 ; python_version < '3.9'",
    "requests==2.31.0 \\",
    "    --hash=sha256:abc \\",
    "    --hash=sha256:def",
    "# a comment \\",
    "not continued",
    "Django>=4.2,<5.0  # LTS; keep=4.2",
    "numpy==1.0 # pinned because of issue #123",
    "json  # a standard-library name",
    "pkg==1.0#not-a-comment",
    "-r base.txt  # kept whole",
    "foo>=1; platform_release == '5.1 -rt' --hash=sha256:abc",
    "foo>=1; a == \"it's -x\" -o  # c",
    "foo; a == '5.1 -rt",
    "requests;# marker, not comment",
    "pkg==1 \\",
    "  # note \\",
    "\\",
    "",
    "   ",
]


def requirement_text(boundary, character):
    """Every line of the table, with `character` in a kept name, a marker, a
    comment and a dropped line."""
    lines = REQUIREMENT_LINES + [
        f"n{character}me==1.0",
        f"pkg ; extra == '{character}'",
        f"# {character}",
        f"{character}==1",
        f"  {character}[x]>=2;{character}  ",
        f"pkg==1 {character}# {character}",
        f"pkg==1\u3000# {character}",
        f"pkg ; a == '{character} -x' -y",
    ]
    return boundary.join(lines) + boundary


@pytest.mark.leakcheck
@pytest.mark.parametrize("character", KIND_CHARACTERS.values(), ids=KIND_CHARACTERS.keys())
@pytest.mark.parametrize("boundary", LINE_BOUNDARIES, ids=[repr(b) for b in LINE_BOUNDARIES])
def test_requirements_same_on_every_boundary_and_kind(boundary, character):
    status = assert_same_requirements(requirement_text(boundary, character))[1]
    assert "requests\npandas\nflask\ndjango\nname\nrequests[socks]" in status[0]


@pytest.mark.leakcheck
@pytest.mark.parametrize(
    "text",
    [
        "",
        " \t\n\u3000 ",
        "os",
        "os\n" * 3,
        "x\\",
        "a \\\n b\\\n\\",
        "\\\n\\\nos",
        "json\\\n==1",
        "#\\\nos",
        "pkg ; \\\n m",
        "-e \\\n.",
        "\u2028\u2029pkg\x85",
        "a\r\r\nb\n\rc",
        # A 2- or 4-byte text whose wide characters are all dropped or
        # stripped: the result is narrower than the text.
        "pkg\n==\u0101\n\u3000os\u3000\nx==\U0001f40d",
        "os\n\U0001f40d",
        "\xe9clair==1\n\u0101",
        "pkg ; \u0101",
        # Continued lines of other kinds, joined into the narrowest.
        "\u0101\\\nb",
        "pkg\\\n==\u0101",
        "x\\\n\U0001f40d\\\n==1\\",
        "a==1 \\\n# \xe9 \\\nb",
    ],
)
def test_requirements_same_on_edge_texts(text):
    assert_same_requirements(fresh(text))


def test_requirement_result_is_as_narrow_as_its_characters():
    # The wide characters are in a version cut off, a line dropped for its
    # empty requirement and blanks stripped away.
    status = requirements("pkg==\U0001f40d\n==\u0101\n\u3000os\u3000")
    assert status == ("pkg", "")
    assert status[0].isascii()


# std_modules as whatever object is bound --------------------------------------


class Recorder(str):
    """A str subclass element of std_modules that records every comparison."""

    calls = []

    def __eq__(self, other):
        Recorder.calls.append((str(self), str(other)))
        return str.__eq__(self, other)

    __hash__ = str.__hash__


def both_paths_with(std_modules_factory, text):
    """The outcome and the comparisons made, on each path, each with a fresh
    std_modules from the factory."""
    results = []
    for value in (text, Str(text)):
        Recorder.calls = []
        quendify.std_modules = std_modules_factory()
        results.append((outcome(requirements, value), list(Recorder.calls)))
    return results


TEXT_WITH_STD_NAMES = "numpy==1\nos\n\njson ; x\nrequests\n# c\nnumpy"


@pytest.mark.leakcheck
@pytest.mark.parametrize(
    "factory",
    [
        pytest.param(lambda: list(STD_NAMES) + ["numpy"], id="exact list"),
        pytest.param(lambda: ListSubclass(STD_NAMES + ["numpy"]), id="list subclass"),
        pytest.param(lambda: [Str(n) for n in STD_NAMES[:5]] + ["numpy"], id="str subclass elements"),
        pytest.param(lambda: ["os", Recorder("json"), "numpy"], id="recording element"),
        pytest.param(lambda: ["os", 7, None, b"numpy", "numpy"], id="non-str elements"),
        pytest.param(lambda: tuple(STD_NAMES), id="tuple"),
        pytest.param(lambda: set(STD_NAMES), id="set"),
        pytest.param(lambda: {"os": 1, "numpy": 2}, id="dict"),
        pytest.param(lambda: "os json numpy", id="str"),
        pytest.param(lambda: 42, id="no membership"),
        pytest.param(lambda: [], id="empty list"),
    ],
)
def test_std_modules_objects_same_on_both_paths(std_modules, factory):
    fast, generic = both_paths_with(factory, TEXT_WITH_STD_NAMES)
    assert fast == generic


class Mutating:
    """An element whose comparison changes the list that holds it."""

    def __init__(self, action):
        self.action = action
        self.calls = 0

    def __eq__(self, other):
        self.calls += 1
        self.action(self, other)
        return False

    __hash__ = object.__hash__

    def __repr__(self):
        return "Mutating()"


@pytest.mark.leakcheck
@pytest.mark.parametrize(
    "action",
    [
        pytest.param(lambda self, other: quendify.std_modules.append(other), id="appends the name"),
        pytest.param(lambda self, other: quendify.std_modules.clear(), id="clears the list"),
        pytest.param(
            lambda self, other: quendify.std_modules.__setitem__(
                slice(None), [x for x in quendify.std_modules if x is not self]
            ),
            id="removes itself",
        ),
        pytest.param(
            lambda self, other: setattr(quendify, "std_modules", ["requests", "numpy"]), id="rebinds std_modules"
        ),
        pytest.param(
            lambda self, other: self.calls == 1 and quendify.std_modules.insert(0, "".join(["re", "quests"])),
            id="inserts once",
        ),
    ],
)
def test_std_modules_changed_by_a_comparison_same_on_both_paths(std_modules, action):
    text = "requests\nnumpy\nrequests\npkg==1\nnumpy"
    outcomes = []
    for value in (text, Str(text)):
        element = Mutating(action)
        quendify.std_modules = ["os", element, "json"]
        outcomes.append((outcome(requirements, value), element.calls, list(map(repr, quendify.std_modules))))
    assert outcomes[0] == outcomes[1]


def same_characters(text):
    """An equal str that is another object."""
    return "".join(list(text))


# What a caller may do to std_modules between two calls; the copy kept
# from the first call must not answer for the second.
CHANGES_BETWEEN_CALLS = [
    ("appends a name", lambda names: names.append("numpy")),
    ("replaces a name", lambda names: names.__setitem__(0, "numpy")),
    ("replaces a name by an equal str", lambda names: names.__setitem__(0, same_characters(names[0]))),
    ("removes a name", lambda names: names.remove("os")),
    ("reverses the list", lambda names: names.reverse()),
    ("clears the list", lambda names: names.clear()),
    ("adds a str subclass", lambda names: names.append(Str("numpy"))),
    ("adds a number", lambda names: names.append(7)),
    ("rebinds it", lambda names: setattr(quendify, "std_modules", ["requests", "numpy"])),
    ("rebinds it to a tuple", lambda names: setattr(quendify, "std_modules", ("numpy", "os"))),
]


@pytest.mark.parametrize("change", [c[1] for c in CHANGES_BETWEEN_CALLS], ids=[c[0] for c in CHANGES_BETWEEN_CALLS])
def test_std_modules_changed_between_calls_same_on_both_paths(std_modules, change):
    text = "os\nnumpy\njson==1\nrequests\npkg ; x"
    outcomes = []
    for value in (text, Str(text)):
        quendify.std_modules = ["json", "os", "xml"]
        first = outcome(requirements, value)
        change(quendify.std_modules)
        outcomes.append((first, outcome(requirements, value)))
    assert outcomes[0] == outcomes[1]


def test_requirement_results_are_ordinary_strs():
    # The result is written in place and may keep a block a little larger
    # than its characters: it must end where its length says, for C code
    # reading it as a C string, and take an append in place like any new str.
    as_utf8 = ctypes.pythonapi.PyUnicode_AsUTF8
    as_utf8.restype, as_utf8.argtypes = ctypes.c_char_p, [ctypes.py_object]
    for count in range(1, 300, 7):
        text = "\n".join(f"package{i}" if i % 3 else f"package{i}==1.{i}" for i in range(count))
        expected = requirements(Str(text))[0]
        result = requirements(text)[0]
        assert as_utf8(result) == expected.encode()
        result += "!"
        assert result == expected + "!"


@pytest.mark.leakcheck
def test_std_modules_deleted_same_on_both_paths(std_modules):
    # Unbound however many times the test runs (the fixture binds it again).
    vars(quendify).pop("std_modules", None)
    fast = outcome(requirements, "\n  \npkg")
    generic = outcome(requirements, Str("\n  \npkg"))
    assert fast == generic == ("raised", NameError, "name 'std_modules' is not defined")
    # A text without a non-empty line never looks the name up.
    assert outcome(requirements, " \n\t") == ("result", ("", ""))


class CollidingKey:
    """A key of the module namespace that collides with "std_modules": every
    lookup of std_modules compares with it first, and the comparison swaps
    the first element of the list between two strs, a change that leaves
    the list's length as it is."""

    def __init__(self, names):
        self.names = names
        self.lookups = 0
        self.per_lookup = 1  # comparisons that one dict lookup makes

    def __hash__(self):
        return hash("std_modules")

    def __eq__(self, other):
        self.lookups += 1
        if self.lookups % self.per_lookup == 0:
            swapped = (self.lookups // self.per_lookup) % 2
            self.names[0] = "".join(["num", "py"]) if swapped else "".join(["o", "s"])
        return False


@pytest.mark.leakcheck
def test_std_modules_changed_between_lines_same_on_both_paths(std_modules):
    # The list changes between two lines without any comparison of its
    # elements running Python code: a copy of it kept from one line to the
    # next would go stale, so it must be checked against the list each time.
    namespace = vars(quendify)
    results = []
    for value in ("numpy\nnumpy\nnumpy\nos\nos", Str("numpy\nnumpy\nnumpy\nos\nos")):
        names = ["os", "json"]
        key = CollidingKey(names)
        del quendify.std_modules
        namespace[key] = None
        try:
            quendify.std_modules = names  # a lookup too, which the key sees
            # How often one lookup compares with the key depends on where
            # the dict placed it (twice, for some hash seeds): measure it.
            key.lookups = 0
            namespace.get("std_modules")
            key.per_lookup = key.lookups
            key.lookups = 0
            names[0] = "os"
            results.append((outcome(requirements, value), key.lookups // key.per_lookup))
        finally:
            del namespace[key]
    assert results[0] == results[1]
    (status, lookups) = results[0]
    assert lookups == 5, "the lookup is made for every line that reaches the test"
    assert status == ("result", ("numpy\nos", ""))


def test_std_modules_elements_keep_their_references(std_modules):
    # The copy of std_modules kept from one call to the next holds its
    # elements, so that no other str can take an element's address while
    # it is kept; it takes no more per call, and lets them go once it has
    # moved on to another list.
    names = ["".join(["o", "s"]), "".join(["js", "on"])]
    quendify.std_modules = names
    before = [sys.getrefcount(name) for name in names]
    requirements("os\njson==1\npkg\nos")
    kept = [sys.getrefcount(name) for name in names]
    for _ in range(10):
        requirements("os\njson==1\npkg\nos")
    assert [sys.getrefcount(name) for name in names] == kept
    quendify.std_modules = ["numpy"]
    assert requirements("os\nnumpy") == ("os", "")
    assert [sys.getrefcount(name) for name in names] == before


@settings(max_examples=300, deadline=None)
@given(
    st.lists(
        st.one_of(
            st.sampled_from(
                ["os", "json", "numpy", "pkg", "==", ">=", "~=", "<", "!", "(", ";", "@", "://", "[x]", "#", "-",
                 "\\", ".", "/", "~", "1.0", "'", '"', " -", " #"]
            ),
            st.sampled_from(LINE_BOUNDARIES),
            st.text(alphabet="ab" + BLANKS + "\xe9\u0101\U0001f40d", max_size=3),
        ),
        max_size=30,
    ).map("".join)
)
def test_requirements_same_on_random_texts(text):
    assert_same_requirements(text)


# Module lists --------------------------------------------------------------


def same_modules(value, generic_value):
    fast = outcome(modules, value)
    generic = outcome(modules, generic_value)
    assert fast == generic
    if fast[0] == "result" and isinstance(fast[1][0], list):
        assert all(type(pair) is list for pair in fast[1][0]), "every accepted pair is a fresh list"
    elif fast[0] == "result":
        assert fast[1] is generic[1], "a refusal is the same constant tuple"
    return fast


def as_generic(value):
    """The same module list through the generic path: a list subclass of
    pairs whose names are str subclasses."""
    def generic_item(item):
        if type(item) in (list, tuple):
            return type(item)(Str(name) if type(name) is str else name for name in item)
        return item

    return ListSubclass(generic_item(item) for item in value)


MODULE_LISTS = [
    [],
    [["widget", "Widget"]],
    [["my_widget", "MyWidget"], ("app.ui.my_widget.py", "MyWidget"), ["app.ui.my_widget", "MyWidget"]],
    [["main.py", "Application"], ["tools.main", "Main"], ["main", "X"]],
    [["widget", "Button"]],
    [["py", "Py"], [".py", ""], ["a..py", ""], ["a.", ""], [".x", "X"], ["a.b.c", "C"]],
    [["a.", "x"]],
    [["widget", "Widget"], ["a", "b", "c"]],
    [["widget", "Widget"], ["one"]],
    [["widget", "Widget"], "ab"],
    [["widget", "Widget"], "Aa"],
    [("w", "W"), ()],
    [["my_widget", "My_Widget"]],
    [["é_x.py", "ÉX"], ["ünï", "ÜNÏ"]],
    [["İ", "i̇"]],
    [["straße", "STRASSE"]],
    [["ΟΔΟΣ", "οδος"]],
    [["\u0101b", "\u0100B"], ["\U0001f40d", "\U0001f40d"]],
    [["widget", 7]],
    [[7, "Widget"]],
    [["widget", None], ["other", "Other"]],
    [["widget", "Widget"], NoLength()],
    [["widget", "Widget"], 3],
    [[b"w", b"W"]],
]


@pytest.mark.leakcheck
@pytest.mark.parametrize("value", MODULE_LISTS, ids=[repr(v)[:40] for v in MODULE_LISTS])
def test_modules_same_on_both_paths(value):
    value = fresh(value)
    same_modules(value, as_generic(value))


def test_modules_keep_unshortened_names_as_they_are():
    name = "".join(["wid", "get"])
    for value in ([[name, "Widget"]], as_generic([[name, "Widget"]])):
        payload = modules(value)[0]
        assert payload[0][0] is value[0][0]


def test_modules_refusals_are_the_constants():
    assert modules([["a", "b"]]) is modules(as_generic([["a", "b"]]))
    assert modules([["a"]]) is modules(as_generic([["a"]]))
    assert modules(("a", "A")) is modules(Str("x"))


class LowerChanging(str):
    """A class name whose first lower() changes the module list being checked."""

    change = None

    def lower(self):
        if self.change is not None:
            change, self.change = self.change, None
            change()
        return str.lower(self)


@pytest.mark.leakcheck
@pytest.mark.parametrize(
    "change",
    [
        pytest.param(lambda value: value.append(["extra", "Extra"]), id="appends a pair"),
        pytest.param(lambda value: value.append(["bad", "Pair"]), id="appends a refused pair"),
        pytest.param(lambda value: value.clear(), id="clears the list"),
        pytest.param(lambda value: value.insert(0, ["x", "X"]), id="inserts before"),
    ],
)
def test_modules_changed_while_checked_same_on_both_paths(change):
    # The exact list is read by index as its iterator reads it, so a change
    # made from a pair's methods shows the same way on both paths.
    outcomes = []
    for make_list in (list, ListSubclass):
        class_name = LowerChanging("Widget")
        value = make_list([["a", "A"], ["widget", class_name], ["b.py", "B"]])
        class_name.change = lambda value=value: change(value)
        outcomes.append((outcome(modules, value), list(value)))
    assert outcomes[0] == outcomes[1]


class ItemLength(list):
    """A pair whose length says 2 but whose iteration gives `count` names."""

    def __init__(self, names, count):
        super().__init__(names)
        self.count = count

    def __len__(self):
        return 2

    def __iter__(self):
        names = list(list.__iter__(self))
        return iter((names * 2)[: self.count])


@pytest.mark.leakcheck
@pytest.mark.parametrize("count", [0, 1, 3])
def test_modules_unpacking_errors_same_on_both_paths(count):
    value = [["a", "A"], ItemLength(["b", "B"], count)]
    same_modules(value, as_generic(value))


@pytest.mark.leakcheck
def test_modules_method_errors_surface_on_the_generic_path():
    # An exact list whose pair holds a str subclass: that pair alone takes
    # the generic path, and its method's error comes out unchanged.
    assert outcome(modules, [["a", "A"], [raising("split")("a.b"), "B"]]) == ("raised", Boom, "split")


names_strategy = st.lists(st.sampled_from(["a", "A", "b", "_", ".", "py", "main", "é", "É", "ß", "İ", "Σ"]),
                          max_size=5).map("".join)


@settings(max_examples=300, deadline=None)
@given(
    st.lists(
        st.one_of(
            st.tuples(names_strategy, names_strategy).map(list),
            st.tuples(names_strategy, names_strategy),
            st.lists(names_strategy, max_size=3),
            names_strategy,
        ),
        max_size=8,
    )
)
def test_modules_same_on_random_lists(value):
    same_modules(value, as_generic(value))


def test_modules_fast_path_holds_no_references():
    value = [["app.widget", "Widget"], ("b", "B")]
    before = [sys.getrefcount(name) for pair in value for name in pair]
    for _ in range(10):
        modules(value)
    assert [sys.getrefcount(name) for pair in value for name in pair] == before
