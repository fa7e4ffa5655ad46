"""Hostile shapes of input: texts and lists whose shape, not their size,
could make a cleaner slow. Shared by the tests (same result on both paths,
the right one) and by bench/hostile.py (growth for four times the input).

A shape makes its arguments for a size: as exact strs and lists, which take
the fast paths, or (generic=True) as trivial subclasses, which take the
generic paths. `expected(size)` is the right result, known from the shape.
"""

from dataclasses import dataclass
from typing import Callable

import quendify
from oddities import Str


class List(list):
    """A list subclass that changes nothing: it takes the generic path."""


@dataclass(frozen=True)
class Shape:
    name: str
    function: Callable
    make: Callable  # size, text type, list type -> arguments
    expected: Callable  # size -> result
    size: int  # the size the tests run; the benchmark's own is `bench_size`
    unit: str  # what the size counts
    # The least the rules must do with these arguments (copy the text, build
    # class_dict), for the benchmark's yardstick.
    yardstick: Callable
    bench_size: int = 0  # the benchmark times it and four times it; 0: `size`

    def arguments(self, size, generic=False):
        return self.make(size, Str if generic else str, List if generic else list)

    def describe(self, size):
        if self.unit == "MB":
            return f"{size / 2**20:.0f} MB"
        return f"{size:,} {self.unit}"


def copy_text(*args):
    """A copy of the longest str of the arguments."""
    return max((arg for arg in args if isinstance(arg, str)), key=len)[1:]


def class_dict_and_copy(package_name, module_list, code):
    return {module[1]: module[0] for module in module_list}, code[1:]


def copy_pairs(value):
    return [list(pair) for pair in value]


def continuation_chain(size, text, _list):
    return (text("x\\\n" * size + "y==1.0"),)


def colliding_name(i):
    # One length, and one first, middle and last character, for all.
    return f"A{i:06d}M{i:06d}Z"


def colliding_names(size, text, _list):
    names = [colliding_name(i) for i in range(size)]
    module_list = [[f"m{i}", name] for i, name in enumerate(names)]
    code = "\n".join("from lib import " + ", ".join(names[i:i + 8]) for i in range(0, size, 8))
    return ("app", module_list, text(code))


def colliding_names_result(size):
    return "\n".join(f"from app.m{i} import {colliding_name(i)}" for i in range(size))


def many_names(size, text, _list):
    names = ", ".join(f"Name{i}" for i in range(size))
    module_list = [[f"module{i}", f"Name{i}"] for i in range(0, size, 1000)]
    return ("app", module_list, text("from library import " + names + ","))


def many_names_result(size):
    listed = [f"from app.module{i} import Name{i}" for i in range(0, size, 1000)]
    rest = ", ".join(f"Name{i}" for i in range(size) if i % 1000)
    return "\n".join([*listed, "from library import " + rest + ","])


def long_import_line(size, text, _list):
    return ("app", [["shapes", "Circle"]], text("from lib import Circle, " + "x" * size))


def long_requirement_line(size, text, _list):
    # A marker whose quoted value is full of " -", then options, then a
    # comment.
    value = "5.1 -rt " * (size // 8)
    return (text(f"pkg==1.0 ; platform_release == '{value}' --hash=sha256:abc  # pinned"),)


def long_requirement_result(size):
    value = "5.1 -rt " * (size // 8)
    return (f"pkg; platform_release == '{value}'  # pinned", "")


def empty_import_lines(size, text, _list):
    return ("app", [["shapes", "Circle"]], text("\n" * size + "from g import Circle"))


def empty_requirement_lines(size, text, _list):
    return (text("a==1\n" + "\n" * size + "b>=2"),)


def many_components(size, text, list_type):
    return (list_type([[text("a." * size + "my_widget.py"), text("MyWidget")]]),)


MB = 2**20
requirements = quendify.quendify_python_requirements
imports = quendify.quendify_python_imports

# The sizes are those the tests run. The benchmark keeps its texts below
# the allocator's 32 MiB threshold, above which every large block is
# freshly mapped memory whose first touch costs more per byte (a copy grows
# far more than 4x from 25 to 100 MB); the tests' 100 MB lines are timed at
# 4 and 16 MB.
SHAPES = [
    Shape("requirements, a continuation chain", requirements, continuation_chain,
          lambda size: ("x" * size + "y", ""), 1_600_000, "lines", copy_text, 400_000),
    Shape("imports, colliding class names", imports, colliding_names, colliding_names_result, 40_000, "names",
          class_dict_and_copy, 10_000),
    Shape("imports, one from-line of many names", imports, many_names, many_names_result, 1_000_000, "names",
          class_dict_and_copy, 250_000),
    Shape("imports, one line of many MB", imports, long_import_line,
          lambda size: "from app.shapes import Circle\nfrom lib import " + "x" * size, 100 * MB, "MB",
          class_dict_and_copy, 4 * MB),
    Shape("requirements, one line of many MB", requirements, long_requirement_line, long_requirement_result,
          100 * MB, "MB", copy_text, 4 * MB),
    Shape("imports, many empty lines", imports, empty_import_lines,
          lambda size: "\n" * size + "from app.shapes import Circle", 1_000_000, "lines", class_dict_and_copy,
          250_000),
    Shape("requirements, many empty lines", requirements, empty_requirement_lines, lambda size: ("a\nb", ""),
          1_000_000, "lines", copy_text, 250_000),
    Shape("modules, a name of many components", quendify.quendify_python_modules, many_components,
          lambda size: ([["my_widget", "MyWidget"]], ""), 1_000_000, "dots", copy_pairs, 250_000),
]
