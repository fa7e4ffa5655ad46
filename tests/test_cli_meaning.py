"""`imports --modules-from-package` keeps what every import means: each tree
is copied, rewritten by the command, and imported before and after in
fresh interpreters (see meaning.py)."""

import shutil
import sysconfig
from pathlib import Path

import pytest

import meaning
from console import run
from quendify_cli.package_map import _Builder

FIXTURES = Path(__file__).parent / "fixtures" / "packages"
STDLIB = Path(sysconfig.get_paths()["stdlib"])
PURELIB = Path(sysconfig.get_paths()["purelib"])


def rewritten(tmp_path, source, packages, users=None):
    """Copies of `source` (folders and files) as it was and rewritten with the
    map of each of `packages` (folders in it) in turn, with `users` {name:
    text}, files that import the packages, beside them."""
    before, after = tmp_path / "before", tmp_path / "after"
    ignore = shutil.ignore_patterns("__pycache__", "*.pyc")
    for copy in (before, after):
        copy.mkdir()
        for item in source:
            target = copy / item.name
            shutil.copytree(item, target, ignore=ignore) if item.is_dir() else shutil.copy(item, target)
        for name, text in (users or {}).items():
            (copy / name).write_text(text)
    for package in packages:
        result = run("imports", "--modules-from-package", after / package, "--in-place", "-q", after, cwd=tmp_path)
        assert result.returncode == 0, result.stderr.decode()
    (tmp_path / "scratch").mkdir()
    return before, after, tmp_path / "scratch"


# (fixture, its packages, the changes it must show: (file, name, from, to))
FIXTURE_CASES = [
    ("two_classes", ["wz"], {
        ("app.py", "Request", "wz", "wz.wrappers.request"),
        ("app.py", "Response", "wz", "wz.wrappers.response"),
        ("app.py", "Request", "wz.wrappers", "wz.wrappers.request"),
        ("wz/test.py", "Request", "wz.wrappers", "wz.wrappers.request"),
        ("wz/test.py", "Response", "wz.wrappers", "wz.wrappers.response"),
        ("wz/test.py", "Request", "wz", "wz.wrappers.request"),  # inside a function
        ("wz/__init__.py", "Request", "wz.wrappers", "wz.wrappers.request")}),
    ("chains", ["deep"], {("app.py", "Circle", "deep", "deep.outer.middle.circle"),
                          ("app.py", "Square", "deep", "deep.square"),
                          ("app.py", "Circle", "deep.outer", "deep.outer.middle.circle")}),
    ("aliases", ["alias"], {("app.py", "Square", "alias", "alias.square"), ("app.py", "Circle", "alias", "alias.circle"),
                            ("app.py", "Square", "alias.plain", "alias.square")}),
    ("star", ["stars"], {("app.py", "Circle", "stars", "stars.circle")}),
    ("module_getattr", ["lazy"], set()),
    ("try_import", ["optional"], {("app.py", "Writer", "optional", "optional.writer")}),
    ("type_checking", ["typed"], {("app.py", "Circle", "typed", "typed.circle"), ("app.py", "Ruler", "typed", "typed.ruler")}),
    ("other_package", ["worker", "carrier"], {("app.py", "Consumer", "worker", "worker.consumer"),
                                              ("app.py", "Connection", "carrier", "carrier.connection")}),
    ("assigned", ["assign"], {("app.py", "Circle", "assign", "assign.circle")}),
    ("circular", ["loop"], {("app.py", "Circle", "loop", "loop.circle")}),
    ("submodules", ["names"], {("app.py", "Circle", "names", "names.shapes.circle"),
                               ("app.py", "Shapes", "names", "names.shapes"),
                               ("app.py", "Circle", "names.shapes", "names.shapes.circle")}),
]


@pytest.mark.parametrize("shape, packages, expected", FIXTURE_CASES, ids=[case[0] for case in FIXTURE_CASES])
def test_the_fixture_packages_keep_their_meaning(tmp_path, shape, packages, expected):
    before, after, scratch = rewritten(tmp_path, sorted((FIXTURES / shape).iterdir()), packages)
    found = {(change.path, change.name, change.old, change.new)
             for change in meaning.check(before, after, packages, scratch)}
    # What must move did, and nothing else of the file outside the packages.
    assert expected <= found, expected - found
    assert not {change for change in found - expected if change[0] == "app.py"}, found - expected


STDLIB_PACKAGES = ["email", "json", "xml", "concurrent", "unittest", "asyncio", "wsgiref"]


@pytest.mark.slow
@pytest.mark.parametrize("name", STDLIB_PACKAGES)
def test_standard_library_packages_keep_their_meaning(tmp_path, name):
    # Beside the package, a file that imports each name its modules
    # re-export (few of them import one another's re-exports).
    found = _Builder(str(STDLIB / name), None, None, eager=True).build()
    moves = sorted((module, imported) for module, bindings in found.read.items() for imported in bindings or ()
                   if found.origin(module, imported) not in (None, module))
    users = {"user.py": "".join(f"from {module} import {name}\n" for module, name in moves)}
    before, after, scratch = rewritten(tmp_path, [STDLIB / name], [name], users)
    changes = meaning.check(before, after, [name], scratch)
    assert {(change.old, change.name) for change in changes if change.path == "user.py"} == set(moves)


@pytest.mark.slow
@pytest.mark.parametrize("name", ["werkzeug", "libcst"])
def test_installed_packages_keep_their_meaning(tmp_path, name):
    if not (PURELIB / name).is_dir():
        pytest.fail(f"{name} is not installed: pip install '.[test]'")
    before, after, scratch = rewritten(tmp_path, [PURELIB / name], [name])
    found = meaning.check(before, after, [name], scratch)
    assert found, f"nothing of {name} was rewritten"
