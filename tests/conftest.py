import os

import pytest
from hypothesis import settings

import oddities as _oddities

# leakcheck gives the `leakcheck` marker; pytester runs the leak helper's own
# tests in an inner session.
pytest_plugins = ("leakcheck", "pytester")

# Set by .ci/sanitized: the module was built with the sanitizers and the
# interpreter's allocator is plain malloc.
SANITIZED = bool(os.environ.get("QUENDIFY_SANITIZED"))

# No deadline: the suite makes no timed assertions, and the sanitizer makes
# every example slower.
settings.register_profile("default", max_examples=100, deadline=None)
settings.register_profile("sanitized", max_examples=25, deadline=None)
settings.load_profile(os.environ.get("HYPOTHESIS_PROFILE", "sanitized" if SANITIZED else "default"))


def pytest_collection_modifyitems(config, items):
    if not SANITIZED:
        return
    for item in items:
        for mark in item.iter_markers("not_sanitized"):
            item.add_marker(pytest.mark.skip(reason=f"not under the sanitizer: {mark.args[0]}"))


@pytest.fixture
def odd():
    """The odd objects of tests/oddities.py."""
    return _oddities
