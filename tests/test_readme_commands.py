"""The README's shell commands: the set-up ones are CI's, the examples are true."""

import os
import pathlib
import re
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
README = (ROOT / "README.md").read_text(encoding="utf-8")


def blocks(language):
    return re.findall(rf"^```{language}\n(.*?)^```$", README, re.MULTILINE | re.DOTALL)


def test_ci_runs_the_set_up_commands_verbatim():
    set_up = README.split("## Set-up", 1)[1].split("\n## ", 1)[0]
    commands = re.findall(r"^```sh\n(.*?)\n```$", set_up, re.MULTILINE | re.DOTALL)
    assert commands[0] == "pip install . && quendify requirements examples/requirements.txt"
    assert len(commands) == 2
    ci_lines = [line.strip() for line in (ROOT / ".ci" / "run").read_text().splitlines()]
    for command in commands:
        assert command in ci_lines
    # In the README's order.
    assert ci_lines.index(commands[0]) < ci_lines.index(commands[1])


def console_examples():
    """(command, shown output) for each `$ ` line of the console blocks."""
    examples = []
    for block in blocks("console"):
        for chunk in re.split(r"^\$ ", block, flags=re.MULTILINE)[1:]:
            command, _, shown = chunk.partition("\n")
            examples.append((command, shown))
    return examples


def test_console_examples_print_what_the_readme_shows():
    examples = console_examples()
    assert len(examples) >= 5
    environment = dict(os.environ, PATH=os.path.dirname(sys.executable) + os.pathsep + os.environ["PATH"])
    for command, shown in examples:
        result = subprocess.run(command, shell=True, cwd=ROOT, env=environment, timeout=120,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        assert result.stdout == shown, command
