import pytest

import oddities as _oddities


@pytest.fixture
def odd():
    """The odd objects of tests/oddities.py."""
    return _oddities
