"""The signal-service client: submissions with idempotency keys and status
reads, and the receipt, status and rejection types its callers build.

A client serves one exchange with the address and bearer token it was built
with. Every answer of the service comes back as a response object, never as
an exception; a request that got no answer has `status_code` 0. The token
only leaves under the transport rule, checked again for each request, and a
redirect is returned as the answer it is, never followed.
"""

from __future__ import annotations

import dataclasses
import hashlib
import json
import math
from typing import Any
from urllib.parse import quote

from . import _platform_http as _net

__all__ = [
    "SignalServiceClient",
    "SubmissionReceipt",
    "SubmissionRejectedError",
    "SubmissionStatus",
    "SubmitResponse",
]

SIGNAL_KEYWORDS = ("graph", "named_universe", "signal_pool_name", "is_stats", "is_pnl_mi",
                   "metaparameters", "expression_elapsed_seconds", "search_state",
                   "idempotency_key", "client_manifest_version", "client_manifest_market_id",
                   "client_manifest_era_number")
STRATEGY_KEYWORDS = SIGNAL_KEYWORDS + ("referenced_signal_ids",)


@dataclasses.dataclass(frozen=True)
class SubmissionReceipt:
    submission_id: str


@dataclasses.dataclass
class SubmissionStatus:
    submission_id: Any
    status: Any = "signal_is_validating"
    is_stats: Any = dataclasses.field(default_factory=dict)
    payment: Any = None
    rejection_reason: Any = None
    _: dataclasses.KW_ONLY
    signal_pool_id: Any = None
    agent_is_correlation: Any = None
    is_correlation: Any = None
    is_pnl_mi: Any = None
    agent_is_pnl_mi: Any = None
    failure_reason: Any = None
    failure_detail: Any = None


def _body_retry_after(details) -> float | None:
    """The `retry_after` of an answer's JSON body: a number of seconds that
    is not negative (a boolean is none), else None."""
    value = details.get("retry_after") if isinstance(details, dict) else None
    if not isinstance(value, (int, float)) or isinstance(value, bool):
        return None
    value = float(value)
    return value if value >= 0 and not math.isnan(value) else None


class SubmissionRejectedError(Exception):
    """The service answered and refused; `status_code`, `error` (also
    `reason`), `details`, `body` and `retry_after` say how. `retry_after`
    is the wait the answer asked for in seconds (given, as the answer's
    Retry-After header reads; else the body's `retry_after`), or None."""

    def __init__(self, status_code, error, details=None, body=None, retry_after=None):
        self.status_code = status_code
        self.error = error
        self.reason = error
        self.details = details
        self.body = body
        self.retry_after = retry_after if retry_after is not None else _body_retry_after(details)
        super().__init__(f"submission rejected (HTTP {status_code}): {error}")


@dataclasses.dataclass
class SubmitResponse:
    """One answer of the service. `retry_after` is the wait it asks for
    before the next request, in seconds (its Retry-After header, as seconds
    or an HTTP date, else its JSON body's `retry_after`), or None;
    `headers` are its headers by lower-case name, `url` the URL the request
    was sent to."""

    status_code: int
    submission_id: str | None = None
    error: str | None = None
    body: Any = None
    retry_after: float | None = None
    headers: dict = dataclasses.field(default_factory=dict)
    url: str | None = None

    @property
    def location(self) -> str | None:
        """Where a redirect answer (a 3xx) points, never followed; None for
        any other answer."""
        return _net.redirect_location(self.status_code, self.headers)

    @property
    def redirect(self) -> str | None:
        """What a redirect answer was, for a line ("HTTP 302 redirecting to
        '...', which the agent does not follow: check server_url"); None for
        any other answer."""
        return _net.redirect_words(self.status_code, self.headers, self.url)


# json.dumps(value, sort_keys=True, separators=(",", ":"), default=str), with
# its encoder made once: an encoder keeps nothing from one text to the next.
_CANONICAL_ENCODER = json.JSONEncoder(sort_keys=True, separators=(",", ":"), default=str)


def _canonical(value) -> bytes:
    return _CANONICAL_ENCODER.encode(value).encode("utf-8")


def _json_number(value):
    # JSON has no infinities; the service takes the texts the contract allows.
    if isinstance(value, float) and math.isinf(value):
        return "Infinity" if value > 0 else "-Infinity"
    return value


# The server addresses the transport rule accepted, each with the rule that
# accepted it. The search builds a client for every exchange, always with the
# same address; the rule is a pure function of the address's text, so it is
# asked once per address (and again whenever the rule itself was replaced).
# A refusal is never kept, and every request is judged on its own URL anyway
# before its token leaves (see _platform_http). The search asks it on its
# threads outside every template step: the cache is this function's own, which
# no module name reaches, and its bound is bound to it as the module loads, so
# that a step rebinding the module's names changes nothing it reads.
_MAX_ACCEPTED_ADDRESSES = 64


def _check_address(base_url, _accepted_addresses={}, _most=_MAX_ACCEPTED_ADDRESSES) -> None:
    from brindlecap._channelshield import validate_bearer_transport_url as rule

    if type(base_url) is str and _accepted_addresses.get(base_url) is rule:
        return
    rule(base_url)
    if type(base_url) is str:
        if len(_accepted_addresses) >= _most:
            _accepted_addresses.clear()
        _accepted_addresses[base_url] = rule


class SignalServiceClient:
    def __init__(self, base_url, token, timeout=30.0):
        _check_address(base_url)
        self.base_url = base_url
        self._token = token
        self.timeout = float(timeout)
        self._closed = False

    def __repr__(self) -> str:
        return f"SignalServiceClient(base_url={self.base_url!r})"

    @staticmethod
    def _idempotency_key_for_body(body) -> str:
        """The same key for the same payload values, whatever their order."""
        values = {k: v for k, v in dict(body).items() if k != "idempotency_key"}
        return "bc1-" + hashlib.sha256(_canonical(values)).hexdigest()

    def close(self) -> None:
        self._closed = True

    def _exchange(self, method: str, path: str, body=None, headers=None,
                  deadline=None, deadline_name=None) -> SubmitResponse:
        if self._closed:
            return SubmitResponse(0, error="client is closed")
        url = _net.join_url(self.base_url, path)
        try:
            answer = _net.request(method, url, token=self._token, json_body=body, headers=headers,
                                  timeout=self.timeout, deadline=deadline,
                                  deadline_setting_name=deadline_name)
        except _net.TransportError as exc:
            response = SubmitResponse(0, error=str(exc) or "transport error")
            # Whether the address answered at all (a connection refused says
            # nothing listens there: no fault of one submission's).
            response.reached = getattr(exc, "reached", True)
            # What the transport met, kept for the caller's error as its
            # cause: a fault of this machine (its descriptors used up) is
            # told by its errno, never read as the platform's silence.
            response.cause = exc
            return response
        decoded = answer.json()
        if decoded is None and answer.body:
            decoded = answer.body.decode("utf-8", errors="replace")
        error = None
        if not 200 <= answer.status < 300:
            error = decoded.get("error") if isinstance(decoded, dict) else None
            error = str(error) if error else f"HTTP {answer.status}"
        submission_id = decoded.get("submission_id") if isinstance(decoded, dict) else None
        retry_after = _net.retry_after_seconds(answer.headers)
        if retry_after is None:
            retry_after = _body_retry_after(decoded)
        return SubmitResponse(answer.status, submission_id, error, decoded, retry_after,
                              answer.headers, url)

    def _submit(self, path: str, names: tuple, kwargs: dict) -> SubmitResponse:
        unknown = sorted(set(kwargs) - set(names))
        if unknown:
            raise TypeError(f"unexpected submit keywords: {unknown}")
        body = {name: kwargs.get(name) for name in names if name != "idempotency_key"}
        body["is_pnl_mi"] = _json_number(body.get("is_pnl_mi"))
        key = kwargs.get("idempotency_key")
        headers = {"Idempotency-Key": str(key)} if key else None
        return self._exchange("POST", path, body, headers)

    # The keywords each submission sends, as the module loaded them (the
    # search submits outside every template step).
    _SIGNAL_NAMES = SIGNAL_KEYWORDS
    _STRATEGY_NAMES = STRATEGY_KEYWORDS

    def submit_signal(self, **kwargs) -> SubmitResponse:
        return self._submit("/signals", self._SIGNAL_NAMES, kwargs)

    def submit_strategy(self, **kwargs) -> SubmitResponse:
        return self._submit("/strategies", self._STRATEGY_NAMES, kwargs)

    def _status(self, path: str) -> SubmitResponse:
        # A status answer is small: the client's time-out bounds the whole
        # of it (or the request deadline, when that is shorter), not each
        # read, so that an answer trickled a byte at a time ends there too.
        deadline = min(self.timeout, _net.deadline_setting(*_net._request_deadline()))
        name = None if deadline < self.timeout else "the client's time-out for a status answer"
        return self._exchange("GET", path, deadline=deadline, deadline_name=name)

    def get_signal_status(self, submission_id) -> SubmitResponse:
        return self._status("/signals/" + quote(str(submission_id), safe=""))

    def get_strategy_status(self, submission_id) -> SubmitResponse:
        return self._status("/strategies/" + quote(str(submission_id), safe=""))
