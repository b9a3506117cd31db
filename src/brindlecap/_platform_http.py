"""The one HTTP exchange the platform layers (auth, sync, submit) share.

Every request goes to one URL built from the configured server address; a
bearer token is only attached after the transport rule has accepted that
exact URL, at the moment of sending. Redirects are never followed: an answer
in the 3xx range comes back to the caller like any other status, so a token
can never travel on to an address the agent did not configure.

An interim answer (any 1xx but 101: 100 Continue, 102 Processing, 103 Early
Hints, and those not yet named) is never taken for the answer: it is read
past, up to the final answer, on every request. A 101 Switching Protocols is
no answer either: no request here asks for an upgrade, so a server that
switches is at fault, and the request fails as one that got no answer.

Every request asks for its answer uncoded (`Accept-Encoding: identity`). A
body that comes gzip- or deflate-coded all the same is decoded, to no more
than the bytes the answer may have; one in any other coding cannot be read
and is no answer (`UnreadableAnswer`, naming the coding).

Besides the timeout of each socket operation, every request has a total
deadline: a server that trickles its answer a byte at a time would otherwise
hold the caller for as long as it likes. When it passes, the connection is
shut down under the reader and `DeadlineExceeded` names the endpoint. One
thread of the module watches every request's deadline.
"""

from __future__ import annotations

import contextlib
import datetime
import email.utils
import errno
import heapq
import http.client
import json
import logging
import math
import os
import re
import socket
import ssl
import threading
import time
import weakref
import zlib
from dataclasses import dataclass, field
from typing import Any
from urllib.parse import urlsplit

from brindlecap._platform_json import compact_body, plain_loads

__all__ = ["DeadlineExceeded", "HttpAnswer", "OversizedAnswer", "TlsHandshakeFailed", "TransportError",
           "UnreadableAnswer", "add_token_refused_listener", "add_token_taken_listener", "content_codings", "deadline_setting", "join_url", "open_request",
           "read_chunks", "redirect_location", "redirect_words", "request", "retry_after_seconds"]

logger = logging.getLogger(__name__)

_MAX_JSON_BODY = 64 * 1024 * 1024
_READ_CHUNK = 64 * 1024


class TransportError(ConnectionError):
    """No complete answer came back (refused, reset, timed out, cut short)."""


class DeadlineExceeded(TransportError):
    """The whole exchange took longer than its total deadline."""


class RequestsEnded(DeadlineExceeded):
    """The request was ended, unsent or unanswered, because the search whose
    thread made it stopped."""


class TlsHandshakeFailed(TransportError):
    """A server accepted the connection, but the TLS handshake with it
    failed: a plain-HTTP server at an https:// address, or a certificate
    this machine does not trust. `reason` is the TLS library's own words,
    `certificate` true when it refused the server's certificate."""

    def __init__(self, message: str, reason: str, certificate: bool):
        super().__init__(message)
        self.reason = reason
        self.certificate = certificate


# The total deadline of one platform request (login, /eras, submissions,
# the sync's manifest and state), and of one file download of the sync.
REQUEST_DEADLINE_SETTING = "BRINDLECAP_REQUEST_DEADLINE_SECONDS"
DEFAULT_REQUEST_DEADLINE_SECONDS = 120.0


def deadline_setting(name: str, default: float) -> float:
    """The positive number of seconds in the environment variable `name`,
    or `default` when it is unset; anything else is refused by name."""
    raw = os.environ.get(name)
    if raw is None or not raw.strip():
        return default
    try:
        value = float(raw)
    except ValueError:
        value = math.nan
    if not (math.isfinite(value) and value > 0):
        raise ValueError(f"{name} must be a positive number of seconds, got {raw!r}")
    return value


class _DeadlineLoop:
    """The one thread that ends every request whose total deadline passed.

    A request registers its watchdog here instead of starting a timer
    thread of its own (a search sends dozens of requests a second). The
    thread sleeps until the earliest deadline, or until a nearer one is
    registered; a cancelled watchdog stays in the heap until it reaches the
    top or the heap is rebuilt, so cancelling is one flag."""

    def __init__(self):
        self._reset()

    def _reset(self) -> None:
        self._cond = threading.Condition(threading.Lock())
        self._heap: list = []
        self._serial = 0
        self._cancelled = 0
        self._thread: threading.Thread | None = None
        # Set by end_all(): the interpreter is exiting, and a request begun
        # after that (by a thread that had not yet seen its stop) is ended
        # before it is sent, as those under way were.
        self._ending = False
        # The threads whose requests end_for() ended (a stopped search's):
        # each request they begin is ended before it is sent, and each pause
        # they take before one ends at once. Held weakly: a thread's object
        # goes with the thread.
        self._ended_threads: "weakref.WeakSet[threading.Thread]" = weakref.WeakSet()

    def _ended_here(self) -> bool:
        """Under the lock: whether the calling thread's requests are ended."""
        return self._ending or threading.current_thread() in self._ended_threads

    def add(self, watchdog: "_Watchdog") -> None:
        with self._cond:
            if self._ended_here():
                watchdog.ended_early = True
                watchdog.stopped = not self._ending
                watchdog.expire()
                return
            self._serial += 1
            heapq.heappush(self._heap, (watchdog.ends, self._serial, watchdog))
            if self._thread is None or not self._thread.is_alive():
                self._thread = threading.Thread(target=self._run, name="brindlecap-http-deadline",
                                                daemon=True)
                self._thread.start()
            elif self._heap[0][2] is watchdog:
                self._cond.notify()

    def cancel(self, watchdog: "_Watchdog") -> None:
        with self._cond:
            if watchdog.done:
                return
            watchdog.done = True
            watchdog._conn = None  # the heap may hold the watchdog a while yet
            self._cancelled += 1
            # Cancelled entries are mostly far from the top (deadlines are long,
            # answers quick): drop them once they are half the heap.
            if self._cancelled > 64 and 2 * self._cancelled > len(self._heap):
                self._heap = [e for e in self._heap if not e[2].done]
                heapq.heapify(self._heap)
                self._cancelled = 0

    def pause(self, seconds: float) -> bool:
        """Waits `seconds`, or until end_all() has been called; True when it
        has."""
        end = time.monotonic() + seconds
        with self._cond:
            while not self._ended_here():
                left = end - time.monotonic()
                if left <= 0:
                    break
                self._cond.wait(left)
            return self._ended_here()

    def end_for(self, threads, under_way: bool) -> int:
        """Ends the requests of `threads` from now on: each they begin is
        ended before it is sent, each pause they take before one ends at
        once, and with `under_way` those they have under way now end as
        their deadlines would. Returns how many were under way."""
        with self._cond:
            for thread in threads:
                self._ended_threads.add(thread)
            self._cond.notify_all()
            if not under_way:
                return 0
            ended = 0
            for _, _, watchdog in self._heap:
                if not watchdog.done and watchdog.thread in self._ended_threads:
                    watchdog.ended_early = watchdog.stopped = True
                    watchdog.expire()
                    ended += 1
            return ended

    def resume_for(self, thread) -> None:
        """`thread` sends again (a thread taken back for a new user)."""
        with self._cond:
            self._ended_threads.discard(thread)

    def end_all(self) -> int:
        """Ends every request under way now, as its deadline would, and
        every one begun from now on, and every pause before one."""
        with self._cond:
            self._ending = True
            self._cond.notify_all()
            ended = 0
            for _, _, watchdog in self._heap:
                if not watchdog.done:
                    watchdog.ended_early = True
                    watchdog.expire()
                    ended += 1
            self._heap = []
            self._cancelled = 0
            return ended

    def _run(self) -> None:
        with self._cond:
            while True:
                while self._heap and self._heap[0][2].done:
                    heapq.heappop(self._heap)
                    self._cancelled = max(0, self._cancelled - 1)
                if not self._heap:
                    self._cond.wait()
                    continue
                wait = self._heap[0][0] - time.monotonic()
                if wait > 0:
                    self._cond.wait(wait)
                    continue
                _, _, watchdog = heapq.heappop(self._heap)
                # A shutdown of a socket does not block.
                watchdog.expire()


_deadlines = _DeadlineLoop()
# A child made by fork has no deadline thread, and the lock may have been
# held by another thread of the parent.
os.register_at_fork(after_in_child=_deadlines._reset)


def end_requests_in_flight() -> int:
    """Ends the requests under way (their sockets shut down, each failing as
    at its deadline, with an error that says so), and any begun after it,
    before it is sent; returns how many were under way. For the exit
    handlers: once the
    interpreter exits, only daemon threads can still be waiting on an
    answer, and one left waiting past its thread's join is still in its
    request when the interpreter finalises, holding what its frames hold
    (the search, the sync manager) for good."""
    return _deadlines.end_all()


def end_requests_of(threads, under_way: bool = False) -> int:
    """Ends the requests of `threads` (a search's, as it stops): none they
    begin from now on is sent, their pauses before one end at once, and with
    `under_way` the ones they have under way end now, as their deadlines
    would, each with an error that says so. Returns how many were under
    way."""
    return _deadlines.end_for(list(threads), under_way)


def resume_requests_of(thread) -> None:
    """`thread`, whose requests end_requests_of() ended, sends again: a
    thread that a new user takes back (the sync manager's era thread)."""
    _deadlines.resume_for(thread)


def requests_ended_here() -> bool:
    """Whether the calling thread's requests are ended (its search stopped,
    or the interpreter exits): what it would send is never sent."""
    with _deadlines._cond:
        return _deadlines._ended_here()


def pause_before_request(seconds: float) -> bool:
    """A back-off of `seconds` before a request (a login after a refused
    token), cut short once end_requests_in_flight() has been called, or
    end_requests_of() for the calling thread: the request it waits for would
    be ended before it is sent, and a thread still asleep here when the
    interpreter finalises holds what its frames hold for good. True when it
    was cut short."""
    return _deadlines.pause(seconds)


class _Watchdog:
    """Shuts the connection's socket down once the deadline has passed, so
    that a read blocked on it (or one trickled a byte at a time) ends."""

    def __init__(self, conn, seconds: float, what: str, setting: str = REQUEST_DEADLINE_SETTING):
        self._setting = setting
        self._fired = False
        self.ended_early = False  # ended before its deadline (end_requests_in_flight)
        self.stopped = False  # ended so by its thread's search stopping (end_requests_of)
        self.thread = threading.current_thread()
        self.done = False
        self.ends = time.monotonic() + seconds
        self._conn = conn
        self._seconds = seconds
        self._what = what
        _deadlines.add(self)

    @property
    def expired(self) -> bool:
        # By the clock too: a socket operation whose own timeout ends with the
        # deadline (the timeout is never longer) may fail just before the
        # deadline thread comes to it, and that failure is the deadline's.
        return self._fired or time.monotonic() >= self.ends

    def expire(self) -> None:
        """Called by the deadline thread, with its lock held."""
        if self.done:
            return
        self.done = True
        self._fired = True
        conn, self._conn = self._conn, None
        sock = None if conn is None else conn.deadline_sock
        if sock is not None:
            with contextlib.suppress(OSError):
                sock.shutdown(socket.SHUT_RDWR)

    def cancel(self) -> None:
        if not self.done:
            _deadlines.cancel(self)

    def error(self) -> DeadlineExceeded:
        if self.ended_early and self.stopped:
            return RequestsEnded(f"{self._what}: ended unanswered as the search stopped")
        if self.ended_early:
            return DeadlineExceeded(f"{self._what}: ended unanswered as the interpreter exits")
        return DeadlineExceeded(f"{self._what}: no complete answer within {self._seconds:g} s, "
                                f"the request's total deadline ({self._setting})")

    def check(self) -> None:
        if self.expired:
            raise self.error()


# How many interim answers one request reads past before it gives up on the
# server (each is bounded by the socket timeout, all by the total deadline).
_MOST_INTERIM_ANSWERS = 100
_MAX_INTERIM_LINE = 65536
_MAX_INTERIM_HEADERS = 100


class _NoAnswer(http.client.HTTPException):
    """What the server sent in place of an answer is none (endless interim
    answers, a protocol switch nobody asked for)."""


class _FinalResponse(http.client.HTTPResponse):
    """A response whose status is the final answer's: every interim answer
    before it is read past, its headers with it (the library itself only
    reads past 100 Continue). A 101 Switching Protocols is no answer: no
    request here asks for an upgrade, and what follows it is no longer this
    protocol."""

    # Read on the search's threads outside every template step: the bounds
    # are bound to these methods as the module loads (positional defaults), so
    # that a step rebinding the module's names changes nothing they read; so
    # are those of the functions below that a search's requests run.
    def _read_status(self, _most=_MOST_INTERIM_ANSWERS):
        for _ in range(_most + 1):
            version, status, reason = super()._read_status()
            if status == 101:
                raise _NoAnswer("the server answered 101 Switching Protocols to a request "
                                "that asked no upgrade")
            if not 100 <= status < 200:
                return version, status, reason
            self._skip_interim_headers()
        raise _NoAnswer(f"more than {_most} interim answers before the final one")

    def _skip_interim_headers(self, _most=_MAX_INTERIM_HEADERS, _longest=_MAX_INTERIM_LINE) -> None:
        for _ in range(_most + 1):
            line = self.fp.readline(_longest + 1)
            if len(line) > _longest:
                raise http.client.LineTooLong("interim answer's header line")
            if line in (b"\r\n", b"\n", b""):
                return
        raise http.client.HTTPException(
            f"an interim answer with more than {_most} headers")


class _Deadlined:
    """A connection whose close by its owner also ends its deadline's
    watchdog. The socket is kept for the watchdog: with "Connection: close"
    the library closes the connection as soon as the head is read, while the
    body is still read through the socket's file."""

    watchdog: _Watchdog | None = None
    deadline_sock = None
    reading_head = False
    response_class = _FinalResponse

    def connect(self):
        super().connect()
        self.deadline_sock = self.sock

    def close(self):
        if self.watchdog is not None and not self.reading_head:
            self.watchdog.cancel()
        super().close()


class _HTTPConnection(_Deadlined, http.client.HTTPConnection):
    pass


class _HTTPSConnection(_Deadlined, http.client.HTTPSConnection):
    # Set when the TLS layer refused the exchange while connecting: the TCP
    # connection was made, so a server answered, and the handshake failed.
    handshake_failed = False

    def connect(self):
        try:
            super().connect()
        except ssl.SSLError:
            self.handshake_failed = True
            raise


# Told the bearer token of every request the platform answered with 401: the
# token was revoked or has expired on the platform's side, whatever its
# expiry says here, so its owner must log in afresh instead of sending it
# again. The authentication layer listens (see brindlecap.auth).
_token_refused_listeners: list = []


def add_token_refused_listener(listener) -> None:
    """Call `listener(token, route, path)` whenever a request made with
    `token` is refused with HTTP 401 (`route`: see `route_of`; `path` the
    request's own)."""
    if listener not in _token_refused_listeners:
        _token_refused_listeners.append(listener)


def route_of(method: str, path: str) -> str:
    """The route a request takes, as a token's refusal and its taking are
    told apart by it: a GET of one item ("/signals/<id>", "/sync/state") is
    its collection's route ("GET /signals/*"), any other request its path.
    A token the platform takes on one route (the era's sync) may be one it
    refuses on another (the sends): only a taking on the route of the
    refusal says the login that gave the token did its work there."""
    head, sep, _last = path.rstrip("/").rpartition("/")
    if method == "GET" and sep and head:
        return f"GET {head}/*"
    return f"{method} {path}"


def _token_refused(token: str, route: str | None = None, path: str | None = None) -> None:
    for listener in list(_token_refused_listeners):
        try:
            listener(token, route, path)
        except Exception:  # noqa: BLE001 - a listener must not turn an answer into a failure
            logger.warning("token-refused listener %r failed", listener, exc_info=True)


# Told the bearer token of every request the platform answered with a 2xx:
# the platform took the token. A login made to replace a refused token has
# then done its work, whatever a later refusal says (see brindlecap.auth).
_token_taken_listeners: list = []


def add_token_taken_listener(listener, _listeners=_token_taken_listeners) -> None:
    """Call `listener(token, route, path)` whenever a request made with
    `token` is answered with a 2xx (`route`: see `route_of`; `path` the
    request's own)."""
    if listener not in _listeners:
        _listeners.append(listener)


# The list as the module made it: this runs at every answer, on the search's
# threads, and a template may rebind the module's names.
def _token_taken(token: str, route: str | None = None, path: str | None = None,
                 _listeners=_token_taken_listeners) -> None:
    for listener in list(_listeners):
        try:
            listener(token, route, path)
        except Exception:  # noqa: BLE001 - a listener must not turn an answer into a failure
            logger.warning("token-taken listener %r failed", listener, exc_info=True)


@dataclass
class HttpAnswer:
    status: int
    headers: dict = field(default_factory=dict)
    body: bytes = b""

    def json(self) -> Any:
        """The body decoded as JSON, or None when it is not JSON (nested
        too deeply to decode counts as not JSON)."""
        plain = plain_loads(self.body)
        if plain is not None:
            return plain[0]
        try:
            return json.loads(self.body.decode("utf-8"))
        except (UnicodeDecodeError, ValueError, RecursionError):
            return None


# The longest wait an answer's Retry-After is read as (a day): past it the
# value is no wait anyone means, and the callers bound their waits far below.
_LONGEST_RETRY_AFTER = 86400.0


def retry_after_seconds(headers, now: float | None = None) -> float | None:
    """The wait an answer's `Retry-After` header asks for, in seconds: its
    delay-seconds, or the time until its HTTP date (measured from the
    answer's own `Date` when it has one, so that a clock of the agent's
    that is off does not lengthen or shorten the wait, else from `now` or
    the clock). A date already past is 0. None when the header is absent or
    reads as neither. `headers` maps lower-case names to values."""
    value = headers.get("retry-after") if headers else None
    if not isinstance(value, str) or not value.strip():
        return None
    value = value.strip()
    try:
        seconds = float(value)
    except ValueError:
        seconds = None
    if seconds is not None:
        if not math.isfinite(seconds) or seconds < 0:
            return None if math.isnan(seconds) or seconds < 0 else _LONGEST_RETRY_AFTER
        return min(seconds, _LONGEST_RETRY_AFTER)
    when = _http_date_timestamp(value)
    if when is None:
        return None
    sent = headers.get("date")
    base = _http_date_timestamp(sent) if isinstance(sent, str) else None
    if base is None:
        base = time.time() if now is None else now
    return min(max(0.0, when - base), _LONGEST_RETRY_AFTER)


# The most of a redirect's Location a line quotes.
_SHOWN_LOCATION_CHARS = 120


def redirect_location(status, headers) -> str | None:
    """The address a redirect answer (a 3xx) names in its `Location`, as it
    came; None for any other status, or a redirect that names none. Nothing
    here follows it: the token of the request stays with the address it was
    sent to. `headers` maps lower-case names to values."""
    if type(status) is not int or not 300 <= status < 400 or not isinstance(headers, dict):
        return None
    location = headers.get("location")
    return location if isinstance(location, str) and location else None


def _same_target(location: str, sent_to: str) -> bool:
    """Whether a Location names the URL a request was sent to (itself, or
    its path alone on the same address)."""
    sent = urlsplit(sent_to)
    there = urlsplit(location)
    if not there.scheme and not there.netloc:
        return (there.path or "/") == (sent.path or "/") and there.query == sent.query
    return (there.scheme.lower(), there.netloc.lower(), there.path or "/", there.query) == \
        (sent.scheme.lower(), sent.netloc.lower(), sent.path or "/", sent.query)


def redirect_words(status, headers, sent_to=None, _most=_SHOWN_LOCATION_CHARS) -> str | None:
    """What a redirect answer (a 3xx) was, for the line of the path it held
    back: "HTTP 302 redirecting to 'http://portal.example/login', which the
    agent does not follow: check server_url". A redirect is never the
    platform's answer: most often `server_url` points at a portal or an old
    address, and the line names where it was sent. None for any other
    status. The Location is quoted as Python writes a text (a control
    character or a lone surrogate escaped), its first `_most` characters.
    A 307 or 308 to the very URL the request was sent to (`sent_to`) is a
    balancer's "send it again", and said so."""
    if type(status) is not int or not 300 <= status < 400:
        return None
    location = redirect_location(status, headers)
    if status in (307, 308) and location is not None and sent_to is not None \
            and _same_target(location, sent_to):
        # A balancer's "send it again": the very request, to the very
        # address. Nothing is wrong with server_url.
        return (f"HTTP {status} to the very URL it was sent to (a balancer's \"send it "
                f"again\"), which the agent sends again itself after its pause")
    if location is None:
        where = " (a redirect without a Location)"
    elif len(location) > _most:
        where = f" redirecting to {location[:_most]!r}..."
    else:
        where = f" redirecting to {location!r}"
    return f"HTTP {status}{where}, which the agent does not follow: check server_url"


# The asctime form of an HTTP date: "Sun Nov  6 08:49:37 1994".
_ASCTIME_DATE = re.compile(r"[A-Z][a-z]{2} [A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d \d{4}\Z")


def _http_date_timestamp(text: str) -> float | None:
    """The time an HTTP date names, in any of its three forms ("Sun, 06 Nov
    1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6
    08:49:37 1994"), or None when the text is none of them. An HTTP date is
    always in GMT: the asctime form, which names no zone, is read as GMT; a
    date of the other forms without its zone is no HTTP date."""
    try:
        when = email.utils.parsedate_to_datetime(text)
    except (TypeError, ValueError, IndexError, OverflowError):
        return None
    if when is None:
        return None
    if when.tzinfo is None:
        if not _ASCTIME_DATE.match(text.strip()):
            return None
        when = when.replace(tzinfo=datetime.timezone.utc)
    try:
        return when.timestamp()
    except (OverflowError, ValueError, OSError):
        return None


def join_url(base_url: str, path: str) -> str:
    return str(base_url).rstrip("/") + path


def check_transport(url: str) -> None:
    """Refuse (ValueError) a URL that a bearer token or secret may not travel to."""
    from brindlecap._channelshield import validate_bearer_transport_url

    validate_bearer_transport_url(url)


# What a request reads of its URL, by the URL's text: (path, scheme in lower
# case, host name, port, request target, the split URL). A search sends every
# submission to one URL and polls each submission's a few times. An entry is
# a pure function of the text; one whose port cannot be read is never kept
# (the port is read again, and refused again, when the connection is made).
# The cache is _address's own, which no module name reaches.
_MAX_ADDRESSES = 256
_NO_PORT = object()


def _address(url: str, _addresses={}, _most=_MAX_ADDRESSES, _no_port=_NO_PORT) -> tuple:
    found = _addresses.get(url) if type(url) is str else None
    if found is not None:
        return found
    parts = urlsplit(url)
    target = parts.path or "/"
    if parts.query:
        target += "?" + parts.query
    try:
        port = parts.port
    except ValueError:
        port = _no_port
    found = (parts.path, parts.scheme.lower(), parts.hostname, port, target, parts)
    if port is not _no_port and type(url) is str:
        if len(_addresses) >= _most:
            _addresses.clear()
        _addresses[url] = found
    return found


_tls_context_made = None
_tls_context_lock = threading.Lock()


def _tls_context() -> ssl.SSLContext:
    """The verifying client context of every HTTPS request.

    Made once: reading the system's certificate store costs tens of
    milliseconds of processor time, and a search makes a request for every
    submission and status poll. A context is safe to share between threads;
    nothing here changes it after it is made."""
    global _tls_context_made
    context = _tls_context_made
    if context is None:
        with _tls_context_lock:
            if _tls_context_made is None:
                _tls_context_made = ssl.create_default_context()
            context = _tls_context_made
    return context


def _connection(address: tuple, timeout: float):
    _, scheme, hostname, port, target, parts = address
    if scheme not in ("http", "https") or not hostname:
        raise ValueError(f"unsupported server address scheme {scheme!r}; use http or https")
    if port is _NO_PORT:
        port = parts.port  # raises the parser's error
    if scheme == "https":
        conn = _HTTPSConnection(hostname, port, timeout=timeout, context=_tls_context())
    else:
        conn = _HTTPConnection(hostname, port, timeout=timeout)
    return conn, target


# json.dumps(body, allow_nan=False, separators=(",", ":")) with its encoder
# made once (a search sends a body per submission); it keeps no state.
_BODY_ENCODER = json.JSONEncoder(allow_nan=False, separators=(",", ":"))


def _body_bytes(value) -> bytes:
    """The UTF-8 of `_BODY_ENCODER.encode(value)`: written natively for a
    plain value, by the encoder (with its errors) for any other."""
    body = compact_body(value)
    if body is None:
        body = _BODY_ENCODER.encode(value).encode("utf-8")
    return body


def shown_address(url: str) -> str:
    """The server part of `url` for a message (scheme, host and port), without
    the user information an address may carry."""
    parts = urlsplit(url)
    host = parts.netloc.rpartition("@")[2]
    return f"{parts.scheme}://{host}" if parts.scheme and host else url.rpartition("@")[2]


# The errors of a connection that was never made: nothing answers at the
# address, whatever the request.
_NOT_REACHED_ERRNOS = frozenset(getattr(errno, name) for name in
                                ("ENETUNREACH", "EHOSTUNREACH", "EHOSTDOWN", "ENETDOWN")
                                if hasattr(errno, name))


def failure_words(exc: BaseException, timeout: float) -> tuple:
    """(what became of a request that got no answer, in words; whether the
    address was reached at all)."""
    if isinstance(exc, ConnectionRefusedError):
        return "the connection was refused", False
    if isinstance(exc, socket.gaierror):
        return f"its host name does not resolve ({exc.strerror or exc})", False
    if isinstance(exc, OSError) and exc.errno in _NOT_REACHED_ERRNOS:
        return f"its host cannot be reached ({exc.strerror or exc})", False
    if isinstance(exc, (TimeoutError, socket.timeout)):
        return f"no answer came within {timeout:g} s (timed out)", True
    if isinstance(exc, ConnectionResetError):
        return "the connection was reset before an answer came", True
    if isinstance(exc, ConnectionAbortedError):
        return "the connection was aborted before an answer came", True
    if isinstance(exc, http.client.RemoteDisconnected):
        return "the connection was closed before an answer came", True
    return f"{exc!r}", True


def unreachable_advice() -> str:
    """What the unreachable-platform message of register() tells the caller
    to do (the onboarding module's words; a process that registers on
    another's behalf names its own way of giving the address)."""
    import sys

    advice = getattr(sys.modules.get("brindlecap.joinflow"), "_UNREACHABLE_ADVICE", None)
    return advice if isinstance(advice, str) and advice else \
        "if the platform runs elsewhere, call configure(server_url=...) first."


def _request_deadline(_setting=REQUEST_DEADLINE_SETTING, _default=DEFAULT_REQUEST_DEADLINE_SECONDS) -> tuple:
    """The request deadline's setting and its default, as the module loaded."""
    return _setting, _default


def open_request(method: str, url: str, *, token: str | None = None, json_body: Any = None,
                 headers: dict | None = None, timeout: float = 30.0,
                 deadline: float | None = None, deadline_setting_name: str | None = None):
    """Send one request and return (connection, response) with the body unread.

    `timeout` bounds each socket operation, `deadline` (seconds; by default
    the request deadline setting) the whole exchange, the body included;
    `deadline_setting_name` is the setting a missed deadline names (the one
    that chose `deadline`; by default the request deadline's). The
    caller reads the body (with `read_chunks`) and closes the connection. A
    refusal of the transport rule is a ``ValueError`` and nothing is sent;
    failures to connect or to read the answer's head raise ``TransportError``.
    """
    if deadline is None:
        deadline = deadline_setting(*_request_deadline())
    # Asked uncoded: a server may otherwise choose any coding.
    send_headers = {"Accept": "application/json", "Accept-Encoding": "identity",
                    "Connection": "close"}
    if headers:
        send_headers.update(headers)
    if token is not None:
        # Checked here, per request, on the exact URL: a server address changed
        # after the client was built is judged again before the token leaves.
        check_transport(url)
        send_headers["Authorization"] = f"Bearer {token}"
    payload = None
    if json_body is not None:
        payload = _body_bytes(json_body)
        send_headers["Content-Type"] = "application/json"
    address = _address(url)
    what = f"{method} {address[0]}"
    conn, target = _connection(address, min(timeout, deadline))
    conn.watchdog = watchdog = _Watchdog(conn, deadline, f"{what} at {shown_address(url)!r}",
                                         deadline_setting_name or _request_deadline()[0])
    try:
        # Nothing is sent once the requests have been ended for the exit.
        watchdog.check()
        conn.request(method, target, body=payload, headers=send_headers)
        conn.reading_head = True
        try:
            response = conn.getresponse()
        finally:
            conn.reading_head = False
        watchdog.check()
    except (OSError, http.client.HTTPException) as exc:
        conn.close()
        if watchdog.expired:
            raise watchdog.error() from exc
        if isinstance(exc, _NoAnswer):
            raise TransportError(f"{what} got no answer: {exc}") from exc
        if getattr(conn, "handshake_failed", False):
            certificate = isinstance(exc, ssl.SSLCertVerificationError)
            reason = (getattr(exc, "verify_message", None) if certificate else None) \
                or getattr(exc, "strerror", None) or str(exc)
            # The library's words without the place in its source it names.
            reason = re.sub(r"\s*\(_ssl\.c:\d+\)$", "", str(reason))
            raise TlsHandshakeFailed(f"{what} failed: the TLS handshake failed ({reason})",
                                     reason, certificate) from exc
        words, reached = failure_words(exc, min(timeout, deadline))
        error = TransportError(f"{what} at {shown_address(url)!r} failed: {words}"
                               + ("" if reached else f"; check server_url: {unreachable_advice()}"))
        # Whether the address answered at all: a connection refused, a name
        # that does not resolve, a network that cannot be reached say that
        # nothing listens there (the platform is down, or the address is
        # stale), whatever was asked of it.
        error.reached = reached
        raise error from exc
    response.watchdog = watchdog
    response.what = what
    if token is not None and response.status == 401:
        _token_refused(token, route_of(method, address[0]), path=address[0])
    elif token is not None and 200 <= response.status < 300:
        _token_taken(token, route_of(method, address[0]), path=address[0])
    return conn, response


class OversizedAnswer(TransportError):
    """More bytes arrived than the answer may have."""


class UnreadableAnswer(TransportError):
    """The answer's body came in a content coding the agent cannot read, or
    its coded bytes do not decode: no answer was had."""


# The codings a body is decoded from (gzip's old name too), and the window
# bits zlib reads each with; deflate is chosen by its first two bytes, as
# servers send it zlib-wrapped or raw.
_GZIP_WBITS = 16 + zlib.MAX_WBITS
_DECODED_CODINGS = frozenset({"gzip", "x-gzip", "deflate"})


def content_codings(response) -> list:
    """The content codings of an answer's body, in the order they were
    applied, in lower case, without "identity"."""
    values = response.msg.get_all("Content-Encoding") or ()
    codings = (c.strip().lower() for value in values for c in str(value).split(","))
    return [c for c in codings if c and c != "identity"]


class _Inflater:
    """Undoes the one gzip or deflate coding of a body as its bytes arrive,
    giving no more than `limit` decoded bytes in all (a small coded body can
    stand for any number of bytes): `OversizedAnswer` past them."""

    def __init__(self, coding: str, limit: int, what: str, _gzip_wbits=_GZIP_WBITS):
        self._coding, self._limit, self._what = coding, limit, what
        self._gzip = coding != "deflate"
        self._gzip_wbits = _gzip_wbits
        self._z = None
        self._head = b""
        self._out = 0

    def feed(self, data: bytes) -> bytes:
        if self._z is None:
            data = self._head + data
            if not self._gzip and len(data) < 2:
                self._head = data
                return b""
            self._head = b""
            self._z = zlib.decompressobj(self._gzip_wbits if self._gzip
                                         else self._deflate_wbits(data))
        out = []
        try:
            while data:
                if self._z.eof:
                    # Another gzip member may follow the first; after a deflate
                    # stream's end nothing of the body may.
                    if not self._gzip:
                        raise UnreadableAnswer(f"{self._what}: bytes after the end of its "
                                               f"{self._coding!r} body")
                    self._z = zlib.decompressobj(self._gzip_wbits)
                piece = self._z.decompress(data, self._limit - self._out + 1)
                self._out += len(piece)
                if self._out > self._limit:
                    raise OversizedAnswer(f"{self._what}: its {self._coding!r} body decodes to "
                                          f"more than {self._limit} bytes")
                out.append(piece)
                data = self._z.unused_data if self._z.eof else self._z.unconsumed_tail
        except zlib.error as exc:
            raise UnreadableAnswer(f"{self._what}: its {self._coding!r} body does not decode "
                                   f"({exc})") from exc
        return b"".join(out)

    @staticmethod
    def _deflate_wbits(first: bytes) -> int:
        wrapped = first[0] & 0x0F == 8 and (first[0] << 8 | first[1]) % 31 == 0
        return zlib.MAX_WBITS if wrapped else -zlib.MAX_WBITS

    def finish(self) -> None:
        if self._z is None and not self._head:
            return  # no body at all
        if self._z is None or not self._z.eof:
            raise TransportError(f"{self._what}: its {self._coding!r} body was cut short")


def _inflater(response, limit: int, _decoded=_DECODED_CODINGS) -> "_Inflater | None":
    """The decoder of the answer's coded body, None for an uncoded one;
    `UnreadableAnswer` naming a coding that cannot be read."""
    codings = content_codings(response)
    if not codings:
        return None
    what = f"{getattr(response, 'what', 'a request')}: the answer (HTTP {response.status})"
    if len(codings) == 1 and codings[0] in _decoded:
        return _Inflater(codings[0], limit, what)
    named = ", ".join(codings)
    raise UnreadableAnswer(f"{what} came in content coding {named!r}, which the agent cannot "
                           f"read (it asks for none, and decodes gzip or deflate)")


def read_chunks(response, limit: int, chunk_size: int = _READ_CHUNK):
    """Yield the body in bounded pieces (the server does not choose how much
    we allocate), decoded from gzip or deflate when it came so coded;
    `OversizedAnswer` past `limit` bytes (decoded), `UnreadableAnswer` for a
    body in a coding that cannot be read or that does not decode,
    `TransportError` when the body ends before its declared length."""
    watchdog = getattr(response, "watchdog", None)
    # Made at the first bytes: an empty body has no coding to read.
    inflater, started = None, False
    # The coded bytes are bounded too: deflate's stored blocks add a few
    # bytes in each 64 KiB, and empty blocks stand for nothing at all.
    raw_limit = limit
    received = 0
    while True:
        try:
            chunk = response.read(chunk_size)
        except (OSError, http.client.HTTPException) as exc:
            if watchdog is not None and watchdog.expired:
                raise watchdog.error() from exc
            raise
        if watchdog is not None:
            # A body cut by the deadline can look complete when its length
            # was never declared.
            watchdog.check()
        if not chunk:
            break
        if not started:
            started = True
            inflater = _inflater(response, limit)
            if inflater is not None:
                raw_limit = limit + limit // 64 + 1024
        received += len(chunk)
        if received > raw_limit:
            raise OversizedAnswer(f"answer exceeds {limit} bytes")
        if inflater is not None:
            chunk = inflater.feed(chunk)
            if not chunk:
                continue
        yield chunk
    if response.length:
        raise TransportError(f"answer cut short after {received} bytes")
    if inflater is not None:
        inflater.finish()


def request(method: str, url: str, *, token: str | None = None, json_body: Any = None,
            headers: dict | None = None, timeout: float = 30.0,
            max_body: int = _MAX_JSON_BODY, deadline: float | None = None,
            deadline_setting_name: str | None = None) -> HttpAnswer:
    """One request with the whole answer read (at most `max_body` bytes),
    within `deadline` seconds in all (see `open_request`)."""
    conn, response = open_request(method, url, token=token, json_body=json_body,
                                  headers=headers, timeout=timeout, deadline=deadline,
                                  deadline_setting_name=deadline_setting_name)
    try:
        length = response.getheader("Content-Length")
        if length is not None and length.isdigit() and int(length) > max_body:
            raise TransportError(f"{method} {urlsplit(url).path}: answer of {length} bytes "
                                 f"exceeds the limit of {max_body}")
        body = b"".join(read_chunks(response, max_body))
        headers = {k.lower(): v for k, v in response.getheaders()}
        if body and headers.pop("content-encoding", None) is not None:
            # What the caller holds is the decoded body: the coded one's
            # headers would describe another.
            if "content-length" in headers:
                headers["content-length"] = str(len(body))
        return HttpAnswer(response.status, headers, body)
    except TransportError:
        raise
    except (OSError, http.client.HTTPException) as exc:
        raise TransportError(f"{method} {urlsplit(url).path}: "
                             f"{_body_failure_words(exc, response.status, timeout)}") from exc
    finally:
        conn.close()


def _body_failure_words(exc: BaseException, status: int, timeout: float) -> str:
    """What went wrong while an answer's body was read, in plain words: its
    head came (`status`), its body did not whole."""
    if isinstance(exc, http.client.IncompleteRead):
        return (f"the answer (HTTP {status}) was cut short in its body: the connection ended "
                f"before the rest of it came")
    if isinstance(exc, (TimeoutError, socket.timeout)):
        return (f"the answer (HTTP {status}) went silent after its head: no more of its body "
                f"came within {timeout:g} s")
    if isinstance(exc, ConnectionResetError):
        return f"the connection was reset while the answer's body (HTTP {status}) was read"
    return f"the answer's body (HTTP {status}) could not be read ({exc!r})"
