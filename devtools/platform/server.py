"""The loopback platform: registration and login, the era listing, the data
sync, signal and strategy submission with status polling, and an admin
surface that injects failures.

It serves the platform root that `devtools.eragen` writes. Everything it
keeps about wallets, tokens and submissions lives in memory: a restart is a
fresh platform over the same eras. It listens on 127.0.0.1 only.

Wire format: UTF-8 JSON; an error is {"error": code, "message": text, ...};
every endpoint except /auth/* and /health needs "Authorization: Bearer
<token>". Admin endpoints (/_admin/...) need the header X-Brindlecap-Admin
with the admin token printed at start-up.
"""

from __future__ import annotations

import atexit
import hashlib
import hmac
import itertools
import json
import math
import secrets
import socket
import struct
import sys
import threading
import time
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from urllib.parse import unquote, urlsplit

from brindlecap import auth as wallet_auth
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey

from devtools.eragen import era as eragen

DEFAULT_TOKEN_TTL = 3600.0
DEFAULT_INVITE_CODE = "BRINDLE-DEMO-INVITE"
LOGIN_WINDOW_SECONDS = 300
MAX_REQUEST_BODY = 1 << 20
MAX_LOG_ENTRIES = 10_000
ADMIN_HEADER = "X-Brindlecap-Admin"
VALIDATING = "signal_is_validating"
VALIDATING_POLLS = 2

SIGNAL_FIELDS = ("graph", "named_universe", "signal_pool_name", "is_stats", "is_pnl_mi",
                 "metaparameters", "expression_elapsed_seconds", "search_state",
                 "idempotency_key", "client_manifest_version", "client_manifest_market_id",
                 "client_manifest_era_number")
STRATEGY_FIELDS = SIGNAL_FIELDS + ("referenced_signal_ids",)
REQUIRED_FIELDS = ("graph", "named_universe", "signal_pool_name", "is_stats", "is_pnl_mi",
                   "expression_elapsed_seconds")
MI_CONTRACT_FIELDS = ("is_pnl_mi_values", "is_mi_values", "is_mi")
CLIENT_MANIFEST_FIELDS = ("client_manifest_version", "client_manifest_market_id",
                          "client_manifest_era_number")
TERMINAL_STATUSES = {
    "signal": ("signal_found", "signal_useful", "signal_is_rejected", "signal_not_useful",
               "signal_os_failed", "signal_server_side_error", "signal_useful_transition_failed"),
    "strategy": ("strategy_found", "strategy_useful", "strategy_is_rejected",
                 "strategy_not_useful", "strategy_os_failed", "strategy_server_side_error",
                 "strategy_useful_transition_failed"),
}
FAULT_ACTIONS = ("status", "reset", "reset_after_commit", "delay", "truncate", "corrupt", "body",
                 "redirect")


# The era's transform options and the operators they stand for, in order; the
# agent view names options, and the registry that expands them lives here.
# Both options end in the era's normalisation (demean, then resize to a gross
# of one per row), the one golden.json's reference verdicts are computed with:
# without the demean a rank signal is a long-only book that scores the market.
DEMEAN, RESIZE = "latitudinal_normalize_8370d0", "latitudinal_fill_c3d683"
TRANSFORM_OPTION_OPERATORS = {"rescale": (DEMEAN, RESIZE),
                              "rank": ("latitudinal_rank_688068", DEMEAN, RESIZE)}


def agent_view(record: dict) -> dict:
    """The agent's view of one era record, as `GET /eras` publishes it.

    Pools carry their name under `name` and `signal_pool_id` (or
    `strategy_pool_id`) too, as published pools do; a stage's empty
    `option_configs` is left out so the agent builds them from
    `pipeline_options`."""
    import dataclasses

    from brindlecap import epochspec
    from brindlecap._opcodex import FUNCTION_CATALOG

    catalog = {name: dict(FUNCTION_CATALOG[name], live_status="active")
               for operators in TRANSFORM_OPTION_OPERATORS.values() for name in operators}
    definitions = [epochspec.MetaparameterOptionDefinition(
        option, [epochspec.MetaparameterOptionStep(operator, {}) for operator in operators])
        for option, operators in TRANSFORM_OPTION_OPERATORS.items()]
    registry = epochspec.InMemoryMetaparameterOptionRegistry(rotation_catalog=catalog,
                                                             definitions=definitions)
    view = dataclasses.asdict(epochspec.derive_agent_view(epochspec.EraConfig.from_dict(record),
                                                          registry=registry))
    view = json.loads(json.dumps(view, default=str))
    for pool in view.get("signal_pools") or []:
        pool.setdefault("name", pool.get("signal_pool_name"))
        pool.setdefault("signal_pool_id", pool.get("signal_pool_name"))
    for pool in view.get("strategy_pools") or []:
        pool.setdefault("name", pool.get("strategy_pool_name"))
        pool.setdefault("strategy_pool_id", pool.get("strategy_pool_name"))
    for stage in view.get("transform_pipeline") or []:
        if isinstance(stage, dict) and stage.get("option_configs") == {}:
            del stage["option_configs"]
    return view


class ApiError(Exception):
    def __init__(self, status: int, error: str, message: str = "", **extra):
        super().__init__(message or error)
        self.status, self.error, self.message, self.extra = status, error, message or error, extra


@dataclass
class Reply:
    status: int
    body: bytes
    headers: dict = field(default_factory=dict)

    @classmethod
    def json(cls, status: int, value, **headers) -> "Reply":
        data = (json.dumps(value, allow_nan=False, separators=(",", ":")) + "\n").encode()
        return cls(status, data, {"Content-Type": "application/json", **headers})


@dataclass
class Fault:
    action: str
    method: str | None
    path: str
    times: int
    options: dict

    def matches(self, method: str, path: str) -> bool:
        if self.times <= 0:
            return False
        if self.method and self.method != method:
            return False
        if self.path.endswith("*"):
            return path.startswith(self.path[:-1])
        return path == self.path


@dataclass
class Submission:
    submission_id: str
    kind: str  # "signal" or "strategy"
    address: str
    era_number: int
    body: dict
    polls: int = 0
    forced: list = field(default_factory=list)
    final: dict | None = None


class _Dropped(Exception):
    """The connection was cut on purpose; nothing more is written."""


class DroppingHandler(BaseHTTPRequestHandler):
    """A request handler that may cut its connection on purpose."""

    def handle(self):
        try:
            super().handle()
        except _Dropped:
            pass

    def drop(self, *, orderly: bool = False):
        """Cut the connection; the request is handled no further."""
        # SO_LINGER 0 makes close() send a reset instead of an orderly FIN,
        # which is what a crashed connection looks like to the client. A body
        # cut short ends with a FIN, so the bytes sent before it arrive.
        try:
            if orderly:
                self.connection.shutdown(socket.SHUT_WR)
            else:
                self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                           struct.pack("ii", 1, 0))
        except OSError:
            pass
        self.close_connection = True
        try:
            self.rfile.close()
        finally:
            self.connection.close()
        raise _Dropped()


def _now() -> float:
    return time.time()


def _feature_names(graph) -> tuple[set, bool]:
    """(feature names named by a graph, whether the walk finished)."""
    names: set = set()
    stack = [graph]
    seen = 0
    while stack:
        node = stack.pop()
        seen += 1
        if seen > 10_000:
            return names, False
        if isinstance(node, dict):
            if node.get("type") == "feature" and isinstance(node.get("node"), str):
                names.add(node["node"])
            children = node.get("children")
            if isinstance(children, list):
                stack.extend(children)
        elif isinstance(node, list):
            stack.extend(node)
    return names, True


def _non_finite_or_mi(value) -> str | None:
    stack = [value]
    count = 0
    while stack:
        item = stack.pop()
        count += 1
        if count > 100_000:
            return "is_stats is too large"
        if isinstance(item, dict):
            if any(k in item for k in MI_CONTRACT_FIELDS):
                return "is_stats must not contain MI contract fields"
            stack.extend(item.values())
        elif isinstance(item, list):
            stack.extend(item)
        elif isinstance(item, float) and not math.isfinite(item):
            return "is_stats values must be finite numbers"
    return None


def _positive_int(value) -> bool:
    return type(value) is int and value > 0


class PlatformState:
    """Everything the platform knows, behind one lock."""

    def __init__(self, root, *, invite_codes=None, token_ttl: float = DEFAULT_TOKEN_TTL,
                 admin_token: str | None = None):
        self.root = Path(root)
        # Seconds the platform's clock runs ahead of the machine's (negative:
        # behind), for agents whose clock disagrees with the platform's.
        self.clock_offset = 0.0
        meta = json.loads((self.root / "platform.json").read_text())
        self.market_id = int(meta.get("market_id", eragen.MARKET_ID))
        self.active_era = int(meta["active_era"])
        self.lock = threading.RLock()
        self.admin_token = admin_token or secrets.token_urlsafe(24)
        secrets_file = json.loads((self.root / "server" / "secrets.json").read_text())
        self.master_key = bytes.fromhex(secrets_file["server_master_key"])
        self.token_ttl = float(token_ttl)
        codes = invite_codes if invite_codes is not None else [DEFAULT_INVITE_CODE]
        self.invites = {wallet_auth._normalize_invite_code(c) for c in codes} - {None}
        self.wallets: dict[str, bytes] = {}
        self.tokens: dict[str, tuple[str, float]] = {}
        self.bans: dict[str, float] = {}
        self.touches: dict[int, int] = {}
        self.envelopes: dict[tuple[str, int], bytes] = {}
        self.submissions: dict[str, Submission] = {}
        self.idempotency: dict[tuple[str, str, str], tuple[str, str]] = {}
        self.scripts: dict[str, list] = {}
        self.faults: list[Fault] = []
        # Set when the faults are cleared: a delay asked to last until then
        # ("until_cleared") ends with it. A new one for each clearing.
        self.faults_cleared = threading.Event()
        self.log: list[dict] = []
        self.counter = itertools.count(1)
        # A test's knob: the ids the next new submissions are answered with,
        # in order, in place of the platform's own "sig-000042" (any JSON
        # value: other platforms name submissions otherwise). An id that
        # names a submission already is answered without a new one being
        # made, as a faulty platform would; a replay of the key gives it
        # again. Polls find a submission by the text of its id.
        self.next_ids: list = []
        self.records = {}
        self.views = {}
        for path in sorted((self.root / "server" / "eras").glob("*.json")):
            record = json.loads(path.read_text())
            self.records[int(record["era_number"])] = record
            self.views[int(record["era_number"])] = agent_view(record)
        self.manifests = {}
        for number in self.records:
            manifest_path = self.era_data_dir(number) / "manifest.json"
            if manifest_path.is_file():
                self.manifests[number] = json.loads(manifest_path.read_text())
        if self.active_era not in self.manifests:
            raise ValueError(f"platform root {self.root} has no data for its active era "
                             f"{self.active_era}")

    def now(self) -> float:
        return _now() + self.clock_offset

    def era_data_dir(self, era_number: int) -> Path:
        return self.root / "eras" / str(era_number) / "data"

    # ------------------------------------------------------------ eras

    def era_listing(self) -> dict:
        eras = []
        for number in sorted(self.views):
            if number > self.active_era:
                continue  # not yet announced
            view = json.loads(json.dumps(self.views[number]))
            view["state"] = "active" if number == self.active_era else "closed"
            eras.append(view)
        return {"eras_by_market": {str(self.market_id): eras}}

    def manifest_version(self, era_number: int) -> int:
        return int(self.manifests[era_number]["version"]) + self.touches.get(era_number, 0)

    def envelope(self, address: str, era_number: int) -> bytes:
        key = (address, era_number)
        if key not in self.envelopes:
            _, self.envelopes[key] = eragen.seal_envelope(self.root, address, era_number)
        return self.envelopes[key]

    def served_manifest(self, address: str) -> dict:
        era = self.active_era
        served = eragen.manifest_for_wallet(self.manifests[era], self.envelope(address, era))
        served["version"] = self.manifest_version(era)
        return served

    def sync_state(self, address: str) -> dict:
        body = json.dumps(self.served_manifest(address), sort_keys=True).encode()
        return {"market_id": self.market_id, "era_number": self.active_era,
                "version": self.manifest_version(self.active_era),
                "manifest_sha256": hashlib.sha256(body).hexdigest()}

    def file_bytes(self, address: str, rel: str) -> tuple[bytes, str]:
        era = self.active_era
        manifest = self.served_manifest(address)
        entry = manifest["files"].get(rel)
        if not isinstance(entry, dict):
            raise ApiError(404, "not_found", f"{rel!r} is not a file of era {era}")
        if rel == "shuffle_seed.enc":
            data = self.envelope(address, era)
        else:
            # Only manifest keys are ever joined to the era folder, so a
            # request path can never name a file outside it.
            data = (self.era_data_dir(era) / rel).read_bytes()
        return data, entry["sha256"]

    # ------------------------------------------------------------ auth

    def authenticate(self, header: str | None) -> str:
        if not header or not header.startswith("Bearer "):
            raise ApiError(401, "not_authenticated", "a bearer token is required")
        token = header[len("Bearer "):].strip()
        with self.lock:
            found = self.tokens.get(token)
            if found is None:
                raise ApiError(401, "not_authenticated", "unknown or revoked token")
            address, expires_at = found
            if self.now() >= expires_at:
                raise ApiError(401, "token_expired", "the token has expired")
            return address

    def register(self, body: dict) -> Reply:
        address, public_key, signature = (body.get("address"), body.get("public_key"),
                                          body.get("signature"))
        if not isinstance(address, str) or not isinstance(public_key, str) or not isinstance(signature, str):
            raise ApiError(400, "invalid_request", "address, public_key and signature are required")
        key = _hex_bytes(public_key, 32)
        sig = _hex_bytes(signature, 64)
        if key is None or sig is None:
            raise ApiError(400, "invalid_request", "public_key and signature must be hex")
        if wallet_auth._address_of(key) != address:
            raise ApiError(400, "address_mismatch", "address does not belong to public_key")
        raw_invite = body.get("invite_code")
        invite = wallet_auth._normalize_invite_code(raw_invite)
        if not _verify(key, wallet_auth._register_message(address, str(raw_invite)), sig):
            raise ApiError(400, "invalid_signature", "registration signature does not verify")
        with self.lock:
            known = self.wallets.get(address)
            if known is not None:
                if known == key:
                    return Reply.json(200, {"address": address, "registered": True})
                raise ApiError(409, "address_conflict", "address is registered with another key")
            if invite is None or invite not in self.invites:
                raise ApiError(403, "invalid_invite_code", "the invite code is not valid")
            self.wallets[address] = key
        return Reply.json(201, {"address": address, "registered": True})

    def login(self, body: dict) -> Reply:
        address, timestamp = body.get("address"), body.get("timestamp")
        key = _hex_bytes(body.get("public_key"), 32)
        sig = _hex_bytes(body.get("signature"), 64)
        if not isinstance(address, str) or type(timestamp) is not int or key is None or sig is None:
            raise ApiError(400, "invalid_request",
                           "address, public_key, timestamp and signature are required")
        with self.lock:
            known = self.wallets.get(address)
        if known is None:
            raise ApiError(404, "wallet_not_registered", "no wallet with this address")
        if known != key or not _verify(key, wallet_auth._login_message(address, timestamp), sig):
            raise ApiError(401, "invalid_signature", "login signature does not verify")
        if abs(self.now() - timestamp) > LOGIN_WINDOW_SECONDS:
            raise ApiError(401, "stale_timestamp", "login timestamp is outside the window")
        token = secrets.token_urlsafe(32)
        with self.lock:
            expires_at = self.now() + self.token_ttl
            self.tokens[token] = (address, expires_at)
        secret = eragen.wallet_secret(self.master_key, address)
        return Reply.json(200, {"token": token, "expires_at": expires_at,
                                "wallet_secret": secret.hex(), "address": address})

    # ------------------------------------------------------------ submissions

    def check_ban(self, address: str) -> None:
        with self.lock:
            until = self.bans.get(address)
            if until is not None and self.now() >= until:
                del self.bans[address]
                until = None
        if until is not None:
            raise ApiError(403, "banned", "this wallet is banned", ban_expiry=until)

    def submit(self, kind: str, address: str, body, idempotency_key: str | None) -> Reply:
        self.check_ban(address)
        if not isinstance(body, dict):
            raise ApiError(422, "invalid_submission", "the body must be a JSON object")
        key = idempotency_key or body.get("idempotency_key")
        if key is not None and not isinstance(key, str):
            raise ApiError(422, "invalid_submission", "idempotency_key must be text", field="idempotency_key")
        digest = hashlib.sha256(json.dumps(body, sort_keys=True, separators=(",", ":")).encode()).hexdigest()
        with self.lock:
            if key:
                previous = self.idempotency.get((address, kind, key))
                if previous is not None:
                    if previous[0] != digest:
                        raise ApiError(409, "idempotency_conflict",
                                       "the idempotency key was used with another body")
                    return Reply.json(200, {"submission_id": previous[1], "replayed": True})
            self.validate(kind, body)
            era = self.active_era
            required = {"client_manifest_version": self.manifest_version(era),
                        "client_manifest_market_id": self.market_id,
                        "client_manifest_era_number": era}
            if any(body.get(name) != value for name, value in required.items()):
                raise ApiError(403, "resync_required",
                               "the submission was evaluated on stale era data", required=required)
            if self.next_ids:
                submission_id = self.next_ids.pop(0)
            else:
                prefix = "sig" if kind == "signal" else "str"
                submission_id = f"{prefix}-{next(self.counter):06d}"
            if key:
                self.idempotency[(address, kind, key)] = (digest, submission_id)
            if str(submission_id) in self.submissions:
                return Reply.json(202, {"submission_id": submission_id})
            self.submissions[str(submission_id)] = Submission(submission_id, kind, address, era,
                                                              body)
            script = self.scripts.pop("*", None)
            if script:
                self.submissions[str(submission_id)].forced = list(script)
        return Reply.json(202, {"submission_id": submission_id})

    def validate(self, kind: str, body: dict) -> None:
        allowed = SIGNAL_FIELDS if kind == "signal" else STRATEGY_FIELDS
        for name in MI_CONTRACT_FIELDS + ("signal_pool_id",):
            if name in body:
                raise ApiError(422, "invalid_submission", f"{name} is retired", field=name)
        unknown = sorted(set(body) - set(allowed))
        if unknown:
            raise ApiError(422, "invalid_submission", f"unknown fields {unknown}", field=unknown[0])
        for name in REQUIRED_FIELDS:
            if body.get(name) is None:
                raise ApiError(422, "invalid_submission", f"{name} is required", field=name)
        record = self.records[self.active_era]
        pools = [p.get("name") for p in record.get("signal_pools") or [] if isinstance(p, dict)]
        if body["signal_pool_name"] not in pools:
            raise ApiError(422, "invalid_submission", "unknown signal_pool_name", field="signal_pool_name")
        universes = record.get("signal_pools", [{}])[0].get("allowed_named_universes") or []
        if body["named_universe"] not in universes:
            raise ApiError(422, "invalid_submission", "named_universe is not allowed", field="named_universe")
        if not isinstance(body["is_stats"], dict):
            raise ApiError(422, "invalid_submission", "is_stats must be a dict", field="is_stats")
        problem = _non_finite_or_mi(body["is_stats"])
        if problem:
            raise ApiError(422, "invalid_submission", problem, field="is_stats")
        mi = body["is_pnl_mi"]
        if not (mi in ("Infinity", "-Infinity") or (type(mi) in (int, float) and mi == mi)):
            raise ApiError(422, "invalid_submission", "is_pnl_mi must be a scalar number or Infinity",
                           field="is_pnl_mi")
        elapsed = body["expression_elapsed_seconds"]
        if type(elapsed) not in (int, float) or not elapsed > 0:
            raise ApiError(422, "invalid_submission", "expression_elapsed_seconds must be a positive float",
                           field="expression_elapsed_seconds")
        for name in CLIENT_MANIFEST_FIELDS:
            value = body.get(name)
            if value is not None and not _positive_int(value):
                raise ApiError(422, "invalid_submission", f"{name} must be a positive integer", field=name)
        if kind == "strategy":
            refs = body.get("referenced_signal_ids")
            if refs is not None and not (isinstance(refs, list) and all(isinstance(r, str) for r in refs)):
                raise ApiError(422, "invalid_submission", "referenced_signal_ids must be a list of ids",
                               field="referenced_signal_ids")

    def known_features(self, era_number: int) -> set:
        names = set()
        data = self.era_data_dir(era_number)
        for path in data.glob("features/*/vocabulary.json"):
            vocabulary = json.loads(path.read_text())
            names.update(f.get("name") for f in vocabulary.get("features", []) if isinstance(f, dict))
        return names

    def decide(self, sub: Submission) -> dict:
        body = sub.body
        if sub.kind == "signal":
            names, complete = _feature_names(body.get("graph"))
            known = self.known_features(sub.era_number)
            good = complete and names and names <= known
            status = "signal_found" if good else "signal_not_useful"
            reason = None if good else "unknown_feature"
        else:
            refs = body.get("referenced_signal_ids") or []
            good = bool(refs) and all(
                r in self.submissions and self.submissions[r].address == sub.address
                and (self.submissions[r].final or {}).get("status") in ("signal_found", "signal_useful")
                for r in refs)
            status = "strategy_found" if good else "strategy_not_useful"
            reason = None if good else "no_found_signals_referenced"
        return self.status_body(sub, status, reason)

    def status_body(self, sub: Submission, status: str, reason=None) -> dict:
        record = self.records.get(sub.era_number, {})
        pool_id = None
        for pool in record.get("signal_pools") or []:
            if isinstance(pool, dict) and pool.get("name") == sub.body.get("signal_pool_name"):
                pool_id = pool["name"]
        found = status in ("signal_found", "signal_useful", "strategy_found", "strategy_useful")
        return {
            "submission_id": sub.submission_id,
            "status": status,
            "is_stats": sub.body.get("is_stats") or {},
            "payment": {"amount": 1.0, "currency": "credits"} if found else None,
            "rejection_reason": reason,
            "signal_pool_id": pool_id,
            "agent_is_correlation": None,
            "is_correlation": 0.0 if found else None,
            "is_pnl_mi": sub.body.get("is_pnl_mi"),
            "agent_is_pnl_mi": sub.body.get("is_pnl_mi"),
            "failure_reason": None,
            "failure_detail": None,
        }

    def poll(self, kind: str, address: str, submission_id: str) -> Reply:
        with self.lock:
            sub = self.submissions.get(submission_id)
            if sub is None or sub.address != address or sub.kind != kind:
                raise ApiError(404, "not_found", f"no {kind} submission {submission_id!r}")
            scripted = self.scripts.pop(submission_id, None)
            if scripted:
                sub.forced = list(scripted)
            sub.polls += 1
            if sub.final is not None:
                return Reply.json(200, sub.final)
            if sub.forced:
                status = sub.forced.pop(0)
                body = self.status_body(sub, status, None if status.endswith(("found", "useful"))
                                        else "scripted")
                if status in TERMINAL_STATUSES[kind]:
                    sub.final = body
                return Reply.json(200, body)
            if sub.polls <= VALIDATING_POLLS:
                return Reply.json(200, self.status_body(sub, VALIDATING if kind == "signal"
                                                        else "strategy_is_validating"))
            sub.final = self.decide(sub)
            return Reply.json(200, sub.final)

    # ------------------------------------------------------------ admin

    def add_fault(self, body: dict) -> dict:
        action = body.get("action")
        if action not in FAULT_ACTIONS:
            raise ApiError(400, "invalid_request", f"action must be one of {list(FAULT_ACTIONS)}")
        match = body.get("match") or {}
        if isinstance(match, str):
            match = {"path": match}
        path = match.get("path")
        if not isinstance(path, str) or not path.startswith("/"):
            raise ApiError(400, "invalid_request", "match.path must be a path (a trailing * matches a prefix)")
        times = body.get("times", 1)
        if type(times) is not int or times < 1:
            raise ApiError(400, "invalid_request", "times must be a positive integer")
        options = {k: v for k, v in body.items() if k not in ("action", "match", "times")}
        fault = Fault(action, match.get("method"), path, times, options)
        with self.lock:
            self.faults.append(fault)
        return {"faults": len(self.faults)}

    def take_fault(self, method: str, path: str) -> Fault | None:
        if path.startswith("/_admin/"):
            return None
        with self.lock:
            for fault in self.faults:
                if fault.matches(method, path):
                    fault.times -= 1
                    return fault
        return None

    def advance_era(self) -> dict:
        with self.lock:
            later = sorted(n for n in self.manifests if n > self.active_era)
            if not later:
                raise ApiError(409, "no_next_era", "the platform root holds no later era")
            self.active_era = later[0]
            return {"active_era": self.active_era}

    def summary(self) -> dict:
        with self.lock:
            statuses: dict = {}
            for sub in self.submissions.values():
                label = (sub.final or {}).get("status", "pending")
                statuses[label] = statuses.get(label, 0) + 1
            return {
                "active_era": self.active_era,
                "wallets": len(self.wallets),
                "tokens": len(self.tokens),
                "submissions": len(self.submissions),
                "submission_statuses": statuses,
                "requests": len(self.log),
                "faults_pending": sum(f.times for f in self.faults if f.times > 0),
            }


def _hex_bytes(text, length: int) -> bytes | None:
    if not isinstance(text, str) or len(text) != 2 * length:
        return None
    try:
        return bytes.fromhex(text)
    except ValueError:
        return None


def _verify(public_key: bytes, message: bytes, signature: bytes) -> bool:
    try:
        Ed25519PublicKey.from_public_bytes(public_key).verify(signature, message)
    except (InvalidSignature, ValueError):
        return False
    return True


class Handler(DroppingHandler):
    server_version = "brindlecap-platform/1"
    protocol_version = "HTTP/1.1"

    @property
    def state(self) -> PlatformState:
        return self.server.state  # type: ignore[attr-defined]

    def log_message(self, format, *args):  # noqa: A002 - the base class's name
        pass  # the request log below is the record; stderr stays quiet

    # -- plumbing

    def _read_json(self):
        length = self.headers.get("Content-Length")
        if length is None:
            return None
        if not length.isdigit() or int(length) > MAX_REQUEST_BODY:
            raise ApiError(413, "body_too_large", f"request bodies are limited to {MAX_REQUEST_BODY} bytes")
        raw = self.rfile.read(int(length))
        try:
            return json.loads(raw.decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            raise ApiError(400, "invalid_json", "the body is not UTF-8 JSON") from None

    def _record(self, status: int, address: str | None = None):
        with self.state.lock:
            self.state.log.append({"time": _now(), "method": self.command,
                                   "path": urlsplit(self.path).path, "status": status,
                                   "address": address})
            del self.state.log[:-MAX_LOG_ENTRIES]

    def _send(self, reply: Reply, fault: Fault | None):
        body = reply.body
        if fault is not None and fault.action == "reset_after_commit":
            self.drop()
        if fault is not None and fault.action == "corrupt" and body:
            index = int(fault.options.get("offset", len(body) // 2)) % len(body)
            body = body[:index] + bytes([body[index] ^ 0xFF]) + body[index + 1:]
        self.send_response(reply.status)
        for name, value in reply.headers.items():
            self.send_header(name, str(value))
        self.send_header("Content-Length", str(len(reply.body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        if fault is not None and fault.action == "truncate":
            keep = fault.options.get("bytes")
            keep = int(keep) if keep is not None else len(body) // 2
            self.wfile.write(body[:max(0, min(keep, len(body) - 1))])
            self.wfile.flush()
            self.drop(orderly=True)
        self.wfile.write(body)

    def _drain_request(self):
        """Reads the request's body when a fault answers in place of the route:
        a connection closed with unread data in it is reset, and the reset can
        reach the client before it has read the whole answer."""
        length = self.headers.get("Content-Length")
        if length is not None and length.isdigit() and int(length) <= MAX_REQUEST_BODY:
            self.rfile.read(int(length))

    def _dispatch(self):
        path = unquote(urlsplit(self.path).path)
        fault = self.state.take_fault(self.command, path)
        address = None
        try:
            if fault is not None:
                if fault.action in ("status", "body", "redirect"):
                    self._drain_request()
                if fault.action == "reset":
                    self._record(-1)
                    self.drop()
                if fault.action == "delay":
                    seconds = min(float(fault.options.get("seconds", 1.0)), 30.0)
                    if fault.options.get("until_cleared"):
                        with self.state.lock:
                            cleared = self.state.faults_cleared
                        cleared.wait(seconds)
                    else:
                        time.sleep(seconds)
                    fault = None
                elif fault.action == "status":
                    status = int(fault.options.get("status", 503))
                    body = fault.options.get("body") or {"error": f"injected_{status}",
                                                         "message": "injected failure"}
                    headers = {}
                    if fault.options.get("retry_after") is not None:
                        headers["Retry-After"] = str(fault.options["retry_after"])
                    self._record(status)
                    self._send(Reply.json(status, body, **headers), None)
                    return
                elif fault.action == "body":
                    text = str(fault.options.get("text", "not json"))
                    self._record(int(fault.options.get("status", 200)))
                    self._send(Reply(int(fault.options.get("status", 200)), text.encode(),
                                     {"Content-Type": "application/json"}), None)
                    return
                elif fault.action == "redirect":
                    self._record(302)
                    self._send(Reply(int(fault.options.get("status", 302)), b"",
                                     {"Location": str(fault.options.get("location", "/"))}), None)
                    return
            reply, address = self._route(path)
        except ApiError as exc:
            reply = Reply.json(exc.status, {"error": exc.error, "message": exc.message, **exc.extra})
        self._record(reply.status, address)
        self._send(reply, fault)

    def _route(self, path: str) -> tuple[Reply, str | None]:
        state = self.state
        method = self.command
        if path.startswith("/_admin/"):
            supplied = self.headers.get(ADMIN_HEADER, "")
            if not hmac.compare_digest(supplied.encode(), state.admin_token.encode()):
                raise ApiError(403, "forbidden", "admin token required")
            return self._admin(method, path[len("/_admin/"):]), None
        if path == "/health" and method == "GET":
            return Reply.json(200, {"status": "ok", "active_era": state.active_era}), None
        if path == "/auth/register" and method == "POST":
            body = self._read_json()
            if not isinstance(body, dict):
                raise ApiError(400, "invalid_request", "the body must be a JSON object")
            return state.register(body), None
        if path == "/auth/login" and method == "POST":
            body = self._read_json()
            if not isinstance(body, dict):
                raise ApiError(400, "invalid_request", "the body must be a JSON object")
            return state.login(body), None
        address = state.authenticate(self.headers.get("Authorization"))
        if path == "/eras" and method == "GET":
            return Reply.json(200, state.era_listing()), address
        if path == "/sync/state" and method == "GET":
            with state.lock:
                return Reply.json(200, state.sync_state(address)), address
        if path == "/sync/manifest" and method == "GET":
            with state.lock:
                manifest = state.served_manifest(address)
            data = (json.dumps(manifest, indent=2, sort_keys=True) + "\n").encode()
            return Reply(200, data, {"Content-Type": "application/json",
                                     "X-Content-SHA256": hashlib.sha256(data).hexdigest()}), address
        if path.startswith("/sync/files/") and method == "GET":
            with state.lock:
                data, digest = state.file_bytes(address, path[len("/sync/files/"):])
            return self._ranged(data, digest), address
        for kind, base in (("signal", "/signals"), ("strategy", "/strategies")):
            if path == base and method == "POST":
                body = self._read_json()
                return state.submit(kind, address, body, self.headers.get("Idempotency-Key")), address
            if path.startswith(base + "/") and method == "GET":
                return state.poll(kind, address, path[len(base) + 1:]), address
        raise ApiError(404, "not_found", f"no endpoint {method} {path}")

    def _ranged(self, data: bytes, digest: str) -> Reply:
        headers = {"Content-Type": "application/octet-stream", "X-Content-SHA256": digest,
                   "Accept-Ranges": "bytes"}
        spec = self.headers.get("Range")
        if spec and spec.startswith("bytes=") and spec.endswith("-") and spec[6:-1].isdigit():
            start = int(spec[6:-1])
            if start >= len(data) and data:
                raise ApiError(416, "range_not_satisfiable", "range starts past the end")
            headers["Content-Range"] = f"bytes {start}-{len(data) - 1}/{len(data)}"
            return Reply(206, data[start:], headers)
        return Reply(200, data, headers)

    def _admin(self, method: str, action: str) -> Reply:
        state = self.state
        body = self._read_json() if method == "POST" else None
        body = body if isinstance(body, dict) else {}
        if action == "faults" and method == "POST":
            return Reply.json(200, state.add_fault(body))
        if action == "faults" and method == "DELETE":
            with state.lock:
                state.faults.clear()
                cleared, state.faults_cleared = state.faults_cleared, threading.Event()
            cleared.set()
            return Reply.json(200, {"faults": 0})
        if action == "era/advance" and method == "POST":
            return Reply.json(200, state.advance_era())
        if action == "manifest/touch" and method == "POST":
            with state.lock:
                state.touches[state.active_era] = state.touches.get(state.active_era, 0) + 1
                return Reply.json(200, {"version": state.manifest_version(state.active_era)})
        if action == "ban" and method == "POST":
            until = body.get("ban_expiry")
            if until is None:
                until = state.now() + float(body.get("seconds", 3600))
            with state.lock:
                state.bans[str(body.get("address"))] = float(until)
            return Reply.json(200, {"ban_expiry": float(until)})
        if action == "unban" and method == "POST":
            with state.lock:
                state.bans.pop(str(body.get("address")), None)
            return Reply.json(200, {})
        if action == "revoke" and method == "POST":
            address = body.get("address")
            with state.lock:
                gone = [t for t, (a, _) in state.tokens.items() if address is None or a == address]
                for token in gone:
                    del state.tokens[token]
            return Reply.json(200, {"revoked": len(gone)})
        if action == "ttl" and method == "POST":
            with state.lock:
                state.token_ttl = float(body.get("seconds", DEFAULT_TOKEN_TTL))
                if body.get("expire_now"):
                    state.tokens = {t: (a, state.now() - 1.0) for t, (a, _) in state.tokens.items()}
            return Reply.json(200, {"token_ttl": state.token_ttl})
        if action == "clock" and method == "POST":
            with state.lock:
                state.clock_offset = float(body.get("offset_seconds", 0.0))
            return Reply.json(200, {"offset_seconds": state.clock_offset})
        if action == "invites" and method == "POST":
            code = wallet_auth._normalize_invite_code(body.get("code"))
            if code is None:
                raise ApiError(400, "invalid_request", "code is not a usable invite code")
            with state.lock:
                state.invites.add(code)
            return Reply.json(200, {"invites": len(state.invites)})
        if action == "status_script" and method == "POST":
            statuses = body.get("statuses")
            if not isinstance(statuses, list) or not all(isinstance(s, str) for s in statuses):
                raise ApiError(400, "invalid_request", "statuses must be a list of status texts")
            with state.lock:
                state.scripts[str(body.get("submission_id", "*"))] = statuses
            return Reply.json(200, {})
        if action == "log" and method == "GET":
            with state.lock:
                return Reply.json(200, {"requests": list(state.log)})
        if action == "summary" and method == "GET":
            return Reply.json(200, state.summary())
        if action == "submissions" and method == "GET":
            with state.lock:
                subs = [{"submission_id": s.submission_id, "kind": s.kind, "address": s.address,
                         "era_number": s.era_number, "polls": s.polls,
                         "status": (s.final or {}).get("status")} for s in state.submissions.values()]
            return Reply.json(200, {"submissions": subs})
        raise ApiError(404, "not_found", f"no admin endpoint {method} {action}")

    def do_GET(self):
        self._dispatch()

    def do_POST(self):
        self._dispatch()

    def do_DELETE(self):
        self._dispatch()


# The client went away before its answer was written or its request read:
# a sync that gave up on a slow answer, a test that cut its connection.
_CLIENT_GONE = (BrokenPipeError, ConnectionResetError, ConnectionAbortedError)


class _Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    # Connections waiting to be accepted: the library's default of 5 is
    # met at once by a search's polls under way beside its sends and
    # syncs while the serving thread waits for the interpreter.
    request_queue_size = 128

    def handle_error(self, request, client_address):
        # A request its client left simply ends; any other error is the
        # server's own and keeps its traceback.
        if isinstance(sys.exc_info()[1], _CLIENT_GONE):
            return
        super().handle_error(request, client_address)


class ServedOnLoopback:
    """A server (`_httpd`) served on a thread of its own from `start()` until
    `stop()`; also a context manager. `_thread_name` names the thread."""

    _thread_name = "loopback-server"
    _httpd: ThreadingHTTPServer
    _thread: "threading.Thread | None" = None
    _stopped = False

    def start(self):
        # stop() waits for the serving loop's next look at it: one every
        # fiftieth of a second, so that a test's end waits next to nothing on
        # the servers it started (and an idle loop's looks cost as little).
        self._thread = threading.Thread(target=self._httpd.serve_forever, name=self._thread_name,
                                        kwargs={"poll_interval": 0.02}, daemon=True)
        self._thread.start()
        # A server started and never stopped (a `running_platform` block
        # entered and never left) is stopped while its thread still runs: once
        # the interpreter has frozen its daemon threads, `shutdown()` would
        # wait for an answer from the serving loop for ever.
        atexit.register(self.stop)
        return self

    def stop(self) -> None:
        atexit.unregister(self.stop)
        if self._stopped:
            return
        self._stopped = True
        # Only a serving loop that runs can answer the shutdown request.
        if self._thread is not None and self._thread.is_alive():
            self._httpd.shutdown()
        self._httpd.server_close()
        if self._thread is not None:
            self._thread.join(timeout=5)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()


class PlatformServer(ServedOnLoopback):
    """A running loopback platform; also a context manager.

        with PlatformServer(root) as platform:
            platform.url          # "http://127.0.0.1:PORT"
            platform.admin.fault("/signals", "reset_after_commit", method="POST")
    """

    _thread_name = "loopback-platform"

    def __init__(self, root, *, port: int = 0, invite_codes=None,
                 token_ttl: float = DEFAULT_TOKEN_TTL, admin_token: str | None = None):
        self.state = PlatformState(root, invite_codes=invite_codes, token_ttl=token_ttl,
                                   admin_token=admin_token)
        self._httpd = _Server(("127.0.0.1", int(port)), Handler)
        self._httpd.state = self.state  # type: ignore[attr-defined]
        from .admin import AdminClient

        self.admin = AdminClient(self.url, self.state.admin_token)

    @property
    def port(self) -> int:
        return self._httpd.server_address[1]

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    @property
    def admin_token(self) -> str:
        return self.state.admin_token

    def serve_forever(self) -> None:
        self._httpd.serve_forever(poll_interval=0.2)


