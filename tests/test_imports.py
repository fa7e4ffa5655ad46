"""quendify_python_imports: rewriting the from-lines of a source text.

IMPORT_CASES holds (id, package_name, module_list, code, expected) rows;
`expected` is the returned text, or (exception type, text) for a call that
raises (a text of None: any text). Every row builds its own arguments when
it runs, so the table can be run again and again.
"""

import ast
import copy
import functools
import pathlib
import sysconfig
import tokenize

import pytest

import quendify
from quendify_cli.rules import LINE_BOUNDARIES
from from_imports import from_imports, imported_names
from leakcheck import fresh
from oddities import Boom, Str, Unhashable, raising, returning

rewrite = quendify.quendify_python_imports

PAIRS = [["shapes", "Circle"], ["shape_tools", "Ruler"]]


class Pairs:
    """An iterable of module pairs that is not a list."""

    def __init__(self, *pairs):
        self.pairs = pairs

    def __iter__(self):
        return iter(self.pairs)


class Formatted:
    """A package name with its own format: shows the format specifier it gets."""

    def __format__(self, format_spec):
        return f"formatted[{format_spec}]"


class StrWithFormat(str):
    def __format__(self, format_spec):
        return "own-format"


class BadFormat:
    def __format__(self, format_spec):
        return 5


class Line:
    """A line that is not a str: startswith says no, so it reaches the join."""

    def startswith(self, prefix):
        return False


def lines(*items):
    """A code object whose splitlines returns `items`."""
    return returning("splitlines", list(items))("ignored")


def line_splitting_to(parts):
    """A from-line whose split returns `parts`, whatever the separator."""
    return returning("split", parts)("from geometry import Circle")


def unhashable_import_object():
    """An imported part whose one name strips to a list."""
    name = returning("strip", ["Circle"])(" Circle")
    return returning("split", [name])(" Circle")


IMPORT_CASES = [
    # The rewriting table, with package "app" and the pairs above.
    ("two-listed", "app", PAIRS, "from geometry import Circle, Ruler",
     "from app.shapes import Circle\nfrom app.shape_tools import Ruler"),
    ("unlisted-kept-on-reduced-line", "app", PAIRS, "from geometry import Circle, Square",
     "from app.shapes import Circle\nfrom geometry import Square"),
    ("none-listed", "app", PAIRS, "from geometry import Square", "from geometry import Square"),
    ("plain-import", "app", PAIRS, "import math", "import math"),
    ("indented", "app", PAIRS, "    from geometry import Circle", "    from geometry import Circle"),
    ("parenthesised", "app", PAIRS, "from geometry import (Circle, Ruler)", "from geometry import (Circle, Ruler)"),
    ("alias", "app", PAIRS, "from geometry import Circle as C", "from geometry import Circle as C"),
    # Texts and line boundaries.
    ("empty", "app", PAIRS, "", ""),
    ("trailing-newline", "app", PAIRS, "from geometry import Circle\n", "from app.shapes import Circle"),
    ("crlf", "app", PAIRS, "x = 1\r\nfrom geometry import Circle\r\ny = 2\r\n",
     "x = 1\nfrom app.shapes import Circle\ny = 2"),
    ("every-boundary", "app", PAIRS, "a\rb\x0bc\x0cd\x1ce\x1df\x1eg\x85h\u2028i\u2029j\n",
     "a\nb\nc\nd\ne\nf\ng\nh\ni\nj"),
    ("blank-lines", "app", PAIRS, "\n\nfrom geometry import Ruler\n\n\nx = 1",
     "\n\nfrom app.shape_tools import Ruler\n\n\nx = 1"),
    ("several-lines", "app", PAIRS,
     "import os\nfrom geometry import Circle\nfrom tools import Ruler, Pen\nprint(Circle)",
     "import os\nfrom app.shapes import Circle\nfrom app.shape_tools import Ruler\nfrom tools import Pen\n"
     "print(Circle)"),
    # The module list.
    ("later-pair-wins", "app", [["first", "Circle"], ["second", "Circle"]], "from geometry import Circle",
     "from app.second import Circle"),
    ("empty-list", "app", [], "from geometry import Circle", "from geometry import Circle"),
    ("tuple-pairs", "app", Pairs(("shapes", "Circle")), "from geometry import Circle", "from app.shapes import Circle"),
    ("longer-pair", "app", [["shapes", "Circle", "extra"]], "from geometry import Circle",
     "from app.shapes import Circle"),
    ("case-sensitive", "app", PAIRS, "from geometry import circle", "from geometry import circle"),
    # Lines left as they are.
    ("spacing-kept", "app", PAIRS, "from   geometry   import   Square ,Triangle  ",
     "from   geometry   import   Square ,Triangle  "),
    ("statement-after", "app", PAIRS, "from geometry import Circle; x = 1", "from geometry import Circle; x = 1"),
    ("from-alone", "app", PAIRS, "from", "from"),
    ("from-word-assignment", "app", PAIRS, "fromage = 1", "fromage = 1"),
    ("from-word-call", "app", PAIRS, "from_date = today()", "from_date = today()"),
    ("from-without-names", "app", PAIRS, "from geometry import", "from geometry import"),
    ("from-import-blank", "app", PAIRS, "from geometry import ", "from geometry import "),
    ("docstring-from", "app", PAIRS, '"""\nfrom\n"""', '"""\nfrom\n"""'),
    ("import-after-names", "app", PAIRS, "from geometry import Circle import Ruler",
     "from geometry import Circle import Ruler"),
    # The keyword is found with a blank on each side, not inside a word.
    ("import-inside-module-path", "app", PAIRS, "from app.importers import Circle, Reader",
     "from app.shapes import Circle\nfrom app.importers import Reader"),
    ("module-named-important", "app", PAIRS, "from important import Circle", "from app.shapes import Circle"),
    ("import-inside-name", "app", [["shapes", "Circle"], ["imports", "Importer"]],
     "from geometry import Importer, Circle",
     "from app.imports import Importer\nfrom app.shapes import Circle"),
    # ...and only without that form at the bare word.
    ("tab-before-import", "app", PAIRS, "from geometry\timport Circle, Square",
     "from app.shapes import Circle\nfrom geometry import Square"),
    ("no-blank-after-import", "app", PAIRS, "from geometry import(Circle, Ruler)",
     "from geometry import(Circle, Ruler)"),
    # The line reduced to its unlisted names.
    ("parenthesised-list-goes-on", "app", PAIRS, "from errors import (BaseError, Circle,",
     "from app.shapes import Circle\nfrom errors import (BaseError,"),
    ("trailing-comma-kept", "app", PAIRS, "from geometry import Circle, Square,",
     "from app.shapes import Circle\nfrom geometry import Square,"),
    ("trailing-comma-nothing-left", "app", PAIRS, "from geometry import Circle,", "from app.shapes import Circle"),
    ("all-listed-no-reduced-line", "app", PAIRS, "from geometry import Ruler, Circle",
     "from app.shape_tools import Ruler\nfrom app.shapes import Circle"),
    ("inner-empty-parts-dropped", "app", PAIRS, "from geometry import Circle,, Square, ,Triangle",
     "from app.shapes import Circle\nfrom geometry import Square, Triangle"),
    ("spacing-normalised", "app", PAIRS, "from geometry  import  Square ,  Circle ,Triangle",
     "from app.shapes import Circle\nfrom geometry import Square, Triangle"),
    ("comment-kept", "app", PAIRS, "from geometry import Square, Circle, Triangle  # shapes",
     "from app.shapes import Circle\nfrom geometry import Square, Triangle  # shapes"),
    ("alias-kept", "app", PAIRS, "from geometry import Circle as C, Ruler",
     "from app.shape_tools import Ruler\nfrom geometry import Circle as C"),
    ("open-parenthesis-part-kept", "app", PAIRS, "from geometry import (Square, Circle, Ruler)",
     "from app.shapes import Circle\nfrom geometry import (Square, Ruler)"),
    ("relative", "app", PAIRS, "from . import Circle, Square", "from app.shapes import Circle\nfrom . import Square"),
    ("name-twice", "app", PAIRS, "from geometry import Circle, Circle",
     "from app.shapes import Circle\nfrom app.shapes import Circle"),
    # Values are formatted as format() does, with an empty format specifier.
    ("package-none", None, PAIRS, "from geometry import Circle", "from None.shapes import Circle"),
    ("package-int", 3, PAIRS, "from geometry import Circle", "from 3.shapes import Circle"),
    ("package-own-format", Formatted(), PAIRS, "from geometry import Circle", "from formatted[].shapes import Circle"),
    ("package-str-subclass-format", StrWithFormat("app"), PAIRS, "from geometry import Circle",
     "from own-format.shapes import Circle"),
    ("module-name-int", "app", [[7, "Circle"]], "from geometry import Circle", "from app.7 import Circle"),
    ("package-bad-format", BadFormat(), PAIRS, "from geometry import Circle",
     (TypeError, "__format__ must return a str, not int")),
    ("package-unused-not-formatted", BadFormat(), PAIRS, "from geometry import Square", "from geometry import Square"),
    # Odd objects: the errors of the generic operations, in order.
    ("code-int", "app", PAIRS, 5, (AttributeError, "'int' object has no attribute 'splitlines'")),
    ("code-none", "app", PAIRS, None, (AttributeError, "'NoneType' object has no attribute 'splitlines'")),
    ("code-before-module-list", "app", 5, 5,
     (AttributeError, "'int' object has no attribute 'splitlines'")),
    ("splitlines-raises", "app", PAIRS, raising("splitlines")("x"), (Boom, "splitlines")),
    ("module-list-int", "app", 5, "from geometry import Circle", (TypeError, "'int' object is not iterable")),
    ("module-list-none", "app", None, "x", (TypeError, "'NoneType' object is not iterable")),
    ("module-list-before-lines", "app", 5, lines(1), (TypeError, "'int' object is not iterable")),
    ("module-list-before-empty-code", "app", [["shapes"]], "", (IndexError, "list index out of range")),
    ("short-pair", "app", [["shapes", "Circle"], ["shapes"]], "x", (IndexError, "list index out of range")),
    ("empty-pair", "app", [[]], "x", (IndexError, "list index out of range")),
    ("short-tuple-pair", "app", Pairs(("shapes",)), "x", (IndexError, "tuple index out of range")),
    ("class-name-read-first", "app", [{}], "x", (KeyError, "1")),
    ("module-name-read-second", "app", [{1: "Circle"}], "x", (KeyError, "0")),
    ("pair-not-subscriptable", "app", [5], "x", (TypeError, "'int' object is not subscriptable")),
    ("class-name-list", "app", [["shapes", ["Circle"]]], "x", (TypeError, "unhashable type: 'list'")),
    ("class-name-unhashable-str", "app", [["shapes", Unhashable("Circle")]], "x",
     (TypeError, "unhashable type: 'Unhashable'")),
    ("splitlines-not-iterable", "app", PAIRS, returning("splitlines", 5)("x"),
     (TypeError, "'int' object is not iterable")),
    ("line-int", "app", PAIRS, lines("x = 1", 1), (AttributeError, "'int' object has no attribute 'startswith'")),
    ("line-bytes", "app", PAIRS, lines(b"from geometry import Circle"),
     (TypeError, "startswith first arg must be bytes or a tuple of bytes, not str")),
    ("line-not-str-at-join", "app", PAIRS, lines("x", Line()),
     (TypeError, "sequence item 1: expected str instance, Line found")),
    ("line-startswith-raises", "app", PAIRS, lines(raising("startswith")("from x import y")), (Boom, "startswith")),
    ("line-split-raises", "app", PAIRS, lines(raising("split")("from x import y")), (Boom, "split")),
    ("line-split-three-parts", "app", PAIRS, lines(line_splitting_to(["a", "b", "c"])),
     (ValueError, "too many values to unpack (expected 2)")),
    ("line-split-not-iterable", "app", PAIRS, lines(line_splitting_to(5)),
     (TypeError, "cannot unpack non-iterable int object")),
    ("line-split-nothing", "app", PAIRS, lines(line_splitting_to([])), "from geometry import Circle"),
    ("line-split-one-part", "app", PAIRS, lines(line_splitting_to(["from geometry"])), "from geometry import Circle"),
    ("obj-unhashable", "app", PAIRS, lines(line_splitting_to(["from geometry", unhashable_import_object()])),
     (TypeError, "unhashable type: 'list'")),
    ("str-subclass-lines", "app", PAIRS, lines(Str("from geometry import Circle, Square"), Str("x")),
     "from app.shapes import Circle\nfrom geometry import Square\nx"),
]


def _arguments(package_name, module_list, code):
    # Fresh copies of the arguments, so that no run sees another's leftovers
    # and a reference the rewriter keeps on one shows as a leak.
    return fresh(package_name), fresh(module_list), fresh(code)


@pytest.mark.leakcheck
@pytest.mark.parametrize("package_name, module_list, code, expected",
                         [pytest.param(*row[1:], id=row[0]) for row in IMPORT_CASES])
def test_rewrite(package_name, module_list, code, expected):
    package_name, module_list, code = _arguments(package_name, module_list, code)
    module_list_before = copy.deepcopy(module_list) if type(module_list) is list else None
    if isinstance(expected, tuple):
        exception, text = expected
        with pytest.raises(exception) as raised:
            rewrite(package_name, module_list, code)
        if text is not None:
            assert str(raised.value) == text
    else:
        result = rewrite(package_name, module_list, code)
        assert type(result) is str
        assert result == expected
    # Arguments are never modified.
    if module_list_before is not None:
        assert module_list == module_list_before


def _plain(row):
    _, package_name, module_list, code, expected = row
    return (type(package_name) is str and type(code) is str and type(expected) is str
            and type(module_list) is list and all(type(pair) is list for pair in module_list))


@pytest.mark.leakcheck
@pytest.mark.parametrize("package_name, module_list, code, expected",
                         [pytest.param(*row[1:], id=row[0]) for row in IMPORT_CASES if _plain(row)])
def test_rewrite_generic_inputs(package_name, module_list, code, expected):
    # The same rows through subclasses and other iterables, which take the
    # generic operations, give the same text.
    pairs = Pairs(*(tuple(Str(part) for part in pair) for pair in module_list))
    assert rewrite(Str(package_name), pairs, Str(code)) == expected


def test_arguments_are_not_modified():
    module_list = [["shapes", "Circle"], ["shapes", "Circle"], ["shape_tools", "Ruler"]]
    pairs = list(module_list)
    code = Str("from geometry import Circle, Ruler, Square\n")
    result = rewrite("app", module_list, code)
    assert result == "from app.shapes import Circle\nfrom app.shape_tools import Ruler\nfrom geometry import Square"
    assert module_list == [["shapes", "Circle"], ["shapes", "Circle"], ["shape_tools", "Ruler"]]
    assert all(a is b for a, b in zip(module_list, pairs))
    assert code == "from geometry import Circle, Ruler, Square\n"


def test_keywords_bind_by_name():
    assert rewrite(code="from geometry import Circle", module_list=PAIRS, package_name="app") == \
        "from app.shapes import Circle"


# Real code: files of the interpreter's own library (its test suites left
# out), every one with a from-line at the start of a line, every second of
# them in path order. Each is rewritten with a module list made of the names
# its from-lines import (all of them, and every second one, so that reduced
# lines occur too); the result must parse and import every name the file
# imported before.

LIBRARY = pathlib.Path(sysconfig.get_paths()["stdlib"])
TEST_DIRECTORIES = {"site-packages", "test", "tests", "idle_test"}
CORPUS_SIZE = 200


def _read(path):
    with tokenize.open(path) as source:
        return source.read()


def _corpus():
    candidates = []
    for path in sorted(LIBRARY.rglob("*.py")):
        if TEST_DIRECTORIES & set(path.relative_to(LIBRARY).parts):
            continue
        try:
            text = _read(path)
        except (SyntaxError, UnicodeDecodeError):
            continue
        if any(line.startswith("from") for line in text.splitlines()):
            candidates.append(path)
    # Every second file where the library has plenty (3.11 and 3.12), every
    # file where it has fewer (3.13, which no longer ships lib2to3 and the
    # old modules it retired), so that the corpus stays a few hundred files
    # on each version.
    step = max(1, len(candidates) // CORPUS_SIZE)
    return candidates[::step]


CORPUS = _corpus()


@functools.lru_cache(maxsize=None)
def _original(path):
    text = _read(path)
    return text, ast.parse(text)


# Every line boundary but "\n", which the result's lines are joined by.
ODD_BOUNDARIES = set(LINE_BOUNDARIES) - {"\n"}


def _join_changes_parse(text, tree):
    # The result's lines are the text's lines joined by "\n". Where a form
    # feed or a Unicode line separator stands inside a literal, that alone
    # changes the program, whatever the rewriter does: such files are
    # outside what this test can judge.
    if not ODD_BOUNDARIES & set(text):
        return False
    try:
        return ast.dump(ast.parse("\n".join(text.splitlines()))) != ast.dump(tree)
    except SyntaxError:
        return True


@pytest.mark.skipif(not CORPUS, reason="the interpreter's library sources are not at hand")
def test_corpus_is_a_few_hundred_files():
    assert len(CORPUS) >= CORPUS_SIZE


# Not leak-checked: a corpus of whole files, not a case table; its rounds
# would take minutes.
@pytest.mark.skipif(not CORPUS, reason="the interpreter's library sources are not at hand")
@pytest.mark.parametrize("every", [1, 2], ids=["all-names", "every-second-name"])
@pytest.mark.parametrize("path", CORPUS, ids=[str(path.relative_to(LIBRARY)) for path in CORPUS])
def test_rewritten_library_still_parses_and_imports(path, every):
    text, tree = _original(path)
    if _join_changes_parse(text, tree):
        pytest.skip("joining the lines alone changes this file's program")
    names = sorted({alias.name for statement in from_imports(tree) for alias in statement.names
                    if alias.name != "*"})
    module_list = [[f"moved_{name.lower()}", name] for name in names[::every]]
    result = rewrite("package", module_list, text)
    rewritten = ast.parse(result)
    assert imported_names(tree) <= imported_names(rewritten)
