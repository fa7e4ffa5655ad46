"""Which names of a from-import statement move, and to which module: the
module list made for that one statement.

Two ways to know. An explicit module list (`--module`, `--modules-file`)
names each class's module of the package: a listed class moves there from
wherever it is imported, by its name alone, as the rewriter itself reads a
list. A package map (`--modules-from-package`) knows what each name of each
of the package's modules is bound to: a name moves only where the module it
is imported from binds it to a class that another module of the package
defines, so that it is bound to the very same class after the move. Either
way, a name already imported from the module it would move to stays.
"""

import os


class ByName:
    """An explicit module list, read as the rewriter reads it: a later pair
    for a class wins."""

    def __init__(self, package, pairs):
        self.package = package
        self.pairs = pairs
        self._module_of = {class_name: module for module, class_name in pairs}

    def for_file(self, path):
        return self

    def module_list(self, statement):
        """[[module, class]] for the names of `statement` that move, the
        module relative to the package; what the statement itself imports
        from is written as it stands (a relative one as the rewriter
        writes every move: absolute)."""
        module_of, package, source = self._module_of, self.package, statement.source
        pairs = []
        for name, _ in statement.names:
            module = module_of.get(name)
            if module is not None and f"{package}.{module}" != source and [module, name] not in pairs:
                pairs.append([module, name])
        return pairs

    def written(self, module, statement):
        """How the import of `module` (absolute, as the rewriter writes it)
        that comes of `statement` is written."""
        return module


class ByMap:
    """A package map (package_map.PackageMap): what each name imported from
    the package is, asked per import."""

    def __init__(self, package_map):
        self.map = package_map
        self.package = package_map.package

    def for_file(self, path):
        return _InFile(self.map, path)


class _InFile:
    """The package map read from one file: where its relative imports lead."""

    def __init__(self, package_map, path):
        self.map = package_map
        self.package = package_map.package
        module = package_map.module_of_file(os.path.abspath(path)) if path is not None else None
        # The package a relative import of the file starts from: the module
        # itself for an __init__ file, its parent for any other.
        if module is None:
            self._home = None
        elif os.path.basename(path).split(".")[0] == "__init__":
            self._home = module.split(".")
        else:
            self._home = module.split(".")[:-1]

    def _absolute(self, statement):
        if not statement.level:
            return statement.module
        if self._home is None or statement.level - 1 > len(self._home):
            return None  # a file outside the package: not this package's import
        base = self._home[:len(self._home) - (statement.level - 1)]
        if not base:
            return None
        return ".".join(base + ([statement.module] if statement.module else []))

    def module_list(self, statement):
        source = self._absolute(statement)
        package = self.package
        if source is None or not (source == package or source.startswith(package + ".")):
            return []
        pairs = []
        for name, _ in statement.names:
            origin = self.map.origin(source, name)
            if origin is not None and origin != source and origin.startswith(package + "."):
                pair = [origin[len(package) + 1:], name]
                if pair not in pairs:
                    pairs.append(pair)
        return pairs

    def written(self, module, statement):
        """`module` (absolute, as the rewriter writes it), relative from this
        file where `statement` was relative."""
        if not statement.level:
            return module
        parts = module.split(".")
        common = 0
        while common < min(len(parts), len(self._home)) and parts[common] == self._home[common]:
            common += 1
        return "." * (len(self._home) - common + 1) + ".".join(parts[common:])
