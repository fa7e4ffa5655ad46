"""The module list from the package itself: `modules --from-package` and
`imports --modules-from-package`."""

import json
import subprocess
import sys

import pytest

from console import run, write_files

PACKAGE = {
    "__init__.py": "from .shapes.circle import Circle\nfrom .shapes.square import Square\nfrom .tools.ruler import Ruler\n",
    "shapes/__init__.py": "",
    "shapes/circle.py": "class Circle:\n    def __init__(self, r):\n        self.r = r\n",
    "shapes/square.py": "class Helper:\n    pass\n\n\nclass Square:\n    side = 2\n",
    "shapes/polygon.py": "class Triangle:\n    pass\n",
    "tools/__init__.py": "",
    "tools/ruler.py": "import math\n\n\nclass Ruler:\n    length = math.pi\n\n    class Inner:\n        pass\n",
    "tools/my_widget.py": "def build():\n    class MyWidget:\n        pass\n\n\nclass MyWidget:\n    pass\n",
    "main.py": "class Main:\n    pass\n",
}
PAIRS = [["shapes.circle", "Circle"], ["shapes.square", "Square"], ["tools.my_widget", "MyWidget"],
         ["tools.ruler", "Ruler"]]


@pytest.fixture
def project(tmp_path):
    write_files(tmp_path / "src" / "geometry", PACKAGE)
    write_files(tmp_path, {"app.py": "from geometry import Circle, Ruler, Square\nimport math\n\n"
                                     "print(Circle(1).r, Square.side, Ruler.length == math.pi)\n"})
    return tmp_path


def test_the_pairs_a_package_defines(project):
    listed = run("modules", "--from-package", "src/geometry", cwd=project)
    assert (listed.returncode, listed.stderr) == (0, b"")
    assert listed.stdout.decode().splitlines() == [f"{module}:{name}" for module, name in PAIRS]
    as_json = run("modules", "--from-package", "src/geometry", "--json", cwd=project)
    assert json.loads(as_json.stdout) == PAIRS
    # The JSON is what --modules-file reads.
    (project / "pairs.json").write_bytes(as_json.stdout)
    assert run("modules", "--modules-file", "pairs.json", cwd=project).returncode == 0


def test_a_file_that_does_not_parse_and_a_class_defined_twice(project):
    write_files(project / "src" / "geometry", {"broken.py": "class Broken(:\n", "legacy/circle.py": "class Circle:\n    pass\n"})
    clash = run("modules", "--from-package", "src/geometry", cwd=project)
    assert clash.returncode == 2 and clash.stdout == b""
    broken, defined_twice = clash.stderr.decode().splitlines()
    assert broken.startswith("src/geometry/broken.py: does not parse: ") and broken.endswith("(line 1)")
    # The walk reaches legacy/ before shapes/.
    assert defined_twice == ("Circle is defined in two modules, legacy.circle and shapes.circle; "
                             "give --first to take it from legacy.circle")
    first = run("modules", "--from-package", "src/geometry", "--first", cwd=project)
    assert first.returncode == 2  # the file that does not parse
    assert first.stdout.decode().splitlines() == ["legacy.circle:Circle"] + [
        f"{module}:{name}" for module, name in PAIRS[1:]]


def test_imports_from_the_package_then_runs(project):
    before = subprocess.run([sys.executable, "app.py"], cwd=project, capture_output=True, env={"PYTHONPATH": "src"})
    result = run("imports", "--modules-from-package", "src/geometry", "--in-place", "app.py", cwd=project)
    assert result.returncode == 0, result.stderr
    # The full dotted path of a class of a subpackage, not geometry.circle;
    # --package defaults to the folder's name.
    assert (project / "app.py").read_text().splitlines()[:3] == [
        "from geometry.shapes.circle import Circle", "from geometry.shapes.square import Square",
        "from geometry.tools.ruler import Ruler"]
    after = subprocess.run([sys.executable, "app.py"], cwd=project, capture_output=True, env={"PYTHONPATH": "src"})
    assert after.returncode == 0 and after.stdout == before.stdout == b"1 2 True\n"


def test_from_the_configuration(project):
    (project / "pyproject.toml").write_text('[tool.quendify]\nmodules-from-package = "src/geometry"\n')
    result = run("imports", "--check", "app.py", cwd=project)
    assert result.returncode == 1 and result.stderr.decode().startswith("would rewrite app.py\n")


def test_a_folder_that_is_no_package_needs_a_name(project):
    (project / "src" / "geometry" / "__init__.py").unlink()
    result = run("imports", "--modules-from-package", "src/geometry", "app.py", cwd=project)
    assert result.returncode == 2 and b"is not a package (no __init__.py); give --package" in result.stderr
    # The folder's modules are then imported as geo's: an import of geometry is another package's.
    write_files(project, {"named.py": "from geo.shapes import Circle\nfrom geometry.shapes import Circle as C\n",
                          "src/geometry/shapes/__init__.py": "from .circle import Circle\n"})
    named = run("imports", "--modules-from-package", "src/geometry", "--package", "geo", "named.py", cwd=project)
    assert named.stdout == b"from geo.shapes.circle import Circle\nfrom geometry.shapes import Circle as C\n"
