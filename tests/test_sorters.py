"""The rewrite agrees with the import sorters: a file ruff's import rules
accept before it (with their default settings, and with force-single-line)
are accepted after it, and once the sorters have run over the rewritten
files, the tool finds nothing more to do."""

import subprocess
import sys

import pytest

from console import run, write_files

IMPORTS = ["imports", "--package", "app", "--module", "shapes:Circle", "--module", "tools:Ruler", "--module",
           "shapes:Circle2"]

# What the sorters are given first; they put it in their order before the
# rewrite sees it.
SOURCES = {
    "plain.py": "import os\nfrom zeta import Ruler, Z\nfrom app.aa import A\nfrom geometry import Circle, Square\n\n"
                "print(os, Ruler, Z, A, Circle, Square)\n",
    "long.py": "from geometry import (\n    Circle,\n    Ellipse,\n    Hexagon,\n    Octagon,\n    Pentagon,\n"
               "    Polygon,\n    Rectangle,\n    Rhombus,\n    Square,\n    Trapezoid,\n    Triangle,\n)\n\n"
               "print(Circle, Ellipse, Hexagon, Octagon, Pentagon, Polygon, Rectangle, Rhombus, Square, Trapezoid,"
               " Triangle)\n",
    "indented.py": "def f():\n    from geometry import Circle, Square\n\n    return Circle, Square\n",
    "comments.py": "from geometry import Circle, Square  # noqa: F401\nfrom tools import Ruler  # type: ignore\n",
    "defining.py": "from app.shapes import Circle, Circle2, Square\n\nprint(Circle, Circle2, Square)\n",
    "numbers.py": "from app.shape2 import X\nfrom app.shape10 import Y\nfrom geometry import Circle, Circle2\n\n"
                  "print(X, Y, Circle, Circle2)\n",
    "kinds.py": "from app.shapes import ARC, Arc, arc_of, Square\nfrom geometry import Circle, circle_of\n\n"
                "print(ARC, Arc, arc_of, Square, Circle, circle_of)\n",
}
SETTINGS = {
    "default": "",
    "force-single-line": "[tool.ruff.lint.isort]\nforce-single-line = true\n",
    "force-single-line, by name alone": "[tool.ruff.lint.isort]\nforce-single-line = true\norder-by-type = false\n",
}


def tool(*arguments, cwd):
    return subprocess.run([sys.executable, "-m", *arguments], cwd=cwd, capture_output=True, text=True, timeout=120)


def ruff(*arguments, cwd):
    return tool("ruff", "check", "--no-cache", "--select", "I", *arguments, ".", cwd=cwd)


@pytest.mark.parametrize("setting", SETTINGS)
def test_what_ruff_accepted_before_it_accepts_after(tmp_path, setting):
    write_files(tmp_path, {"pyproject.toml": SETTINGS[setting], **SOURCES})
    assert ruff("--fix", cwd=tmp_path).returncode == 0
    sorted_sources = {name: (tmp_path / name).read_text() for name in SOURCES}
    result = run(*IMPORTS, "--in-place", *SOURCES, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    changed = {name for name in SOURCES if (tmp_path / name).read_text() != sorted_sources[name]}
    assert changed == set(SOURCES) - {"defining.py"}
    accepted = ruff(cwd=tmp_path)
    assert accepted.returncode == 0, accepted.stdout + "".join(
        f"\n{name}:\n{(tmp_path / name).read_text()}" for name in sorted(changed))


@pytest.mark.parametrize("sorter", [
    pytest.param(["ruff", "check", "--no-cache", "--select", "I", "--fix", "."], id="ruff"),
    pytest.param(["ruff", "check", "--no-cache", "--select", "I", "--fix", "--config",
                  "lint.isort.force-single-line = true", "."], id="ruff force-single-line"),
    pytest.param(["isort", "--profile", "black", "."], id="isort, black's profile"),
    pytest.param(["black", "-q", "."], id="black"),
])
def test_after_the_sorters_nothing_more_to_do(tmp_path, sorter):
    write_files(tmp_path, SOURCES)
    assert run(*IMPORTS, "--in-place", *SOURCES, cwd=tmp_path).returncode == 0
    sorted_by_it = tool(*sorter, cwd=tmp_path)
    assert sorted_by_it.returncode == 0, sorted_by_it.stdout + sorted_by_it.stderr
    again = run(*IMPORTS, "--check", *SOURCES, cwd=tmp_path)
    assert again.returncode == 0 and b"would rewrite" not in again.stderr, again.stderr


def test_a_long_statement_made_is_wrapped_as_the_sorters_wrap_it(tmp_path):
    # Fits on its line before; what it imports from its own module does not.
    long_name = "Circle" + "x" * 49
    source = f"from geometry import {long_name}, Square  # noqa: F401\n"
    write_files(tmp_path, {"long.py": source})
    assert ruff(cwd=tmp_path).returncode == 0
    result = run("imports", "--package", "application_package", "--module", f"shapes:{long_name}", "--in-place",
                 "long.py", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert (tmp_path / "long.py").read_text() == (f"from application_package.shapes import (  # noqa: F401\n    {long_name},\n)\n"
                                                  "from geometry import Square  # noqa: F401\n")
    accepted = ruff(cwd=tmp_path)
    assert accepted.returncode == 0, accepted.stdout
