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
import hashlib
import os
import secrets
import shutil
from pathlib import Path

from .server import DEFAULT_INVITE_CODE, PlatformServer

__all__ = ["DEFAULT_INVITE_CODE", "new_wallet_key", "platform_root", "register_wallet",
           "running_platform"]


def platform_root(directory, *, profile: str = "tiny", seed: int = 7, **generate_options) -> Path:
    """Generate the platform root for `profile` in `directory` (once: a root
    already there is reused) and return its path.

    With BRINDLECAP_TEST_ERA_CACHE naming a folder (the test run sets it to
    one that all its workers share), each profile and seed is generated once
    per run, there, and copied into `directory`: a full era takes a quarter of
    a minute to generate and a fraction of a second to copy, and several test
    areas start from the same one."""
    from devtools.eragen import generate

    root = Path(directory)
    if (root / "platform.json").exists():
        return root
    shared = os.environ.get("BRINDLECAP_TEST_ERA_CACHE")
    empty = not root.exists() or not any(root.iterdir())
    if shared and empty and not generate_options:
        from devtools import era_cache
        from devtools.eragen import era as eragen

        if profile not in eragen.PROFILES:
            raise ValueError(f"unknown profile {profile!r}; choose one of {sorted(eragen.PROFILES)}")
        # Named by the profile's definition, not only its name: a test may
        # add a profile of its own.
        key = hashlib.sha256(repr(eragen.PROFILES[profile]).encode()).hexdigest()[:16]
        cached = Path(shared) / f"{profile}-{seed}-{key}"
        with era_cache.era_at(cached, profile, seed, say=lambda line: None) as (source, _):
            # Plain copies: the files are new, as generated ones are.
            shutil.copytree(source, root, copy_function=shutil.copy, dirs_exist_ok=True)
    else:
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

