"""The map of a package: what each of its modules binds at top level, and
where each name comes from, read from the source with `ast`. No code of the
package is run.

A name of a module is known when the module binds it once, unconditionally:
by a class statement, or by a from-import of a module of the package
(relative or absolute, aliased or not, `from . import x` included), which is
followed through the chain of re-exports to the module whose class
statement made it. Anything else is unknown, and the import rewrite never
moves it:

- a name bound twice, or under `if`, `try`, `with`, `for`, `while` or
  `match`;
- a name a star import may bind or overwrite: every name bound before the
  module's last star import, and every name bound by none of its statements
  (which is also what a module `__getattr__` provides);
- a name bound by assignment (`Request = _Request`), by a function, by
  `import x`, to a submodule, or to a name of another package;
- a name of a package that is also the name of one of its submodules or
  folders: importing the submodule binds that name on the package too;
- a name declared `global` in a function or bound by `:=` anywhere in the
  module;
- a name that any module of the package may set on another: an attribute of
  that name assigned, augmented or deleted on anything but `self` or `cls`
  (`pkg.sub.Name = ...`, wherever it stands), or the name given to
  `setattr` or `delattr` as a string (read from the text, so a string or a
  comment counts too; a name computed for `setattr` is not followed); and,
  the name written by its text into a namespace reached as a dict
  (`__dict__`, `vars(x)`, `locals()`, a frame's `f_globals`, a function's
  `__globals__`): `vars(pkg)["Name"] = ...`, `pkg.__dict__.update(Name=...)`
  (a key computed, or such a dict handed on, is not followed);
- every name of a module whose namespace its code changes by other means
  (`globals()`, or `locals()` which at top level is the same dict, written
  to or handed out, `exec` or `eval` on it), whose entry
  in `sys.modules` any module replaces, takes or drops, of a module two files
  claim (`a.py` beside `a/__init__.py`, or a compiled extension beside its
  source), and of one whose source cannot be read or parsed;
- a chain of re-exports that comes back to where it started.

`if TYPE_CHECKING:` (or `typing.TYPE_CHECKING`) is only for type checkers:
its body does not run, so what it binds is not bound when the code runs and
the map leaves it out (a name bound only there is unknown). Its `else:`
branch always runs, and is read as top-level code.

A class qualifies when the module-list rule accepts it for its defining
module (its name matches the module's last component, `main` modules left
out), as `modules --from-package` derives the list; the package's own
`__init__.py` defines none.

Only what can matter is parsed. Building the map reads every module's
source once; a qualifying class is named after its module, so only the
modules whose source holds a class statement of their own name are parsed
then (and the failures to parse them reported), which gives the names of
the qualifying classes. A module that re-exports one is parsed when a
question first reaches it (`origin`), in the process that asks, once; a
question about any other name is answered without parsing anything. (A
module that fails to parse then is unknown, as any other, but is told only
to the process that asked.) What
the map holds is plain data: the sources, and what has been parsed and
answered so far.
"""

import ast
import bisect
import functools
import os
import re
import unicodedata
from importlib.machinery import EXTENSION_SUFFIXES

import quendify

from .module_list import is_name
from .sourcefile import FileError, decode_python, read_bytes

CLASS = "class"  # the binding of a class statement; an import is (module, name); unknown is None
SOURCE_SUFFIXES = (".py", ".pyi")

# What may change a namespace other than by a top-level statement, looked
# for in the source's text (bytes when it is ASCII, else str, where names
# need not be ASCII). `global` and `:=` name what they bind (wherever they
# stand: in a string or a comment too, which only makes a name unknown that
# need not be); the rest is read from the top-level statements where a
# pattern matches.
def _patterns(name, space, text):
    compiled = {
        # The names of a `global` statement, and what may continue it on the next line.
        "global": rf"global{space}++((?>{name}(?:{space}*+,{space}*+{name})*+))({space}*+[,\\])?|global{space}*+\\",
        # A name and its `:=`, or a `:=` that the tree must explain.
        ":=": rf"({name}){space}*+:=|:=",
        "globals": r"globals[\s\\]*\(", "locals": r"locals[\s\\]*\(", "vars": r"vars[\s\\]*\([\s\\]*\)", "exec": r"exec[\s\\]*\(",
        "eval": r"eval[\s\\]*\(",
        "class": rf"class{space}+({name})|class{space}*\\",
    }
    return [((word.encode() if not text else word), re.compile(pattern if text else pattern.encode()))
            for word, pattern in compiled.items()]


_ASCII_PATTERNS = dict(_patterns(r"[A-Za-z_][A-Za-z0-9_]*", r"[ \t\f]", False))
_TEXT_PATTERNS = dict(_patterns(r"[^\W\d]\w*", r"[ \t\f]", True))
_CLASS_NAMES = _ASCII_PATTERNS.pop(b"class")
del _TEXT_PATTERNS["class"]
# An entry of sys.modules replaced, taken or dropped (a read too: the module
# object handed out may be changed), by its key where that is plain text.
_SYS_MODULES = re.compile(rb"modules[ \t\f\\\r\n]*+(?:\[[ \t\f\\\r\n]*+(?:(__name__)|([\"'])([^\"'\\\r\n]*)\2)?"
                          rb"|\.[ \t\f\\\r\n]*+(?:__setitem__|__delitem__|update|setdefault|pop|clear)\b)")
# What code may do with globals() that leaves the namespace as it is.
_READING_METHODS = frozenset({"get", "keys", "values", "items", "copy", "__contains__", "__getitem__"})
_READING_CALLS = frozenset({"len", "list", "tuple", "set", "frozenset", "sorted", "iter", "repr", "print",
                            "id", "isinstance", "bool", "any", "all", "dict"})


class PackageMap:
    """What each module of a package binds at top level, and where each name comes from,
    read from the source with `ast` (no code of the package is run). Plain data: picklable,
    built once per run and handed to the workers."""

    def __init__(self, package, folder):
        self.package = package  # dotted name of the top-level package, e.g. "werkzeug"
        self.folder = folder  # absolute path of the package's folder
        self.failures = []  # [(path, why)] for modules that could not be read or parsed
        self.modules = frozenset()  # every module and folder found, by dotted name
        self.names = frozenset()  # the names of the classes that qualify
        self.sources = {}  # module -> (path, source) of the modules that may be read
        self.unknown = frozenset()  # modules whose every name is unknown
        self.patched = frozenset()  # names some module sets on another
        self.children = {}  # module -> the names of its submodules and folders
        self.read = {}  # module -> its bindings (None: unknown), as they are parsed
        self.answers = {}  # (module, name) -> origin, as they are asked for

    @classmethod
    def build(cls, folder, package=None, finder=None):
        """The map of the package in `folder` (named after it unless `package`
        is given). Its modules are every importable .py file below it; with
        `finder` (a discovery.Finder), the .py files it finds there."""
        return _Builder(folder, package, finder).build()

    def module_of_file(self, path):
        """The absolute dotted module a file inside the package folder is
        ("werkzeug.wrappers.request"; "werkzeug.wrappers" for its __init__.py);
        None for a file outside the package (or not importable by name)."""
        absolute = os.path.abspath(path)
        for folder, target in ((self.folder, absolute), (os.path.realpath(self.folder), os.path.realpath(absolute))):
            if target.startswith(folder + os.sep):
                return module_name(self.package, target[len(folder) + 1:].split(os.sep))
        return None

    def origin(self, module, name):
        """The absolute dotted module that defines the class `name` (imported
        from `module`) is bound to, after the re-exports inside the package,
        when that class qualifies for its defining module; None when the name
        is unknown or not a qualifying class, or `module` is not in the package.
        The modules on the way are parsed when first asked about."""
        if name not in self.names or name in self.patched:
            return None
        key = (module, name)
        if key not in self.answers:
            found = self.resolve(key)
            self.answers[key] = found[0] if found is not None and found[1] == name \
                and found[0] != self.package and qualifies(found[0], name) else None
        return self.answers[key]

    def resolve(self, node):
        """(module, name) of the class statement that `node`, a (module,
        name), is bound to through the re-exports; None where it is unknown,
        not a class, or the chain comes back to where it started."""
        seen = set()
        while node not in seen:
            seen.add(node)
            module, name = node
            if module in self.unknown or name in self.children.get(module, ()):
                return None
            bindings = self.bindings(module)
            binding = bindings.get(name) if bindings is not None else None
            if binding is None or binding == CLASS:
                return node if binding == CLASS else None
            node = binding
        return None

    def bindings(self, module):
        """What `module` binds, parsed on first use; None when it cannot be read."""
        if module not in self.read:
            path, data = self.sources.get(module, (None, None))
            self.read[module] = None if path is None else self.parse(module, path, data)
        return self.read[module]

    def parse(self, module, path, data):
        try:
            tree = ast.parse(data, filename=path)
        except (SyntaxError, ValueError, MemoryError, RecursionError) as error:
            self.failures.append((path, parse_failure(error)))
            return None
        facts = _ModuleReader(module, os.path.basename(path) == "__init__.py", self.package)
        facts.statements(tree.body, False)
        facts.read_dynamic(data, tree)
        return None if facts.dynamic else facts.bindings


def module_name(package, parts):
    """`package.a.b` for the relative path parts [a, b.py] ([a, b.pyi]), `package.a` for
    [a, __init__.py]; None for another file or a name that cannot be imported."""
    last = parts[-1]
    stem = next((last[:-len(suffix)] for suffix in SOURCE_SUFFIXES if last.endswith(suffix)), None)
    if stem is None:
        return None
    parts = parts[:-1] if stem == "__init__" else parts[:-1] + [stem]
    if not all(map(is_name, parts)):
        return None
    return ".".join([package, *parts])


@functools.cache
def qualifies(module, class_name):
    """The module-list rule for a class and the dotted module that defines it."""
    payload, message = quendify.quendify_python_modules([[module.rpartition(".")[2], class_name]])
    return not message and bool(payload)


def class_key(module):
    """What a qualifying class of `module` is named, letter case aside."""
    return module.rpartition(".")[2].replace("_", "").lower()


def may_define(data, key):
    """Whether the ASCII source `data` may hold a class statement named `key` in any letter case."""
    if b"class" not in data:
        return False
    for match in _CLASS_NAMES.finditer(data):
        found = match.group(1)
        if found is None or found.lower() == key.encode():
            return True
    return False


def sys_modules_entries(data, module):
    """The modules whose entries in sys.modules the source `data` of `module` may touch."""
    entries = set()
    for match in _SYS_MODULES.finditer(data):
        key = match.group(3)
        try:
            key = key.decode() if key is not None else None
        except UnicodeDecodeError:
            key = None
        entries.add(key if key and all(map(is_name, key.split("."))) else module)
    return entries


def patches(data, name):
    """Whether the source `data` may set `name` on another module: an attribute
    of that name assigned, augmented or deleted on anything but self or cls
    (`pkg.sub.Name = ...`, wherever it stands), or the name given to setattr
    or delattr as a string; or written by its text into a namespace reached
    as a dict."""
    if _reaches_namespace(data) and _may_be_written_by_text(data, name):
        written = _dict_writes(data)
        if written is None or name in written:
            return True
    name = name.encode()
    start = data.find(name)
    while start >= 0:
        end = start + len(name)
        before = data[max(0, start - 200):start]
        line = before[before.rfind(b"\n") + 1:]
        after = data[end:end + 4].lstrip(b" \t\f")
        if _WORD.match(data, end) is None and not _WORD_END.search(before):
            owner = line.rstrip(b" \t\f")
            if owner.endswith(b".") and not _SELF.search(owner[:-1]):
                if (after.startswith(b"=") and not after.startswith(b"==")) or _AUGMENTED.match(after) \
                        or _DEL.match(line):
                    return True
            elif owner[-1:] in (b"'", b'"') and after[:1] == owner[-1:] and _SET_ATTRIBUTE.search(owner):
                return True
        start = data.find(name, end)
    return False


_WORD = re.compile(rb"[A-Za-z0-9_]")
_WORD_END = re.compile(rb"[A-Za-z0-9_]\Z")
_SELF = re.compile(rb"(?<![A-Za-z0-9_.])(?:self|cls)[ \t\f]*\Z")
_AUGMENTED = re.compile(rb"(?://|\*\*|<<|>>|[-+*/%&|^@])=")
_DEL = re.compile(rb"[ \t\f]*del\b")
@functools.lru_cache(maxsize=16)
def _dict_writes(data):
    """The names the source `data` writes by their text into a namespace it
    reaches as a dict: `X.__dict__`, `vars(X)`, `locals()`, `globals()`, a
    frame's `f_globals`, a function's `__globals__`, subscribed (`[...] =`,
    `del`) or changed by a method (`update`, `setdefault`, `pop`...) with
    names written out (keywords, dict keys, strings). None when it does not
    parse. A name computed, or a dict handed on, is not followed."""
    try:
        tree = ast.parse(data)
    except (SyntaxError, ValueError, MemoryError, RecursionError):
        return None
    written = set()
    for node in _near_namespaces(data, tree):
        kind = type(node)
        if kind is ast.Subscript and type(node.ctx) is not ast.Load and _is_namespace_dict(node.value):
            key = node.slice
            if type(key) is ast.Constant and type(key.value) is str:
                written.add(key.value)
        elif kind is ast.Call and type(node.func) is ast.Attribute and node.func.attr in _DICT_WRITES \
                and _is_namespace_dict(node.func.value):
            written.update(keyword.arg for keyword in node.keywords if keyword.arg is not None)
            for argument in node.args:
                if type(argument) is ast.Constant and type(argument.value) is str:
                    written.add(argument.value)
                elif type(argument) is ast.Dict:
                    written.update(key.value for key in argument.keys
                                   if type(key) is ast.Constant and type(key.value) is str)
                elif type(argument) is ast.Call:
                    written.update(keyword.arg for keyword in argument.keywords if keyword.arg is not None)
    return {unicodedata.normalize("NFKC", name) for name in written}


_DICT_WRITES = frozenset({"update", "setdefault", "pop", "__setitem__", "__delitem__"})


def _near_namespaces(data, tree):
    """The nodes of `tree`, parsed from `data`, but the statements on no line
    where a namespace dict may be named: a write into one spans such a line.
    A statement spans its decorators too. A name spelled in other characters
    (that normalise to it) is not searched for, so such a file is walked whole."""
    if not data.isascii():
        yield from ast.walk(tree)
        return
    if b"\r" in data:
        data = data.replace(b"\r\n", b"\n").replace(b"\r", b"\n")
    lines, line, place = [], 1, 0
    for match in _NAMESPACE_NAMED.finditer(data):
        line += data.count(b"\n", place, match.start())
        place = match.start()
        lines.append(line)
    if not lines:
        return
    pending = [tree]
    while pending:
        node = pending.pop()
        if isinstance(node, ast.stmt):
            start = min([node.lineno] + [decorator.lineno for decorator in getattr(node, "decorator_list", ())])
            # The first line named at or after the statement's start.
            index = bisect.bisect_left(lines, start)
            if index == len(lines) or lines[index] > node.end_lineno:
                continue
        yield node
        pending.extend(ast.iter_child_nodes(node))


def _is_namespace_dict(node):
    kind = type(node)
    if kind is ast.Attribute:
        return node.attr in ("__dict__", "f_globals", "__globals__")
    return kind is ast.Call and type(node.func) is ast.Name and (
        (node.func.id == "vars" and len(node.args) == 1) or (node.func.id in ("locals", "globals") and not node.args))


def _may_be_written_by_text(data, name):
    """Whether `name` may be among _dict_writes(data): its text stands in
    `data` as a string of its own, as the first part of strings written
    side by side, or before "=" (a keyword), or a string's escape may spell
    it. In other characters (that normalise to it) it is not searched for:
    any name may be written by the text of a file that is not ASCII."""
    if not data.isascii() or _ESCAPE.search(data):
        return True
    text = name.encode()
    if any(quote + text[:end] + quote in data for end in range(1, len(text) + 1) for quote in (b"'", b'"')):
        return True
    for match in re.finditer(re.escape(text) + rb"(?:[ \t\f\r\n\\]|#[^\r\n]*)*=(?!=)", data):
        if not _WORD_END.search(data, max(0, match.start() - 1), match.start()):
            return True
    return False


# An escape of a string that may spell a letter of a name.
_ESCAPE = re.compile(rb"\\[xuUN0-7]")


@functools.lru_cache(maxsize=16)
def _reaches_namespace(data):
    # Asked once for each name the file holds: the search is made once a file.
    if b"__dict__" in data or b"f_globals" in data or b"__globals__" in data:
        return True
    # A search that begins with its letters is many times faster than one
    # that begins with a class of bytes.
    return any(not _WORD_END.search(data, max(0, match.start() - 1), match.start())
               for pattern in (_VARS_CALL, _LOCALS_CALL) for match in pattern.finditer(data))


# Any name of such a namespace, wherever it stands: each line where one of
# the dicts _is_namespace_dict knows may be named.
_NAMESPACE_NAMED = re.compile(rb"__dict__|f_globals|__globals__|(?<![A-Za-z0-9_])(?:vars|locals|globals)(?![A-Za-z0-9_])")
# vars() of something, or locals(): a namespace reached as a dict, where a
# name may be set by its text (as may __dict__, f_globals and __globals__).
_VARS_CALL = re.compile(rb"vars[ \t\f\\\r\n]*\([ \t\f\\\r\n]*[^ \t\f\\\r\n)]")
_LOCALS_CALL = re.compile(rb"locals[ \t\f\\\r\n]*\(")
_SET_ATTRIBUTE = re.compile(rb"(?:set|del)attr[ \t\f]*\((?![ \t\f]*(?:self|cls)[ \t\f]*,)[^,()]*,[ \t\f]*[rbuRBU]?['\"]\Z")


def parse_failure(error):
    if isinstance(error, SyntaxError):
        line = error.lineno
        return f"does not parse: {error.msg}" + (f" (line {line})" if line else "")
    if isinstance(error, MemoryError):
        return "does not parse: too large for the parser"
    if isinstance(error, RecursionError):
        return "does not parse: nested too deeply for the parser"
    return f"does not parse: {error}"


class _Builder:
    def __init__(self, folder, package, finder, eager=False):
        self.shown_folder = folder  # as given: the failures are named under it
        self.folder = os.path.abspath(folder)
        self.package = package or os.path.basename(self.folder)
        self.finder = finder
        self.eager = eager  # every module parsed while the map is built, as the tests compare
        self.sources = {}  # module -> path of its source
        self.claimed = set()  # modules found more than once, or as compiled extensions
        self.found = {self.package}  # every module and folder
        self.failures = []

    def build(self):
        self.walk()
        built = PackageMap(self.package, self.folder)
        unknown = set(self.claimed)
        patched = set()
        for module, path in sorted(self.sources.items()):
            if module in self.claimed:
                continue
            try:
                data = read_bytes(path, regular_only=True)
            except FileError as error:
                self.failures.append((self.shown(path), str(error)))
                continue
            built.sources[module] = (self.shown(path), data)
            if b"modules" in data:
                unknown.update(sys_modules_entries(data, module))
        built.failures = self.failures
        built.modules = frozenset(self.found)
        built.unknown = frozenset(unknown)
        for module in self.found:
            parent, _, last = module.rpartition(".")
            built.children.setdefault(parent, set()).add(last)
        # The classes that qualify, each in the module named after it; the
        # modules that re-export them are parsed when asked about.
        names = set()
        for module, (_, data) in built.sources.items():
            key = class_key(module)
            if module == self.package or not key:
                continue
            if not data.isascii() or may_define(data, key):
                bindings = built.bindings(module)
                names.update(name for name, binding in (bindings or {}).items()
                             if binding == CLASS and qualifies(module, name))
        built.names = frozenset(names)
        for _, data in built.sources.values():
            patched.update(name for name in names if name not in patched and name.encode() in data
                           and patches(data, name))
        built.patched = frozenset(patched)
        if self.eager:
            for module in built.sources:
                built.bindings(module)
        return built

    def walk(self):
        if self.finder is not None:
            for path, _ in self.finder.files([self.folder]):
                self.add_source(os.path.abspath(path))
            return
        # A folder is known by its path with no link in it: a folder's own
        # (beside its parent's), or, for a link, the one the system gives.
        root = os.path.realpath(self.folder)
        seen = {root}
        stack = [(self.folder, self.package, root)]
        while stack:
            directory, prefix, real = stack.pop()
            try:
                with os.scandir(directory) as scanned:
                    entries = list(scanned)
            except OSError:
                continue
            for entry in entries:
                name = entry.name
                try:
                    is_folder = entry.is_dir()
                except OSError:
                    continue
                if is_folder:
                    if is_name(name) and name != "__pycache__":
                        below = os.path.realpath(entry.path) if entry.is_symlink() else f"{real}{os.sep}{name}"
                        if below not in seen:
                            seen.add(below)
                            self.found.add(f"{prefix}.{name}")
                            stack.append((entry.path, f"{prefix}.{name}", below))
                elif name.endswith(".py"):
                    # Never a FIFO, socket or device of that name: reading
                    # one would wait for a writer, or never end.
                    try:
                        regular = entry.is_file()
                    except OSError:
                        continue
                    if regular:
                        self.add_source(entry.path)
                else:
                    suffix = next((suffix for suffix in EXTENSION_SUFFIXES if name.endswith(suffix)), None)
                    if suffix and is_name(name[:-len(suffix)]):
                        module = f"{prefix}.{name[:-len(suffix)]}"
                        self.found.add(module)
                        self.claimed.add(module)

    def add_source(self, path):
        if not (path.endswith(".py") and path.startswith(self.folder + os.sep)):
            return
        module = module_name(self.package, path[len(self.folder) + 1:].split(os.sep))
        if module is None:
            return
        if module in self.sources:
            self.claimed.add(module)
        self.sources[module] = path
        parts = module.split(".")
        self.found.update(".".join(parts[:end]) for end in range(1, len(parts) + 1))

    def shown(self, path):
        return os.path.join(self.shown_folder, os.path.relpath(path, self.folder))

class _ModuleReader:
    """What one module's top-level statements bind."""

    def __init__(self, module, is_package, package):
        self.module = module
        self.context = module if is_package else module.rpartition(".")[0]  # its __package__
        self.package = package
        self.bindings = {}  # name -> CLASS, (module, name) or None (unknown)
        self.dynamic = False  # whether its code may change its namespace other than by its statements

    def bind(self, name, binding):
        self.bindings[name] = None if name in self.bindings else binding

    def unknown(self, name):
        self.bindings[name] = None

    def absolute(self, module, level):
        """The dotted name a from-import's source stands for, when it is a module of the package."""
        if level == 0:
            return module if module == self.package or module.startswith(self.package + ".") else None
        parts = self.context.rsplit(".", level - 1)
        if len(parts) < level:
            return None  # beyond the top-level package: it fails when run
        return f"{parts[0]}.{module}" if module else parts[0]

    def statements(self, body, conditional):
        for node in body:
            kind = type(node)
            if kind is ast.ImportFrom:
                source = self.absolute(node.module or "", node.level)
                for alias in node.names:
                    name = alias.name
                    if name == "*":
                        # It may bind any name, and overwrite any bound so far.
                        for bound in self.bindings:
                            self.bindings[bound] = None
                        continue
                    bound = alias.asname or name
                    self.bind(bound, None if conditional or source is None else (source, name))
            elif kind is ast.Import:
                for alias in node.names:
                    bound = alias.asname or alias.name.partition(".")[0]
                    self.bind(bound, None)
            elif kind is ast.ClassDef:
                self.bind(node.name, None if conditional else CLASS)
            elif kind in (ast.FunctionDef, ast.AsyncFunctionDef):
                self.bind(node.name, None)
            elif kind is ast.Assign:
                for target in node.targets:
                    self.targets(target)
            elif kind is ast.AnnAssign:
                if node.value is not None:
                    self.targets(node.target)
            elif kind is ast.AugAssign:
                self.targets(node.target)
            elif kind is ast.Delete:
                for target in node.targets:
                    self.targets(target)
            elif kind is ast.If:
                if _is_type_checking(node.test):
                    self.statements(node.orelse, conditional)
                else:
                    self.statements(node.body, True)
                    self.statements(node.orelse, True)
            elif kind in _TRIES:
                for handler in node.handlers:
                    if handler.name:
                        self.bind(handler.name, None)
                for block in (node.body, *(handler.body for handler in node.handlers), node.orelse,
                              node.finalbody):
                    self.statements(block, True)
            elif kind in (ast.For, ast.AsyncFor):
                self.targets(node.target)
                self.statements(node.body, True)
                self.statements(node.orelse, True)
            elif kind is ast.While:
                self.statements(node.body, True)
                self.statements(node.orelse, True)
            elif kind in (ast.With, ast.AsyncWith):
                for item in node.items:
                    if item.optional_vars is not None:
                        self.targets(item.optional_vars)
                self.statements(node.body, True)
            elif kind is _MATCH:
                for case in node.cases:
                    for pattern in ast.walk(case.pattern):
                        for field in ("name", "rest"):
                            captured = getattr(pattern, field, None)
                            if isinstance(captured, str):
                                self.bind(captured, None)
                    self.statements(case.body, True)
            elif kind is _TYPE_ALIAS:
                self.targets(node.name)

    def targets(self, target):
        kind = type(target)
        if kind is ast.Name:
            self.bind(target.id, None)
        elif kind in (ast.Tuple, ast.List):
            for element in target.elts:
                self.targets(element)
        elif kind is ast.Starred:
            self.targets(target.value)

    def read_dynamic(self, data, tree):
        """The names and namespaces changed other than by a top-level statement."""
        if data.isascii():
            text, patterns = data, _ASCII_PATTERNS
        else:
            try:
                text, patterns = decode_python(data).text, _TEXT_PATTERNS
            except FileError:
                self.search_dynamic(tree.body)
                return
        lines = set()  # where the tree must tell
        for word, pattern in patterns.items():
            if word not in text:
                continue
            for match in pattern.finditer(text):
                found = match.group(1) if pattern.groups else None
                if word in ("global", b"global", ":=", b":=") and found is not None \
                        and (pattern.groups < 2 or match.group(2) is None):
                    for name in (found.decode() if isinstance(found, bytes) else found).split(","):
                        self.unknown(unicodedata.normalize("NFKC", name.strip()))
                else:
                    lines.add(match.start())
        if not lines:
            return
        newline = b"\n" if isinstance(text, bytes) else "\n"
        carriage_return = b"\r" if isinstance(text, bytes) else "\r"
        if text.count(carriage_return) != text.count(carriage_return + newline):
            self.search_dynamic(tree.body)  # lines ended by a lone carriage return are not counted here
            return
        numbers = {text.count(newline, 0, start) + 1 for start in lines}
        self.search_dynamic([node for node in tree.body if any(
            _first_line(node) <= number <= node.end_lineno for number in numbers)])

    def search_dynamic(self, statements):
        """What read_dynamic looks for, read from the tree of these top-level statements."""
        harmless = set()  # ids of globals() calls that only read
        calls = []
        for node in _walk(statements):
            kind = type(node)
            if kind is ast.Global:
                for name in node.names:
                    self.unknown(name)
            elif kind is ast.NamedExpr:
                if type(node.target) is ast.Name:
                    self.unknown(node.target.id)
            elif kind is ast.Subscript:
                value = node.value
                if _is_namespace_call(value) and type(node.ctx) is ast.Load:
                    harmless.add(id(value))
            elif kind is ast.Attribute:
                if node.attr in _READING_METHODS and _is_namespace_call(node.value):
                    harmless.add(id(node.value))
            elif kind is ast.Compare:
                if all(type(operator) in (ast.In, ast.NotIn) for operator in node.ops):
                    harmless.update(id(value) for value in node.comparators if _is_namespace_call(value))
            elif kind is ast.Call:
                calls.append(node)
        for call in calls:
            function = call.func
            name = function.id if type(function) is ast.Name else None
            if _is_namespace_call(call):
                if id(call) not in harmless:
                    self.dynamic = True
            elif name in ("exec", "eval"):
                if len(call.args) < 2 or _is_namespace_call(call.args[1]):
                    self.dynamic = True
            elif name in _READING_CALLS:
                harmless.update(id(argument) for argument in call.args if _is_namespace_call(argument))


def _first_line(node):
    decorators = getattr(node, "decorator_list", None)
    return decorators[0].lineno if decorators else node.lineno


def _walk(statements):
    nodes = list(statements)
    while nodes:
        node = nodes.pop()
        yield node
        nodes.extend(ast.iter_child_nodes(node))


def _is_type_checking(test):
    kind = type(test)
    return (kind is ast.Name and test.id == "TYPE_CHECKING") or (kind is ast.Attribute and test.attr == "TYPE_CHECKING")


def _is_namespace_call(node):
    """globals(), or vars() or locals() (with no argument: the caller's namespace)."""
    return (type(node) is ast.Call and type(node.func) is ast.Name and node.func.id in ("globals", "vars", "locals")
            and not node.args and not node.keywords)


_TRIES = (ast.Try, getattr(ast, "TryStar", ast.Try))
_MATCH = getattr(ast, "Match", None)
_TYPE_ALIAS = getattr(ast, "TypeAlias", None)
