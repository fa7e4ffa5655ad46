"""The order in which the import sorters (isort, and ruff's rules I) keep
from-import statements of one section: by module (the farthest relative
import first, then by name, case aside and numbers by their value), then
by the first name imported (by default constants, then classes, then the
rest; with order-by-type = false by name alone; with force-single-line
every statement imports one name).

The rewrite puts the statements it makes where the sorters would, among the
from-imports they stand with, so that a block the sorters accepted before
is still accepted: it never reorders what it did not make.
"""

import functools
import re

_DIGITS = re.compile(r"(\d+)")


@functools.lru_cache(maxsize=4096)  # the same module and class names come again and again
def _natural(text):
    return tuple((0, int(part), "") if part.isdigit() else (1, 0, part) for part in _DIGITS.split(text) if part)


def member_key(name, alias=None):
    if len(name) > 1 and name.isupper():
        kind = 0  # a constant
    elif name[:1].isupper():
        kind = 1  # a class
    else:
        kind = 2
    return kind, _natural(name.lower()), _natural(name), _natural(alias or "")


def key(level, module, name, alias=None):
    """The sort key of `from <"." * level><module> import <name> [as <alias>], ...`:
    (the module's, the first name's by type, the first name's by name
    alone, as with order-by-type = false)."""
    plain = _natural(name.lower()), _natural(name), _natural(alias or "")
    return (-level, _natural(module.lower()), _natural(module)), member_key(name, alias), plain


def key_of_source(source, name, alias=None):
    """The same for the module written as `source` ("..shapes", "geometry")."""
    module = source.lstrip(".")
    return key(len(source) - len(module), module, name, alias)


LINE_LENGTH = 88  # the sorters' default, and black's


def statement(indent, source, names, comment="", line_end="\n", wrapped=False):
    """`from <source> import <names>` as the sorters write it: on one line
    where it fits (its comment aside), else one name a line in parentheses,
    with a trailing comma (black's profile, and ruff's default). `names`: [(name, alias)];
    `comment` (with its blanks) ends the line, or the first line; the
    lines are ended by `line_end` but the last. With `wrapped`, in
    parentheses whatever its length (the sorters keep a statement so that
    ends its names with a comma)."""
    # A name imported twice is bound once: the sorters write it once.
    written = list(dict.fromkeys(f"{name} as {alias}" if alias else name for name, alias in names))
    line = f"{indent}from {source} import {', '.join(written)}"
    if not wrapped and len(line) <= LINE_LENGTH:
        return line + comment
    inner = "".join(f"{indent}    {name},{line_end}" for name in written)
    return f"{indent}from {source} import ({comment}{line_end}{inner}{indent})"


def order(keys):
    """How the statements of `keys` are sorted: a function of a key that
    they are in the order of (by module, then by their first names, by type
    or not), or None where they are in no such order."""
    for part in (1, 2):
        def by(key, part=part):
            return key[0], key[part]

        if all(by(earlier) <= by(later) for earlier, later in zip(keys, keys[1:])):
            return by
    return None


def placed(kept, made, by):
    """`kept`: [(key, item)] in the order `by`; `made`: [(key, item)]. All
    the items, each of `made` after the last of `kept` that does not sort
    after it (and after those of `made` before it that do not)."""
    result = []
    made = sorted(made, key=lambda pair: by(pair[0]))
    index = 0
    for kept_key, item in kept:
        while index < len(made) and by(made[index][0]) < by(kept_key):
            result.append(made[index][1])
            index += 1
        result.append(item)
    result += [item for _, item in made[index:]]
    return result
