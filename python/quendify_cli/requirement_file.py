"""The requirement cleaner applied to a requirement file, line by line.

pip reads a requirement file with str.splitlines(), so its lines end at
every boundary that method knows, and it joins a line ending in a backslash
with the next (unless the line is a comment). The cleaner is given one such
logical line at a time. A kept line takes the end of the last physical line
it came from; a dropped line (blank, a standard-library module) goes with
its end. The file keeps its final line end, or its lack of one.
"""

import sys

import quendify

from .rules import LINE_BOUNDARIES
from .sourcefile import FileError, decode_requirements


def _split_end(line):
    content = line.splitlines()[0]
    return content, line[len(content):]


def logical_lines(text):
    """Lists of (content, end) of the physical lines that pip joins into one."""
    group = []
    for line in text.splitlines(keepends=True):
        content, end = _split_end(line)
        group.append((content, end))
        if content.endswith("\\") and not content.lstrip().startswith("#"):
            continue
        yield group
        group = []
    if group:
        yield group


def clean_text(text):
    groups = list(logical_lines(text))
    if not groups:
        return ""
    # One call for the whole file, as pip reads it whole: a comment line,
    # which the cleaner keeps as it is, marks where each logical line's
    # result ends. None follows the last line that is not blank, so that the
    # cleaner trims the end of the text as it would without them.
    marker = "# quendify: end of line"
    while marker in text:
        marker += "#"
    texts = ["\n".join(content for content, _ in group) for group in groups]
    last = max((index for index, group_text in enumerate(texts) if not group_text.isspace() and group_text),
               default=-1)
    joined = f"\n{marker}\n".join(texts[:last + 1]) + "".join("\n" + blank for blank in texts[last + 1:])
    results = [[]]
    for line in quendify.quendify_python_requirements(joined)[0].split("\n"):
        if line == marker:
            results.append([])
        elif line:
            results[-1].append(line)
    results += [[] for _ in texts[last + 1:]]
    if len(results) != len(groups) and last >= 0:
        raise FileError("the cleaner changed a comment line; cannot tell which line is which")
    kept = []
    for group, lines in zip(groups, results):
        line_end = group[-1][1] or "\n"
        kept += (line + line_end for line in lines)
    if kept and not text.endswith(tuple(LINE_BOUNDARIES)):
        kept[-1] = _split_end(kept[-1])[0]
    return "".join(kept)


class RequirementsJob:
    __slots__ = ("stdlib",)

    def __init__(self, stdlib="table"):
        self.stdlib = stdlib  # or "running": this interpreter's sys.stdlib_module_names

    def prepare(self):
        if self.stdlib == "running":
            quendify.std_modules = sorted(sys.stdlib_module_names)

    def rewrite(self, data):
        return rewrite(data)

    def rewrite_many(self, datas, content=True):
        results = []
        for data in datas:
            try:
                results.append(rewrite(data))
            except FileError as error:
                results.append(error)
        return results


def rewrite(data):
    """(decoded file, new text, new content) of the requirement file `data`,
    or None when nothing changes."""
    decoded = decode_requirements(data)
    new_text = clean_text(decoded.text)
    new_data = decoded.encode(new_text)
    return None if new_data == data else (decoded, new_text, new_data)
