"""The one HTTP exchange the platform layers (auth, sync, submit) share.

Every request goes to one URL built from the configured server address; a
bearer token is only attached after the transport rule has accepted that
exact URL, at the moment of sending. Redirects are never followed: an answer
in the 3xx range comes back to the caller like any other status, so a token
can never travel on to an address the agent did not configure.
"""

from __future__ import annotations

import http.client
import json
import logging
import ssl
from dataclasses import dataclass, field
from typing import Any
from urllib.parse import urlsplit

__all__ = ["HttpAnswer", "OversizedAnswer", "TransportError", "add_token_refused_listener", "join_url",
           "open_request", "read_chunks", "request"]

logger = logging.getLogger(__name__)

_MAX_JSON_BODY = 64 * 1024 * 1024
_READ_CHUNK = 64 * 1024


class TransportError(ConnectionError):
    """No complete answer came back (refused, reset, timed out, cut short)."""


# Told the bearer token of every request the platform answered with 401: the
# token was revoked or has expired on the platform's side, whatever its
# expiry says here, so its owner must log in afresh instead of sending it
# again. The authentication layer listens (see brindlecap.auth).
_token_refused_listeners: list = []


def add_token_refused_listener(listener) -> None:
    """Call `listener(token)` whenever a request made with `token` is
    refused with HTTP 401."""
    if listener not in _token_refused_listeners:
        _token_refused_listeners.append(listener)


def _token_refused(token: str) -> None:
    for listener in list(_token_refused_listeners):
        try:
            listener(token)
        except Exception:  # noqa: BLE001 - a listener must not turn an answer into a failure
            logger.warning("token-refused listener %r failed", listener, exc_info=True)


@dataclass
class HttpAnswer:
    status: int
    headers: dict = field(default_factory=dict)
    body: bytes = b""

    def json(self) -> Any:
        """The body decoded as JSON, or None when it is not JSON (nested
        too deeply to decode counts as not JSON)."""
        try:
            return json.loads(self.body.decode("utf-8"))
        except (UnicodeDecodeError, ValueError, RecursionError):
            return None


def join_url(base_url: str, path: str) -> str:
    return str(base_url).rstrip("/") + path


def check_transport(url: str) -> None:
    """Refuse (ValueError) a URL that a bearer token or secret may not travel to."""
    from brindlecap._channelshield import validate_bearer_transport_url

    validate_bearer_transport_url(url)


def _connection(url: str, timeout: float):
    parts = urlsplit(url)
    scheme = parts.scheme.lower()
    if scheme not in ("http", "https") or not parts.hostname:
        raise ValueError(f"unsupported server address scheme {scheme!r}; use http or https")
    target = parts.path or "/"
    if parts.query:
        target += "?" + parts.query
    if scheme == "https":
        conn = http.client.HTTPSConnection(parts.hostname, parts.port, timeout=timeout,
                                           context=ssl.create_default_context())
    else:
        conn = http.client.HTTPConnection(parts.hostname, parts.port, timeout=timeout)
    return conn, target


def open_request(method: str, url: str, *, token: str | None = None, json_body: Any = None,
                 headers: dict | None = None, timeout: float = 30.0):
    """Send one request and return (connection, response) with the body unread.

    The caller reads the body and closes the connection. A refusal of the
    transport rule is a ``ValueError`` and nothing is sent; failures to connect
    or to read the answer's head raise ``TransportError``.
    """
    send_headers = {"Accept": "application/json", "Connection": "close"}
    if headers:
        send_headers.update(headers)
    if token is not None:
        # Checked here, per request, on the exact URL: a server address changed
        # after the client was built is judged again before the token leaves.
        check_transport(url)
        send_headers["Authorization"] = f"Bearer {token}"
    payload = None
    if json_body is not None:
        payload = json.dumps(json_body, allow_nan=False, separators=(",", ":")).encode("utf-8")
        send_headers["Content-Type"] = "application/json"
    conn, target = _connection(url, timeout)
    try:
        conn.request(method, target, body=payload, headers=send_headers)
        response = conn.getresponse()
    except (OSError, http.client.HTTPException) as exc:
        conn.close()
        raise TransportError(f"{method} {urlsplit(url).path} failed: {exc!r}") from exc
    if token is not None and response.status == 401:
        _token_refused(token)
    return conn, response


class OversizedAnswer(TransportError):
    """More bytes arrived than the answer may have."""


def read_chunks(response, limit: int, chunk_size: int = _READ_CHUNK):
    """Yield the body in bounded pieces (the server does not choose how much
    we allocate); `OversizedAnswer` past `limit` bytes, `TransportError` when
    the body ends before its declared length."""
    received = 0
    while True:
        chunk = response.read(chunk_size)
        if not chunk:
            break
        received += len(chunk)
        if received > limit:
            raise OversizedAnswer(f"answer exceeds {limit} bytes")
        yield chunk
    if response.length:
        raise TransportError(f"answer cut short after {received} bytes")


def request(method: str, url: str, *, token: str | None = None, json_body: Any = None,
            headers: dict | None = None, timeout: float = 30.0,
            max_body: int = _MAX_JSON_BODY) -> HttpAnswer:
    """One request with the whole answer read (at most `max_body` bytes)."""
    conn, response = open_request(method, url, token=token, json_body=json_body,
                                  headers=headers, timeout=timeout)
    try:
        length = response.getheader("Content-Length")
        if length is not None and length.isdigit() and int(length) > max_body:
            raise TransportError(f"{method} {urlsplit(url).path}: answer of {length} bytes "
                                 f"exceeds the limit of {max_body}")
        body = b"".join(read_chunks(response, max_body))
        return HttpAnswer(response.status, {k.lower(): v for k, v in response.getheaders()}, body)
    except (OSError, http.client.HTTPException) as exc:
        raise TransportError(f"{method} {urlsplit(url).path} failed: {exc!r}") from exc
    finally:
        conn.close()
