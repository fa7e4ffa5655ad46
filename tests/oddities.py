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
