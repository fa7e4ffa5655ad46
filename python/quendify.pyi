# Type information for the quendify extension module.
import os as os
import pkgutil as pkgutil
import sys as sys
from collections.abc import Iterable, Sequence

std_modules: list[str]

def quendify_python_imports(
    package_name: str, module_list: Iterable[Sequence[str]], code: str
) -> str: ...
def quendify_python_modules(
    value: list[list[str]],
) -> tuple[list[list[str]] | str, str]: ...
def quendify_python_requirements(value: str) -> tuple[str, str]: ...
