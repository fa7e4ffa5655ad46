// The standard-library module names, in table order.
#include "std_modules.hpp"

#include "ref.hpp"

#include <iterator>

namespace quendify {

namespace {

// Supplies the list that module initialisation binds as `std_modules`. The table is constant data
// fixed at compile time, and its length is taken from the array itself. `make_std_modules` walks
// it once by index and turns each entry into a str at the same position of a new list, so source
// order becomes list order. A comma dropped between two entries still compiles: "json" "zlib"
// would join into the single name "jsonzlib" and the list would be one shorter.
constexpr const char* std_module_names[] = {
    "_markupbase", "json", "zlib", "select", "sysconfig", "_csv", "_ast", "_crypt",
    "_elementtree", "string", "_bisect", "_ctypes", "collections", "_threading_local",
    "getopt", "mailbox", "winreg", "unittest", "ipaddress", "doctest", "pstats", "curses",
    "_posixshmem", "resource", "socketserver", "zipapp", "_lsprof", "lib2to3", "shelve",
    "gzip", "_sha3", "_blake2", "_scproxy", "keyword", "_lzma", "_locale", "colorsys",
    "venv", "_py_abc", "_uuid", "datetime", "cgitb", "spwd", "_curses_panel", "io",
    "pickle", "traceback", "_sqlite3", "grp", "tokenize", "unicodedata", "this", "http",
    "marshal", "symtable", "_datetime", "faulthandler", "multiprocessing", "_sitebuiltins",
    "code", "pydoc_data", "abc", "sqlite3", "asyncio", "turtledemo", "webbrowser", "_abc",
    "array", "ftplib", "linecache", "_asyncio", "sched", "binhex", "gettext", "telnetlib",
    "_signal", "xdrlib", "builtins", "getpass", "_imp", "shutil", "binascii", "__future__",
    "turtle", "_winapi", "ntpath", "_symtable", "encodings", "_pyio", "inspect", "hmac",
    "_codecs_kr", "enum", "tracemalloc", "ast", "mailcap", "opcode", "_sha256", "smtplib",
    "socket", "_codecs_tw", "_frozen_importlib_external", "_zoneinfo", "ensurepip", "sunau",
    "imghdr", "_thread", "concurrent", "contextlib", "logging", "os", "pickletools",
    "quopri", "time", "tkinter", "posix", "filecmp", "_codecs_hk", "locale", "smtpd",
    "termios", "imp", "_codecs", "bisect", "itertools", "_weakrefset", "nntplib", "_sre",
    "_operator", "ctypes", "xmlrpc", "sre_compile", "fileinput", "profile", "numbers",
    "sre_parse", "stat", "runpy", "wave", "netrc", "tty", "csv", "bdb", "_posixsubprocess",
    "_sha1", "pkgutil", "weakref", "wsgiref", "fractions", "types", "zoneinfo", "asynchat",
    "audioop", "ossaudiodev", "_queue", "dataclasses", "contextvars", "_ssl", "queue",
    "pdb", "_aix_support", "py_compile", "dbm", "_random", "_codecs_jp", "sndhdr", "_json",
    "_md5", "_bootsubprocess", "winsound", "_struct", "zipimport", "_tkinter", "codecs",
    "_opcode", "sys", "_compression", "_contextvars", "readline", "codeop", "aifc", "crypt",
    "platform", "rlcompleter", "warnings", "pprint", "_decimal", "_overlapped", "math",
    "selectors", "difflib", "mimetypes", "pydoc", "pyexpat", "_heapq", "copy",
    "genericpath", "subprocess", "token", "_pydecimal", "_bz2", "_io", "_gdbm", "functools",
    "xml", "statistics", "base64", "idlelib", "pwd", "_collections", "asyncore", "cmath",
    "uu", "_sha512", "email", "re", "copyreg", "gc", "pipes", "_multibytecodec", "_socket",
    "nis", "syslog", "dis", "threading", "zipfile", "signal", "_pickle", "_weakref",
    "atexit", "timeit", "modulefinder", "optparse", "distutils", "_stat", "_osx_support",
    "_string", "nturl2path", "tarfile", "_hashlib", "decimal", "pyclbr", "antigravity",
    "secrets", "_warnings", "compileall", "cProfile", "chunk", "operator", "importlib",
    "_multiprocessing", "nt", "plistlib", "stringprep", "tempfile", "msilib", "bz2",
    "reprlib", "cmd", "posixpath", "mmap", "glob", "lzma", "configparser", "_dbm",
    "_compat_pickle", "_tracemalloc", "argparse", "fcntl", "_statistics", "imaplib", "pty",
    "textwrap", "trace", "struct", "typing", "cgi", "uuid", "_collections_abc", "_msi",
    "site", "calendar", "_functools", "urllib", "random", "poplib", "pathlib", "ssl",
    "tabnanny", "_codecs_cn", "_frozen_importlib", "html", "_strptime", "fnmatch",
    "_codecs_iso2022", "msvcrt", "hashlib", "shlex", "heapq", "errno", "sre_constants",
    "graphlib", "_curses",
};

// Converted from the unsigned `std::size` result to the signed type the list API takes, so the
// loop index and the bound compare without mixing signs.
constexpr Py_ssize_t std_module_count = std::size(std_module_names);

}  // namespace

// Returns a new reference to a fresh list on each call, or nullptr with the exception set;
// `run_statements` takes ownership with `steal` and stops at a null.
PyObject* make_std_modules() {
    // Created at full length with every slot still null, so the list must not reach Python code
    // until the loop has filled it.
    ref list = steal(PyList_New(std_module_count));
    if (!list) return nullptr;
    for (Py_ssize_t i = 0; i < std_module_count; ++i) {
        PyObject* name = PyUnicode_FromString(std_module_names[i]);
        // Returning here lets `list` release the partly filled list. If the third name fails (i =
        // 2), the strs in slots 0 and 1 go with it, and the slots still null are skipped.
        if (name == nullptr) return nullptr;
        // Takes over the reference to `name`, so no decref follows. The macro does not release a
        // slot's previous content, which is fine because each slot is written once.
        PyList_SET_ITEM(list.get(), i, name);
    }
    // Empties the ref, so its destructor leaves the list alive for the caller.
    return list.release();
}

}  // namespace quendify
