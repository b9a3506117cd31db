"""The HTTP layer under the dialects of other platforms: interim answers (1xx)
before the final one are read past on every request, a 101 nobody asked for
is no answer, a body coded in gzip or deflate although every request asks
for none is decoded (one in another coding is no answer), and the wait an
answer asks for (its Retry-After header, as seconds or an HTTP date, or its
body's retry_after) reaches the signal-service client's callers.

Against raw loopback servers that write each answer byte for byte, and
against the loopback platform behind a dialect proxy.
"""

from __future__ import annotations

import email.utils
import gzip
import socket
import threading
import time
import zlib

import pytest

from brindlecap import _platform_http as net
from brindlecap.submit import SignalServiceClient, SubmissionRejectedError
from devtools.platform.testing import (EARLY_HINTS, PROCESSING, Dialect, DialectProxy,
                                       coded_unreadably, deflate_unasked, gzip_unasked,
                                       rate_limited, register_wallet, switching_protocols)


class RawServer:
    """Answers every connection with `reply` (bytes), after reading the
    request's head and body."""

    def __init__(self, reply: bytes, hold: float = 0.0):
        self.reply, self.hold = reply, hold
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.url = f"http://127.0.0.1:{self.sock.getsockname()[1]}"
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with conn:
                data = b""
                while b"\r\n\r\n" not in data:
                    chunk = conn.recv(65536)
                    if not chunk:
                        break
                    data += chunk
                conn.sendall(self.reply)
                time.sleep(self.hold)
                conn.shutdown(socket.SHUT_WR)
                time.sleep(0.05)

    def close(self):
        self.sock.close()


@pytest.fixture
def raw():
    servers = []

    def make(reply: bytes, hold: float = 0.0) -> RawServer:
        server = RawServer(reply, hold)
        servers.append(server)
        return server
    yield make
    for server in servers:
        server.close()


FINAL = (b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nX-Final: yes\r\n"
         b"Content-Length: 16\r\nConnection: close\r\n\r\n{\"status\": \"ok\"}")


@pytest.mark.parametrize("interim", [
    b"HTTP/1.1 100 Continue\r\n\r\n",
    b"HTTP/1.1 102 Processing\r\n\r\n",
    b"HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\nLink: </b.js>; rel=preload\r\n\r\n",
    b"HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n"
    b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 199 Whatever Comes\r\nX-Interim: 1\r\n\r\n",
], ids=["100", "102", "103 with headers", "102, 103, 100 and 199"])
def test_interim_answers_are_read_past_to_the_final_one(raw, interim):
    server = raw(interim + FINAL)
    answer = net.request("GET", server.url + "/eras")
    assert answer.status == 200 and answer.json() == {"status": "ok"}
    assert answer.headers["x-final"] == "yes" and "link" not in answer.headers
    assert "x-interim" not in answer.headers


@pytest.mark.parametrize("reply, cause", [
    (b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\nContent-Length: 0\r\n"
     b"Connection: close\r\n\r\n",
     "the server answered 101 Switching Protocols to a request that asked no upgrade"),
    # Switched after an interim answer, and a final answer behind it that is
    # no longer this protocol's.
    (b"HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n"
     + FINAL, "the server answered 101 Switching Protocols to a request that asked no upgrade"),
    (b"HTTP/1.1 102 Processing\r\n\r\n" * 101 + FINAL,
     "more than 100 interim answers before the final one"),
], ids=["101", "101 after a 102", "101 interim answers"])
def test_a_101_and_endless_interim_answers_are_no_answer(raw, reply, cause):
    server = raw(reply)
    with pytest.raises(net.TransportError) as caught:
        net.request("GET", server.url + "/eras")
    assert str(caught.value) == "GET /eras got no answer: " + cause
    # To the signal-service client, a request that got no answer.
    got = SignalServiceClient(server.url, None).get_signal_status("sig-1")
    assert (got.status_code, got.error) == (0, "GET /signals/sig-1 got no answer: " + cause)


def _answer(body: bytes, *codings: str, length: bool = True) -> bytes:
    head = b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
    head += b"".join(b"Content-Encoding: " + c.encode() + b"\r\n" for c in codings)
    if length:
        head += b"Content-Length: " + str(len(body)).encode() + b"\r\n"
    return head + b"Connection: close\r\n\r\n" + body


DOC = b'{"status": "signal_found", "rejection_reason": null}'


def _raw_deflate(data: bytes) -> bytes:
    coder = zlib.compressobj(wbits=-zlib.MAX_WBITS)
    return coder.compress(data) + coder.flush()


@pytest.mark.parametrize("reply", [
    _answer(gzip.compress(DOC), "gzip"),
    _answer(gzip.compress(DOC), "x-gzip"),
    _answer(gzip.compress(DOC), "GZip"),
    _answer(gzip.compress(DOC), "identity", "gzip"),
    _answer(gzip.compress(DOC), "gzip", length=False),
    # Two gzip members, one after the other, are one body.
    _answer(gzip.compress(DOC[:10]) + gzip.compress(DOC[10:]), "gzip"),
    _answer(zlib.compress(DOC), "deflate"),
    _answer(_raw_deflate(DOC), "deflate"),
    _answer(DOC, "identity"),
], ids=["gzip", "x-gzip", "GZip", "identity then gzip", "gzip to the end of the connection",
        "two gzip members", "deflate", "raw deflate", "identity"])
def test_a_body_coded_in_gzip_or_deflate_is_decoded(raw, reply):
    answer = net.request("GET", raw(reply).url + "/signals/sig-1")
    assert answer.status == 200 and answer.json() == {"status": "signal_found",
                                                      "rejection_reason": None}
    # What the caller holds is the decoded body, and its headers say so.
    assert "content-encoding" not in answer.headers
    assert answer.headers.get("content-length") in (None, str(len(DOC)))


BOMB = gzip.compress(b"\0" * (4 * 1024 * 1024))


@pytest.mark.parametrize("reply, error, said", [
    (_answer(DOC, "br"), net.UnreadableAnswer,
     "GET /eras: the answer (HTTP 200) came in content coding 'br', which the agent cannot read "
     "(it asks for none, and decodes gzip or deflate)"),
    (_answer(DOC, "zstd"), net.UnreadableAnswer, "came in content coding 'zstd', which"),
    (_answer(DOC, "compress"), net.UnreadableAnswer, "came in content coding 'compress', which"),
    # Coded twice: one coding is decoded, not a chain of them.
    (_answer(gzip.compress(gzip.compress(DOC)), "gzip", "gzip"), net.UnreadableAnswer,
     "came in content coding 'gzip, gzip', which"),
    (_answer(gzip.compress(DOC), "gzip, br"), net.UnreadableAnswer,
     "came in content coding 'gzip, br', which"),
    (_answer(DOC, "gzip"), net.UnreadableAnswer,
     "GET /eras: the answer (HTTP 200): its 'gzip' body does not decode"),
    (_answer(zlib.compress(DOC) + b"tail", "deflate"), net.UnreadableAnswer,
     "GET /eras: the answer (HTTP 200): bytes after the end of its 'deflate' body"),
    (_answer(gzip.compress(DOC)[:-6], "gzip"), net.TransportError,
     "GET /eras: the answer (HTTP 200): its 'gzip' body was cut short"),
    # 4 MiB of zeros in 4 KiB: decoded no further than the answer may go.
    (_answer(BOMB, "gzip"), net.OversizedAnswer,
     "GET /eras: the answer (HTTP 200): its 'gzip' body decodes to more than 65536 bytes"),
], ids=["br", "zstd", "compress", "gzip twice", "gzip then br", "not gzip", "deflate and more",
        "gzip cut short", "gzip bomb"])
def test_a_body_that_cannot_be_decoded_is_no_answer(raw, reply, error, said):
    server = raw(reply)
    with pytest.raises(error) as caught:
        net.request("GET", server.url + "/eras", max_body=65536)
    assert said in str(caught.value)
    assert isinstance(caught.value, net.TransportError)


@pytest.mark.parametrize("reply, hold, said", [
    (b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
     b"20\r\n{\"status\": \"si", 0.0,
     "GET /eras: the answer (HTTP 200) was cut short in its body: the connection ended before "
     "the rest of it came"),
    (b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 20\r\n\r\n", 5.0,
     "GET /eras: the answer (HTTP 200) went silent after its head: no more of its body came "
     "within 0.5 s"),
], ids=["cut mid-chunk", "silent after its head"])
def test_a_body_cut_short_or_silent_is_said_in_plain_words(raw, reply, hold, said):
    server = raw(reply, hold)
    with pytest.raises(net.TransportError) as caught:
        net.request("GET", server.url + "/eras", timeout=0.5)
    assert str(caught.value) == said


@pytest.mark.parametrize("location, words", [
    ("{url}/signals", "HTTP 307 to the very URL it was sent to (a balancer's \"send it again\"), "
                      "which the agent sends again itself after its pause"),
    ("/signals", "HTTP 307 to the very URL it was sent to (a balancer's \"send it again\"), "
                 "which the agent sends again itself after its pause"),
    ("{url}/v2/signals", "HTTP 307 redirecting to '{url}/v2/signals', which the agent does not "
                         "follow: check server_url"),
])
def test_a_307_to_the_very_url_is_a_balancer_s_send_it_again(raw, location, words):
    server = raw(b"HTTP/1.1 307 Temporary Redirect\r\nLocation: "
                 + location.format(url="http://127.0.0.1:1").encode()
                 + b"\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
    # The Location names the server's own address.
    server.reply = server.reply.replace(b"http://127.0.0.1:1", server.url.encode())
    answer = SignalServiceClient(server.url, "t").submit_signal(graph={})
    assert answer.status_code == 307 and answer.redirect == words.format(url=server.url)


def test_an_empty_body_has_no_coding_to_read(raw):
    answer = net.request("GET", raw(_answer(b"", "br")).url + "/eras")
    assert (answer.status, answer.body) == (200, b"")


def test_an_interim_answer_before_a_submission_s_answer_is_no_answer(raw):
    """The signal-service client reads the final answer's id and status,
    not the interim answer's."""
    body = b'{"submission_id": "sig-7"}'
    server = raw(b"HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 103 Early Hints\r\n\r\n"
                 b"HTTP/1.1 202 Accepted\r\nContent-Type: application/json\r\nContent-Length: "
                 + str(len(body)).encode() + b"\r\nConnection: close\r\n\r\n" + body)
    client = SignalServiceClient(server.url, None)
    got = client.submit_signal(graph={}, named_universe="u", signal_pool_name="p", is_stats={},
                               is_pnl_mi=1.0, expression_elapsed_seconds=0.1)
    assert (got.status_code, got.submission_id) == (202, "sig-7")


NOW = 1_800_000_000.0


@pytest.mark.parametrize("headers, expected", [
    ({}, None),
    ({"retry-after": "1"}, 1.0),
    ({"retry-after": " 120 "}, 120.0),
    ({"retry-after": "0"}, 0.0),
    ({"retry-after": "1.5"}, 1.5),
    ({"retry-after": "-3"}, None),
    ({"retry-after": "soon"}, None),
    ({"retry-after": "nan"}, None),
    ({"retry-after": "1e400"}, 86400.0),
    ({"retry-after": email.utils.formatdate(NOW + 30, usegmt=True)}, 30.0),
    ({"retry-after": email.utils.formatdate(NOW - 30, usegmt=True)}, 0.0),
    # Measured from the answer's own Date: a clock of the agent's that is an
    # hour off waits the same.
    ({"retry-after": email.utils.formatdate(NOW + 3600 + 20, usegmt=True),
      "date": email.utils.formatdate(NOW + 3600, usegmt=True)}, 20.0),
    ({"retry-after": "Sun, 06 Nov 1994 08:49:37"}, None),
    # The two older forms of an HTTP date; the asctime form names no zone,
    # and is GMT as every HTTP date.
    ({"retry-after": time.strftime("%A, %d-%b-%y %H:%M:%S GMT", time.gmtime(NOW + 30))}, 30.0),
    ({"retry-after": time.asctime(time.gmtime(NOW + 30))}, 30.0),
    ({"retry-after": time.asctime(time.gmtime(NOW + 3600 + 20)),
      "date": time.asctime(time.gmtime(NOW + 3600))}, 20.0),
    ({"retry-after": ""}, None),
    ({"retry-after": "-5"}, None),
], ids=lambda v: repr(v)[:40])
def test_retry_after_reads_seconds_or_an_http_date(headers, expected):
    assert net.retry_after_seconds(headers, now=NOW) == expected


def test_a_rejection_carries_the_header_s_wait_before_the_body_s():
    assert SubmissionRejectedError(429, "x", {"retry_after": 7}).retry_after == 7.0
    assert SubmissionRejectedError(429, "x", {"retry_after": 7}, retry_after=2.0).retry_after == 2.0
    assert SubmissionRejectedError(429, "x", {"retry_after": True}).retry_after is None
    assert SubmissionRejectedError(429, "x", {"retry_after": -1}).retry_after is None


@pytest.fixture
def proxy(platform):
    with DialectProxy(platform.url) as running:
        yield running


@pytest.mark.parametrize("speak, expected", [
    (rate_limited(retry_after=3, body_retry_after=9), 3.0),
    (rate_limited(body_retry_after=9), 9.0),
    (rate_limited(), None),
    (rate_limited(retry_after=2, status=503), 2.0),
], ids=["header and body", "body only", "neither", "503 with a header"])
def test_the_client_s_answers_carry_the_wait_the_platform_asks(platform, proxy, speak, expected):
    wallet = register_wallet(platform)
    proxy.speak(Dialect("busy", "GET", "/signals/*", forward=False, answer=speak))
    answer = SignalServiceClient(proxy.url, wallet.get_token()).get_signal_status("sig-1")
    assert answer.status_code in (429, 503) and answer.retry_after == expected
    assert answer.headers.get("content-type") == "application/json"


def test_every_request_reads_past_interim_answers_through_the_proxy(platform, proxy):
    """Registration, login and a submission's poll, each answered 102 and 103
    first: each gets the platform's final answer."""
    proxy.speak(Dialect("interim", path="/*", interim=(PROCESSING, EARLY_HINTS)))
    from brindlecap.auth import AuthManager
    from devtools.platform.testing import DEFAULT_INVITE_CODE, new_wallet_key

    manager = AuthManager(new_wallet_key(), proxy.url, invite_code=DEFAULT_INVITE_CODE,
                          register_wallet=True)
    manager.authenticate()
    client = SignalServiceClient(proxy.url, manager.get_token())
    assert client.get_signal_status("sig-none").status_code == 404
    assert net.request("GET", proxy.url + "/eras", token=manager.get_token()).status == 200
    assert {e["dialect"] for e in proxy.entries()} == {"interim"}
    assert len(proxy.entries()) >= 4


@pytest.mark.parametrize("speak", [gzip_unasked, deflate_unasked], ids=["gzip", "deflate"])
def test_every_request_asks_for_an_uncoded_answer_and_reads_a_coded_one(platform, proxy, speak):
    """Registration, login, a poll and /eras, each answered coded although
    every request asked for no coding: each gets the platform's answer."""
    proxy.speak(Dialect("coded", path="/*", answer=speak))
    from brindlecap.auth import AuthManager
    from devtools.platform.testing import DEFAULT_INVITE_CODE, new_wallet_key

    manager = AuthManager(new_wallet_key(), proxy.url, invite_code=DEFAULT_INVITE_CODE,
                          register_wallet=True)
    manager.authenticate()
    client = SignalServiceClient(proxy.url, manager.get_token())
    missing = client.get_signal_status("sig-none")
    assert (missing.status_code, missing.body["error"]) == (404, "not_found")
    eras = net.request("GET", proxy.url + "/eras", token=manager.get_token())
    assert eras.status == 200 and isinstance(eras.json(), dict)
    entries = proxy.entries()
    assert {e["dialect"] for e in entries} == {"coded"} and len(entries) >= 4
    assert {e["accept_encoding"] for e in entries} == {"identity"}


@pytest.mark.parametrize("speak, cause", [
    (switching_protocols, " got no answer: the server answered 101 Switching Protocols to a "
                          "request that asked no upgrade"),
    (coded_unreadably("br"), ": the answer (HTTP 201) came in content coding 'br', which the "
                             "agent cannot read"),
], ids=["101", "br"])
def test_a_registration_answered_with_no_answer_is_an_unreachable_platform(platform, proxy,
                                                                           speak, cause):
    """The platform registered the wallet, but what reached the agent was no
    answer: a connection failure naming it, and no acknowledgement."""
    from brindlecap.auth import AuthManager
    from devtools.platform.testing import DEFAULT_INVITE_CODE, new_wallet_key

    proxy.speak(Dialect("no answer", "POST", "/auth/register", answer=speak))
    manager = AuthManager(new_wallet_key(), proxy.url, invite_code=DEFAULT_INVITE_CODE,
                          register_wallet=True)
    with pytest.raises(ConnectionError) as caught:
        manager.authenticate()
    assert str(caught.value).startswith("platform unreachable at /auth/register: POST "
                                        "/auth/register" + cause), str(caught.value)
    assert manager._registration_acknowledged is False
    assert [e["platform"] for e in proxy.entries("POST", "/auth/register")] == [201]
