"""Large inputs: each completes with the right result and a bounded peak.

Every scenario runs in a fresh interpreter, so that its peak resident
memory (read from the child's resource usage) is its own. The ceilings are
about one and a half times the peaks measured when the tests were written;
they catch a cleaner that keeps copies of its input or intermediate values
alive, not a few per cent of drift. Under the sanitizer, whose allocator
pads every block, the results are checked but not the peaks; the tests are
marked `scale` so that a slower machine may deselect them there.
"""

import os
import subprocess
import sys
import textwrap

import pytest

pytestmark = [pytest.mark.scale,
              pytest.mark.skipif(not os.path.exists("/proc/self/status"), reason="peaks are read from /proc")]

MiB = 2**20
SANITIZED = bool(os.environ.get("QUENDIFY_SANITIZED"))

PRELUDE = """
import quendify
imports = quendify.quendify_python_imports
modules = quendify.quendify_python_modules
requirements = quendify.quendify_python_requirements
"""

SCENARIOS = {
    "a 100 MB text": ("""
        block = "from geometry import Circle, Square\\nvalue = compute(1, 2)\\n    return value\\n\\n"
        count = 100 * 2**20 // len(block) + 1
        code = block * count
        assert len(code) >= 100 * 2**20
        result = imports("app", [["shapes", "Circle"]], code)
        del code
        lines = result.split("\\n")
        assert len(lines) == 5 * count, len(lines)
        assert lines[:6] == ["from app.shapes import Circle", "from geometry import Square",
                             "value = compute(1, 2)", "    return value", "", "from app.shapes import Circle"]
        assert lines[-5:] == ["from app.shapes import Circle", "from geometry import Square",
                              "value = compute(1, 2)", "    return value", ""]
        assert lines.count("from app.shapes import Circle") == count
    """, 1300 * MiB),
    "a from-line with a million names": ("""
        names = [f"Name{i}" for i in range(10**6)]
        module_list = [[f"module{i}", f"Name{i}"] for i in range(0, 10**6, 1000)]
        result = imports("app", module_list, "from library import " + ", ".join(names) + ",")
        lines = result.split("\\n")
        assert len(lines) == 1001, len(lines)
        assert lines[0] == "from app.module0 import Name0"
        assert lines[999] == "from app.module999000 import Name999000"
        reduced = lines[1000]
        assert reduced.startswith("from library import Name1, Name2, ")
        assert reduced.endswith(", Name999998, Name999999,")
        kept = reduced[len("from library import "):-1].split(", ")
        assert kept == [name for i, name in enumerate(names) if i % 1000]
    """, 360 * MiB),
    "a module list of a million pairs": ("""
        value = [["main.py", "App"] if i % 10 == 0 else [f"pkg.sub.my_widget{i}.py", f"MyWidget{i}"]
                 for i in range(10**6)]
        output, message = modules(value)
        assert message == ""
        assert len(output) == 900_000, len(output)
        assert output[0] == ["my_widget1", "MyWidget1"]
        assert output[-1] == ["my_widget999999", "MyWidget999999"]
        assert all(pair[1] is item[1] for pair, item in zip(output[:9], value[1:10]))
        value.append(["widget", "Button"])
        assert modules(value) == ("", "Module Name Should have similar name as Class Name")
    """, 720 * MiB),
    "a requirement text of a million lines": ("""
        kinds = ["package{i}=={i}.0", "json", "# comment {i} a=b", "",
                 "extra{i}[socks] >= 1.{i} ; python_version >= '3.9'"]
        lines = [kinds[i % 5].format(i=i) for i in range(10**6)]
        payload, message = requirements("\\n".join(lines))
        assert message == ""
        cleaned = payload.split("\\n")
        assert len(cleaned) == 600_000, len(cleaned)
        assert cleaned[:3] == ["package0", "# comment 2 a=b", "extra4[socks]; python_version >= '3.9'"]
        assert cleaned[-1] == "extra999999[socks]; python_version >= '3.9'"
        assert "json" not in cleaned
    """, 320 * MiB),
}


# The child reports its own peak. The resource usage of a child is no good
# here: the kernel carries the peak of the process that started it across
# the exec, so the size of the test session itself would be read.
REPORT_PEAK = """
with open("/proc/self/status") as status:
    print(next(int(line.split()[1]) for line in status if line.startswith("VmHWM:")))
"""


def run_measured(body):
    """Runs `body` in a new interpreter; returns its exit status, its
    error output and its peak resident memory in bytes."""
    source = PRELUDE + textwrap.dedent(body) + REPORT_PEAK
    completed = subprocess.run([sys.executable, "-c", source], capture_output=True, text=True)
    peak = int(completed.stdout.split()[-1]) * 1024 if completed.returncode == 0 else None
    return completed.returncode, completed.stderr, peak


@pytest.mark.parametrize("name", SCENARIOS)
def test_a_large_input_completes_with_the_right_result(name):
    body, ceiling = SCENARIOS[name]
    status, stderr, peak = run_measured(body)
    assert status == 0, stderr
    if not SANITIZED:
        assert peak < ceiling, f"peak resident memory {peak / MiB:.0f} MiB, ceiling {ceiling / MiB:.0f} MiB"
