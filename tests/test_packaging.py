"""The package as it would be published: `python -m build --sdist` makes
the sdist, which is installed into a fresh virtual environment as from a
package index (pip builds the wheel from it there, its cache off: the one
build of the extension here); the sdist and that wheel pass `twine check`,
the wheel holds exactly what it should, and the installed command does the
README's main job. The Python half installs editable, served from the
sources.

Building needs the package index for the build backend, as `pip install .`
does.
"""

import dataclasses
import importlib.machinery
import pathlib
import re
import subprocess
import sys
import tomllib
import venv
import zipfile

import pytest
from packaging.specifiers import SpecifierSet

from test_readme_commands import README, console_examples

ROOT = pathlib.Path(__file__).resolve().parent.parent
PYPROJECT = tomllib.loads((ROOT / "pyproject.toml").read_text(encoding="utf-8"))
VERSION = PYPROJECT["project"]["version"]
CLI_PACKAGE = ROOT / "python" / "quendify_cli"

pytestmark = pytest.mark.not_sanitized("builds and installs the package anew, with the normal build")


def run(command, **options):
    completed = subprocess.run(list(map(str, command)), capture_output=True, text=True, timeout=900, **options)
    assert completed.returncode == 0, completed.stdout + completed.stderr
    return completed.stdout


def fresh_environment(folder):
    """A new virtual environment in `folder`; its bin folder."""
    venv.create(folder, with_pip=True)
    return folder / "bin"


@dataclasses.dataclass(frozen=True)
class Built:
    sdist: pathlib.Path
    wheel: pathlib.Path
    scripts: pathlib.Path  # of the fresh environment the sdist went into


@pytest.fixture(scope="module")
def built(tmp_path_factory):
    directory = tmp_path_factory.mktemp("dist")
    run([sys.executable, "-m", "build", "--sdist", "--outdir", directory, ROOT])
    (sdist,) = directory.glob("*.tar.gz")
    scripts = fresh_environment(tmp_path_factory.mktemp("fresh") / "venv")
    # What `pip install SDIST` does, in two steps so that the wheel it
    # builds is kept for the checks below.
    run([scripts / "python", "-m", "pip", "wheel", "--no-deps", "--no-cache-dir", "--wheel-dir", directory, sdist])
    (wheel,) = directory.glob("*.whl")
    run([scripts / "python", "-m", "pip", "install", "--no-cache-dir", wheel])
    return Built(sdist, wheel, scripts)


@pytest.mark.slow
def test_twine_check(built):
    run([sys.executable, "-m", "twine", "check", "--strict", built.sdist, built.wheel])


@pytest.mark.slow
def test_wheel_holds_the_module_its_stubs_and_the_tool(built):
    extension_suffix = importlib.machinery.EXTENSION_SUFFIXES[0]
    info = f"quendify-{VERSION}.dist-info"
    with zipfile.ZipFile(built.wheel) as archive:
        names = sorted(archive.namelist())
    assert names == sorted([
        f"quendify{extension_suffix}",
        "quendify.pyi",
        "quendify-stubs/__init__.pyi",
        # Every module of the tool's package, and nothing else of it.
        *(f"quendify_cli/{path.relative_to(CLI_PACKAGE).as_posix()}" for path in CLI_PACKAGE.rglob("*.py")),
        f"{info}/METADATA",
        f"{info}/WHEEL",
        f"{info}/RECORD",
        f"{info}/entry_points.txt",
    ])


@pytest.mark.slow
def test_sdist_installed_in_a_fresh_environment_does_the_main_job(built):
    set_up = README.split("## Set-up", 1)[1]
    main_job = re.search(r"^```sh\n(.*?)\n```$", set_up, re.MULTILINE | re.DOTALL)[1].split(" && ", 1)[1]
    shown = dict(console_examples())[main_job]
    # From the top of the repository, as the README's examples run, with
    # the fresh environment's command.
    command, *arguments = main_job.split()
    assert run([built.scripts / command, *arguments], cwd=ROOT) == shown


@pytest.mark.slow
def test_the_python_half_installs_editable_from_the_sources(tmp_path):
    # The tool's package is the build backend's to install, so an editable
    # install serves it from the sources. CMake is left out here
    # (wheel.cmake=false): the extension is built once in this file already.
    scripts = fresh_environment(tmp_path / "venv")
    run([scripts / "python", "-m", "pip", "install", "--no-cache-dir", "--no-deps", "-Cwheel.cmake=false",
         "--editable", ROOT])
    origin = run([scripts / "python", "-c",
                  "import importlib.util; print(importlib.util.find_spec('quendify_cli').origin)"])
    assert pathlib.Path(origin.strip()) == CLI_PACKAGE / "__init__.py"
    assert (scripts / "quendify").is_file()


def test_declared_interpreters_are_the_ones_tested():
    # CI runs the suite on each version of its list that is on the machine;
    # the package claims exactly those, and admits the one running here.
    ci_versions = re.search(r"^versions=\((.*)\)", (ROOT / ".ci" / "run").read_text(), re.MULTILINE)[1].split()
    project = PYPROJECT["project"]
    classified = [classifier.rsplit(" :: ", 1)[1] for classifier in project["classifiers"]
                  if re.fullmatch(r"Programming Language :: Python :: 3\.\d+", classifier)]
    assert classified == ci_versions
    running = f"{sys.version_info.major}.{sys.version_info.minor}"
    assert running in classified
    assert SpecifierSet(project["requires-python"]).contains(running)
    assert not SpecifierSet(project["requires-python"]).contains("3.10")
