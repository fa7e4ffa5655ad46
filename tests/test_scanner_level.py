"""The scanner level: the best the processor has, or a lower one named by
QUENDIFY_SCANNER when the module is imported.

Every level must give the same results; the fast-path comparison tests run
again under each lower level in CI. Here: the variable is read, a level the
processor lacks or an unknown name makes the import fail with a clear
ImportError, and each level gives the default level's results on texts
whose places fall on every offset of the scanned blocks.
"""

import platform

import pytest

from isolated import run_isolated

SAMPLE = """
import json
import quendify

BOUNDARIES = ["\\n", "\\r", "\\r\\n", "\\v", "\\f", "\\x1c", "\\x1d", "\\x1e", "\\x85", "\\u2028", "\\u2029"]
results = []
for wide in ["", "\\xe9", "\\u0101", "\\U0001f600"]:
    for boundary in BOUNDARIES:
        for padding in range(0, 140, 3):
            code = wide + "x" * padding + boundary + "from g import Circle, Square" + boundary + "y" * (padding % 70)
            results.append(quendify.quendify_python_imports("app", [["shapes", "Circle"]], code))
            text = code.replace("from g import Circle, Square", "pkg==1 ; python_version > '3'")
            results.append(quendify.quendify_python_requirements(text)[0])
print(json.dumps(results))
"""

REFUSE = """
import json
try:
    import quendify
except ImportError as error:
    print(json.dumps(["ImportError", str(error)]))
else:
    print(json.dumps(["imported"]))
"""


def processor_has_avx2():
    try:
        with open("/proc/cpuinfo") as cpuinfo:
            return " avx2" in cpuinfo.read()
    except OSError:
        return False


X86 = platform.machine() in ("x86_64", "AMD64")
LEVELS = [
    pytest.param("avx2", marks=pytest.mark.skipif(not (X86 and processor_has_avx2()), reason="no AVX2 here")),
    pytest.param("sse2", marks=pytest.mark.skipif(not X86, reason="not an x86-64 processor")),
    "scalar",
]


@pytest.fixture(scope="module")
def default_results():
    return run_isolated(SAMPLE, variables={"QUENDIFY_SCANNER": None})


@pytest.mark.parametrize("level", LEVELS)
def test_every_level_gives_the_default_results(level, default_results):
    assert run_isolated(SAMPLE, variables={"QUENDIFY_SCANNER": level}) == default_results


@pytest.mark.parametrize(
    "value, outcome",
    [
        ("", ["imported"]),
        ("bogus", ["ImportError", "QUENDIFY_SCANNER=bogus: the levels are avx2, sse2 and scalar"]),
        ("SSE2", ["ImportError", "QUENDIFY_SCANNER=SSE2: the levels are avx2, sse2 and scalar"]),
        pytest.param(
            "avx2", ["ImportError", "QUENDIFY_SCANNER=avx2: this processor has no avx2"],
            marks=pytest.mark.skipif(X86 and processor_has_avx2(), reason="this processor has AVX2"),
        ),
    ],
)
def test_the_variable_is_read_at_import(value, outcome):
    assert run_isolated(REFUSE, variables={"QUENDIFY_SCANNER": value}) == outcome
