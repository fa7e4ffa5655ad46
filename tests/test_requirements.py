"""quendify_python_requirements: cleaning the text of a requirement file.

The case tables are module-level so that other checks (a leak checker, for
one) can import them and call the function with the same rows.
"""

import builtins

import pytest

import quendify
from leakcheck import fresh
from oddities import Boom, Str, case_ids, oracle, python_error, raising, returning

clean = quendify.quendify_python_requirements

# (id, value, expected payload)
REQUIREMENTS_CASES = [
    # pins and ranges go, the name stays
    ("pin", "requests==2.31.0", "requests"),
    ("lower bound", "pandas>=2.0", "pandas"),
    ("compatible release", "flask~=3.0", "flask"),
    ("upper bound", "django<5", "django"),
    ("exclusion", "pkg!=1.5", "pkg"),
    ("arbitrary equality", "pkg===1.0", "pkg"),
    ("range", "numpy>=1.24,<2", "numpy"),
    ("blank before operator", "numpy >= 1.24", "numpy"),
    ("tab before operator", "numpy\t==1.0", "numpy"),
    ("parenthesised version", "name (>=1.0)", "name"),
    ("name with dots and dashes", "Pkg_Name.sub-x >= 1", "Pkg_Name.sub-x"),
    ("unpinned", "numpy", "numpy"),
    ("inline comment after a pin", "requests==2.31.0  # security fix", "requests  # security fix"),
    # extras
    ("extras", "requests[socks] >= 2.0", "requests[socks]"),
    ("several extras", "requests[socks,security]==2.0", "requests[socks,security]"),
    # markers
    ("marker", "pywin32; sys_platform == 'win32'", "pywin32; sys_platform == 'win32'"),
    ("marker after a pin", "pywin32>=300 ; sys_platform == 'win32'", "pywin32; sys_platform == 'win32'"),
    ("marker with operators", "pkg>=1;python_version<'3.8'", "pkg; python_version<'3.8'"),
    ("marker with extras", "pkg[x]==1 ; extra == 'y'", "pkg[x]; extra == 'y'"),
    ("empty marker", "pkg;", "pkg"),
    ("blank marker", "pkg==1 ;   \nnext", "pkg\nnext"),
    ("marker without requirement", "; python_version < '3.8'", ""),
    ("pin without name", "==1.0", ""),
    ("bound without name", ">=1\n<4", ""),
    # the standard-library test, made on the name
    ("std name", "os", ""),
    ("std name pinned", "os==1.0", ""),
    ("std name with a higher pin", "json==2.0", ""),
    ("std name with trailing blank", "json \nrequests", "requests"),
    ("std name with extras", "json[extra]>=1", ""),
    ("std name with marker", "dataclasses; python_version < '3.7'", ""),
    ("std names compare case-sensitively", "JSON", "JSON"),
    ("dotted name is not its package", "xml.etree", "xml.etree"),
    ("names that start like std names", "jsonschema>=4\nos-sys\ntyping_extensions\nenum34", "jsonschema\nos-sys\ntyping_extensions\nenum34"),
    ("std name as a direct reference", "json @ https://example.org/json.whl", ""),
    # comments and pip options stay as they are
    ("comment with equals", "# pin a=b", "# pin a=b"),
    ("comment pinned", "# pinned a=b", "# pinned a=b"),
    ("indented comment", "   # note", "# note"),
    ("comment naming a std module", "# os", "# os"),
    ("requirement file", "-r base.txt", "-r base.txt"),
    ("constraints file", "-c constraints.txt", "-c constraints.txt"),
    ("editable path", "-e ./src/pkg", "-e ./src/pkg"),
    ("editable vcs", "-e git+https://example.org/r.git#egg=r", "-e git+https://example.org/r.git#egg=r"),
    ("index url with equals", "--index-url=https://example.org/simple", "--index-url=https://example.org/simple"),
    ("extra index url", "--extra-index-url https://example.org/x", "--extra-index-url https://example.org/x"),
    ("hash alone", "--hash=sha256:abc", "--hash=sha256:abc"),
    # an inline comment (a "#" after a blank) is set aside while the line
    # is cleaned, then put back with the blanks before it
    ("comment after a range", "Django>=4.2,<5.0  # LTS; keep=4.2", "Django  # LTS; keep=4.2"),
    ("comment holding a hash", "numpy==1.0 # pinned because of issue #123", "numpy # pinned because of issue #123"),
    (
        "comment after a marker",
        'pywin32>=300 ; sys_platform == "win32"  # windows',
        'pywin32; sys_platform == "win32"  # windows',
    ),
    ("comment after a tab", "numpy==1\t# note", "numpy\t# note"),
    ("comment after a wide blank", "numpy==1\u3000# note", "numpy\u3000# note"),
    ("comment after an unpinned name", "six  # legacy", "six  # legacy"),
    ("comment naming someone", "requests==2 # ask @bob", "requests # ask @bob"),
    ("comment with a url", "requests==2 # see https://example.org/a=b", "requests # see https://example.org/a=b"),
    ("comment after a blank marker", "pkg==1 ;  # c", "pkg  # c"),
    (
        "comment after options after a marker",
        "colorama==0.4.6 ; sys_platform == 'win32' --hash=sha256:abc  # windows",
        "colorama; sys_platform == 'win32'  # windows",
    ),
    (
        "comment after a direct reference",
        "pkg @ https://example.org/p.whl ; python_version < '3.8'  # vendored",
        "pkg @ https://example.org/p.whl ; python_version < '3.8'  # vendored",
    ),
    ("comment after a continued line", "requests==2 \\\n    --hash=sha256:abc  # locked", "requests  # locked"),
    ("comment ending in backslashes", "pkg==1 \\\n  # note \\ \\\nother", "pkg   # note\nother"),
    ("std name drops its comment", "json  # stdlib\nos==1.0 # also\nrequests", "requests"),
    ("pin without name drops its comment", "==1.0  # what", ""),
    ("hash after a non-blank is no comment", "pkg==1.0#frag\npkg>=1 x#y", "pkg\npkg"),
    ("option line keeps its comment", "-r base.txt  # shared", "-r base.txt  # shared"),
    ("marker that starts with a hash", "requests;# pinned a=b", "requests;# pinned a=b"),
    ("direct marker that starts with a hash", "pkg @ https://example.org/p.whl;#x", "pkg @ https://example.org/p.whl ;#x"),
    # a " -" inside a quoted marker value is no pip option
    ("quoted dash in a marker", "foo>=1; platform_release == '5.1 -rt'", "foo; platform_release == '5.1 -rt'"),
    ("double-quoted dash", 'foo>=1; platform_release == "5.1 -rt"', 'foo; platform_release == "5.1 -rt"'),
    (
        "options after a quoted dash",
        "foo>=1; platform_release == '5.1 -rt' --hash=sha256:abc",
        "foo; platform_release == '5.1 -rt'",
    ),
    ("a quote inside the other quote", "foo>=1; a == \"it's -x\" -o", "foo; a == \"it's -x\""),
    ("options between quoted values", "foo; a == 'x' -o b == '-y'", "foo; a == 'x'"),
    ("an unclosed quote runs to the end", "foo>=1; a == '5.1 -rt", "foo; a == '5.1 -rt"),
    # direct references, URLs and local paths stay as they are
    ("direct reference with query", "pkg @ https://example.org/pkg.whl?x=1", "pkg @ https://example.org/pkg.whl?x=1"),
    ("direct reference to a file", "pkg @ file:///home/u/pkg", "pkg @ file:///home/u/pkg"),
    (
        "direct reference with marker",
        "pkg @ https://example.org/pkg.whl ; python_version < '3.8'",
        "pkg @ https://example.org/pkg.whl ; python_version < '3.8'",
    ),
    (
        "direct reference with tight marker",
        "pkg @ https://example.org/pkg.whl  ;python_version < '3.8'",
        "pkg @ https://example.org/pkg.whl ; python_version < '3.8'",
    ),
    ("vcs url", "git+https://example.org/repo.git#egg=pkg", "git+https://example.org/repo.git#egg=pkg"),
    ("vcs url with ref", "git+https://example.org/r.git@v1.0#egg=r", "git+https://example.org/r.git@v1.0#egg=r"),
    ("archive url", "https://example.org/pkg-1.0.tar.gz", "https://example.org/pkg-1.0.tar.gz"),
    ("relative path", "./vendor/pkg", "./vendor/pkg"),
    ("parent path", "../wheels/pkg-1.0-py3-none-any.whl", "../wheels/pkg-1.0-py3-none-any.whl"),
    ("absolute path", "/opt/wheels/pkg-1.0.tar.gz", "/opt/wheels/pkg-1.0.tar.gz"),
    ("home path", "~/src/pkg", "~/src/pkg"),
    ("path with extras", "./pkg[test]", "./pkg[test]"),
    ("path with marker", "./pkg ; sys_platform == 'linux'", "./pkg ; sys_platform == 'linux'"),
    # lines and the text
    ("crlf", "a==1\r\nb>=2\r\n", "a\nb"),
    ("cr", "a==1\rb", "a\nb"),
    ("other line boundaries", "a\u2028b\x0cc\x1dd", "a\nb\nc\nd"),
    ("blank lines inside", "a\n\n\nb", "a\nb"),
    ("whitespace lines inside", "a\n   \n\t\nb", "a\nb"),
    ("leading and trailing blank lines", "\n\n  a==1\n\n \n", "a"),
    ("lines stripped", "   a==1   \n\tb  ", "a\nb"),
    ("duplicates stay", "a\na", "a\na"),
    ("duplicates after cleaning stay", "a==1\na>=2\n# c\n# c", "a\na\n# c\n# c"),
    ("empty", "", ""),
    ("all blank", "  \n\t\r\n  ", ""),
    ("only std names", "os\njson\nsys==1", ""),
    ("str subclass", Str("requests==2.0\nnumpy"), "requests\nnumpy"),
    ("bytes without lines", b"\n \n", ""),
    # continuation lines
    ("hash continuation", "requests==2.31.0 \\\n    --hash=sha256:abc", "requests"),
    (
        "several hash continuations",
        "requests==2.31.0 \\\n    --hash=sha256:abc \\\n    --hash=sha256:def\n    # via app\nnumpy",
        "requests\n# via app\nnumpy",
    ),
    (
        "hash continuation after a marker",
        "colorama==0.4.6 ; sys_platform == 'win32' \\\n    --hash=sha256:abc \\\n    --hash=sha256:def",
        "colorama; sys_platform == 'win32'",
    ),
    (
        "options after a marker",
        "pkg==1 ; python_version < '3.8' --config-settings x",
        "pkg; python_version < '3.8'",
    ),
    (
        "direct reference keeps its hash",
        "pkg @ https://example.org/p.whl ; python_version < '3.8' \\\n  --hash=sha256:abc",
        "pkg @ https://example.org/p.whl ; python_version < '3.8'   --hash=sha256:abc",
    ),
    ("joined as it stands", "--index-url \\\n  https://example.org/simple", "--index-url   https://example.org/simple"),
    ("joined before the std test", "js\\\non", ""),
    ("backslash on the last line", "requests==1.0 \\", "requests"),
    ("backslash before trailing blank lines", "requests \\\n\n\n", "requests"),
    ("continued into a blank line", "requests \\\n\nnumpy", "requests\nnumpy"),
    ("comment ending with backslash", "# note \\\nrequests", "# note \\\nrequests"),
    ("comment ends a continuation", "pkg==1 \\\n    # note \\\nother\nlast", "pkg     # note\nother\nlast"),
    ("last line a comment with backslash", "requests\n# note \\", "requests\n# note \\"),
]


# An exact str is read in its buffer; a str subclass goes through the
# generic path. Both must clean every row alike.
@pytest.mark.leakcheck
@pytest.mark.parametrize("path", [fresh, lambda value: Str(value) if type(value) is str else value],
                         ids=["exact", "subclass"])
@pytest.mark.parametrize("name, value, expected", REQUIREMENTS_CASES, ids=case_ids(REQUIREMENTS_CASES))
def test_requirements(name, value, expected, path):
    result = clean(path(value))
    assert type(result) is tuple
    payload, message = result
    assert type(payload) is str and type(message) is str
    assert result == (expected, "")
    assert not payload.endswith("\n")


@pytest.mark.parametrize("text_type", [str, Str])
def test_a_long_chain_of_continued_lines_is_one_line(text_type):
    count = 100_000
    text = "x\\\n" * count + "y==1 \\\n  --hash=sha256:abc"
    assert clean(text_type(text)) == ("x" * count + "y", "")


def test_value_is_never_modified():
    value = Str("requests==2.0\n")
    value.note = "kept"
    clean(value)
    assert value == "requests==2.0\n" and value.note == "kept"


class NoStripLine:
    """A line with `endswith` but no `strip`."""

    def endswith(self, suffix):
        return False


class KeptNonStr:
    """A stripped line that passes for a comment but is no str."""

    def startswith(self, prefixes):
        return True


class Lines:
    """A text whose `strip` gives an object whose `splitlines` returns `lines`."""

    def __init__(self, lines):
        self.lines = lines

    def strip(self):
        return self

    def splitlines(self):
        return self.lines


# (id, value, exception type, message)
REQUIREMENTS_ERROR_CASES = [
    oracle("none", None, lambda: None.strip),
    oracle("int", 1, lambda: (1).strip),
    oracle("bytes line", b"requests==1.0\nnumpy", lambda: b"requests==1.0".endswith("\\")),
    ("raising strip", raising("strip")("requests"), Boom, "strip"),
    oracle("strip result without splitlines", returning("strip", 5)("requests"), lambda: (5).splitlines),
    ("raising splitlines", returning("strip", raising("splitlines")("x"))("x"), Boom, "splitlines"),
    oracle("lines not iterable", Lines(5), lambda: iter(5)),
    oracle("line without endswith", Lines([1]), lambda: (1).endswith),
    oracle("line without strip", Lines([NoStripLine()]), lambda: NoStripLine().strip),
    ("raising line strip", Lines([raising("strip")("requests")]), Boom, "strip"),
    ("raising line split", Lines([returning("strip", raising("split")("pkg==1"))("pkg==1")]), Boom, "split"),
    oracle("line strip gives a non-str", Lines([returning("strip", 7)("pkg")]), lambda: (7).startswith),
    oracle(
        "cleaned line not a str",
        Lines([returning("strip", KeptNonStr())("x")]),
        lambda: "\n".join([KeptNonStr()]),
    ),
]


@pytest.mark.leakcheck
@pytest.mark.parametrize(
    "name, value, error, message", REQUIREMENTS_ERROR_CASES, ids=case_ids(REQUIREMENTS_ERROR_CASES)
)
def test_requirements_errors(name, value, error, message):
    with pytest.raises(error) as raised:
        clean(value)
    assert type(raised.value) is error
    assert str(raised.value) == message


@pytest.fixture
def std_modules(monkeypatch):
    """The module's list; its binding and its contents are restored after the test."""
    original = quendify.std_modules
    saved = list(original)
    monkeypatch.setattr(quendify, "std_modules", original)
    yield original
    original[:] = saved


@pytest.fixture
def std_modules_deleted(std_modules, monkeypatch):
    """The module without std_modules, for the whole test (and every run of
    a leak check); put back after it."""
    monkeypatch.delattr(quendify, "std_modules")


def test_appended_name_is_dropped_on_the_next_call(std_modules):
    text = "numpy\nnumpy==1.26\nnumpy[dev]; python_version > '3'\nscipy"
    assert clean(text)[0] == "numpy\nnumpy\nnumpy[dev]; python_version > '3'\nscipy"
    std_modules.append("numpy")
    assert clean(text)[0] == "scipy"
    std_modules.remove("json")
    assert clean("json")[0] == "json"


# Texts none of whose lines reaches the standard-library test, and what
# they give.
NEVER_TESTED = [
    ("", ""),
    ("  \n\n\t", ""),
    ("# only a comment\n-r base.txt\n--hash=sha256:abc", "# only a comment\n-r base.txt\n--hash=sha256:abc"),
    ("==1.0\n; python_version < '3'\n>=2", ""),
    ("# note \\\n-e .", "# note \\\n-e ."),
]


@pytest.mark.leakcheck
@pytest.mark.parametrize("text, expected", NEVER_TESTED)
def test_lines_that_never_reach_the_test_need_no_std_modules(std_modules_deleted, text, expected):
    assert clean(text) == (expected, "")


@pytest.mark.leakcheck
@pytest.mark.parametrize("text", ["requests", "# comment\n-r base.txt\n==1.0\n\nrequests==2.0"])
def test_deleted_std_modules_raises_at_the_first_tested_line(std_modules_deleted, text):
    with pytest.raises(NameError) as raised:
        clean(text)
    assert str(raised.value) == "name 'std_modules' is not defined"
    assert type(raised.value) is NameError


def test_builtins_stand_in_for_a_deleted_std_modules(std_modules_deleted, monkeypatch):
    monkeypatch.setattr(builtins, "std_modules", ["requests"], raising=False)
    assert clean("requests\nos\nnumpy")[0] == "os\nnumpy"


def test_module_namespace_comes_before_builtins(std_modules, monkeypatch):
    monkeypatch.setattr(builtins, "std_modules", ["requests"], raising=False)
    assert clean("requests\nos")[0] == "requests"


class Recorder:
    """A container that records every name it is asked about."""

    def __init__(self, listed=()):
        self.asked = []
        self.listed = set(listed)

    def __contains__(self, name):
        self.asked.append(name)
        return name in self.listed


def test_custom_container_decides_membership(std_modules, monkeypatch):
    recorder = Recorder(listed={"internal-tool"})
    monkeypatch.setattr(quendify, "std_modules", recorder)
    text = "internal-tool==1\n# c\n-r x\nrequests[socks]>=2 ; os_name == 'nt'\n==1\n./local\npkg @ https://e.org/p.whl"
    assert clean(text)[0] == "# c\n-r x\nrequests[socks]; os_name == 'nt'\n./local\npkg @ https://e.org/p.whl"
    # Exactly the requirement lines reach the test, each with its name.
    assert recorder.asked == ["internal-tool", "requests", "./local", "pkg"]


def test_std_modules_is_looked_up_for_every_line(std_modules, monkeypatch):
    class Rebinding:
        def __contains__(self, name):
            quendify.std_modules = ["numpy"]
            return False

    monkeypatch.setattr(quendify, "std_modules", Rebinding())
    assert clean("requests\nnumpy\nscipy")[0] == "requests\nscipy"


def test_iterable_without_contains_is_scanned(std_modules, monkeypatch):
    class Names:
        def __iter__(self):
            return iter(["requests"])

    monkeypatch.setattr(quendify, "std_modules", Names())
    assert clean("requests\nnumpy")[0] == "numpy"


# The std_modules fixture puts the binding back, so the tests below bind the
# name directly: a monkeypatch in the test body would record one more undo
# entry on every run of a leak check.
@pytest.mark.leakcheck
@pytest.mark.parametrize("bound", [1, None, object()])
def test_std_modules_without_membership(std_modules, bound):
    quendify.std_modules = bound
    error, message = python_error(lambda: "requests" in bound)
    with pytest.raises(error) as raised:
        clean("# comment\nrequests")
    assert str(raised.value) == message


@pytest.mark.leakcheck
def test_raising_membership_propagates(std_modules):
    class Raising:
        def __contains__(self, name):
            raise Boom("__contains__")

    quendify.std_modules = Raising()
    with pytest.raises(Boom):
        clean("requests")
