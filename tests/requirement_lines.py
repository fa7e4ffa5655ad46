"""The requirement tool's cleaning of a file, as the tests' yardstick: the
cleaner called once for each of pip's logical lines (for a requirement
followed by options of its own, once for the requirement alone, its options
put back after it), so that each line's result is known to be that line's.
The tool cleans the lines of a file together; it must write what this
writes."""

# A requirement's own options are split off as the tool splits them (that
# rule is held to pip's by the requirement file tests): what is compared
# here is how the lines are cut, cleaned and put back.
from quendify_cli.requirement_file import REQUIREMENT_OPTIONS, split_options

LINE_BOUNDARIES = "\n\r\x0b\x0c\x1c\x1d\x1e\x85\u2028\u2029"


def continues(content):
    return content.endswith("\\") and not content.lstrip().startswith("#")


def pip_line(group):
    """The logical line of `group` [(content, end)] as pip reads it: each continued line without its backslash."""
    last = group[-1][0]
    last = last[:-1] if continues(last) else last
    return "".join(content[:-1] for content, _ in group[:-1]) + last


def hashes(line):
    return sum(word.startswith("--hash") for word in line.split())


def clean_line_by_line(clean_line, text):
    """(new text, --hash options dropped) of the requirement file `text`,
    `clean_line` (the extension's cleaner) called on each logical line."""
    kept, dropped = [], 0
    options = any(option in text for option in REQUIREMENT_OPTIONS)
    lines = text.splitlines(keepends=True)
    index = 0
    while index < len(lines):
        content = lines[index].rstrip(LINE_BOUNDARIES)
        group = [(content, lines[index][len(content):])]
        index += 1
        while continues(group[-1][0]) and index < len(lines):
            content = lines[index].rstrip(LINE_BOUNDARIES)
            group.append((content, lines[index][len(content):]))
            index += 1
        line, first, end = pip_line(group), group[0][0], group[-1][1]
        split = split_options(line.strip()) if options else None
        if split is None:
            cleaned = clean_line("\n".join(content for content, _ in group))[0]
        else:
            requirement, requirement_options = split
            cleaned = clean_line(requirement)[0]
            cleaned = f"{cleaned} {requirement_options}" if cleaned else ""
        if not cleaned:
            continue
        if cleaned == line or cleaned == line.strip() or "".join(cleaned.split()) == "".join(line.split()):
            kept.append("".join(content + line_end for content, line_end in group))
            continue
        kept.append(first[:len(first) - len(first.lstrip())] + cleaned + end)
        if "--hash" in line:
            dropped += hashes(line) - hashes(cleaned)
    if kept and not text.endswith(tuple(LINE_BOUNDARIES)):
        kept[-1] = kept[-1].rstrip(LINE_BOUNDARIES)
    return "".join(kept), dropped
