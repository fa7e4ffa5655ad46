"""Taking names out of one from-import statement of any layout, with
libcst, which reads and writes a statement with every blank, parenthesis
and comment it holds: the layouts statement_split.py does not read itself,
with the same rules of what stays and where comments go.
"""

import libcst as cst

from .statement_split import made


def split(text, indent, keep):
    """`text`, a from-import statement from its first column to the end of
    its last line (no line end), indented by `indent`; `keep`, for each of
    its names in order, whether it stays. A Split, or None where the
    statement cannot be rewritten with its comments kept."""
    source = text[len(indent):] + "\n"
    try:
        module = cst.parse_module(source)
    except cst.ParserSyntaxError:
        return None
    if module.code != source:
        return None  # a line end it does not keep (a lone "\r")
    if len(module.body) != 1 or not isinstance(module.body[0], cst.SimpleStatementLine):
        return None
    line = module.body[0]
    if len(line.body) != 1 or not isinstance(line.body[0], cst.ImportFrom) or line.leading_lines:
        return None
    statement = line.body[0]
    names = statement.names
    if not isinstance(names, (list, tuple)) or len(names) != len(keep):
        return None
    parenthesised = statement.lpar is not None

    own = [_comment(line.trailing_whitespace)]
    if parenthesised and isinstance(statement.lpar.whitespace_after, cst.ParenthesizedWhitespace):
        own.insert(0, _comment(statement.lpar.whitespace_after.first_line))
    own = [comment for comment in own if comment]
    following = [_following(alias) for alias in names]
    if parenthesised and isinstance(statement.rpar.whitespace_before, cst.ParenthesizedWhitespace):
        last = _comment(statement.rpar.whitespace_before.first_line)
        if last:
            following[-1].append(last)

    def kept():
        without = _without(statement, keep, parenthesised)
        if without is None:
            return None
        kept_line = line.with_changes(body=[without])
        code = module.code_for_node(kept_line)
        if not code.endswith("\n"):
            return None
        return indent + code[:-1], _all_comments(kept_line)

    return made(keep, following, own, _all_comments(line), kept)


def _without(statement, keep, parenthesised):
    """The statement with only the names `keep` says stay, the layout of the
    rest as it was."""
    names = list(statement.names)
    new = []
    lpar, rpar = statement.lpar, statement.rpar
    for alias, stays in zip(names, keep):
        if stays:
            new.append(alias)
            continue
        # Comment lines after a name taken out stand before the next name:
        # they move to the gap before it.
        carried = []
        if isinstance(alias.comma, cst.Comma) and isinstance(alias.comma.whitespace_after, cst.ParenthesizedWhitespace):
            carried = list(alias.comma.whitespace_after.empty_lines)
        if carried:
            if new:
                gap = new[-1].comma.whitespace_after
                if not isinstance(gap, cst.ParenthesizedWhitespace):
                    return None
                new[-1] = new[-1].with_changes(comma=new[-1].comma.with_changes(
                    whitespace_after=gap.with_changes(empty_lines=[*gap.empty_lines, *carried])))
            elif parenthesised and isinstance(lpar.whitespace_after, cst.ParenthesizedWhitespace):
                gap = lpar.whitespace_after
                lpar = lpar.with_changes(whitespace_after=gap.with_changes(empty_lines=[*gap.empty_lines, *carried]))
            else:
                return None
    if not keep[-1]:
        last, gone = new[-1], names[-1]
        if not parenthesised:
            new[-1] = last.with_changes(comma=cst.MaybeSentinel.DEFAULT)
        elif isinstance(gone.comma, cst.Comma):
            # The trailing comma stays, and the line break before ")".
            new[-1] = last.with_changes(comma=last.comma.with_changes(
                whitespace_after=_joined(last.comma.whitespace_after, gone.comma.whitespace_after)))
        else:
            new[-1] = last.with_changes(comma=cst.MaybeSentinel.DEFAULT)
            rpar = rpar.with_changes(whitespace_before=_joined(last.comma.whitespace_after, rpar.whitespace_before))
    return statement.with_changes(names=new, lpar=lpar, rpar=rpar)


def _joined(before, after):
    """The whitespace that stands for `before` (after the name that is now
    last, with its comment) and `after` (after the name taken out, whose
    comment went with it), where the second followed the first."""
    if isinstance(before, cst.ParenthesizedWhitespace):
        if isinstance(after, cst.ParenthesizedWhitespace):
            return before.with_changes(empty_lines=[*before.empty_lines, *after.empty_lines],
                                       indent=after.indent, last_line=after.last_line)
        return before.with_changes(last_line=cst.SimpleWhitespace(""))
    if isinstance(after, cst.ParenthesizedWhitespace):
        return after.with_changes(first_line=cst.TrailingWhitespace())
    return after


def _comment(trailing):
    return trailing.comment.value if trailing.comment is not None else None


def _following(alias):
    """The comments on the lines of a name and its comma, but the comment
    lines after it."""
    found = []

    class Comments(cst.CSTVisitor):
        def visit_EmptyLine(self, node):
            return False

        def visit_Comment(self, node):
            found.append(node.value)

    alias.visit(Comments())
    return found


def _all_comments(node):
    found = []

    class Comments(cst.CSTVisitor):
        def visit_Comment(self, comment):
            found.append(comment.value)

    node.visit(Comments())
    return found
