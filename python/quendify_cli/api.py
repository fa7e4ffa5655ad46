"""The command line's cleaners as functions of one file's bytes.

These are the functions `quendify requirements` and `quendify imports` use
on each file, for editors, pipelines and corpora: each takes a file's bytes
and returns its new bytes, which are the very bytes given when nothing
changes. The file is read as the command line reads it (its byte-order
mark, its encoding, its line ends) and written back the same way; only the
lines that must change do. A file that cannot be decoded, or whose new text
cannot be written in its encoding (or, for a source, that the tokenizer
rejects), raises FileError, whose text is the reason the command line gives.
"""

from .python_source import rewrite as _rewrite_source
from .requirement_file import rewrite as _rewrite_requirements
from .sourcefile import FileError, replace

__all__ = ["FileError", "clean_requirements", "rewrite_imports", "replace"]


def clean_requirements(data):
    """The requirement file `data` (bytes) cleaned: no pins (their --hash
    options go with them), no blank lines, no standard-library modules (the
    names of `quendify.std_modules`, which may be changed); lines kept with
    nothing changed but their blanks are written as they were. Includes are
    not followed: each file is cleaned on its own."""
    result = _rewrite_requirements(data)
    return data if result is None else result[2]


def rewrite_imports(data, package_name, module_list):
    """The Python source `data` (bytes) with each class of `module_list`
    ([module, class] pairs) imported from its own module of the package
    `package_name`, as `quendify imports` rewrites it."""
    result = _rewrite_source(data, package_name, [list(pair) for pair in module_list])
    return data if result is None else result[2]


# replace(path, data): puts `data` in place of the file at `path` as
# --in-place does: atomically, keeping its mode, through a symbolic link.
