"""Running the installed `quendify` command as a user runs it."""

import os
import shutil
import subprocess
import sys

# The console script of the environment the tests run in.
SCRIPT = shutil.which("quendify", path=os.path.dirname(sys.executable)) or shutil.which("quendify")
IMPORTS = ["imports", "--package", "app", "--module", "shapes:Circle"]


def run(*arguments, stdin=b"", cwd=None, env=None):
    assert SCRIPT, "the console script quendify is not installed"
    return subprocess.run([SCRIPT, *map(str, arguments)], input=stdin, cwd=cwd, env=env,
                          capture_output=True, timeout=300)


def snapshot(*paths):
    """What must not change: content, inode, modification time."""
    return {path: (path.read_bytes(), path.stat().st_ino, path.stat().st_mtime_ns) for path in paths}


def leftovers(directory):
    return sorted(str(path) for path in directory.rglob(".quendify-*"))


def write_files(folder, files):
    """Writes {relative path: bytes or str} under `folder`; returns the paths."""
    paths = {}
    for name, content in files.items():
        path = folder / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(content.encode() if isinstance(content, str) else content)
        paths[name] = path
    return paths
