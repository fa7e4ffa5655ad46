"""The `quendify` command: the module's cleaners applied to files and folders."""

__all__ = ["main"]


def main(argv=None):
    """The console script. `quendify --version` alone is answered before the
    command line's parser and the cleaners are imported, which take several
    times as long as the answer."""
    import sys

    if (sys.argv[1:] if argv is None else argv) == ["--version"]:
        from .version import installed_version

        print(f"quendify {installed_version()}")
        return 0
    from .main import main as run

    return run(argv)
