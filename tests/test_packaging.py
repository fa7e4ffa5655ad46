"""The package as it would be published: `python -m build` makes an sdist
and a wheel that pass `twine check`, the wheel holds exactly what it should,
and the sdist installed into a fresh virtual environment (as from a package
index) does the README's main job.

Building needs the package index for the build backend, as `pip install .`
does.
"""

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

pytestmark = pytest.mark.not_sanitized("builds and installs the package anew, with the normal build")


def run(command, **options):
    completed = subprocess.run(command, capture_output=True, text=True, timeout=900, **options)
    assert completed.returncode == 0, completed.stdout + completed.stderr
    return completed.stdout


@pytest.fixture(scope="module")
def dist(tmp_path_factory):
    """The sdist and the wheel that `python -m build` makes (the wheel is
    built from the sdist)."""
    directory = tmp_path_factory.mktemp("dist")
    run([sys.executable, "-m", "build", "--outdir", str(directory), str(ROOT)])
    sdists = sorted(directory.glob("*.tar.gz"))
    wheels = sorted(directory.glob("*.whl"))
    assert len(sdists) == 1 and len(wheels) == 1, sorted(directory.iterdir())
    return sdists[0], wheels[0]


def test_twine_check(dist):
    run([sys.executable, "-m", "twine", "check", "--strict", *map(str, dist)])


def test_wheel_holds_the_module_its_stubs_and_the_tool(dist):
    _, wheel = dist
    extension_suffix = importlib.machinery.EXTENSION_SUFFIXES[0]
    info = f"quendify-{VERSION}.dist-info"
    with zipfile.ZipFile(wheel) as archive:
        names = sorted(archive.namelist())
    assert names == sorted([
        f"quendify{extension_suffix}",
        "quendify.pyi",
        "quendify-stubs/__init__.pyi",
        *(f"quendify_cli/{module}.py" for module in (
            "__init__", "__main__", "config", "diff", "discovery", "main", "module_list", "package_scan",
            "python_source", "report", "requirement_file", "rules", "runner", "signals", "sourcefile", "statements")),
        f"{info}/METADATA",
        f"{info}/WHEEL",
        f"{info}/RECORD",
        f"{info}/entry_points.txt",
    ])


def test_sdist_installed_in_a_fresh_environment_does_the_main_job(dist, tmp_path):
    sdist, _ = dist
    environment = tmp_path / "venv"
    venv.create(environment, with_pip=True)
    scripts = environment / "bin"
    run([str(scripts / "python"), "-m", "pip", "install", "--no-cache-dir", str(sdist)])
    set_up = README.split("## Set-up", 1)[1]
    main_job = re.search(r"^```sh\n(.*?)\n```$", set_up, re.MULTILINE | re.DOTALL)[1].split(" && ", 1)[1]
    shown = dict(console_examples())[main_job]
    # From the top of the repository, as the README's examples run, with
    # the fresh environment's command.
    command, *arguments = main_job.split()
    assert run([str(scripts / command), *arguments], cwd=ROOT) == shown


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
