"""Helpers for tests that run against the loopback platform.

Other test folders use them like this (in their conftest.py):

    from devtools.platform.testing import platform_root, running_platform, new_wallet_key

    @pytest.fixture(scope="session")
    def era_root(tmp_path_factory):
        return platform_root(tmp_path_factory.mktemp("era"), profile="tiny")

    @pytest.fixture
    def platform(era_root):
        with running_platform(era_root) as server:
            yield server

`server.url` is the address to configure, `server.admin` injects failures,
`register_wallet(server)` gives an authenticated `AuthManager`.
"""

from __future__ import annotations

import contextlib
import secrets
from pathlib import Path

from .server import DEFAULT_INVITE_CODE, PlatformServer

__all__ = ["DEFAULT_INVITE_CODE", "new_wallet_key", "platform_root", "register_wallet",
           "running_platform"]


def platform_root(directory, *, profile: str = "tiny", seed: int = 7, **generate_options) -> Path:
    """Generate the platform root for `profile` in `directory` (once: a root
    already there is reused) and return its path."""
    from devtools.eragen import generate

    root = Path(directory)
    if not (root / "platform.json").exists():
        generate(root, profile=profile, seed=seed, **generate_options)
    return root


@contextlib.contextmanager
def running_platform(root, **options):
    """A platform serving `root` on a free loopback port for the block."""
    with PlatformServer(root, **options) as server:
        yield server


def new_wallet_key() -> str:
    """A fresh wallet key: 64 lower-case hex digits."""
    return secrets.token_bytes(32).hex()


def register_wallet(server, key: str | None = None, invite_code: str = DEFAULT_INVITE_CODE):
    """An `AuthManager` of a newly registered and logged-in wallet."""
    from brindlecap.auth import AuthManager

    manager = AuthManager(key or new_wallet_key(), server.url, invite_code=invite_code,
                          register_wallet=True)
    manager.authenticate()
    return manager

