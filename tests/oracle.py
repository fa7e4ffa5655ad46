"""The three cleaners' rules written in plain Python: the tests' oracle.

Each function states the rules of its native counterpart once, in the order
the native generic path follows them. The tests compare the module with it
over generated inputs (test_properties.py), and the benchmark (bench/run.py)
checks that both give the same results on its inputs before it times them,
and measures the module against it; so it is written as a careful Python
programmer would write it, with no deliberate slowness.
"""

import re

from quendify_cli import rules

# The standard-library names the requirement cleaner consults. A user (a
# test, the benchmark) binds the module's own table here first, so that both
# use one list.
std_modules = []

# The refusal texts and the version operators are the ones the command
# line knows the cleaners by: one statement of them for all the Python.
NOT_A_LIST = ("", rules.NOT_A_LIST)
WRONG_LENGTH = ("", rules.WRONG_LENGTH)
NAMES_DIFFER = ("", rules.NAMES_DIFFER)

VERSION_OPERATORS = rules.VERSION_OPERATORS
# An inline comment starts at a "#" after a blank; one put back after a
# requirement loses its trailing backslashes and the blanks among them.
COMMENT = re.compile(r"\s#")
COMMENT_END = re.compile(r"[\s\\]+$")
# A marker up to its first " -" outside a quoted string.
BEFORE_OPTIONS = re.compile(r"""(?:[^'"]|'[^']*'|"[^"]*")*?(?= -)""")


def quendify_python_imports(package_name, module_list, code):
    code_lines = code.splitlines()
    class_dict = {}
    for module in module_list:
        class_dict[module[1]] = module[0]
    modified_lines = []
    append = modified_lines.append
    for code_line in code_lines:
        if code_line.startswith("from"):
            parts = code_line.split(" import ", 1)
            if len(parts) < 2:
                parts = code_line.split("import", 1)
            if len(parts) == 2:
                import_source, import_object = parts
                import_objects = [part.strip() for part in import_object.split(",")]
                modified = False
                unlisted = []
                for obj in import_objects:
                    if obj in class_dict:
                        append(f"from {package_name}.{class_dict[obj]} import {obj}")
                        modified = True
                    elif obj:
                        unlisted.append(obj)
                if modified:
                    if unlisted:
                        # A line that ended with a comma goes on below: it
                        # keeps its comma.
                        tail = "" if import_objects[-1] else ","
                        append(import_source.rstrip() + " import " + ", ".join(unlisted) + tail)
                    continue
        append(code_line)
    return "\n".join(modified_lines)


def quendify_python_modules(value):
    output = []
    if not isinstance(value, list):
        return NOT_A_LIST
    for item in value:
        if len(item) != 2:
            return WRONG_LENGTH
        module_name, class_name = item
        name_parts = module_name.split(".")
        if len(name_parts) > 1:
            module_name = name_parts[-2] if name_parts[-1] == "py" else name_parts[-1]
        if module_name == "main":
            continue
        if module_name.replace("_", "").lower() != class_name.lower():
            return NAMES_DIFFER
        output.append([module_name, class_name])
    return (output, "")


def _is_direct_reference(head):
    return "@" in head or "://" in head or head.startswith((".", "/", "~"))


def _without_version(head):
    cut = len(head)
    for operator in VERSION_OPERATORS:
        position = head.find(operator)
        if 0 <= position < cut:
            cut = position
    return head[:cut].rstrip()


def _without_options(marker):
    if marker.startswith("-"):
        return ""
    found = BEFORE_OPTIONS.match(marker)
    return marker if found is None else marker[:found.end()].rstrip()


def _clean_line(line, cleaned):
    req = line.strip()
    if not req:
        return
    if req.startswith(("#", "-")):
        cleaned.append(req)
        return
    comment = ""
    found = COMMENT.search(req)
    if found:
        before = req[:found.start() + 1].rstrip()
        comment = COMMENT_END.sub("", req[len(before):])
        req = before
    head, semicolon, marker = req.partition(";")
    direct = _is_direct_reference(head)
    requirement = head.strip() if direct else _without_version(head)
    if not requirement:
        return
    words = requirement.split("[", 1)[0].split()
    name = words[0] if words else ""
    if name in std_modules:
        return
    marker = marker.strip()
    if not direct:
        marker = _without_options(marker)
    if marker:
        # No blank before a marker that starts with "#", which would make it
        # a comment.
        tight = marker.startswith("#")
        requirement += (" ;" if tight else " ; ") if direct else (";" if tight else "; ")
        requirement += marker
    cleaned.append(requirement + comment)


def quendify_python_requirements(value):
    requirements = value.strip().splitlines()
    cleaned = []
    continued_parts = []
    for line in requirements:
        if line.endswith("\\") and not line.strip().startswith("#"):
            continued_parts.append(line[:-1])
            continue
        if continued_parts:
            continued_parts.append(line)
            line = "".join(continued_parts)
            continued_parts = []
        _clean_line(line, cleaned)
    if continued_parts:
        _clean_line("".join(continued_parts), cleaned)
    return ("\n".join(cleaned), "")
