"""The import rewriter applied to Python sources, statement by statement.

The file's lines are the ones the tokenizer sees, ended by "\\n", "\\r\\n" or
"\\r". Every from-import statement that begins a line (indented or not,
over one line or several) is read; the rewriter is given, for each one that
has a name to move, a one-line form of it with the module list made for
that statement (import_targets.py), and what it returns is written back in
the statement's own form: the new statements take its indentation, the
names that stay keep its layout and comments (statement_split.py), and
the new lines take the end of its last line. Every other character of the
file stays as it was.
"""

import re

import quendify

from . import import_order, import_statement, statement_split, statements
from .import_targets import ByName
from .sourcefile import Decoded, FileError, declares_encoding, decode_python

_LINE_END = statements.LINE_END
SKIP_FILE = re.compile(rb"#[ \t]*quendify:[ \t]*skip-file\b")
_BLANKS = b" \t\x0c"


def statement_lines(code):
    """The starts of the lines of `code` (a source as UTF-8 bytes) whose
    first word, after blanks, is "from" (or begins with it: the reading of
    the statement tells)."""
    starts = []
    find = code.find
    index = find(b"from")
    while index >= 0:
        start = index
        while start and code[start - 1] in _BLANKS:
            start -= 1
        if start == 0 or code[start - 1] in b"\r\n":
            starts.append(start)
        index = find(b"from", index + 4)
    return starts


def _blocks(code, targets):
    """The from-import statements of `code` that can be read, in blocks of
    statements that follow each other at one indentation, and the module
    list of each ([] where no name moves): [[(statement, pairs)]]; and
    whether one of them imports several names."""
    blocks = []
    last = None
    several = False
    for start in statement_lines(code):
        statement = import_statement.read(code, start)
        if statement is None:
            last = None
            continue
        entry = (statement, targets.module_list(statement))
        several = several or len(statement.names) > 1
        if last is not None and last.after == statement.start and last.indent == statement.indent:
            blocks[-1].append(entry)
        else:
            blocks.append([entry])
        last = statement
    return [block for block in blocks if any(pairs for _, pairs in block)], several


class Made:
    """A statement the rewrite makes: `from <source> import <names>`."""

    __slots__ = ("indent", "source", "names", "comment")

    def __init__(self, indent, source, names, comment):
        self.indent, self.source, self.names, self.comment = indent, source, names, comment

    def text(self, line_end, wrapped=False):
        return import_order.statement(self.indent, self.source, self.names, self.comment, line_end, wrapped)


def _rewritten_statement(code, statement, pairs, targets):
    """The statements that come of `statement`, [(sort key, Made, or the
    text of what stays of it from its first column to the end of its last
    line)], or None where it is left as it is.

    A statement on one line with no parentheses and no alias is a from-line
    as the rewriter reads it: it is given the line itself, and writes the
    names that stay as it keeps them. Any other is given to the rewriter in
    that form, and the names that stay are taken out of the statement
    itself (statement_split.py)."""
    names = [name for name, _ in statement.names]
    moved_to = {name for _, name in pairs}
    keep = [name not in moved_to for name in names]
    text = code[statement.start:statement.end].decode("utf-8")
    # (The rewriter would end a line at a form feed.)
    simple = not statement.parenthesised and all(alias is None for _, alias in statement.names) and not any(
        byte in code[statement.start:statement.code_end] for byte in (b"\\", b"\x0c"))
    if simple:
        one_line = text[len(statement.indent):statement.code_end - statement.start]
    else:
        one_line = f"from {statement.source} import {', '.join(names)}"
    lines = quendify.quendify_python_imports(targets.package, pairs, one_line).split("\n")
    # A line for each name that moves, in their order, then the line of the
    # names that stay, if any.
    kept_line = lines.pop() if any(keep) else None
    moved = [line[len("from "):].partition(" import ") for line in lines]
    if [name for _, _, name in moved] != [name for name, stays in zip(names, keep) if not stays]:
        return None
    if simple:
        tail = text[statement.code_end - statement.start:]
        comments = [tail] * len(moved)
        kept = None if kept_line is None else statement.indent + kept_line + tail
    else:
        split = statement_split.split(text, statement.indent, keep)
        if split is None:
            return None
        comments, kept = split.comments, split.kept
    aliases = [alias for (_, alias), stays in zip(statement.names, keep) if not stays]
    # The names that move to one module go in one statement, as the sorters
    # write them (a file whose statements import a name each, as with
    # force-single-line, has no two to move from one statement), unless
    # their comments differ.
    groups = {}
    for (module, _, name), alias, comment in zip(moved, aliases, comments):
        groups.setdefault((targets.written(module, statement), comment), []).append((name, alias))
    made = []
    for (written, comment), group in groups.items():
        group.sort(key=lambda pair: import_order.member_key(*pair))
        made.append((import_order.key_of_source(written, *group[0]), Made(statement.indent, written, group, comment)))
    if kept is not None:
        first = statement.names[keep.index(True)]
        made.append((import_order.key_of_source(statement.source, *first), kept))
    return made


class ImportsJob:
    __slots__ = ("targets",)

    def __init__(self, targets):
        self.targets = targets  # import_targets.ByName or ByMap

    def prepare(self):
        pass

    def rewrite(self, data, path=None):
        result = rewrite_many([data], self.targets, paths=[path])[0]
        if isinstance(result, FileError):
            raise result
        return result

    def rewrite_many(self, datas, content=True, paths=None):
        return rewrite_many(datas, self.targets, content, paths)


def rewrite(data, package_name, module_list):
    """(decoded file, new text, new content) of the source `data` with an
    explicit module list, or None when nothing changes."""
    return ImportsJob(ByName(package_name, module_list)).rewrite(data)


def rewrite_many(datas, targets, content=True, paths=None):
    """What `rewrite` gives for each of `datas` (read from `paths`, where
    the module list depends on the file), a FileError in place of the ones
    it raises; with `content` false, True in place of what a changed file
    becomes, when working that out cannot fail.

    A source is read as its UTF-8 bytes: most sources are UTF-8 (most of
    those ASCII, which needs no decoding at all), and most have no
    statement to rewrite, so they need no text."""
    outcomes = []
    for data, path in zip(datas, paths or [None] * len(datas)):
        try:
            outcomes.append(_rewrite_one(data, targets.for_file(path), content))
        except FileError as error:
            outcomes.append(error)
    return outcomes


def _rewritten_block(code, block, starts, targets, default_end, merging):
    """(start, end, new text) of a block of statements, or None where none
    of them changes. The statements made go where the import sorters would
    put them among the block's others, if the block is in their order;
    else in place of the statement they come of, in that order. With
    `merging` (the file imports several names in one statement, so its
    sorter combines the names of a module), the names made for one module
    go together, and into a statement of the block from that module where
    there is one the sorters would have written so."""
    made = [_rewritten_statement(code, statement, pairs, targets) if pairs and statement.start in starts else None
            for statement, pairs in block]
    if all(new is None for new in made):
        return None
    groups = []  # for each statement: [[sort key, text or Made, line end, the statement where it stays]]
    for (statement, _), new in zip(block, made):
        line_end = code[statement.end:statement.after].decode("ascii") or default_end
        if new is None:
            groups.append([[_key(statement), code[statement.start:statement.end].decode("utf-8"), line_end, statement]])
        else:
            groups.append(sorted(([key, item, line_end, None] for key, item in new), key=lambda entry: entry[0]))
    if merging:
        _merge(code, [entry for group in groups for entry in group])
        groups = [[entry for entry in group if entry[1] is not None] for group in groups]
    kept = [(entry[0], entry) for group in groups for entry in group if entry[3] is not None]
    new = [(entry[0], entry) for group in groups for entry in group if entry[3] is None]
    by = import_order.order([_key(statement) for statement, _ in block])
    if by is not None and all(statement.start in starts for statement, _ in block):
        placed = import_order.placed(kept, new, by)
    else:
        placed = [entry for group in groups for entry in group]
    ended = block[-1][0].after > block[-1][0].end
    pieces = []
    for number, (_, item, line_end, _) in enumerate(placed):
        pieces.append(item.text(line_end) if isinstance(item, Made) else item)
        if number < len(placed) - 1:
            pieces.append(line_end)
        elif ended:
            # The block ends as it did: a lone carriage return moved to its
            # end would make one line end of it and a blank line after it.
            pieces.append(code[block[-1][0].end:block[-1][0].after].decode("ascii"))
    return block[0][0].start, block[-1][0].after, "".join(pieces)


def _merge(code, entries):
    """Combines the statements made for one module, with no alias and the
    same comment, and puts them into a statement of the block from that
    module that has no alias and no comment of its own among its names:
    the emptied entries are set to None."""
    combined = {}
    for entry in entries:
        item = entry[1]
        if isinstance(item, Made) and all(alias is None for _, alias in item.names):
            key = (item.source, item.comment.strip())
            if key in combined:
                combined[key][1].names = sorted(combined[key][1].names + item.names,
                                                key=lambda pair: import_order.member_key(*pair))
                entry[1] = None
            else:
                combined[key] = entry
    for entry in entries:
        statement = entry[3]
        if statement is None or any(alias is not None for _, alias in statement.names):
            continue
        text = code[statement.start:statement.end].decode("utf-8")
        tail = text[statement.code_end - statement.start:]
        if statement.parenthesised:
            if "#" in text:
                continue
        elif b"\\" in code[statement.start:statement.code_end]:
            continue
        made = combined.pop((statement.source, tail.strip()), None)
        if made is None:
            continue
        names = sorted(statement.names + made[1].names, key=lambda pair: import_order.member_key(*pair))
        wrapped = statement.parenthesised and any(end in text for end in "\r\n")
        entry[1] = Made(statement.indent, statement.source, names, tail).text(entry[2], wrapped)
        made[1] = None


def _key(statement):
    return import_order.key_of_source(statement.source, *statement.names[0])


def _rewrite_one(data, targets, content):
    if data.isascii() and not declares_encoding(data):
        decoded, code = None, data  # what the interpreter reads as UTF-8, which ASCII is
    else:
        decoded = decode_python(data)
        code = data[len(decoded.bom):] if decoded.encoding == "utf-8" else decoded.text.encode("utf-8")
    if b"quendify" in code and SKIP_FILE.search(code):
        return None
    blocks, several = _blocks(code, targets)
    if not blocks:
        return None
    starts = statements.statement_starts(code, [statement.start for block in blocks for statement, _ in block])
    found = _LINE_END.search(code)
    # The new lines of a last line without an end are ended as the file's first line is.
    default_end = found.group().decode("ascii") if found else "\n"
    changes = []  # (start, end, new text)
    for block in blocks:
        change = _rewritten_block(code, block, starts, targets, default_end, several)
        if change is not None:
            changes.append(change)
    if not changes:
        return None
    utf8 = decoded is None or decoded.encoding == "utf-8"
    if not content and utf8:
        return True  # any text encodes in UTF-8
    pieces, kept = [], 0
    for start, end, new in changes:
        pieces += (code[kept:start], new.encode("utf-8"))
        kept = end
    pieces.append(code[kept:])
    new_code = b"".join(pieces)
    decoded = decoded or Decoded(data, b"", "utf-8", data.decode("ascii"))
    new_text = new_code.decode("utf-8")
    if utf8:
        return decoded, new_text, decoded.bom + new_code
    new_data = decoded.encode(new_text)
    if decoded.encode(decoded.text) != data:
        # Some codecs have two byte sequences for one character; writing
        # such a file anew would change lines the rewriter never touched.
        raise FileError(f"cannot be written back unchanged in {decoded.encoding}")
    return decoded, new_text, new_data
