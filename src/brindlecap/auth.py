"""Wallet registration, login and bearer tokens.

A wallet key is an Ed25519 private key, 32 bytes, written as 64 hex digits
(an optional "0x" prefix). The wallet address is "0x" and the hex of the
first 20 bytes of SHA-256 over the raw public key. Registration signs
"brindlecap-register:<address>:<invite code>", login signs
"brindlecap-login:<address>:<unix time>"; the platform answers a login with a
bearer token, its expiry and the wallet secret that opens the era's data
vault. Token and secret live in memory only.
"""

from __future__ import annotations

import contextlib
import hashlib
import hmac
import math
import socket
import threading
import time
import unicodedata
import weakref
from typing import Any
from urllib.parse import urlsplit

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

from . import _platform_http as http

__all__ = [
    "AuthError",
    "AuthManager",
    "InvalidKeyError",
    "PlatformGatewayError",
    "PlatformMismatchError",
    "PlatformUnavailableError",
    "RegistrationError",
    "get_token",
]

# A token this close to its expiry is renewed before it is handed out, so a
# request made with it does not die in flight.
TOKEN_REFRESH_MARGIN_SECONDS = 60.0
# The expiry is a time on the platform's clock. Read on a machine whose clock
# runs ahead it may already lie in the past, and every token would then be
# renewed before each request: a renewal for its expiry comes no sooner than
# this after the last login (the platform refusing the token, HTTP 401, still
# asks for a new one at once).
MIN_LOGIN_INTERVAL_SECONDS = 60.0
# A platform that refuses every token it hands out would otherwise be asked
# for a new one as fast as requests fail: the first refusal renews at once,
# each further one in a row waits twice as long after the login before it as
# the one before did, from this ...
REFUSED_LOGIN_BACKOFF_SECONDS = 1.0
# ... up to this.
MAX_REFUSED_LOGIN_BACKOFF_SECONDS = 60.0
# A refusal this long after the last such login starts a new row.
REFUSED_LOGIN_STREAK_SECONDS = 2 * MAX_REFUSED_LOGIN_BACKOFF_SECONDS
_INVITE_ALPHABET = frozenset("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_")
# A bearer token travels in a header line: visible ASCII only, and short
# enough that no server refuses the header.
_TOKEN_ALPHABET = frozenset(chr(c) for c in range(0x21, 0x7F))
MAX_TOKEN_LENGTH = 8192


class AuthError(Exception):
    """Authentication was refused or is missing; `reason` says which."""

    def __init__(self, message: str = "authentication failed", *, reason: str = "auth_failed",
                 status_code: int | None = None):
        super().__init__(message)
        self.reason = reason
        self.status_code = status_code


class RegistrationError(AuthError):
    """The platform refused to register the wallet."""


class InvalidKeyError(ValueError):
    """The wallet key is not 32 bytes or 64 hex digits."""


def _waited(retry_after: float | None) -> str:
    return "" if retry_after is None else f"; it asks to wait {retry_after:g} s before trying again"


# What an answer that could not be served now says, by its status (any other
# server error is the platform unavailable).
_NOT_NOW = {
    408: "the server timed out waiting for the request",
    429: "requests to the platform are rate-limited",
}


class PlatformUnavailableError(RuntimeError):
    """The platform's address answered, but could not serve the request now:
    a server error (HTTP 5xx, also a gateway's), a rate limit (429) or a
    request timeout (408), whoever in front of the platform gave it. Not a
    connection failure: the server was reached; `status_code` is its answer,
    `server_url` the address as shown, `retry_after` the seconds it asked to
    wait (None when it asked none)."""

    def __init__(self, what: str, status_code: int, server_url: str = "",
                 retry_after: float | None = None):
        shown = _shown_url(server_url)
        where = f"{what} at {shown!r}" if shown else what
        cause = _NOT_NOW.get(status_code, "the platform is unavailable")
        super().__init__(f"{where}: {cause} (HTTP {status_code}){_waited(retry_after)}")
        self.status_code = status_code
        self.server_url = shown
        self.retry_after = retry_after


class PlatformGatewayError(RuntimeError):
    """The platform's address refused the request with an answer that is not
    the platform's but may be what stands in front of it (a gateway, a
    firewall): a 403 page, a 413 for the request's size, a 401 of its own.
    Neither a refusal of the wallet nor an address of another server."""

    def __init__(self, what: str, server_url: str, request: str, answer: str, status_code: int):
        shown = _shown_url(server_url)
        super().__init__(f"{what} at {shown!r}: refused in front of the platform ({request} "
                         f"answered {answer}, which is no answer of the platform's)")
        self.status_code = status_code
        self.server_url = shown


class PlatformMismatchError(RuntimeError):
    """The address answered, but not as the platform answers its wallet
    routes: a `server_url` with a wrong path (the platform's token-guarded
    routes, or its answer to an unknown one, then answer in their place), or
    another server there. Neither a refusal of the wallet (no AuthError) nor
    an unreachable platform (no ConnectionError): the address is what to fix.
    `server_url` is the address as shown (without user information)."""

    def __init__(self, server_url: str, request: str, answer: str):
        shown = _shown_url(server_url)
        super().__init__(f"The address {shown!r} does not answer as the Brindlecap platform: "
                         f"{request} answered {answer}. Check server_url: it must be the "
                         f"platform's base address.")
        self.server_url = shown


# Error codes of the platform's answers to a request that reached none of its
# wallet routes: a token-guarded route (the path under a wrong prefix) or no
# route at all. The wallet routes themselves never answer them.
_FOREIGN_ROUTE_CODES = frozenset({"not_authenticated", "token_expired", "not_found"})
# Refusals that what stands in front of the platform gives in its own words
# (its access rules, its size limits, its own authentication): an answer of
# these without the platform's error body is its, not another server's.
_GATEWAY_REFUSALS = frozenset({401, 403, 407, 411, 413, 414, 431})
# Text of another server's answer put in a message: this long at most.
_MOST_SHOWN_ANSWER_CHARS = 120


def _shown_text(value: Any) -> str:
    """An answer's text for a message: printable, on one line, cut short."""
    text = "".join(ch if ch.isprintable() else "?" for ch in str(value))
    if len(text) > _MOST_SHOWN_ANSWER_CHARS:
        text = text[:_MOST_SHOWN_ANSWER_CHARS] + "..."
    return text


def _described_answer(answer: http.HttpAnswer, body: Any) -> str:
    """What an answer was, in a few words: its status and what it carried."""
    said = f"HTTP {answer.status}"
    if 300 <= answer.status < 400:
        location = answer.headers.get("location")
        return said + (f" redirecting to {_shown_text(location)!r}" if location else " (a redirect)")
    if isinstance(body, dict):
        error, message = body.get("error"), body.get("message")
        words = ": ".join(_shown_text(v) for v in (error, message) if isinstance(v, str) and v)
        return said + (f" ({words})" if words else " with a JSON object that is no answer of the platform's")
    if not answer.body:
        return said + " with an empty body"
    kind = answer.headers.get("content-type")
    kind = _shown_text(kind.split(";")[0].strip()) if kind else ""
    return said + (f" with a {kind} body" if kind and "json" not in kind else
                   " with a body that is not a JSON object")


def _register_message(address: str, invite_code: str) -> bytes:
    return f"brindlecap-register:{address}:{invite_code}".encode()


def _login_message(address: str, timestamp: int) -> bytes:
    return f"brindlecap-login:{address}:{timestamp}".encode()


def _address_of(public_key: bytes) -> str:
    return "0x" + hashlib.sha256(public_key).digest()[:20].hex()


def _parse_private_key(private_key: Any) -> bytes:
    if isinstance(private_key, (bytes, bytearray)):
        raw = bytes(private_key)
        if len(raw) != 32:
            raise InvalidKeyError(f"wallet key must be 32 bytes, got {len(raw)}")
        return raw
    if not isinstance(private_key, str):
        raise InvalidKeyError(f"wallet key must be hex text or bytes, got {type(private_key).__name__}")
    # White space around the digits is no part of the key: a key read from a
    # file (wallet.key, a copy of it) ends in a line feed, and wallet.key is
    # read stripped as well.
    text = private_key.strip()
    text = text[2:].lstrip() if text[:2] in ("0x", "0X") else text
    if len(text) != 64:
        raise InvalidKeyError(f"wallet key must be 64 hex digits, got {len(text)} characters")
    try:
        return bytes.fromhex(text)
    except ValueError:
        raise InvalidKeyError("wallet key must be 64 hex digits") from None


def _wallet_address_of_key(private_key: Any) -> str | None:
    """The address of the wallet whose private key is `private_key` (as
    wallet.key or login() takes it), or None for a value that is no key.
    Made here, without the platform."""
    try:
        raw = _parse_private_key(private_key)
    except InvalidKeyError:
        return None
    public = Ed25519PrivateKey.from_private_bytes(raw).public_key()
    return _address_of(public.public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw))


def _key_text_account(value: Any) -> str:
    """What a value given as a wallet's private key is, when it is none:
    an address, a path, bytes, a text of the wrong length, for a message.
    The key itself is never shown."""
    if isinstance(value, (bytes, bytearray)):
        raw = bytes(value)
        try:
            decoded = raw.decode("ascii").strip()
        except UnicodeDecodeError:
            decoded = None
        if decoded is not None and len(decoded.removeprefix("0x").removeprefix("0X")) == 64:
            return (f"{type(value).__name__} ({len(raw)} bytes) holding the key's hexadecimal digits: "
                    "the key is given as text, as wallet.key holds it (key.decode())")
        if len(raw) == 32:
            return (f"{type(value).__name__} (32 bytes): the key is given as text, the 64 hexadecimal "
                    "characters wallet.key holds (key.hex())")
        return (f"{type(value).__name__} ({len(raw)} bytes): the key is given as text, the 64 "
                "hexadecimal characters wallet.key holds")
    if not isinstance(value, str):
        if hasattr(type(value), "__fspath__"):
            return (f"a path ({type(value).__name__}), not a key: the key is the text of the file, "
                    "open(path).read()")
        return (f"a value of type {type(value).__name__}: the key is given as text, the 64 "
                "hexadecimal characters wallet.key holds")
    text = value.strip()
    digits = text[2:] if text[:2] in ("0x", "0X") else text
    hexadecimal = all(c in "0123456789abcdefABCDEF" for c in digits)
    if not text:
        return "an empty text" if not value else "a text of white space only"
    if text[:2] in ("0x", "0X") and len(digits) == 40 and hexadecimal:
        return ("a wallet address (0x and 40 hexadecimal characters), which is public: the private "
                "key is the 64 hexadecimal characters of the wallet's wallet.key")
    if "/" in text or "\\" in text or text.endswith("wallet.key") or text.startswith("~"):
        return (f"a path, {text!r}, not a key: the key is the text of the file, "
                "open(path).read()")
    if len(digits) == 64:
        return "64 characters that are not all hexadecimal digits"
    return (f"a text of {len(digits)} {'hexadecimal ' if hexadecimal else ''}characters"
            f"{'' if hexadecimal else ', not all hexadecimal digits'}, where a key has 64"
            f"{' (a cut copy?)' if hexadecimal and len(digits) < 64 else ''}")


def _normalize_invite_code(code: Any) -> str | None:
    """The canonical invite code (trimmed, upper case), or None when unusable."""
    if not isinstance(code, str):
        return None
    canonical = code.strip().upper()
    if not canonical or len(canonical) > 128 or not set(canonical) <= _INVITE_ALPHABET:
        return None
    return canonical


def _shown_url(text: str) -> str:
    """`text` for a message, without the user information of an address."""
    return "***@" + text.rpartition("@")[2] if "@" in text else text


def _tls_failure_account(server_url: str, error: BaseException) -> str | None:
    """What the unreachable-platform message says after the address it
    tried, when the server there answered but the TLS handshake failed (in
    `error` or what caused it); None for any other failure to connect."""
    seen = set()
    while error is not None and id(error) not in seen:
        if isinstance(error, http.TlsHandshakeFailed):
            break
        seen.add(id(error))
        error = error.__cause__ or error.__context__
    else:
        return None
    if error.certificate:
        return (f"a server answered there, but the TLS handshake failed: this machine does not "
                f"trust its certificate ({error.reason}).")
    account = f"a server answered there, but the TLS handshake failed ({error.reason})."
    shown = _shown_url(server_url)
    scheme, sep, rest = shown.partition("://")
    if sep and scheme.lower() == "https":
        account += f" Is the platform served over http://? Then its address is {'http://' + rest!r}."
    return account


def _validate_server_url(server_url: Any) -> str:
    """The server address, refused unless tokens may travel to it."""
    if not isinstance(server_url, str) or not server_url.strip():
        raise ValueError("server_url must be a non-empty http(s) address")
    # The URL parser drops tabs and line ends without a word, so an address
    # holding them would be judged as one thing and sent as another.
    if any(ch.isspace() or unicodedata.category(ch).startswith("C") for ch in server_url):
        raise ValueError("server_url must not contain white space or control characters, got "
                         f"{_shown_url(server_url)!r}")
    if "://" not in server_url:
        # Read as a URL, "localhost:8000" has the scheme "localhost".
        raise ValueError("server_url must start with http:// or https://, got "
                         f"{_shown_url(server_url)!r}")
    from brindlecap._channelshield import validate_bearer_transport_url

    validate_bearer_transport_url(server_url)
    parts = urlsplit(server_url)
    if not parts.hostname:
        raise ValueError(f"server_url names no host, got {_shown_url(server_url)!r}")
    try:
        port = parts.port
    except ValueError:
        port = -1
    if port is not None and not 1 <= port <= 65535:
        host_port = parts.netloc.rpartition("@")[2]
        port_text = host_port.rpartition("]")[2].rpartition(":")[2]
        raise ValueError(f"server_url port must be a number from 1 to 65535, got {port_text!r}")
    return server_url


def _error_of(answer: http.HttpAnswer) -> tuple[str, str]:
    body = answer.json()
    if isinstance(body, dict):
        return str(body.get("error") or f"http_{answer.status}"), str(body.get("message") or "")
    return f"http_{answer.status}", ""


# The wallet routes, as what their requests are said to be.
_WALLET_ROUTES = {"/auth/login": "login", "/auth/register": "wallet registration"}

# What each thread's token is waiting for, while it waits: the agent's own
# pause before a login (after logins in a row whose tokens were refused), or
# a login request under way. By thread ident: (what, when it began on the
# monotonic clock, when on the wall clock as lines give it, whose address,
# the pause's length or the request's deadline in seconds).
_waits_under_way: dict = {}


# The module's own tables bound where they are used (as defaults): these run
# on the search's threads and in its status(), and a template may rebind the
# module's names.
@contextlib.contextmanager
def _under_way(what: str, where: str, seconds: float, _waits=_waits_under_way):
    ident = threading.get_ident()
    _waits[ident] = (what, time.monotonic(), time.strftime("%Y-%m-%d %H:%M:%S"), where,
                     float(seconds))
    try:
        yield
    finally:
        _waits.pop(ident, None)


def wait_under_way(ident: int, waiting_for_another: bool = False, _waits=_waits_under_way):
    """What the thread `ident` waits for in the agent's login, or None: a
    tuple (what, began on the monotonic clock, began as lines say it,
    where, seconds), what being "pause" or "login". With
    `waiting_for_another`, a thread in none of its own waits for another
    thread's, when there is one."""
    found = _waits.get(ident)
    if found is not None or not waiting_for_another:
        return found
    # A thread that waits for the manager while another one logs in (or
    # pauses before its login) waits for that one's.
    for found in list(_waits.values()):
        return found
    return None


class AuthManager:
    """One wallet's session with the platform."""

    def __init__(self, private_key, server_url, *, invite_code=None, register_wallet=False,
                 timeout=15.0):
        self._private_key = _parse_private_key(private_key)
        self._server_url = _validate_server_url(server_url)
        self._invite_code = _normalize_invite_code(invite_code)
        self._register_wallet = bool(register_wallet)
        self._timeout = float(timeout)
        key = Ed25519PrivateKey.from_private_bytes(self._private_key)
        self._signer = key
        self._public_key = key.public_key().public_bytes(serialization.Encoding.Raw,
                                                         serialization.PublicFormat.Raw)
        self._address = _address_of(self._public_key)
        self._registration_acknowledged = False
        # Set when the platform took the registration without naming the
        # wallet: the login that follows acknowledges it.
        self._registration_unconfirmed = False
        self._token: str | None = None
        self._expires_at: float | None = None
        self._wallet_secret: bytes | None = None
        # When the last login succeeded (monotonic clock), or None.
        self._logged_in_at: float | None = None
        # Set when the platform refused the current token (HTTP 401): the
        # next token asked for comes from a fresh login.
        self._token_refused = False
        # Logins made in a row to replace a refused token, and when the
        # last of them was made (monotonic clock).
        self._refused_logins = 0
        self._refused_login_at: float | None = None
        # Whether the platform took the current token for a request (a 2xx),
        # and whether the token it last refused was one it had taken.
        self._token_taken = False
        self._refused_after_taken = False
        # The routes the platform took the current token on, and the route
        # of its last refusal: a token taken on one route (the era's sync)
        # says nothing of a refusal on another (the sends).
        self._taken_routes: set = set()
        self._refused_route = None
        # The paths of a collection's items (a submission's poll address)
        # the platform took the current token on: a refusal of one item's
        # path alone, while the token is taken on the others of its route
        # (a gateway's rule on one address), is that address's, not the
        # token's, and asks no new login.
        self._taken_paths: set = set()
        # The item paths refused once while the token was taken on their
        # route's other items, whatever token: a token the platform let
        # lapse is first refused wherever the next request goes (often a
        # new submission's first poll), so a first refusal there is the
        # token's and asks a login; the same path refused again, never taken
        # while the others are, is that address's alone.
        self._refused_paths: set = set()
        self._lock = threading.RLock()
        _managers.add(self)

    def __repr__(self) -> str:
        return f"AuthManager(address={self._address!r}, server_url={self._server_url!r})"

    def _is_this_wallet(self, address: Any) -> bool:
        return isinstance(address, str) and address.lower() == self._address

    # -- requests

    def _post(self, path: str, body: dict, _routes=_WALLET_ROUTES) -> http.HttpAnswer:
        url = http.join_url(self._server_url, path)
        # The answer carries a token and the wallet secret: judged per request.
        http.check_transport(url)
        what = _routes.get(path, f"POST {path}")
        try:
            with _under_way("login", f"{what} at {_shown_url(self._server_url)!r}",
                            self._timeout):
                return http.request("POST", url, json_body=body, timeout=self._timeout)
        except http.TransportError as exc:
            if isinstance(exc.__cause__, (TimeoutError, socket.timeout)):
                # Said in words, with the address that did not answer.
                raise ConnectionError(
                    f"platform unreachable at {path}: the {what} at "
                    f"{_shown_url(self._server_url)!r} got no answer within "
                    f"{self._timeout:g} s (timed out)") from exc
            raise ConnectionError(f"platform unreachable at {path}: {exc}") from exc

    def _platform_body(self, what: str, path: str, answer: http.HttpAnswer, success: tuple) -> Any:
        """The JSON body of an answer to the wallet route `path`, once it is
        one the platform gives there. PlatformUnavailableError for one that
        cannot be served now, PlatformGatewayError for a refusal of what
        stands in front of the platform, PlatformMismatchError naming the
        address for any other."""
        status = answer.status
        if status >= 500 or status in _NOT_NOW:
            raise PlatformUnavailableError(what, status, self._server_url,
                                           http.retry_after_seconds(answer.headers))
        body = answer.json()
        error = body.get("error") if isinstance(body, dict) else None
        if status in success:
            if isinstance(body, dict):
                return body
        elif 400 <= status < 500 and isinstance(error, str) and error \
                and error not in _FOREIGN_ROUTE_CODES:
            return body
        request = f"POST {urlsplit(http.join_url(self._server_url, path)).path}"
        said = _described_answer(answer, body)
        if status in _GATEWAY_REFUSALS and error not in _FOREIGN_ROUTE_CODES:
            raise PlatformGatewayError(what, self._server_url, request, said, status)
        raise PlatformMismatchError(self._server_url, request, said)

    def _register(self) -> None:
        if self._invite_code is None:
            raise RegistrationError("an invite code is required to register a wallet",
                                    reason="invalid_invite_code")
        signature = self._signer.sign(_register_message(self._address, self._invite_code))
        answer = self._post("/auth/register", {
            "address": self._address,
            "public_key": self._public_key.hex(),
            "invite_code": self._invite_code,
            "signature": signature.hex(),
        })
        # Only the platform's own answer acknowledges the wallet: a key is
        # kept for an acknowledged wallet, and another server's "200" at a
        # wrong address acknowledges nothing, nor does one that names no
        # wallet, or another.
        body = self._platform_body("wallet registration", "/auth/register", answer, (200, 201))
        if answer.status in (200, 201):
            address = body.get("address")
            if address is None:
                # A platform may take the wallet without echoing it: the
                # login that follows with this key decides. Its answer
                # names this wallet, and only then is the key kept.
                self._registration_unconfirmed = True
                return
            if not self._is_this_wallet(address):
                raise PlatformMismatchError(
                    self._server_url,
                    f"POST {urlsplit(http.join_url(self._server_url, '/auth/register')).path}",
                    f"HTTP {answer.status} with a JSON object that does not acknowledge the "
                    f"wallet")
            self._registration_acknowledged = True
            return
        code, message = _error_of(answer)
        raise RegistrationError(message or code, reason=code, status_code=answer.status)

    def _login(self) -> None:
        timestamp = int(time.time())
        signature = self._signer.sign(_login_message(self._address, timestamp))
        answer = self._post("/auth/login", {
            "address": self._address,
            "public_key": self._public_key.hex(),
            "timestamp": timestamp,
            "signature": signature.hex(),
        })
        body = self._platform_body("login", "/auth/login", answer, (200,))
        if answer.status != 200:
            code, message = _error_of(answer)
            raise AuthError(message or code, reason=code, status_code=answer.status)
        if not {"token", "expires_at", "wallet_secret"} & body.keys():
            # A JSON object, but nothing of a login's answer in it.
            raise PlatformMismatchError(
                self._server_url, f"POST {urlsplit(http.join_url(self._server_url, '/auth/login')).path}",
                f"HTTP 200 with a JSON object that holds no token")
        token, expires_at, secret = body.get("token"), body.get("expires_at"), body.get("wallet_secret")
        if not isinstance(token, str) or not token:
            raise AuthError("login answer carries no token", reason="protocol_error")
        if len(token) > MAX_TOKEN_LENGTH:
            raise AuthError(f"login answer field 'token' is longer than {MAX_TOKEN_LENGTH} characters",
                            reason="protocol_error")
        if not set(token) <= _TOKEN_ALPHABET:
            raise AuthError("login answer field 'token' holds characters other than visible ASCII",
                            reason="protocol_error")
        if isinstance(expires_at, bool) or not isinstance(expires_at, (int, float)):
            raise AuthError("login answer carries no token expiry", reason="protocol_error")
        try:
            expires_at = float(expires_at)
        except OverflowError:
            expires_at = math.nan
        if not math.isfinite(expires_at):
            # NaN compares false with every clock reading: never refreshed.
            raise AuthError("login answer field 'expires_at' is not a finite number",
                            reason="protocol_error")
        secret_bytes = None
        if isinstance(secret, str) and len(secret) == 64:
            try:
                secret_bytes = bytes.fromhex(secret)
            except ValueError:
                secret_bytes = None
        if secret_bytes is None:
            raise AuthError("login answer carries no usable wallet secret", reason="protocol_error")
        address = body.get("address")
        if address is not None and not self._is_this_wallet(address):
            # A token and a secret issued to another wallet (a gateway's
            # cache, a platform mixing its sessions up) are not this
            # wallet's: the secret would open another wallet's vault, and
            # what it submits would be another's.
            raise PlatformMismatchError(
                self._server_url,
                f"POST {urlsplit(http.join_url(self._server_url, '/auth/login')).path}",
                f"HTTP 200 with a token for another wallet ({_shown_text(address)!r}, not "
                f"{self._address!r})")
        self._token, self._expires_at, self._wallet_secret = token, expires_at, secret_bytes
        if self._registration_unconfirmed:
            # The platform logged in the wallet it registered without naming it.
            self._registration_unconfirmed = False
            self._registration_acknowledged = True
        self._token_refused = False
        self._token_taken = False
        self._taken_routes = set()
        self._taken_paths = set()
        self._logged_in_at = time.monotonic()

    def _renew(self) -> None:
        """A login made for a token asked for. The sync and the submissions
        that ask retry a request whose platform cannot be had now by its
        ConnectionError, so an unavailable platform is one here too."""
        try:
            self._login()
        except (PlatformUnavailableError, PlatformGatewayError, PlatformMismatchError) as exc:
            # An address that answered as the platform at the first login
            # and no longer does (a proxy's page in its place) is, to the
            # callers, a platform that cannot be had now.
            raise ConnectionError(str(exc)) from exc

    def _is_current(self, token: str) -> bool:
        return self._token is not None and hmac.compare_digest(self._token.encode(),
                                                               token.encode())

    def _refused(self, token: str, route: str | None = None, path: str | None = None) -> None:
        """The platform answered a request made with `token` with 401, on
        `route` (None: a route not told), at `path`."""
        with self._lock:
            if self._is_current(token):
                if self._of_one_item(route, path) and path not in self._taken_paths \
                        and route in self._taken_routes:
                    if path in self._refused_paths:
                        # Refused again where it was never taken while
                        # taken on the route's other items: the token holds.
                        return
                    if len(self._refused_paths) >= self._MOST_TAKEN_PATHS:
                        self._refused_paths.clear()
                    self._refused_paths.add(path)
                self._refused_after_taken = self._token_taken and (
                    route is None or route in self._taken_routes)
                if self._refused_after_taken:
                    # Refused where the platform took it: the login that gave
                    # it did its work, whatever route that login replaced a
                    # token for, and the one this refusal asks is made at
                    # once, the first of a new row.
                    self._refused_logins = 0
                    self._refused_login_at = None
                self._token_refused = True
                self._refused_route = route

    @staticmethod
    def _of_one_item(route, path) -> bool:
        return isinstance(route, str) and isinstance(path, str) and route.startswith("GET ") \
            and route.endswith("/*")

    # The most item paths kept for a token (some 100 bytes each, one a
    # submission polled): past it the set starts afresh, so that a long
    # search's memory does not grow with every submission it polled; a
    # refusal of a path not taken again since then asks no login, as one
    # never taken.
    _MOST_TAKEN_PATHS = 4096

    def _taken(self, token: str, route: str | None = None, path: str | None = None) -> None:
        """The platform answered a request made with `token` with a 2xx, on
        `route`: a login that replaced a token refused on that route did its
        work, and the row of such logins ends. A platform that refuses a
        token now and then then costs a login per refusal, with no pause
        before it; one that refuses every token on the sends, taking them
        on the era's sync, keeps its pause."""
        with self._lock:
            if not self._is_current(token):
                return
            if self._refused_route is None or route is None or route == self._refused_route:
                # Also when the token was refused meanwhile (a request sent
                # with it before the refusal, answered after): the platform
                # took it on the route of that refusal, so the login that
                # gave it did its work there, and the login the refusal asks
                # is no further one of the row.
                self._refused_logins = 0
                self._refused_login_at = None
            if not self._token_refused:
                self._token_taken = True
                self._taken_routes.add(route)
                if self._of_one_item(route, path):
                    if len(self._taken_paths) >= self._MOST_TAKEN_PATHS:
                        self._taken_paths.clear()
                    self._taken_paths.add(path)

    def refused_token_was_taken(self) -> bool:
        """Whether the token the platform refused last had been taken for a
        request before (a token taken, then refused), not refused at once."""
        with self._lock:
            return self._refused_after_taken

    # -- the surface

    def authenticate(self) -> bool:
        """Register (when asked to) and log in; True once the wallet is logged in."""
        with self._lock:
            if self._register_wallet and not self._registration_acknowledged:
                self._register()
            self._login()
            return True

    def get_token(self) -> str:
        """The current bearer token, renewed when it is about to expire."""
        with self._lock:
            if self._token is None:
                raise AuthError("Not authenticated", reason="not_authenticated")
            if self._token_refused:
                # The platform no longer takes this token (revoked, or expired
                # on its clock): only a new login gives a usable one.
                self._wait_before_renewing_refused()
                if self._token_refused and http.requests_ended_here():
                    # The pause was ended by the stop of the search whose
                    # thread this is: no login follows it.
                    raise http.RequestsEnded(
                        f"login at {_shown_url(self._server_url)!r}: not sent, the search "
                        f"stopped")
                if self._token_refused:
                    # Counted before it is made: a login the platform refuses
                    # too is one of the row.
                    self._refused_logins += 1
                    self._refused_login_at = time.monotonic()
                    self._renew()
                return self._token
            if (self._expires_at is not None
                    and time.time() >= self._expires_at - TOKEN_REFRESH_MARGIN_SECONDS
                    and (self._logged_in_at is None
                         or time.monotonic() - self._logged_in_at >= MIN_LOGIN_INTERVAL_SECONDS)):
                try:
                    self._renew()
                except ConnectionError:
                    # A token that is still valid serves until it expires.
                    if time.time() >= self._expires_at:
                        raise
            return self._token

    def _wait_before_renewing_refused(self) -> None:
        """Back off before a login that replaces a refused token, when logins
        made for that reason came in a row: 0 s after the first, then 1 s,
        2 s, 4 s ... up to 60 s after the one before. Waits with the lock
        released, so that a renewal made by another thread meanwhile serves
        this one too."""
        last = self._refused_login_at
        if last is None or time.monotonic() - last >= REFUSED_LOGIN_STREAK_SECONDS:
            self._refused_logins = 0
        if self._refused_logins == 0:
            return
        delay = min(MAX_REFUSED_LOGIN_BACKOFF_SECONDS,
                    REFUSED_LOGIN_BACKOFF_SECONDS * 2.0 ** (self._refused_logins - 1))
        remaining = last + delay - time.monotonic()
        if remaining <= 0:
            return
        depth = 0
        # The lock is re-entrant: give up every level this thread holds.
        while True:
            try:
                self._lock.release()
            except RuntimeError:
                break
            depth += 1
        try:
            # Cut short at interpreter exit: the login would not be sent.
            with _under_way("pause", f"login at {_shown_url(self._server_url)!r}", delay):
                http.pause_before_request(remaining)
        finally:
            for _ in range(depth):
                self._lock.acquire()

    def get_token_expiry(self) -> float | None:
        return self._expires_at

    def get_wallet_address(self) -> str:
        return self._address

    def get_wallet_secret(self) -> bytes:
        with self._lock:
            if self._wallet_secret is None:
                raise AuthError("Not authenticated", reason="not_authenticated")
            return self._wallet_secret


_active_lock = threading.Lock()
_active_auth_manager: AuthManager | None = None
# Every live manager, so that a token the platform refused reaches its owner.
_managers: "weakref.WeakSet[AuthManager]" = weakref.WeakSet()


def _token_refused(token, route=None, path=None) -> None:
    if not isinstance(token, str) or not token:
        return
    for manager in list(_managers):
        manager._refused(token, route, path)


http.add_token_refused_listener(_token_refused)


def _token_taken(token, route=None, path=None, _live=_managers) -> None:
    if not isinstance(token, str) or not token:
        return
    for manager in list(_live):
        manager._taken(token, route, path)


http.add_token_taken_listener(_token_taken)


def refused_token_was_taken() -> bool:
    """Whether the active manager's last refused token had been taken for a
    request before it was refused."""
    manager = _active_auth_manager
    return manager is not None and manager.refused_token_was_taken()


def _set_active_auth_manager(manager) -> None:
    """Make `manager` the one the rest of the package takes tokens from."""
    global _active_auth_manager
    with _active_lock:
        _active_auth_manager = manager


def get_token() -> str:
    """The active manager's bearer token."""
    manager = _active_auth_manager
    if manager is None:
        raise AuthError("Not authenticated", reason="not_authenticated")
    return manager.get_token()
