"""The `quendify` command: the module's cleaners applied to files and folders."""

__all__ = ["main"]


def main(argv=None):
    """The console script. `quendify --version` alone is answered before the
    command line's parser and the cleaners are imported, which take several
    times as long as the answer; Ctrl-C is the tool's to handle from the
    start, while those imports run too."""
    import sys

    from . import signals, streams

    streams.install()
    signals.install()
    try:
        if (sys.argv[1:] if argv is None else argv) == ["--version"]:
            from .version import installed_version

            signals.check()
            try:
                print(f"quendify {installed_version()}")
            except (BrokenPipeError, streams.OutputError):
                pass  # kept: its status is given below
            status = streams.finish(0)
            signals.settle()
            return status
        from .main import main as run

        signals.check()
    except signals.Interrupted as interrupted:
        signals.settle()
        print("quendify: interrupted", file=sys.stderr)
        return streams.finish(interrupted.exit_status)
    return run(argv)
