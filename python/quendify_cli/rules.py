"""The extension's rules that the command line must know too, said once.

The tool hands the cleaners lines, reads their results back and names
what they refused, so it must agree with them on where a line ends, where
a requirement's version begins and what a refusal says. The extension's
namespace holds only what it was made to hold, so these live here; the
tests check each one against what the extension does.
"""

import re

# Every boundary at which str.splitlines() ends a line ("\r\n" counting as
# one): where pip, and the requirement cleaner, end a requirement file's lines.
LINE_BOUNDARIES = "\n\r\x0b\x0c\x1c\x1d\x1e\x85\u2028\u2029"
# The ones the tokenizer ends a line of Python code at.
CODE_LINE_ENDS = ("\r\n", "\r", "\n")
# The others: inside a line of code, yet the import rewriter, which splits
# its text with splitlines(), would end a line there.
INNER_BOUNDARIES = "".join(sorted(set(LINE_BOUNDARIES) - set("".join(CODE_LINE_ENDS))))

CODE_LINE_END = re.compile(b"|".join(re.escape(end.encode("ascii")) for end in CODE_LINE_ENDS))
INNER_BOUNDARY = re.compile(f"[{INNER_BOUNDARIES}]")

# A requirement (not a direct reference) is cut before the first of these:
# the operators of a version specifier, and "(" of the old "name (>=1.0)".
VERSION_OPERATORS = "<>=!~("

# The reasons quendify_python_modules gives for refusing a module list.
NOT_A_LIST = "Value must be a List"
WRONG_LENGTH = "Item must has two components: module name and class name"
NAMES_DIFFER = "Module Name Should have similar name as Class Name"
REFUSALS = (NOT_A_LIST, WRONG_LENGTH, NAMES_DIFFER)
