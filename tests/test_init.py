"""Module initialisation: the namespace, registration in sys.modules, the
name under a package, and failed imports.

What one process sees only once (a first import, a failed one) runs in a
fresh interpreter.
"""

import importlib
import os
import pathlib
import shutil
import sys

import pytest

import quendify
from isolated import run_isolated

# The names the module's statements bind, in binding order.
STATEMENT_NAMES = [
    "__doc__", "sys", "os", "pkgutil", "std_modules",
    "quendify_python_imports", "quendify_python_modules", "quendify_python_requirements",
]


def test_namespace_in_binding_order():
    # A fresh interpreter: other tests delete and restore entries, which
    # moves them to the end of this process's namespace.
    names = run_isolated("import json, quendify; print(json.dumps(list(vars(quendify))))")
    # The import-system attributes (__name__, __loader__, __spec__, ...)
    # may come in between.
    assert [name for name in names if name in STATEMENT_NAMES] == STATEMENT_NAMES
    assert quendify.__doc__ is None


@pytest.mark.parametrize("name", ["sys", "os", "pkgutil"])
def test_standard_modules_are_the_registered_ones(name):
    assert getattr(quendify, name) is sys.modules[name]


def test_std_modules():
    assert type(quendify.std_modules) is list
    assert len(quendify.std_modules) == 303
    assert all(type(name) is str for name in quendify.std_modules)
    assert quendify.std_modules[0] == "_markupbase"
    assert quendify.std_modules[-1] == "_curses"


def test_importing_again_gives_the_same_module():
    again = importlib.import_module("quendify")
    assert again is quendify
    assert sys.modules["quendify"] is quendify
    import quendify as once_more

    assert once_more is quendify
    assert once_more.std_modules is quendify.std_modules


def test_import_raises_no_warning():
    # A module created at another interface version than the interpreter's
    # own would be warned about.
    results = run_isolated("""
        import json, warnings
        warnings.simplefilter("error")
        import quendify
        print(json.dumps(quendify.__name__))
    """)
    assert results == "quendify"


# The module is in sys.modules before its statements run: a hook on the
# interpreter's __import__ (through which the module imports sys, os and
# pkgutil) looks at the registry and the namespace at each of them, and
# imports the module itself from there.
DURING_STATEMENTS = """
    import builtins, importlib, json, sys

    assert "quendify" not in sys.modules
    seen = []
    partly_built = set()
    depth = 0
    real_import = builtins.__import__

    def hook(name, *args, **kwargs):
        # Depth 1: imported by the statements of the module being imported
        # (not by the modules those import in turn).
        global depth
        partial = sys.modules.get("quendify")
        if partial is not None and depth == 1:
            bound = [key for key in ("__doc__", "sys", "os", "pkgutil", "std_modules") if key in vars(partial)]
            seen.append([name, bound, importlib.import_module("quendify") is partial])
            partly_built.add(id(partial))
        depth += 1
        try:
            return real_import(name, *args, **kwargs)
        finally:
            depth -= 1

    builtins.__import__ = hook
    try:
        import quendify
        import quendify as again
    finally:
        builtins.__import__ = real_import
    print(json.dumps({"seen": seen, "same": again is quendify is sys.modules["quendify"],
                      "returned_the_partly_built": partly_built == {id(quendify)}}))
"""


def test_registered_before_the_statements_run():
    results = run_isolated(DURING_STATEMENTS)
    assert results == {
        # [module imported, names bound by then, the import from inside found
        # the partly built module]; the statements run once.
        "seen": [
            ["sys", ["__doc__"], True],
            ["os", ["__doc__", "sys"], True],
            ["pkgutil", ["__doc__", "sys", "os"], True],
        ],
        "same": True,
        "returned_the_partly_built": True,
    }


# (id, code that makes one of the module's imports fail, the exception's
# type name and text).
IMPORT_FAILURES = [
    ("sys-none", "sys.modules['sys'] = None", "ModuleNotFoundError", "import of sys halted; None in sys.modules"),
    ("os-none", "sys.modules['os'] = None", "ModuleNotFoundError", "import of os halted; None in sys.modules"),
    ("pkgutil-none", "sys.modules['pkgutil'] = None", "ModuleNotFoundError",
     "import of pkgutil halted; None in sys.modules"),
    ("pkgutil-finder", """
class Refuse:
    def find_spec(self, name, path=None, target=None):
        if name == 'pkgutil':
            raise RuntimeError('no pkgutil today')
sys.modules.pop('pkgutil', None)
sys.meta_path.insert(0, Refuse())
""", "RuntimeError", "no pkgutil today"),
]

FAILED_IMPORT = """
    import json, sys

    saved_modules = dict(sys.modules)
    saved_meta_path = list(sys.meta_path)
    exec({breakage!r})
    try:
        import quendify
    except BaseException as error:
        failure = [type(error).__name__, str(error)]
    else:
        failure = None
    registered = "quendify" in sys.modules
    for name in ("sys", "os", "pkgutil"):
        if sys.modules.get(name, 0) is None:
            del sys.modules[name]
    sys.modules.update(saved_modules)
    sys.meta_path[:] = saved_meta_path
    # A later import starts afresh and succeeds.
    import quendify
    complete = (quendify.sys is sys and quendify.os is sys.modules["os"]
                and quendify.pkgutil is sys.modules["pkgutil"] and len(quendify.std_modules) == 303
                and quendify.quendify_python_modules([["a", "A"]]) == ([["a", "A"]], ""))
    print(json.dumps({{"failure": failure, "registered": registered, "complete": complete}}))
"""


@pytest.mark.parametrize("breakage, exception, text",
                         [pytest.param(*row[1:], id=row[0]) for row in IMPORT_FAILURES])
def test_failed_import_is_unregistered(breakage, exception, text):
    results = run_isolated(FAILED_IMPORT.format(breakage=breakage))
    assert results == {"failure": [exception, text], "registered": False, "complete": True}


# The library file copied into a package, and imported from there.
AS_SUBMODULE = """
    import json, sys
    import {package}.quendify as module

    function = module.quendify_python_imports
    print(json.dumps({{
        "name": module.__name__,
        "spec_name": module.__spec__.name,
        "registered": sys.modules.get("{package}.quendify") is module,
        "attribute": getattr(sys.modules["{package}"], "quendify", None) is module,
        "top_level": "quendify" in sys.modules,
        "function_modules": [getattr(module, name).__module__ for name in
                             ("quendify_python_imports", "quendify_python_modules",
                              "quendify_python_requirements")],
        "result": function("app", [["shapes", "Circle"]], "from geometry import Circle"),
    }}))
"""


@pytest.mark.parametrize("package", ["pkg", "pkg.sub"])
def test_imported_as_a_submodule(tmp_path, package):
    library = pathlib.Path(quendify.__file__)
    directory = tmp_path.joinpath(*package.split("."))
    directory.mkdir(parents=True)
    for level in range(len(package.split("."))):
        tmp_path.joinpath(*package.split(".")[: level + 1], "__init__.py").write_text("")
    shutil.copy(library, directory / library.name)
    results = run_isolated(AS_SUBMODULE.format(package=package), path=[os.fspath(tmp_path)])
    name = f"{package}.quendify"
    assert results == {
        "name": name,
        "spec_name": name,
        "registered": True,
        "attribute": True,
        "top_level": False,
        "function_modules": [name, name, name],
        "result": "from app.shapes import Circle",
    }


# The module is initialised once per process and name. An import after its
# entry in sys.modules was deleted makes a new module object whose namespace
# is a copy of the first one's as it stood when the first import finished;
# the functions in it are the first ones, and they still read the first
# namespace.
IMPORTED_AGAIN = """
    import importlib, importlib.util, json, sys
    import quendify as first

    cleaner = first.quendify_python_requirements
    first.std_modules.append("changed_in_place")
    first.bound_later = 1
    del sys.modules["quendify"]
    import quendify as second

    observed = {
        "new_module": second is not first and vars(second) is not vars(first),
        "same_functions": all(getattr(second, name) is getattr(first, name) for name in
                              ("quendify_python_imports", "quendify_python_modules",
                               "quendify_python_requirements")),
        "same_std_modules": second.std_modules is first.std_modules,
        "bound_later_carried": hasattr(second, "bound_later"),
        "functions_read_first_namespace": cleaner.__globals__ is vars(first),
    }
    second.std_modules = ["rebound_on_second"]
    observed["rebinding_on_second"] = cleaner("rebound_on_second\\nchanged_in_place")[0]
    first.std_modules = ["rebound_on_first"]
    observed["rebinding_on_first"] = cleaner("rebound_on_first\\nchanged_in_place")[0]
    observed["second_sees_first_rebinding"] = second.std_modules == ["rebound_on_first"]
    observed["reload_is_a_no_op"] = (importlib.reload(second) is second
                                     and second.std_modules == ["rebound_on_second"])
    # The same library file loaded under another name is initialised anew.
    spec = importlib.util.spec_from_file_location("elsewhere.quendify", first.__file__)
    other = importlib.util.module_from_spec(spec)
    observed["other_name"] = [other.__name__, other.quendify_python_requirements is cleaner,
                              other.std_modules is first.std_modules,
                              other.quendify_python_requirements.__globals__ is vars(other)]
    print(json.dumps(observed))
"""


def test_importing_after_deletion_shares_the_first_functions():
    assert run_isolated(IMPORTED_AGAIN) == {
        "new_module": True,
        "same_functions": True,
        "same_std_modules": True,
        "bound_later_carried": False,
        "functions_read_first_namespace": True,
        # The cleaner looks up std_modules in the first namespace only.
        "rebinding_on_second": "rebound_on_second",
        "rebinding_on_first": "changed_in_place",
        "second_sees_first_rebinding": False,
        "reload_is_a_no_op": True,
        "other_name": ["elsewhere.quendify", False, False, True],
    }
