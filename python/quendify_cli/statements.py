"""Which lines of a Python source begin a statement.

A from-import is rewritten only where a statement begins on its line, after
the line's indentation:
not inside a string literal (a docstring, any triple-quoted string, a
string continued with a backslash), not inside brackets, not after a
backslash continuation. The standard library's tokenizer says so exactly,
but it is slow (pure Python on 3.11, an object per token on every
version). The scan below does the same reading inside the regular
expression engine, on the source's UTF-8 bytes: the candidate lines are
marked, every string and comment is replaced by a space in one
substitution (a mark inside a string goes with it), and what is left is
code, where brackets are counted. (The engine's cost is in its matches,
not their length: one match takes a run of strings and comments together
with the code between them where that holds no bracket, backslash or
mark.) It asks the tokenizer whenever what is left holds something it does
not model: a quote (a string that does not close, or, from 3.12 on, where
an f-string may hold strings of its own quotes, an f-string whose
replacement fields hold more than names, operators and plain strings), a
backslash that does not end a line or that ends the last one, a continued
line with nothing else on it, brackets that do not nest, or a null byte. A
test holds the scan against the tokenizer on the whole standard library.
"""

import functools
import re
import sys

from .sourcefile import FileError

_NESTED_FSTRINGS = sys.version_info >= (3, 12)
_OPENING, _CLOSING = (b"(", b"[", b"{"), (b")", b"]", b"}")
_NOT_BRACKETS = bytes(byte for byte in range(256) if bytes([byte]) not in _OPENING + _CLOSING)
_CONTINUATIONS = (b"\\\n", b"\\\r\n", b"\\\r")
# A null byte marks each candidate line, with the line's index, and stands
# before every quote and "#": that lets the engine skip from one to the
# next as fast as it can look for one byte, where a set of three costs it
# many times that. A source with a null byte is left to the tokenizer.
_NULL = b"\0"

# The patterns below read the text so marked: %S is the null byte before a
# quote or "#", %q the quote, %o the other quote. Every string and comment
# starts with %S; none starts right after a backslash, which stays in sight.
# An escape takes the null byte with the quote it stands before, and so a
# quote is read one way only, and a failing match fails fast.
_ESCAPED = r"\\(?:%S(?s:.)|[^%S])"


def _plain_string(length):
    """A string from its opening quote, as the tokenizer ends it whatever its
    prefix (before 3.12, f-strings included). Three quotes always open a
    triple-quoted string: where it does not close, no shorter string may be
    read in its place, so that its quote is left for the caller to see."""
    if length == 3:
        return rf"%S%q%S%q%S%q[^%q\\]*(?:(?:{_ESCAPED}|%q(?!%S%q%S%q))[^%q\\]*)*%q%S%q%S%q"
    return rf"%S%q(?!%S%q%S%q)[^%q\\\r\n]*(?:(?:\\\r\n|{_ESCAPED})[^%q\\\r\n]*)*%q"


def _f_string(length, raw):
    """An f-string from its opening quote, for 3.12 on, where a replacement
    field may hold any expression. It matches only where the end the plain
    string pattern finds is the f-string's end: where each field holds
    nothing but names, numbers, operators and plain one-line strings of the
    other quote (or, in a triple-quoted f-string, of either quote, never
    three in a row), and no backslash, comment or nested field. Anything
    else is left for the caller to see."""
    triple = length == 3
    literal = r"[^{}\\%q]|%q(?!%S%q%S%q)" if triple else r"[^{}\\%q\r\n]"
    escape = r"\\%S(?s:.)|\\[^{}%S]" if raw else r"\\N\{[^{}\\%S\r\n]*\}|\\N(?!\{)|\\%S(?s:.)|\\[^{}N%S]"
    if not triple:
        escape += r"|\\\r\n"
    strings = r"%o[^%o{}\\\r\n]*%o"
    if triple:
        strings += r"|%q(?!%S%q%S%q)[^%q{}\\\r\n]*%q(?!%S%q%S%q)"
    field_char = r"""[^{}'"\\#]""" if triple else r"""[^{}'"\\#\r\n]"""
    field = rf"\{{(?:{field_char}|{strings})*\}}"
    body = rf"(?:{literal}|\{{\{{|\}}\}}|{escape}|\\(?=[{{}}])|{field})*"
    return (r"%S%q%S%q%S%q" if triple else r"%S%q(?!%S%q%S%q)") + body + (r"%q%S%q%S%q" if triple else r"%q")


def _for_quote(pattern, quote, guard=""):
    """`pattern` written for `quote`, with `guard` (looking behind the
    quote), and the test that no backslash stands before it, put right
    after its first quote."""
    other = "'" if quote == '"' else '"'
    pattern = pattern[:len("%S%q")] + r"(?<!\\%S%q)" + guard + pattern[len("%S%q"):]
    return pattern.replace("%S", r"\x00").replace("%q", quote).replace("%o", other)


@functools.cache
def _tokens(carriage_returns):
    """Strings and comments; compiled on first use, as most runs have no
    line to rewrite and never scan. Without carriage returns in the text, a
    comment ends at the next "\\n", which the engine finds much faster than
    the next of two."""
    alternatives = [r"\x00#(?<!\\\x00#)" + (r"[^\r\n]*" if carriage_returns else r"[^\n]*")]
    for quote in ("'", '"'):
        for length in (3, 1):
            if _NESTED_FSTRINGS:
                # A quote right after an f-prefix opens an f-string: the plain
                # pattern must not read it, or a string nested in a field
                # would pass for its end.
                alternatives += (
                    _for_quote(_f_string(length, True), quote, r"(?:(?<=[fF][rR]%S%q)|(?<=[rR][fF]%S%q))"),
                    _for_quote(_f_string(length, False), quote, r"(?<=[fF]%S%q)(?<![rR][fF]%S%q)"),
                    _for_quote(_plain_string(length), quote, r"(?<![fF]%S%q)(?<![fF][rR]%S%q)"))
            else:
                alternatives.append(_for_quote(_plain_string(length), quote))
    # Every token starts with the null byte, which the engine looks for as
    # fast as it can look for one byte when the pattern starts with it.
    # After a token, the code that may go with it and the next token, as
    # long as there is one: the code up to what must stay, or to the null
    # byte of the next quote or "#" (never that of a mark), read once.
    token = "|".join(alternatives)
    gap = r"""[^\x00()\[\]{}\\]*+(?=\x00[#'"])"""
    return re.compile(rf"(?:{token})(?:{gap}(?:{token}))*+".encode())


# In what is left of the code: a backslash that does not continue a line, or
# one that continues the last.
_STRAY_BACKSLASH = re.compile(rb"\\(?![\r\n])|\\(?:\r\n|\r|\n)\Z")
LINE_END = re.compile(rb"\r\n|\r|\n")
_LAST_LINE = re.compile(rb"[^\r\n]*(?:\r\n|\r|\n)\Z")


class Undecided(Exception):
    """The scan cannot tell; the tokenizer must."""


def statement_starts(code, positions):
    """Of the line-start `positions` in `code` (a source as UTF-8 bytes;
    sorted, each where a line starts with "from" after blanks), the ones
    where a statement begins.

    Raises FileError when the tokenizer rejects the source."""
    try:
        return _scan(code, positions)
    except Undecided:
        return _tokenize(code, positions)


def is_name_char(char):
    return bool(char) and (char.isidentifier() or char.isdigit())


def _bracket_depth(code):
    return sum(map(code.count, _OPENING)) - sum(map(code.count, _CLOSING))


def _scan(code, positions):
    if _NULL in code:
        raise Undecided
    pieces, kept = [], 0
    for index, position in enumerate(positions):
        pieces += (code[kept:position], b"\0%d\0" % index)
        kept = position
    pieces.append(code[kept:])
    marked = b"".join(pieces).replace(b"'", b"\0'").replace(b'"', b'\0"').replace(b"#", b"\0#")
    # A space in place of each run of strings and comments, so that no two
    # pieces of code around one join ("\\\r" and "\n" into a continued line).
    # What a run takes beside them is code with no bracket, backslash or
    # mark, which tells nothing here but whether a line continued by a
    # backslash holds a token: it may look emptier than it was (then the
    # tokenizer decides), or take in code of the lines above it, which a
    # run reaches only through a string or comment on that line.
    left = _tokens(b"\r" in code).sub(b" ", marked)
    if b"'" in left or b'"' in left or (b"\\" in left and _STRAY_BACKSLASH.search(left)):
        raise Undecided
    # [code, index, code, index, ..., code]: the marks that were not in a
    # string (every null byte before a quote or "#" went with its string).
    parts = left.split(_NULL)
    # The brackets alone, piece by piece: counted there, far shorter.
    brackets = [piece.translate(None, _NOT_BRACKETS) for piece in parts[::2]]
    starts = set()
    depth = 0
    for part in range(1, len(parts), 2):
        before = parts[part - 1]
        depth += _bracket_depth(brackets[part // 2])
        if depth < 0:
            raise Undecided
        if depth != 0:
            continue
        if before.endswith(_CONTINUATIONS):
            # A continued line that holds nothing but its backslash (after
            # the strings and comments are gone) may open a statement.
            if not _LAST_LINE.search(before).group().strip(b" \t\x0c\\\r\n"):
                raise Undecided
            continue
        starts.add(positions[int(parts[part])])
    if not _balanced(b"".join(brackets)):
        raise Undecided
    return starts


def _balanced(brackets):
    """Whether every bracket of `brackets` (nothing else) closes the one
    opened last, as the tokenizer requires from 3.12 on (before, it counted
    them and let a stray one be)."""
    while brackets:
        reduced = brackets.replace(b"()", b"").replace(b"[]", b"").replace(b"{}", b"")
        if reduced == brackets:
            return False
        brackets = reduced
    return True


def _tokenize(code, positions):
    """The same answer from the standard library's tokenizer."""
    import io
    import tokenize

    line_starts = {}
    line_number, scanned = 1, 0
    for position in positions:
        line_number += len(LINE_END.findall(code, scanned, position))
        scanned = position
        line_starts[line_number] = position
    # The tokenizer reads "\n" and "\r\n" line ends; a lone "\r" ends a line
    # for the interpreter too.
    normalised = (LINE_END.sub(b"\n", code) if b"\r" in code else code).decode("utf-8")
    starts = set()
    depth = 0
    previous = None
    ignored = (tokenize.NL, tokenize.COMMENT)
    opening_statement = (None, tokenize.NEWLINE, tokenize.INDENT, tokenize.DEDENT, tokenize.ENCODING)
    try:
        for token in tokenize.generate_tokens(io.StringIO(normalised).readline):
            kind = token.type
            if kind == tokenize.OP:
                if token.string in "([{":
                    depth += 1
                elif token.string in ")]}":
                    depth -= 1
            elif (kind == tokenize.NAME and token.string == "from" and token.start[0] in line_starts
                  and not token.line[:token.start[1]].strip(" \t\x0c") and depth <= 0
                  and previous in opening_statement):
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
