"""The README's examples run as doctests, so they stay true."""

import doctest
import pathlib

ROOT = pathlib.Path(__file__).resolve().parent.parent
README = ROOT / "README.md"
CI = ROOT / ".ci" / "run"


def test_readme_examples():
    text = README.read_text(encoding="utf-8")
    blocks = [block.split("```", 1)[0] for block in text.split("```python")[1:]]
    assert blocks, "the README has no Python examples"
    parser = doctest.DocTestParser()
    test = parser.get_doctest("\n".join(blocks), {}, "README", str(README), 0)
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    runner.run(test)
    assert runner.failures == 0
    assert runner.tries >= 3


def _setup_commands():
    """The lines of the ```sh blocks of the README's "Set-up" section."""
    section = README.read_text(encoding="utf-8").split("\n## Set-up\n", 1)[1].split("\n## ", 1)[0]
    blocks = [block.split("```", 1)[0] for block in section.split("```sh\n")[1:]]
    return [line for block in blocks for line in block.splitlines() if line.strip()]


def test_ci_runs_the_readme_setup_commands():
    commands = _setup_commands()
    assert len(commands) == 2
    ci_lines = CI.read_text(encoding="utf-8").splitlines()
    for command in commands:
        assert command in ci_lines
    # In the README's order.
    assert ci_lines.index(commands[0]) < ci_lines.index(commands[1])
