"""The loopback platform stand-in: `PlatformServer(root)` serves a platform
root written by `devtools.eragen` on 127.0.0.1."""

from .admin import AdminClient
from .server import DEFAULT_INVITE_CODE, PlatformServer

__all__ = ["AdminClient", "DEFAULT_INVITE_CODE", "PlatformServer"]
