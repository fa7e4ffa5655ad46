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
operators, blanks, any non-ASCII byte) is one filler byte. On that text
the regular expression engine runs at the speed of its loop over one byte,
and a single match takes the code, strings and comments from one line that
may begin a statement to the next: it stops right before that line, or
before what it does not read in bulk:

- a string or comment whose brackets do not balance inside it (most do: a
  string read in bulk holds as many openers as closers, so that the
  brackets of the source, less those of the strings and comments read on
  their own, are the brackets of the code);
- a string that goes on past the line where the match stops (that line is
  then inside it);
- a backslash continuation that ends right before that line;
- from 3.12 on, where a field of an f-string may hold strings of its own
  quotes: an f-string that the text cannot tell ends where a plain string
  would (it is then read in the source itself, as the interpreter reads
  it, when its fields hold what that reading models);
- a stray backslash, a string that does not end.

Whatever cannot be read so, a null byte, brackets that do not balance at
the end (or, from 3.12 on, do not close in kind) or close more than they
opened before a from-line, or a continued line that holds nothing but its
backslash, goes to the tokenizer. A test holds the pass against the
tokenizer on the whole standard library.
"""

import functools
import re
import sys

from .sourcefile import FileError

_NESTED_FSTRINGS = sys.version_info >= (3, 12)
LINE_END = re.compile(rb"\r\n|\r|\n")
_CONTINUATION = re.compile(rb"\\(?:\r\n|\r|\n)")
# The prefix letters of a string, as the tokenizer reads them before a quote.
_PREFIX = re.compile(rb"(?<![A-Za-z0-9_\x80-\xff])[rRbBuUfF]{1,2}\Z")
# A group of balanced brackets is read in bulk to this depth (from 3.12 on,
# with three kinds of brackets and fields in f-strings, less deep, so that
# the pattern stays small enough to compile quickly).
_DEPTH = 2 if _NESTED_FSTRINGS else 3


def _table():
    """The byte map of the text the pass reads: "a" for every byte that
    does not matter; before 3.12, "(" and ")" for every opening and closing
    bracket; from 3.12 on, where f-strings hold fields and the tokenizer
    checks that brackets close in kind, every bracket as it is, and "f" for
    the letter f of either case."""
    table = bytearray(b"a" * 256)
    for byte in b"'\"#\\\n\r":
        table[byte] = byte
    if _NESTED_FSTRINGS:
        for byte in b"()[]{}fF":
            table[byte] = byte
        table[ord("F")] = ord("f")
    else:
        for byte in b"([{":
            table[byte] = ord("(")
        for byte in b")]}":
            table[byte] = ord(")")
    return bytes(table)


_TABLE = _table()
_PAIRS = (("(", ")"), ("[", "]"), ("{", "}")) if _NESTED_FSTRINGS else (("(", ")"),)
_BRACKETS = "".join(re.escape(bracket) for pair in _PAIRS for bracket in pair)
_NOT_BRACKETS = bytes(byte for byte in range(256) if byte not in b"()[]{}")


def _balanced(atom, pairs=_PAIRS, depth=_DEPTH):
    """Any run of `atom` and of brackets of `pairs` that balance, nested up
    to `depth` deep, `atom` standing for what they may hold as well."""
    group = None
    for _ in range(depth):
        inside = atom if group is None else f"{atom}|{group}"
        group = "|".join(f"{re.escape(opening)}(?:{inside})*+{re.escape(closing)}" for opening, closing in pairs)
    return f"(?:{atom}|{group})*+"


def _escape(single):
    """A backslash and what it escapes, never a bracket: a bracket after a
    backslash is read as a bracket, so that it is counted with the others."""
    crlf = r"\\\r\n|" if single else ""
    return rf"{crlf}\\[^{_BRACKETS}]|\\(?=[{_BRACKETS}])"


def _plain_strings(bulk):
    """Strings of both quotes, triple-quoted first: three quotes always open
    a triple-quoted string, and where it does not close, no shorter string
    may be read in its place. In `bulk`, only those whose brackets balance."""
    alternatives = []
    for quote, other in (("'", '"'), ('"', "'")):
        if bulk:
            triple = _balanced(rf"a++|[^{_BRACKETS}{quote}\\a]|{quote}(?!{quote}{quote})|{_escape(False)}")
            single = _balanced(rf"a++|[^{_BRACKETS}{quote}\\\r\na]|{_escape(True)}")
        else:
            triple = rf"(?:[^{quote}\\]++|\\(?s:.)|{quote}(?!{quote}{quote}))*+"
            single = rf"(?:[^{quote}\\\r\n]++|\\\r\n|\\(?s:.))*+"
        # From 3.12 on, a quote after an f and one other letter, as in
        # "fr'", is left for a closer look.
        guard = "(?<!fa)" if bulk and _NESTED_FSTRINGS else ""
        alternatives += [f"{guard}{quote * 3}{triple}{quote * 3}", f"{guard}{quote}(?!{quote}{quote}){single}{quote}"]
    return "|".join(alternatives)


def _f_strings(bulk):
    """From 3.12 on, f-strings (from the "f" before their quote, as the text
    has it), where each field holds nothing but names, numbers, operators,
    brackets, and one-line strings of the other quote (in a triple-quoted
    f-string, of either quote, never three in a row) that hold no quote,
    bracket or backslash; no backslash, comment or field of its own. Such
    an f-string ends where a plain string would, and so does a string read
    so that is not an f-string (an "f" at the end of a name: "elif'x'").
    In `bulk`, only those whose brackets balance, with no doubled brace."""
    alternatives = []
    for quote, other in (("'", '"'), ('"', "'")):
        for triple in (True, False):
            ends = "" if triple else r"\r\n"
            if bulk:
                held = rf"[^'\"{_BRACKETS}\\\r\n]*+"
            else:
                held = r"[^'\"{}\\\r\n]*+"
            inner = f"{other}{held}{other}"
            if triple:
                inner += f"|{quote}(?!{quote}{quote}){held}{quote}(?!{quote}{quote})"
            if bulk:
                field = r"\{" + _balanced(f"a++|f|{inner}" + (r"|[\r\n]" if triple else ""), _PAIRS[:2], 1) + r"\}"
                literal = (rf"a++|[^{_BRACKETS}{quote}\\{ends}a]|{_escape(not triple)}|{field}"
                           + (f"|{quote}(?!{quote}{quote})" if triple else ""))
                body = _balanced(literal, _PAIRS[:2], 1)
            else:
                field = rf"\{{(?:[^{{}}'\"\\#{ends}]++|{inner})*+\}}"
                body = (rf"(?:[^{{}}{quote}\\{ends}]++|{_escape(not triple)}|\{{\{{|\}}\}}|{field}"
                        + (f"|{quote}(?!{quote}{quote})" if triple else "") + ")*+")
            opening = quote * 3 if triple else f"{quote}(?!{quote}{quote})"
            alternatives.append(f"f{opening}{body}{quote * (3 if triple else 1)}")
    return "|".join(alternatives)


@functools.cache
def _patterns():
    """(the bulk reading, what is read on its own where it stops); compiled
    on first use, as most runs have no line to rewrite and never scan.

    The bulk reading is a run of code (filler, brackets, line ends, and from
    3.12 on an "f" that no quote follows), then any number of strings,
    comments and backslash continuations, each followed by such a run. (One
    run is read by the engine's loop over one byte, stopping at each other
    byte: far faster than a loop over a set of bytes.) A continuation that
    ends where the match must end is left out, so that the line after it is
    seen to be continued, and one at the end of the source is seen at all."""
    after = r"|f(?!['\"])" if _NESTED_FSTRINGS else ""
    code = rf"a*+(?:(?:[{_BRACKETS}\r\n]{after})a*+)*+"
    comment = "#" + _balanced(rf"a++|[^{_BRACKETS}\r\na]") + r"(?=[\r\n]|\Z)"
    tokens = [_plain_strings(True), comment, r"\\(?>\r\n|\r|\n)(?!\Z)"]
    single = [r"#[^\r\n]*+"]
    if _NESTED_FSTRINGS:
        tokens.insert(0, _f_strings(True))
        single.append(_f_strings(False))
    single.append(_plain_strings(False))
    bulk = rf"{code}(?:(?:{'|'.join(tokens)}){code})*+"
    return re.compile(bulk.encode()), re.compile("|".join(single).encode())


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
    match = _patterns()[0].match
    starts = set()
    # The brackets of the code, read piece by piece from the source: all
    # but those of the strings and comments read on their own.
    brackets, depth = [], 0
    kept = 0  # where the code starts that is not yet in `brackets`
    position = 0  # where the reading has got to
    size = len(text)
    for line in (*positions, size):
        continued = False
        while position <= line:
            stop = match(text, position, line).end()
            if stop == line:
                position = line
                break
            if text[stop] == 0x5C:  # a backslash
                found = _CONTINUATION.match(text, stop)
                if found is None or found.end() != line or line == size:
                    raise Undecided
                position, continued = line, True
                break
            found = _read_apart(code, text, stop)
            piece = code[kept:stop].translate(None, _NOT_BRACKETS)
            brackets.append(piece)
            depth += _net(piece)
            kept = position = found.end()
        if position > line:
            continue  # inside a string
        piece = code[kept:line].translate(None, _NOT_BRACKETS)
        brackets.append(piece)
        depth += _net(piece)
        kept = line
        if depth < 0:
            raise Undecided
        if line == size:
            if depth != 0 or continued:
                raise Undecided
        elif depth == 0:
            if not continued:
                starts.add(line)
            elif not _last_line(code, line).strip(b" \t\x0c\\"):
                # A continued line that holds nothing but its backslash may
                # open a statement.
                raise Undecided
    if _NESTED_FSTRINGS and not _nested(b"".join(brackets)):
        raise Undecided
    return starts


def _net(brackets):
    """Openers less closers, of a text of brackets."""
    return len(brackets) - 2 * (brackets.count(b")") + brackets.count(b"]") + brackets.count(b"}"))


def _nested(brackets):
    """Whether each of `brackets` closes the one opened last, as the
    tokenizer requires from 3.12 on (before, it counted them and let a
    stray one be). The strings and comments read in bulk are in: what each
    holds balances, though perhaps not in kind ("(]", then taken for a
    fault, which the tokenizer decides)."""
    while brackets:
        reduced = brackets.replace(b"()", b"").replace(b"[]", b"").replace(b"{}", b"")
        if reduced == brackets:
            return False
        brackets = reduced
    return True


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
            for _ in range(_DEPTH):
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
    """The string or comment that starts at `stop`, read on its own. From
    3.12 on, a string whose prefix letters hold an f, where the text cannot
    tell that it ends where a plain string would, is read as the interpreter
    reads an f-string, in the source itself; a string the text takes for an
    f-string that is not one (after the end of a name) as a plain one.
    Raises Undecided where there is none."""
    read = _patterns()[1].match
    found = read(text, stop)
    if _NESTED_FSTRINGS and (found is None or text[stop] != 0x66):  # "f"
        quote = stop + (text[stop] == 0x66)
        if text[quote] in b"'\"" and (quote > stop or quote >= 2 and text.startswith(b"fa", quote - 2)):
            prefix = _PREFIX.search(code, max(0, quote - 2), quote)
            if prefix is not None and b"f" in prefix.group().lower():
                found = _f_string_in_source().match(code, quote)
            elif quote > stop:
                found = read(text, quote)
    if found is None:
        raise Undecided
    return found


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
