"""The ``quendify`` command: the module's cleaners applied to files.

    quendify requirements [--in-place] [FILE ...]
    quendify imports --package NAME (--module MODULE:CLASS ... | --modules-file FILE.json)
                     [--in-place | --check] [FILE ...]
    quendify modules (MODULE:CLASS ... | --modules-file FILE.json)

Every input is read, decoded and cleaned before anything is written, so a
bad file stops the run with every file as it was. A file is rewritten by
writing a new file beside it and renaming that over the old one; a file
whose content does not change is not touched. Errors are one line on
standard error and exit status 2.
"""

import argparse
import json
import os
import stat
import sys
import tempfile
from dataclasses import dataclass
from importlib import metadata

import quendify

STDIN = "-"
# Line boundaries the cleaners split at; a text ending in one of them ends
# with a line break that their results leave out.
LINE_BOUNDARIES = "\n\r\x0b\x0c\x1c\x1d\x1e\x85\u2028\u2029"


class UsageError(Exception):
    """A bad argument or an input that cannot be used: exit status 2."""


class Parser(argparse.ArgumentParser):
    # argparse prints the usage and exits; the tool reports every error on
    # one line instead, the same way for arguments and for files.
    def error(self, message):
        raise UsageError(f"{self.prog}: error: {message}")


@dataclass
class Source:
    path: str  # as given; STDIN for standard input
    data: bytes
    text: str

    @property
    def name(self):
        return "<stdin>" if self.path == STDIN else self.path


def fail(path, reason):
    return UsageError(f"quendify: error: {path}: {reason}")


def read_bytes(path):
    if path == STDIN:
        return sys.stdin.buffer.read()
    try:
        with open(path, "rb") as file:
            return file.read()
    except OSError as error:
        raise fail(path, f"cannot read: {error.strerror or error}") from None


def decode(path, data):
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError as error:
        raise fail(path, f"not valid UTF-8 (byte 0x{data[error.start]:02x} at offset {error.start})") from None


def read_sources(paths, in_place):
    if in_place and (not paths or STDIN in paths):
        raise UsageError("quendify: error: --in-place rewrites files; standard input cannot be rewritten")
    sources = []
    for path in paths or [STDIN]:
        data = read_bytes(path)
        sources.append(Source(path, data, decode("<stdin>" if path == STDIN else path, data)))
    return sources


def line_end(text):
    """The file's own line end, so that a CRLF file stays CRLF."""
    first = text.find("\n")
    return "\r\n" if first > 0 and text[first - 1] == "\r" else "\n"


def with_line_ends(result, text, keep_final_break):
    end = line_end(text)
    if end != "\n":
        result = result.replace("\n", end)
    return result + end if keep_final_break else result


# Writing files.


def write_beside(target, data):
    """Writes `data` to a new file in the directory of `target`, with its mode."""
    status = os.stat(target)
    descriptor, temporary = tempfile.mkstemp(prefix=".quendify-", suffix=".tmp",
                                             dir=os.path.dirname(target) or ".")
    try:
        with os.fdopen(descriptor, "wb") as file:
            file.write(data)
            file.flush()
            os.fsync(file.fileno())
        os.chmod(temporary, stat.S_IMODE(status.st_mode))
        if (status.st_uid, status.st_gid) != (os.geteuid(), os.getegid()):
            try:
                os.chown(temporary, status.st_uid, status.st_gid)
            except PermissionError:
                pass
    except BaseException:
        remove_quietly(temporary)
        raise
    return temporary


def remove_quietly(path):
    try:
        os.unlink(path)
    except OSError:
        pass


def rewrite(changes):
    """Replaces each file of `changes` [(Source, new bytes)], all or none.

    Every new file is written beside its old one first, where a full disk or
    a directory that takes no new file makes the run fail; only when all are
    written are they renamed over the old ones. Should a rename still fail,
    the files already replaced get their old content back.
    """
    prepared = []
    try:
        for source, data in changes:
            target = os.path.realpath(source.path)
            prepared.append((source, target, write_beside(target, data)))
    except OSError as error:
        for _, _, temporary in prepared:
            remove_quietly(temporary)
        raise fail(source.path, f"cannot write: {error.strerror or error}") from None
    replaced = []
    for index, (source, target, temporary) in enumerate(prepared):
        try:
            os.replace(temporary, target)
        except OSError as error:
            for _, _, left in prepared[index:]:
                remove_quietly(left)
            restore(replaced)
            raise fail(source.path, f"cannot write: {error.strerror or error}") from None
        replaced.append((source, target))


def restore(replaced):
    for source, target in replaced:
        try:
            os.replace(write_beside(target, source.data), target)
        except OSError as error:
            print(f"quendify: error: {source.path}: could not be restored: {error.strerror or error}",
                  file=sys.stderr)


def emit(results, in_place):
    """Writes the cleaned texts [(Source, str)] to their files or to standard output."""
    encoded = [(source, text.encode("utf-8")) for source, text in results]
    if in_place:
        rewrite([(source, data) for source, data in encoded if data != source.data])
        return 0
    for _, data in encoded:
        sys.stdout.buffer.write(data)
    sys.stdout.buffer.flush()
    return 0


# Module lists.


def split_pair(text):
    parts = text.split(":")
    if len(parts) != 2:
        raise UsageError(f"quendify: error: {text!r}: expected MODULE:CLASS")
    return parts


def is_dotted_name(text):
    return all(part.isidentifier() for part in text.split("."))


def load_json(path):
    text = decode(path, read_bytes(path))
    try:
        return json.loads(text)
    except json.JSONDecodeError as error:
        raise fail(path, f"not valid JSON: {error}") from None


def import_module_list(arguments):
    """The module list for the import rewriter: pairs of a module and a class name."""
    if arguments.modules_file is None:
        pairs = [split_pair(text) for text in arguments.module]
        origin = "--module"
    else:
        pairs = load_json(arguments.modules_file)
        origin = arguments.modules_file
        well_formed = isinstance(pairs, list) and all(
            isinstance(pair, list) and len(pair) == 2 and all(isinstance(name, str) for name in pair)
            for pair in pairs)
        if not well_formed:
            raise fail(origin, "expected a JSON list of [module, class] pairs of strings")
    # The names are written into source code: anything else would break it.
    for module_name, class_name in pairs:
        if not (is_dotted_name(module_name) and class_name.isidentifier()):
            raise fail(origin, f"{module_name}:{class_name} is not a module name and a class name")
    return pairs


# Subcommands.


def run_requirements(arguments):
    results = []
    for source in read_sources(arguments.files, arguments.in_place):
        payload, _ = quendify.quendify_python_requirements(source.text)
        results.append((source, with_line_ends(payload, source.text, keep_final_break=bool(payload))))
    return emit(results, arguments.in_place)


def ends_with_break(text):
    return bool(text) and text[-1] in LINE_BOUNDARIES


def run_imports(arguments):
    if not is_dotted_name(arguments.package):
        raise UsageError(f"quendify: error: --package {arguments.package!r} is not a package name")
    module_list = import_module_list(arguments)
    results = []
    for source in read_sources(arguments.files, arguments.in_place):
        payload = quendify.quendify_python_imports(arguments.package, module_list, source.text)
        results.append((source, with_line_ends(payload, source.text, ends_with_break(source.text))))
    if not arguments.check:
        return emit(results, arguments.in_place)
    changed = [source for source, text in results if text != source.text]
    for source in changed:
        print(f"would rewrite {source.name}")
    return 1 if changed else 0


def run_modules(arguments):
    if arguments.modules_file is None:
        if not arguments.pairs:
            raise UsageError("quendify modules: error: give MODULE:CLASS pairs or --modules-file")
        value, origin = [split_pair(text) for text in arguments.pairs], "arguments"
    else:
        if arguments.pairs:
            raise UsageError("quendify modules: error: MODULE:CLASS pairs and --modules-file exclude each other")
        value, origin = load_json(arguments.modules_file), arguments.modules_file
    try:
        payload, message = quendify.quendify_python_modules(value)
    except (TypeError, AttributeError, ValueError) as error:
        # A JSON list may hold numbers or objects where names belong.
        raise fail(origin, str(error)) from None
    if message:
        print(message, file=sys.stderr)
        return 1
    for module_name, class_name in payload:
        print(f"{module_name}:{class_name}")
    return 0


def version():
    try:
        return metadata.version("quendify")
    except metadata.PackageNotFoundError:
        return "unknown"


def make_parser():
    parser = Parser(prog="quendify",
                    description="Clean Python requirement files, rewrite from-imports, check module lists.")
    parser.add_argument("--version", action="version", version=f"quendify {version()}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    requirements = commands.add_parser(
        "requirements", help="clean requirement files",
        description="Remove version pins, blank lines and standard-library modules from requirement "
                    "files; print the result, or rewrite the files with --in-place.")
    requirements.add_argument("files", nargs="*", metavar="FILE",
                              help="requirement file ('-' or none: standard input)")
    requirements.add_argument("--in-place", action="store_true", help="rewrite the files")
    requirements.set_defaults(run=run_requirements)

    imports = commands.add_parser(
        "imports", help="rewrite from-imports to the modules of a package",
        description="Import every listed class from its own module of the package; print the "
                    "result, rewrite the files with --in-place, or report with --check.")
    imports.add_argument("--package", required=True, metavar="NAME", help="the package name")
    source = imports.add_mutually_exclusive_group(required=True)
    source.add_argument("--module", action="append", metavar="MODULE:CLASS",
                        help="a module of the package and the class it defines (repeatable)")
    source.add_argument("--modules-file", metavar="FILE.json",
                        help="a JSON list of [module, class] pairs")
    mode = imports.add_mutually_exclusive_group()
    mode.add_argument("--in-place", action="store_true", help="rewrite the files")
    mode.add_argument("--check", action="store_true",
                      help="only list the files that would change; exit status 1 when any would")
    imports.add_argument("files", nargs="*", metavar="FILE",
                         help="Python source file ('-' or none: standard input)")
    imports.set_defaults(run=run_imports)

    modules = commands.add_parser(
        "modules", help="check a module list",
        description="Check [module, class] pairs and print them with shortened module names, or "
                    "print why the list is refused (exit status 1).")
    modules.add_argument("pairs", nargs="*", metavar="MODULE:CLASS", help="a module and its class")
    modules.add_argument("--modules-file", metavar="FILE.json", help="a JSON list of [module, class] pairs")
    modules.set_defaults(run=run_modules)
    return parser


def main(argv=None):
    try:
        arguments = make_parser().parse_args(argv)
        return arguments.run(arguments)
    except UsageError as error:
        print(error, file=sys.stderr)
        return 2
    except BrokenPipeError:
        # The reader went away (`| head`); say nothing more on a closed pipe.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1


if __name__ == "__main__":
    sys.exit(main())
