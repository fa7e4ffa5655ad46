"""Odd objects shared by the tests: str subclasses whose methods misbehave.

Every cleaner works through generic operations (method lookup and call), so
these objects show that whatever a method raises or returns surfaces as the
interpreter's own error, unchanged.
"""


class Str(str):
    """A str subclass that changes nothing: it takes the generic path."""


class Boom(Exception):
    """Raised by the odd methods, so a test can tell it from any other error."""


def raising(method, base=str):
    """A subclass of `base` whose `method` raises Boom(method)."""

    def fail(self, *args, **kwargs):
        raise Boom(method)

    return type(f"Raising_{method}", (base,), {method: fail})


def returning(method, result, base=str):
    """A subclass of `base` whose `method` returns `result` (or result(self, *args) when callable)."""

    def answer(self, *args, **kwargs):
        return result(self, *args) if callable(result) else result

    return type(f"Returning_{method}", (base,), {method: answer})


class NoLength:
    """An object without a length."""


class Unhashable(str):
    """A str whose hash raises TypeError, as an unhashable key does."""

    __hash__ = None


def python_error(action):
    """The (type, text) of the exception that `action()` raises: what the
    interpreter itself says, for tests that expect the same error."""
    try:
        action()
    except Exception as error:  # noqa: BLE001 - the oracle records whatever is raised
        return type(error), str(error)
    raise AssertionError("the oracle action raised nothing")


def oracle(name, value, action):
    """A case row whose expected error is the one `action()` raises in Python."""
    return (name, value) + python_error(action)


def as_type(cls, value):
    """`value` made of `cls`: an exact str as `cls`, and in an exact list
    each exact str so; anything else as it is. For str subclasses whose
    methods hand their results back in their own kind."""
    if type(value) is str:
        return cls(value)
    if type(value) is list:
        return [cls(item) if type(item) is str else item for item in value]
    return value


def plain(value):
    """`value` with every str in it (in lists and tuples too) an exact str,
    so that comparing it runs no method of an odd subclass."""
    if isinstance(value, str):
        return str.__str__(value)
    if isinstance(value, (list, tuple)):
        return type(value)(plain(item) for item in value)
    return value


def case_ids(table):
    """The ids of a table whose rows start with one."""
    return [row[0] for row in table]
