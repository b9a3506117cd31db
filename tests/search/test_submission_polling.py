"""Status polls against the loopback platform (with its failure injection),
and applying a polled status to the real tracking store."""

import errno
import os
import re
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from queue_support import StandInHandle, _legacy, enqueue, new_eval, platform_body, queue_payload, tracker  # noqa: E402,F401
from test_machine_faults import needs_fd_table, not_sanitized, out_of_descriptors  # noqa: E402


@pytest.fixture(scope="module")
def platform(tmp_path_factory):
    from devtools.platform.testing import platform_root, register_wallet, running_platform

    root = platform_root(tmp_path_factory.mktemp("era"), profile="tiny")
    with running_platform(root) as server:
        yield server, register_wallet(server)


@pytest.fixture
def online(platform, monkeypatch):
    import brindlecap.joinflow as joinflow

    server, auth = platform
    monkeypatch.setattr(joinflow, "_config", {"server_url": server.url}, raising=False)
    monkeypatch.setattr(joinflow, "_auth_manager", auth, raising=False)
    monkeypatch.setattr(_legacy, "_library_runtime", None, raising=False)
    monkeypatch.setattr(_legacy, "_auth", None, raising=False)
    server.admin.clear_faults()
    yield server
    server.admin.clear_faults()


def accepted_submission(server):
    """Submits one signal straight to the platform and returns its id."""
    from brindlecap.submit import SignalServiceClient

    token = _legacy._get_submission_token()
    answer = SignalServiceClient(server.url, token).submit_signal(**platform_body(server, token))
    assert answer.status_code == 202, answer
    return answer.submission_id


def test_poll_follows_a_submission_and_maps_failures(online):
    from brindlecap.submit import SubmissionRejectedError, SubmissionStatus

    sid = accepted_submission(online)
    status = _legacy.poll_status(sid)
    assert isinstance(status, SubmissionStatus) and status.submission_id == sid
    assert status.status == "signal_is_validating"
    with pytest.raises(SubmissionRejectedError) as info:
        _legacy._poll_status_internal("sig-999999")
    assert info.value.status_code == 404 and isinstance(info.value.details, dict)
    online.admin.fault("/signals/*", "status", method="GET", status=503)
    with pytest.raises(ConnectionError, match=f"^Server error 503 while polling {sid}$"):
        _legacy.poll_status(sid)
    online.admin.fault("/signals/*", "reset", method="GET")
    with pytest.raises(ConnectionError):
        _legacy.poll_status(sid)
    # Polled until terminal: the platform's own status sequence.
    for _ in range(10):
        status = _legacy.poll_status(sid)
        if status.status in _legacy._SUBMISSION_TERMINAL_STATUSES:
            break
    assert status.status in _legacy._SUBMISSION_TERMINAL_STATUSES


class Answer:
    def __init__(self, status_code, body=None, error=None, headers=None):
        self.status_code, self.body, self.error = status_code, body, error
        if headers is not None:
            self.headers = headers


class Client:
    closed = 0

    def __init__(self, answer):
        self.answer = answer

    def get_signal_status(self, submission_id):
        if isinstance(self.answer, Exception):
            raise self.answer
        return self.answer

    def close(self):
        Client.closed += 1


@pytest.mark.parametrize("answer, outcome", [
    (Answer(200, {"status": "signal_found"}), ("signal_found", {}, None)),
    (Answer(200, ["x"]), ("signal_is_validating", {}, None)),
    (Answer(200, {"status": None, "is_stats": None, "payment": 3}), (None, None, 3)),
    (Answer(0, error=""), (ConnectionError, "transport error while polling 7")),
    (Answer(0, error="refused"), (ConnectionError, "refused")),
    (Answer(599, {"x": 1}), (ConnectionError, "Server error 599 while polling 7")),
    (Answer(401, {"error": "no"}, error="no"), ("rejected", 401, {"error": "no"}, "no")),
    (RuntimeError("boom"), (RuntimeError, "boom")),
    # A redirect is no verdict: the poll got no answer, the Location said.
    (Answer(301, "moved"), (ConnectionError, "polling 7: HTTP 301 (a redirect without a "
                                              "Location), which the agent does not follow: "
                                              "check server_url")),
    (Answer(302, "", headers={"location": "http://portal.example/login"}),
     (ConnectionError, "polling 7: HTTP 302 redirecting to 'http://portal.example/login', which "
                       "the agent does not follow: check server_url")),
    (Answer(307, "", headers={"location": "/x\n" + "y" * 200}),
     (ConnectionError, "polling 7: HTTP 307 redirecting to " + repr("/x\n" + "y" * 117)
      + "..., which the agent does not follow: check server_url")),
    # A page in the platform's place is no status either.
    (Answer(200, "<html>down for maintenance</html>", headers={"content-type": "text/html"}),
     (ConnectionError, "polling 7: the answer is not JSON (HTTP 200, Content-Type 'text/html': "
                       "'<html>down for maintenance</html>')")),
    # Nor another submission's answer, whatever its verdict.
    (Answer(200, {"submission_id": "sig-000001", "status": "signal_is_rejected"}),
     (ConnectionError, "polling 7: the answer names another submission, 'sig-000001'")),
    (Answer(200, {"submission_id": 1.5, "status": "signal_found"}),
     (ConnectionError, "polling 7: the answer names no submission of the agent's: its "
                       "submission_id is a float (1.5), not text")),
    # This one's, by its text or its number, or naming none.
    (Answer(200, {"submission_id": "7", "status": "signal_found"}), ("signal_found", {}, None)),
    (Answer(200, {"submission_id": 7, "status": "signal_found"}), ("signal_found", {}, None)),
    (Answer(200, {"submission_id": None, "status": "signal_found"}), ("signal_found", {}, None)),
])
def test_poll_answers(monkeypatch, answer, outcome):
    from brindlecap.submit import SubmissionRejectedError

    monkeypatch.setattr(_legacy, "_build_signal_service_client",
                        lambda timeout=30.0: Client(answer))
    before = Client.closed
    if outcome[0] is ConnectionError or outcome[0] is RuntimeError:
        with pytest.raises(outcome[0], match=f"^{re.escape(outcome[1])}$") as info:
            _legacy._poll_status_internal(7)
        if outcome[0] is ConnectionError and answer.status_code >= 200:
            # The answer's status goes with it; polling reads it as none.
            assert info.value.status_code == answer.status_code
    elif outcome[0] == "rejected":
        with pytest.raises(SubmissionRejectedError) as info:
            _legacy._poll_status_internal(7)
        assert (info.value.status_code, info.value.details, info.value.reason) == outcome[1:]
    else:
        got = _legacy._poll_status_internal(7)
        assert (got.status, got.is_stats, got.payment) == outcome and got.failure_detail is None
    assert Client.closed == before + 1


def test_applying_polled_statuses_to_the_store(tracker, monkeypatch):
    from brindlecap.submit import SubmissionStatus

    h = StandInHandle(tracker)
    h._submission_accepted = h._submission_rejected = 0
    enqueue(tracker, queue_payload(new_eval(tracker)))
    payload = h._peek_submission_payload()
    h._record_submission_and_delete_queue(payload, _legacy._ReceiptRecord("sub-1"))
    h._pending_submissions["sub-1"] = {"submission_id": "sub-1"}
    h._apply_polled_status({"submission_id": "sub-1"}, SubmissionStatus("sub-1", "signal_is_validating"))
    assert "sub-1" in h._pending_submissions and h.resets[-1] == "polling"
    h._apply_polled_status({"submission_id": "sub-1"},
                           SubmissionStatus("sub-1", "signal_useful", {"sharpe": 2.0}, payment={"usdc": 1.5}))
    assert h._pending_submissions == {} and (h._submission_accepted, h._submission_rejected) == (1, 0)
    row = tracker._conn.execute(
        "SELECT status, is_stats_json, payment_json FROM signal_submission_status WHERE submission_id='sub-1'"
    ).fetchone()
    assert row[0] == "signal_useful" and '"sharpe": 2.0' in row[1] and "1.5" in row[2]
    assert all(p["submission_id"] != "sub-1" for p in (tracker.get_pending_submissions() or [])
               if isinstance(p, dict))
    # A failed write changes nothing but the failure accounting.
    monkeypatch.setattr(_legacy, "notify_submission_status", lambda *a, **k: (_ for _ in ()).throw(OSError("x")))
    h._pending_submissions["sub-2"] = {}
    h._apply_polled_status({"submission_id": "sub-2"}, SubmissionStatus("sub-2", "signal_not_useful"))
    assert "sub-2" in h._pending_submissions and h._submission_rejected == 0
    assert h.failures[-1][:2] == ("polling", "update_submission_status")
    h.aborted = True
    before = h.count_updates
    h._apply_polled_status({"submission_id": "sub-2"}, SubmissionStatus("sub-2", "signal_not_useful"))
    assert h.count_updates == before


def test_the_agent_s_own_poll_keeps_the_client_s_deadline(online):
    """poll_status() on the agent's own thread waits for an answer the
    platform gives 12 s late (its client's deadline is 30 s; only the
    search's own polls end at 10 s)."""
    sid = accepted_submission(online)
    online.admin.fault("/signals/*", "delay", method="GET", seconds=12, times=1)
    status = _legacy.poll_status(sid)
    assert status.submission_id == sid and status.status == "signal_is_validating"


@needs_fd_table
@not_sanitized
def test_a_poll_out_of_descriptors_raises_with_the_machine_s_errno_as_its_cause(online):
    """A poll whose socket meets the process out of descriptors raises
    ConnectionError with what the transport met as its cause, the errno
    (EMFILE) kept: the machine's fault, not the platform's silence."""
    sid = accepted_submission(online)
    _legacy.poll_status(sid)
    with out_of_descriptors():
        with pytest.raises(ConnectionError) as info:
            _legacy._poll_status_internal(sid)
    causes, exc = [], info.value
    while exc is not None:
        causes.append(exc)
        exc = exc.__cause__ or exc.__context__
    assert any(isinstance(e, OSError) and e.errno == errno.EMFILE for e in causes), causes
