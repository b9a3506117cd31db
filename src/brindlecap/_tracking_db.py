"""The tracking database connection: SQLite in the data directory, or the
PostgreSQL database named by ``BRINDLECAP_DB_URL``.

The search and the submission pipeline send SQLite-flavoured statements
("?" markers, "BEGIN IMMEDIATE") straight through the store's connection, so
the PostgreSQL connection here accepts that form and translates it. Both
connections run in autocommit mode: a caller that needs a transaction opens
one itself, and each statement outside one commits on its own.
"""

from __future__ import annotations

import atexit
import contextlib
import errno
import os
import re
import sqlite3
import stat
import struct
import threading
import time
import urllib.parse
import weakref
from pathlib import Path

from brindlecap import _questlogform
from brindlecap._local_state_permissions import (
    PrivatePathError,
    _needs_mode,
    _refuse_unless_regular,
)

__all__ = [
    "DB_URL_ENV",
    "TRACKING_DB_FILENAME",
    "TrackingDatabase",
    "TrackingStoreGone",
    "TrackingStoreUnreadable",
    "Transaction",
    "cleanup_rights_said",
    "open_sqlite_paths",
    "open_tracking_database",
    "postgres_url",
    "serving",
    "transaction",
]

DB_URL_ENV = "BRINDLECAP_DB_URL"
TRACKING_DB_FILENAME = "tracking.db"

# Serialises schema creation between processes sharing one PostgreSQL
# database; concurrent CREATE TABLE IF NOT EXISTS can otherwise collide.
_SCHEMA_LOCK_KEY = 0x62726E64
# Taken by "BEGIN IMMEDIATE": SQLite grants one writer at a time from the
# start of such a transaction, and the queue code relies on that between
# processes sharing the database.
_WRITE_LOCK_KEY = 0x62726E65
# Set for the transaction by "BEGIN IMMEDIATE": its rows are inserted under
# the write lock above, one writer after the other, so that they become
# visible in the order of their ids (see _CHANGE_MARK_DDLS).
_IN_ORDER_SETTING = "brindlecap.in_order"


def postgres_url():
    """The PostgreSQL URL from the environment, or None when unset or empty."""
    url = os.environ.get(DB_URL_ENV, "").strip()
    return url or None


# ---------------------------------------------------------------- PostgreSQL

_KEYWORD_PASSWORD = re.compile(r"\bpassword\s*=\s*('(?:[^'\\]|\\.)*'|[^\s'&#]+)", re.IGNORECASE)
_URL_SCHEME = re.compile(r"^([A-Za-z][A-Za-z0-9+.-]*):")
_POSTGRES_SCHEMES = ("postgresql", "postgres")
# The form a newcomer is told to give, and the other choice.
_DB_URL_FIX = (f"set {DB_URL_ENV} to a PostgreSQL URL of the form postgresql://user:password@host:port/database "
               "(a '@', ':' or '/' in the password written as %40, %3A or %2F), or leave it unset to keep the "
               "tracking store in the data directory's SQLite file")


def _is_url_form(url: str) -> bool:
    """Whether `url` is written as a URL (a scheme, then ':'), not as the
    driver's keywords ("host=... dbname=...")."""
    scheme = _URL_SCHEME.match(url)
    return scheme is not None and "=" not in url[:scheme.end()] and not url[:scheme.end()].startswith("password")


def _url_password(url: str):
    """The password text of a URL-form address, as written, or None: what
    lies between the user's name and the host, whatever the slashes after
    the scheme (a URL with one slash is read by nobody, and may still carry
    it) and however many '@' it holds (the last one ends it)."""
    scheme = _URL_SCHEME.match(url)
    if scheme is None:
        return None
    rest = url[scheme.end():].lstrip("/")
    if "@" not in rest:
        return None
    userinfo = rest[:rest.rindex("@")]
    if ":" not in userinfo:
        return None
    return userinfo.split(":", 1)[1] or None


# Where a URL's scheme may begin inside a text: a value copied with its
# quotes, or a URL inside other text ("DB=postgresql://...").
_SCHEME_ANYWHERE = re.compile(r"(?<![A-Za-z0-9+.-])[A-Za-z][A-Za-z0-9+.-]*:")
# What ends a URL inside other text: a quote or a line's end.
_URL_END = re.compile(r"[\"'\r\n]")


def _url_passwords_anywhere(text: str) -> set:
    """The password texts of every URL that `text` holds, wherever it
    begins: each text between a scheme's user name and an '@' after it, up
    to the URL's end (a quote, a line's end)."""
    found = set()
    for scheme in _SCHEME_ANYWHERE.finditer(text):
        rest = text[scheme.end():]
        end = _URL_END.search(rest)
        rest = (rest[:end.start()] if end else rest).lstrip("/")
        at = rest.find("@")
        while at >= 0:
            userinfo = rest[:at]
            if ":" in userinfo:
                found.add(userinfo.split(":", 1)[1])
            at = rest.find("@", at + 1)
    return {f for f in found if f}


def _passwords_in(url: str) -> set:
    """Every text of `url` that is, or is a part of, a password it holds."""
    secrets = set()
    found = {_url_password(url)} if _is_url_form(url) else set()
    found |= _url_passwords_anywhere(url)
    for password in found:
        if not password:
            continue
        secrets.update({password, urllib.parse.unquote(password)})
        # A password with an unescaped '@', ':' or '/' is split there by the
        # driver, which then names a part of it as the host or the port.
        secrets.update(part for part in re.split(r"[@:/]", password) if part)
    for found in _KEYWORD_PASSWORD.finditer(url):
        value = found.group(1)
        secrets.update({value, urllib.parse.unquote(value)})
        if value.startswith("'") and value.endswith("'") and len(value) >= 2:
            secrets.add(value[1:-1])
            secrets.add(value[1:-1].replace("\\'", "'").replace("\\\\", "\\"))
    return {s for s in secrets if s}


def _without_password(text: str, url: str) -> str:
    """``text`` with every password that ``url`` holds, and every part of
    it, shown as ``***``."""
    for secret in sorted(_passwords_in(url), key=len, reverse=True):
        text = text.replace(secret, "***")
    return text


def _shown_url(url: str) -> str:
    """`url` as it may be shown: its passwords as ``***``."""
    return _without_password(url, url)


def _url_form_refusal(url: str):
    """What is wrong with a URL-form address before the driver reads it
    (written inside quotes, another scheme than PostgreSQL's), or None."""
    if url[:1] in ("'", '"'):
        # Copied from a .env file or a shell line with its quotes, which
        # are theirs: the driver reads neither a URL nor a keyword there.
        return (f"{DB_URL_ENV} is not a valid database URL: it is written inside quotes ({_shown_url(url)!r}); "
                "remove the quotes around the URL (in a .env file or a shell line the quotes are theirs, not the "
                "URL's)")
    if not _is_url_form(url):
        return None
    scheme = _URL_SCHEME.match(url).group(1)
    if scheme.lower() in _POSTGRES_SCHEMES:
        return None
    shown = _shown_url(url)
    if scheme.lower().startswith("sqlite"):
        return (f"{DB_URL_ENV} is not a valid database URL: {shown!r} is a SQLite URL, and the variable names "
                "PostgreSQL databases only (the SQLite store is the data directory's own tracking.db, had by "
                "leaving it unset)")
    return (f"{DB_URL_ENV} is not a valid database URL: the scheme of {shown!r}, {scheme!r}, is no PostgreSQL "
            "scheme (postgresql:// or postgres://)")


def _connect_failure(said: str) -> str:
    """What the driver's refusal to connect says, in the newcomer's words."""
    low = said.lower()
    if low.startswith("invalid ") or "missing \"=\"" in low:
        return "is not a valid database URL"
    if "no encryption" in low or "ssl off" in low:
        return "names a server that refused a connection without SSL"
    if "does not support ssl" in low or "ssl is not enabled" in low:
        return "asks for SSL of a server that takes no SSL connections"
    if "password authentication failed" in low or "no password supplied" in low:
        return "names a user the server refused with the password given (a wrong user or password)"
    if "database" in low and "does not exist" in low:
        return "names a database that does not exist on that server"
    if "role" in low and "does not exist" in low:
        return "names a user that does not exist on that server"
    if "could not translate host name" in low or "name or service not known" in low:
        return "names a host that cannot be resolved"
    if "connection refused" in low or "no such file or directory" in low or "timeout expired" in low:
        return "names an address where no PostgreSQL server answers"
    return "names a PostgreSQL database this process cannot connect to"


def _connect_fix(said: str) -> str:
    """The fix of a refusal to connect: the URL's form, or where the
    server refused the connection's encryption, its `sslmode`."""
    low = said.lower()
    if "no encryption" in low or "ssl off" in low:
        return (f"the server takes SSL connections only: add sslmode=require to {DB_URL_ENV} "
                "(postgresql://user:password@host:port/database?sslmode=require, or sslmode=require among its "
                "keywords; sslmode=verify-full to check the server's certificate too)")
    if "does not support ssl" in low or "ssl is not enabled" in low:
        return (f"the server takes no SSL connections: remove sslmode=require from {DB_URL_ENV} (or set "
                "sslmode=prefer), or enable SSL on the server")
    return _DB_URL_FIX


# Key column of every table that has one, for "lastrowid" through RETURNING.
_PRIMARY_KEYS = {
    "instances": "id",
    "authors": "id",
    "signal_evaluations": "eval_id",
    "strategy_evaluations": "eval_id",
    "signal_submission_queue": "queue_id",
    "strategy_submission_queue": "queue_id",
    "signal_submission_attempts": "attempt_id",
    "strategy_submission_attempts": "attempt_id",
    "signal_submission_status": "status_id",
    "strategy_submission_status": "status_id",
    "signal_submission_retry": "retry_id",
    "strategy_submission_retry": "retry_id",
    "search_run_metrics": "run_id",
}

_INSERT_TABLE = re.compile(r"^\s*INSERT\s+INTO\s+\"?(\w+)\"?", re.IGNORECASE)
_RETURNING = re.compile(r"\bRETURNING\b", re.IGNORECASE)
_BEGIN = re.compile(r"^\s*BEGIN(\s+(IMMEDIATE|EXCLUSIVE|DEFERRED))?(\s+TRANSACTION)?\s*;?\s*$", re.IGNORECASE)
_ADD_COLUMN_REAL = re.compile(r"^(\s*ALTER\s+TABLE\s+.+\s+ADD\s+(?:COLUMN\s+)?\S+\s+)REAL\b", re.IGNORECASE | re.DOTALL)


def _to_pyformat(sql: str) -> str:
    """Turn "?" markers into "%s" and protect literal "%" signs.

    Quoted text and identifiers are copied as they are (apart from "%"), so a
    "?" inside a string literal stays a question mark.
    """
    out = []
    quote = None
    for ch in sql:
        if quote is not None:
            out.append("%%" if ch == "%" else ch)
            if ch == quote:
                quote = None
            continue
        if ch in ("'", '"'):
            quote = ch
            out.append(ch)
        elif ch == "?":
            out.append("%s")
        elif ch == "%":
            out.append("%%")
        else:
            out.append(ch)
    return "".join(out)


_WORD = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")
_ENDS_WITH_FROM = re.compile(r"(?<![A-Za-z0-9_])FROM$", re.IGNORECASE)
# Words that may follow a FROM subquery when it has no alias.
_AFTER_SUBQUERY = frozenset({
    "WHERE", "ORDER", "GROUP", "LIMIT", "OFFSET", "UNION", "EXCEPT", "INTERSECT", "HAVING", "JOIN", "INNER",
    "LEFT", "RIGHT", "FULL", "CROSS", "NATURAL", "ON", "USING", "WINDOW", "FOR", "RETURNING",
})


def _alias_subqueries(sql: str) -> str:
    """Name every unnamed subquery in FROM: SQLite allows "FROM (SELECT ...)"
    without an alias, PostgreSQL (before 16) refuses it."""
    out = []
    stack = []  # for each open parenthesis: does it open a FROM subquery?
    quote = None
    count = 0
    i, n = 0, len(sql)
    while i < n:
        ch = sql[i]
        if quote is not None:
            out.append(ch)
            if ch == quote:
                quote = None
            i += 1
            continue
        if ch in ("'", '"'):
            quote = ch
        elif ch == "(":
            before = "".join(out).rstrip()
            stack.append(_ENDS_WITH_FROM.search(before) is not None)
        elif ch == ")" and stack:
            if stack.pop():
                rest = sql[i + 1:].lstrip()
                word = _WORD.match(rest)
                if not rest or rest[0] in "),;" or (word and word.group(0).upper() in _AFTER_SUBQUERY):
                    count += 1
                    out.append(ch)
                    out.append(f" AS brindlecap_subquery_{count}")
                    i += 1
                    continue
        out.append(ch)
        i += 1
    return "".join(out)


def _translate(sql: str,
               _immediate=(f"BEGIN; SELECT pg_advisory_xact_lock({_WRITE_LOCK_KEY}); "
                           f"SET LOCAL {_IN_ORDER_SETTING} = 'on'")):
    """(statement for PostgreSQL, key column to return or None). The write
    lock's BEGIN is made once, as the function is defined: a template may
    rebind the package's module values, and this runs on the search's
    threads."""
    begin = _BEGIN.match(sql)
    if begin:
        mode = (begin.group(2) or "").upper()
        if mode in ("IMMEDIATE", "EXCLUSIVE"):
            return _immediate, None
        return "BEGIN", None
    # SQLite's REAL is a double; PostgreSQL's is single precision, far too
    # coarse for epoch seconds (claim times would be off by minutes).
    sql = _ADD_COLUMN_REAL.sub(r"\1DOUBLE PRECISION", sql)
    sql = _alias_subqueries(sql)
    returning = None
    match = _INSERT_TABLE.match(sql)
    if match and not _RETURNING.search(sql):
        returning = _PRIMARY_KEYS.get(match.group(1).lower())
        if returning is not None:
            sql = sql.rstrip().rstrip(";") + " RETURNING " + returning
    return _to_pyformat(sql), returning


# How long a statement of the search (or of a clean-up) on PostgreSQL waits
# for another session's lock before it is refused (see PostgresConnection),
# as SQLite's busy timeout. Read as a connection takes its purpose.
POSTGRES_LOCK_TIMEOUT_MS = 5000
_LOCK_NOT_AVAILABLE = "55P03"
_TABLE_NAMES = ", ".join(f"'{t}'" for t in _PRIMARY_KEYS)
# What a session of the server holds on the store, as a line names it: its
# locks on the store's tables, and the store's write lock (another search's
# transaction).
_HELD_BY = f"""(SELECT string_agg(DISTINCT COALESCE(c.relname, 'the store''s write lock') || ' (' || l.mode || ')',
                           ', ')
         FROM pg_locks l LEFT JOIN pg_class c ON c.oid = l.relation
         WHERE l.pid = a.pid AND l.granted
           AND ((l.locktype = 'relation' AND c.relname IN ({_TABLE_NAMES}))
                OR (l.locktype = 'advisory' AND l.objid = {_WRITE_LOCK_KEY} AND l.classid = 0)))"""
_SESSION = ("a.pid, COALESCE(a.application_name, ''), COALESCE(a.state, ''), COALESCE(a.query, ''), "
            "to_char(a.xact_start, 'YYYY-MM-DD HH24:MI:SS'), ")
# The sessions that keep a waiting statement of the agent waiting, as the
# server itself tells them (pg_blocking_pids): whatever the lock, a table's,
# a row's (a FOR UPDATE, another transaction's update of the same rows) or
# the store's write lock.
_BLOCKERS = f"""
SELECT {_SESSION}{_HELD_BY}
FROM pg_stat_activity a
WHERE a.pid = ANY(pg_blocking_pids(%s))
ORDER BY a.xact_start NULLS LAST, a.pid
LIMIT 3"""
# What the waiting statement waits for: a table's lock, a row's, the write lock.
_WANTED = f"""
SELECT l.locktype, COALESCE(c.relname, ''), l.mode
FROM pg_locks l LEFT JOIN pg_class c ON c.oid = l.relation
WHERE l.pid = %s AND NOT l.granted
LIMIT 1"""
# Once the wait is over (the statement refused), the sessions that still
# hold a lock that conflicts with a write's on the store's tables (SHARE and
# stronger) or its write lock.
_HOLDERS = f"""
SELECT {_SESSION}{_HELD_BY}
FROM pg_stat_activity a
WHERE a.pid <> pg_backend_pid() AND a.pid <> %s AND a.pid IN (
    SELECT l.pid FROM pg_locks l LEFT JOIN pg_class c ON c.oid = l.relation
    WHERE l.granted AND l.database = (SELECT oid FROM pg_database WHERE datname = current_database())
      AND ((l.locktype = 'relation' AND c.relname IN ({_TABLE_NAMES})
            AND l.mode IN ('ShareLock', 'ShareRowExclusiveLock', 'ExclusiveLock', 'AccessExclusiveLock'))
           OR (l.locktype = 'advisory' AND l.objid = {_WRITE_LOCK_KEY} AND l.classid = 0)))
ORDER BY a.xact_start NULLS LAST, a.pid
LIMIT 3"""


def _look(url, sql, params):
    """Rows of one look at the server's catalog through a connection of its
    own (the waiting one is busy, or in a transaction the refusal ended);
    None when the look itself fails."""
    try:
        import psycopg2

        look = psycopg2.connect(url, **_named(url, "lock look"), connect_timeout=10)
        try:
            look.autocommit = True
            with look.cursor() as cursor:
                rows = []
                for statement, values in zip(sql, params):
                    cursor.execute(statement, values)
                    rows.append(cursor.fetchall())
                return rows
        finally:
            look.close()
    except Exception:
        return None


def _doing(statement) -> str:
    words = str(statement).split()
    return " ".join(words[:3]) + (" ..." if len(words) > 3 else "")


def _wanted_text(wanted) -> str:
    """What a waiting statement waits for, from its lock not granted."""
    if not wanted:
        return ""
    kind, table, mode = wanted[0]
    if kind == "relation" and table:
        return f" ({table}, {mode})"
    if kind == "tuple" and table:
        return f" (a row of {table})"
    if kind in ("transactionid", "tuple"):
        return " (a row that another transaction locked or changed)"
    if kind == "advisory":
        return " (the store's write lock)"
    return f" ({kind}, {mode})"


def _holders_text(doing, held, wanted=()) -> str:
    sessions = []
    for pid, application, state, query, since, locks in held:
        query = " ".join(query.split())
        query = query if len(query) <= 120 else query[:117] + "..."
        sessions.append(f"pid {pid} (application {application!r}, {state or 'state unknown'}"
                        + (f", in a transaction begun at {since}" if since else "")
                        + f", its statement {query!r}) holds "
                        + (locks or "a lock on rows of the store's tables"))
    others = ", ".join(str(row[0]) for row in held[1:])
    return (f"PostgreSQL: another session holds a lock on the tracking store that its statement {doing!r} waits "
            f"for{_wanted_text(wanted)}: " + "; ".join(sessions) + ". End that session's transaction (COMMIT or "
            f"ROLLBACK in it), or ask the server to end it: SELECT pg_terminate_backend({held[0][0]})"
            + (f" (and the others': {others})" if others else ""))


def blocking_sessions(url, statement, waiting_pid):
    """The sessions that keep the waiting server process `waiting_pid` (a
    statement of the store, still waiting) waiting, as a line names them;
    None when the server names none (the wait just over) or cannot be asked."""
    rows = _look(url, (_BLOCKERS, _WANTED), ((waiting_pid,), (waiting_pid,)))
    if not rows or not rows[0]:
        return None
    return _holders_text(_doing(statement), rows[0], rows[1])


def lock_holders(url, statement, own_pid=0) -> str:
    """What holds the lock a statement of the store waited for, as the
    server tells it once the wait is over (the statement refused): each
    session holding a lock on the store that conflicts with a write, its
    pid, application, statement and the start of its transaction, and how
    to let it go; `own_pid` the waiting connection's server process, left
    out. The holder of a row lock is named while the statement waits
    (blocking_sessions); this look finds table locks and the write lock."""
    doing = _doing(statement)
    rows = _look(url, (_HOLDERS,), ((own_pid,),))
    if rows and rows[0]:
        return _holders_text(doing, rows[0])
    return (f"PostgreSQL: another session held a lock that the tracking store's statement {doing!r} waited for "
            f"past {POSTGRES_LOCK_TIMEOUT_MS / 1000:g} s; the server named no session holding it when asked "
            "(pg_blocking_pids, pg_locks and pg_stat_activity name the sessions that hold locks on the store's "
            "tables)")


def _lock_wait_error(said):
    """The error a statement refused at the lock timeout raises: the
    driver's LockNotAvailable, its text what holds the lock. Marked, so that
    the search takes it for the store locked by another program."""
    import psycopg2.errors

    _last_lock_wait[0] = said
    error = psycopg2.errors.LockNotAvailable(said)
    error.brindlecap_store_locked = said
    return error


# What the last statement refused at the lock timeout said of the session
# holding its lock: the search's line of the wait is this text.
_last_lock_wait = [""]


def last_lock_wait() -> str:
    return _last_lock_wait[0]


# What the last loss of a connection to the store's server said: the
# search's line of the wait is this text.
_last_connection_loss = [""]


def last_connection_loss() -> str:
    return _last_connection_loss[0]


def connection_lost_error(said):
    """The error a statement raises that met the connection to the
    PostgreSQL store's server lost (the server restarted, stopped, failed
    over; the session ended by an operator's pg_terminate_backend; the
    network), or a new one refused (the server not up yet, every connection
    it allows taken): the driver's OperationalError, its text `said` (the
    server without its password, the driver's words, BRINDLECAP_DB_URL).
    The statement did not run, nor did the transaction it was part of: the
    caller writes it again, and the store connects again as it is next
    used. Marked, so that the search takes it for a fault it waits out."""
    import psycopg2

    _last_connection_loss[0] = said
    error = psycopg2.OperationalError(said)
    error.brindlecap_store_lost = said
    return error


# The driver's codes of a session the server ended or would not take:
# a connection fault (08...), the server shut down or restarted by an
# operator or a crash, or an operator's pg_terminate_backend (57P01, 57P02),
# the server not taking sessions yet (57P03), every connection taken (53300).
_LOST_CODES = ("57P01", "57P02", "57P03", "53300")
_TOO_MANY = ("too many clients", "too many connections", "remaining connection slots are reserved")


def _server_of(url) -> str:
    """The server and database a store's address names, without its password:
    user@host:port/database."""
    try:
        import psycopg2.extensions

        parts = psycopg2.extensions.parse_dsn(url)
    except Exception:
        return "(an address the driver cannot read)"
    host = parts.get("host") or parts.get("hostaddr") or "localhost"
    where = f"{host}:{parts.get('port') or 5432}/{parts.get('dbname') or parts.get('user') or ''}"
    user = parts.get("user")
    return _without_password(f"{user}@{where}" if user else where, url)


# The pause before a new connection is tried again after a refused one,
# doubling up to the longest: as the search's paths pause before a write
# tried again.
_RECONNECT_FIRST_PAUSE = 0.25
_RECONNECT_LONGEST_PAUSE = 2.0

# What each kind of the agent's connections does, as it names itself to the
# server (application_name): a user's pg_stat_activity, and the agent's own
# lines of a lock's holder, tell them apart. A reader the user opens waits
# for another session's lock as the server's own settings have it; the
# search and a clean-up wait for it POSTGRES_LOCK_TIMEOUT_MS, then say it.
_PURPOSES = {"search": True, "clean-up": True, "reader": False, "lock look": False}


def _application_name(purpose) -> str:
    return f"brindlecap {purpose} (pid {os.getpid()})"


def _name_given_in(url) -> bool:
    """Whether the URL itself names its sessions (application_name, or a
    fallback_application_name of the user's)."""
    import psycopg2.extensions

    try:
        parts = psycopg2.extensions.parse_dsn(url)
    except Exception:
        return False
    return bool(parts.get("application_name") or parts.get("fallback_application_name"))


def _named(url, purpose) -> dict:
    """The connect keywords that name a session of the agent's: the agent's
    name as the fallback, so that a name the user gives (the URL's, or
    PGAPPNAME's, as libpq reads them) is the one the server shows, as the
    user set it."""
    return {} if _name_given_in(url) else {"fallback_application_name": _application_name(purpose)}


def _named_by_user(url, raw) -> bool:
    """Whether the session carries a name of the user's: the URL's, or one
    libpq read from PGAPPNAME or a service file."""
    if _name_given_in(url):
        return True
    try:
        return bool(raw.get_dsn_parameters().get("application_name"))
    except Exception:
        return False


class PostgresCursor:
    """The part of the SQLite cursor interface the callers use."""

    def __init__(self, cursor, returning):
        self._cursor = cursor
        self.rowcount = cursor.rowcount
        self.lastrowid = None
        self.description = cursor.description
        self._rows = None
        if returning is not None and cursor.description is not None:
            self._rows = cursor.fetchall()
            if len(self._rows) == 1:
                self.lastrowid = self._rows[0][0]
            # The callers see an INSERT, which returns no rows in SQLite.
            self._rows = []
            self.description = None

    def fetchone(self):
        if self._rows is not None:
            return self._rows.pop(0) if self._rows else None
        if self._cursor.description is None:
            return None
        return self._cursor.fetchone()

    def fetchall(self):
        if self._rows is not None:
            rows, self._rows = self._rows, []
            return rows
        if self._cursor.description is None:
            return []
        return self._cursor.fetchall()

    def __iter__(self):
        return iter(self.fetchall())

    def close(self):
        self._cursor.close()


class PostgresConnection:
    """A psycopg2 connection in autocommit mode that speaks the SQLite form,
    and connects again after the connection is lost.

    A statement that meets a lost connection (or a refused new one) raises
    the driver's OperationalError, marked (connection_lost_error); a
    transaction under way went with it, as SQLite undoes one that a full
    disk stopped: the connection is then in none, and its owner's COMMIT of
    what is left of it is refused. A statement that meets another
    session's lock past the lock timeout raises LockNotAvailable naming the
    session; a BEGIN refused so leaves no transaction behind it.
    """

    dialect = "postgres"

    def __init__(self, url: str, purpose: str = "reader"):
        import psycopg2

        # Raised as the driver's own errors (a URL it cannot read, a server
        # it cannot reach), with words that say what was wrong and the fix,
        # and no part of a password.
        refusal = _url_form_refusal(url)
        if refusal is not None:
            # The driver would refuse it as a text it cannot read.
            raise psycopg2.ProgrammingError(f"{refusal}; {_DB_URL_FIX}.")
        self._url = url
        self._server = _server_of(url)
        self._purpose = purpose
        self._lock_timeout_ms = POSTGRES_LOCK_TIMEOUT_MS if _PURPOSES.get(purpose) else 0
        failure = None
        try:
            self._raw = psycopg2.connect(url, **_named(url, purpose))
        except (psycopg2.ProgrammingError, psycopg2.OperationalError) as e:
            # The driver's words alone never say where the address came from
            # nor what form it takes, and echo the token they could not read,
            # which may be the password or a part of it. The error is raised
            # outside this block: the driver's, which holds them, is no
            # part of it (neither its cause nor its context).
            failure = (type(e), str(e).strip())
        if failure is not None:
            kind, said = failure
            said = self._driver_words(said)
            raise kind(f"{DB_URL_ENV} {_connect_failure(said)}: {said}; {_connect_fix(said)}.")
        self._lock = threading.RLock()
        # The settings the server holds for the session: applied on each
        # connection, outside a transaction (a SET in one ends with it).
        self._applied = None
        # Why the connection is lost (None while it is not), and why the
        # transaction under way then went with it (None when none did).
        self._lost = None
        self._lost_transaction = None
        self._pause = _RECONNECT_FIRST_PAUSE
        self._next_try = 0.0
        # The statement under way while it may wait for a lock (its number,
        # its start), and the holder its watch named while it waited.
        self._count = 0
        self._waiting = None
        self._named = (0, None)
        self._watch = None
        self._raw.autocommit = True
        self._pid = self._raw.get_backend_pid()
        # A name the user gives the sessions is theirs to keep: the agent's
        # own names what each does only where the user gives none.
        self._users_name = _named_by_user(url, self._raw)
        self._apply()

    # -------------------------------------------------------------- session

    def _driver_words(self, said) -> str:
        said = " ".join(_without_password(str(said), self._url).split())
        if any(secret in said for secret in _passwords_in(self._url)):
            said = "the driver's words left out: they hold a part of the password"
        return said

    def serve(self, purpose) -> None:
        """Take the purpose `purpose` ("search", "clean-up", "reader"): the
        session's name, and its lock timeout, set before its next statement
        outside a transaction."""
        with self._lock:
            self._purpose = purpose
            self._lock_timeout_ms = POSTGRES_LOCK_TIMEOUT_MS if _PURPOSES.get(purpose) else 0
            if not self.in_transaction:
                self._apply()

    @property
    def purpose(self) -> str:
        return self._purpose

    def _apply(self) -> None:
        """The session's name and lock timeout set on the server, once per
        connection and change."""
        wanted = (self._purpose, self._lock_timeout_ms)
        if self._applied == wanted or self._raw is None:
            return
        # A statement that waits for another session's lock (a user's
        # LOCK TABLE, an open transaction, a row locked FOR UPDATE) is
        # refused after the timeout, as SQLite's busy timeout refuses a
        # write: the search then waits it out try after try, on a line of
        # its status that names the session holding it. A wait kept inside
        # the server would be one the user cannot see. A reader keeps the
        # server's own setting: it waits as any client of the server does.
        with self._raw.cursor() as cursor:
            if not self._users_name:
                cursor.execute("SELECT set_config('application_name', %s, false)",
                               (_application_name(self._purpose),))
            cursor.execute("SET lock_timeout = DEFAULT" if not self._lock_timeout_ms
                           else f"SET lock_timeout = '{int(self._lock_timeout_ms)}ms'")
        self._applied = wanted
        if self._lock_timeout_ms and self._watch is None:
            self._watch = threading.Thread(target=_watch_lock_waits, args=(weakref.ref(self),),
                                           name="brindlecap-pg-lock-watch", daemon=True)
            self._watch.start()

    def _lost_error(self, said=None):
        return connection_lost_error(said or self._lost)

    def _connection(self):
        """The driver's connection, made again after a loss: at most once a
        pause, which doubles from a refused try to the next."""
        import psycopg2

        if self._raw is not None:
            return self._raw
        now = time.monotonic()
        if now < self._next_try:
            raise self._lost_error()
        said_before = self._lost
        try:
            raw = psycopg2.connect(self._url, **_named(self._url, self._purpose),
                                   **({} if "connect_timeout" in self._url else {"connect_timeout": 10}))
        except psycopg2.Error as exc:
            self._next_try = time.monotonic() + self._pause
            self._pause = min(self._pause * 2.0, _RECONNECT_LONGEST_PAUSE)
            said = self._driver_words(str(exc).strip())
            if any(words in said.lower() for words in _TOO_MANY):
                self._lost = (f"PostgreSQL: the tracking store's server {self._server} ({DB_URL_ENV}) has no "
                              f"connection left for the agent (every one its max_connections allows is taken): "
                              f"{said}; the agent connects again once one is free")
            else:
                self._lost = (f"PostgreSQL: the connection to the tracking store's server {self._server} "
                              f"({DB_URL_ENV}) is lost, and a new one is refused: {said}; the agent tries "
                              f"again, every {_RECONNECT_LONGEST_PAUSE:g} s at most")
            if self._lost != said_before:
                _logger().warning("%s", self._lost)
            raise self._lost_error() from None
        raw.autocommit = True
        self._raw, self._applied, self._pid = raw, None, raw.get_backend_pid()
        try:
            self._apply()
        except psycopg2.Error as exc:
            self._drop(exc)
            raise self._lost_error() from None
        _logger().warning("The connection to the tracking store's server %s (%s) is made again", self._server,
                          DB_URL_ENV)
        self._lost, self._pause, self._next_try = None, _RECONNECT_FIRST_PAUSE, 0.0
        return raw

    def _is_lost(self, exc) -> bool:
        import psycopg2

        if self._raw is None or self._raw.closed:
            return True
        if isinstance(exc, psycopg2.InterfaceError):
            return True
        code = getattr(exc, "pgcode", None) or ""
        return code.startswith("08") or code in _LOST_CODES

    def _drop(self, exc) -> None:
        """The connection taken for lost on `exc`: closed, and said."""
        said = self._driver_words(str(exc).strip()) or type(exc).__name__
        self._lost = (f"PostgreSQL: the connection to the tracking store's server {self._server} ({DB_URL_ENV}) "
                      f"was lost: {said}; the agent connects again and writes again what was under way")
        # Said in the log whatever meets it first (a status's count, which
        # says nothing of its own, as well as a write).
        _logger().warning("%s", self._lost)
        raw, self._raw, self._applied = self._raw, None, None
        try:
            if raw is not None:
                raw.close()
        except Exception:
            pass

    @property
    def in_transaction(self) -> bool:
        import psycopg2.extensions as ext

        raw = self._raw
        if raw is None or raw.closed:
            return False
        return raw.info.transaction_status not in (ext.TRANSACTION_STATUS_IDLE, ext.TRANSACTION_STATUS_UNKNOWN)

    # -------------------------------------------------------------- statements

    def execute(self, sql, params=()):
        text = str(sql)
        statement, returning = _translate(text)
        word = text.lstrip()[:12].upper()
        begin = _BEGIN.match(text) is not None
        commits = word.startswith(("COMMIT", "END"))
        undoes = word.startswith("ROLLBACK") and not word.startswith("ROLLBACK TO")
        with self._lock:
            if self._lost_transaction is not None and (begin or commits or undoes):
                # A transaction that went with a lost connection: its
                # owner's COMMIT is refused with the cause (its writes are
                # not in the store), its ROLLBACK or a new BEGIN end it.
                said, self._lost_transaction = self._lost_transaction, None
                if commits:
                    raise connection_lost_error(said)
            if (commits or undoes) and not self.in_transaction:
                # No transaction (none begun, or gone with the connection):
                # nothing to end, and no connection to make for it.
                return PostgresCursor(_NoRows(), None)
            raw = self._connection()
            self._apply()
            in_transaction = self.in_transaction
            cursor = raw.cursor()
            began = time.monotonic()
            self._count += 1
            self._waiting = (self._count, began, text) if self._lock_timeout_ms else None
            try:
                cursor.execute(statement, tuple(params) if params is not None else ())
            except Exception as exc:
                self._waiting = None
                if self._is_lost(exc):
                    self._drop(exc)
                    if undoes:
                        # Rolled back on the server with the session.
                        return PostgresCursor(_NoRows(), None)
                    if in_transaction and not commits:
                        # The transaction went with the connection, as SQLite
                        # undoes one a full disk stopped: its owner writes it
                        # again, in a transaction begun anew; a COMMIT of
                        # what is left of it is refused.
                        self._lost_transaction = self._lost
                    raise self._lost_error() from None
                if begin and self.in_transaction:
                    # A BEGIN refused part way (PostgreSQL's begins, then
                    # waits for the store's write lock) leaves no transaction
                    # behind it for the next statement to run in.
                    self._undo_quietly()
                # A statement's own shorter bound (a look that must not
                # wait) is its caller's to take as it is. A wait refused
                # inside a transaction leaves it to its owner, who rolls it
                # back (or back to its savepoint) before anything else runs
                # on the connection: the store's lock and the search's write
                # lock are held meanwhile.
                if (getattr(exc, "pgcode", None) != _LOCK_NOT_AVAILABLE or not self._lock_timeout_ms
                        or time.monotonic() - began < 0.9 * self._lock_timeout_ms / 1000.0):
                    raise
                number, named = self._named
                said = named if number == self._count and named else None
                if said is None:
                    said = lock_holders(self._url, text, self._pid)
                raise _lock_wait_error(said) from None
            self._waiting = None
            return PostgresCursor(cursor, returning)

    def _undo_quietly(self) -> None:
        raw = self._raw
        if raw is None:
            return
        try:
            with raw.cursor() as cursor:
                cursor.execute("ROLLBACK")
        except Exception as exc:
            if self._is_lost(exc):
                self._drop(exc)

    def commit(self):
        with self._lock:
            if self.in_transaction:
                self.execute("COMMIT")

    def rollback(self):
        with self._lock:
            if self.in_transaction:
                self.execute("ROLLBACK")

    def close(self):
        with self._lock:
            raw, self._raw = self._raw, None
            self._lost = self._lost or "the tracking store's connection is closed"
            self._next_try = float("inf")
        if raw is not None:
            raw.close()

    @property
    def closed(self) -> bool:
        return self._raw is None and self._next_try == float("inf")


class _NoRows:
    description = None
    rowcount = -1

    def close(self):
        pass


def _watch_lock_waits(ref) -> None:
    """Names, while it still waits, the session that keeps a statement of
    the connection `ref` waiting for a lock past a part of its lock timeout:
    once the statement is refused the server no longer says who held it,
    and a row lock (FOR UPDATE, another transaction's update of the same
    rows) is named by nothing but the waiting session. Ends with the
    connection."""
    while True:
        conn = ref()
        if conn is None or conn.closed:
            return
        timeout = conn._lock_timeout_ms / 1000.0
        step = min(0.5, max(0.05, timeout / 10.0)) if timeout else 0.5
        waiting, pid, url, named = conn._waiting, conn._pid, conn._url, conn._named[0]
        del conn
        if waiting is not None and timeout and pid:
            number, began, text = waiting
            if time.monotonic() - began >= 0.4 * timeout and named != number:
                said = blocking_sessions(url, text, pid)
                conn = ref()
                if conn is not None:
                    conn._named = (number, said)
                del conn
        time.sleep(step)


# ---------------------------------------------------------------- transactions


def _in_transaction(conn) -> bool:
    return bool(getattr(conn, "in_transaction", False))


def execute_plain(conn, statement) -> None:
    """Run one statement that takes no parameters. On an SQLite connection
    outside a transaction it runs as a one-statement script, the same
    statement: the database module runs a script's statement with the
    interpreter lock released once, where execute() gives the lock up and
    takes it back four or five times. Inside a transaction (a script would
    commit it first), and on any other connection, through execute()."""
    if isinstance(conn, sqlite3.Connection) and not conn.in_transaction:
        conn.executescript(statement)
    else:
        conn.execute(statement)


class Transaction:
    """One transaction on an autocommit connection, begun, committed and
    rolled back by the caller.

    Begun inside a transaction the caller already opened, it is a savepoint
    instead, so its rollback undoes its own statements only and leaves the
    outer transaction usable, and its commit leaves the outer transaction to
    decide.
    """

    _SAVEPOINT = "brindlecap_tracking"

    def __init__(self, conn):
        self._conn = conn
        self._savepoint = False
        self._open = False

    def begin(self):
        conn = self._conn
        if _in_transaction(conn):
            conn.execute(f"SAVEPOINT {self._SAVEPOINT}")
            self._savepoint = True
        else:
            try:
                execute_plain(conn, "BEGIN IMMEDIATE")
            except BaseException:
                # A BEGIN refused part way (PostgreSQL's begins, then waits
                # for the write lock) leaves no transaction behind it for the
                # connection's next statement to run in.
                if _in_transaction(conn):
                    self._undo()
                raise
        self._open = True
        return conn

    def commit(self) -> None:
        if not self._open:
            raise RuntimeError("the transaction is not open")
        self._open = False
        if self._savepoint:
            self._conn.execute(f"RELEASE SAVEPOINT {self._SAVEPOINT}")
            return
        try:
            conn = self._conn
            if isinstance(conn, sqlite3.Connection) and conn.in_transaction:
                # The module's own commit: COMMIT with the lock released once.
                # Only while SQLite still holds the transaction: one it has
                # undone by itself is refused by the statement, as it must be.
                conn.commit()
            else:
                conn.execute("COMMIT")
        except BaseException:
            # SQLite keeps a transaction whose COMMIT it refused (a busy
            # database, a deferred constraint) open: undone here, or the
            # connection's next statements would join the half-written
            # transaction and be lost with it. PostgreSQL has rolled it back
            # already.
            self._undo()
            raise

    def rollback(self) -> None:
        if not self._open:
            return
        self._open = False
        if self._savepoint:
            self._conn.execute(f"ROLLBACK TO SAVEPOINT {self._SAVEPOINT}")
            self._conn.execute(f"RELEASE SAVEPOINT {self._SAVEPOINT}")
            return
        self._undo()

    def _undo(self) -> None:
        try:
            self._conn.execute("ROLLBACK")
        except Exception:
            pass


@contextlib.contextmanager
def transaction(conn):
    """Run a block of statements as one transaction on an autocommit connection
    (a savepoint inside a transaction the caller already opened)."""
    tx = Transaction(conn)
    try:
        tx.begin()
        yield conn
    except BaseException:
        tx.rollback()
        raise
    tx.commit()


@contextlib.contextmanager
def waits_bounded(conn):
    """The PostgreSQL connection `conn`'s waits for another session's lock
    bounded by the lock timeout for the block, whatever its purpose: the
    store's own steps at its open, which say such a wait and wait it out.
    Nothing on SQLite."""
    if not isinstance(conn, PostgresConnection):
        yield conn
        return
    with conn._lock:
        before = conn._lock_timeout_ms
        conn._lock_timeout_ms = POSTGRES_LOCK_TIMEOUT_MS
        if not conn.in_transaction:
            conn._apply()
    try:
        yield conn
    finally:
        with conn._lock:
            conn._lock_timeout_ms = before
            if not conn.in_transaction:
                conn._apply()


@contextlib.contextmanager
def serving(conn, purpose):
    """The connection `conn` named for `purpose` (see PostgresConnection.serve)
    for the block, and for what it did before afterwards; nothing on SQLite."""
    serve = getattr(conn, "serve", None)
    if serve is None:
        yield conn
        return
    before = conn.purpose
    serve(purpose)
    try:
        yield conn
    finally:
        serve(before)


# ---------------------------------------------------------------- opening


# The SQLite stores this process has open. SQLite's refusal to open one of
# its files says no more than "unable to open database file": the search
# tells a shortage of descriptors from a store that is gone or forbidden by
# these stores' own state, when the store an error came from is not known.
_open_sqlite_stores = weakref.WeakSet()
_open_sqlite_lock = threading.Lock()


def open_sqlite_paths() -> list:
    """The database paths of the SQLite tracking stores this process has open."""
    with _open_sqlite_lock:
        return sorted({db.path for db in _open_sqlite_stores if db.path})


class TrackingStoreGone(sqlite3.OperationalError):
    """A file an SQLite store has open (the store's own, its log or its
    index) is no longer the file at its path: removed, moved away with its
    folder, or another file put in its place. SQLite goes on writing into
    the files it has open, so every commit would go where nothing reads it
    any more; the store refuses them instead. Its text names the store, its
    log or index, what became of the path and, where the system tells, of
    the file it had open, and where the rows are when the log was parted
    from the store's file."""

    def __init__(self, path, state):
        super().__init__(state)
        self.path = path
        self.state = state


class TrackingStoreUnreadable(sqlite3.DatabaseError):
    """The SQLite store in the data directory does not open: its file (or
    its log) is damaged or is no SQLite database. Nothing of it is changed
    or removed; the text names the store, what SQLite said and what to do."""

    def __init__(self, path, said, untouched=True):
        folder = os.path.dirname(path) or "."
        name = os.path.basename(path)
        # Found by the read-only look, nothing was written to it; found by
        # the store's own connection, whose close may have checkpointed its
        # log into it, nothing was removed of what it held.
        kept = "nothing of it was changed or removed" if untouched else "nothing of what it held was removed"
        self.advice = unreadable_store_advice(path)
        super().__init__(f"the tracking store {path!r} does not open ({said}); {kept}. {self.advice}")
        self.path = path
        self.said = said


def unreadable_store_advice(path) -> str:
    """What to do with a store at `path` that SQLite cannot read (or a
    folder where it goes): move its files aside, or put back a copy."""
    folder = os.path.dirname(path) or "."
    name = os.path.basename(path)
    return (f"Move {name!r}, {name + '-wal'!r} and {name + '-shm'!r} out of {folder!r} to start an empty "
            f"store (the evaluations they recorded are then evaluated and sent again), or put back a "
            f"copy of them, then call register(bootstrap_runtime=True) again (it logs in with the "
            f"data directory's wallet.key) or search()")


_SQLITE_CORRUPT = 11
_SQLITE_NOTADB = 26


def _does_not_open(exc) -> bool:
    """Whether SQLite's error says the store's files are damaged or no
    database (not a lock, a full disk or a refused open, which pass)."""
    code = getattr(exc, "sqlite_errorcode", None)
    if isinstance(code, int):
        # By the primary code: an extended one (SQLITE_CORRUPT_INDEX, ...)
        # says where SQLite found the damage.
        return (code & 0xFF) in (_SQLITE_CORRUPT, _SQLITE_NOTADB)
    return type(exc) is sqlite3.DatabaseError


def _probe_sqlite(path) -> None:
    """Read the schema of the store at `path` through a read-only connection
    first: a store that does not open says so there, and the close of a
    read-only connection never checkpoints the log into the file nor removes
    it, as the close of the store's own connection would."""
    try:
        if os.path.getsize(path) == 0:
            return
    except OSError:
        return
    # Without a log beside it the file is read as it stands: a read-only
    # connection would make an empty log and an index beside it.
    mode = "mode=ro" if os.path.lexists(os.fspath(path) + "-wal") else "immutable=1"
    try:
        conn = sqlite3.connect(f"file:{urllib.parse.quote(os.fspath(path))}?{mode}", uri=True, timeout=30.0)
    except sqlite3.Error:
        return
    try:
        conn.execute("SELECT COUNT(*) FROM sqlite_master").fetchone()
    except sqlite3.DatabaseError as exc:
        if _does_not_open(exc):
            raise TrackingStoreUnreadable(os.fspath(path), str(exc)) from None
    finally:
        conn.close()


# The store's check of its path runs at every commit, and a commit may be
# made on a thread inside the search's template sandbox (a template's own
# call of a context operation that writes), where the os module's functions
# refuse. The search module, which holds the sandbox, hands over its own
# looks, made with the system calls themselves, as it loads (before any
# template has run); until then no sandbox exists and the os module makes
# them. They are held by a closure, not in a module variable: the commits run
# on the search's threads outside every template step, and a step that
# rebinds a module name changes nothing they read.
def _held_looks():
    held = []

    def take(identity, now, read=None, write=None, extend=None, guard=None):
        """The search module's (identity of a path, where an open file is
        now, the read, write and lengthening of a file through the
        descriptor SQLite holds of it, and the guard of an index against
        being emptied under SQLite's map of it); the first hand-over holds."""
        if not held:
            held.append((identity, now, read, write, extend, guard))

    def looks():
        """The search module's looks, or None before it has loaded."""
        return held[0] if held else None

    return take, looks


_take_native_looks, _looks = _held_looks()


def _identity_of(path):
    """(device, inode, mode) of what is at `path`; None when nothing is
    (ENOENT, ENOTDIR); False when the look failed otherwise (a folder that
    refuses the search), so that only what is certain is judged."""
    looks = _looks()
    if looks is not None:
        return looks[0](path)
    try:
        st = os.stat(path)
    except OSError as exc:
        return None if exc.errno in (errno.ENOENT, errno.ENOTDIR) else False
    return st.st_dev, st.st_ino, st.st_mode


def _open_file_now(identity):
    """Where the file of `identity` (device, inode) that this process has
    open is now, as the system names it (Linux's /proc/self/fd): its path,
    "" for a file that was removed, None when no descriptor of it is found."""
    looks = _looks()
    if looks is not None:
        return looks[1](*identity)
    fd_dir = "/proc/self/fd"
    try:
        names = os.listdir(fd_dir)
    except OSError:
        return None
    for name in names:
        link = os.path.join(fd_dir, name)
        try:
            st = os.stat(link)
            if (st.st_dev, st.st_ino) != identity:
                continue
            target = os.readlink(link)
        except OSError:
            continue
        if target.endswith(" (deleted)") or st.st_nlink == 0:
            return ""
        return target
    return None


def _descriptor_of(identity, hint):
    """A descriptor this process holds of the regular file `identity`
    (device, inode): `hint` when it still is one, else the first that
    /proc/self/fd lists; (-1, None) when none is."""
    if hint is not None and hint >= 0:
        try:
            st = os.fstat(hint)
            if stat.S_ISREG(st.st_mode) and (st.st_dev, st.st_ino) == identity:
                return hint, st
        except OSError:
            pass
    try:
        names = os.listdir("/proc/self/fd")
    except OSError:
        return -1, None
    for name in names:
        try:
            fd = int(name)
            st = os.fstat(fd)
        except (ValueError, OSError):
            continue
        if stat.S_ISREG(st.st_mode) and (st.st_dev, st.st_ino) == identity:
            return fd, st
    return -1, None


# What is read of the store's log and index goes through the descriptors
# SQLite holds of them: closing a descriptor of one's own of either file
# would drop every lock SQLite keeps on it in this process.
def _open_read(identity, hint, offset, length):
    """(descriptor, size of the file, up to `length` bytes of it from
    `offset`) through a descriptor this process holds of the file
    `identity`; None when it holds none."""
    looks = _looks()
    if looks is not None and looks[2] is not None:
        return looks[2](identity[0], identity[1], -1 if hint is None else hint, offset, length)
    fd, st = _descriptor_of(identity, hint)
    if fd < 0:
        return None
    try:
        return fd, st.st_size, os.pread(fd, length, offset)
    except OSError:
        return None


def _open_write(identity, hint, offset, data) -> bool:
    """Write `data` at `offset` of the file `identity` through a descriptor
    this process holds of it; False when it holds none."""
    looks = _looks()
    if looks is not None and looks[3] is not None:
        return bool(looks[3](identity[0], identity[1], -1 if hint is None else hint, offset, bytes(data)))
    fd, _ = _descriptor_of(identity, hint)
    if fd < 0:
        return False
    try:
        return os.pwrite(fd, data, offset) == len(data)
    except OSError:
        return False


def _open_extend(identity, hint, size) -> bool:
    """Lengthen the file `identity` to `size` bytes (zeros) through a
    descriptor this process holds of it, when it is shorter."""
    looks = _looks()
    if looks is not None and looks[4] is not None:
        return bool(looks[4](identity[0], identity[1], -1 if hint is None else hint, size))
    fd, st = _descriptor_of(identity, hint)
    if fd < 0:
        return False
    try:
        if st.st_size < size:
            os.ftruncate(fd, size)
        return True
    except OSError:
        return False


def _guard_index(identity, fd, size, holder) -> int:
    """Guard the index `identity` that descriptor `fd` holds, at least
    `size` bytes long, where the search module can, for one more store
    object (`holder` 1), one that guards it already (0), or let one go (-1;
    the guard stays while another store object of the process holds it):
    the times a fault under SQLite's map of it has given it its length back."""
    looks = _looks()
    if looks is None or looks[5] is None or fd is None:
        return 0
    return int(looks[5](identity[0], identity[1], fd, size, holder))


def _fault_of(path, identity, folder_identity=None):
    """(what became of the SQLite store at `path` whose open file is
    `identity`, whether its folder is the one the store was opened in), or
    (None, True) while that file is still the one at the path."""
    st = _identity_of(path)
    if st is False:
        return None, True
    if st is not None and st[:2] == identity:
        return None, True
    folder = os.path.dirname(path) or "."
    folder_st = _identity_of(folder)
    if folder_st is False:
        return None, True
    if folder_st is None or (folder_identity is not None and folder_st[:2] != folder_identity):
        return f"the tracking store's folder {folder!r} is gone", False
    if not stat.S_ISDIR(folder_st[2]):
        return f"the tracking store's folder {folder!r} is not a folder", False
    if st is None:
        return f"the tracking store {path!r} is gone", True
    if not stat.S_ISREG(st[2]):
        return f"the tracking store {path!r} is not a regular file", True
    return f"the tracking store {path!r} is another file now", True


def _where_now(identity):
    """What the account of a store's file says of the file it had open, and
    where that file is now: its path, "" removed, None not known."""
    now = _open_file_now(identity)
    if now == "":
        return "; the file it had open was removed", now
    if now is not None:
        return f"; the file it had open is now {now!r}", now
    return "", now


def store_state(path, identity, folder_identity=None):
    """What became of the SQLite store at `path` whose open file is
    `identity` (device, inode), in a folder that was `folder_identity`:
    None while that file is still the one at the path, else the account of
    it, in the words the search uses for a store it cannot open ("the
    tracking store '...' is gone"). A folder that is no longer the one the
    store was opened in (moved away, removed, or another one made in its
    place) is said gone whatever stands there now. Judged by stat alone,
    which takes no descriptor; a path that cannot be looked at (a folder
    that refuses the search) is not judged. Where the open file is now is
    read from the process's descriptor list, and left out when it cannot
    be (no /proc, or no descriptor free to list it)."""
    said, _ = _fault_of(path, identity, folder_identity)
    if said is None:
        return None
    return said + _where_now(identity)[0]


# The files SQLite keeps open beside the database in WAL mode, as the
# accounts of a store's files name them: the log holds every commit since
# the last checkpoint, the index tells the store's connections where in the
# log each page is. Bound to the checks that read it as they are made (they
# run on the search's threads, where a template step may have rebound the
# module's names).
_SIDE_FILES = (("-wal", "log"), ("-shm", "index"))



class TrackingDatabase:
    """An open tracking database: its connection and where it lives."""

    # SQLite's index of the log (its documented wal-index format) begins
    # with two copies of a 48-byte header, in the machine's byte order: the
    # page size at byte 14, the last committed frame at 16, that frame's
    # checksum at 24 and the log's salt at 32; the checkpoint's account
    # follows them, the frames already copied into the file at byte 96. The
    # log (big-endian) begins with a 32-byte header, its salt at byte 16,
    # and each frame with 24 bytes, its salt at 8 and its checksum at 16. A
    # connection rebuilds the index from the log whenever its header does
    # not check, reading only the frames whose checksums hold: that is how a
    # damaged log is set aside. Held by the class, not the module: the
    # checks run on the search's threads, where a template step may have
    # rebound the module's names.
    _INDEX_HEADER_BYTES = 48
    _INDEX_READ_BYTES = 2 * 48 + 40
    _LOG_HEADER_BYTES = 32
    _FRAME_HEADER_BYTES = 24
    _ZERO_INDEX_HEADERS = bytes(2 * 48)
    # The data directory whose note of the store's ids its close keeps
    # (open_tracking_database's `note_ids`), or None.
    ids_note = None

    def __init__(self, conn, dialect: str, path):
        self.conn = conn
        self.dialect = dialect
        self.path = path
        self.lock = threading.RLock()
        # The file SQLite has open and its folder (device, inode), to tell
        # them from whatever may later stand at the path. The path is made
        # absolute for the checks, as SQLite makes it: a later change of the
        # working directory moves neither.
        self.identity = self.folder_identity = self.checked_path = None
        # The log and index SQLite has open beside it, by suffix, once it
        # has opened them (note_side_files).
        self.side_identities = {}
        # The descriptor SQLite holds of each, as last found, and the
        # longest its index has been seen (SQLite never shortens it while a
        # connection has it open).
        self._side_descriptors = {}
        self._index_size = 0
        self._index_mended = 0
        self._guarding = False
        # The account of the log or index found damaged in place: said at
        # every look from then on, and every commit refused, while this
        # connection lives (the rows it held are set aside at once, not
        # once more at each look).
        self._damaged = None
        self._found = None
        # Whether the store's file was new, with no page yet, as it opened.
        self.new_file = False
        # The watch on the log (look_at_log): when each kind of look (after
        # a commit, on the search's clock) last looked, the wall-clock time
        # it was last seen at its usual length, the frame past which no
        # checkpoint could copy it back and since when (monotonic), and the
        # hold it is under (its account) while it is held.
        self._log_looked = {False: None, True: None}
        self._log_usual_since = time.time()
        self._log_stuck = None
        self.log_held = None
        self._log_held_logged = 0
        if dialect == "sqlite" and path:
            self.checked_path = os.path.abspath(path)
            st = os.stat(self.checked_path)
            self.identity = (st.st_dev, st.st_ino)
            st = os.stat(os.path.dirname(self.checked_path))
            self.folder_identity = (st.st_dev, st.st_ino)
            with _open_sqlite_lock:
                _open_sqlite_stores.add(self)

    def note_side_files(self, _sides=_SIDE_FILES) -> None:
        """Take the identity of the log and index beside the store's file
        that are not noted yet. SQLite opens them with the store's first
        transaction in WAL mode and holds them until its connection closes,
        never making them anew under it: what stands at their paths from
        then on is what it writes. Only regular files are noted."""
        if self.identity is None or len(self.side_identities) == len(_sides):
            return
        for suffix, _ in _sides:
            if suffix in self.side_identities:
                continue
            st = _identity_of(self.checked_path + suffix)
            if st and stat.S_ISREG(st[2]):
                self.side_identities[suffix] = st[:2]

    def _side_fault(self, _sides=_SIDE_FILES):
        """The account of the first noted log or index whose path no longer
        names the file SQLite has open, or None."""
        for suffix, name in _sides:
            identity = self.side_identities.get(suffix)
            if identity is None:
                continue
            path = self.checked_path + suffix
            st = _identity_of(path)
            if st is False or (st is not None and st[:2] == identity):
                continue
            if st is None:
                said = f"the tracking store's {name} {path!r} is gone"
            elif not stat.S_ISREG(st[2]):
                said = f"the tracking store's {name} {path!r} is not a regular file"
            else:
                said = f"the tracking store's {name} {path!r} is another file now"
            return said + _where_now(identity)[0]
        return None

    def _side_read(self, suffix, offset, length):
        """(size of the file, bytes read) of the noted log or index through
        the descriptor SQLite holds of it; None when it holds none."""
        identity = self.side_identities.get(suffix)
        if identity is None:
            return None
        got = _open_read(identity, self._side_descriptors.get(suffix), offset, length)
        if got is None:
            return None
        self._side_descriptors[suffix] = got[0]
        return got[1], got[2]

    def _index_emptied(self):
        """(the account, the length to give back) when the index SQLite has
        open is shorter than it has been, or None. SQLite maps the index
        into memory: a read of the part cut off would kill the process, so
        its length is given back (zeros, which SQLite takes for an index to
        rebuild from the log) before SQLite touches it again."""
        got = self._side_read("-shm", 0, 0)
        if got is None:
            return None
        size = got[0]
        path = self.checked_path + "-shm"
        if size >= self._index_size:
            self._index_size = size
            joining = not self._guarding
            mended = _guard_index(self.side_identities["-shm"], self._side_descriptors.get("-shm"), size,
                                  1 if joining else 0)
            if joining:
                # The mends made before this store guarded the index are
                # another store object's to tell.
                self._guarding = True
                self._index_mended = mended
                return None
            if mended <= self._index_mended:
                return None
            # Emptied, and touched by SQLite before this look: the guard gave
            # its length back.
            self._index_mended = mended
            said = (f"the tracking store's index {path!r} was emptied in place: it was cut short "
                    f"where SQLite's index of the log took {size} bytes")
            return said, size
        said = (f"the tracking store's index {path!r} was emptied in place: it holds {size} bytes "
                f"where SQLite's index of the log took {self._index_size}")
        return said, self._index_size

    def _log_damage(self):
        """(the account, whether every frame of it was already copied into
        the store's file) when the log SQLite has open no longer holds what
        the store's commits wrote into it (emptied, cut short or overwritten
        in place), or None. What SQLite's index says of the log (its last
        frame, the log's salt and that frame's checksum) is compared with
        the log's size, its header and its last frame's header as they are
        now. An index being written or rebuilt is not judged.

        SQLite moves the log under a look that holds none of its locks: a
        writer on any connection restarts the log from its start after a
        checkpoint (a new salt, its frames written over the old ones), and
        a checkpoint may empty it. Each of them writes the index's header
        anew before it touches the log (the restart and the emptying) or
        after (a commit's frames, past the last one the header names), so
        the headers are read again after the log: damage is judged only
        when they are the bytes they were, the log then read as that header
        describes it."""
        index = self._side_read("-shm", 0, self._INDEX_READ_BYTES)
        if index is None or len(index[1]) < self._INDEX_READ_BYTES:
            return None
        data = index[1]
        found = self._log_against(data)
        if found is None:
            return None
        again = self._side_read("-shm", 0, 2 * self._INDEX_HEADER_BYTES)
        if again is None or again[1] != data[:2 * self._INDEX_HEADER_BYTES]:
            return None
        return found

    def _log_against(self, data):
        """_log_damage's judgement of the log against the index bytes `data`."""
        if data[:self._INDEX_HEADER_BYTES] != data[self._INDEX_HEADER_BYTES:2 * self._INDEX_HEADER_BYTES] or not data[12]:
            return None
        (page,) = struct.unpack_from("=H", data, 14)
        (last,) = struct.unpack_from("=I", data, 16)
        checksum = struct.unpack_from("=II", data, 24)
        salt = data[32:40]
        (copied,) = struct.unpack_from("=I", data, 96)
        page = 65536 if page == 1 else page
        if last == 0 or page < 512 or page > 65536 or page & (page - 1):
            return None
        frame = self._FRAME_HEADER_BYTES + page
        wrote = self._LOG_HEADER_BYTES + last * frame
        log = self._side_read("-wal", 0, self._LOG_HEADER_BYTES)
        if log is None:
            return None
        size, header = log
        if size < wrote:
            how = f"it holds {size} bytes where the store's commits wrote {wrote}"
        elif header[16:24] != salt:
            how = "its header is not the one the store wrote"
        else:
            tail = self._side_read("-wal", wrote - frame, self._FRAME_HEADER_BYTES)
            if tail is None:
                return None
            tail = tail[1]
            if len(tail) == self._FRAME_HEADER_BYTES and tail[8:16] == salt and struct.unpack_from(">II", tail, 16) == checksum:
                return None
            how = "its last commit is not the one the store wrote"
        path = self.checked_path + "-wal"
        return f"the tracking store's log {path!r} was emptied or overwritten in place: {how}", copied >= last

    def _damage(self):
        """The account of the log or index damaged in place, or None; the
        index's length given back at once where it was cut short."""
        if self._damaged is not None:
            return self._damaged
        if not self.side_identities:
            return None
        with self.lock:
            if self._found is not None:
                return self._found
            emptied = self._index_emptied()
            if emptied is not None:
                _open_extend(self.side_identities["-shm"], self._side_descriptors.get("-shm"), emptied[1])
                self._found = emptied[0]
            else:
                found = self._log_damage()
                if found is not None:
                    self._found = found[0]
            return self._found

    def _clear_index(self) -> bool:
        """Clear the headers of the index SQLite has open (its length given
        back first where it was cut short): every connection's next look at
        the log then rebuilds the index from the frames that check."""
        identity = self.side_identities.get("-shm")
        if identity is None:
            return False
        hint = self._side_descriptors.get("-shm")
        if self._index_size:
            _open_extend(identity, hint, self._index_size)
        return _open_write(identity, hint, 0, self._ZERO_INDEX_HEADERS)

    # The clock and the pause bound as the class is made (see _copy_log).
    def _set_aside(self, said, wait=35.0, _clock=time.monotonic, _pause=time.sleep):
        """Make the store read only what its file and the frames of its log
        that check hold, once the log or index was found damaged in place,
        and say what that leaves: the index's headers are cleared, so that
        SQLite rebuilds its index from the log, keeping the commits whose
        checksums hold and nothing after the first that does not; no
        checkpoint (the close of the last connection's included) then copies
        anything of the damaged part into the file. Made between the
        connection's transactions: another thread's (the submission
        pipeline's own, begun under the search's write lock, not the
        store's) is waited out; None when this thread's own is under way,
        which cannot be, or another's outlasts `wait` seconds."""
        # Held on entry, the store's lock is this thread's, and so is the
        # transaction under way: its end comes only after this returns.
        own = self.lock._is_owned()
        deadline = _clock() + wait
        while True:
            with self.lock:
                # Another thread that found the damage too may have set the
                # store aside meanwhile: its account stands.
                if self._damaged is not None:
                    return self._damaged
                if not self.conn.in_transaction:
                    return self._set_aside_now(said)
            if own or _clock() >= deadline:
                return None
            _pause(0.01)

    def _set_aside_now(self, said):
        """_set_aside between transactions, the store's lock held; the
        account kept as the store's, for every later look."""
        with self.lock:
            told = self._set_aside_account(said)
            if told is not None:
                self._damaged = told
            return told

    def _set_aside_account(self, said):
        with self.lock:
            whole = None
            if not said.startswith("the tracking store's index "):
                found = self._log_damage()
                whole = bool(found and found[1])
            if not self._clear_index():
                return None
            held = []
            try:
                self.conn.execute("SELECT COUNT(*) FROM sqlite_master").fetchone()
                for table, kind in (("signal_evaluations", "signal"), ("strategy_evaluations", "strategy")):
                    top = self.conn.execute(f"SELECT MAX(eval_id) FROM {table}").fetchone()[0]
                    held.append(f"the {kind} evaluations up to eval_id {top}" if top is not None
                                else f"no {kind} evaluation")
            except sqlite3.Error:
                held = None
        where = self.checked_path
        if whole is None:
            return said + f"; it is made again from the log, and every row written is in {where!r} and its log"
        if whole:
            return said + f"; every frame of it was copied into {where!r} already, and every row written is there"
        if held is None:
            return said + f"; nothing of it but the commits it holds whole is kept in {where!r}: the rows written since its last checkpoint may be missing"
        return (said + f"; nothing of it but the commits it holds whole is kept in {where!r}, which holds "
                + " and ".join(held) + ": the rows written after them may be missing")

    def _state(self, copy):
        """What became of the store's files, or None; with `copy`, the log
        copied into the file the store has open first where it is apart
        from it, and the account saying where the rows are."""
        said, in_folder = _fault_of(self.checked_path, self.identity, self.folder_identity)
        if said is None:
            said = self._side_fault()
            if said is None:
                said = self._damage()
                if said is None or not copy:
                    return said
                # Another thread may have set the store aside since this one
                # looked: _set_aside then gives that thread's account, not a
                # second, barer one of the same end.
                told = self._set_aside(said)
                return said if told is None else told
            where = self.checked_path
            # The folder moved away between the look at the file and the
            # look at its log: the folder is what became of them.
            again, in_folder = _fault_of(self.checked_path, self.identity, self.folder_identity)
            if again is not None and not in_folder:
                return again + _where_now(self.identity)[0]
        else:
            if not in_folder:
                # The folder taken away takes the log and index with the
                # file: nothing of them to say.
                return said + _where_now(self.identity)[0]
            told, where = _where_now(self.identity)
            said += told
        if not copy or not where:
            return said
        # The log apart from the file it belongs to: what was committed
        # since the last checkpoint is only in the log the connection has
        # open, removed or left at the old path, and a crash would lose it
        # (and a log left beside another file of that name would be read
        # into it). Copied into the file the store has open and emptied,
        # through the connection that still holds both.
        if self._copy_log():
            return said + f"; every row written is in {where!r}"
        return said + f"; the rows written since the last checkpoint could not be copied into {where!r}"

    # The clock and the pause bound as the class is made: the copy may run
    # on a thread of the template sandbox, where a step may have rebound the
    # module's names.
    def _copy_log(self, wait=5.0, _clock=time.monotonic, _pause=time.sleep) -> bool:
        """Checkpoint the log the connection has open into the file it has
        open, and empty it: True when every frame of it went. Made between
        the connection's transactions (another thread's may be under way
        for a moment), within `wait` seconds."""
        deadline = _clock() + wait
        while True:
            with self.lock:
                if not self.conn.in_transaction:
                    try:
                        row = self.conn.execute("PRAGMA wal_checkpoint(TRUNCATE)").fetchone()
                    except sqlite3.Error:
                        row = None
                    if row is not None and row[0] == 0 and row[1] == row[2]:
                        return True
            if _clock() >= deadline:
                return False
            _pause(0.01)

    def gone(self):
        """None while the store's path, and those of the log and index
        beside it, still name the files it has open (and always for a store
        that is no file); else what became of them, the log first copied
        into the store's file where it was parted from it, and where the
        rows are. Made outside the connection's transactions."""
        if self.identity is None:
            return None
        return self._state(copy=True)

    def check(self) -> None:
        """Raise TrackingStoreGone when the store's path, or that of its
        log or index, no longer names the file it has open. A stat of each
        path; inside a transaction, so nothing is copied (gone() does that
        once the transaction is undone)."""
        identity = self.identity
        if identity is None:
            return
        st = _identity_of(self.checked_path)
        if st and st[1] == identity[1] and st[0] == identity[0]:
            self.note_side_files()
            if not self.side_identities or (self._side_fault() is None and self._damage() is None):
                return
        said = self._state(copy=False)
        if said is not None:
            raise TrackingStoreGone(self.checked_path, said)

    # The watch on the log: how often each kind of look looks at it
    # (seconds, monotonic), and the log's length in use up to which it is at
    # its usual length: the autocheckpoint copies it back past 4,000 frames,
    # and SQLite starts it again at the next commit unless a read holds it.
    LOG_LOOK_SECONDS = 5.0
    LOG_USUAL_FRAMES = 5000

    def _log_in_use(self):
        """(frames, bytes) of the log in use as SQLite's index says (its last
        committed frame), or None when it cannot be read or is being written."""
        got = self._side_read("-shm", 0, 2 * self._INDEX_HEADER_BYTES)
        if got is None or len(got[1]) < 2 * self._INDEX_HEADER_BYTES:
            return None
        data = got[1]
        if data[:self._INDEX_HEADER_BYTES] != data[self._INDEX_HEADER_BYTES:] or not data[12]:
            return None
        (page,) = struct.unpack_from("=H", data, 14)
        (last,) = struct.unpack_from("=I", data, 16)
        page = 65536 if page == 1 else page
        if page < 512 or page > 65536 or page & (page - 1):
            return None
        return last, self._LOG_HEADER_BYTES + last * (self._FRAME_HEADER_BYTES + page)

    # The clocks bound as the class is made (see _copy_log).
    def look_at_log(self, _clock=time.monotonic, _wall=time.time, _log=None, *, between_commits=False):
        """A look at the log, every LOG_LOOK_SECONDS at most for each kind of
        look: after the search's commits, and on the search's clock
        (`between_commits`: no transaction of the search's own is under way,
        nor can one begin meanwhile). Each kind keeps its own pace, so that
        the looks after commits (many a second under a busy search) never
        take the turn of the one on the clock, the only one that lets the
        log go.

        Another connection's read left open (a transaction begun and not
        ended, a cursor not read to its end) keeps SQLite from starting the
        log again: it grows by every commit for as long as the read lasts,
        silently. A log long for another reason is no hold: a large write
        (the user's own, committed in one transaction) leaves it long until
        the next commit starts it again, every frame of it copied back. So a
        log past its usual length is copied back as far as SQLite can without
        waiting for anyone, and is held when that copy stops short of its end
        at the same frame at two looks LOG_LOOK_SECONDS apart: a read that
        began before that frame's commit and lasts (a read that ends within
        seconds, such as a count, lets the next copy past it). The hold is
        kept in `log_held` (the search's status says it) and logged, again
        at every doubling; let go, the hold's end is logged. SQLite starts
        the log again only at a commit: a search that commits nothing (its
        template done or paused, its passes waiting for their verdicts)
        would keep the long log and its hold for good, so the look on the
        clock finds the read's end itself and empties the log
        (_start_log_again)."""
        if self.identity is None:
            return
        now = _clock()
        looked = self._log_looked.get(bool(between_commits))
        if looked is not None and now - looked < self.LOG_LOOK_SECONDS:
            return
        self._log_looked[bool(between_commits)] = now
        copied = None
        with self.lock:
            try:
                got = self._log_in_use()
                if got is not None and (got[0] > self.LOG_USUAL_FRAMES or self.log_held is not None):
                    copied = self._copy_back()
                    if (between_commits and copied is not None and copied[1] == copied[2]
                            and self._start_log_again()):
                        got = (0, 0)
            except (OSError, sqlite3.Error):
                return
        if got is None:
            return
        frames, size = got
        log = _log or _logger()
        if frames <= self.LOG_USUAL_FRAMES:
            self._log_usual_since = _wall()
            self._log_stuck = None
            held, self.log_held = self.log_held, None
            if held is not None:
                self._log_held_logged = 0
                log.warning("The tracking store's log %r is no longer held: the read that held it since %s "
                            "has ended, and SQLite starts the log again", self.checked_path + "-wal",
                            held["since_text"])
            return
        if copied is None:
            # Another connection's checkpoint under way: judged at a later look.
            return
        if copied[2] >= copied[1]:
            # Every frame copied back: no read holds an older state of the
            # store. The log starts again at the next commit (or the look on
            # the clock starts it); a hold said until then stays said.
            self._log_stuck = None
            return
        stuck = self._log_stuck
        if self.log_held is None:
            if stuck is None or stuck[0] != copied[2]:
                self._log_stuck = (copied[2], now)
                return
            if now - stuck[1] < self.LOG_LOOK_SECONDS:
                return
        since = self._log_usual_since
        since_text = time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(since))
        held = {"path": self.checked_path + "-wal", "bytes": size, "since": since, "since_text": since_text}
        held["line"] = log_held_line(held)
        self.log_held = held
        if size >= 2 * self._log_held_logged:
            self._log_held_logged = size
            log.warning("%s", held["line"])

    def _copy_back(self):
        """A checkpoint that copies back what it can without waiting for
        anyone: (0, frames in the log, frames copied back), or None when it
        could not be made (another connection's checkpoint under way, or a
        transaction of this connection's). Under the store's lock."""
        if self.conn.in_transaction:
            return None
        row = self.conn.execute("PRAGMA wal_checkpoint(PASSIVE)").fetchone()
        if row is None or row[0] != 0 or row[1] < 0 or row[2] < 0:
            return None
        return tuple(row)

    def _start_log_again(self) -> bool:
        """Whether no read holds the log any more, every frame of it already
        copied back (_copy_back): a read begun after the last commit holds
        the log's end, and the copy stops nowhere short of it, so only the
        log started again says that no read holds it. Started at once,
        without the busy wait (a read begun since, or another connection's
        write, leaves it for the next look); that wait would hold the
        store's lock, and with it the search's records and its status, for
        seconds. Under the store's lock, between the connection's
        transactions."""
        conn = self.conn
        if conn.in_transaction:
            return False
        (wait,) = conn.execute("PRAGMA busy_timeout").fetchone()
        execute_plain(conn, "PRAGMA busy_timeout=0")
        try:
            row = conn.execute("PRAGMA wal_checkpoint(TRUNCATE)").fetchone()
        finally:
            execute_plain(conn, f"PRAGMA busy_timeout={int(wait)}")
        return row is not None and row[0] == 0 and row[1] == 0

    def check_damage(self) -> None:
        """Raise TrackingStoreGone when the log or index SQLite has open was
        damaged in place (check()'s look at what the files hold, not at
        what stands at their paths): a commit then would be taken for
        recorded while the log it goes into holds garbage, or lets a
        checkpoint copy the garbage into the file."""
        if self.identity is None:
            return
        self.note_side_files()
        if not self.side_identities:
            return
        said = self._damage()
        if said is not None:
            raise TrackingStoreGone(self.checked_path, said)

    def close(self):
        with _open_sqlite_lock:
            _open_sqlite_stores.discard(self)
        with self.lock:
            self._before_close()
            if self.ids_note is not None and _connected(self.conn):
                _note_store_ids(self, self.ids_note)
            self.conn.close()
            identity = self.side_identities.get("-shm")
            if identity is not None and self._guarding:
                self._guarding = False
                _guard_index(identity, -1, 0, -1)

    def _before_close(self) -> None:
        """The last connection's close checkpoints the log into the file:
        a log or index damaged in place since the last look is set aside
        first, so that nothing of the damaged part is copied."""
        if self.identity is None or self._damaged is not None or self.conn.in_transaction:
            return
        try:
            if self._damage() is not None:
                self._clear_index()
        except Exception:
            pass


def _logger():
    import logging

    return logging.getLogger("brindlecap.search_tracking")


def log_held_line(held) -> str:
    """What the search says of a log that a read left open holds."""
    return (f"The tracking store's log {held['path']!r} has grown to {held['bytes'] / 1e6:.0f} MB: another "
            f"connection has held a read of the store open since about {held['since_text']} (a transaction "
            "begun and not ended, or a cursor not read to its end), and SQLite cannot start the log again "
            "while it lasts; finish or close that read (commit or roll back, read the cursor to its end, or "
            "close the connection), and the log starts again at the next checkpoint")


# How long the interpreter's end waits for each store another thread holds.
_EXIT_WAIT_SECONDS = 2.0


def _before_exit(_wait=_EXIT_WAIT_SECONDS):
    """The stores still open as the interpreter ends are closed by it: each
    looked at as its close would. A store another thread holds (a record
    that waits out a full disk holds it as long as the disk stays full) is
    waited for `_wait` seconds at most, then left as it stands: the exit is
    not held up by it, and that store's last look is the one its last
    commit made."""
    with _open_sqlite_lock:
        stores = list(_open_sqlite_stores)
    for db in stores:
        try:
            if not db.lock.acquire(timeout=_wait):
                continue
            try:
                db._before_close()
            finally:
                db.lock.release()
        except Exception:
            pass


atexit.register(_before_exit)


_WAL_AUTOCHECKPOINT_PAGES = 4000
# How long a write waits inside SQLite for another connection's write lock
# before it is refused ("database is locked"). The search waits a lock out
# beyond it, try after try, with a line in its status that names the store
# and the lock: a wait kept inside SQLite would be one the user cannot see.
SQLITE_BUSY_TIMEOUT_MS = 5000
# The page of a store this package makes. Every commit writes each page it
# changed whole into the log, and a record changes a page of each of some
# fifteen tables and indexes for a few dozen bytes of each: at SQLite's
# default of 4 KB a rejection's record is some 64 KB of log and a pass's
# road some 190 KB, at 1 KB a third of that (22 and 65 KB), for the same
# rows, written at every evaluation all day long. The same rows in smaller
# pages cost what reads or copies them all: a fresh count of the discovery
# rate's windows some 1.2 to 1.3 times as long, a backup 1.6 to 1.9 times,
# a VACUUM 1.9 to 4.2 times (bench_store_pages, at 1 M and 5 M submissions) -
# reads made now and then, beside a log written without pause. A store
# made with other pages keeps them (SQLite fixes them as the file is made).
_NEW_STORE_PAGE_BYTES = 1024


def _open_sqlite(data_dir) -> TrackingDatabase:
    directory = Path(os.path.expanduser(os.fspath(data_dir)))
    directory.mkdir(mode=0o700, parents=True, exist_ok=True)
    path = directory / TRACKING_DB_FILENAME
    # The file holds the agent's wallet identity and submission payloads:
    # create it owner-only before SQLite opens it (its journal files take the
    # database file's permissions).
    _private_database_file(path)
    check_side_files(path)
    new_file = os.path.getsize(path) == 0
    _probe_sqlite(path)
    conn = sqlite3.connect(str(path), timeout=30.0, isolation_level=None, check_same_thread=False)
    try:
        conn.execute("PRAGMA foreign_keys=ON")
        if new_file:
            # Before anything is written: the first write makes the file.
            conn.execute(f"PRAGMA page_size={_NEW_STORE_PAGE_BYTES}")
        conn.execute("PRAGMA journal_mode=WAL")
        # A search commits one record per candidate, each some twenty pages
        # of the log: at SQLite's default of 1,000 pages the log would be
        # copied back into the file (and both flushed to disk) every fifty
        # candidates, on the worker that happens to commit. Four times as
        # many pages between checkpoints, the same pages copied back fewer
        # times and a quarter of the flushes; every commit is as durable.
        conn.execute(f"PRAGMA wal_autocheckpoint={_WAL_AUTOCHECKPOINT_PAGES}")
        conn.execute(f"PRAGMA busy_timeout={SQLITE_BUSY_TIMEOUT_MS}")
        # A log that a read left open has grown (look_at_log) is cut back to
        # this length once SQLite starts it again: the disk it took is given
        # back when the read ends, not when the search does. Twice the
        # log's usual length (the autocheckpoint's pages, of the store's
        # own size), so that a log that cycles is never cut.
        (page,) = conn.execute("PRAGMA page_size").fetchone()
        conn.execute(f"PRAGMA journal_size_limit={2 * _WAL_AUTOCHECKPOINT_PAGES * int(page)}")
    except BaseException:
        conn.close()
        raise
    db = TrackingDatabase(conn, "sqlite", str(path))
    db.new_file = new_file
    return db


def _private_database_file(path: Path) -> None:
    """Make sure the database file exists, owner-only, without opening it
    when it is already there.

    Closing any descriptor of a file drops every POSIX lock the process holds
    on it, SQLite's own included. If this process already has the database
    open (a search, with the worker's status counts opening a second store
    beside it), its locks would be gone, a connection in another process (a
    status reader) could then take itself for the last one, check the
    write-ahead log into the file and remove it, and the first connection's
    later commits would land in the removed log and be lost. A file that did
    not exist yet cannot be open, so only a new file is opened here."""
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_NOFOLLOW", 0) | getattr(os, "O_CLOEXEC", 0)
    try:
        os.close(os.open(path, flags, 0o600))
        return
    except FileExistsError:
        pass
    st = os.lstat(path)
    if stat.S_ISLNK(st.st_mode):
        raise PrivatePathError(f"refusing {os.fspath(path)!r}: it is a symbolic link")
    if stat.S_ISDIR(st.st_mode):
        # Nothing of it is touched: it may be the user's own.
        raise PrivatePathError(
            f"refusing {os.fspath(path)!r}: it is a folder, where the tracking store's file goes; nothing "
            f"in it was changed. {unreadable_store_advice(os.fspath(path))}")
    if _needs_mode(st, path, stat.S_ISREG, "regular file", 0o600):
        os.chmod(path, 0o600)


# The files SQLite keeps beside the database and opens as it finds them.
SIDE_FILE_SUFFIXES = ("-journal", "-wal", "-shm")


def check_side_files(path) -> None:
    """Refuse the database when a file SQLite opens beside it (its rollback
    journal, write-ahead log or shared-memory index) is there but is not a
    regular file of the user's own: SQLite would open a FIFO put there and
    wait on it for good, and follow a link wherever it points."""
    for suffix in SIDE_FILE_SUFFIXES:
        _refuse_unless_regular(Path(os.fspath(path) + suffix))


# Indexes the store adds beside the schema's own, made in every store as it
# opens (a store made before them gets them once, at its next open): what a
# running search reads again and again costs what waits and what is recent,
# not the store's history. The submissions not yet final, counted at every
# status and every count refresh and polled every second, are a partial
# index of those rows alone; the submissions of the last twelve hours, which
# the discovery rate counts at every status, are a range of the time index.
# Whose store it is (register() and login() ask before they log in) is one
# step of an author's index on each table of evaluations, however many rows
# they hold. The submission status tables have none: their reads of the
# submissions still waiting (by the wallet) must keep to the index of those
# rows alone, which SQLite would leave for an index of every row of the
# wallet.
_STORE_INDEXES = tuple(
    statement
    for kind in ("signal", "strategy")
    for statement in (
        f"CREATE INDEX IF NOT EXISTS idx_{kind}_substatus_unfinalized ON {kind}_submission_status(finalized_at) "
        "WHERE finalized_at IS NULL",
        f"CREATE INDEX IF NOT EXISTS idx_{kind}_substatus_submitted ON {kind}_submission_status(submitted_at)",
        f"CREATE INDEX IF NOT EXISTS idx_{kind}_evaluations_author ON {kind}_evaluations(author_id)",
    )
)
# Made by a build of a day that gave the status tables an author index too.
_STORE_INDEXES_GONE = tuple(f"DROP INDEX IF EXISTS idx_{kind}_substatus_author" for kind in ("signal", "strategy"))


# The unique indexes of the platform's submission ids, each wallet's own
# since a shared database may hold the same id of two platforms: a store
# made before keeps one of the id alone under the same name, which goes as
# the store opens (the schema's statements then make it anew). Every row
# kept under the old index is kept under the new one; no row is rewritten.
_SUBMISSION_ID_INDEXES = ("idx_signal_substatus_submission", "idx_strategy_substatus_submission")


def _submission_id_indexes_of_the_id_alone(db: TrackingDatabase) -> list:
    """The names of _SUBMISSION_ID_INDEXES that the store has on the id alone."""
    if db.dialect == "postgres":
        sql = "SELECT indnatts FROM pg_index WHERE indexrelid = to_regclass(?)"
    else:
        sql = "SELECT COUNT(*) FROM pragma_index_info(?)"
    return [name for name in _SUBMISSION_ID_INDEXES
            if (row := db.conn.execute(sql, (name,)).fetchone()) is not None and row[0] == 1]


def _store_indexes_missing(db: TrackingDatabase) -> list:
    """The names of _STORE_INDEXES that an existing SQLite store lacks (none
    for a new store, whose tables are empty, or another kind of store)."""
    if db.dialect != "sqlite" or db.new_file:
        return []
    names = [statement.split(" ON ")[0].split()[-1] for statement in _STORE_INDEXES]
    have = {row[0] for row in db.conn.execute(
        "SELECT name FROM sqlite_master WHERE type = 'index' AND name IN (%s)" % ",".join("?" * len(names)),
        names).fetchall()}
    if len(have) == len(names):
        return []
    # A store whose status tables are empty builds them in no time.
    rows = sum(db.conn.execute(f"SELECT COUNT(*) FROM (SELECT 1 FROM {kind}_submission_status LIMIT 1)")
               .fetchone()[0] for kind in ("signal", "strategy"))
    return [name for name in names if name not in have] if rows else []


# PostgreSQL's change marker of the rows a running search counts (its
# evaluations, and its submissions in the discovery rate's windows). A
# search reads the rows past the highest ids it has seen, so two things
# must hold for what it counts to be the store's:
#   - every change but an insert (a user's DELETE, an UPDATE of a row's time
#     or id, a TRUNCATE) moves a sequence: the search counts the store
#     afresh once when it has moved. A sequence takes no row lock (two
#     users' deletes never wait for each other, however many statements one
#     transaction makes) and is not rolled back (an undone change costs one
#     count afresh, nothing else);
#   - rows inserted outside the store's write lock (another program's, a
#     sync job's) take their ids after the statement holds a shared lock,
#     which the search's reads try to take whole: a read made while it is
#     had finds no insert under way, so that every row numbered below the
#     highest it sees is visible to it, and the rows past that id are the
#     rows written since. Such rows are counted by what they add. The
#     changes that move the sequence hold it too, so that a count afresh
#     made while it is had sees every change whose mark it read.
# Inserts under the store's write lock ("BEGIN IMMEDIATE", as the search
# writes) become visible in the order of their ids and take neither.
# The trigger's function names its sequence with its schema and runs with
# its owner's rights and a fixed search_path: a role given no more than
# DELETE on a table, a restore (which sets its own search_path), a
# replication's apply worker and a session with another search_path all
# run it alike. A statement-level trigger: a change costs one mark,
# whatever the rows it touched.
_CHANGE_LOCK_KEY = 0x62726E66
_CHANGE_MARK_SEQUENCE = "brindlecap_store_change_count"
_CHANGE_MARK_FUNCTION = "brindlecap_note_store_change"
# (trigger, when it fires, what it fires on); each on every marked table.
_CHANGE_MARK_TRIGGERS = (
    ("brindlecap_store_changed", "AFTER", "DELETE OR UPDATE OF {columns} OR TRUNCATE"),
    ("brindlecap_store_adding", "BEFORE", "INSERT"),
)
# What an earlier version kept: one counter row that every statement
# updated (every user's writers waited on it), moved by an unqualified name.
_OLD_CHANGE_MARK = ("brindlecap_store_changes", "brindlecap_store_change")
# The tables the marker covers, each with the columns whose update moves it.
_CHANGE_MARKED_TABLES = (
    ("signal_evaluations", "eval_id"),
    ("strategy_evaluations", "eval_id"),
    ("signal_submission_status", "status_id, submitted_at"),
    ("strategy_submission_status", "status_id, submitted_at"),
)


def _quoted_name(name: str) -> str:
    return '"' + name.replace('"', '""') + '"'


def _change_mark_function(schema: str) -> str:
    """The trigger's function, made in `schema` and naming its sequence there."""
    sequence = f"{_quoted_name(schema)}.{_CHANGE_MARK_SEQUENCE}".replace("'", "''")
    return f"""CREATE OR REPLACE FUNCTION {_quoted_name(schema)}.{_CHANGE_MARK_FUNCTION}() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $brindlecap$
BEGIN
    IF TG_OP = 'INSERT' THEN
        IF current_setting('{_IN_ORDER_SETTING}', true) IS DISTINCT FROM 'on' THEN
            PERFORM pg_advisory_xact_lock_shared({_CHANGE_LOCK_KEY});
        END IF;
        RETURN NULL;
    END IF;
    PERFORM pg_advisory_xact_lock_shared({_CHANGE_LOCK_KEY});
    -- A sequence removed is the search's to notice and make again; the
    -- user's statement goes through meanwhile.
    IF to_regclass('{sequence}') IS NOT NULL THEN
        PERFORM nextval('{sequence}');
    END IF;
    RETURN NULL;
END
$brindlecap$"""


class _Step:
    """One statement of the store's schema that an open found wanting: what
    it makes or changes, and the right it needs (CREATE on the schema, or
    the ownership of the object it changes), so that a role refused it is
    told which."""

    __slots__ = ("statement", "what", "owned", "kind")

    def __init__(self, statement, what, owned=None, kind="table"):
        self.statement = statement
        self.what = what
        # The object whose owner alone may run it (a table, the marker's
        # function), or None where CREATE on the schema is the right.
        self.owned = owned
        self.kind = kind


def _relations(conn, names, kinds) -> dict:
    """{name: relkind} of the relations of the store's schema among
    `names` whose kind is one of `kinds`: a read of the catalog alone,
    which takes no lock and needs no right."""
    rows = conn.execute(
        "SELECT c.relname, c.relkind FROM pg_class c WHERE c.relnamespace = current_schema()::regnamespace"
        " AND c.relname = ANY(?) AND c.relkind = ANY(?)", (list(names), list(kinds))).fetchall()
    return {name: kind for name, kind in rows}


def _change_mark_steps(conn, schema) -> list:
    """What the change marker lacks, read from the catalog: the statements
    that make or mend it, none for a marker whole and current."""
    steps = []
    quoted = _quoted_name(schema)
    if not _relations(conn, [_CHANGE_MARK_SEQUENCE], ["S"]):
        steps.append(_Step(f"CREATE SEQUENCE IF NOT EXISTS {quoted}.{_CHANGE_MARK_SEQUENCE}",
                           f"the sequence {_CHANGE_MARK_SEQUENCE}"))
    function = _change_mark_function(schema)
    body = function.split("$brindlecap$")[1]
    have = conn.execute(
        "SELECT p.prosrc, p.prosecdef, p.proconfig::text FROM pg_proc p WHERE p.pronamespace = "
        "current_schema()::regnamespace AND p.proname = ? AND p.pronargs = 0", (_CHANGE_MARK_FUNCTION,)).fetchone()
    if have is None or have[0] != body or not have[1] or "search_path=pg_catalog, pg_temp" not in (have[2] or ""):
        steps.append(_Step(function, f"the function {_CHANGE_MARK_FUNCTION}()",
                           owned=_CHANGE_MARK_FUNCTION if have is not None else None, kind="function"))
    old_table, old_trigger = _OLD_CHANGE_MARK
    tables = [table for table, _ in _CHANGE_MARKED_TABLES]
    triggers = {}
    for table, name, enabled in conn.execute(
            "SELECT c.relname, t.tgname, t.tgenabled FROM pg_trigger t JOIN pg_class c ON c.oid = t.tgrelid"
            " WHERE c.relnamespace = current_schema()::regnamespace AND c.relname = ANY(?) AND t.tgname = ANY(?)",
            (tables, [old_trigger, *(name for name, _, _ in _CHANGE_MARK_TRIGGERS)])).fetchall():
        triggers[(table, name)] = enabled
    for table, columns in _CHANGE_MARKED_TABLES:
        qualified = f"{quoted}.{table}"
        if (table, old_trigger) in triggers:
            steps.append(_Step(f"DROP TRIGGER {old_trigger} ON {qualified}",
                               f"the earlier trigger {old_trigger} on {table}", owned=table))
        for name, when, events in _CHANGE_MARK_TRIGGERS:
            if (table, name) not in triggers:
                steps.append(_Step(
                    f"CREATE TRIGGER {name} {when} {events.format(columns=columns)} ON {qualified} "
                    f"FOR EACH STATEMENT EXECUTE FUNCTION {quoted}.{_CHANGE_MARK_FUNCTION}()",
                    f"the trigger {name} on {table}", owned=table))
            if triggers.get((table, name)) != "A":
                # A change applied with the replication role set to replica
                # (a restore with triggers off, a replication's apply) is a
                # change.
                steps.append(_Step(f"ALTER TABLE {qualified} ENABLE ALWAYS TRIGGER {name}",
                                   f"the trigger {name} on {table} (to fire always)", owned=table))
    if _relations(conn, [old_table], ["r"]):
        steps.append(_Step(f"DROP TABLE IF EXISTS {quoted}.{old_table}", f"the earlier table {old_table}",
                           owned=old_table))
    return steps


_USAGE_TABLES = tuple(f"{kind}_{what}_usage" for kind in ("signal", "strategy") for what in ("function", "feature"))


def _identity_steps(conn) -> list:
    """The store's tables that have no primary key (the usage tables) name
    a changed row by the whole row: a database a user publishes for logical
    replication refuses a DELETE or UPDATE on a table that has no way to
    name its rows (the store's cleanup would fail), and a subscriber finds
    the row it is to change by it. It costs nothing on a server that does
    not replicate logically; an identity the user chose is kept."""
    tables = conn.execute(
        "SELECT c.relname, c.oid::regclass::text FROM pg_class c"
        " WHERE c.relnamespace = current_schema()::regnamespace"
        " AND c.relkind = 'r' AND c.relname = ANY(?) AND c.relreplident = 'd'"
        " AND NOT EXISTS (SELECT 1 FROM pg_index i WHERE i.indrelid = c.oid AND i.indisprimary)",
        (list(_USAGE_TABLES),)).fetchall()
    return [_Step(f"ALTER TABLE {qualified} REPLICA IDENTITY FULL", f"the replica identity of {table}", owned=table)
            for table, qualified in tables]


def mend_change_marks(conn) -> None:
    """The change marker found missing or incomplete by a running search's
    look (a script that cleared the store's schema, a trigger dropped or
    disabled): said once, and made again. The search counts the store
    afresh meanwhile."""
    _logger().warning(
        "The tracking store's change marker (the sequence %s and the triggers %s on the evaluation and "
        "submission status tables) was removed or disabled by another connection: the store is counted "
        "afresh, and the marker is made again", _CHANGE_MARK_SEQUENCE,
        " and ".join(name for name, _, _ in _CHANGE_MARK_TRIGGERS))
    step = None
    try:
        with transaction(conn):
            conn.execute("SELECT pg_advisory_xact_lock(?)", (_SCHEMA_LOCK_KEY,))
            schema = conn.execute("SELECT current_schema()").fetchone()[0]
            for step in _change_mark_steps(conn, schema):
                conn.execute(step.statement)
    except Exception as exc:
        said = " ".join((str(exc).strip().splitlines() or [""])[0].split())
        if getattr(exc, "pgcode", None) == "42501":
            # A role that does not own the tables (the agent's, on a store
            # its owner made): who may make it, and how.
            with contextlib.suppress(Exception):
                said = _refused_right(conn, step, said)
        _logger().warning("The tracking store's change marker could not be made again (%s): the store is "
                          "counted afresh at every round", said)


_CREATED_NAME = re.compile(r"^\s*CREATE\s+(?:UNIQUE\s+)?(?:TABLE|INDEX)\s+IF\s+NOT\s+EXISTS\s+(\w+)"
                           r"(?:\s+ON\s+(\w+))?", re.IGNORECASE)
# The lease columns of the queue and retry tables, which a search's first
# claim adds where they are missing: made with the store on PostgreSQL, so
# that a role that owns none of its tables searches a store its owner made.
_CLAIM_COLUMNS = (("in_flight_owner", "TEXT"), ("in_flight_at", "DOUBLE PRECISION"))
_CLAIM_TABLES = tuple(f"{kind}_submission_{role}" for role in ("queue", "retry") for kind in ("signal", "strategy"))


def _postgres_schema_steps(db: TrackingDatabase) -> list:
    """Every statement the PostgreSQL store lacks, read from the catalog
    alone: none for a store whose objects are all present and current, so
    that its open changes nothing, takes no lock a user's transaction
    waits for or holds, and needs no right but to read."""
    conn = db.conn
    steps = []
    tables = [_CREATED_NAME.match(ddl).group(1) for ddl in _questlogform._POSTGRES_SCHEMA_DDLS]
    have_tables = _relations(conn, tables, ["r", "p"])
    for name, ddl in zip(tables, _questlogform._POSTGRES_SCHEMA_DDLS):
        if name not in have_tables:
            steps.append(_Step(ddl, f"the table {name}"))
    narrow = [] if len(have_tables) < len(tables) else _submission_id_indexes_of_the_id_alone(db)
    indexes = [*_questlogform._SCHEMA_INDEXES, *_STORE_INDEXES]
    names = [_CREATED_NAME.match(statement) for statement in indexes]
    have_indexes = _relations(conn, [m.group(1) for m in names] + [s.split()[-1] for s in _STORE_INDEXES_GONE],
                              ["i"])
    for name in narrow:
        table = "signal_submission_status" if name.startswith("idx_signal") else "strategy_submission_status"
        steps.append(_Step(f"DROP INDEX {name}", f"the index {name} on {table} (of the submission id alone)",
                           owned=table))
    for match, statement in zip(names, indexes):
        if match.group(1) not in have_indexes or match.group(1) in narrow:
            steps.append(_Step(statement, f"the index {match.group(1)} on {match.group(2)}",
                               owned=match.group(2)))
    for statement in _STORE_INDEXES_GONE:
        name = statement.split()[-1]
        if name in have_indexes:
            table = "signal_submission_status" if "_signal_" in name else "strategy_submission_status"
            steps.append(_Step(statement, f"the earlier index {name} on {table}", owned=table))
    # From pg_attribute: the information schema shows a role only the
    # columns it has a right to.
    columns = {(table, column) for table, column in conn.execute(
        "SELECT c.relname, a.attname FROM pg_attribute a JOIN pg_class c ON c.oid = a.attrelid"
        " WHERE c.relnamespace = current_schema()::regnamespace AND c.relname = ANY(?) AND a.attnum > 0"
        " AND NOT a.attisdropped", (list(_CLAIM_TABLES),)).fetchall()}
    for table in _CLAIM_TABLES:
        for column, kind in _CLAIM_COLUMNS:
            if (table, column) not in columns:
                steps.append(_Step(f"ALTER TABLE {table} ADD COLUMN IF NOT EXISTS {column} {kind}",
                                   f"the column {column} of {table}", owned=table))
    schema = conn.execute("SELECT current_schema()").fetchone()[0]
    if len(have_tables) < len(tables):
        # The marker's triggers and the identities go on tables this open
        # makes: read once they are made.
        steps.append(None)
        return steps
    steps.extend(_change_mark_steps(conn, schema))
    steps.extend(_identity_steps(conn))
    return steps


# The schema's owner by name: a schema owned by the database's owner (as
# PostgreSQL 15 makes "public") is that role's.
_SCHEMA_OWNER = ("(SELECT CASE WHEN n.nspowner = 'pg_database_owner'::regrole THEN"
                 " (SELECT pg_get_userbyid(d.datdba) FROM pg_database d WHERE d.datname = current_database())"
                 " ELSE pg_get_userbyid(n.nspowner) END FROM pg_namespace n WHERE n.nspname = current_schema())")


def _refused_right(conn, step, said) -> str:
    """The line of a role refused a statement of the store's schema: the
    role, the right, the object and its owner, the variable, and the fix."""
    role, schema, schema_owner = conn.execute(
        "SELECT current_user, current_schema(), " + _SCHEMA_OWNER).fetchone()
    if step is not None and step.owned is not None:
        catalog = ("SELECT pg_get_userbyid(p.proowner) FROM pg_proc p WHERE p.proname = ? AND p.pronamespace = "
                   "current_schema()::regnamespace" if step.kind == "function" else
                   "SELECT pg_get_userbyid(c.relowner) FROM pg_class c WHERE c.relname = ? AND c.relnamespace = "
                   "current_schema()::regnamespace")
        row = conn.execute(catalog, (step.owned,)).fetchone()
        owner = row[0] if row else schema_owner
        kind = "function" if step.kind == "function" else "table"
        right = f"the ownership of the {kind} {step.owned}"
        grant = f"GRANT {_quoted_name(owner)} TO {_quoted_name(role)}"
    else:
        owner = schema_owner
        right = f"CREATE on the schema {schema}"
        grant = f"GRANT CREATE ON SCHEMA {_quoted_name(schema)} TO {_quoted_name(role)}"
    what = step.what if step is not None else "the store's tables"
    return (f"{DB_URL_ENV} connects as the role {role!r}, which may not make {what} of the tracking store "
            f"(it needs {right}, owned by {owner!r}): {said}. The store's tables, indexes and change marker are "
            f"made and brought up to date by their owner, once; the agent's role needs no more than to read "
            f"and write their rows. Run the agent once with {DB_URL_ENV} connecting as {owner!r} (then as "
            f"{role!r} again), or have {owner!r} run: {grant}")


# The tables whose rows only the clean-ups delete (delete_evaluations(),
# delete_failed_evaluations()): the evaluations and the usage rows that
# name them. A search reads, adds and updates them, and deletes none: a role
# without DELETE on them searches, and only a clean-up needs that right.
_CLEANED_TABLES = frozenset(f"{kind}_{what}" for kind in ("signal", "strategy")
                            for what in ("evaluations", "function_usage", "feature_usage"))


def _missing_rights(conn):
    """What the connected role lacks of the rights the agent uses on a
    store that is whole: (the role, what a search needs, what only the
    clean-ups need), each a list of (the right and its objects, their
    owner, the GRANT). A search needs USAGE on the schema, SELECT, INSERT,
    UPDATE and DELETE on every table but DELETE on the evaluations and
    their usage rows, and USAGE on every sequence (the tables' ids, the
    change marker); the clean-ups that DELETE too. A read of the catalog."""
    tables = [_CREATED_NAME.match(ddl).group(1) for ddl in _questlogform._POSTGRES_SCHEMA_DDLS]
    usage, role, schema, schema_owner, table_rights, sequences_short = conn.execute(
        "SELECT has_schema_privilege(current_schema(), 'USAGE'), current_user, current_schema(), "
        + _SCHEMA_OWNER + ", "
        "ARRAY(SELECT c.relname || ':' || pg_get_userbyid(c.relowner) || ':'"
        "             || (has_table_privilege(c.oid, 'SELECT') AND has_table_privilege(c.oid, 'INSERT')"
        "                 AND has_table_privilege(c.oid, 'UPDATE'))::text"
        "             || ':' || has_table_privilege(c.oid, 'DELETE')::text FROM pg_class c "
        "      WHERE c.relnamespace = current_schema()::regnamespace AND c.relname = ANY(?) AND c.relkind = 'r' "
        "      ORDER BY c.relname), "
        "ARRAY(SELECT c.relname || ':' || pg_get_userbyid(c.relowner) FROM pg_class c "
        "      WHERE c.relnamespace = current_schema()::regnamespace AND c.relkind = 'S' "
        "        AND c.relname = ANY(?) "
        # Asked of sequences alone, whatever order the server reads the
        # conditions in: it refuses the question of another relation.
        "        AND CASE WHEN c.relkind = 'S' THEN NOT has_sequence_privilege(c.oid, 'USAGE') ELSE false END"
        "      ORDER BY c.relname)",
        (tables, [_CHANGE_MARK_SEQUENCE, *(f"{table}_{key}_seq" for table, key in _PRIMARY_KEYS.items())])).fetchone()
    role_q, schema_q = _quoted_name(role), _quoted_name(schema)
    searched, cleaned = [], []
    for entry in table_rights or ():
        name, rest = entry.split(":", 1)
        owner, rows, delete = rest.rsplit(":", 2)
        if rows != "true" or (delete != "true" and name not in _CLEANED_TABLES):
            searched.append(f"{name}:{owner}")
        elif delete != "true":
            cleaned.append(f"{name}:{owner}")
    grant = f"GRANT SELECT, INSERT, UPDATE, DELETE ON ALL TABLES IN SCHEMA {schema_q} TO {role_q}"
    missing = ([(f"USAGE on the schema {schema}", schema_owner, f"GRANT USAGE ON SCHEMA {schema_q} TO {role_q}")]
               if not usage else [])
    missing += _rights_of(searched, "SELECT, INSERT, UPDATE and DELETE", "table", grant)
    missing += _rights_of(sequences_short, "USAGE", "sequence",
                          f"GRANT USAGE, UPDATE ON ALL SEQUENCES IN SCHEMA {schema_q} TO {role_q}")
    return role, missing, _rights_of(cleaned, "DELETE", "table", grant)


def _rights_of(entries, right, kind, grant) -> list:
    """One (right, owner, GRANT) a right and an owner, however many objects
    ("name:owner" each) lack it."""
    by_owner = {}
    for entry in entries or ():
        name, owner = entry.split(":", 1)
        by_owner.setdefault(owner, []).append(name)
    return [(f"{right} on the {kind}{'s' if len(names) > 1 else ''} "
             + ", ".join(names[:5]) + (f" and {len(names) - 5} more" if len(names) > 5 else ""), owner, grant)
            for owner, names in by_owner.items()]


def _rights_line(role, missing, uses) -> str:
    """The words of rights a role lacks: the role, each right with its
    objects and their owner, the variable, and the fix."""
    grants = list(dict.fromkeys(grant for _, _, grant in missing))
    owners = sorted({owner for _, owner, _ in missing})
    shown = "; ".join(f"{right} (owned by {owner!r})" for right, owner, _ in missing)
    return (f"{DB_URL_ENV} connects as the role {role!r}, which lacks {uses}: {shown}. Have the owner "
            f"({', '.join(repr(o) for o in owners)}) run: {'; '.join(grants)}; or connect as the owner")


_CLEANUPS = "delete_evaluations() and delete_failed_evaluations()"
# The clean-ups' rights a role lacks, said once a process (a search, the
# background worker's status reads and every reader open the same store).
_CLEANUP_RIGHTS_SAID = set()
_CLEANUP_RIGHTS_LOCK = threading.Lock()


def _refuse_missing_rights(conn) -> None:
    """Refuse an open whose role lacks a right a search uses; say once, as
    a warning, a right only the clean-ups use, which they are then refused
    with the same words."""
    role, missing, cleaned = _missing_rights(conn)
    if cleaned:
        said = _rights_line(role, cleaned, f"a right the clean-ups ({_CLEANUPS}) use on the tracking store")
        with _CLEANUP_RIGHTS_LOCK:
            fresh = said not in _CLEANUP_RIGHTS_SAID
            _CLEANUP_RIGHTS_SAID.add(said)
        if fresh:
            _logger().warning("%s. A search runs without it; those clean-ups are refused until then", said)
    if not missing:
        return
    import psycopg2.errors

    raise psycopg2.errors.InsufficientPrivilege(
        _rights_line(role, missing, "rights the agent uses on the tracking store"))


@contextlib.contextmanager
def cleanup_rights_said(conn, call):
    """A clean-up (`call`, its name) refused a right on a PostgreSQL store
    raises with the role, the right, the objects and their owner, and the
    fix, as an open says a search's; the driver's words after them."""
    try:
        yield
    except Exception as exc:
        if getattr(exc, "pgcode", None) != "42501" or not isinstance(conn, PostgresConnection):
            raise
        said = conn._driver_words((str(exc).strip().splitlines() or [""])[0])
        try:
            role, missing, cleaned = _missing_rights(conn)
        except Exception:
            raise exc from None
        if not (missing or cleaned):
            raise
        raise type(exc)(_rights_line(role, missing + cleaned, f"a right {call} uses on the tracking store")
                        + f" (the server: {said})") from None


# How often the open says again that it still waits for another session's
# lock, after saying it first at the lock timeout.
_SCHEMA_WAIT_SAID_EVERY = 60.0


def _create_postgres_schema(db: TrackingDatabase) -> None:
    """The PostgreSQL store's schema: read from the catalog first, and only
    what is missing made, under the schema's lock (another process may be
    making it too). A lock another session holds on a table it changes is
    waited for, said at the lock timeout with the session holding it, and
    again every minute, then waited out."""
    import psycopg2

    conn = db.conn
    if not _postgres_schema_steps(db):
        _refuse_missing_rights(conn)
        return
    began = time.monotonic()
    said_at = None
    while True:
        step = None
        try:
            with waits_bounded(conn), transaction(conn):
                conn.execute("SELECT pg_advisory_xact_lock(?)", (_SCHEMA_LOCK_KEY,))
                # Read again under the lock: another process may have made
                # it meanwhile. A store without its tables is read again
                # once they are made, for what goes on them.
                for _ in range(3):
                    steps = _postgres_schema_steps(db)
                    if not steps:
                        break
                    narrow = [s for s in steps if s is not None and s.statement.startswith("DROP INDEX idx_")
                              and "(of the submission id alone)" in s.what]
                    if narrow:
                        _logger().warning(
                            "The tracking store of %s is given its submission id indexes by wallet, once (a store "
                            "made before: a database that agents of two platforms share holds the same id of "
                            "each): on a store of a million submissions this takes about a second", DB_URL_ENV)
                    for step in steps:
                        if step is not None:
                            conn.execute(step.statement)
                    step = None
                    if None not in steps:
                        break
            break
        except psycopg2.errors.InsufficientPrivilege as exc:
            # The driver's first line: the rest repeats the statement.
            said = " ".join((str(exc).strip().splitlines() or [""])[0].split())
            raise type(exc)(_refused_right(conn, step, said)) from None
        except psycopg2.errors.LockNotAvailable as exc:
            now = time.monotonic()
            if said_at is None or now - said_at >= _SCHEMA_WAIT_SAID_EVERY:
                said_at = now
                _logger().warning(
                    "The tracking store's open waits for another session's lock, %.0f s now, to make %s: %s. "
                    "It goes on once that lock is let go", now - began,
                    step.what if step is not None else "its schema", getattr(exc, "brindlecap_store_locked", exc))
    if said_at is not None:
        _logger().warning("The tracking store's open waited %.1f s for another session's lock, now let go",
                          time.monotonic() - began)
    _refuse_missing_rights(conn)


def _create_schema(db: TrackingDatabase) -> None:
    conn = db.conn
    if db.dialect == "postgres":
        _create_postgres_schema(db)
        return
    tables = _questlogform._SCHEMA_DDLS
    with transaction(conn):
        for statement in tables:
            conn.execute(statement)
        narrow = _submission_id_indexes_of_the_id_alone(db)
        if narrow:
            _logger().warning("The tracking store %s is given its submission id indexes by wallet, once (a store made "
                              "before: a database that agents of two platforms share holds the same id of each): "
                              "on a store of a million submissions this takes about a second", repr(db.path))
        for name in narrow:
            conn.execute(f"DROP INDEX {name}")
        for statement in _questlogform._SCHEMA_INDEXES:
            conn.execute(statement)
        missing = _store_indexes_missing(db)
        began = time.monotonic()
        if missing:
            # Built once, on a store made before them; on a store of a
            # million submissions that takes seconds, which would otherwise
            # pass without a word before the search starts.
            _logger().warning("The tracking store %r is given the %d indexes that a running search's status "
                              "reads and register()'s look at whose store it is use, once (a store made before them): on a store of a million "
                              "submissions this takes a few seconds", db.path, len(missing))
        for statement in _STORE_INDEXES:
            conn.execute(statement)
        for statement in _STORE_INDEXES_GONE:
            conn.execute(statement)
        if missing:
            _logger().warning("The tracking store %r has its indexes, built in %.1f s", db.path,
                              time.monotonic() - began)


# The data directory's note of the PostgreSQL store's id sequences as its
# store's last user left them. A sequence moves only forward (a user's
# DELETE, a cleanup keep its place), so a store numbering below the note
# was restored from an older copy, or made anew: what a search sent after
# that copy is no longer in it, and the next search sends it again.
STORE_IDS_NOTE = "tracking-store-ids.json"
_NOTED_IDS = (("signal_submission_status", "status_id", "signal submissions"),
              ("strategy_submission_status", "status_id", "strategy submissions"),
              ("signal_evaluations", "eval_id", "signal evaluations"),
              ("strategy_evaluations", "eval_id", "strategy evaluations"))


def _store_ids(db: TrackingDatabase):
    """{table: the last id its sequence gave (0 for none)}, or None when
    the store does not say (a role without the right to read them)."""
    try:
        row = db.conn.execute("SELECT " + ", ".join(
            f"COALESCE(pg_sequence_last_value(pg_get_serial_sequence('{table}', '{column}')::regclass), 0)"
            for table, column, _ in _NOTED_IDS)).fetchone()
    except Exception:
        return None
    return {table: int(value) for (table, _, _), value in zip(_NOTED_IDS, row)}


def _connected(conn) -> bool:
    """Whether the PostgreSQL connection is connected now: a note of the
    store made as it closes is made without connecting again to a server
    it lost."""
    raw = getattr(conn, "_raw", None)
    return raw is not None and not getattr(raw, "closed", True)


def _note_store_ids(db: TrackingDatabase, data_dir) -> None:
    """Keep the store's ids in the data directory's note, as the store has
    them now. A note that cannot be written is passed by: it only serves
    to say a store restored from before."""
    import json

    from brindlecap._local_state_permissions import write_text_private

    ids = _store_ids(db)
    if ids is None:
        return
    try:
        write_text_private(os.path.join(data_dir, STORE_IDS_NOTE), json.dumps(ids, sort_keys=True) + "\n",
                           durable=False)
    except Exception:
        pass


def _compare_store_ids(db: TrackingDatabase, data_dir) -> None:
    """Say where the store numbers below what the data directory's note
    holds: a store restored from an older copy, whose next search sends
    again what the platform holds already."""
    import json

    from brindlecap._local_state_permissions import read_private_text

    try:
        noted = json.loads(read_private_text(os.path.join(data_dir, STORE_IDS_NOTE)))
    except (FileNotFoundError, ValueError, OSError, PrivatePathError):
        return
    ids = _store_ids(db)
    if not isinstance(noted, dict) or ids is None:
        return
    behind = [(what, ids[table], noted[table]) for table, _, what in _NOTED_IDS
              if isinstance(noted.get(table), int) and ids[table] < noted[table]]
    if not behind:
        return
    _logger().warning(
        "The tracking store of %s holds fewer %s than this data directory's last search left in it (%s): it "
        "was restored from an older copy, or made anew. The graphs evaluated and the passes sent after that "
        "copy are not in it, and the platform holds those submissions: a search on it evaluates those graphs "
        "again and sends their passes again, as new submissions beside the ones the platform holds. Restore "
        "the newest copy (taken after the last search stopped) to keep them; see docs/local-state.md, "
        "'Backing up a PostgreSQL store and restoring it'",
        DB_URL_ENV, " and ".join(what for what, _, _ in behind),
        "; ".join(f"its {what} numbered up to {now:,}, where the data directory's note says {then:,}"
                  for what, now, then in behind))


def open_tracking_database(data_dir, *, create_schema: bool = True, note_ids: bool = False) -> TrackingDatabase:
    """Open the tracking database of ``data_dir`` and make sure its tables
    exist. With `note_ids` (the search's store, not a reader of another
    component's), a PostgreSQL store is compared with the data directory's
    note of its ids, and the note kept as the store is closed."""
    url = postgres_url()
    if url is not None:
        db = TrackingDatabase(PostgresConnection(url), "postgres", None)
    else:
        db = _open_sqlite(data_dir)
    try:
        if create_schema:
            _create_schema(db)
        if note_ids and db.dialect == "postgres" and data_dir is not None and os.path.isdir(data_dir):
            _compare_store_ids(db, os.fspath(data_dir))
            _note_store_ids(db, os.fspath(data_dir))
            db.ids_note = os.fspath(data_dir)
        if db.identity is not None:
            # A read opens the log and index of a store in WAL mode (the
            # schema's transaction has), so that they are noted as SQLite
            # opened them; a store with no page yet makes them with its
            # first write, and its first commit notes them.
            db.conn.execute("SELECT COUNT(*) FROM sqlite_master").fetchone()
            db.note_side_files()
            # The index's length taken (and guarded) from the start.
            db._damage()
            if create_schema and db.new_file:
                # A new store's tables copied into the file at once, not a
                # few thousand pages later: a log lost before its first
                # checkpoint then loses rows, never the store's tables. The
                # log emptied with it, so that it grows from nothing again.
                execute_plain(db.conn, "PRAGMA wal_checkpoint(TRUNCATE)")
    except sqlite3.DatabaseError as exc:
        db.close()
        if db.identity is not None and _does_not_open(exc):
            raise TrackingStoreUnreadable(db.path, str(exc), untouched=False) from None
        raise
    except BaseException:
        db.close()
        raise
    return db
