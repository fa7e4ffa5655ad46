"""Where a from-import statement begins, as the standard library's tokenizer says."""

import io
import re
import tokenize

LINE_END = re.compile(r"\r\n|\r|\n")


def physical_lines(text):
    """The lines the tokenizer sees, each with its end."""
    return re.findall(r"[^\r\n]*(?:\r\n|\r|\n)|[^\r\n]+$", text)


def starts_with_from(line):
    """After blanks, the keyword, not a name that begins like it (fromHex)."""
    line = line.lstrip(" \t\x0c")
    follower = line[4:5]
    return line.startswith("from") and not (follower.isidentifier() or follower.isdigit())


def from_statement_lines(text, whole=False):
    """Numbers (from 1) of the lines where a statement starting with the
    keyword `from` begins, after the line's blanks; None when the tokenizer
    rejects the text. Reads no further than the last such line unless `whole`."""
    lines = physical_lines(text)
    wanted = {number for number, line in enumerate(lines, 1) if starts_with_from(line)}
    if not wanted:
        return set()
    found, depth, previous = set(), 0, None
    readline = io.StringIO("".join(LINE_END.sub("\n", line) for line in lines)).readline
    try:
        for token in tokenize.generate_tokens(readline):
            if token.start[0] > max(wanted) and not whole:
                break
            if token.type == tokenize.OP and token.string in "([{":
                depth += 1
            elif token.type == tokenize.OP and token.string in ")]}":
                depth -= 1
            elif (token.type == tokenize.NAME and token.string == "from"
                  and not token.line[:token.start[1]].strip(" \t\x0c") and depth <= 0 and previous in (None, tokenize.NEWLINE, tokenize.INDENT, tokenize.DEDENT)):
                found.add(token.start[0])
            if token.type not in (tokenize.NL, tokenize.COMMENT):
                previous = token.type
    except (tokenize.TokenError, SyntaxError):
        return None
    return found
