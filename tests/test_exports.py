"""The built library exports its initialisation entry and nothing else."""

import shutil
import subprocess

import pytest

import quendify


@pytest.mark.skipif(shutil.which("nm") is None, reason="nm (binutils) is not installed")
def test_only_the_initialisation_entry_is_exported():
    listing = subprocess.run(
        ["nm", "-D", "--defined-only", quendify.__file__], capture_output=True, text=True, check=True,
    ).stdout
    # Lines read "<address> <type> <name>".
    symbols = [line.split()[-1] for line in listing.splitlines() if line.strip()]
    assert symbols == ["PyInit_quendify"]
