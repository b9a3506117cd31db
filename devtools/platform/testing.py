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

`DialectProxy(server.url)` stands in front of the platform and answers as
another platform's dialect would (a rate limit, an interim answer before the
final one, a 2xx that names no submission), the loopback platform's own
record staying the witness of what reached it.
"""

from __future__ import annotations

import contextlib
import dataclasses
import gzip
import hashlib
import http.client
import json
import os
import secrets
import shutil
import threading
import time
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from typing import Callable
from urllib.parse import urlsplit

from .server import DEFAULT_INVITE_CODE, DroppingHandler, PlatformServer, ServedOnLoopback

__all__ = ["DEFAULT_INVITE_CODE", "Dialect", "DialectProxy", "PlatformAnswer", "answering_server",
           "new_wallet_key", "platform_root", "register_wallet", "running_platform"]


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


@contextlib.contextmanager
def answering_server():
    """Another HTTP server on loopback, where a platform was expected: every
    POST is answered with the answer last set. The block is given the
    setter, `answer(status, body, content_type, headers)` (no Content-Type
    sent for None), which returns the server's address."""
    answer = {"status": 200, "body": b"", "type": None, "headers": {}}

    class Handler(BaseHTTPRequestHandler):
        def do_POST(self):
            self.rfile.read(int(self.headers.get("Content-Length") or 0))
            self.send_response(answer["status"])
            if answer["type"]:
                self.send_header("Content-Type", answer["type"])
            for name, value in answer["headers"].items():
                self.send_header(name, value)
            self.send_header("Content-Length", str(len(answer["body"])))
            self.end_headers()
            self.wfile.write(answer["body"])

        def log_message(self, *args):
            pass

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    # The block's end waits for the serving loop's next look at its stop
    # (half a second by default), at every test that uses the server.
    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05},
                              daemon=True)
    thread.start()

    def answering(status, body=b"", content_type=None, headers=None):
        answer.update(status=status, body=body, type=content_type, headers=dict(headers or {}))
        return f"http://127.0.0.1:{server.server_address[1]}"

    try:
        yield answering
    finally:
        server.shutdown()
        server.server_close()
        thread.join()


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



# ---------------------------------------------------------------- dialects


@dataclasses.dataclass
class PlatformAnswer:
    """An answer as the proxy sends it on (or as the platform gave it)."""

    status: int
    headers: dict = dataclasses.field(default_factory=dict)
    body: bytes = b""


@dataclasses.dataclass
class Dialect:
    """One way of answering the requests it matches, in place of the
    platform's own answer.

    `method` and `path` choose the requests (a trailing "*" matches a
    prefix). With `forward` the platform sees the request first and the
    dialect then answers in its place (`answer` is given the platform's
    answer); without it the platform never sees it. `answer` returns the
    answer sent on, or None for the platform's own; `interim` is a list of
    (status, reason, headers) sent before the final answer, and `delay` the
    seconds it waits before it answers; with `drop` it then cuts the
    connection with a reset in place of the answer (a connection reset, or,
    after a `delay` past the agent's deadline, a poll that got no answer at
    all). With `trickle` it sends its answer one byte every `trickle`
    seconds (an answer that comes, but slowly). It answers `times` requests
    (None: any number), for `seconds` from the first it answered (None: no
    end).
    A subclass that chooses requests by more than their method and path
    (the token they carry, say) reads `headers`, the request's own."""

    name: str
    method: str | None = None
    path: str = "/*"
    forward: bool = True
    answer: Callable | None = None
    interim: tuple = ()
    delay: float = 0.0
    drop: bool = False
    trickle: float = 0.0
    times: int | None = None
    seconds: float | None = None
    answered: int = 0
    first_at: float | None = None

    def matches(self, method: str, path: str, now: float, headers=None) -> bool:
        if self.method and self.method != method:
            return False
        if self.path.endswith("*"):
            if not path.startswith(self.path[:-1]):
                return False
        elif path != self.path:
            return False
        if self.times is not None and self.answered >= self.times:
            return False
        if self.seconds is not None and self.first_at is not None and \
                now - self.first_at >= self.seconds:
            return False
        return True


# Answers of a 2xx that names no submission, as other platforms give them.
def empty_202(platform: PlatformAnswer) -> PlatformAnswer:
    return PlatformAnswer(202, {}, b"")


def empty_id(platform: PlatformAnswer) -> PlatformAnswer:
    return PlatformAnswer(202, {"Content-Type": "application/json"}, b'{"submission_id": ""}')


GATEWAY_PAGE = (b"<html><head><title>200 OK</title></head><body><h1>Accepted</h1>"
                b"<p>Your request was accepted by the gateway.</p></body></html>")


def gateway_html(platform: PlatformAnswer) -> PlatformAnswer:
    return PlatformAnswer(200, {"Content-Type": "text/html; charset=utf-8"}, GATEWAY_PAGE)


def gzip_unasked(platform: PlatformAnswer) -> PlatformAnswer:
    """The platform's own answer, gzip-compressed although the agent asked
    for no encoding."""
    return PlatformAnswer(platform.status, {"Content-Type": "application/json",
                                            "Content-Encoding": "gzip"},
                          gzip.compress(platform.body))


def deflate_unasked(platform: PlatformAnswer) -> PlatformAnswer:
    """The platform's own answer, deflate-coded (zlib-wrapped) although the
    agent asked for no coding."""
    return PlatformAnswer(platform.status, {"Content-Type": "application/json",
                                            "Content-Encoding": "deflate"},
                          zlib.compress(platform.body))


def coded_unreadably(coding: str = "br"):
    """The platform's own answer labelled with a content coding the agent
    cannot read; its bytes are the platform's, uncoded, so that an agent that
    reads past the label would find the answer."""
    def answer(platform: PlatformAnswer) -> PlatformAnswer:
        return PlatformAnswer(platform.status, {"Content-Type": "application/json",
                                                "Content-Encoding": coding}, platform.body)
    return answer


def switching_protocols(platform: PlatformAnswer) -> PlatformAnswer:
    """A 101 Switching Protocols to a request that asked no upgrade."""
    return PlatformAnswer(101, {"Upgrade": "websocket"}, b"")


def rate_limited(retry_after=None, body_retry_after=None, status: int = 429):
    """An answer refusing for a while (a 429, or a 503 with `status`), with a
    Retry-After header when `retry_after` is given (its text: seconds or an
    HTTP date; a callable is called for it at each answer) and a body
    `retry_after` when `body_retry_after` is."""
    def answer(platform):
        body = {"error": "rate_limited" if status == 429 else "unavailable",
                "message": "slow down"}
        if body_retry_after is not None:
            body["retry_after"] = body_retry_after
        headers = {"Content-Type": "application/json"}
        if retry_after is not None:
            headers["Retry-After"] = str(retry_after() if callable(retry_after) else retry_after)
        return PlatformAnswer(status, headers, json.dumps(body).encode())
    return answer


PROCESSING = (102, "Processing", {})
EARLY_HINTS = (103, "Early Hints", {"Link": "</signals.css>; rel=preload; as=style"})


# The headers a proxy does not pass on as they were.
_HOP_HEADERS = {"connection", "keep-alive", "content-length", "transfer-encoding", "host",
                "proxy-connection", "te", "trailer", "upgrade"}


class _ProxyHandler(DroppingHandler):
    protocol_version = "HTTP/1.1"
    server_version = "dialect-proxy/1"

    def log_message(self, format, *args):  # noqa: A002 - the base class's name
        pass

    @property
    def proxy(self) -> "DialectProxy":
        return self.server.proxy  # type: ignore[attr-defined]

    def do_GET(self):
        self._serve()

    def do_POST(self):
        self._serve()

    def do_DELETE(self):
        self._serve()

    def _forward(self, body: bytes) -> PlatformAnswer:
        headers = {k: v for k, v in self.headers.items() if k.lower() not in _HOP_HEADERS}
        conn = http.client.HTTPConnection(self.proxy.upstream_host, self.proxy.upstream_port,
                                          timeout=60)
        try:
            conn.request(self.command, self.path, body=body if body else None, headers=headers)
            answer = conn.getresponse()
            data = answer.read()
            return PlatformAnswer(answer.status, {k: v for k, v in answer.getheaders()
                                                  if k.lower() not in _HOP_HEADERS}, data)
        finally:
            conn.close()

    def _serve(self):
        length = self.headers.get("Content-Length")
        body = self.rfile.read(int(length)) if length and length.isdigit() else b""
        path = urlsplit(self.path).path
        dialect = self.proxy._take(self.command, path, self.headers)
        platform = None
        if dialect is None or dialect.forward:
            try:
                platform = self._forward(body)
            except (OSError, http.client.HTTPException):
                # The platform cut the connection: so does the proxy, and the
                # dialect has answered nothing.
                self.proxy._refund(dialect)
                self.proxy._record(self.command, path, self.headers, None, -1, -1)
                self.drop()
        answer = platform
        if dialect is not None and dialect.answer is not None:
            answer = dialect.answer(platform)
        dropped = dialect is not None and dialect.drop
        self.proxy._record(self.command, path, self.headers, dialect,
                           -1 if dropped else answer.status,
                           None if platform is None else platform.status)
        if dialect is not None and dialect.delay > 0:
            time.sleep(dialect.delay)
        if dropped:
            self.drop()
        out = []
        for status, reason, headers in (dialect.interim if dialect is not None else ()):
            out.append(f"HTTP/1.1 {status} {reason}\r\n")
            out.extend(f"{k}: {v}\r\n" for k, v in headers.items())
            out.append("\r\n")
        out.append(f"HTTP/1.1 {answer.status} {http.client.responses.get(answer.status, 'Answer')}\r\n")
        headers = {"Date": self.date_time_string(), **answer.headers}
        out.extend(f"{k}: {v}\r\n" for k, v in headers.items())
        out.append(f"Content-Length: {len(answer.body)}\r\nConnection: close\r\n\r\n")
        self.close_connection = True
        data = "".join(out).encode("latin-1") + answer.body
        if dialect is not None and dialect.trickle > 0:
            try:
                for i in range(len(data)):
                    self.wfile.write(data[i:i + 1])
                    self.wfile.flush()
                    time.sleep(dialect.trickle)
            except OSError:
                pass  # the agent gave up on it
            return
        self.wfile.write(data)
        self.wfile.flush()


class _ProxyServer(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    # Connections waiting to be accepted: the library's default of 5 is
    # met at once by a search's polls under way beside its sends and
    # syncs while the serving thread waits for the interpreter.
    request_queue_size = 128

    def handle_error(self, request, client_address):
        pass  # a client that went away, or a reset of ours


class DialectProxy(ServedOnLoopback):
    """A proxy on a free loopback port in front of the platform at
    `upstream_url`, passing every request on as it is until a `Dialect`
    answers it; also a context manager.

    `log` holds, per request, what the proxy did: its time, method, path,
    idempotency key, the codings it accepts (its Accept-Encoding), the
    dialect that answered (None: the platform), the status sent on, and the
    platform's status (None when it never saw the request; -1 when it cut the
    connection)."""

    _thread_name = "dialect-proxy"

    def __init__(self, upstream_url: str):
        parts = urlsplit(upstream_url)
        self.upstream_host, self.upstream_port = parts.hostname, parts.port
        self.lock = threading.Lock()
        self.dialects: list = []
        self.log: list = []
        self._httpd = _ProxyServer(("127.0.0.1", 0), _ProxyHandler)
        self._httpd.proxy = self  # type: ignore[attr-defined]
        self._thread = None

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self._httpd.server_address[1]}"

    def speak(self, dialect: Dialect) -> Dialect:
        """Answer the requests `dialect` matches its way, from now on (the
        first of the dialects spoken that matches answers)."""
        with self.lock:
            self.dialects.append(dialect)
        return dialect

    def quiet(self) -> None:
        """Pass every request on to the platform again."""
        with self.lock:
            self.dialects.clear()

    def entries(self, method: str | None = None, path: str | None = None, since: int = 0) -> list:
        """The log's entries from position `since` of `method` and `path` (a
        trailing "*" matches a prefix)."""
        with self.lock:
            found = list(self.log[since:])
        if method is not None:
            found = [e for e in found if e["method"] == method]
        if path is not None:
            found = [e for e in found if (e["path"].startswith(path[:-1]) if path.endswith("*")
                                          else e["path"] == path)]
        return found

    def _take(self, method: str, path: str, headers):
        now = time.monotonic()
        with self.lock:
            for dialect in self.dialects:
                if dialect.matches(method, path, now, headers):
                    dialect.answered += 1
                    if dialect.first_at is None:
                        dialect.first_at = now
                    return dialect
        return None

    def _refund(self, dialect) -> None:
        if dialect is not None:
            with self.lock:
                dialect.answered -= 1

    def _record(self, method, path, headers, dialect, sent, platform):
        with self.lock:
            self.log.append({"time": time.monotonic(), "method": method, "path": path,
                             "key": headers.get("Idempotency-Key"),
                             "accept_encoding": headers.get("Accept-Encoding"),
                             "dialect": None if dialect is None else dialect.name,
                             "status": sent, "platform": platform})

