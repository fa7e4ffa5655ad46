"""Which lines of a Python source begin a statement.

A from-line is rewritten only where a statement begins at its first column:
not inside a string literal (a docstring, any triple-quoted string, a
string continued with a backslash), not inside brackets, not after a
backslash continuation. The standard library's tokenizer says so exactly,
but it is pure Python on 3.11 and makes an object per token; the scan below
reads only what decides the question (strings, comments, backslashes and
brackets), and asks the tokenizer whenever it
meets something it does not model: a string, bracket or continuation that
does not close, a stray backslash, a null byte, or (from 3.12 on, where an
f-string may hold strings of its own quotes) an f-string whose replacement
fields hold more than names, operators and plain strings. A test holds the
scan against the tokenizer on the whole standard library.
"""

import bisect
import io
import re
import sys
import tokenize

from .sourcefile import FileError

# A string from its opening quote, without its prefix: the prefix changes
# where a string ends only for f-strings, and only from 3.12 on.
_STRING = re.compile(r"""
    '''[^'\\]*(?:(?:\\[\s\S]|'(?!''))[^'\\]*)*'''
  | \"\"\"[^"\\]*(?:(?:\\[\s\S]|"(?!""))[^"\\]*)*\"\"\"
  | '[^'\\\r\n]*(?:\\(?:\r\n|[\s\S])[^'\\\r\n]*)*'
  | "[^"\\\r\n]*(?:\\(?:\r\n|[\s\S])[^"\\\r\n]*)*"
""", re.VERBOSE)
# What the scan stops at; str.find finds each faster than a pattern would.
_STOPS = ("'", '"', "#", "\\")

_LINE_END = re.compile(r"\r\n|\r|\n")
_F_PREFIXES = {"f", "F", "fr", "fR", "Fr", "FR", "rf", "rF", "Rf", "RF"}
# Replacement fields the plain string pattern above reads right: the end it
# finds is the f-string's end unless a field holds a quote of the f-string's
# own kind, which a field made of these parts cannot.
_SIMPLE_FIELD = r"""\{(?:[^{}'"\\\#]|'[^'{}\\\r\n]*'|"[^"{}\\\r\n]*")*\}"""
_SIMPLE_F_BODY = {
    raw: re.compile(r"(?:[^{}\\]|\{\{|\}\}|" + escapes + r"|\\(?=[{}])|" + _SIMPLE_FIELD + ")*")
    for raw, escapes in ((False, r"\\N\{[^{}]*\}|\\[^{}]"), (True, r"\\[^{}]"))
}
_NESTED_FSTRINGS = sys.version_info >= (3, 12)
_OPENING, _CLOSING = "([{", ")]}"
_NOT_BRACKETS = bytes(byte for byte in range(256) if chr(byte) not in _OPENING + _CLOSING)


class Undecided(Exception):
    """The scan cannot tell; the tokenizer must."""


def statement_starts(text, positions):
    """Of the line-start `positions` in `text` (sorted, each where a line
    starts with "from"), the ones where a statement begins.

    Raises FileError when the tokenizer rejects the text."""
    try:
        return _scan(text, positions)
    except Undecided:
        return _tokenize(text, positions)


def _f_string_prefix(text, start):
    for length in (2, 1):
        prefix = text[max(0, start - length):start]
        if prefix in _F_PREFIXES and not (start - length > 0 and is_name_char(text[start - length - 1])):
            return prefix
    return None


def is_name_char(char):
    return bool(char) and (char.isidentifier() or char.isdigit())


def _bracket_depth(code):
    return sum(map(code.count, _OPENING)) - sum(map(code.count, _CLOSING))


def _tokens(text):
    """(start, kind, end) of each string, comment and backslash, in order."""
    if "\0" in text:
        raise Undecided
    find = text.find
    length = len(text)
    ahead = {stop: find(stop) for stop in _STOPS}  # the next place of each, -1 when none is left
    position = 0
    while True:
        start = length
        for stop, place in ahead.items():
            if 0 <= place < position:
                place = ahead[stop] = find(stop, position)
            if 0 <= place < start:
                start = place
        if start == length:
            return
        char = text[start]
        if char == "#":
            ends = [place for place in (find("\n", start), find("\r", start)) if place >= 0]
            end = min(ends) if ends else length
            yield start, "comment", end
        elif char == "\\":
            end = start + (3 if text.startswith("\r\n", start + 1) else 2)
            if end > length or text[start + 1] not in "\r\n":
                raise Undecided  # not a continuation: the tokenizer rejects it
            yield start, "continuation", end
        else:
            found = _STRING.match(text, start)
            if found is None:
                raise Undecided  # a string that does not close
            end = found.end()
            yield start, "string", end
        position = end


def _scan(text, positions):
    starts = set()
    pending = positions
    placed = 0  # pending[placed:] are still to be placed
    continued = set()  # positions of lines that continue the one before
    depth = 0
    code = []  # the text outside strings and comments
    counted = 0  # how many pieces of `code` `depth` counts
    position = 0
    tokens = _tokens(text)
    while True:
        token = next(tokens, None)
        start, kind, end = (len(text), None, None) if token is None else token
        if placed < len(pending) and pending[placed] <= start:
            depth += _bracket_depth("".join(code[counted:]))  # up to `position`
            here = position
            while placed < len(pending) and pending[placed] <= start:
                line = pending[placed]
                placed += 1
                depth += _bracket_depth(text[here:line])
                here = line
                if depth < 0:
                    raise Undecided
                if depth == 0 and line not in continued:
                    starts.add(line)
            code.append(text[position:here])
            counted = len(code)
            code.append(text[here:start])
        else:
            code.append(text[position:start])
        if token is None:
            break
        if kind == "string":
            if _NESTED_FSTRINGS:
                prefix = _f_string_prefix(text, start)
                if prefix is not None:
                    quote = 3 if end - start >= 6 and text.startswith(text[start] * 3, start) else 1
                    body = text[start + quote:end - quote]
                    if not _SIMPLE_F_BODY["r" in prefix.lower()].fullmatch(body):
                        raise Undecided
            while placed < len(pending) and pending[placed] < end:
                placed += 1  # inside the string
        elif kind == "continuation":
            if end == len(text):
                raise Undecided  # a statement continued past the end
            continued.add(end)
        position = end
    if not _balanced("".join(code)):
        raise Undecided
    return starts


def _balanced(code):
    """Whether every bracket closes the one opened last, as the tokenizer
    requires from 3.12 on (before, it counted them and let a stray one be)."""
    brackets = code.encode("utf-8", "surrogatepass").translate(None, _NOT_BRACKETS)
    while brackets:
        reduced = brackets.replace(b"()", b"").replace(b"[]", b"").replace(b"{}", b"")
        if reduced == brackets:
            return False
        brackets = reduced
    return True


def _tokenize(text, positions):
    """The same answer from the standard library's tokenizer."""
    line_starts = {}
    line_number, scanned = 1, 0
    for position in positions:
        line_number += len(_LINE_END.findall(text, scanned, position))
        scanned = position
        line_starts[line_number] = position
    # The tokenizer reads "\n" and "\r\n" line ends; a lone "\r" ends a line
    # for the interpreter too.
    normalised = _LINE_END.sub("\n", text) if "\r" in text else text
    starts = set()
    depth = 0
    previous = None
    ignored = (tokenize.NL, tokenize.COMMENT)
    opening_statement = (None, tokenize.NEWLINE, tokenize.INDENT, tokenize.DEDENT, tokenize.ENCODING)
    try:
        for token in tokenize.generate_tokens(io.StringIO(normalised).readline):
            kind = token.type
            if kind == tokenize.OP:
                if token.string in _OPENING:
                    depth += 1
                elif token.string in _CLOSING:
                    depth -= 1
            elif (kind == tokenize.NAME and token.string == "from" and token.start[1] == 0
                  and token.start[0] in line_starts and depth <= 0 and previous in opening_statement):
                starts.add(line_starts[token.start[0]])
            if kind not in ignored:
                previous = kind
    except (tokenize.TokenError, SyntaxError) as error:
        raise FileError(f"does not tokenize: {_tokenizer_message(error)}") from None
    return starts


def _tokenizer_message(error):
    if isinstance(error, SyntaxError):
        return f"{error.msg} (line {error.lineno})"
    message, (line, _) = error.args
    return f"{message} (line {line})"
