"""The module meets the interpreter only at its public interface: the built
library exports its initialisation entry and nothing else, and the sources
name no private (`_Py`-prefixed) symbol of the interpreter, whose meaning
may change from one version to the next."""

import pathlib
import re
import shutil
import subprocess

import pytest

import quendify

ROOT = pathlib.Path(__file__).resolve().parent.parent
SOURCES = sorted(path for directory in ("module", "cleaners") for path in (ROOT / directory).iterdir()
                 if path.suffix in (".cpp", ".hpp"))


@pytest.mark.skipif(shutil.which("nm") is None, reason="nm (binutils) is not installed")
def test_only_the_initialisation_entry_is_exported():
    listing = subprocess.run(
        ["nm", "-D", "--defined-only", quendify.__file__], capture_output=True, text=True, check=True,
    ).stdout
    # Lines read "<address> <type> <name>".
    symbols = [line.split()[-1] for line in listing.splitlines() if line.strip()]
    assert symbols == ["PyInit_quendify"]


# Comments, string and character literals, or an identifier; only the
# identifiers are looked at.
TOKEN = re.compile(r"""
    //[^\n]*
  | /\*.*?\*/
  | "(?:\\.|[^"\\\n])*"
  | '(?:\\.|[^'\\\n])*'
  | (?P<identifier>[A-Za-z_][A-Za-z0-9_]*)
""", re.VERBOSE | re.DOTALL)


def private_symbols(source):
    return [match["identifier"] for match in TOKEN.finditer(source)
            if match["identifier"] and match["identifier"].startswith("_Py")]


@pytest.mark.parametrize("source, expected", [
    ("if (_PyUnicode_Ready(s) < 0) return -1;", ["_PyUnicode_Ready"]),
    ("o->ob_type = &_PyNone_Type; _Py_Dealloc(o);", ["_PyNone_Type", "_Py_Dealloc"]),
    # Public names that merely contain the letters.
    ("Py_ssize_t n = PY_SSIZE_T_MAX; int my_Py_count; Py_DECREF(x);", []),
    # Named in a comment or a literal, not used.
    ("// no _Py_PackageContext here\n/* nor _PyObject_X */ f(\"_Py_x\", '_');", []),
])
def test_private_symbol_scan(source, expected):
    assert private_symbols(source) == expected


def test_sources_use_no_private_interpreter_symbol():
    assert ROOT / "module" / "init.cpp" in SOURCES
    found = {path.relative_to(ROOT).as_posix(): private_symbols(path.read_text(encoding="utf-8"))
             for path in SOURCES}
    assert {path: names for path, names in found.items() if names} == {}
