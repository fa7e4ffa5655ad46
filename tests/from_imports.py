"""The from-imports of a parsed module, found among its statements alone."""

import ast

# A statement holds statements in these fields only (an except clause and a
# match case in their own bodies), so the walk never enters an expression.
BLOCKS = ("body", "orelse", "finalbody", "handlers", "cases")


def statements(body):
    """The statements of `body` and of every block nested in them, in order."""
    for statement in body:
        yield statement
        for field in BLOCKS:
            yield from statements(getattr(statement, field, ()))


def from_imports(tree):
    return [statement for statement in statements(tree.body) if isinstance(statement, ast.ImportFrom)]


def imported_names(tree):
    """The names the module's from-imports bind."""
    return {alias.asname or alias.name for statement in from_imports(tree) for alias in statement.names}
