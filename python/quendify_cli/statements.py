"""Which lines of a Python source begin a statement.

A from-import is rewritten only where a statement begins on its line, after
the line's indentation: not inside a string literal (a docstring, any
triple-quoted string, a string continued with a backslash), not inside
brackets, not after a backslash continuation. The standard library's
tokenizer says so exactly, but it is slow (pure Python on 3.11, an object
per token on every version), so the source is read here in one pass of its
own, from the first byte to the last, and the tokenizer is asked only where
that pass cannot be sure.

The pass reads a copy of the source's UTF-8 bytes made by one `translate`,
of the same length, so that every position is the source's own: each byte
that tells nothing about strings, comments and brackets (names, numbers,
operators, blanks, any non-ASCII byte) is one filler byte "a", a line feed
is "A" (which the engine reads in a run of filler nearly as fast as filler
alone, where a run of a set of bytes is several times slower), and the
brackets are two bytes, one that opens and one that closes, whatever their
kind (the tokenizer counts them and does not check that they close in
kind); from 3.12 on, braces are kept apart, for the fields of f-strings,
and so is the letter f, for their prefix. On that text one match of the
regular expression engine reads the code, strings, comments and brackets
from one line that may begin a statement to the next, and the brackets it
reads in groups that close, nested up to a depth, need no count: a line
where such a match ends is at the depth the one before left. A match stops
right before that line, or before what it does not read in bulk:

- a bracket that does not close before that line, or is nested deeper:
  it is counted, and the reading goes on after it;
- a string that goes on past that line (the line is then inside it);
- a backslash continuation that ends right before that line;
- from 3.12 on, where a field of an f-string may hold strings of its own
  quotes, an f-string: it is read on its own, in the text where its fields
  hold what the text tells, else by the tokenizer from its prefix to its
  end;
- a stray backslash, a string that does not end.

Whatever cannot be read so, a null byte, a bracket that closes more than
was opened, brackets left open at the end, or a continued line that holds
nothing but its backslash, goes to the tokenizer. A test holds the pass
against the tokenizer on the whole standard library.
"""
import functools
import re
import sys

from .sourcefile import FileError

_NESTED_FSTRINGS = sys.version_info >= (3, 12)
LINE_END = re.compile(rb"\r\n|\r|\n")
_CONTINUATION = re.compile(rb"\\(?:\r\n|\r|\n)")
# The prefix letters of an f-string, as the tokenizer reads them before a
# quote (a "b" or "u" never goes with an "f": "bf" is a name).
_F_PREFIX = re.compile(rb"(?<![A-Za-z0-9_\x80-\xff])(?:[fF][rR]?|[rR][fF])\Z")
# Brackets nested this deep are read in groups; a deeper one is counted
# where the reading stops at it (each level holds the patterns of strings
# and comments again, so that the pattern grows with it).
_DEPTH = 4


def _table():
    """The byte map of the text the pass reads: "a" for every byte that
    does not matter, "A" for a line feed, "(" for every opening bracket and
    ")" for every closing one; from 3.12 on, braces as they are, and "f"
    for the letter f of either case."""
    table = bytearray(b"a" * 256)
    for byte in b"'\"#\\\r":
        table[byte] = byte
    table[ord("\n")] = ord("A")
    for byte in b"([{":
        table[byte] = ord("(")
    for byte in b")]}":
        table[byte] = ord(")")
    if _NESTED_FSTRINGS:
        table[ord("{")], table[ord("}")] = ord("{"), ord("}")
        table[ord("f")] = table[ord("F")] = ord("f")
    return bytes(table)


_TABLE = _table()
_ALPHABET = sorted(set(_TABLE))
_OPENING = frozenset(b"({")
_CLOSING = frozenset(b")}")
# Runs of filler: alone where a line may not end, with line feeds
# elsewhere; from 3.12 on, with each "f" in a loop of its own, which costs
# less than a stop among the other bytes.
if _NESTED_FSTRINGS:
    _RUN, _RUN_OR_LF = "a*+(?:fa*+)*+", "(?i:a)*+(?:f(?i:a)*+)*+"
else:
    _RUN, _RUN_OR_LF = "a*+", "(?i:a)*+"


def _others(excluded):
    """A class of the bytes of the text but those of the runs and `excluded`."""
    return "[" + "".join(re.escape(chr(byte)) for byte in _ALPHABET if chr(byte) not in "aAf" + excluded) + "]"


def _run(run, others):
    """A run, and any of the expressions `others` (an empty class stands
    for none), each followed by a run."""
    others = [other for other in others if other != "[]"]
    return f"{run}(?:(?:{'|'.join(others)}){run})*+" if others else run


def _plain_string(quote):
    """A string of `quote`, after its first quote: three quotes always open
    a triple-quoted string, and where it does not close, no shorter string
    may be read in its place."""
    triple = _run(_RUN_OR_LF, [_others(quote + "\\"), r"\\(?s:.)", f"{quote}(?!{quote * 2})"])
    single = _run(_RUN, [_others(quote + "\\\r"), r"\\(?:\rA|(?s:.))"])
    # Most strings hold nothing but filler (and line feeds, when tripled):
    # each such is read by one run before the general forms are tried. A
    # filler byte first means neither an empty string nor three quotes.
    filler, filler_or_lf = ("[af]++", "[aAf]*+") if _NESTED_FSTRINGS else ("a++", "(?i:a)*+")
    return (f"{filler}{quote}|{quote * 2}{filler_or_lf}{quote * 3}"
            f"|{quote * 2}{triple}{quote * 3}|(?!{quote * 2}){single}{quote}")


def _f_string(quote, depth):
    """From 3.12 on, an f-string of `quote`, after its first quote, where
    each field holds nothing but names, numbers, operators, brackets that
    close, nested up to `depth`, and strings of the other quote (in a
    triple-quoted f-string, of its own quote too, never three in a row)
    that hold no quote, backslash or line end; no backslash, comment, brace
    or field of its own."""
    other = "\"" if quote == "'" else "'"
    held = _run(_RUN, [_others("'\"\\\r")])
    alternatives = []
    for triple in (True, False):
        run, ends = (_RUN_OR_LF, "") if triple else (_RUN, "\r")
        inner = [f"{other}{held}{other}"] + ([f"{quote}(?!{quote * 2}){held}{quote}(?!{quote * 2})"] if triple else [])
        code = [_others("'\"\\#(){}" + ends), *inner]
        inside = _run(run, code)
        for _ in range(depth):
            inside = _run(run, [*code, r"\(" + inside + r"\)"])
        field = r"\{" + inside + r"\}"
        escape = (r"\\[^{}]|\\(?=[{}])" if triple else r"\\\rA|\\[^{}]|\\(?=[{}])")
        body = _run(run, [_others(quote + "\\{}" + ends), escape, r"\{\{|\}\}", field]
                    + ([f"{quote}(?!{quote * 2})"] if triple else []))
        alternatives.append(f"{quote * 2}{body}{quote * 3}" if triple else f"(?!{quote * 2}){body}{quote}")
    return "|".join(alternatives)


def _string(quote):
    """A plain string of `quote`, from its first quote: from 3.12 on, where
    the text has neither an "f" right before it nor an "f" and one other
    letter, as in "fr'", which are left for a closer look."""
    if not _NESTED_FSTRINGS:
        return f"{quote}(?:{_plain_string(quote)})"
    return f"{quote}(?<!f{quote})(?<!fa{quote})(?:{_plain_string(quote)})"


def _comment(carriage_returns=True):
    """A comment, to the end of its line: in a source without a carriage
    return, whatever is not a line feed, in one run."""
    if not carriage_returns:
        return "#[^A]*+"
    return "#" + _run(_RUN, [_others("\r")])


@functools.cache
def _bulk(carriage_returns):
    """The bulk reading, compiled on first use, as most runs have no line to
    rewrite and never scan: any run of code (filler, line ends, and from
    3.12 on the letter f), plain strings, comments, backslash continuations
    and groups of brackets that close, nested up to `_DEPTH`, each group
    holding the same. A continuation that ends where the match must end is
    left out, so that the line after it is seen to be continued, and one at
    the end of the source is seen at all. Comments are read in one run in
    a source without a carriage return (most are)."""
    tokens = [_string("'"), _string('"'), _comment(carriage_returns), r"\\(?>\rA|\r|A)(?!\Z)", r"\r"]
    opening, closing = ("[({]", "[)}]") if _NESTED_FSTRINGS else (r"\(", r"\)")
    inside = _run(_RUN_OR_LF, tokens)
    for _ in range(_DEPTH):
        inside = _run(_RUN_OR_LF, [f"{opening}{inside}{closing}", *tokens])
    return re.compile(inside.encode())


@functools.cache
def _apart():
    """A comment or a plain string, read on its own from its first byte."""
    return re.compile("|".join([_comment(), f"'(?:{_plain_string(chr(39))})", f'"(?:{_plain_string(chr(34))})']).encode())


@functools.cache
def _f_string_apart():
    """From 3.12 on, an f-string read on its own in the text, from its
    quote. Its fields are read with brackets one deep: nearly every field
    holds no more (in the standard library, 18 f-strings of about 3,000;
    the tokenizer reads them in about 3 ms), and each level more costs
    every process that meets an f-string several milliseconds of
    compiling."""
    return re.compile(f"'(?:{_f_string(chr(39), 1)})|\"(?:{_f_string(chr(34), 1)})".encode())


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


def _scan(code, positions):
    if b"\0" in code:
        raise Undecided
    text = code.translate(_TABLE)
    match = _bulk(b"\r" in code).match
    starts = set()
    depth = 0  # the brackets the reading stopped at, opened and not yet closed
    position = 0  # where the reading has got to
    size = len(text)
    for line in (*positions, size):
        if position > line:
            continue  # inside a string
        continued = False
        while True:
            stop = match(text, position, line).end()
            if stop == line:
                position = line
                break
            byte = text[stop]
            if byte in _OPENING:
                depth += 1
                position = stop + 1
            elif byte in _CLOSING:
                if not depth:
                    raise Undecided
                depth -= 1
                position = stop + 1
            elif byte == 0x5C:  # a backslash
                found = _CONTINUATION.match(code, stop)
                if found is None or found.end() != line or line == size:
                    raise Undecided
                position, continued = line, True
                break
            else:
                position = _read_apart(code, text, stop)
                if position > line:
                    break
        if position > line:
            continue
        if line == size:
            if depth or continued:
                raise Undecided
        elif not depth:
            if not continued:
                starts.add(line)
            elif not _last_line(code, line).strip(b" \t\x0c\\"):
                # A continued line that holds nothing but its backslash may
                # open a statement.
                raise Undecided
    return starts


@functools.cache
def _f_string_in_source():
    """From 3.12 on, an f-string as the interpreter reads it, in the source
    itself, from its quote: its fields may hold strings of either quote
    (with no backslash, line end or third quote), brackets (to a depth) and
    a format after a colon, with fields of its own; no comment, no
    backslash, and no line end in a one-line f-string."""
    inner = r"(?!''')'[^'\\\r\n]*+'|(?!\"\"\")\"[^\"\\\r\n]*+\""
    alternatives = []
    for quote in ("'", '"'):
        for triple in (True, False):
            ends = "" if triple else r"\r\n"
            code = rf"[^{{}}'\"\\#:()\[\]{ends}]"
            group = None
            for _ in range(2):
                inside = f"{code}|:|{inner}" + ("" if group is None else f"|{group}")
                group = rf"\((?:{inside})*+\)|\[(?:{inside})*+\]"
            expression = f"(?:{code}|{inner}|{group})"
            format_text = rf"[^{{}}'\"\\{ends}]"
            format_part = rf"(?:{format_text}++|\{{{expression}*+(?::{format_text}*+)?\}})*+"
            field = rf"\{{{expression}++(?::{format_part})?\}}"
            crlf = "" if triple else r"\\\r\n|"
            literal = (rf"[^{{}}{quote}\\{ends}]++|\\N\{{[^{{}}\r\n]*+\}}|{crlf}\\[^{{}}]|\\(?=[{{}}])"
                       rf"|\{{\{{|\}}\}}|{field}" + (f"|{quote}(?!{quote}{quote})" if triple else ""))
            opening = quote * 3 if triple else f"{quote}(?!{quote}{quote})"
            alternatives.append(f"{opening}(?:{literal})*+{quote * (3 if triple else 1)}")
    return re.compile("|".join(alternatives).encode())


def _read_apart(code, text, stop):
    """Where the string or comment that starts at `stop` ends, read on its
    own. From 3.12 on, a string that the text has an "f" before (or an "f"
    and one other letter) is read by the prefix letters in the source: an
    f-string where its fields hold what the text tells, or else as the
    tokenizer reads it; any other as a plain string. Raises Undecided where
    there is none."""
    if _NESTED_FSTRINGS and text[stop] != 0x23 and text.endswith((b"f", b"fa"), 0, stop):  # not "#"
        prefix = _F_PREFIX.search(code, max(0, stop - 2), stop)
        if prefix is not None:
            found = _f_string_apart().match(text, stop)
            if found is not None:
                return found.end()
            return _f_string_by_tokenizer(code, prefix.start(), stop)
    found = _apart().match(text, stop)
    if found is None:
        raise Undecided
    return found.end()


def _f_string_by_tokenizer(code, start, quote):
    """Where the f-string whose prefix starts at `start` (its first quote
    at `quote`) ends, as the tokenizer reads it from there: an f-string is
    read the same whatever stands before it, its fields being inside
    brackets of their own. Raises Undecided where it reads none."""
    import tokenize
    import warnings

    lines = []  # (where in `code` each line given to the tokenizer starts, its text)
    position = start
    size = len(code)

    def readline():
        nonlocal position
        if position >= size:
            return ""
        found = LINE_END.search(code, position)
        end = found.start() if found else size
        line = code[position:end].decode("utf-8") + "\n"
        lines.append((position, line))
        position = found.end() if found else size
        return line

    nested = depth = 0
    try:
        with warnings.catch_warnings():
            # (It warns of a bad escape, as the compiler would.)
            warnings.simplefilter("ignore")
            for token in tokenize.generate_tokens(readline):
                if token.type == tokenize.FSTRING_START:
                    nested += 1
                elif token.type == tokenize.OP:
                    # A quote ends an f-string even where a field is open
                    # ("f'{:'"); the tokenizer then fails further on.
                    if token.string in "([{":
                        depth += 1
                    elif token.string in ")]}":
                        depth -= 1
                elif token.type == tokenize.FSTRING_END:
                    nested -= 1
                    if not nested and depth:
                        break
                    if not nested:
                        row, column = token.end
                        line_start, line = lines[row - 1]
                        return line_start + len(line[:column].encode("utf-8"))
                if not nested:
                    break
    except (tokenize.TokenError, SyntaxError):
        pass
    except SystemError:
        # 3.13.0's tokenizer fails so on some f-strings that hold a bad
        # escape: they are read in the source as the interpreter reads them.
        found = _f_string_in_source().match(code, quote)
        if found is not None:
            return found.end()
    raise Undecided


def _last_line(code, end):
    """The physical line of `code` that its line end ends at `end`, without
    that end."""
    end -= 2 if code.endswith(b"\r\n", 0, end) else 1
    start = max(code.rfind(b"\n", 0, end), code.rfind(b"\r", 0, end)) + 1
    return code[start:end]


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
