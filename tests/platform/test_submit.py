import math

import pytest

from brindlecap.submit import (
    SignalServiceClient,
    SubmissionReceipt,
    SubmissionRejectedError,
    SubmissionStatus,
)
from brindlecap.sync import SyncManager
from devtools.platform.testing import running_platform

GRAPH = {"type": "function", "node": "rank", "children": [
    {"type": "feature", "node": "alpha_a", "children": []}]}


@pytest.fixture
def manifest(platform, wallet, tmp_path):
    return SyncManager(tmp_path / "data", platform.url, wallet.get_token).sync()


def payload(manifest, **changes):
    body = {
        "graph": GRAPH,
        "named_universe": "core",
        "signal_pool_name": "alpha",
        "is_stats": {"sharpe": 2.5, "turnover": 0.3, "per_column": [{"sharpe": 1.0}]},
        "is_pnl_mi": 0.02,
        "metaparameters": {"alpha": {"window": 5}},
        "expression_elapsed_seconds": 0.25,
        "search_state": None,
        "client_manifest_version": manifest["version"],
        "client_manifest_market_id": manifest["market_id"],
        "client_manifest_era_number": manifest["era_number"],
    }
    body.update(changes)
    body["idempotency_key"] = SignalServiceClient._idempotency_key_for_body(body)
    return body


def client(platform, wallet):
    return SignalServiceClient(platform.url, wallet.get_token())


def test_submit_then_poll_until_a_terminal_status(platform, wallet, manifest):
    sent = payload(manifest)
    answer = client(platform, wallet).submit_signal(**sent)
    assert answer.status_code == 202 and answer.error is None
    sid = answer.submission_id
    assert isinstance(sid, str) and sid
    seen = []
    for _ in range(5):
        status = client(platform, wallet).get_signal_status(sid)
        assert status.status_code == 200
        seen.append(status.body["status"])
        if seen[-1] != "signal_is_validating":
            break
    assert seen[0] == "signal_is_validating" and seen[-1] == "signal_found"
    body = status.body
    record = SubmissionStatus(sid, body["status"], body["is_stats"], body["payment"],
                              body["rejection_reason"], signal_pool_id=body["signal_pool_id"],
                              is_pnl_mi=body["is_pnl_mi"])
    assert record.is_stats == sent["is_stats"] and record.signal_pool_id == "alpha"
    assert SubmissionReceipt(sid).submission_id == sid


def test_a_graph_naming_an_unknown_feature_is_not_useful(platform, wallet, manifest):
    graph = {"type": "function", "node": "rank", "children": [
        {"type": "feature", "node": "no_such_feature", "children": []}]}
    sid = client(platform, wallet).submit_signal(**payload(manifest, graph=graph)).submission_id
    statuses = [client(platform, wallet).get_signal_status(sid).body for _ in range(3)]
    assert statuses[-1]["status"] == "signal_not_useful"
    assert statuses[-1]["rejection_reason"] == "unknown_feature"


def test_replay_after_a_reset_after_commit_returns_the_same_submission(platform, wallet, manifest):
    sent = payload(manifest)
    platform.admin.fault("/signals", "reset_after_commit", method="POST")
    lost = client(platform, wallet).submit_signal(**sent)
    assert lost.status_code == 0 and lost.submission_id is None and lost.error
    again = client(platform, wallet).submit_signal(**sent)
    assert again.status_code == 200 and again.body["replayed"] is True
    assert [s["submission_id"] for s in platform.admin.submissions()] == [again.submission_id]
    # A reset before the commit leaves nothing behind; the retry creates it once.
    other = payload(manifest, is_pnl_mi=0.5)
    platform.admin.fault("/signals", "reset", method="POST")
    assert client(platform, wallet).submit_signal(**other).status_code == 0
    created = client(platform, wallet).submit_signal(**other)
    assert created.status_code == 202
    assert len(platform.admin.submissions()) == 2


@pytest.mark.parametrize("given", ["sig:1", "signals/000001", "sig?x=1#frag", "50%/a b+c",
                                   "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e", 4242])
def test_ids_of_other_forms_are_answered_replayed_and_polled_under_their_quoted_text(
        platform, wallet, manifest, given):
    """The platform answers with an id of a test's choosing; a replay of the
    key gives it again, and the client's poll finds the submission under it,
    whatever marks the id holds."""
    sent = payload(manifest)
    with platform.state.lock:
        platform.state.next_ids = [given]
    answer = client(platform, wallet).submit_signal(**sent)
    assert answer.status_code == 202 and answer.submission_id == given
    again = client(platform, wallet).submit_signal(**sent)
    assert again.status_code == 200 and again.submission_id == given
    status = client(platform, wallet).get_signal_status(given)
    assert status.status_code == 200 and status.body["submission_id"] == given
    assert [s["submission_id"] for s in platform.admin.submissions()] == [given]


def test_an_id_given_already_is_answered_without_a_second_submission(platform, wallet, manifest):
    first = client(platform, wallet).submit_signal(**payload(manifest)).submission_id
    with platform.state.lock:
        platform.state.next_ids = [first]
    other = payload(manifest, is_pnl_mi=0.5)
    assert client(platform, wallet).submit_signal(**other).submission_id == first
    assert client(platform, wallet).submit_signal(**other).submission_id == first
    assert [s["submission_id"] for s in platform.admin.submissions()] == [first]


def test_idempotency_key_is_deterministic_and_order_free():
    a = {"graph": GRAPH, "is_pnl_mi": 0.1, "named_universe": "core"}
    b = {"named_universe": "core", "is_pnl_mi": 0.1, "graph": GRAPH, "idempotency_key": "x"}
    assert SignalServiceClient._idempotency_key_for_body(a) == SignalServiceClient._idempotency_key_for_body(b)
    assert SignalServiceClient._idempotency_key_for_body(a) != SignalServiceClient._idempotency_key_for_body(
        {**a, "is_pnl_mi": 0.2})


@pytest.mark.parametrize("case, status, error", [
    ("same key, other body", 409, "idempotency_conflict"),
    ("stale manifest version", 403, "resync_required"),
    ("no client manifest", 403, "resync_required"),
    ("unknown pool", 422, "invalid_submission"),
    ("negative elapsed time", 422, "invalid_submission"),
    ("retired field", 422, "invalid_submission"),
    ("revoked token", 401, "not_authenticated"),
])
def test_refusals_come_back_as_answers_with_their_status(platform, wallet, manifest, case, status, error):
    sent = payload(manifest)
    if case == "same key, other body":
        assert client(platform, wallet).submit_signal(**sent).status_code == 202
        sent = {**payload(manifest, is_pnl_mi=0.9), "idempotency_key": sent["idempotency_key"]}
    elif case == "stale manifest version":
        platform.admin.touch_manifest()
    elif case == "no client manifest":
        sent = payload(manifest, client_manifest_version=None, client_manifest_market_id=None,
                       client_manifest_era_number=None)
    elif case == "unknown pool":
        sent = payload(manifest, signal_pool_name="nope")
    elif case == "negative elapsed time":
        sent = payload(manifest, expression_elapsed_seconds=-1.0)
    elif case == "retired field":
        answer = client(platform, wallet)._exchange("POST", "/signals", {**sent, "signal_pool_id": 1})
        assert (answer.status_code, answer.error) == (status, error)
        return
    elif case == "revoked token":
        platform.admin.revoke(wallet.get_wallet_address())
    answer = client(platform, wallet).submit_signal(**sent)
    assert (answer.status_code, answer.error) == (status, error)
    assert answer.submission_id is None and isinstance(answer.body, dict)
    if case == "stale manifest version":
        assert answer.body["required"]["client_manifest_version"] == manifest["version"] + 1
    rejection = SubmissionRejectedError(answer.status_code, answer.error, answer.body, body=answer.body)
    assert rejection.reason == error and rejection.details is answer.body


def test_ban_carries_its_expiry(platform, wallet, manifest):
    platform.admin.ban(wallet.get_wallet_address(), ban_expiry=4_000_000_000.0)
    answer = client(platform, wallet).submit_signal(**payload(manifest))
    assert (answer.status_code, answer.error) == (403, "banned")
    assert answer.body["ban_expiry"] == 4_000_000_000.0


def test_infinite_marginal_improvement_travels_as_text_and_nan_never_leaves(platform, wallet, manifest):
    answer = client(platform, wallet).submit_signal(**payload(manifest, is_pnl_mi=math.inf))
    assert answer.status_code == 202
    with pytest.raises(ValueError):
        client(platform, wallet).submit_signal(**payload(manifest, is_stats={"sharpe": math.nan}))
    assert len(platform.admin.submissions()) == 1


def test_admin_script_forces_terminal_statuses(platform, wallet, manifest):
    platform.admin.script_statuses(["signal_is_validating", "signal_os_failed"])
    sid = client(platform, wallet).submit_signal(**payload(manifest)).submission_id
    polled = [client(platform, wallet).get_signal_status(sid).body["status"] for _ in range(3)]
    assert polled == ["signal_is_validating", "signal_os_failed", "signal_os_failed"]


def test_status_of_another_wallets_submission_is_not_found(platform, wallet, manifest):
    from devtools.platform.testing import register_wallet

    sid = client(platform, wallet).submit_signal(**payload(manifest)).submission_id
    stranger = register_wallet(platform)
    answer = SignalServiceClient(platform.url, stranger.get_token()).get_signal_status(sid)
    assert answer.status_code == 404


def test_strategy_submission_refers_to_found_signals(platform, wallet, manifest):
    sid = client(platform, wallet).submit_signal(**payload(manifest)).submission_id
    for _ in range(3):
        client(platform, wallet).get_signal_status(sid)
    strategy = {**payload(manifest), "referenced_signal_ids": [sid]}
    strategy["idempotency_key"] = SignalServiceClient._idempotency_key_for_body(strategy)
    answer = client(platform, wallet).submit_strategy(**strategy)
    assert answer.status_code == 202
    polled = [client(platform, wallet).get_strategy_status(answer.submission_id).body["status"]
              for _ in range(3)]
    assert polled[-1] == "strategy_found"
    with pytest.raises(TypeError):
        client(platform, wallet).submit_signal(**strategy)


def test_transport_failures_and_server_errors_are_status_codes(platform, wallet, manifest):
    platform.admin.fault("/signals", "status", method="POST", status=503)
    assert client(platform, wallet).submit_signal(**payload(manifest)).status_code == 503
    platform.admin.fault("/signals/*", "body", text="<html>oops</html>", status=502)
    answer = client(platform, wallet).get_signal_status("sig-1")
    assert answer.status_code == 502 and answer.body == "<html>oops</html>"
    closed = client(platform, wallet)
    closed.close()
    assert closed.get_signal_status("sig-1").status_code == 0


def test_no_token_goes_to_a_non_local_cleartext_address_or_through_a_redirect(
        era_root, platform, wallet, manifest):
    with pytest.raises(ValueError, match="bearer tokens require HTTPS"):
        SignalServiceClient("http://203.0.113.7", wallet.get_token())
    with running_platform(era_root) as elsewhere:
        platform.admin.fault("/signals", "redirect", method="POST", status=307,
                             location=elsewhere.url + "/signals")
        answer = client(platform, wallet).submit_signal(**payload(manifest))
        assert answer.status_code == 307 and answer.submission_id is None
        assert elsewhere.admin.log() == []
    # A client whose address was changed to a refused one sends nothing.
    moved = client(platform, wallet)
    moved.base_url = "http://198.51.100.1"
    with pytest.raises(ValueError):
        moved.get_signal_status("sig-1")


@pytest.mark.parametrize("status", [301, 302, 303, 307, 308])
def test_a_redirect_of_a_send_or_a_poll_is_never_followed_and_names_where_it_points(
        era_root, platform, wallet, manifest, status):
    """A send and a poll redirected to another server on loopback: the
    answer is the redirect itself, its status and Location kept for the
    caller's line, and no request (so no token) reaches the other server."""
    from brindlecap import _platform_http

    with running_platform(era_root) as elsewhere:
        for route, method in (("/signals", "POST"), ("/signals/*", "GET")):
            platform.admin.fault(route, "redirect", method=method, status=status,
                                 location=elsewhere.url + "/login")
        sent = client(platform, wallet).submit_signal(**payload(manifest))
        polled = client(platform, wallet).get_signal_status("sig-000001")
        assert elsewhere.admin.log() == []
    for answer in (sent, polled):
        assert answer.status_code == status and answer.submission_id is None
        assert answer.headers["location"] == elsewhere.url + "/login"
        assert _platform_http.redirect_location(answer.status_code, answer.headers) == \
            elsewhere.url + "/login"
        assert _platform_http.redirect_words(answer.status_code, answer.headers) == (
            f"HTTP {status} redirecting to {elsewhere.url + '/login'!r}, which the agent does "
            f"not follow: check server_url") == answer.redirect
        assert answer.location == elsewhere.url + "/login"
    # The platform never saw the requests it was asked for: the redirect
    # answered them.
    assert platform.admin.submissions() == []


@pytest.mark.parametrize("status, headers, words", [
    (302, {"location": "http://portal.example/login"},
     "HTTP 302 redirecting to 'http://portal.example/login', which the agent does not follow: "
     "check server_url"),
    (301, {}, "HTTP 301 (a redirect without a Location), which the agent does not follow: "
              "check server_url"),
    (307, {"location": ""}, "HTTP 307 (a redirect without a Location), which the agent does "
                            "not follow: check server_url"),
    # Written as a text is, a control character escaped; cut after 120
    # characters.
    (303, {"location": "http://x.example/\r\nSet-Cookie: a"},
     "HTTP 303 redirecting to 'http://x.example/\\r\\nSet-Cookie: a', which the agent does not "
     "follow: check server_url"),
    (308, {"location": "http://x.example/" + "p" * 200},
     "HTTP 308 redirecting to " + repr("http://x.example/" + "p" * 103) + "..., which the agent "
     "does not follow: check server_url"),
    # Any other answer is no redirect.
    (200, {"location": "http://portal.example/login"}, None),
    (404, {"location": "http://portal.example/login"}, None),
    (True, {"location": "http://portal.example/login"}, None),
])
def test_the_words_of_a_redirect(status, headers, words):
    from brindlecap import _platform_http

    assert _platform_http.redirect_words(status, headers) == words
    shown = headers.get("location") or None
    assert _platform_http.redirect_location(status, headers) == (shown if words else None)


def test_the_transport_rule_is_asked_once_per_address_and_again_when_it_was_replaced(monkeypatch):
    from brindlecap import _channelshield

    asked = []
    real_rule = _channelshield.validate_bearer_transport_url

    def counting_rule(url):
        asked.append(url)
        return real_rule(url)

    monkeypatch.setattr(_channelshield, "validate_bearer_transport_url", counting_rule)
    for _ in range(3):
        SignalServiceClient("http://127.0.0.1:8123", "t")
    assert asked == ["http://127.0.0.1:8123"]
    # A refusal is never kept: each client built with that address is refused.
    for _ in range(2):
        with pytest.raises(ValueError, match="bearer tokens require HTTPS"):
            SignalServiceClient("http://203.0.113.9", "t")
    assert asked[1:] == ["http://203.0.113.9"] * 2

    def refusing_rule(url):
        raise ValueError("refused by the replaced rule")

    monkeypatch.setattr(_channelshield, "validate_bearer_transport_url", refusing_rule)
    with pytest.raises(ValueError, match="replaced rule"):
        SignalServiceClient("http://127.0.0.1:8123", "t")
