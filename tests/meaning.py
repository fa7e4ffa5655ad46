"""Whether a rewrite kept the meaning of a tree of code: it is imported in a
fresh interpreter before and after, and compared.

Each from-import the rewrite changed is matched with the statements it
became. Before, the object the original statement binds for each name is
described; after, both the new statement's and the original's (the
original's source still gives the name) are bound, and must be the very
same object, described as before. Every module of the package is imported
before and after, with the same outcome, and every name it binds at top
level (but its submodules) is described the same.
"""

import ast
import marshal
import os
import subprocess
import sys
from dataclasses import dataclass

# Run in a fresh interpreter: imports `modules`, binds each (module, name) as
# a from-import does, and says what each is. It reads and writes marshal,
# which is built in: json or pickle would import packages that are tested.
PROBE = r"""
import importlib, marshal, sys, types
root, packages, request, answer = sys.argv[1:]
with open(request, "rb") as file:
    modules, bindings, pairs = marshal.load(file)
started = sorted(name for name in sys.modules if name.partition(".")[0] in packages.split(","))
sys.path.insert(0, root)

def bind(module, name):
    imported = importlib.import_module(module)
    try:
        return getattr(imported, name)
    except AttributeError:
        return importlib.import_module(module + "." + name)

def describe(value):
    if isinstance(value, types.ModuleType):
        return ("module", value.__name__, getattr(value, "__file__", None))
    if isinstance(value, (type, types.FunctionType)):
        return (type(value).__name__, value.__module__, value.__qualname__)
    return (type(value).__name__,)

def attempt(function, *arguments):
    try:
        return ("ok", function(*arguments))
    except BaseException as error:
        return ("error", type(error).__name__)

imported = {}
for module in modules:
    outcome, value = attempt(importlib.import_module, module)
    if outcome == "ok":
        # Its submodules are left out: importing one binds it on its package,
        # and a name imported from its defining module no longer imports the
        # module it was re-exported by.
        imported[module] = ("ok", getattr(value, "__file__", None),
                            sorted((name, describe(item)) for name, item in vars(value).items()
                                   if name not in ("__builtins__", "__loader__", "__spec__", "__cached__")
                                   and not (isinstance(item, types.ModuleType) and item.__name__ == module + "." + name)))
    else:
        imported[module] = ("error", value)
bound = []
for module, name in bindings:
    outcome, value = attempt(bind, module, name)
    bound.append((outcome, describe(value) if outcome == "ok" else value))
same = []
for (old, new, name) in pairs:
    before, after = attempt(bind, old, name), attempt(bind, new, name)
    same.append(before[0] == after[0] == "ok" and before[1] is after[1])
with open(answer, "wb") as file:
    marshal.dump((started, imported, bound, same), file)
"""


@dataclass
class Change:
    path: str  # relative to the tree
    line: int  # of the original statement
    name: str  # as imported
    old: str  # the absolute module the original statement imports it from
    new: str  # and the one the rewritten statement does


def module_of(root, path, packages):
    """The dotted module of `path` when it lies in one of `packages` (folders under `root`)."""
    relative = os.path.relpath(path, root)
    parts = relative[:-len(".py")].split(os.sep)
    if parts[0] not in packages:
        return None, False
    is_package = parts[-1] == "__init__"
    return ".".join(parts[:-1] if is_package else parts), is_package


def absolute(node, module, is_package):
    if node.level == 0:
        return node.module
    if module is None:
        return None
    context = module if is_package else module.rpartition(".")[0]
    base = context.rsplit(".", node.level - 1)[0]
    return f"{base}.{node.module}" if node.module else base


def imported_names(text, module, is_package):
    """{(scope, name, alias): [(source module, line)]} of every from-import of
    `text`, in the order of the text. The scope is the path of the blocks
    around the statement (functions and classes by name, other blocks by
    kind), which the rewrite leaves as they were; the statements it makes
    may be ordered otherwise within their block."""
    found = {}

    def visit(statements, scope):
        for node in statements:
            if isinstance(node, ast.ImportFrom):
                source = absolute(node, module, is_package)
                for alias in node.names:
                    found.setdefault((scope, alias.name, alias.asname), []).append((source, node.lineno))
            for field in ("body", "orelse", "finalbody", "handlers", "cases"):
                inner = getattr(node, field, None)
                if isinstance(inner, list) and inner and isinstance(inner[0], ast.AST):
                    name = getattr(node, "name", None) if isinstance(
                        node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)) else None
                    if isinstance(inner[0], (ast.excepthandler, ast.match_case)):
                        for handler in inner:
                            visit(handler.body, scope + (f"{type(node).__name__}.{field}",))
                    else:
                        visit(inner, scope + (name or f"{type(node).__name__}.{field}",))

    visit(ast.parse(text).body, ())
    return found


def changes(root, before, after, packages):
    """The names whose from-import changed between the trees `before` and
    `after` ({relative path: text}); an AssertionError where a name is
    imported more or fewer times than before, or a changed one cannot be
    resolved."""
    found = []
    for path, old_text in before.items():
        new_text = after[path]
        if new_text == old_text:
            continue
        module, is_package = module_of(root, os.path.join(root, path), packages)
        olds = imported_names(old_text, module, is_package)
        news = imported_names(new_text, module, is_package)
        assert olds.keys() == news.keys(), f"{path}: names imported before and not after, or after and not before: " \
                                           f"{olds.keys() ^ news.keys()}"
        for key, old in olds.items():
            new = news[key]
            assert len(old) == len(new), f"{path}: {key[1]} imported {len(old)} times before, {len(new)} after"
            for (source, line), (target, _) in zip(old, new):
                if source != target:
                    assert source is not None and target is not None, f"{path}:{line}: a relative import outside the package"
                    found.append(Change(path, line, key[1], source, target))
    return found


def read_tree(root):
    texts = {}
    for directory, folders, names in os.walk(root):
        folders[:] = sorted(name for name in folders if name != "__pycache__")
        for name in sorted(names):
            if name.endswith(".py"):
                path = os.path.join(directory, name)
                with open(path, "rb") as file:
                    texts[os.path.relpath(path, root)] = file.read().decode("utf-8", "surrogateescape")
    return texts


def package_modules(root, package):
    folder = os.path.join(root, package)
    modules = []
    for path in read_tree(folder):
        module, _ = module_of(root, os.path.join(folder, path), {package})
        if module is not None and all(part.isidentifier() for part in module.split(".")):
            modules.append(module)
    return sorted(modules)


def probe(root, packages, modules, bindings, pairs, scratch):
    request, answer = os.path.join(scratch, "request.marshal"), os.path.join(scratch, "answer.marshal")
    with open(request, "wb") as file:
        marshal.dump((modules, bindings, pairs), file)
    completed = subprocess.run([sys.executable, "-I", "-c", PROBE, str(root), ",".join(packages), request, answer],
                               cwd=scratch, capture_output=True, timeout=600)
    assert completed.returncode == 0, completed.stderr.decode(errors="replace")
    with open(answer, "rb") as file:
        return marshal.load(file)


def check(before_root, after_root, packages, scratch):
    """Compares the tree `after_root` (rewritten) with `before_root` (as it was),
    for the package folders `packages` under each; returns the changes."""
    before, after = read_tree(before_root), read_tree(after_root)
    assert before.keys() == after.keys()
    found = changes(after_root, before, after, set(packages))
    modules = [module for package in packages for module in package_modules(before_root, package)]
    bindings = [(change.old, change.name) for change in found]
    started, imported_before, bound_before, _ = probe(before_root, packages, modules, bindings, [], scratch)
    assert started == [], f"{packages} imported before the tree was: {started}"
    started, imported_after, bound_after, same = probe(
        after_root, packages, modules, [(change.new, change.name) for change in found],
        [(change.old, change.new, change.name) for change in found], scratch)
    assert started == []
    # What was imported is the tree's copy, not another.
    for module, outcome in imported_before.items():
        assert outcome[0] == "error" or outcome[1] is None or outcome[1].startswith(str(before_root)), (module, outcome)
    for module in modules:
        old, new = imported_before[module], imported_after[module]
        assert old[0] == new[0], f"{module}: imported {old[0]} before, {new[0]} after"
        if old[0] == "ok":
            assert _relative(old[2], before_root) == _relative(new[2], after_root), f"{module}: its names changed"
        else:
            assert old == new
    for change, old, new, is_same in zip(found, bound_before, bound_after, same):
        where = f"{change.path}:{change.line}: {change.name} from {change.old} -> {change.new}"
        assert old == new, f"{where}: {old} before, {new} after"
        assert is_same or old[0] == "error", f"{where}: not the same object"
    return found


def _relative(names, root):
    """Module descriptions with the tree's folder taken out of their paths."""
    return [(name, tuple(os.path.relpath(part, root) if isinstance(part, str) and part.startswith(str(root)) else part
                         for part in description)) for name, description in names]
