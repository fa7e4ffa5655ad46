"""`imports --modules-from-package`: each import is rewritten by what the
name it imports is, through the package map, in the package's own modules
(relative imports kept relative) and in the code beside it."""

import subprocess
import sys

import pytest

from console import run, write_files

# Two classes named Request: the one of wrappers subclasses the one of sansio.
WEB = {
    "__init__.py": "from .sansio.response import Response\nfrom .wrappers import Request\n",
    "wrappers/__init__.py": "from .request import Request\n",
    "wrappers/request.py": "from ..sansio.request import Request as _SansIORequest\n\n\n"
                           "class Request(_SansIORequest):\n    pass\n",
    "sansio/__init__.py": "",
    "sansio/request.py": "class Request:\n    pass\n",
    "sansio/response.py": "class Response:\n    pass\n",
    "testing.py": "from .wrappers import (\n    Request,  # the full one\n)\nfrom . import Response\n",
}
APP = ("from web import Request, Response  # noqa: F401\n"
       "from web.sansio.request import Request as Base\n"
       "from web.wrappers import Request as Full\n\n\n"
       "def handler():\n    from web import Request\n\n    return Request\n")
CHECK = ("import app, web, web.testing\n"
         "from web.wrappers.request import Request\n"
         "from web.sansio.request import Request as Base\n"
         "print(app.Request is Request, app.Full is Request, app.Base is Base, app.handler() is Request,\n"
         "      web.testing.Request is Request, issubclass(Request, Base) and Request is not Base)\n")


@pytest.fixture
def project(tmp_path):
    write_files(tmp_path / "src" / "web", WEB)
    write_files(tmp_path, {"app.py": APP, "check.py": CHECK})
    return tmp_path


def same_objects(project):
    result = subprocess.run([sys.executable, "check.py"], cwd=project, capture_output=True,
                            env={"PYTHONPATH": f"src:{project}"})
    assert result.returncode == 0, result.stderr
    return result.stdout


def test_each_import_by_what_it_imports(project):
    before = same_objects(project)
    result = run("imports", "--modules-from-package", "src/web", "--in-place", "app.py", "src/web", cwd=project)
    # No refusal for the two classes of one name: the answer is per import.
    assert result.returncode == 0, result.stderr
    # Where the sorters put them: the block was in their order.
    assert (project / "app.py").read_text() == (
        "from web.sansio.request import Request as Base\n"
        "from web.sansio.response import Response  # noqa: F401\n"
        "from web.wrappers.request import Request  # noqa: F401\n"
        "from web.wrappers.request import Request as Full\n\n\n"
        "def handler():\n    from web.wrappers.request import Request\n\n    return Request\n")
    # Relative stays relative; the comment after the name goes with it; a
    # block out of the sorters' order keeps the new statement in place.
    assert (project / "src/web/testing.py").read_text() == (
        "from .wrappers.request import Request  # the full one\nfrom .sansio.response import Response\n")
    assert (project / "src/web/__init__.py").read_text() == (
        "from .sansio.response import Response\nfrom .wrappers.request import Request\n")
    # Every name bound by every changed statement is the same object.
    assert same_objects(project) == before == b"True True True True True True\n"
    again = run("imports", "--modules-from-package", "src/web", "--check", "app.py", "src/web", cwd=project)
    assert again.returncode == 0, again.stderr


def test_a_file_outside_the_package_with_a_relative_import(project):
    write_files(project, {"other/__init__.py": "", "other/mod.py": "from . import Request\n"})
    result = run("imports", "--modules-from-package", "src/web", "--check", "other", cwd=project)
    assert result.returncode == 0, result.stderr


@pytest.mark.parametrize("name", ["src/web/testing.py", "src/web/elsewhere.py"])
def test_standard_input_named_in_the_package_as_its_file(project, name):
    # --stdin-filename places the text in the package: its relative imports
    # are read from there, as those of the file on disk are.
    text = (project / "src/web/testing.py").read_bytes()
    piped = run("imports", "--modules-from-package", "src/web", "--stdin-filename", name, "-", stdin=text, cwd=project)
    on_disk = run("imports", "--modules-from-package", "src/web", "src/web/testing.py", cwd=project)
    assert piped.returncode == on_disk.returncode == 0, piped.stderr
    assert piped.stdout == on_disk.stdout != text
