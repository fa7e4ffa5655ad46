"""The command line: its options, and what each subcommand does with them."""

import argparse
import itertools
import os
import sys

from . import config as configuration
from . import module_list, signals, streams
from .discovery import DEFAULT_EXCLUDES, BadPattern, Finder, common_folder, python_file, repository_root, requirement_files
from .module_list import InputError, Refused
from .names import shown
from .python_source import ImportsJob
from .report import INTERNAL_ERROR, RUN_ERROR_NOTE, Report
from .runner import HANDFUL, Task, default_jobs, run, run_following
from .sourcefile import DEFAULT_MAX_SIZE, STDIN, parse_size

LINE_ENDS_HELP = (
    "Line ends: a source's lines end where the tokenizer ends them (\\n, \\r\\n, \\r); a requirement "
    "file's where pip ends them (every str.splitlines() boundary). A rewritten or kept line keeps the "
    "end of the line it came from (for a joined continuation, of its last line); the file keeps its "
    "final line end or its lack of one, and its byte-order mark and encoding.")
EXIT_HELP = ("Exit status: 0 done; 1 --check found files that would change; 2 a file failed, an "
             "argument or configuration is wrong, or standard output cannot be written; 123 an internal error "
             "(a fault of quendify: run with -v for its traceback); 130 on Ctrl-C, 143 on SIGTERM; 141 when "
             "the reader of standard output went away before all was written (| head).")


class UsageError(Exception):
    """A bad argument: exit status 2."""


_shown = []  # not empty while help is being written for the user


def _width_when_shown(formatter):
    """`formatter`, measuring the terminal only for help that is shown:
    argparse makes one for every option it is given, to check its metavar,
    and the terminal's width costs the import of shutil."""

    class Formatter(formatter):
        def __init__(self, prog, indent_increment=2, max_help_position=24, width=None):
            super().__init__(prog, indent_increment, max_help_position, width if width or _shown else 80)

    return Formatter


PlainFormatter = _width_when_shown(argparse.HelpFormatter)
RawDescriptionFormatter = _width_when_shown(argparse.RawDescriptionHelpFormatter)


class Parser(argparse.ArgumentParser):
    # No abbreviations of options: one could stand for two (--std for
    # --stdlib and --stdin-filename), and a new option could take another's.
    def __init__(self, *arguments, formatter_class=PlainFormatter, allow_abbrev=False, **options):
        super().__init__(*arguments, formatter_class=formatter_class, allow_abbrev=allow_abbrev, **options)

    # The tool reports every error on one line, arguments and files alike.
    def error(self, message):
        raise UsageError(f"{self.prog}: error: {message}")

    def format_help(self):
        return self._shown(super().format_help)

    def format_usage(self):
        return self._shown(super().format_usage)

    def _shown(self, format_text):
        _shown.append(self)
        try:
            return format_text()
        finally:
            _shown.pop()


class Version(argparse.Action):
    def __init__(self, option_strings, dest, **options):
        super().__init__(option_strings, dest, nargs=0, help="show the version and exit")

    def __call__(self, parser, namespace, values, option_string=None):
        from .version import installed_version

        print(f"quendify {installed_version()}")
        parser.exit()


def size_value(text):
    try:
        return parse_size(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


def jobs_count(text):
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError(f"expected a whole number of at least 1, got {text!r}")
    return value


def add_file_options(parser, kind):
    parser.add_argument("paths", nargs="*", metavar="PATH",
                        help=f"{kind} or folder to clean ('-' or none: standard input)")
    modes = parser.add_argument_group("what to do with the result (default: print it; one file only)")
    modes.add_argument("--in-place", action="store_true", help="rewrite the files that change")
    modes.add_argument("--check", action="store_true",
                       help="change nothing; list the files that would change; exit status 1 if any would")
    modes.add_argument("--diff", action="store_true",
                       help="change nothing; print a unified diff of each file that would change")
    modes.add_argument("-o", "--output", metavar="FILE",
                       help="write the result of the one input (a file or standard input) to FILE, atomically "
                            "('-': standard output)" + (", without following its includes" if kind ==
                                                        "requirement file" else ""))
    color = modes.add_mutually_exclusive_group()
    color.add_argument("--color", action="store_true", default=None,
                       help="color the diff (default: when standard output is a terminal and NO_COLOR is unset)")
    color.add_argument("--no-color", action="store_false", dest="color", help="never color the diff")
    found = parser.add_argument_group("which files")
    found.add_argument("--exclude", action="append", default=[], metavar="PATTERN",
                       help="also skip what this gitignore-style pattern matches, relative to the project "
                            "root (repeatable); .gitignore and the usual folders are always skipped")
    found.add_argument("--force-exclude", action="store_true",
                       help="apply the excludes to files named on the command line too")
    found.add_argument("--stdin-filename", metavar="NAME",
                       help="take standard input as the file NAME: for the configuration, the excludes (with "
                            "--force-exclude, an excluded NAME is printed as it came) and what is said")
    found.add_argument("--config", metavar="FILE",
                       help="read [tool.quendify] from FILE instead of the project's pyproject.toml")
    run_options = parser.add_argument_group("running")
    run_options.add_argument("--jobs", type=jobs_count, default=None, metavar="N",
                             help="clean files in N processes (default: the CPUs this process may use)")
    run_options.add_argument("--fsync", action="store_true", default=None,
                             help="flush each rewritten file and its folder to disk before going on, so that "
                                  "it holds against a power loss (slower; also the fsync key)")
    run_options.add_argument("--max-file-size", type=size_value, default=None, metavar="SIZE",
                             help=f"fail a file or stream larger than SIZE bytes (K, M, G: powers of 1024; "
                                  f"default {DEFAULT_MAX_SIZE >> 20}M; also the max-file-size key)")
    said = run_options.add_mutually_exclusive_group()
    said.add_argument("-q", "--quiet", action="store_true", help="say nothing but errors")
    said.add_argument("-v", "--verbose", action="store_true", help="name every file and what happened to it")


def make_parser(argv=None):
    """The parser of the command line `argv`; only the subcommand it names
    is given its options (the others cost time and are not used)."""
    parser = Parser(prog="quendify", description="Clean Python requirement files, rewrite from-imports, "
                                                 "check module lists.", epilog=EXIT_HELP)
    parser.add_argument("--version", action=Version)
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    formatter = RawDescriptionFormatter
    named = next((argument for argument in (sys.argv[1:] if argv is None else argv)
                  if not argument.startswith("-")), None)
    named = named if named in SUBCOMMANDS else None

    requirements = commands.add_parser(
        "requirements", help="clean requirement files", formatter_class=formatter,
        description="Remove version pins, blank lines and standard-library modules from requirement files. "
                    "A line kept with nothing changed but its blanks (a comment, an option, a requirement "
                    "without a pin) is written as it was; a cleaned requirement keeps the blanks it began "
                    "with. A pin's --hash options go with it (a hash names a file of the pinned version "
                    "only): the summary counts them.\n"
                    "A folder is searched for requirements*.txt and requirements*.in, and for every .txt and "
                    ".in file at any depth below a folder named requirements, requirements-* or "
                    "requirements_*; of those, constraints*.txt and constraints*.in are left alone.",
        epilog=f"{LINE_ENDS_HELP}\n\n{EXIT_HELP}")
    imports = commands.add_parser(
        "imports", help="rewrite from-imports to the modules of a package", formatter_class=formatter,
        description="Import every listed class from its own module of the package. Every from-import "
                    "statement that begins a line is read, indented or over several lines; '# quendify: skip' "
                    "spares a statement, '# quendify: skip-file' a file.\nA folder is searched for *.py "
                    "and *.pyi files. The package and module list may come from [tool.quendify] in "
                    "pyproject.toml.", epilog=f"{LINE_ENDS_HELP}\n\n{EXIT_HELP}")
    modules = commands.add_parser(
        "modules", help="check a module list, or derive one from a package",
        description="Check [module, class] pairs and print them with shortened module names, or print "
                    "why the list is refused (exit status 1). With --from-package, print the pairs of a "
                    "package's modules and the classes they define.")
    for name, subparser in (("requirements", requirements), ("imports", imports), ("modules", modules)):
        if named in (None, name):
            SUBCOMMANDS[name](subparser)
    return parser


def requirements_options(requirements):
    add_file_options(requirements, "requirement file")
    requirements.add_argument("--no-follow-includes", action="store_true",
                              help="clean only the files given and found, not those they include with -r "
                                   "(followed by default with --in-place, --check and --diff; files named "
                                   "by -c, constraints, are never cleaned)")
    requirements.add_argument("--stdlib", choices=("table", "running"), default=None,
                              help="the standard-library names to drop: 'table' (default), the module's own "
                                   "fixed list quendify.std_modules; 'running', this interpreter's "
                                   "sys.stdlib_module_names")
    requirements.set_defaults(run=run_requirements)


def imports_options(imports):
    imports.add_argument("--package", metavar="NAME", help="the package name")
    source = imports.add_mutually_exclusive_group()
    source.add_argument("--module", action="append", metavar="MODULE:CLASS",
                        help="a module of the package and the class it defines (repeatable)")
    source.add_argument("--modules-file", metavar="FILE.json", help="a JSON list of [module, class] pairs")
    source.add_argument("--modules-from-package", metavar="PATH",
                        help="read the package folder PATH and move each imported name to the module that "
                             "defines the class it is bound to there; --package defaults to its name")
    add_file_options(imports, "Python source")
    imports.set_defaults(run=run_imports)


def modules_options(modules):
    modules.add_argument("pairs", nargs="*", metavar="MODULE:CLASS", help="a module and its class")
    given = modules.add_mutually_exclusive_group()
    given.add_argument("--modules-file", metavar="FILE.json", help="a JSON list of [module, class] pairs")
    given.add_argument("--from-package", metavar="PATH",
                       help="read the package folder PATH: each module's top-level classes whose name "
                            "matches the module's, as dotted module paths relative to the package")
    modules.add_argument("--json", action="store_true", help="with --from-package: print a JSON list, "
                                                             "the format --modules-file reads")
    modules.add_argument("--first", action="store_true", help="with --from-package: a class defined in "
                                                              "two modules is taken from the first")
    modules.add_argument("-v", "--verbose", action="store_true", help="also list the pairs dropped as main modules")
    modules.set_defaults(run=run_modules)


SUBCOMMANDS = {"requirements": requirements_options, "imports": imports_options, "modules": modules_options}


# Files -------------------------------------------------------------------


def mode_of(arguments):
    if arguments.in_place and (arguments.check or arguments.diff):
        raise UsageError("quendify: error: --in-place rewrites files; --check and --diff change nothing")
    if arguments.output is not None and (arguments.in_place or arguments.check or arguments.diff):
        raise UsageError("quendify: error: -o/--output writes the result; it goes with none of --in-place, "
                         "--check and --diff")
    if arguments.in_place:
        return "write"
    if arguments.diff:
        return "diff"
    return "check" if arguments.check else "print"


def load_config(arguments, paths):
    if arguments.config:
        return configuration.read(arguments.config)
    return configuration.find(common_folder(named_paths(arguments, paths)))


def named_paths(arguments, paths):
    """`paths`, standard input named as --stdin-filename says."""
    if arguments.stdin_filename is None:
        return paths
    return [arguments.stdin_filename if path == STDIN else path for path in paths or [STDIN]]


class AsItCame:
    """The job for standard input named as a file the excludes skip: as
    black does, it comes out as it came."""

    def prepare(self):
        pass

    def rewrite_many(self, datas, content=True, paths=None):
        return [None] * len(datas)


def make_report(arguments):
    return Report(writes=arguments.in_place, check=arguments.check, verbose=arguments.verbose,
                  quiet=arguments.quiet or mode_of(arguments) == "print")


def clean_files(arguments, job, config, report):
    paths = arguments.paths or [STDIN]
    mode = mode_of(arguments)
    if mode == "write" and STDIN in paths:
        raise UsageError("quendify: error: --in-place rewrites files; standard input cannot be rewritten")
    if not arguments.paths and sys.stdin is not None and sys.stdin.isatty():
        # Waiting silently for what a user may not know to type.
        raise UsageError(f"quendify {arguments.command}: error: give the files or folders to clean "
                         f"(or '-' to read standard input)")
    if mode == "print" and (len(paths) > 1 or os.path.isdir(paths[0])):
        raise UsageError("quendify: error: the result of one file is printed; for several files or a "
                         "folder, give --in-place, --check or --diff")
    if arguments.stdin_filename is not None and paths != [STDIN]:
        raise UsageError("quendify: error: --stdin-filename names standard input: give no path, or '-'")
    common = common_folder(named_paths(arguments, paths))
    project = config.folder or repository_root(common)
    root = project or common
    excludes = config.get("exclude", list(DEFAULT_EXCLUDES)) + config.get("extend-exclude", []) + arguments.exclude
    wanted = python_file if isinstance(job, ImportsJob) else requirement_files(root, project)
    try:
        finder = Finder(wanted, root, excludes, arguments.force_exclude, skipped=report.skipped)
    except BadPattern as error:
        raise UsageError(f"exclude pattern {error}") from None
    # A requirement run's includes are told apart by the files' real paths, which the walk knows.
    files = finder.files_and_real_paths(paths) if not isinstance(job, ImportsJob) else finder.files(paths)
    task = Task(mode, durable=bool(arguments.fsync if arguments.fsync is not None else config.get("fsync", False)),
                max_size=arguments.max_file_size if arguments.max_file_size is not None
                else config.get("max-file-size", DEFAULT_MAX_SIZE), stdin_name=arguments.stdin_filename)
    stdin_name = arguments.stdin_filename or "<stdin>"
    requirements = not isinstance(job, ImportsJob)
    if arguments.stdin_filename is not None and arguments.force_exclude and finder.excluded_anywhere(
            arguments.stdin_filename):
        job = AsItCame()
    if mode == "diff":
        from .diff import colored, use_color

        color = use_color(arguments.color, sys.stdout)
    output = arguments.output not in (None, "-")
    if output:
        import io

        stdout = io.BytesIO()
    else:
        stdout = sys.stdout.buffer

    def consume(outcome):
        if outcome.output is not None:
            stdout.write(outcome.output)
        elif outcome.diff:
            stdout.write(colored(outcome.diff) if color else outcome.diff)
            stdout.flush()  # before what is said of the next file, on standard error
        report.add(outcome)
        signals.check()

    progress = None
    if mode != "print" and not report.quiet and sys.stderr.isatty():
        import time

        from tqdm import tqdm

        # No thread of its own: the pool's workers are forked from this process.
        tqdm.monitor_interval = 0
        # Its total is told once the files are all found; a short run ends before it shows.
        progress = tqdm(total=None, file=sys.stderr, unit="file", delay=1.0, leave=False)
        plain_say = report.say

        def say(text):
            # Around the bar once it may show; tqdm would draw it early.
            if time.time() - progress.start_t >= progress.delay:
                progress.write(text, file=sys.stderr)
            else:
                plain_say(text)

        report.say = say
    try:
        jobs = 1 if STDIN in paths else arguments.jobs or default_jobs()
        follow = requirements and mode != "print" and not arguments.no_follow_includes
        if follow and jobs > 1:
            # More than a handful of files: the workers read them for their
            # includes as they clean them.
            head = list(itertools.islice(files, HANDFUL + 1))
            files = itertools.chain(head, files)
            if len(head) > HANDFUL:
                includes = include_rules(arguments, finder, repository_root(common) or root)
                run_following(job, task, files, jobs, consume, includes, lambda found: tell(report, found),
                              progress)
                files = None
        if files is not None:
            if requirements:
                # Within the time the bar waits before it shows: the files are
                # read for their includes before the first is cleaned.
                files = with_includes(arguments, job, files, finder, repository_root(common) or root, report,
                                      follow, task.max_size)
            files = ((path, stdin_name if path == STDIN else shown) for path, shown in files)
            run(job, task, files, jobs, consume, progress)
    finally:
        if progress is not None:
            progress.close()
        stdout.flush()
    if mode != "print":
        report.close()
    elif output and report.exit_status == 0:
        from .output import write_output
        from .sourcefile import FileError

        try:
            write_output(arguments.output, stdout.getvalue())
        except FileError as error:
            report.failed(arguments.output, str(error))
    return report.exit_status


def with_includes(arguments, job, files, finder, repository, report, follow, limit):
    """The requirement files `files` and those they include, when `follow`;
    what is said of the includes is said before the files are cleaned. The
    bytes read for the includes are handed to `job`, which reads none twice."""
    from .includes import gather

    named = [path for path in arguments.paths if path != STDIN and not os.path.isdir(path)]
    excluded = finder.excluded_anywhere if arguments.force_exclude else None
    gathered = gather(files, repository, named, follow, excluded, limit)
    if hasattr(job, "known"):  # not one that prints the input as it came
        job.known = gathered.read
    tell(report, gathered)
    return gathered.files


def include_rules(arguments, finder, repository):
    """includes.Includes for the run: the files named on the command line are
    never constraints files by their names; --force-exclude skips an include
    the excludes match."""
    from .includes import Includes

    named = [path for path in arguments.paths if path != STDIN and not os.path.isdir(path)]
    return Includes(repository, named, finder.excluded_anywhere if arguments.force_exclude else None)


def tell(report, files):
    """Says what was found of the includes of `files` (includes.Files)."""
    for where, said in files.said:
        if where is not None:
            report.failed(where, said)
        elif report.verbose and not report.quiet:
            report.say(said)


def run_requirements(arguments):
    from .requirement_file import RequirementsJob

    config = load_config(arguments, arguments.paths)
    job = RequirementsJob(arguments.stdlib or config.get("stdlib", "table"))
    return clean_files(arguments, job, config, make_report(arguments))


def run_imports(arguments):
    config = load_config(arguments, arguments.paths)
    report = make_report(arguments)
    package, targets = imports_targets(arguments, config, report)
    if not module_list.is_dotted_name(package):
        raise UsageError(f"quendify: error: --package {package!r} is not a package name")
    return clean_files(arguments, ImportsJob(targets), config, report)


def imports_targets(arguments, config, report):
    """The package name and what moves where (import_targets), from the
    command line or else the configuration."""
    from .import_targets import ByName

    package = arguments.package
    if arguments.module:
        pairs = module_list.check_names([module_list.parse_pair(text) for text in arguments.module], "--module")
    elif arguments.modules_file:
        pairs = module_list.check_names(module_list.load_json(arguments.modules_file), shown(arguments.modules_file))
    elif arguments.modules_from_package:
        return from_package(arguments.modules_from_package, package, report)
    elif "modules" in config.values:
        pairs = module_list.check_names(config.module_pairs(), f"{shown(config.path)}: modules")
    elif "modules-file" in config.values:
        path = config.path_value("modules-file")
        pairs = module_list.check_names(module_list.load_json(path), shown(path))
    elif "modules-from-package" in config.values:
        return from_package(config.path_value("modules-from-package"), package or config.get("package"), report,
                            f"{shown(config.path)}: modules-from-package")
    else:
        raise UsageError("quendify imports: error: give --module, --modules-file or --modules-from-package, "
                         "or set modules in [tool.quendify]")
    package = package or config.get("package")
    if package is None:
        raise UsageError("quendify imports: error: give --package, or set package in [tool.quendify]")
    return package, ByName(package, pairs)


def from_package(folder, package, report, option="--modules-from-package"):
    """The package's map: what each name imported from it is, per import."""
    from .import_targets import ByMap
    from .package_map import PackageMap
    from .package_scan import check_folder

    check_folder(folder, option)
    if package is None:
        if not os.path.isfile(os.path.join(folder, "__init__.py")):
            raise UsageError(f"quendify imports: error: {shown(folder)} is not a package (no __init__.py); "
                             f"give --package")
        package = os.path.basename(os.path.abspath(folder))
    package_map = PackageMap.build(os.path.abspath(folder), package)
    for path, reason in package_map.failures:
        report.failed(path, reason)
    return package, ByMap(package_map)


# Module lists ------------------------------------------------------------


def run_modules(arguments):
    if arguments.from_package:
        if arguments.pairs:
            raise UsageError("quendify modules: error: MODULE:CLASS pairs and --from-package exclude each other")
        return print_derived(arguments)
    if arguments.json or arguments.first:
        raise UsageError("quendify modules: error: --json and --first go with --from-package")
    if arguments.modules_file is None:
        if not arguments.pairs:
            raise UsageError("quendify modules: error: give MODULE:CLASS pairs, --modules-file or --from-package")
        pairs = [module_list.parse_pair(text) for text in arguments.pairs]
    else:
        if arguments.pairs:
            raise UsageError("quendify modules: error: MODULE:CLASS pairs and --modules-file exclude each other")
        pairs = module_list.load_json(arguments.modules_file)
    payload, dropped = module_list.checked(pairs)
    for module_name, class_name in payload:
        print(f"{module_name}:{class_name}")
    if arguments.verbose:
        for module_name, class_name in dropped:
            print(f"dropped {module_name}:{class_name} (a main module)", file=sys.stderr)
    return 0


def print_derived(arguments):
    from .package_scan import derive_pairs

    derived = derive_pairs(arguments.from_package, first=arguments.first)
    for path, reason in derived.failures:
        print(f"{shown(path)}: {reason}", file=sys.stderr)
    for clash in derived.clashes:
        print(clash, file=sys.stderr)
    if derived.clashes:
        return 2
    module_list.checked([list(pair) for pair in derived.pairs])
    if arguments.json:
        print(module_list.dumps(derived.pairs))
    else:
        for module_name, class_name in derived.pairs:
            print(f"{module_name}:{class_name}")
    return 2 if derived.failures else 0


def main(argv=None):
    streams.install()
    signals.install()
    try:
        try:
            status = _main(argv)
        except SystemExit as exiting:  # argparse, once it has shown the help
            status = exiting.code if isinstance(exiting.code, int) else 0 if exiting.code is None else 2
        signals.check()
        status = streams.finish(status)
    except signals.Interrupted as interrupted:
        print("quendify: interrupted", file=sys.stderr)
        status = streams.finish(interrupted.exit_status)
    finally:
        signals.settle()
    return status


def _main(argv):
    verbose = False
    try:
        arguments = make_parser(argv).parse_args(argv)
        verbose = getattr(arguments, "verbose", False)
        return arguments.run(arguments)
    except signals.Interrupted as interrupted:
        print("quendify: interrupted", file=sys.stderr)
        return interrupted.exit_status
    except (UsageError, InputError, configuration.ConfigError) as error:
        message = str(error)
        print(message if message.startswith("quendify") else f"quendify: error: {message}", file=sys.stderr)
        return 2
    except Refused as refusal:
        print(refusal, file=sys.stderr)
        return 1
    except BrokenPipeError:
        # The reader went away (`| head`); say nothing more on a closed pipe.
        streams.abandon_output()
        return streams.CLOSED_OUTPUT
    except streams.OutputError:
        return streams.OUTPUT_FAILED  # said by streams.finish
    except Exception as error:
        if verbose:
            import traceback

            traceback.print_exc()
        print(f"quendify: internal error: {type(error).__name__}: {error}", file=sys.stderr)
        if not verbose:
            print(RUN_ERROR_NOTE, file=sys.stderr)
        return INTERNAL_ERROR
