"""The installed type stub agrees with the module and gives mypy precise types."""

import pathlib
import re
import subprocess
import sys
import sysconfig
import textwrap

import pytest

import quendify


@pytest.fixture(scope="module")
def mypy_cache(tmp_path_factory):
    return tmp_path_factory.mktemp("mypy-cache")


def run_mypy(*arguments, cwd, cache):
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-error-summary", "--show-error-codes",
         "--cache-dir", str(cache), *arguments],
        cwd=cwd, capture_output=True, text=True)


def test_stub_is_installed_beside_the_module_and_as_a_stub_package():
    beside = pathlib.Path(quendify.__file__).with_name("quendify.pyi")
    package = pathlib.Path(sysconfig.get_paths()["purelib"], "quendify-stubs", "__init__.pyi")
    assert beside.read_text() == package.read_text()
    assert "def quendify_python_requirements(value: str) -> tuple[str, str]" in beside.read_text()


def test_stubtest_finds_the_stub_consistent_with_the_module(tmp_path):
    result = subprocess.run([sys.executable, "-m", "mypy.stubtest", "quendify"],
                            cwd=tmp_path, capture_output=True, text=True)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "Success" in result.stdout


TYPED_SAMPLE = """\
import quendify

pairs: list[list[str]] = [["app.ui.circle.py", "Circle"], ["ruler", "Ruler"]]
payload, message = quendify.quendify_python_modules(pairs)
if isinstance(payload, list):
    code: str = quendify.quendify_python_imports("app", payload, "from geometry import Circle")
    code = quendify.quendify_python_imports("app", [("ruler", "Ruler")], code)
cleaned, empty = quendify.quendify_python_requirements("requests==2.31.0")
lines: list[str] = cleaned.splitlines() + [empty, message]
quendify.std_modules.append("numpy")
major: int = quendify.sys.version_info.major
separator: str = quendify.os.sep
names: list[str] = [module.name for module in quendify.pkgutil.iter_modules()]
reveal_type(quendify.quendify_python_modules)
reveal_type(quendify.quendify_python_requirements)
"""


def test_a_typed_sample_type_checks(tmp_path, mypy_cache):
    (tmp_path / "sample.py").write_text(TYPED_SAMPLE)
    result = run_mypy("sample.py", cwd=tmp_path, cache=mypy_cache)
    assert result.returncode == 0, result.stdout + result.stderr
    revealed = re.findall(r'Revealed type is "(.*)"', result.stdout)
    assert revealed == [
        "def (value: list[list[str]]) -> tuple[list[list[str]] | str, str]",
        "def (value: str) -> tuple[str, str]",
    ]


# Each line is a mistake mypy must report, with the error code it reports.
MISTAKES = [
    ("quendify.quendify_python_requirements(b'requests')", "arg-type"),
    ("count: int = quendify.quendify_python_imports('app', [], '')", "assignment"),
    ("quendify.quendify_python_imports('app', [['shapes', 1]], '')", "list-item"),
    ("quendify.quendify_python_modules([['a', 'A']])[0].append(['b', 'B'])", "union-attr"),
    ("quendify.quendify_python_requirements('x')[0].append('y')", "attr-defined"),
    ("quendify.std_modules.append(1)", "arg-type"),
    ("quendify.quendify_python_modules()", "call-arg"),
    ("quendify.quendify_python_requirements(text='x')", "call-arg"),
    ("quendify.sys.no_such_attribute", "attr-defined"),
    ("quendify.no_such_function()", "attr-defined"),
]


def test_type_errors_are_reported(tmp_path, mypy_cache):
    lines = ["import quendify"] + [statement for statement, _ in MISTAKES]
    (tmp_path / "mistakes.py").write_text("\n".join(lines) + "\n")
    result = run_mypy("mistakes.py", cwd=tmp_path, cache=mypy_cache)
    assert result.returncode == 1, result.stdout + result.stderr
    reported = {}
    for line_number, code in re.findall(r"^mistakes\.py:(\d+): error: .*\[([a-z-]+)\]$",
                                        result.stdout, re.MULTILINE):
        reported.setdefault(int(line_number), set()).add(code)
    expected = {number: {code} for number, (_, code) in enumerate(MISTAKES, start=2)}
    assert reported == expected, textwrap.indent(result.stdout, "    ")
