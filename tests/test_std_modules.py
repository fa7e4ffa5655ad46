"""std_modules: the standard-library names the requirement cleaner consults."""

import json
import subprocess
import sys
import textwrap

import pytest

import quendify

# The names, in the order the module publishes them.
STD_MODULE_NAMES = [
    "_markupbase", "json", "zlib", "select", "sysconfig", "_csv", "_ast", "_crypt",
    "_elementtree", "string", "_bisect", "_ctypes", "collections", "_threading_local", "getopt",
    "mailbox", "winreg", "unittest", "ipaddress", "doctest", "pstats", "curses", "_posixshmem",
    "resource", "socketserver", "zipapp", "_lsprof", "lib2to3", "shelve", "gzip", "_sha3",
    "_blake2", "_scproxy", "keyword", "_lzma", "_locale", "colorsys", "venv", "_py_abc",
    "_uuid", "datetime", "cgitb", "spwd", "_curses_panel", "io", "pickle", "traceback",
    "_sqlite3", "grp", "tokenize", "unicodedata", "this", "http", "marshal", "symtable",
    "_datetime", "faulthandler", "multiprocessing", "_sitebuiltins", "code", "pydoc_data",
    "abc", "sqlite3", "asyncio", "turtledemo", "webbrowser", "_abc", "array", "ftplib",
    "linecache", "_asyncio", "sched", "binhex", "gettext", "telnetlib", "_signal", "xdrlib",
    "builtins", "getpass", "_imp", "shutil", "binascii", "__future__", "turtle", "_winapi",
    "ntpath", "_symtable", "encodings", "_pyio", "inspect", "hmac", "_codecs_kr", "enum",
    "tracemalloc", "ast", "mailcap", "opcode", "_sha256", "smtplib", "socket", "_codecs_tw",
    "_frozen_importlib_external", "_zoneinfo", "ensurepip", "sunau", "imghdr", "_thread",
    "concurrent", "contextlib", "logging", "os", "pickletools", "quopri", "time", "tkinter",
    "posix", "filecmp", "_codecs_hk", "locale", "smtpd", "termios", "imp", "_codecs", "bisect",
    "itertools", "_weakrefset", "nntplib", "_sre", "_operator", "ctypes", "xmlrpc",
    "sre_compile", "fileinput", "profile", "numbers", "sre_parse", "stat", "runpy", "wave",
    "netrc", "tty", "csv", "bdb", "_posixsubprocess", "_sha1", "pkgutil", "weakref", "wsgiref",
    "fractions", "types", "zoneinfo", "asynchat", "audioop", "ossaudiodev", "_queue",
    "dataclasses", "contextvars", "_ssl", "queue", "pdb", "_aix_support", "py_compile", "dbm",
    "_random", "_codecs_jp", "sndhdr", "_json", "_md5", "_bootsubprocess", "winsound",
    "_struct", "zipimport", "_tkinter", "codecs", "_opcode", "sys", "_compression",
    "_contextvars", "readline", "codeop", "aifc", "crypt", "platform", "rlcompleter",
    "warnings", "pprint", "_decimal", "_overlapped", "math", "selectors", "difflib",
    "mimetypes", "pydoc", "pyexpat", "_heapq", "copy", "genericpath", "subprocess", "token",
    "_pydecimal", "_bz2", "_io", "_gdbm", "functools", "xml", "statistics", "base64", "idlelib",
    "pwd", "_collections", "asyncore", "cmath", "uu", "_sha512", "email", "re", "copyreg", "gc",
    "pipes", "_multibytecodec", "_socket", "nis", "syslog", "dis", "threading", "zipfile",
    "signal", "_pickle", "_weakref", "atexit", "timeit", "modulefinder", "optparse",
    "distutils", "_stat", "_osx_support", "_string", "nturl2path", "tarfile", "_hashlib",
    "decimal", "pyclbr", "antigravity", "secrets", "_warnings", "compileall", "cProfile",
    "chunk", "operator", "importlib", "_multiprocessing", "nt", "plistlib", "stringprep",
    "tempfile", "msilib", "bz2", "reprlib", "cmd", "posixpath", "mmap", "glob", "lzma",
    "configparser", "_dbm", "_compat_pickle", "_tracemalloc", "argparse", "fcntl",
    "_statistics", "imaplib", "pty", "textwrap", "trace", "struct", "typing", "cgi", "uuid",
    "_collections_abc", "_msi", "site", "calendar", "_functools", "urllib", "random", "poplib",
    "pathlib", "ssl", "tabnanny", "_codecs_cn", "_frozen_importlib", "html", "_strptime",
    "fnmatch", "_codecs_iso2022", "msvcrt", "hashlib", "shlex", "heapq", "errno",
    "sre_constants", "graphlib", "_curses",
]


def test_std_modules_is_the_table_as_a_list():
    # The one statement of the whole table, in order, in the tests.
    std_modules = quendify.std_modules
    assert type(std_modules) is list
    assert std_modules == STD_MODULE_NAMES
    assert all(type(name) is str for name in std_modules)


def test_the_table_s_properties():
    # What the table is, said of the module's list itself: a name added to
    # the table or lost from it shows here as well as in the order above.
    std_modules = quendify.std_modules
    assert len(std_modules) == 303
    assert len(set(std_modules)) == 303
    assert std_modules[0] == "_markupbase"
    assert std_modules[-1] == "_curses"
    assert sum(name.startswith("_") for name in std_modules) == 86
    # Top-level module names only: no packages' submodules, nothing to strip.
    assert all(name.isidentifier() for name in std_modules)


# Not leak-checked: only the list's own membership test runs here.
@pytest.mark.parametrize(
    "name, listed",
    [("json", True), ("JSON", False), ("json ", False), ("xml", True), ("xml.etree", False), ("numpy", False)],
)
def test_names_compare_as_they_stand(name, listed):
    assert (name in quendify.std_modules) is listed


@pytest.fixture
def std_modules():
    """The module's list, its contents restored after the test."""
    saved = list(quendify.std_modules)
    yield quendify.std_modules
    quendify.std_modules[:] = saved


# Not leak-checked: it changes the list it then checks, so a second run
# would find "json" removed already.
def test_list_is_ordinary_and_never_rebuilt(std_modules):
    std_modules.append("numpy")
    std_modules.remove("json")
    quendify.quendify_python_requirements("numpy\njson\nrequests")
    # The cleaner neither replaced nor repaired the list it read.
    assert quendify.std_modules is std_modules
    assert std_modules[-1] == "numpy"
    assert "json" not in std_modules
    assert len(std_modules) == len(STD_MODULE_NAMES)


SUBPROCESS_SCRIPT = textwrap.dedent(
    """
    import json, sys
    import quendify
    first = quendify.std_modules
    untouched = list(first)
    first.append("numpy")
    del sys.modules["quendify"]
    import quendify as again
    print(json.dumps({
        "untouched": untouched,
        # the interpreter keeps the module's first namespace for a second import
        "same_list": again.std_modules is first,
        "length_after": len(again.std_modules),
    }))
    """
)


def run_in_new_process():
    completed = subprocess.run(
        [sys.executable, "-c", SUBPROCESS_SCRIPT], capture_output=True, text=True, check=True
    )
    return json.loads(completed.stdout)


def test_each_process_builds_its_own_list(std_modules):
    std_modules.append("changed-in-the-parent")
    first, second = run_in_new_process(), run_in_new_process()
    # Each new process starts from the table, whatever the parent or an
    # earlier process did to its own list.
    assert first["untouched"] == STD_MODULE_NAMES
    assert second["untouched"] == STD_MODULE_NAMES
    # Inside one process the list is built once.
    assert first["same_list"] is True
    assert first["length_after"] == 304
