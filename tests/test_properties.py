"""Properties of the three cleaners over generated inputs.

The texts mix characters of every str kind (one, two and four bytes per
character) with every line boundary that str.splitlines knows, and with the
words and signs the cleaners look for, so that the interesting paths are
hit often. The example counts come from the hypothesis profile (see
conftest.py): moderate here, smaller under the sanitizer.
"""

import ast
import keyword
import re
import unicodedata

from hypothesis import assume, given
from hypothesis import strategies as st

import oracle
import quendify

imports = quendify.quendify_python_imports
modules = quendify.quendify_python_modules
requirements = quendify.quendify_python_requirements

BOUNDARIES = ["\n", "\r", "\r\n", "\v", "\f", "\x1c", "\x1d", "\x1e", "\x85", "\u2028", "\u2029"]
BLANKS = [" ", "\t", "\xa0", "\u3000"]
# One character of each kind: ASCII and Latin-1 (one byte), the basic
# multilingual plane (two bytes), and beyond it (four bytes).
KIND_SAMPLES = ["a", "Z", "_", "é", "ÿ", "λ", "中", "\u3000", "𐐀", "𝑥", "😀"]

characters = st.one_of(st.characters(), st.sampled_from(KIND_SAMPLES + BLANKS))
fragments = st.text(characters, max_size=4)


def texts(words):
    """Texts made of `words`, random fragments, blanks and line boundaries."""
    pieces = st.one_of(st.sampled_from(words), fragments, st.sampled_from(BLANKS + BOUNDARIES))
    return st.lists(pieces, max_size=40).map("".join)


IMPORT_WORDS = ["from", "from ", "import", " import ", "import ", ", ", ",", "(", ")", " as ", "Circle",
                "Ruler", "Square", "λόγος", "𐐀x", "geometry", "app.importers", "#"]
LISTED = ["Circle", "Ruler", "λόγος", "𐐀x", ""]
CLASS_NAMES = st.one_of(st.sampled_from(LISTED), fragments)
MODULE_NAMES = st.one_of(st.sampled_from(["shapes", "tools", "中", "𐐀"]), fragments)
module_lists = st.lists(st.tuples(MODULE_NAMES, CLASS_NAMES).map(list), max_size=6)
package_names = st.one_of(st.sampled_from(["app", "pkg.sub", "paquête", "包"]), fragments)

# Lines shaped like from-lines, often naming listed classes, beside random
# ones, each followed by a line boundary of any kind.
imported_parts = st.one_of(st.sampled_from(LISTED + ["Square", "(Circle", "Circle as C", "Ruler)", "  Ruler "]),
                           fragments)
from_shaped = st.tuples(
    st.sampled_from(["from ", "from", "  from ", "fromage"]),
    st.sampled_from(["geometry", "app.importers", "中.𐐀", ""]),
    st.sampled_from([" import ", "import", " import(", " "]),
    st.lists(imported_parts, max_size=5).map(", ".join),
    st.sampled_from(["", ",", " # note"]),
).map("".join)
codes = st.tuples(
    st.lists(st.tuples(st.one_of(from_shaped, texts(IMPORT_WORDS)), st.sampled_from(BOUNDARIES)), max_size=8),
    st.one_of(from_shaped, st.just("")),
).map(lambda parts: "".join(line + boundary for line, boundary in parts[0]) + parts[1])


# --- Import rewriting -----------------------------------------------------

@given(package_names, module_lists, texts(IMPORT_WORDS))
def test_a_text_without_from_lines_comes_back_joined(package_name, module_list, code):
    lines = code.splitlines()
    assume(not any(line.startswith("from") for line in lines))
    assert imports(package_name, module_list, code) == "\n".join(lines)


@given(package_names, module_lists, codes)
def test_each_line_is_rewritten_on_its_own(package_name, module_list, code):
    # Every line gives at least one output line, and none depends on the
    # lines around it, whatever their boundaries and str kinds.
    whole = imports(package_name, module_list, code)
    by_line = [imports(package_name, module_list, line) for line in code.splitlines()]
    assert whole == "\n".join(by_line)


def is_name(text):
    return text.isidentifier() and not keyword.iskeyword(unicodedata.normalize("NFKC", text))


NAME_START = ["a", "Z", "_", "é", "ÿ", "λ", "中", "𐐀", "𝑥", "ſ"]
identifiers = st.tuples(st.sampled_from(NAME_START), st.text(st.sampled_from(NAME_START + ["0", "9"]),
                                                             max_size=5)).map("".join).filter(is_name)
dotted = st.lists(identifiers, min_size=1, max_size=3).map(".".join)
separators = st.tuples(st.sampled_from(["", " ", "  ", "\t"]), st.sampled_from(["", " ", "\t"])).map(
    lambda blanks: blanks[0] + "," + blanks[1])


@st.composite
def from_lines(draw):
    source = draw(dotted)
    parts = draw(st.lists(st.one_of(identifiers, st.tuples(identifiers, identifiers).map(" as ".join)),
                          min_size=1, max_size=8))
    names = sorted({part for part in parts if " " not in part})
    listed = draw(st.lists(st.sampled_from(names), unique=True)) if names else []
    modules_of = {name: draw(identifiers) for name in listed}
    text = draw(st.sampled_from(["", " "]))
    for index, part in enumerate(parts):
        text += (draw(separators) if index else "") + part
    trailing = draw(st.booleans())
    line = f"from {source} import {text}" + ("," if trailing else "")
    return draw(dotted), line, source, parts, modules_of, trailing


def imported(line):
    """(module, name, alias) for each name that a from-line imports."""
    tree = ast.parse(line.rstrip(","))
    (statement,) = tree.body
    return [(statement.module, alias.name, alias.asname) for alias in statement.names]


def normalized(text):
    return unicodedata.normalize("NFKC", text) if text is not None else None


@given(from_lines())
def test_a_rewritten_from_line_still_imports_every_name(case):
    package_name, line, source, parts, modules_of, trailing = case
    module_list = [[module, name] for name, module in modules_of.items()]
    output = imports(package_name, module_list, line).split("\n")

    listed_parts = [part for part in parts if part in modules_of]
    if not listed_parts:
        assert output == [line]
        return
    rewritten, reduced = output[:len(listed_parts)], output[len(listed_parts):]
    # Each listed name comes from its own module of the package, in the
    # order of the line, once per occurrence.
    assert [imported(text) for text in rewritten] == [
        [(normalized(f"{package_name}.{modules_of[part]}"), normalized(part), None)] for part in listed_parts
    ]
    # The others are still imported from where they were, as they stood.
    unlisted = [part for part in parts if part not in modules_of]
    if not unlisted:
        assert reduced == []
        return
    (reduced_line,) = reduced
    expected = []
    for part in unlisted:
        name, _, alias = part.partition(" as ")
        expected.append((normalized(source), normalized(name), normalized(alias or None)))
    assert imported(reduced_line) == expected
    assert reduced_line.endswith(",") == trailing


@given(package_names, module_lists, codes)
def test_imports_follow_the_oracle(package_name, module_list, code):
    assert imports(package_name, module_list, code) == oracle.quendify_python_imports(package_name, module_list, code)


# --- Module-list checking -------------------------------------------------

COMPONENTS = st.one_of(st.sampled_from(["py", "main", "", "my_widget", "Widget", "λ_x", "𐐀"]), fragments)
module_names = st.lists(COMPONENTS, min_size=1, max_size=4).map(".".join)


def short_name(module_name):
    parts = module_name.split(".")
    if len(parts) <= 1:
        return module_name
    return parts[-2] if parts[-1] == "py" else parts[-1]


def matching_class(module_name):
    """Class names that match the module's short name (and some that may not)."""
    key = short_name(module_name).replace("_", "")
    return st.one_of(st.just(key), st.just(key.upper()), st.just(key.title()), fragments)


pairs = module_names.flatmap(lambda module: matching_class(module).map(lambda name: [module, name]))
odd_items = st.one_of(pairs.map(tuple), st.lists(fragments, min_size=1, max_size=3),
                      st.text(characters, min_size=2, max_size=2))
values = st.lists(st.one_of(pairs, pairs, pairs, odd_items), max_size=8)

NOT_A_LIST = modules(())
WRONG_LENGTH = modules([[]])
NAMES_DIFFER = modules([["widget", "Button"]])


def keys_match(module_name, class_name):
    return module_name.replace("_", "").lower() == class_name.lower()


@given(values)
def test_module_pairs_come_out_fresh_and_shortened(value):
    snapshot = [(item, list(item)) for item in value]
    result = modules(value)
    assert [(item, list(item)) for item in value] == snapshot

    if result is WRONG_LENGTH:
        assert any(len(item) != 2 for item in value)
        return
    if result is NAMES_DIFFER:
        assert any(len(item) == 2 and not keys_match(short_name(item[0]), item[1]) for item in value)
        return
    output, message = result
    assert message == "" and type(output) is list
    kept = [item for item in value if short_name(item[0]) != "main"]
    assert len(output) == len(kept)
    for pair, item in zip(output, kept):
        assert type(pair) is list and len(pair) == 2
        assert all(pair is not other for other in value)
        assert pair[0] == short_name(item[0])
        assert pair[1] is item[1]
        assert keys_match(pair[0], pair[1])
    assert modules(value) is not result


def test_the_refusals_are_the_module_constants():
    assert NOT_A_LIST == ("", "Value must be a List")
    assert WRONG_LENGTH == ("", "Item must has two components: module name and class name")
    assert NAMES_DIFFER == ("", "Module Name Should have similar name as Class Name")


@given(values)
def test_modules_follow_the_oracle(value):
    assert modules(value) == oracle.quendify_python_modules(value)


# --- Requirement cleaning -------------------------------------------------

REQUIREMENT_WORDS = [
    "requests", "pandas", "json", "os", "xml", "Ünïcode", "包", "𐐀pkg", "[socks]", "[a,b]", "==", ">=", "<=",
    "~=", "!=", "<", ">", "===", "(", ")", "1.0", "2.31.0", "; ", ";", " ; python_version >= '3.9'",
    " ; sys_platform == 'win32'", "# pinned a=b", "#", "-r base.txt", "-e ./pkg", "--hash=sha256:abc",
    "--index-url=https://example.org/simple", " @ ", "@", "https://example.org/pkg.whl?x=1", "://",
    "git+https://example.org/repo.git#egg=pkg", "./vendor", "/abs/path", "~/home", ".", "\\", " \\\n",
]
requirement_texts = texts(REQUIREMENT_WORDS)


def output_lines(payload):
    return payload.split("\n") if payload else []


def kept_as_is(line):
    return line.startswith(("#", "-"))


# An inline comment: a "#" after a blank, to the end of the line.
INLINE_COMMENT = re.compile(r"\s#.*$")


def requirement_part(line):
    """The requirement of a cleaned line, without its marker and comment."""
    return INLINE_COMMENT.sub("", line).split(";", 1)[0]


def is_direct_reference(requirement):
    return "@" in requirement or "://" in requirement or requirement.startswith((".", "/", "~"))


@given(requirement_texts)
def test_cleaned_requirements_keep_no_blank_line_pin_or_standard_module(value):
    payload, message = requirements(value)
    assert message == "" and type(payload) is str
    lines = output_lines(payload)
    assert len(lines) <= len(value.splitlines())
    for line in lines:
        assert line and line == line.strip(), repr(line)
        if kept_as_is(line):
            continue
        requirement = requirement_part(line)
        if not is_direct_reference(requirement):
            assert not any(sign in requirement for sign in oracle.VERSION_OPERATORS), repr(line)
        words = requirement.split("[", 1)[0].split()
        assert not words or words[0] not in quendify.std_modules, repr(line)


@given(requirement_texts)
def test_cleaning_twice_changes_nothing_more(value):
    payload, _ = requirements(value)
    # An output line that ends with a backslash (kept from a junk line, a
    # backslash followed by blanks, or one cut before a version operator)
    # would be read as continued by the next pass.
    assume(not any(line.endswith("\\") for line in output_lines(payload)))
    assert requirements(payload) == (payload, "")


@given(requirement_texts.filter(lambda value: "\\" not in value))
def test_each_requirement_line_is_cleaned_on_its_own(value):
    by_line = [requirements(line)[0] for line in value.strip().splitlines()]
    assert requirements(value)[0] == "\n".join(cleaned for cleaned in by_line if cleaned)


@given(requirement_texts)
def test_requirements_follow_the_oracle(value):
    oracle.std_modules = quendify.std_modules
    assert requirements(value) == oracle.quendify_python_requirements(value)
