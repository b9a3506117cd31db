"""The platform layer reads an answer's head itself: whatever a server sends,
the answer must read as the standard library's own response reads it."""

import http.client
import io
import random
import socket
import threading

import pytest

from brindlecap import _platform_http as net


def _state(message):
    """What a header object holds, comparable across two parses."""
    state = dict(vars(message))
    state["defects"] = [type(defect).__name__ for defect in state["defects"]]
    if isinstance(state["_payload"], list):
        state["_payload"] = [_state(part) for part in state["_payload"]]
    return type(message), state


def _ours(raw: bytes):
    return net._parse_head(net._read_head(io.BytesIO(raw)))


HEADS = {
    "plain": b"Content-Type: application/json\r\nContent-Length: 12\r\nConnection: close\r\n\r\n",
    "duplicates keep their order": b"Set-Cookie: a=1\r\nX-N: 1\r\nset-cookie: b=2\r\nSet-Cookie:c\r\n\r\n",
    "folded": b"X-Folded: one\r\n  two\r\n\tthree \r\nNext: v\r\n\r\n",
    "folded after an empty value": b"X-Empty:\r\n continued\r\n\r\n",
    "folded blank line": b"X: a\r\n \t\r\n\r\n",
    "line feeds only": b"A: 1\nB:  2 \n\n",
    "blanks around the value": b"A: \t value with  inner  blanks \t\r\nB:\r\nC:   \r\n\r\n",
    "no content length, chunked": b"Transfer-Encoding: chunked\r\n\r\n",
    "no fields": b"\r\n",
    "end of stream, no blank line": b"A: 1\r\n",
    "nothing at all": b"",
    "last line cut": b"A: 1\r\nB: 2",
    "latin-1 value": "X-Name: caf\xe9 \xdcber\r\n\r\n".encode("latin-1"),
    "other line breaks in a value": b"X: a\x85b\x0bc\x0cd\x1ce\r\n\r\n",
    "bare carriage return": b"X: a\rb\r\nY: c\r\n\r\n",
    "carriage return before the end": b"X: a\r\r\nY: c\r\n\r\n",
    "first line folded": b" lead\r\nA: 1\r\n\r\n",
    "envelope line first": b"From someone\r\nA: 1\r\n\r\n",
    "envelope line later": b"A: 1\r\nFrom someone\r\nB: 2\r\n\r\n",
    "envelope line last": b"A: 1\r\nFrom someone\r\n\r\n",
    "no name": b":value\r\nA: 1\r\n\r\n",
    "no colon": b"A: 1\r\ngarbage\r\nB: 2\r\n\r\n",
    "blank in the name": b"Bad Name: 1\r\nB: 2\r\n\r\n",
    "blank before the colon": b"A : 1\r\n\r\n",
    "non-ASCII name": "N\xe4me: 1\r\n\r\n".encode("latin-1"),
    "multipart body type": b"Content-Type: multipart/mixed\r\n\r\n",
    "message body type": b"content-type: Message/RFC822\r\nA: 1\r\n\r\n",
    "delivery status": b"Content-Type: message/delivery-status\r\n\r\n",
    "colon in the value": b"Location: http://127.0.0.1:8/x?a=b:c\r\n\r\n",
}


@pytest.mark.parametrize("raw", HEADS.values(), ids=HEADS.keys())
def test_a_head_reads_as_the_librarys_parser_reads_it(raw):
    assert _state(_ours(raw)) == _state(http.client.parse_headers(io.BytesIO(raw)))


def test_random_heads_read_as_the_librarys_parser_reads_them():
    names = ["X", "Content-Type", "content-length", "From", "", "Bad Name", "\xdc", "Transfer-Encoding"]
    separators = [":", ": ", ":\t ", " :"]
    values = ["a", "", "  b  ", "multipart/mixed", "message/rfc822", "text/html; q=1", "\xe9t\xe9",
              "a\rb", "chunked", "x\x85y", "v:w", "\x00", "\t"]
    ends = ["\r\n", "\n", "\r", "", "\r\r\n"]
    folds = [" c\r\n", "\t\r\n", " \n", "  d e \r\n", "\t\x85\r\n"]
    odd = ["From x\r\n", "From: y\r\n", " lead\r\n", ":novalue\r\n", "garbage\r\n"]
    rnd = random.Random(20261229)
    for _ in range(3000):
        lines = []
        for _ in range(rnd.randrange(6)):
            if rnd.random() < 0.1:
                lines.append(rnd.choice(odd))
            else:
                end = rnd.choice(ends) if rnd.random() < 0.3 else "\r\n"
                lines.append(rnd.choice(names) + rnd.choice(separators) + rnd.choice(values) + end)
            while rnd.random() < 0.2:
                lines.append(rnd.choice(folds))
        raw = "".join(lines).encode("latin-1") + rnd.choice([b"\r\n", b"\n", b""])
        assert _state(_ours(raw)) == _state(http.client.parse_headers(io.BytesIO(raw))), raw


def test_the_librarys_limits_on_a_head_hold():
    with pytest.raises(http.client.LineTooLong, match="header line"):
        net._read_head(io.BytesIO(b"A: " + b"x" * 70000 + b"\r\n\r\n"))
    with pytest.raises(http.client.HTTPException, match="got more than 100 headers"):
        net._read_head(io.BytesIO(b"A: 1\r\n" * 101 + b"\r\n"))
    assert len(net._read_head(io.BytesIO(b"A: 1\r\n" * 99 + b"\r\n"))) == 100


class CannedServer:
    """A loopback server that answers every connection with the same bytes,
    then closes it."""

    def __init__(self, answer: bytes):
        self.answer = answer
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.url = f"http://127.0.0.1:{self.listener.getsockname()[1]}"
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            with conn:
                received = b""
                while b"\r\n\r\n" not in received:
                    chunk = conn.recv(65536)
                    if not chunk:
                        break
                    received += chunk
                conn.sendall(self.answer)

    def close(self):
        self.listener.close()


def _library_answer(url: str, method: str):
    """The same request through the library's own connection and response."""
    host, port = url.removeprefix("http://").split(":")
    conn = http.client.HTTPConnection(host, int(port), timeout=10)
    try:
        conn.request(method, "/eras", headers={"Accept": "application/json", "Connection": "close"})
        response = conn.getresponse()
        seen = (response.status, response.reason, response.version, response.chunked,
                response.length, response.will_close, response.getheaders())
        return seen, response.read()
    finally:
        conn.close()


ANSWERS = {
    "content length": b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello",
    "no content length": b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nuntil the end",
    "chunked": (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                b"5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"),
    "status without a reason": b"HTTP/1.1 204\r\nX-Empty:\r\n\r\n",
    "reason with blanks": b"HTTP/1.1 418   I'm a teapot  \r\nContent-Length: 0\r\n\r\n",
    "folded and duplicate fields": (b"HTTP/1.1 200 OK\r\nX-Folded: one\r\n two\r\nX-Dup: 1\r\n"
                                    b"x-dup: 2\r\nContent-Length: 2\r\n\r\nok"),
    "continue before the answer": (b"HTTP/1.1 100 Continue\r\nX-Skipped: yes\r\n\r\n"
                                   b"HTTP/1.1 201 Created\r\nContent-Length: 3\r\n\r\nnew"),
    "HTTP/1.0 keep-alive": b"HTTP/1.0 200 OK\r\nKeep-Alive: timeout=5\r\nContent-Length: 2\r\n\r\nok",
    "negative length": b"HTTP/1.1 200 OK\r\nContent-Length: -4\r\n\r\nbody",
    "malformed length": b"HTTP/1.1 200 OK\r\nContent-Length: twelve\r\n\r\nbody",
    "odd head": b"HTTP/1.1 200 OK\r\nA: 1\r\nno colon here\r\nB: 2\r\n\r\nrest",
    "head cut by the close": b"HTTP/1.1 200 OK\r\nContent-Type: text/plain",
}


@pytest.mark.parametrize("answer", ANSWERS.values(), ids=ANSWERS.keys())
def test_answers_over_http_read_as_the_librarys_response_reads_them(answer):
    server = CannedServer(answer)
    try:
        expected, body = _library_answer(server.url, "GET")
        conn, response = net.open_request("GET", server.url + "/eras")
        try:
            seen = (response.status, response.reason, response.version, response.chunked,
                    response.length, response.will_close, response.getheaders())
            assert type(response.msg) is http.client.HTTPMessage and response.headers is response.msg
            assert seen == expected
            assert b"".join(net.read_chunks(response, 1 << 20)) == body
        finally:
            conn.close()
        answered = net.request("GET", server.url + "/eras")
        assert (answered.status, answered.body) == (expected[0], body)
        assert answered.headers == {name.lower(): value for name, value in expected[-1]}
    finally:
        server.close()


@pytest.mark.parametrize("answer, error", [
    (b"HTTP/1.1 200 OK\r\n" + b"A: 1\r\n" * 101 + b"\r\n", "got more than 100 headers"),
    (b"HTTP/1.1 200 OK\r\nA: " + b"x" * 70000 + b"\r\n\r\n", "header line"),
    (b"HTTP/2 200 OK\r\n\r\n", "UnknownProtocol"),
    (b"", "RemoteDisconnected"),
])
def test_a_head_the_library_refuses_is_a_transport_error(answer, error):
    server = CannedServer(answer)
    try:
        with pytest.raises(net.TransportError, match=error) as info:
            net.request("GET", server.url + "/eras")
        assert "GET /eras failed" in str(info.value)
    finally:
        server.close()
