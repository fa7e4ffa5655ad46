"""Runs a script in a fresh interpreter, for what one process can see only
once: the module's first import, a failed import, a load as a submodule.

The script prints one JSON value on its last line of output; `run_isolated`
returns it decoded.
"""

import json
import os
import subprocess
import sys
import textwrap


def run_isolated(script, cwd=None, path=(), variables=None):
    """Runs `script`, with `variables` added to (or, as None, removed from)
    the environment."""
    environment = dict(os.environ)
    environment["PYTHONPATH"] = os.pathsep.join([*path, *sys.path])
    for name, value in (variables or {}).items():
        if value is None:
            environment.pop(name, None)
        else:
            environment[name] = value
    completed = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(script)],
        capture_output=True, text=True, cwd=cwd, env=environment, timeout=120,
    )
    assert completed.returncode == 0, completed.stderr
    return json.loads(completed.stdout.splitlines()[-1])
