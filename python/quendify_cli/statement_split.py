"""Taking names out of one from-import statement, keeping every blank,
parenthesis and comment of what stays.

The names that stay keep the statement's layout (one to a line stays one to
a line, a trailing comma stays); a name taken out takes with it the comment
that follows it on its line. The statement's own comments (after it, or
after its opening parenthesis) go with the statement and with every name
taken out of it. A statement whose comments cannot all be kept so is not
rewritten.

The statements real code holds (one line, or names in parentheses over
several lines, with comments after the names and comment lines between
them, or lines continued by backslashes) are read here, in a few
microseconds. Any other layout (a backslash inside parentheses, a form
feed, a line break inside a name's alias or before its comma, line ends of
two kinds) is left to statement_rewrite.py, which reads every layout the
interpreter does with libcst, at a millisecond a statement and the cost of
importing libcst: the two give the same result wherever both read a
statement.
"""

import collections
import re

# Names were checked when the statement was read (import_statement.py).
_BLANK = r"(?:[ \t]|\\(?:\r\n|\r|\n))"
_HEAD = re.compile(r"from(?:{0}|\.)+(?:\w+(?:{0}*\.{0}*\w+)*{0}*)?(?<![\w])import(?!\w){0}*".format(_BLANK))
_TOKEN = re.compile(r"(?P<item>\w+(?:[ \t]+as[ \t]+\w+)?)|(?P<comma>[ \t]*,)"
                    r"|(?P<gap>(?:[ \t]+|#[^\r\n]*|\\?(?:\r\n|\r|\n))+)|(?P<close>\))")
_CONTINUED = re.compile(r"(?:[ \t]|\\(?:\r\n|\r|\n))*")
_TAIL = re.compile(r"[ \t]*(?:#[^\r\n]*)?")
_COMMENT = re.compile(r"#[^\r\n]*")
_LINE_END = re.compile(r"(\r\n|\r|\n)")


class Split:
    """What becomes of a statement: `kept`, the statement with the names
    that stay (None when none stays), and `comments`, for each name taken
    out, the comments its line takes ("" for none)."""

    __slots__ = ("kept", "comments")

    def __init__(self, kept, comments):
        self.kept = kept
        self.comments = comments


def split(text, indent, keep):
    """`text`, a from-import statement from its first column to the end of
    its last line (no line end), indented by `indent`; `keep`, for each of
    its names in order, whether it stays. A Split, or None where the
    statement cannot be rewritten with its comments kept."""
    read = _read(text[len(indent):])
    if read is None:
        from . import statement_rewrite

        return statement_rewrite.split(text, indent, keep)
    return _split(read, indent, keep)


class _Lines:
    """The blanks between two tokens that hold a line end: the rest of the
    first line (blanks, a comment, its end), the lines after it whole, and
    the blanks before the next token."""

    __slots__ = ("first", "between", "last")

    def __init__(self, first, between, last):
        self.first, self.between, self.last = first, between, last

    def text(self):
        return self.first + "".join(self.between) + self.last

    def comment(self):
        found = _COMMENT.search(self.first)
        return found.group() if found else None


def _gap(text, parenthesised):
    """The blanks `text` between two tokens: a str where it holds no line
    end (and so no comment) or, outside parentheses, only backslashed ones;
    else _Lines; None where it cannot be read so."""
    if not parenthesised:
        return text if _CONTINUED.fullmatch(text) else None
    if "\\" in text:
        return None
    if "\n" not in text and "\r" not in text:
        return None if "#" in text else text
    pieces = _LINE_END.split(text)
    if "#" in pieces[-1]:
        return None
    lines = [pieces[index] + pieces[index + 1] for index in range(0, len(pieces) - 1, 2)]
    return _Lines(lines[0], lines[1:], pieces[-1])


class _Read:
    __slots__ = ("head", "parenthesised", "opening", "items", "closing", "tail", "newline")

    def __init__(self, head, parenthesised, opening, items, closing, tail, newline):
        self.head = head  # from its first column to "(" or the first name
        self.parenthesised = parenthesised
        self.opening = opening  # the blanks after "("
        self.items = items  # [name with its alias, blanks before the comma or None, blanks after the comma]
        self.closing = closing  # the blanks before ")" after a last name with no comma
        self.tail = tail  # after ")" or the last name: blanks and a comment
        self.newline = newline  # the first line end, for a line end made anew


def _read(text):
    """The parts of the statement `text` (its indentation taken off), or
    None where it is not of a layout read here."""
    if "\x0c" in text:
        return None
    ends = set(_LINE_END.findall(text))
    if len(ends) > 1:
        return None
    head = _HEAD.match(text)
    if head is None:
        return None
    position = head.end()
    parenthesised = text.startswith("(", position)
    position += parenthesised
    tokens = []
    while position < len(text):
        token = _TOKEN.match(text, position)
        if token is None:
            return None
        if token.lastgroup == "close":
            if not parenthesised:
                return None
            break
        tokens.append((token.lastgroup, token.group()))
        position = token.end()
    else:
        if parenthesised:
            return None
    if parenthesised:
        tail = text[position + 1:]
        if _TAIL.fullmatch(tail) is None:
            return None
    else:
        tail = ""
        if tokens and tokens[-1][0] == "gap":
            tail = tokens.pop()[1]
            if _TAIL.fullmatch(tail) is None:
                return None

    def gap_at(index):
        """The blanks at `index` of the tokens, if they are blanks, and the
        index after them."""
        if index < len(tokens) and tokens[index][0] == "gap":
            found = _gap(tokens[index][1], parenthesised)
            if found is None:
                return False, index
            return found, index + 1
        return "", index

    opening, index = gap_at(0)
    if opening is False:
        return None
    items, closing = [], ""
    while True:
        if index >= len(tokens) or tokens[index][0] != "item":
            return None
        name = tokens[index][1]
        index += 1
        if index < len(tokens) and tokens[index][0] == "comma":
            before = tokens[index][1][:-1]
            after, index = gap_at(index + 1)
            if after is False:
                return None
            items.append([name, before, after])
            if index == len(tokens):
                if not parenthesised:
                    return None
                break
            continue
        closing, index = gap_at(index)
        if closing is False or index != len(tokens) or (not parenthesised and closing):
            return None
        items.append([name, None, ""])
        break
    newline = ends.pop() if ends else "\n"
    read = _Read(head.group(), parenthesised, opening, items, closing, tail, newline)
    if _text(read, opening, items, closing) != text:
        return None  # not read whole
    return read


def _split(read, indent, keep):
    if len(read.items) != len(keep):
        return None
    items = read.items
    tail_comment = _COMMENT.search(read.tail)
    own = [read.opening.comment() if isinstance(read.opening, _Lines) else None,
           tail_comment.group() if tail_comment else None]
    following = []
    for number, (_, before, after) in enumerate(items):
        last = number == len(items) - 1
        gap = after if before is not None else (read.closing if last else "")
        comment = gap.comment() if isinstance(gap, _Lines) else None
        following.append([comment] if comment else [])

    def kept():
        without = _without(read, keep)
        if without is None:
            return None
        code = _text(read, *without)
        return indent + code, _COMMENT.findall(code)

    everything = _COMMENT.findall(_text(read, read.opening, items, read.closing))
    return made(keep, following, [comment for comment in own if comment], everything, kept)


def made(keep, following, own, everything, kept):
    """The Split of a statement once the names `keep` says go are taken out:
    `following[i]`, the comments the i-th name takes with it; `own`, the
    statement's own comments, which go with it and with every name taken
    out; `everything`, all its comments; `kept()`, (the text of what stays,
    its comments), or None where it cannot be written. None where a comment
    would be lost."""
    comments = ["  ".join(following[index] + own) for index, stays in enumerate(keep) if not stays]
    comments = [f"  {comment}" if comment else "" for comment in comments]
    taken_out = collections.Counter(comment for index, stays in enumerate(keep) if not stays
                                    for comment in following[index])
    everything = collections.Counter(everything)
    if not any(keep):
        return Split(None, comments) if everything == taken_out + collections.Counter(own) else None
    stays = kept()
    if stays is None or everything != collections.Counter(stays[1]) + taken_out:
        return None
    return Split(stays[0], comments)


def _text(read, opening, items, closing):
    pieces = [read.head]
    if read.parenthesised:
        pieces.append("(")
        pieces.append(_blanks(opening))
    for number, (name, before, after) in enumerate(items):
        pieces.append(name)
        if before is not None:
            pieces += (before, ",", _blanks(after))
        elif number < len(items) - 1:
            pieces.append(", ")
    if read.parenthesised:
        pieces += (_blanks(closing), ")")
    pieces.append(read.tail)
    return "".join(pieces)


def _blanks(gap):
    return gap if isinstance(gap, str) else gap.text()


def _without(read, keep):
    """(opening, items, closing) of the statement with only the names
    `keep` says stay, the layout of the rest as it was."""
    items = read.items
    opening, closing = read.opening, read.closing
    new = []
    for item, stays in zip(items, keep):
        if stays:
            new.append(list(item))
            continue
        # Comment lines after a name taken out stand before the next name:
        # they move to the gap before it.
        name, before, after = item
        carried = after.between if before is not None and isinstance(after, _Lines) else []
        if carried:
            if new:
                gap = new[-1][2]
                if not isinstance(gap, _Lines):
                    return None
                new[-1][2] = _Lines(gap.first, gap.between + carried, gap.last)
            elif isinstance(opening, _Lines):
                opening = _Lines(opening.first, opening.between + carried, opening.last)
            else:
                return None
    if not keep[-1]:
        last, gone = new[-1], items[-1]
        if not read.parenthesised:
            last[1], last[2] = None, ""
        elif gone[1] is not None:
            # The trailing comma stays, and the line break before ")".
            last[2] = _joined(last[2], gone[2], read.newline)
        else:
            closing = _joined(last[2], closing, read.newline)
            last[1], last[2] = None, ""
    return opening, new, closing


def _joined(before, after, newline):
    """The blanks that stand for `before` (after the name that is now last,
    with its comment) and `after` (after the name taken out, whose comment
    went with it), where the second followed the first."""
    if isinstance(before, _Lines):
        if isinstance(after, _Lines):
            return _Lines(before.first, before.between + after.between, after.last)
        return _Lines(before.first, before.between, "")
    if isinstance(after, _Lines):
        return _Lines(newline, after.between, after.last)
    return after
