"""Reading one from-import statement of a source: where it ends, where it
imports from and the names it imports.

Every form a statement takes is read: the names in parentheses over several
lines (with comments among them), continued with backslashes, indented,
relative, aliased. A statement that holds anything else (a star import, a
second statement after ";", a name the interpreter would refuse) is not
read, and so left as it is. An import statement holds no string, so the
reading starts at a line where a statement begins and needs nothing before
it; whether a statement begins there is the scanner's business
(statements.py).
"""

import keyword
import re

# Bytes of a name: ASCII, or any byte of a multi-byte UTF-8 character (the
# name is checked as text once read).
_NAME = rb"[A-Za-z_\x80-\xff][A-Za-z0-9_\x80-\xff]*+"
_CONTINUATION = rb"\\(?:\r\n|\r|\n)"
# Between the tokens of a line, and between those of a bracketed list.
_BLANK = rb"(?:[ \t\x0c]|" + _CONTINUATION + rb")"
_GAP = rb"(?:[ \t\x0c\r\n]|" + _CONTINUATION + rb"|#[^\r\n]*+)"


def _aliases(gap):
    alias = rb"%s(?:%s++as%s++%s)?+" % (_NAME, gap, gap, _NAME)
    return rb"%s(?:%s*+,%s*+%s)*+" % (alias, gap, gap, alias)


_STATEMENT = re.compile(
    rb"(?P<indent>[ \t\x0c]*+)from(?=[ \t\x0c\\.])%s*+" % _BLANK
    # Not possessive: a name may be followed by blanks and "import".
    + rb"(?P<source>\.*+(?:%s*%s(?:%s*\.%s*%s)*)?)" % (_BLANK, _NAME, _BLANK, _BLANK, _NAME)
    + rb"(?:(?<=\.)%s*+|%s++)import" % (_BLANK, _BLANK)
    + rb"(?:%s*+\((?P<listed>%s*+%s(?:%s*+,)?+%s*+)\)|%s++(?P<names>%s))" % (
        _BLANK, _GAP, _aliases(_GAP), _GAP, _GAP, _BLANK, _aliases(_BLANK))
    + rb"%s*+(?P<comment>#[^\r\n]*+)?+(?P<end>\r\n|\r|\n|\Z)" % _BLANK)
_COMMENT = re.compile(rb"#[^\r\n]*")
_WHITE = re.compile(rb"(?:[ \t\x0c\r\n]|\\(?:\r\n|\r|\n))+")
SKIP = re.compile(r"#\s*quendify:\s*skip\b")


class Statement:
    """One from-import statement of a source (UTF-8 bytes): `code[start:end]`
    is its text from its first column to the end of its last line, which
    `code[end:after]` ends."""

    __slots__ = ("start", "end", "after", "code_end", "indent", "level", "module", "names", "parenthesised")

    def __init__(self, start, end, after, code_end, indent, level, module, names, parenthesised):
        self.start, self.end, self.after = start, end, after
        self.code_end = code_end  # where its last token ends: its comment and blanks follow
        self.indent = indent  # str: the blanks before "from"
        self.level = level  # the dots of a relative import; 0 for an absolute one
        self.module = module  # the dotted name after the dots ("" for "from . import x")
        self.names = names  # [(name, alias or None)], in order
        self.parenthesised = parenthesised

    @property
    def source(self):
        """The module as written, without blanks: "..shapes", "geometry"."""
        return "." * self.level + self.module


def read(code, start):
    """The statement that starts at the line start `start` of `code`, or None
    where there is none that can be read exactly, or where one of its
    comments says "quendify: skip"."""
    match = _STATEMENT.match(code, start)
    if match is None:
        return None
    try:
        indent = match["indent"].decode("ascii")
        if "\x0c" in indent:
            return None  # the new lines could not take it
        source = _WHITE.sub(b"", match["source"]).decode("utf-8")
        listed = match["listed"]
        names_text = _WHITE.sub(b" ", _COMMENT.sub(b"", listed if listed is not None else match["names"]))
        names = []
        for part in names_text.decode("utf-8").split(","):
            words = part.split()
            if not words and listed is not None:
                continue  # after the trailing comma
            if len(words) == 1:
                names.append((words[0], None))
            elif len(words) == 3 and words[1] == "as":
                names.append((words[0], words[2]))
            else:
                return None
    except UnicodeDecodeError:
        return None
    module = source.lstrip(".")
    if not all(_is_name(part) for part in module.split(".")) and module:
        return None
    if not all(_is_name(word) for pair in names for word in pair if word is not None):
        return None
    whole = code[start:match.end("end")]
    if b"quendify" in whole and any(SKIP.match(comment.decode("utf-8", "replace"))
                                     for comment in _COMMENT.findall(whole)):
        return None
    code_end = match.start("comment") if match["comment"] is not None else match.start("end")
    while code[code_end - 1] in b" \t\x0c":
        code_end -= 1
    return Statement(start, match.start("end"), match.end("end"), code_end, indent, len(source) - len(module),
                     module, names, listed is not None)


def _is_name(text):
    return text.isidentifier() and not keyword.iskeyword(text)
