"""Every form of from-import statement, rewritten with its layout and
comments, or left as it is where it cannot be; with an explicit module list
(by name) and with a package map (per import, relative imports resolved)."""

import os

import pytest

from quendify_cli import import_statement, python_source
from quendify_cli.import_targets import ByMap, ByName
from quendify_cli.python_source import ImportsJob

PAIRS = [["shapes", "Circle"], ["tools", "Ruler"]]


def rewritten(source, targets=None, path=None):
    result = ImportsJob(targets or ByName("app", PAIRS)).rewrite(source.encode("utf-8"), path)
    return source if result is None else result[1]


# (id, source, what it becomes; None: left as it is)
FORMS = [
    ("one line", "from g import Circle, Square\n", "from app.shapes import Circle\nfrom g import Square\n"),
    ("every name moves, in the sorters' order, the trailing comment on every line",
     "from g import Ruler, Circle  # noqa: F401\n",
     "from app.shapes import Circle  # noqa: F401\nfrom app.tools import Ruler  # noqa: F401\n"),
    ("parenthesised, one name a line, comments stay with their names",
     "from g import (\n    Circle,  # the round one\n    Square,  # type: ignore\n    Triangle,\n)\n",
     "from app.shapes import Circle  # the round one\n"
     "from g import (\n    Square,  # type: ignore\n    Triangle,\n)\n"),
    ("parenthesised, the last name moves, its comma and line break kept",
     "from g import (\n    Square,  # s\n    Circle,  # c\n)\n",
     "from app.shapes import Circle  # c\nfrom g import (\n    Square,  # s\n)\n"),
    ("parenthesised, the last name without a comma moves",
     "from g import (\n    Square,  # s\n    Circle  # c\n)\n",
     "from app.shapes import Circle  # c\nfrom g import (\n    Square  # s\n)\n"),
    ("parenthesised on one line", "from g import (Square, Circle)\n",
     "from app.shapes import Circle\nfrom g import (Square)\n"),
    ("a comment after the parenthesis is the statement's",
     "from g import (  # noqa: F401\n    Circle,\n    Square,\n)\n",
     "from app.shapes import Circle  # noqa: F401\nfrom g import (  # noqa: F401\n    Square,\n)\n"),
    ("comment lines before a name that moves go to the next name",
     "from g import (\n    Square,\n    Circle,\n    # below\n    Triangle,\n)\n",
     "from app.shapes import Circle\nfrom g import (\n    Square,\n    # below\n    Triangle,\n)\n"),
    ("every name moves, from parentheses", "from g import (\n    Circle,\n    Ruler,\n)  # pragma: no cover\n",
     "from app.shapes import Circle  # pragma: no cover\nfrom app.tools import Ruler  # pragma: no cover\n"),
    ("continued by a backslash", "from g import Square, \\\n    Circle\n",
     "from app.shapes import Circle\nfrom g import Square\n"),
    ("indented, the new lines take its indentation",
     "try:\n\tfrom g import Circle, Square\nexcept ImportError:\n    pass\n",
     "try:\n\tfrom app.shapes import Circle\n\tfrom g import Square\nexcept ImportError:\n    pass\n"),
    ("indented and parenthesised",
     "def f():\n    from g import (\n        Circle as C,\n        Square,\n    )\n",
     "def f():\n    from app.shapes import Circle as C\n    from g import (\n        Square,\n    )\n"),
    ("aliased", "from g import Circle as C, Square as S\n", "from app.shapes import Circle as C\nfrom g import Square as S\n"),
    ("names that move to one module go together", "from g import Circle, Circle as C, Square, Circle\n",
     "from app.shapes import Circle, Circle as C\nfrom g import Square\n"),
    ("CRLF, over several lines", "x = 1\r\nfrom g import (\r\n    Square,\r\n    Circle,\r\n)\r\n",
     "x = 1\r\nfrom app.shapes import Circle\r\nfrom g import (\r\n    Square,\r\n)\r\n"),
    ("over several lines ended by lone CRs", "from g import (\r    Square,\r    Circle,\r)\r",
     "from app.shapes import Circle\rfrom g import (\r    Square,\r)\r"),
    ("a relative import, by name: absolute, as the rewriter writes it", "from . import Circle\n",
     "from app.shapes import Circle\n"),
    # Left as they are.
    ("already from its module: not split", "from app.shapes import Circle, Square\n", None),
    ("two statements on one line", "from g import Circle, Square; x = 1\n", None),
    ("after another statement on its line", "x = 1; from g import Circle\n", None),
    ("star import", "from g import *\n", None),
    ("a comment line that would be lost", "from g import (\n    # shapes\n    Circle,\n    Ruler,\n)\n", None),
    ("in a docstring", '"""\nfrom g import Circle\n"""\n', None),
    ("inside brackets", "x = [\n    from_g\n]\ny = (\nfrom g import Circle)\n", None),
    ("the word, not the keyword", "fromage = 1\n", None),
    ("a form feed in its indentation", "\x0cfrom g import Circle, Square\n", None),
    ("names in a comment are not imported", "from g import Square  # , Circle\n", None),
    ("skipped on its line", "from g import Circle, Square  # quendify: skip\n", None),
    ("skipped inside its parentheses", "from g import (\n    Circle,  # quendify: skip\n    Square,\n)\n", None),
    ("the whole file skipped", "# quendify: skip-file\nfrom g import Circle\n", None),
]


@pytest.mark.parametrize("source, expected", [pytest.param(*row[1:], id=row[0]) for row in FORMS])
def test_every_form_of_statement(source, expected):
    assert rewritten(source) == (source if expected is None else expected)


# Where the statements made go among the others of their block.
PLACES = [
    ("a sorted block: where the sorters put them",
     "from app.aa import A\nfrom app.zz import Z\nfrom g import Circle, Ruler\nfrom h import H\n",
     "from app.aa import A\nfrom app.shapes import Circle\nfrom app.tools import Ruler\nfrom app.zz import Z\n"
     "from h import H\n"),
    ("numbers by their value, case aside",
     "from app.Shape2 import X\nfrom app.shape10 import Y\nfrom g import Circle\n",
     "from app.Shape2 import X\nfrom app.shape10 import Y\nfrom app.shapes import Circle\n"),
    ("into a statement of the same module, as the sorters combine them",
     "from app.shapes import Arc, Square\nfrom g import Circle, Ruler\nfrom h import H\n",
     "from app.shapes import Arc, Circle, Square\nfrom app.tools import Ruler\nfrom h import H\n"),
    ("into a statement in parentheses",
     "from app.shapes import (\n    Arc,\n    Square,\n)\nfrom g import Circle, Ruler\n",
     "from app.shapes import (\n    Arc,\n    Circle,\n    Square,\n)\nfrom app.tools import Ruler\n"),
    ("not into one with comments among its names, nor with another comment",
     "from app.shapes import (\n    Arc,  # a\n    Square,\n)\nfrom app.tools import Tee\nfrom g import Circle, Ruler  # c\n",
     "from app.shapes import (\n    Arc,  # a\n    Square,\n)\nfrom app.shapes import Circle  # c\n"
     "from app.tools import Ruler  # c\nfrom app.tools import Tee\n"),
    ("names of one module from two statements",
     "from g import Circle, X\nfrom h import Circle, Y\n",
     "from app.shapes import Circle\nfrom g import X\nfrom h import Y\n"),
    ("after a statement of the same module (force-single-line)",
     "from app.shapes import Arc\nfrom app.shapes import Square\nfrom g import Circle\n",
     "from app.shapes import Arc\nfrom app.shapes import Circle\nfrom app.shapes import Square\n"),
    ("force-single-line with order-by-type = false: by name alone",
     "from app.shapes import Arc\nfrom app.shapes import iter_arcs\nfrom app.shapes import Square\nfrom g import Circle\n",
     "from app.shapes import Arc\nfrom app.shapes import Circle\nfrom app.shapes import iter_arcs\n"
     "from app.shapes import Square\n"),
    ("a block out of order: in place", "from g import Circle\nfrom app.zz import Z\n",
     "from app.shapes import Circle\nfrom app.zz import Z\n"),
    ("a blank line ends a block", "from app.zz import Z\n\nfrom g import Circle\n",
     "from app.zz import Z\n\nfrom app.shapes import Circle\n"),
    ("the last line of the file without an end", "from g import Circle\nfrom h import H",
     "from app.shapes import Circle\nfrom h import H"),
    ("the block's last statement moves up", "from app.zz import Z\nfrom g import Circle",
     "from app.shapes import Circle\nfrom app.zz import Z"),
    ("indented blocks apart from the others",
     "from app.zz import Z\nif x:\n    from g import Circle\n",
     "from app.zz import Z\nif x:\n    from app.shapes import Circle\n"),
]


@pytest.mark.parametrize("source, expected", [pytest.param(*row[1:], id=row[0]) for row in PLACES])
def test_where_the_new_statements_go(source, expected):
    assert rewritten(source) == expected


def test_the_skip_comment_spares_only_its_statement():
    source = "from g import Circle  # quendify: skip\nfrom g import Circle\n"
    assert rewritten(source) == "from g import Circle  # quendify: skip\nfrom app.shapes import Circle\n"


@pytest.mark.parametrize("text, level, module, names", [
    ("from .. shapes . circle import (Circle as C,)", 2, "shapes.circle", [("Circle", "C")]),
    ("from .import Circle", 1, "", [("Circle", None)]),
    ("from \\\n  g import \\\n  Circle", 0, "g", [("Circle", None)]),
    ("from caf\u00e9 import Circle", 0, "caf\u00e9", [("Circle", None)]),
])
def test_reading_a_statement(text, level, module, names):
    statement = import_statement.read(text.encode("utf-8"), 0)
    assert (statement.level, statement.module, statement.names) == (level, module, names)


@pytest.mark.parametrize("text", ["from g import Circle,", "from g import (Circle", "from g import as",
                                  "from g import Circle as", "from g.if import Circle", "from import Circle",
                                  "from g import Circle Square", "from g import (*)"])
def test_what_is_not_a_statement_is_not_read(text):
    assert import_statement.read(text.encode("utf-8"), 0) is None


class FakeMap:
    """What the package map says (package_map.PackageMap's interface), from a table."""

    package = "geo"
    failures = []

    def __init__(self, folder, origins):
        self.folder = folder
        self.origins = origins

    def module_of_file(self, path):
        relative = os.path.relpath(path, self.folder)
        if relative.startswith(".."):
            return None
        parts = relative[:-len(".py")].split(os.sep)
        if parts[-1] == "__init__":
            parts.pop()
        return ".".join(["geo", *parts])

    def origin(self, module, name):
        return self.origins.get((module, name))


ORIGINS = {("geo", "Circle"): "geo.shapes.circle", ("geo.shapes", "Circle"): "geo.shapes.circle",
           ("geo.shapes.circle", "Circle"): "geo.shapes.circle", ("geo.tools", "Ruler"): "geo.tools.ruler"}

# (id, the file, relative to the package's parent folder, its source, what it becomes)
BY_MAP = [
    ("absolute, from outside the package", "app.py", "from geo import Circle, Square\n",
     "from geo import Square\nfrom geo.shapes.circle import Circle\n"),
    ("relative stays relative", "geo/view.py", "from .shapes import Circle\n", "from .shapes.circle import Circle\n"),
    ("relative from a subpackage", "geo/tools/draw.py", "from ..shapes import (\n    Circle,\n)\n",
     "from ..shapes.circle import Circle\n"),
    ("relative from an __init__", "geo/shapes/__init__.py", "from . import Circle as C\n",
     "from .circle import Circle as C\n"),
    ("the name into a sibling", "geo/tools/__init__.py", "from .. import Circle\nfrom . import Ruler\n",
     "from ..shapes.circle import Circle\nfrom .ruler import Ruler\n"),
    ("already from its defining module", "geo/shapes/__init__.py", "from .circle import Circle\n", None),
    ("a name the map does not know", "app.py", "from geo.shapes import Square, Triangle\n", None),
    ("another package", "app.py", "from other import Circle\n", None),
    ("a relative import in a file outside the package", "app.py", "from .geo import Circle\n", None),
    ("a relative import beyond the package", "geo/view.py", "from .. import Circle\n", None),
]


@pytest.mark.parametrize("path, source, expected", [pytest.param(*row[1:], id=row[0]) for row in BY_MAP])
def test_with_the_package_map(tmp_path, path, source, expected):
    targets = ByMap(FakeMap(str(tmp_path / "geo"), ORIGINS))
    assert rewritten(source, targets, str(tmp_path / path)) == (source if expected is None else expected)


def test_one_job_for_files_in_different_places(tmp_path):
    job = ImportsJob(ByMap(FakeMap(str(tmp_path / "geo"), ORIGINS)))
    sources = [b"from .shapes import Circle\n", b"from .shapes import Circle\n", b"from ..shapes import Circle\n"]
    paths = [str(tmp_path / "geo" / "view.py"), str(tmp_path / "app.py"), str(tmp_path / "geo" / "tools" / "x.py")]
    results = job.rewrite_many(sources, paths=paths)
    assert [None if result is None else result[1] for result in results] == [
        "from .shapes.circle import Circle\n", None, "from ..shapes.circle import Circle\n"]


def test_check_agrees_with_the_rewrite():
    # A statement the engine would change but whose comments cannot be kept
    # is no change for --check either.
    lost = b"from g import (\n    # shapes\n    Circle,\n)\n"
    assert python_source.rewrite_many([lost], ByName("app", PAIRS), content=False) == [None]
