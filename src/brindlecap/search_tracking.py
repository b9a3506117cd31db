"""The tracking store: every evaluated candidate, the submission queue, send
attempts, submission statuses and retries of an agent, in SQLite
(``<data_dir>/tracking.db``) or in the PostgreSQL database named by
``BRINDLECAP_DB_URL``.

Every method that writes does so in one transaction: it commits all its rows
or leaves none. Values always travel as statement parameters; table and
column names come only from the fixed names below.
"""

from __future__ import annotations

import inspect
import json
import math
import os
import sqlite3
import time
from collections import namedtuple
from collections.abc import Mapping
from dataclasses import dataclass, field
from types import MappingProxyType

from brindlecap._argument_errors import argument_fault
from brindlecap._graph_complexity import measure_graph_complexity
from brindlecap._local_state_permissions import remove_abandoned_temporaries
from brindlecap._store_json import finite_text as _finite_text
from brindlecap._store_json import first_text_member as _first_text_member
from brindlecap._store_json import graph_usage as _plain_graph_usage
from brindlecap._tracking_db import (TRACKING_DB_FILENAME, Transaction, cleanup_rights_said, execute_plain,
                                      open_tracking_database, postgres_url, serving, transaction)
from brindlecap._tracking_db import TrackingStoreGone as _TrackingStoreGone
from brindlecap._tracking_db import TrackingStoreUnreadable as _TrackingStoreUnreadable
from brindlecap._tracking_db import _does_not_open
from brindlecap.identity import ANONYMOUS_WALLET, resolve_identity_for_data_dir

__all__ = [
    "BacktestStats",
    "PendingSubmission",
    "SearchStats",
    "SearchTracker",
    "ACCEPTED_STATUSES",
    "REJECTED_STATUSES",
    "TERMINAL_STATUSES",
]

SUBMISSION_TYPES = ("signal", "strategy")
_TABLE_ROLES = {
    "queue": "submission_queue",
    "retry": "submission_retry",
    "status": "submission_status",
    "attempts": "submission_attempts",
}

ACCEPTED_STATUSES = frozenset({"signal_found", "signal_useful", "strategy_found", "strategy_useful"})
REJECTED_STATUSES = frozenset({
    "signal_is_rejected", "signal_not_useful", "signal_os_failed", "signal_server_side_error",
    "signal_useful_transition_failed", "strategy_is_rejected", "strategy_not_useful", "strategy_os_failed",
    "strategy_server_side_error", "strategy_useful_transition_failed",
})
TERMINAL_STATUSES = ACCEPTED_STATUSES | REJECTED_STATUSES
# Columns of an evaluation row that a polled status may carry figures for.
_EVALUATION_STATUS_COLUMNS = frozenset({
    "agent_is_correlation", "is_correlation", "is_pnl_mi", "agent_is_pnl_mi", "failure_reason", "failure_detail",
})

# Node kinds whose name is an operator, and the kind that names a feature.
_OPERATOR_KINDS = frozenset({"rotation", "reduction", "filtration", "aggregation"})
_FEATURE_KIND = "feature"


# ---------------------------------------------------------------- names


# The helpers and methods below run on the search's threads outside every
# template step: the names, roles, bounds and caches they use are bound to
# them as the module loads (positional defaults), so that a step rebinding the
# module's names to values of its own changes nothing they read, and no method
# of such a value runs there.
def _require_type(submission_type, _types=SUBMISSION_TYPES, _name="submission_type") -> str:
    if submission_type not in _types:
        if _name == "submission_type":
            raise ValueError("submission_type must be 'signal' or 'strategy'")
        raise ValueError(f"{_name} must be 'signal' or 'strategy' (None for both), got {submission_type!r}")
    return submission_type


def _eval_table(submission_type) -> str:
    return _require_type(submission_type) + "_evaluations"


def _submission_table(submission_type, role, _roles=MappingProxyType(dict(_TABLE_ROLES))) -> str:
    suffix = _roles.get(role)
    if suffix is None:
        raise ValueError(f"table role must be one of {', '.join(sorted(_roles))}, got {role!r}")
    return _require_type(submission_type) + "_" + suffix


def _submission_pool_column(submission_type) -> str:
    return _require_type(submission_type) + "_pool_id"


def _usage_tables(submission_type):
    kind = _require_type(submission_type)
    return kind + "_function_usage", kind + "_feature_usage"


def _synthetic_submission_sim_id(eval_id, submission_type) -> str:
    """The simulation id of a submission whose payload names none."""
    return f"{_require_type(submission_type)}-eval-{eval_id}"


def _ensure_submission_sim_parent(conn, sim_id, era_number) -> None:
    """Make sure a ``sims`` row with ``sim_id`` exists, inside the caller's transaction."""
    if not isinstance(sim_id, str) or not sim_id:
        raise ValueError("sim_id must be a non-empty string")
    conn.execute(
        "INSERT INTO sims (id, era_number, named_universe, status, created_at) VALUES (?, ?, ?, ?, ?) "
        "ON CONFLICT (id) DO NOTHING",
        (sim_id, None if era_number is None else int(era_number), "", "submission", time.time()),
    )


# ---------------------------------------------------------------- records


@dataclass
class BacktestStats:
    """The statistics of one evaluation as the tracking store keeps them.

    Callers may set further attributes (``passed``, ``per_column_stats``, ...)
    on an instance; the store reads only the fields below.
    """

    sharpe: float = 0.0
    returns: float = 0.0
    turnover: float = 0.0
    drawdown: float = 0.0
    delta_exposure: float = 0.0
    max_weight: float = 0.0
    quality_score: float = 0.0
    correlation: float = 0.0
    depthgauge: dict = field(default_factory=dict)
    custom_stats: dict = field(default_factory=dict)


PendingSubmission = namedtuple("PendingSubmission", "submission_id eval_type eval_id era_number sim_id status submitted_at")


@dataclass
class SearchStats:
    """What the search's analytics read: a total and one row per setting."""

    total_evaluations: int
    rows: list


# ---------------------------------------------------------------- value coercion


def _finite_or(value, default):
    if type(value) is float:  # nearly every figure of a record
        return value if math.isfinite(value) else default
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        try:
            value = float(value)
        except (TypeError, ValueError):
            return default
    try:
        number = float(value)
    except OverflowError:
        return default
    return number if math.isfinite(number) else default


# What json.dumps(value, sort_keys=True, default=str) builds anew on every
# call, built once: it keeps no state between texts.
_JSON_ENCODER = json.JSONEncoder(sort_keys=True, default=str)


def _make_safe_encoder():
    """The text of a value _json_safe has made, as _JSON_ENCODER.encode gives
    it, through the interpreter's native encoder made once instead of on
    every call (a record encodes eight small values). Such a value is a
    fresh tree of dicts and lists that shares nothing and holds no cycle, so
    the encoder keeps no marks of containers and is safe on every thread."""
    make = getattr(json.encoder, "c_make_encoder", None)
    if make is None:
        return _JSON_ENCODER.encode
    e = _JSON_ENCODER
    native = make(None, e.default, json.encoder.encode_basestring_ascii, None, e.key_separator,
                  e.item_separator, e.sort_keys, e.skipkeys, e.allow_nan)
    join = "".join

    def encode(value):
        if isinstance(value, str):
            return _JSON_ENCODER.encode(value)
        return join(native(value, 0))

    return encode


_encode_safe = _make_safe_encoder()


def _stored_text(value):
    """_encode_safe(_json_safe(value)): what a value is stored as. A value of
    plain parts whose floats are all finite, nearly every one a record
    holds, is what _json_safe would make of it already (an equal tree, a
    tuple written as a list either way), and its text is written natively
    from it as it stands; the copy and the standard encoder cost most of a
    record's time under the interpreter lock."""
    text = _finite_text(value)
    if text is not None:
        return text
    return _encode_safe(_json_safe(value))


def _json_text(value):
    """JSON text of a value, None for None; text stays as it is."""
    if value is None:
        return None
    if isinstance(value, str):
        return value
    return _stored_text(value)


_PLAIN_JSON_TYPES = frozenset({str, int, bool, type(None)})


def _is_mapping(value) -> bool:
    # A plain dict answers without the abstract class check, a Python call.
    return type(value) is dict or isinstance(value, Mapping)


_CONTAINER = object()  # what _json_leaf says of a dict, mapping, list or tuple


def _json_leaf(item):
    """The stored form of a value that holds no others, or _CONTAINER."""
    if type(item) in _PLAIN_JSON_TYPES:  # most of a record; no abstract class check
        return item
    if type(item) is float:
        return item if math.isfinite(item) else None
    if isinstance(item, float) and not math.isfinite(item):
        return None
    if isinstance(item, (dict, Mapping, list, tuple)):
        return _CONTAINER
    return item


def _json_safe(value):
    """Replace non-finite floats by None so the stored text is strict JSON.

    Walked iteratively (a graph may be deep). The plain values inside a
    container are converted as it is read; only containers wait on the
    stack, taken last met first. Where two keys of a mapping give one text,
    the first one's value stands (its later namesakes are still walked)."""
    top = _json_leaf(value)
    if top is not _CONTAINER:
        return top
    plain, container, mapping, isfinite = _PLAIN_JSON_TYPES, _CONTAINER, (dict, Mapping), math.isfinite
    root = {} if isinstance(value, mapping) else [None] * len(value)
    stack = [(value, root)]

    def leaf_of(v):
        # A plain value as it stands; a container as an empty one of its
        # kind, filled when the walk takes it from the stack.
        kind = type(v)
        if kind in plain:
            return v
        if kind is float:
            return v if isfinite(v) else None
        if kind is dict or kind is list:
            leaf = {} if kind is dict else [None] * len(v)
        else:
            leaf = _json_leaf(v)
            if leaf is not container:
                return leaf
            leaf = {} if isinstance(v, mapping) else [None] * len(v)
        stack.append((v, leaf))
        return leaf

    while stack:
        item, converted = stack.pop()
        if type(converted) is dict:
            renamed = False  # only a key made text can meet another key
            for k, v in item.items():
                if not isinstance(k, str):
                    k = str(k)
                    renamed = True
                leaf = leaf_of(v)
                if not renamed or k not in converted:
                    converted[k] = leaf
        else:
            for i, v in enumerate(item):
                converted[i] = leaf_of(v)
    return root


def _graph_raw(graph):
    """The dictionary form of a graph (typed nodes are converted, iteratively)."""
    if graph is None or _is_mapping(graph):
        return graph
    if not hasattr(graph, "node") or not hasattr(graph, "type"):
        return graph
    root = {}
    stack = [(graph, root)]
    while stack:
        node, out = stack.pop()
        out["type"] = node.type
        out["node"] = node.node
        if getattr(node, "config", None):
            out["config"] = node.config
        if getattr(node, "canonical_id", None) is not None:
            out["canonical_id"] = node.canonical_id
        kids = list(getattr(node, "children", None) or [])
        out["children"] = [None] * len(kids)
        for i, child in enumerate(kids):
            if isinstance(child, Mapping) or not hasattr(child, "node"):
                out["children"][i] = child
            else:
                sub = {}
                out["children"][i] = sub
                stack.append((child, sub))
    return root


def _graph_usage(raw):
    """(operator names, feature names) of a graph in dictionary form, in order of first use."""
    usage = _plain_graph_usage(raw)  # a graph of plain dicts and lists, walked natively
    if usage is not None:
        return usage
    functions, features = [], []
    stack = [raw]
    while stack:
        node = stack.pop()
        if not _is_mapping(node):
            continue
        kind, name = node.get("type"), node.get("node")
        if isinstance(name, str) and name:
            if kind in _OPERATOR_KINDS and name not in functions:
                functions.append(name)
            elif kind == _FEATURE_KIND and name not in features:
                features.append(name)
        children = node.get("children")
        if isinstance(children, (list, tuple)):
            stack.extend(reversed(children))
    return functions, features


def _pool_from_payload(payload_json, key_names):
    # Read natively where that gives json.loads' answer for sure (every
    # payload the search writes): parsing the whole payload for one name
    # cost a passing record more than its own row.
    found = _first_text_member(payload_json, key_names)
    if found is not None:
        return found[1]
    return _pool_by_json_loads(payload_json, key_names)


def _pool_by_json_loads(payload_json, key_names):
    try:
        payload = json.loads(payload_json)
    except (TypeError, ValueError):
        return None
    if not isinstance(payload, Mapping):
        return None
    for key in key_names:
        value = payload.get(key)
        if isinstance(value, str) and value:
            return value
    return None


def _resolve_pools(submission_type, payload_json, signal_pool_id, strategy_pool_id):
    """(pool id, strategy signal pool) of a submission row; the payload fills gaps."""
    if submission_type == "signal":
        pool = signal_pool_id or _pool_from_payload(payload_json, ("signal_pool_name", "signal_pool_id"))
        return pool or "", None
    pool = strategy_pool_id or _pool_from_payload(payload_json, ("strategy_pool_id", "strategy_pool_name"))
    signal_pool = signal_pool_id or _pool_from_payload(payload_json, ("strategy_signal_pool", "signal_pool_name"))
    return pool or "", signal_pool or ""


# ---------------------------------------------------------------- the store


# A record's usage rows go in as one statement per table (up to this many rows
# a statement, two values each, well inside every engine's limit on bound
# values): a statement per name made the database module give the
# interpreter lock up and take it back four or five times a name.
_USAGE_ROWS_PER_STATEMENT = 200


def _insert_usage(conn, table, column, eval_id, names, _rows=_USAGE_ROWS_PER_STATEMENT, _statements={}) -> None:
    """Insert one (eval_id, name) row of ``table`` per name, in order."""
    # _statements: the text of each statement by table and row count, a
    # cache no module name reaches.
    for start in range(0, len(names), _rows):
        chunk = names[start:start + _rows]
        key = (table, len(chunk))
        statement = _statements.get(key)
        if statement is None:
            statement = f"INSERT INTO {table} (eval_id, {column}) VALUES " + ", ".join(["(?, ?)"] * len(chunk))
            if len(_statements) < 256:
                _statements[key] = statement
        params = [None] * (2 * len(chunk))
        params[0::2] = [eval_id] * len(chunk)
        params[1::2] = chunk
        conn.execute(statement, params)


# What marks a folder as a data directory: the agent's mark on one it made,
# its wallet's key, its session key, its store, or what a search of the agent
# leaves there (its lock, its events, its receipts). Names a folder of the
# user's may well hold too (settings.yaml, manifest.json) are no sign.
_DATA_DIR_SIGNS = (".brindlecap-data-dir", "wallet.key", "instance-key", "tracking.db",
                   "agent.lock", "search-events.jsonl", "submission_receipts_pending",
                   "last-evaluation-attempt.json")
# Subfolders looked at for the data directory a folder holds.
_MOST_ENTRIES_LOOKED_AT = 1000


class EraEvaluations(list):
    """The rows of `era_signal_evaluations`. Empty, its repr says which eras
    the store holds: an era number the store has no row of (one off, or
    another platform's) reads otherwise as an era with nothing evaluated."""

    note = ""

    def __repr__(self):
        shown = list.__repr__(self)
        return f"{shown}  # {self.note}" if not self and self.note else shown


def _era_number_argument(era_number) -> int:
    """An era's number as era_signal_evaluations() reads it: what int() takes
    (7, "7"); anything else is refused by the parameter's name, with what it
    takes, rather than in int()'s own words."""
    try:
        return int(era_number)
    except (TypeError, ValueError):
        raise TypeError(f"era_signal_evaluations() argument era_number takes an era's number, an int "
                        f"such as 7 (the era_number of a search's status or of get_db_info()), not "
                        f"{type(era_number).__name__} {era_number!r}") from None


def _no_era_rows(conn, era: int, own: bool = False, most: int = 10) -> str:
    """The note of an era the store holds no evaluation of: the eras it does
    hold, the first `most` of them. `own`: the rows read were the reader's
    wallet's, and the eras named are still of every wallet's rows (a walk
    of the era index alone, at a search's first read of each era). `most`
    is a default rather than a module value: a template may rebind the
    package's module values, and this runs on the search's threads."""
    eras = [int(r[0]) for r in conn.execute(
        "SELECT DISTINCT era_number FROM signal_evaluations WHERE era_number IS NOT NULL "
        "ORDER BY era_number LIMIT ?", (most + 1,)).fetchall()]
    whose, every = (" by this tracker's wallet", " (of every wallet)") if own else ("", "")
    if not eras:
        return f"no signal evaluations of era {era}{whose}: the store holds none of any era yet"
    named = ", ".join(str(e) for e in eras[:most])
    more = ", ..." if len(eras) > most else ""
    return (f"no signal evaluations of era {era}{whose}: the store holds those of era"
            f"{'s' if len(eras) > 1 else ''} {named}{more}{every}")


def _holds_data_directory_signs(path: str) -> bool:
    return any(os.path.lexists(os.path.join(path, sign)) for sign in _DATA_DIR_SIGNS)


def _data_directories_inside(path: str) -> list:
    """The folders directly in `path` that are data directories, at most
    three, from its first entries."""
    found = []
    try:
        with os.scandir(path) as entries:
            for looked, entry in enumerate(entries):
                if looked >= _MOST_ENTRIES_LOOKED_AT or len(found) == 3:
                    break
                if entry.is_dir(follow_symlinks=False) and _holds_data_directory_signs(entry.path):
                    found.append(entry.path)
    except OSError:
        return found
    return sorted(found)


def _refuse_unless_data_directory(path: str) -> None:
    """Raise unless `path` is a folder that is there and is a data directory
    (or an empty folder, to be one); nothing is made."""
    shown = os.path.abspath(path)
    if os.path.isdir(path):
        if _holds_data_directory_signs(path):
            return
        try:
            with os.scandir(path) as entries:
                empty = next(entries, None) is None
        except OSError:
            empty = False
        if empty:
            return
        inside = _data_directories_inside(path)
        hint = (f" (the data director{'y' if len(inside) == 1 else 'ies'} in it: "
                f"{', '.join(repr(p) for p in inside)})" if inside else "")
        raise FileNotFoundError(f"No data directory at {shown!r}: the folder holds none of a data "
                                f"directory's files (wallet.key, tracking.db, instance-key){hint}. Nothing "
                                "was made there; give the data directory that register() made.")
    if os.path.lexists(path):
        raise NotADirectoryError(f"No data directory at {shown!r}: it is not a folder. Nothing was "
                                 "made there; give the data directory that register() made.")
    raise FileNotFoundError(f"No data directory at {shown!r}: there is no such folder. Nothing was "
                            "made there; give the data directory that register() made (check the "
                            "path for a typing mistake).")


StoreAuthor = namedtuple("StoreAuthor", "wallet evaluations submissions")


def store_authors(data_dir, wallet=None) -> list:
    """The wallets whose rows the SQLite tracking store of `data_dir` holds
    (the anonymous author left out), oldest first, each with the number of
    its evaluations and submissions: whose store it is, for the wallet that
    would log in there. Given `wallet`, [] at once when that wallet's rows
    are in it: one step of each table's author index, however many rows
    the store holds (the counts are for a refusal's words alone). Read
    without changing the store or making a file; [] where there is no
    store, or none that can be read (its opening then says why), and for a
    PostgreSQL store, which holds the rows of many data directories."""
    if postgres_url() is not None:
        return []
    path = os.path.join(os.path.expanduser(os.fspath(data_dir)), TRACKING_DB_FILENAME)
    if os.path.islink(path) or not os.path.isfile(path) or os.path.getsize(path) == 0:
        return []
    from urllib.parse import quote

    # Without a log beside it the file holds every row, read as it stands
    # (a reader of a store in WAL mode would make its side files); with one,
    # the log is read as well.
    mode = "ro" if os.path.exists(path + "-wal") else "ro&immutable=1"
    try:
        conn = sqlite3.connect(f"file:{quote(path)}?mode={mode}", uri=True, timeout=5.0)
    except sqlite3.Error:
        return []
    kinds = ((_eval_table(k) for k in SUBMISSION_TYPES), (_submission_table(k, "status") for k in SUBMISSION_TYPES))
    tables = [table for group in kinds for table in group]
    try:
        wallets = conn.execute("SELECT id, wallet FROM authors WHERE wallet != ? ORDER BY id",
                               (ANONYMOUS_WALLET,)).fetchall()
        if isinstance(wallet, str):
            # By the evaluations alone, which the author index covers: every
            # submission is of an evaluation its wallet wrote.
            for author_id, stored in wallets:
                if str(stored).lower() == wallet.lower() and any(
                        conn.execute(f"SELECT 1 FROM {table} WHERE author_id = ? LIMIT 1", (author_id,)).fetchone()
                        for table in tables[:len(tables) // 2]):
                    return []
        found = []
        half = len(tables) // 2
        for author_id, stored in wallets:
            counts = [sum(conn.execute(f"SELECT COUNT(*) FROM {table} WHERE author_id=?",
                                       (author_id,)).fetchone()[0] for table in group)
                      for group in (tables[:half], tables[half:])]
            if any(counts):
                found.append(StoreAuthor(str(stored), *counts))
        return found
    except sqlite3.Error:
        return []
    finally:
        conn.close()


class SearchTracker:
    """The tracking store of one data directory."""

    def __init__(self, data_dir, identity=None):
        if data_dir is None or not os.fspath(data_dir):
            raise ValueError("data_dir is required for the tracking store")
        self._data_dir = os.path.expanduser(os.fspath(data_dir))
        # A reader opens the store of a data directory that is there: a
        # mistyped path would otherwise get a new folder with an empty store
        # and an instance key, and its reader no rows and no word of why.
        _refuse_unless_data_directory(self._data_dir)
        if identity is None:
            identity = resolve_identity_for_data_dir(self._data_dir)
        self._identity = identity
        self._db = open_tracking_database(self._data_dir, note_ids=True)
        # What a killed search's writes left half made (a receipt's
        # temporary file, the attempt marker's) goes as its store is opened
        # again; a write under way is never taken for one.
        remove_abandoned_temporaries(self._data_dir)
        self._conn = self._db.conn
        self.dialect = self._db.dialect
        self._db_path = self._db.path
        self._lock = self._db.lock
        self.search_active = False
        try:
            self._instance_id, self._author_id = self._ensure_identity_rows(identity)
        except sqlite3.DatabaseError as exc:
            self._db.close()
            if self.dialect == "sqlite" and _does_not_open(exc):
                raise _TrackingStoreUnreadable(self._db_path, str(exc), untouched=False) from None
            raise
        except BaseException:
            self._db.close()
            raise

    # ------------------------------------------------------------ internals

    def _ensure_identity_rows(self, identity):
        now = time.time()
        with self._lock, transaction(self._conn) as conn:
            conn.execute(
                "INSERT INTO instances (instance_key, created_at) VALUES (?, ?) ON CONFLICT (instance_key) DO NOTHING",
                (identity.instance_key, now),
            )
            conn.execute(
                "INSERT INTO authors (wallet, created_at) VALUES (?, ?) ON CONFLICT (wallet) DO NOTHING",
                (identity.wallet_address, now),
            )
            instance = conn.execute("SELECT id FROM instances WHERE instance_key=?", (identity.instance_key,)).fetchone()
            author = conn.execute("SELECT id FROM authors WHERE wallet=?", (identity.wallet_address,)).fetchone()
        return int(instance[0]), int(author[0])

    def store_gone(self):
        """None while the store's path, and its log's and index's, still name
        the files it has open (and always for a PostgreSQL store); else what
        became of them, in the words of the search's end ("the tracking store
        '...' is gone; the file it had open was removed"), the log first
        copied into the store's file where it was parted from it ("... the
        tracking store's log '...-wal' is gone; the file it had open was
        removed; every row written is in '...'"). A stat of each path."""
        db = getattr(self, "_db", None)
        return None if db is None else db.gone()

    def _check_store(self) -> None:
        """Raise TrackingStoreGone when store_gone() has something to say."""
        db = getattr(self, "_db", None)
        if db is not None:
            db.check()

    def _commit_looked(self) -> None:
        """Commit the transaction the search's own steps began on the store's
        connection ("BEGIN IMMEDIATE", under the search's write lock), the
        store's log and index looked at first: the transaction holds
        SQLite's write lock, so no other connection moves the log under the
        look. A log or index damaged in place refuses it: undone, and raised
        as TrackingStoreGone with the store's account (the log set aside
        first, as a refused write of the store's own is). A store taken away
        is the claims' and the records' look to find: what commits here
        meanwhile goes into the file the store has open, where its account
        says the rows are. Outside a transaction the look is made all the
        same, and raises the same."""
        db = getattr(self, "_db", None)
        conn = self._conn
        if db is None:
            conn.commit()
            return
        if not getattr(conn, "in_transaction", False):
            db.check_damage()
            return
        try:
            db.check_damage()
        except _TrackingStoreGone as refused:
            Transaction(conn)._undo()
            said = self.store_gone() or refused.state
            raise _TrackingStoreGone(refused.path, said) from None
        except BaseException:
            Transaction(conn)._undo()
            raise
        conn.commit()
        self._look_at_log()

    def _look_at_log(self, between_commits=False) -> None:
        """The log's length looked at after a commit, or on the search's clock
        (`between_commits`, with the search's write lock held: see
        TrackingDatabase.look_at_log), for a read that another connection
        left open holds it: a look that fails is no failure of the commit,
        and is made again at the next."""
        db = getattr(self, "_db", None)
        look = getattr(db, "look_at_log", None)
        if look is None:
            return
        try:
            look(between_commits=between_commits)
        except Exception:
            pass

    def _own_author_id(self, _anonymous=ANONYMOUS_WALLET):
        """The author id of this store's wallet, or None for a store opened
        without one (a management tracker), which speaks for no wallet."""
        # Read on the search's threads: the anonymous name is bound as the
        # module loads, as the names of the methods below.
        return None if self._identity.wallet_address == _anonymous else self._author_id

    def _identity_columns(self):
        """The identity columns every owned row carries, with this store's values."""
        return ("instance_id", "author_id"), (self._instance_id, self._author_id)

    def _write(self, *, durable=True):
        """Lock and transaction of one write: all of it commits or none of it.

        ``durable=False`` (SQLite only) commits without waiting for the disk:
        the write-ahead log still survives a crash of the process, only a
        crash of the machine may take the last such writes back. For records
        nothing is sent from (a rejected evaluation). Inside a transaction
        that another write opened, that transaction's commit decides.
        """
        return _WriteScope(self, durable=durable)

    def _transaction(self):
        """A transaction that several writes of this store join: the store's
        lock is held from ``begin()`` to ``commit()`` or ``rollback()``, each
        write made in between runs under a savepoint of it, and they commit
        together or not at all (a passing evaluation and its queue row)."""
        return _WriteScope(self)

    def _insert(self, conn, table, columns, values, _statements={}):
        # _statements: the text of each INSERT statement, by table and column
        # names (the record of a candidate joined some thirty names into a new
        # text every time), a cache no module name reaches.
        names, ids = self._identity_columns()
        columns = tuple(columns) + names
        values = tuple(values) + ids
        statement = _statements.get((table, columns))
        if statement is None:
            statement = f"INSERT INTO {table} ({', '.join(columns)}) VALUES ({', '.join('?' for _ in columns)})"
            # Fixed table and column names only, a few dozen of them in all.
            if len(_statements) < 256:
                _statements[(table, columns)] = statement
        return conn.execute(statement, values).lastrowid

    # ------------------------------------------------------------ recording

    def record_signal_evaluation(
        self,
        graph,
        stats,
        era_id,
        passed_thresholds,
        named_universe,
        metaparameters,
        *,
        signal_pool_id=None,
        rejection_reason=None,
        per_column_stats=None,
        expression_elapsed_seconds=None,
        is_correlation=None,
        is_pnl_mi=None,
        agent_is_pnl_mi=None,
        failure_reason=None,
        failure_detail=None,
        stats_verdict=None,
        correlation_verdict=None,
        mi_verdict=None,
    ):
        """Write one evaluation row and its operator and feature usage; return its eval_id."""
        if stats is None:
            stats = BacktestStats()
        raw = _graph_raw(graph)
        if not _is_mapping(raw):
            # What is no graph (None, a text, a number a template yielded) is
            # never stored as one: its row holds none, and readers of the
            # era's graphs pass it by.
            raw = None
        graph_json = _stored_text(raw)
        depth = measure_graph_complexity(raw).depth if raw is not None else 0
        functions, features = _graph_usage(raw)
        depthgauge = getattr(stats, "depthgauge", None)

        def number(name):
            return _finite_or(getattr(stats, name, 0.0), 0.0)

        row = {
            "timestamp": time.time(),
            "era_number": int(era_id),
            "signal_pool_id": "" if signal_pool_id is None else str(signal_pool_id),
            "graph_json": graph_json,
            "tree_depth": int(depth),
            "passed_thresholds": 1 if passed_thresholds else 0,
            "sharpe": number("sharpe"),
            "returns": number("returns"),
            "turnover": number("turnover"),
            "drawdown": number("drawdown"),
            "delta_exposure": number("delta_exposure"),
            "max_weight": number("max_weight"),
            "quality_score": number("quality_score"),
            "agent_is_correlation": number("correlation"),
            "per_column_stats_json": _json_text(per_column_stats),
            "rejection_reason": None if rejection_reason is None else str(rejection_reason),
            "named_universe": "" if named_universe is None else str(named_universe),
            "metaparameters": _json_text(metaparameters) or "{}",
            "depthgauge_json": _json_text(depthgauge) if _is_mapping(depthgauge) else None,
            "expression_elapsed_seconds": _finite_or(expression_elapsed_seconds, None)
            if expression_elapsed_seconds is not None else None,
            "is_correlation": _finite_or(is_correlation, None) if is_correlation is not None else None,
            "is_pnl_mi": _finite_or(is_pnl_mi, None) if is_pnl_mi is not None else None,
            "agent_is_pnl_mi": _finite_or(agent_is_pnl_mi, None) if agent_is_pnl_mi is not None else None,
            "failure_reason": None if failure_reason is None else str(failure_reason),
            "failure_detail": _json_text(failure_detail),
            "stats_verdict_json": _json_text(stats_verdict),
            "correlation_verdict_json": _json_text(correlation_verdict),
            "mi_verdict_json": _json_text(mi_verdict),
        }
        with self._write(durable=bool(passed_thresholds)) as conn:
            eval_id = self._insert(conn, "signal_evaluations", row.keys(), row.values())
            if eval_id is None:
                raise RuntimeError("signal_evaluations insert returned no eval_id")
            function_table, feature_table = _usage_tables("signal")
            _insert_usage(conn, function_table, "function_name", eval_id, functions)
            _insert_usage(conn, feature_table, "feature_name", eval_id, features)
        return eval_id

    def record_search_run_metrics(self, **metrics):
        """Write one row of search-run metrics; return its run_id."""

        def integer(name):
            value = metrics.get(name)
            return 0 if value is None else int(value)

        determinism = metrics.get("determinism_metadata")
        values = (
            time.time(),
            integer("batch_size"),
            integer("process_count"),
            integer("candidate_count"),
            integer("improvement_round_count"),
            str(metrics.get("terminal_reason") or ""),
            integer("failure_count"),
            _finite_or(metrics.get("elapsed_simulation_seconds") or 0.0, 0.0),
            _json_text(determinism),
        )
        with self._write() as conn:
            cursor = conn.execute(
                "INSERT INTO search_run_metrics (timestamp, batch_size, process_count, candidate_count, "
                "improvement_round_count, terminal_reason, failure_count, elapsed_simulation_seconds, "
                "determinism_metadata) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                values,
            )
            return cursor.lastrowid

    # ------------------------------------------------------------ reading

    # The reads below are of this store's wallet's rows (every row for a
    # store opened without a wallet, as `SearchTracker(data_dir)` is): the
    # search is given its wallet's store, and decides by these what to
    # evaluate again, what its templates propose and what its status says.
    # A database that other wallets share, or a store another wallet wrote,
    # holds their evaluations too, and their passes are none of this
    # wallet's: they were submitted under the other wallet, perhaps on
    # another platform whose era numbers alike.

    def _own_rows(self, beside=False):
        """(the condition on author_id, its parameters) of this store's
        wallet's rows: ("", ()) for a store opened without one. `beside` a
        condition that an index of its own reads (an era), matched without
        the author index, which would read every row of the wallet."""
        author = self._own_author_id()
        if author is None:
            return "", ()
        return (" AND +author_id = ?" if beside else " WHERE author_id = ?"), (author,)

    def get_evaluation_count(self) -> int:
        """The evaluations of both kinds the store holds, of this tracker's
        wallet (every wallet's for a store opened without one): a search's
        total until its first count of the store."""
        mine, params = self._own_rows()
        with self._lock:
            total = 0
            for kind in self._kinds(None):
                total += int(self._conn.execute(f"SELECT COUNT(*) FROM {_eval_table(kind)}{mine}",
                                                params).fetchone()[0])
            return total

    def era_signal_evaluations(self, era_number):
        """The signal evaluations of one era as (graph_json, passed, sharpe,
        rejection_reason, is_correlation) rows, oldest first: what a search
        template has already had evaluated in the era, with its outcome; of
        this tracker's wallet (a search's), every wallet's for a store opened
        without one. An era the store holds none of gives an empty list whose
        repr names the eras it does hold."""
        era = _era_number_argument(era_number)
        mine, params = self._own_rows(beside=True)
        with self._lock:
            rows = EraEvaluations(tuple(row) for row in self._conn.execute(
                "SELECT graph_json, passed_thresholds, sharpe, rejection_reason, is_correlation "
                f"FROM signal_evaluations WHERE era_number = ?{mine} ORDER BY eval_id", (era, *params)
            ).fetchall())
            if not rows:
                rows.note = _no_era_rows(self._conn, era, bool(mine))
        return rows

    def get_search_stats(self) -> SearchStats:
        """Evaluation counts per signal pool and named universe, of this
        tracker's wallet (every wallet's for a store opened without one)."""
        mine, params = self._own_rows()
        with self._lock:
            rows = self._conn.execute(
                "SELECT signal_pool_id, named_universe, COUNT(*), SUM(passed_thresholds), SUM(submitted), MAX(sharpe) "
                f"FROM signal_evaluations{mine} GROUP BY signal_pool_id, named_universe "
                "ORDER BY signal_pool_id, named_universe", params
            ).fetchall()
        out = [
            {
                "signal_pool_id": pool,
                "named_universe": universe,
                "evaluations": int(count),
                "passed": int(passed or 0),
                "submitted": int(submitted or 0),
                "best_sharpe": None if best is None else float(best),
            }
            for pool, universe, count, passed, submitted, best in rows
        ]
        return SearchStats(total_evaluations=sum(r["evaluations"] for r in out), rows=out)

    def set_search_active(self, flag) -> None:
        self.search_active = bool(flag)
        if self.search_active and self._conn is not None and hasattr(self._conn, "serve"):
            # The store's connection is the search's from now on: named so
            # on the server, and its lock waits bounded (and said).
            self._conn.serve("search")

    # ------------------------------------------------------------ submissions

    def enqueue_submission(self, eval_id, submission_type, payload_json, era_id, *, priority=0):
        """Queue a payload for the submission thread; return its queue_id."""
        kind = _require_type(submission_type)
        if not isinstance(payload_json, str) or not payload_json:
            raise ValueError("payload_json must be a non-empty JSON text")
        pool, _ = _resolve_pools(kind, payload_json, None, None)
        with self._write() as conn:
            return self._insert(
                conn,
                _submission_table(kind, "queue"),
                ("eval_id", _submission_pool_column(kind), "payload_json", "era_number", "priority", "created_at"),
                (eval_id, pool, payload_json, int(era_id), int(priority), time.time()),
            )

    def requeue_submission(self, eval_id, submission_type, payload_json, era_number):
        """Keep a payload for a later attempt (a new queue row); return its queue_id."""
        return self.enqueue_submission(eval_id, submission_type, payload_json, era_number)

    def record_submission_attempt_started(
        self, eval_id, submission_type, idempotency_key, era_number, payload_json, *, signal_pool_id=None,
        strategy_pool_id=None,
    ):
        """Write the attempt row of a send; return its attempt_id.

        The idempotency key names one submission: recording the same key for
        the same evaluation again returns the first attempt's id, the same key
        for another evaluation is refused.
        """
        kind = _require_type(submission_type)
        if not isinstance(idempotency_key, str) or not idempotency_key:
            raise ValueError("idempotency_key must be a non-empty string")
        pool, _ = _resolve_pools(kind, payload_json, signal_pool_id, strategy_pool_id)
        table = _submission_table(kind, "attempts")
        with self._write() as conn:
            existing = conn.execute(
                f"SELECT attempt_id, eval_id FROM {table} WHERE idempotency_key=?", (idempotency_key,)
            ).fetchone()
            if existing is not None:
                if str(existing[1]) != str(eval_id):
                    raise ValueError(
                        f"idempotency_key is already used by eval_id={existing[1]} in {table}"
                    )
                return existing[0]
            return self._insert(
                conn,
                table,
                ("eval_id", _submission_pool_column(kind), "idempotency_key", "era_number", "payload_json",
                 "started_at"),
                (eval_id, pool, idempotency_key, int(era_number), payload_json, time.time()),
            )

    def _insert_status(self, conn, eval_id, kind, submission_id, era_number, sim_id, signal_pool_id,
                       strategy_pool_id, strategy_signal_pool):
        if not isinstance(submission_id, str) or not submission_id:
            raise ValueError("submission_id must be a non-empty string")
        sim = sim_id or _synthetic_submission_sim_id(eval_id, kind)
        _ensure_submission_sim_parent(conn, sim, era_number)
        if kind == "signal":
            pool = signal_pool_id
            if not pool:
                row = conn.execute("SELECT signal_pool_id FROM signal_evaluations WHERE eval_id=?", (eval_id,)).fetchone()
                pool = row[0] if row else None
            columns = ("eval_id", "signal_pool_id", "submission_id", "sim_id", "era_number", "status", "submitted_at")
            values = (eval_id, pool or "", submission_id, sim, int(era_number), "pending", time.time())
        else:
            if not strategy_pool_id:
                raise ValueError("strategy_pool_id must be a non-empty string")
            if not strategy_signal_pool:
                raise ValueError("strategy_signal_pool must be a non-empty string")
            columns = ("eval_id", "strategy_pool_id", "strategy_signal_pool", "submission_id", "sim_id", "era_number",
                       "status", "submitted_at")
            values = (eval_id, strategy_pool_id, strategy_signal_pool, submission_id, sim, int(era_number), "pending",
                      time.time())
        return self._insert(conn, _submission_table(kind, "status"), columns, values)

    @staticmethod
    def _mark(conn, eval_id, kind):
        table = _eval_table(kind)
        cursor = conn.execute(f"UPDATE {table} SET submitted=1 WHERE eval_id=?", (eval_id,))
        if cursor.rowcount != 1:
            raise ValueError(f"eval_id={eval_id} not found in {table}")

    def record_submission(self, eval_id, submission_type, submission_id, era_number, *, sim_id=None,
                          signal_pool_id=None, strategy_pool_id=None, strategy_signal_pool=None):
        """Write the pending status row of an accepted submission; return its status_id."""
        kind = _require_type(submission_type)
        with self._write() as conn:
            return self._insert_status(conn, eval_id, kind, submission_id, era_number, sim_id, signal_pool_id,
                                       strategy_pool_id, strategy_signal_pool)

    def mark_submitted(self, eval_id, eval_type="signal"):
        kind = _require_type(eval_type)
        with self._write() as conn:
            self._mark(conn, eval_id, kind)

    def record_submission_once_and_mark_submitted(self, eval_id, submission_type, submission_id, era_number, *,
                                                  sim_id=None, signal_pool_id=None, strategy_pool_id=None,
                                                  strategy_signal_pool=None):
        """Record the status row (unless one exists for the id) and mark the
        evaluation submitted, together. Returns True when a row was written."""
        kind = _require_type(submission_type)
        with self._write() as conn:
            # The platform's ids are unique on that platform: another
            # wallet's row of the same id (of another platform sharing the
            # database) is not this submission's.
            existing = conn.execute(
                f"SELECT eval_id FROM {_submission_table(kind, 'status')} WHERE submission_id=? AND author_id=?",
                (submission_id, self._author_id),
            ).fetchone()
            if existing is not None and str(existing[0]) != str(eval_id):
                raise ValueError(f"submission_id {submission_id!r} is recorded for eval_id={existing[0]}")
            if existing is None:
                self._insert_status(conn, eval_id, kind, submission_id, era_number, sim_id, signal_pool_id,
                                    strategy_pool_id, strategy_signal_pool)
            self._mark(conn, eval_id, kind)
            return existing is None

    def enqueue_retry(self, eval_id, submission_type, payload_json, era_number, rejection_reason, *,
                      signal_pool_id=None, strategy_pool_id=None, retry_after=None):
        """Write one retry row for a payload's first retry; return its retry_id."""
        return self._insert_retry(eval_id, submission_type, payload_json, era_number, rejection_reason, 0,
                                  retry_after, signal_pool_id, strategy_pool_id)

    def _insert_retry(self, eval_id, submission_type, payload_json, era_number, rejection_reason, retry_count,
                      retry_after, signal_pool_id=None, strategy_pool_id=None, conn=None):
        kind = _require_type(submission_type)
        if not isinstance(payload_json, str) or not payload_json:
            raise ValueError("payload_json must be a non-empty JSON text")
        pool, _ = _resolve_pools(kind, payload_json, signal_pool_id, strategy_pool_id)
        columns = ("eval_id", _submission_pool_column(kind), "payload_json", "era_number", "retry_count",
                   "last_rejection_reason", "retry_after", "created_at")
        values = (eval_id, pool, payload_json, int(era_number), int(retry_count),
                  "" if rejection_reason is None else str(rejection_reason),
                  None if retry_after is None else float(retry_after), time.time())
        if conn is not None:
            return self._insert(conn, _submission_table(kind, "retry"), columns, values)
        with self._write() as conn:
            return self._insert(conn, _submission_table(kind, "retry"), columns, values)

    def increment_retry(self, retry_id, eval_id, submission_type, payload_json, era_number, rejection_reason,
                        retry_count, *, retry_after=None):
        """Record a further failed attempt: the retry row's count becomes
        ``retry_count + 1``. Without a row (``retry_id`` None or gone) a new
        row is written with that count. Returns the row's retry_id."""
        kind = _require_type(submission_type)
        table = _submission_table(kind, "retry")
        count = int(retry_count) + 1
        with self._write() as conn:
            if retry_id is not None:
                cursor = conn.execute(
                    f"UPDATE {table} SET retry_count=?, last_rejection_reason=?, retry_after=?, payload_json=? "
                    "WHERE retry_id=?",
                    (count, "" if rejection_reason is None else str(rejection_reason),
                     None if retry_after is None else float(retry_after), payload_json, retry_id),
                )
                if cursor.rowcount == 1:
                    return retry_id
            return self._insert_retry(eval_id, kind, payload_json, era_number, rejection_reason, count, retry_after,
                                      conn=conn)

    def get_pending_submissions(self):
        """This store's author's status rows not yet finalised, oldest first,
        signals before strategies. Another wallet's rows (of a store that two
        wallets wrote) went to the platform under that wallet: polled with
        this one's token, each would only be unknown there."""
        out = []
        author = self._own_author_id()
        mine, params = ("", ()) if author is None else ("AND author_id=? ", (author,))
        with self._lock:
            for kind in self._kinds(None):
                rows = self._conn.execute(
                    f"SELECT submission_id, eval_id, era_number, sim_id, status, submitted_at "
                    f"FROM {_submission_table(kind, 'status')} WHERE finalized_at IS NULL "
                    f"{mine}ORDER BY submitted_at, status_id",
                    params,
                ).fetchall()
                out.extend(
                    PendingSubmission(sid, kind, eval_id, era, sim, status, submitted)
                    for sid, eval_id, era, sim, status, submitted in rows
                )
        return out

    def update_submission_status(self, submission_id, status, *, is_stats_json=None, payment_json=None,
                                 payment_usdc=None, useful_flag=None, rejection_reason=None,
                                 strategy_signal_pool=None, evaluation_fields=None,
                                 _terminal=TERMINAL_STATUSES, _columns=_EVALUATION_STATUS_COLUMNS):
        """Store a polled status; a terminal status finalises the row.

        ``evaluation_fields`` (column -> value) updates the submission's
        evaluation row in the same transaction. A status of None (an answer
        that named none) records the poll and leaves the status as it was.
        Returns the submission type whose row was updated, or None when no row
        has that submission id.
        """
        # The polling thread stores each verdict here, outside every template
        # step: the terminal statuses and the evaluation columns are bound as
        # the module loads (_terminal, _columns), as above.
        if status is not None and (not isinstance(status, str) or not status):
            raise ValueError("status must be a non-empty string or None")
        now = time.time()
        finalized = now if status in _terminal else None
        # The id is the platform's: in a database that agents of two
        # platforms share, this wallet's row of it is the one polled (a
        # store opened without a wallet takes the first row).
        author = self._own_author_id()
        mine, mine_params = ("", ()) if author is None else (" AND author_id=?", (author,))
        with self._write() as conn:
            for kind in self._kinds(None):
                table = _submission_table(kind, "status")
                row = conn.execute(
                    f"SELECT eval_id, finalized_at, status_id FROM {table} WHERE submission_id=?{mine} "
                    "ORDER BY status_id LIMIT 1", (submission_id, *mine_params)
                ).fetchone()
                if row is None:
                    continue
                assignments = ["last_polled_at=?"]
                params = [now]
                # A final verdict stays final: a late non-terminal answer does
                # not reopen the submission, and the first finalisation time holds.
                if status is None:
                    pass
                elif row[1] is None:
                    assignments += ["status=?", "finalized_at=?"]
                    params += [status, finalized]
                elif status in _terminal:
                    assignments.append("status=?")
                    params.append(status)
                for column, value in (("is_stats_json", is_stats_json), ("payment_json", payment_json),
                                      ("payment_usdc", payment_usdc), ("useful_flag", useful_flag),
                                      ("rejection_reason", rejection_reason)):
                    if value is not None:
                        assignments.append(f"{column}=?")
                        params.append(value)
                if kind == "strategy" and strategy_signal_pool:
                    assignments.append("strategy_signal_pool=?")
                    params.append(strategy_signal_pool)
                conn.execute(f"UPDATE {table} SET {', '.join(assignments)} WHERE status_id=?", (*params, row[2]))
                fields = {k: v for k, v in (evaluation_fields or {}).items() if k in _columns}
                if fields:
                    conn.execute(
                        f"UPDATE {_eval_table(kind)} SET {', '.join(f'{k}=?' for k in fields)} WHERE eval_id=?",
                        (*fields.values(), row[0]),
                    )
                return kind
        return None

    # ------------------------------------------------------------ management

    def _referenced_condition(self, kind):
        checks = " AND ".join(
            f"NOT EXISTS (SELECT 1 FROM {_submission_table(kind, role)} r WHERE r.eval_id = e.eval_id)"
            for role in ("queue", "attempts", "status", "retry")
        )
        return "e.submitted = 0 AND " + checks

    def _delete_evaluations_where(self, conn, kind, condition, params):
        table = _eval_table(kind)
        ids = [row[0] for row in conn.execute(
            f"SELECT e.eval_id FROM {table} e WHERE {condition} AND {self._referenced_condition(kind)}", params
        ).fetchall()]
        function_table, feature_table = _usage_tables(kind)
        for start in range(0, len(ids), 500):
            chunk = ids[start:start + 500]
            marks = ", ".join("?" for _ in chunk)
            conn.execute(f"DELETE FROM {function_table} WHERE eval_id IN ({marks})", chunk)
            conn.execute(f"DELETE FROM {feature_table} WHERE eval_id IN ({marks})", chunk)
            conn.execute(f"DELETE FROM {table} WHERE eval_id IN ({marks})", chunk)
        return len(ids)

    @staticmethod
    def _kinds(eval_type, _types=SUBMISSION_TYPES):
        if eval_type is None:
            return _types
        return (_require_type(eval_type, _name="eval_type"),)

    def delete_evaluations(self, eval_type=None, keep_last=50000):
        """Delete all but the newest ``keep_last`` evaluations of each type.

        Evaluations that were submitted or that a queue, attempt, status or
        retry row still refers to are kept. Returns the deleted counts by type.
        """
        if isinstance(keep_last, bool) or not isinstance(keep_last, int) or keep_last < 0:
            raise ValueError("keep_last must be a non-negative integer")
        deleted = {}
        with cleanup_rights_said(self._conn, "delete_evaluations()"), serving(self._conn, "clean-up"), \
                self._write() as conn:
            for kind in self._kinds(eval_type):
                table = _eval_table(kind)
                cutoff = conn.execute(
                    f"SELECT eval_id FROM {table} ORDER BY eval_id DESC LIMIT 1 OFFSET ?", (keep_last,)
                ).fetchone()
                if cutoff is None:
                    deleted[kind] = 0
                    continue
                deleted[kind] = self._delete_evaluations_where(conn, kind, "e.eval_id <= ?", (cutoff[0],))
        return {"deleted": deleted, "total_deleted": sum(deleted.values())}

    def delete_failed_evaluations(self, eval_type=None):
        """Delete the evaluations that did not pass their thresholds (never
        submitted ones, and none a submission row refers to)."""
        deleted = {}
        with cleanup_rights_said(self._conn, "delete_failed_evaluations()"), serving(self._conn, "clean-up"), \
                self._write() as conn:
            for kind in self._kinds(eval_type):
                deleted[kind] = self._delete_evaluations_where(conn, kind, "e.passed_thresholds = 0", ())
        return {"deleted": deleted, "total_deleted": sum(deleted.values())}

    def get_db_info(self):
        """The database's kind, location, size and the row count of every table."""
        from brindlecap import _questlogform

        names = [statement.split("EXISTS ", 1)[1].split(" ", 1)[0] for statement in _questlogform._SCHEMA_DDLS]
        with self._lock:
            counts = {name: int(self._conn.execute(f"SELECT COUNT(*) FROM {name}").fetchone()[0]) for name in names}
            if self.dialect == "postgres":
                size = int(self._conn.execute("SELECT pg_database_size(current_database())").fetchone()[0])
            else:
                size = sum(
                    os.path.getsize(self._db_path + suffix)
                    for suffix in ("", "-wal", "-shm")
                    if os.path.exists(self._db_path + suffix)
                )
        return {
            "dialect": self.dialect,
            "path": self._db_path,
            "size_bytes": size,
            "tables": counts,
            "total_evaluations": counts["signal_evaluations"] + counts["strategy_evaluations"],
        }

    def close(self) -> None:
        """Close the connection; the store is not usable afterwards."""
        if self._conn is not None:
            self._db.close()
            self._conn = None


def _reader_call(method):
    """A reading or management call of the tracker: a mistake in its
    arguments said in one line with the call's signature, and a call on a
    tracker closed before it refused with what was closed and how to read
    the store again, in place of the error of the connection it no longer
    has."""
    signature = inspect.signature(method)
    parameters = tuple(signature.parameters.values())[1:]  # self is the tracker's
    shown = f"{method.__name__}{signature.replace(parameters=parameters)}"

    def checked(self, *args, **kwargs):
        fault = argument_fault(method.__name__, parameters, args, kwargs)
        if fault is not None:
            raise TypeError(f"{fault}; {shown}")
        if self._conn is None:
            raise ValueError(
                f"The tracking store of the data directory {self._data_dir!r} is closed: this "
                f"SearchTracker's close() was called before its {method.__name__}(); open a new "
                f"one to read the store again, SearchTracker({self._data_dir!r})")
        return method(self, *args, **kwargs)

    checked.__name__ = method.__name__
    checked.__qualname__ = method.__qualname__
    checked.__doc__ = method.__doc__
    checked.__wrapped__ = method
    return checked


for _name in ("era_signal_evaluations", "get_evaluation_count", "get_search_stats",
              "delete_evaluations", "delete_failed_evaluations", "get_db_info"):
    setattr(SearchTracker, _name, _reader_call(getattr(SearchTracker, _name)))
del _name


def _set_synchronous(conn, level) -> None:
    """Switch an SQLite connection's disk waits (with the lock released once
    outside a transaction, see execute_plain)."""
    execute_plain(conn, f"PRAGMA synchronous={level}")


class _WriteScope:
    """Holds the store's lock for one transaction: as a ``with`` block, or
    begun, committed and rolled back by a caller that decides at the end
    whether the writes made inside it stand."""

    def __init__(self, tracker, *, durable=True):
        self._tracker = tracker
        self._tx = None
        self._durable = durable
        self._relaxed = False

    def begin(self):
        conn = self._tracker._conn
        if conn is None:
            raise RuntimeError("the tracking store is closed")
        self._tracker._lock.acquire()
        try:
            if not conn.in_transaction:
                # Looked at before SQLite touches the store's files too: its
                # index cut short under it would fault the first read of it.
                try:
                    self._tracker._check_store()
                except _TrackingStoreGone as refused:
                    said = self._tracker.store_gone() or refused.state
                    raise _TrackingStoreGone(refused.path, said) from None
            if not self._durable and self._tracker.dialect == "sqlite" and not conn.in_transaction:
                # Per connection, and only up to this write's end: every
                # other commit of the store keeps waiting for the disk.
                _set_synchronous(conn, "NORMAL")
                self._relaxed = True
            self._tx = Transaction(conn)
            return self._tx.begin()
        except BaseException:
            self._restore()
            self._tracker._lock.release()
            raise

    def _restore(self):
        if self._relaxed:
            self._relaxed = False
            _set_synchronous(self._tracker._conn, "FULL")

    def commit(self) -> None:
        """Commit; a refused commit has undone the transaction when it raises.

        A transaction of its own (not a savepoint of another) is refused when
        the store's path, or its log's or index's, no longer names the file it
        has open (removed, or moved away with its folder): committed, its rows
        would go into a file that nothing reads any more. Once it is undone,
        the log parted from the store's file is copied into it, and the
        refusal says where the rows are."""
        try:
            try:
                if not self._tx._savepoint:
                    try:
                        self._tracker._check_store()
                    except _TrackingStoreGone as refused:
                        self._tx.rollback()
                        said = self._tracker.store_gone() or refused.state
                        raise _TrackingStoreGone(refused.path, said) from None
                    except BaseException:
                        self._tx.rollback()
                        raise
                self._tx.commit()
                if not self._tx._savepoint:
                    self._tracker._look_at_log()
            finally:
                self._restore()
        finally:
            self._tracker._lock.release()

    def rollback(self) -> None:
        try:
            try:
                self._tx.rollback()
            finally:
                self._restore()
        finally:
            self._tracker._lock.release()

    def __enter__(self):
        return self.begin()

    def __exit__(self, exc_type, exc, tb):
        if exc_type is None:
            self.commit()
        else:
            self.rollback()
        return False
