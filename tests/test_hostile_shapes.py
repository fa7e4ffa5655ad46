"""Hostile shapes of input at full size: a continuation chain of 1.6
million lines, 40,000 colliding class names, one from-line of a million
names, lines of 100 MB, a million empty lines, a module name of a million
components. Each gives the right result on the fast path (exact str or
list) and on the generic path (a trivial subclass). How their cost grows
is measured by bench/hostile.py.
"""

import pytest

from hostile_shapes import SHAPES

pytestmark = pytest.mark.scale


@pytest.mark.parametrize("shape", SHAPES, ids=[shape.name for shape in SHAPES])
@pytest.mark.parametrize("path", ["fast", "generic"])
def test_a_hostile_shape_gives_the_right_result(shape, path):
    arguments = shape.arguments(shape.size, generic=path == "generic")
    assert shape.function(*arguments) == shape.expected(shape.size)
