"""The wallet identity of a data directory.

Each data directory is one agent instance, named by a random key kept in the
directory; the author is the wallet the agent logged in with. The tracking
store files every row it writes under both.
"""

from __future__ import annotations

import os
import re
import secrets
import tempfile
from dataclasses import dataclass
from pathlib import Path

from brindlecap._local_state_permissions import read_private_text, refuse_link

__all__ = ["INSTANCE_KEY_FILENAME", "ANONYMOUS_WALLET", "WalletIdentity", "resolve_identity_for_data_dir"]

INSTANCE_KEY_FILENAME = "instance-key"
#: Author of rows written before the wallet is known (or by a management
#: tracker, which is opened without one). Wallet addresses start with "0x",
#: so this never names a real wallet.
ANONYMOUS_WALLET = "anonymous"

_KEY_PATTERN = re.compile(r"^[0-9a-f]{32}$")


@dataclass(frozen=True)
class WalletIdentity:
    instance_key: str
    wallet_address: str
    data_dir: str


def _normalise_wallet(wallet_address) -> str:
    if wallet_address is None:
        return ANONYMOUS_WALLET
    if not isinstance(wallet_address, str):
        raise TypeError(f"wallet_address must be a string or None, got {type(wallet_address).__name__}")
    text = wallet_address.strip().lower()
    return text or ANONYMOUS_WALLET


def _read_key(path: Path) -> str:
    try:
        key = read_private_text(path).strip()
    except UnicodeDecodeError:
        key = ""
    if not _KEY_PATTERN.match(key):
        raise ValueError(f"instance key file {str(path)!r} is damaged; remove it to start a new instance")
    return key


def _instance_key(directory: Path) -> str:
    path = refuse_link(directory / INSTANCE_KEY_FILENAME)
    if path.exists():
        return _read_key(path)
    # Create-if-absent without a window: the key is written to a private
    # temporary file and hard-linked into place, which fails when another
    # process got there first; then its key is the one to use.
    key = secrets.token_hex(16)
    fd, tmp = tempfile.mkstemp(prefix=".instance-key.", dir=directory)
    try:
        with os.fdopen(fd, "w", encoding="ascii") as handle:
            os.fchmod(handle.fileno(), 0o600)
            handle.write(key + "\n")
            handle.flush()
            os.fsync(handle.fileno())
        try:
            os.link(tmp, path)
        except FileExistsError:
            return _read_key(path)
    finally:
        os.unlink(tmp)
    return key


def resolve_identity_for_data_dir(data_dir, wallet_address=None) -> WalletIdentity:
    """The identity of ``data_dir`` (created on first use) for ``wallet_address``."""
    if data_dir is None or not os.fspath(data_dir):
        raise ValueError("data_dir is required to resolve an identity")
    directory = Path(os.path.expanduser(os.fspath(data_dir)))
    directory.mkdir(mode=0o700, parents=True, exist_ok=True)
    return WalletIdentity(
        instance_key=_instance_key(directory),
        wallet_address=_normalise_wallet(wallet_address),
        data_dir=str(directory),
    )
