import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
if str(ROOT) not in sys.path:
    sys.path.insert(0, str(ROOT))

from devtools.platform.testing import (  # noqa: E402
    platform_root,
    register_wallet,
    running_platform,
)


@pytest.fixture(scope="session")
def era_root(tmp_path_factory):
    """The tiny era (7) served by every platform of these tests."""
    return platform_root(tmp_path_factory.mktemp("platform-root"), profile="tiny")


@pytest.fixture
def platform(era_root):
    with running_platform(era_root) as server:
        yield server


@pytest.fixture
def wallet(platform):
    return register_wallet(platform)
