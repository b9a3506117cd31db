import pytest

from brindlecap import _channelshield
from brindlecap._channelshield import _is_loopback_host, validate_bearer_transport_url
from brindlecap.logging_style import LIBRARY_SURFACE_SUCCESS_EVENTS

SURFACE = "Authentication and HTTP transport"
KEYWORDS = {"sub_service": "auth", "component": "transport"}


def accepted(metadata):
    return [("events", (SURFACE, LIBRARY_SURFACE_SUCCESS_EVENTS), {**KEYWORDS, "metadata": metadata})]


def refused(metadata):
    return [("event", (SURFACE, "error"), {**KEYWORDS, "metadata": metadata})]


@pytest.mark.parametrize(
    "url",
    ["https://api.example.com/eras", "HTTPS://API.example.com", "https://user:pw@10.0.0.1:8443/", "https:///path"],
)
def test_https_is_accepted_whatever_the_host(url, surface_events):
    assert validate_bearer_transport_url(url) is url
    assert surface_events.calls == accepted({"scheme": "https"})


@pytest.mark.parametrize(
    "url, host",
    [
        ("http://localhost:8080/eras", "localhost"),
        ("http://LOCALHOST/", "localhost"),
        ("http://127.0.0.1/", "127.0.0.1"),
        ("http://127.255.3.4:99", "127.255.3.4"),
        ("http://[::1]:8000/x", "::1"),
        ("http://[0:0:0:0:0:0:0:1]/", "0:0:0:0:0:0:0:1"),
        ("http://alice:secret@localhost:1/", "localhost"),
    ],
)
def test_plain_http_to_loopback_is_accepted(url, host, surface_events):
    assert validate_bearer_transport_url(url=url) == url
    assert surface_events.calls == accepted({"scheme": "http", "host": host})


@pytest.mark.parametrize(
    "url, scheme, host",
    [
        ("http://0.0.0.0/", "http", "0.0.0.0"),
        ("http://[::ffff:127.0.0.1]/", "http", "::ffff:127.0.0.1"),
        ("http://localhost./", "http", "localhost."),
        ("http://evil.localhost/", "http", "evil.localhost"),
        ("http://127.1/", "http", "127.1"),
        ("http://0177.0.0.1/", "http", "0177.0.0.1"),
        ("http://testserver/", "http", "testserver"),
        ("http://api.example.com/", "http", "api.example.com"),
        ("http:///nohost", "http", None),
        ("ws://localhost/", "ws", "localhost"),
        ("localhost:8080", "localhost", None),
        ("", "", None),
    ],
)
def test_everything_else_is_refused(url, scheme, host, surface_events):
    with pytest.raises(ValueError) as info:
        validate_bearer_transport_url(url)
    reported = host if host is not None else "(none)"
    assert str(info.value) == (
        "bearer tokens require HTTPS except explicit loopback transports; "
        f"got scheme={scheme!r} host={reported!r}"
    )
    assert surface_events.calls == refused({"scheme": scheme or "none", "host": reported})


def test_empty_url_message_shows_empty_scheme():
    with pytest.raises(ValueError, match=r"got scheme='' host='\(none\)'$"):
        validate_bearer_transport_url("")


def test_user_information_and_port_are_never_reported(surface_events):
    with pytest.raises(ValueError) as info:
        validate_bearer_transport_url("http://alice:hunter2@Example.COM:8080/p?token=t")
    assert "hunter2" not in str(info.value) and "8080" not in str(info.value)
    assert surface_events.calls == refused({"scheme": "http", "host": "example.com"})


def test_unbalanced_brackets_fail_in_the_parser_without_event(surface_events):
    with pytest.raises(ValueError, match="Invalid IPv6 URL"):
        validate_bearer_transport_url("http://[::1/")
    assert surface_events.calls == []


def test_failing_event_call_keeps_the_url_back(monkeypatch):
    import brindlecap.logging_style as style

    def broken(*args, **kwargs):
        raise OSError("log sink down")

    monkeypatch.setattr(style, "log_library_surface_events", broken)
    with pytest.raises(OSError, match="log sink down"):
        validate_bearer_transport_url("https://example.com")


@pytest.mark.parametrize(
    "hostname, expected",
    [
        (None, False),
        ("", False),
        ("localhost", True),
        ("LocalHost", True),
        ("127.0.0.53", True),
        ("::1", True),
        ("::1%lo", True),
        ("::ffff:127.0.0.1", False),
        ("::127.0.0.1", False),
        ("128.0.0.1", False),
        ("not an address", False),
    ],
)
def test_loopback_test(hostname, expected):
    assert _is_loopback_host(hostname) is expected


def test_documentation_line():
    assert validate_bearer_transport_url.__doc__.endswith(
        "Refuse bearer-token transport over cleartext non-local HTTP."
    )
    assert not hasattr(_channelshield, "ALLOWED_HOSTS")
