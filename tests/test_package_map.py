"""The package map: where each name a module binds comes from, read from the source."""

import os
import pickle
import sysconfig
from importlib.machinery import EXTENSION_SUFFIXES
from pathlib import Path

import pytest

from console import write_files
from quendify_cli.package_map import PackageMap, _Builder

FIXTURES = Path(__file__).parent / "fixtures" / "packages"
STDLIB = Path(sysconfig.get_paths()["stdlib"])


def fixture_map(shape, package):
    return PackageMap.build(FIXTURES / shape / package)


# (fixture, package, module imported from, name, the module that defines its class or None)
ORIGINS = [
    # Two classes of one name: each import resolves to its own.
    ("two_classes", "wz", "wz", "Request", "wz.wrappers.request"),
    ("two_classes", "wz", "wz.wrappers", "Request", "wz.wrappers.request"),
    ("two_classes", "wz", "wz.wrappers.request", "Request", "wz.wrappers.request"),
    ("two_classes", "wz", "wz.sansio.request", "Request", "wz.sansio.request"),
    ("two_classes", "wz", "wz.wrappers.request", "_SansIORequest", None),  # bound under another name
    ("two_classes", "wz", "wz", "Response", "wz.wrappers.response"),
    ("two_classes", "wz", "wz.test", "Request", "wz.wrappers.request"),
    ("two_classes", "wz", "wz.test", "Response", "wz.wrappers.response"),
    ("two_classes", "wz", "wz.test", "SansIORequest", None),
    ("two_classes", "wz", "wz.test", "client", None),  # a function
    # Three deep, relative and absolute.
    ("chains", "deep", "deep", "Circle", "deep.outer.middle.circle"),
    ("chains", "deep", "deep.outer", "Circle", "deep.outer.middle.circle"),
    ("chains", "deep", "deep", "Square", "deep.square"),
    ("chains", "deep", "deep.outer.middle", "Square", "deep.square"),
    # Renamed on the way: known where it ends under the name asked for.
    ("aliases", "alias", "alias", "Block", None),
    ("aliases", "alias", "alias", "Square", "alias.square"),
    ("aliases", "alias", "alias.via", "Bar", None),
    ("aliases", "alias", "alias.plain", "Square", "alias.square"),
    ("aliases", "alias", "alias", "Circle", "alias.circle"),
    # Star imports.
    ("star", "stars", "stars", "Square", None),  # the star import may overwrite it
    ("star", "stars", "stars", "Triangle", None),  # bound by the star import alone
    ("star", "stars", "stars", "Circle", "stars.circle"),  # bound after it
    ("star", "stars", "stars.shapes", "Triangle", "stars.triangle"),
    # A module __getattr__ provides the name: bound nowhere.
    ("module_getattr", "lazy", "lazy", "Circle", None),
    ("module_getattr", "lazy", "lazy.circle", "Circle", "lazy.circle"),
    # try / except ImportError.
    ("try_import", "optional", "optional", "Parser", None),
    ("try_import", "optional", "optional", "Writer", "optional.writer"),
    # TYPE_CHECKING: its body is left out, its else: branch read.
    ("type_checking", "typed", "typed", "Circle", "typed.circle"),
    ("type_checking", "typed", "typed", "Square", None),
    ("type_checking", "typed", "typed", "Ruler", "typed.ruler"),
    ("type_checking", "typed", "typed.ruler", "Circle", None),
    # From another package, beside a class of the same name in this one.
    ("other_package", "worker", "worker", "Connection", None),
    ("other_package", "worker", "worker.consumer", "Connection", None),
    ("other_package", "worker", "worker", "Consumer", "worker.consumer"),
    ("other_package", "worker", "carrier", "Connection", None),  # not this package
    ("other_package", "carrier", "carrier", "Connection", "carrier.connection"),
    # Assigned, and bound twice.
    ("assigned", "assign", "assign", "Request", None),
    ("assigned", "assign", "assign", "_Request", None),
    ("assigned", "assign", "assign", "Response", None),
    ("assigned", "assign", "assign", "Circle", "assign.circle"),
    # A circular chain.
    ("circular", "loop", "loop.left", "Ring", None),
    ("circular", "loop", "loop.right", "Ring", None),
    ("circular", "loop", "loop", "Circle", "loop.circle"),
    # Modules as names, and a name that is also a submodule's.
    ("submodules", "names", "names", "shapes", None),
    ("submodules", "names", "names", "Shapes", "names.shapes"),  # a subpackage's own class
    ("submodules", "names", "names", "Circle", "names.shapes.circle"),
    ("submodules", "names", "names", "ruler", None),
    ("submodules", "names", "names.ruler", "ruler", "names.ruler"),
    # Not in the package, or not bound at all.
    ("two_classes", "wz", "wz.nowhere", "Request", None),
    ("two_classes", "wz", "wz", "Nothing", None),
]


@pytest.mark.parametrize("shape, package, module, name, expected", ORIGINS)
def test_origins_of_the_fixture_packages(shape, package, module, name, expected):
    assert fixture_map(shape, package).origin(module, name) == expected


def everything(folder):
    """The map with every module parsed as it is built."""
    return _Builder(str(folder), None, None, eager=True).build()


def same_answers(found, reference):
    """Whether the map `found`, asked about every name any module binds, answers
    as `reference` (parsed whole first) does; the questions asked in the
    order of the modules, then in reverse, as answers are kept."""
    questions = [(module, name) for module, bindings in sorted(reference.read.items()) if bindings
                 for name in bindings]
    answers = [reference.origin(*question) for question in questions]
    return [found.origin(*question) for question in questions] == answers and \
        [found.origin(*question) for question in reversed(questions)] == answers[::-1]


def built(tmp_path, files, package="pkg"):
    write_files(tmp_path / package, files)
    return PackageMap.build(tmp_path / package)


# (the package's files, module, name, expected): what makes a name unknown,
# and what does not.
SHAPES = [
    ({"__init__.py": "from .circle import Circle\n"}, "pkg", "Circle", "pkg.circle"),
    ({"__init__.py": "import sys\nif sys.version_info > (3,):\n    from .circle import Circle\n"}, "pkg", "Circle", None),
    ({"__init__.py": "with open(__file__):\n    from .circle import Circle\n"}, "pkg", "Circle", None),
    ({"__init__.py": "for _ in (1,):\n    from .circle import Circle\n"}, "pkg", "Circle", None),
    ({"__init__.py": "while True:\n    from .circle import Circle\n    break\n"}, "pkg", "Circle", None),
    ({"__init__.py": "match 1:\n    case 1:\n        from .circle import Circle\n"}, "pkg", "Circle", None),
    ({"__init__.py": "try:\n    pass\nfinally:\n    from .circle import Circle\n"}, "pkg", "Circle", None),
    ({"__init__.py": "import typing\nif typing.TYPE_CHECKING:\n    pass\nelse:\n    from .circle import Circle\n"},
     "pkg", "Circle", "pkg.circle"),
    ({"__init__.py": "if not TYPE_CHECKING:\n    from .circle import Circle\n"}, "pkg", "Circle", None),
    ({"__init__.py": "from .circle import Circle\nfrom .circle import Circle\n"}, "pkg", "Circle", None),
    ({"__init__.py": "from .circle import Circle\ndel Circle\n"}, "pkg", "Circle", None),
    ({"__init__.py": "from .circle import Circle\nCircle: type = Circle\n"}, "pkg", "Circle", None),
    ({"__init__.py": "from .circle import Circle\nCircle: type\n"}, "pkg", "Circle", "pkg.circle"),  # no value: no binding
    ({"__init__.py": "from .circle import Circle\n(Circle, x) = (1, 2)\n"}, "pkg", "Circle", None),
    ({"__init__.py": "from .circle import Circle\ndef Circle():\n    pass\n"}, "pkg", "Circle", None),
    ({"__init__.py": "from .circle import Circle\nimport Circle\n"}, "pkg", "Circle", None),
    ({"__init__.py": "from .circle import Circle\ntry:\n    pass\nexcept Exception as Circle:\n    pass\n"},
     "pkg", "Circle", None),
    # Changed by code other than a top-level statement.
    ({"__init__.py": "from .circle import Circle\ndef f():\n    global Circle\n    Circle = 1\n"}, "pkg", "Circle", None),
    ({"__init__.py": "from .circle import Circle\ndef f():\n    global x, \\\n        Circle\n"}, "pkg", "Circle", None),
    ({"__init__.py": "from .circle import Circle\nif (Circle := 1):\n    pass\n"}, "pkg", "Circle", None),
    ({"__init__.py": "from .circle import Circle\nvalues = [(Circle\n    := n) for n in (1,)]\n"}, "pkg", "Circle", None),
    ({"__init__.py": "from .circle import Circle\nglobals()['Circle'] = 1\n"}, "pkg", "Circle", None),
    ({"__init__.py": "from .circle import Circle\nglobals().update(Circle=1)\n"}, "pkg", "Circle", None),
    ({"__init__.py": "from .circle import Circle\n_install(globals())\n"}, "pkg", "Circle", None),
    ({"__init__.py": "from .circle import Circle\nNAMES = sorted(globals())\nX = globals().get('x')\n"},
     "pkg", "Circle", "pkg.circle"),  # only read
    ({"__init__.py": "from .circle import Circle\nexec('Circle = 1')\n"}, "pkg", "Circle", None),
    ({"__init__.py": "from .circle import Circle\nexec('y = 1', {})\n"}, "pkg", "Circle", "pkg.circle"),
    ({"__init__.py": "from .circle import Circle\nimport sys\nsys.modules[__name__] = object()\n"},
     "pkg", "Circle", None),
    ({"__init__.py": "from .circle import Circle\n", "other.py": "import sys\nsys.modules['pkg'].x = 1\n"},
     "pkg", "Circle", None),
    ({"__init__.py": "from .circle import Circle\n", "other.py": "import pkg\npkg.Circle = None\n"},
     "pkg", "Circle", None),
    ({"__init__.py": "from .circle import Circle\n", "other.py": "from . import circle\ncircle.Circle = None\n"},
     "pkg", "Circle", None),
    ({"__init__.py": "from .circle import Circle\n", "other.py": "import pkg\nsetattr(pkg, 'Circle', None)\n"},
     "pkg", "Circle", None),
    ({"__init__.py": "from .circle import Circle\n", "other.py": "class A:\n    def f(self):\n        setattr(self, 'Circle', 1)\n"},
     "pkg", "Circle", "pkg.circle"),
    # A namespace written as a dict: locals() at top level is globals(); a
    # module's __dict__, vars() of it, a frame's f_globals and a function's
    # __globals__ are its namespace.
    ({"__init__.py": "from .circle import Circle\nlocals()['Circle'] = None\n"}, "pkg", "Circle", None),
    ({"__init__.py": "from .circle import Circle\n", "other.py": "import pkg\nvars(pkg)['Circle'] = None\n"},
     "pkg", "Circle", None),
    ({"__init__.py": "from .circle import Circle\n", "other.py": "import pkg\npkg.__dict__.update(Circle=None)\n"},
     "pkg", "Circle", None),
    ({"__init__.py": "from .circle import Circle\n", "other.py": "import pkg\npkg.__dict__.update({'Circle': 1})\n"},
     "pkg", "Circle", None),
    ({"__init__.py": "import sys\nfrom .circle import Circle\nsys._getframe(0).f_globals['Circle'] = None\n"},
     "pkg", "Circle", None),
    ({"__init__.py": "from .circle import Circle\n", "other.py": "def f():\n    pass\nf.__globals__['Circle'] = 1\n"},
     "pkg", "Circle", None),
    # The name's text spelled by escapes, in strings side by side, or a
    # keyword apart from its "=", in a file that names the class as well.
    ({"__init__.py": "from .circle import Circle\n", "other.py": "import pkg\nCircle = 1\n"
      "pkg.__dict__['\\x43ircle'] = None\n"}, "pkg", "Circle", None),
    ({"__init__.py": "from .circle import Circle\n", "other.py": "import pkg\nCircle = 1\n"
      "vars(pkg).update({'Cir' 'cle': 1})\n"}, "pkg", "Circle", None),
    ({"__init__.py": "from .circle import Circle\n", "other.py": "import pkg\nx = Circle\n"
      "vars(pkg).update(Circle  # the class\n    = 1)\n"}, "pkg", "Circle", None),
    # The name as a string or a keyword, but not written into a namespace.
    ({"__init__.py": "from .circle import Circle\n__all__ = ['Circle']\nNAMES = dict(Circle=1)\n"},
     "pkg", "Circle", "pkg.circle"),
    ({"__init__.py": "from .circle import Circle\n", "other.py": "class A:\n    def copy(self, other: 'Circle'):\n"
      "        self.__dict__.update(other.__dict__)\n        x: dict['Circle', int] = {'Circle': 1}\n"},
     "pkg", "Circle", "pkg.circle"),
    # Claimed twice: a module and a package of one name, or a compiled module beside its source.
    ({"__init__.py": "from .shapes import Circle\n", "shapes.py": "from .circle import Circle\n",
      "shapes/__init__.py": "from ..circle import Circle\n"}, "pkg", "Circle", None),
    ({"__init__.py": "from .shapes import Circle\n", "shapes.py": "from .circle import Circle\n",
      f"shapes{EXTENSION_SUFFIXES[0]}": b""}, "pkg", "Circle", None),
    # Beyond the top-level package, or not parsed.
    ({"__init__.py": "from ..circle import Circle\n"}, "pkg", "Circle", None),
    ({"__init__.py": "from .broken import Circle\n", "broken.py": "from .circle import Circle\nx = (\n"},
     "pkg", "Circle", None),
    # A class of the package's own __init__.py does not qualify, nor one of a main module.
    ({"__init__.py": "class Pkg:\n    pass\n", "user.py": "from . import Pkg\n"}, "pkg.user", "Pkg", None),
    ({"__init__.py": "from .main import Main\n", "main.py": "class Main:\n    pass\n"}, "pkg", "Main", None),
    # The rule on names: snake-case modules, letter case.
    ({"__init__.py": "from .my_widget import MyWidget\n", "my_widget.py": "class MyWidget:\n    pass\n"},
     "pkg", "MyWidget", "pkg.my_widget"),
    ({"__init__.py": "from .widget import Button\n", "widget.py": "class Button:\n    pass\n"}, "pkg", "Button", None),
    # A class statement split by a backslash, a name in NFKC form.
    ({"__init__.py": "from .circle import Circle\n", "circle.py": "class \\\n  Circle:\n    pass\n"},
     "pkg", "Circle", "pkg.circle"),
    ({"__init__.py": "from .circle import Circle\n", "circle.py": "class \uff23ircle:\n    pass\n"},
     "pkg", "Circle", "pkg.circle"),
    ({"__init__.py": "from .circle import \uff23ircle\n"}, "pkg", "Circle", "pkg.circle"),
    ({"__init__.py": "from .circle import Circle\n\n\ndef f():\n    global \uff23ircle\n"}, "pkg", "Circle", None),
]


@pytest.mark.parametrize("files, module, name, expected", SHAPES)
def test_what_makes_a_name_unknown(tmp_path, files, module, name, expected):
    files = {"circle.py": "class Circle:\n    pass\n", **files}
    assert built(tmp_path, files).origin(module, name) == expected
    assert same_answers(built(tmp_path, files), everything(tmp_path / "pkg"))


def test_failures_are_reported_and_the_rest_mapped(tmp_path):
    files = {"__init__.py": "from .circle import Circle\nfrom .square import Square\n",
             "circle.py": "class Circle:\n    pass\n", "square.py": "class Square(:\n",
             "nulls.py": b"class Nulls:\n    x = '\0'\n", "deep.py": "class Deep:\n    x = " + "(" * 300 + ")" * 300 + "\n"}
    write_files(tmp_path / "pkg", files)
    found = PackageMap.build(str(tmp_path / "pkg"))
    failures = dict(found.failures)
    assert failures.keys() == {str(tmp_path / "pkg" / name) for name in ("square.py", "nulls.py", "deep.py")}
    assert failures[str(tmp_path / "pkg" / "square.py")].startswith("does not parse: ")
    assert failures[str(tmp_path / "pkg" / "square.py")].endswith("(line 1)")
    assert found.origin("pkg", "Circle") == "pkg.circle"
    assert found.origin("pkg", "Square") is None


MODULES = [
    ("__init__.py", "pkg"),
    ("shapes/__init__.py", "pkg.shapes"),
    ("shapes/circle.py", "pkg.shapes.circle"),
    ("shapes/circle.pyi", "pkg.shapes.circle"),
    ("shapes/circle.txt", None),
    ("my-shapes/circle.py", None),
    ("class.py", None),
    ("../elsewhere.py", None),
]


@pytest.mark.parametrize("relative, expected", MODULES)
def test_module_of_file(tmp_path, relative, expected):
    found = built(tmp_path, {"__init__.py": ""})
    assert found.module_of_file(tmp_path / "pkg" / relative) == expected
    assert found.module_of_file(os.path.relpath(tmp_path / "pkg" / relative)) == expected


def test_module_of_file_through_a_link(tmp_path):
    found = built(tmp_path, {"__init__.py": "", "a/b.py": ""})
    (tmp_path / "link").symlink_to(tmp_path / "pkg")
    assert found.module_of_file(tmp_path / "link" / "a" / "b.py") == "pkg.a.b"
    linked = PackageMap.build(tmp_path / "link")
    assert linked.package == "link" and linked.module_of_file(tmp_path / "pkg" / "a" / "b.py") == "link.a.b"


def test_named_otherwise_and_pickled(tmp_path):
    write_files(tmp_path / "src" / "geometry", {"__init__.py": "from .circle import Circle\n",
                                                "circle.py": "class Circle:\n    pass\n"})
    found = PackageMap.build(str(tmp_path / "src" / "geometry"), package="geo")
    assert (found.package, found.folder) == ("geo", str(tmp_path / "src" / "geometry"))
    found.origin("geo", "Nothing")
    again = pickle.loads(pickle.dumps(found))
    assert again.origin("geo", "Circle") == "geo.circle"
    assert again.module_of_file(tmp_path / "src" / "geometry" / "circle.py") == "geo.circle"


# Reading only what can matter must give what reading everything gives.
PACKAGES = [STDLIB / name for name in ("email", "asyncio", "json", "xml", "unittest", "concurrent", "importlib")]
PACKAGES += [path for name in ("werkzeug", "_pytest", "hypothesis", "libcst")
             for path in [Path(sysconfig.get_paths()["purelib"]) / name] if path.is_dir()]


@pytest.mark.parametrize("folder", PACKAGES, ids=lambda path: path.name)
def test_reading_what_matters_is_reading_everything(folder):
    found, reference = PackageMap.build(folder), everything(folder)
    assert same_answers(found, reference) and found.modules == reference.modules
    # And in a fresh map, some answers each on its own.
    questions = sorted((module, name) for module, bindings in reference.read.items() for name in bindings or ()
                       if name in reference.names)
    for question in questions[::max(1, len(questions) // 4)]:
        assert PackageMap.build(folder).origin(*question) == reference.origin(*question)


# Where a namespace is written by the names' text, in a file that names such
# a namespace far from the write or over several lines: only the statements
# on lines that name one are read.
NAMESPACE_WRITES = [
    ("import pkg\n" + "x = 1\n" * 50 + "pkg.__dict__['Circle'] = 1\n", {"Circle"}),
    ("def f(m):\n    y = 2\n    if y:\n        vars(m).update(Circle=1)\n    return y\n", {"Circle"}),
    ("class C:\n    def f(self, m):\n        (m\n         .__dict__\n         .setdefault('Circle', 1))\n", {"Circle"}),
    ("import sys\nsys._getframe(0).f_globals[\n    'Circle'\n] = None\n", {"Circle"}),
    ("@decorate(vars(pkg).update({'Circle': 1}))\n\n\ndef f():\n    pass\n", {"Circle"}),
    ("@decorate(\n    globals().update(Circle=1),\n)\nclass C:\n    pass\n", {"Circle"}),
    ("x = 1\r\ny = 2\rpkg.__dict__.pop('Circle')\r\n", {"Circle"}),
    ("x = 1 \\\n    + 2\npkg.__dict__.update(\\\n    Circle=1)\n", {"Circle"}),
    ("x = f'{vars(pkg).update(Circle=1)}'\n", {"Circle"}),
    ("# \u00e9\nv = pkg.__dict__\nlocals().update(Circle=1)\n", {"Circle"}),
    ("d = pkg.__dict__\nd['Circle'] = 1\nvars(pkg).get('Square')\n", set()),
    ("pkg.__dict__['\\x43ircle'] = 1\n", {"Circle"}),
    ("vars(pkg).update({'Ci' 'rc' 'le': 1})\n", {"Circle"}),
    ("vars(pkg).update(\n    Circle  # the class\n    = 1)\n", {"Circle"}),
    ("Circle = 1\n", set()),
]


@pytest.mark.parametrize("source, expected", NAMESPACE_WRITES)
def test_namespace_writes_found_on_the_lines_that_name_one(monkeypatch, source, expected):
    from quendify_cli import package_map

    data = source.encode()
    found = package_map._dict_writes.__wrapped__(data)
    # A name written is never one the search of its text rules out.
    assert all(package_map._may_be_written_by_text(data, name) for name in found)
    monkeypatch.setattr(package_map, "_near_namespaces", lambda data, tree: package_map.ast.walk(tree))
    assert found == package_map._dict_writes.__wrapped__(data) == expected


def test_namespace_writes_of_the_library_found_as_a_whole_walk_finds_them(monkeypatch):
    from quendify_cli import package_map

    datas = [path.read_bytes() for name in ("typing.py", "enum.py", "dataclasses.py", "inspect.py", "functools.py",
                                            "pickle.py", "doctest.py", "unittest/mock.py", "collections/__init__.py")
             for path in [STDLIB / name] if path.is_file()]
    found = [package_map._dict_writes.__wrapped__(data) for data in datas]
    monkeypatch.setattr(package_map, "_near_namespaces", lambda data, tree: package_map.ast.walk(tree))
    assert found == [package_map._dict_writes.__wrapped__(data) for data in datas]
    assert any(found)
    assert all(package_map._may_be_written_by_text(data, name) for data, names in zip(datas, found)
               for name in names or ())
