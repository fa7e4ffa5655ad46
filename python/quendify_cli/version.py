"""The installed package's version."""

import os


def installed_version():
    """Read from the name of the package's metadata folder beside this
    package: the standard library's reader of metadata takes longer to
    import than the rest of the tool takes to start."""
    folder = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    prefix, suffix = "quendify-", ".dist-info"
    try:
        found = [name for name in os.listdir(folder) if name.startswith(prefix) and name.endswith(suffix)]
    except OSError:
        found = []
    if len(found) == 1:
        return found[0][len(prefix):-len(suffix)]
    from importlib import metadata  # an install laid out otherwise (editable, zipped)

    try:
        return metadata.version("quendify")
    except metadata.PackageNotFoundError:
        return "unknown"
