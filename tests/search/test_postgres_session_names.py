"""The names the agent's PostgreSQL sessions carry (application_name): each
names what it does and the process's pid where the user names none, and a
name the user gives, in BRINDLECAP_DB_URL (either form) or in PGAPPNAME, is
kept as the user set it, whatever the session then does and after a lost
connection is made again. Against the suite's real server."""

from __future__ import annotations

import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from search_run_support import wait_until  # noqa: E402

from brindlecap._tracking_db import open_tracking_database  # noqa: E402

psycopg2 = pytest.importorskip("psycopg2")


def _name_of(dsn, pid):
    conn = psycopg2.connect(dsn)
    try:
        with conn.cursor() as cur:
            cur.execute("SELECT application_name FROM pg_stat_activity WHERE pid = %s", (pid,))
            row = cur.fetchone()
            return None if row is None else row[0]
    finally:
        conn.close()


def _terminate(dsn, pid):
    conn = psycopg2.connect(dsn)
    try:
        with conn.cursor() as cur:
            cur.execute("SELECT pg_terminate_backend(%s)", (pid,))
        conn.commit()
    finally:
        conn.close()


def _as_url(dsn, query):
    fields = dict(field.split("=", 1) for field in dsn.split())
    return (f"postgresql://{fields['user']}:{fields['password']}@{fields['host']}:{fields['port']}/"
            f"{fields['dbname']}?{query}")


def _reconnected(db, dsn):
    """The store's session, lost to an operator's terminate, made again by
    its next statement: the new session's pid."""
    old = db.conn._pid
    _terminate(dsn, old)

    def again():
        try:
            db.conn.execute("SELECT 1").fetchone()
        except psycopg2.OperationalError:
            return False
        return db.conn._pid != old

    assert wait_until(again), "the store did not connect again"
    return db.conn._pid


# (case, the URL from the suite's DSN, PGAPPNAME, the name the user gave)
USERS_NAMES = [
    ("keyword form", lambda dsn: dsn + " application_name=nightly-report", None, "nightly-report"),
    ("URL form", lambda dsn: _as_url(dsn, "application_name=nightly%20report"), None, "nightly report"),
    ("PGAPPNAME", lambda dsn: dsn, "from-the-environment", "from-the-environment"),
    ("URL over PGAPPNAME", lambda dsn: dsn + " application_name=the-url", "from-the-environment", "the-url"),
    ("a fallback name of the user's", lambda dsn: dsn + " fallback_application_name=my-fallback", None,
     "my-fallback"),
]


@pytest.mark.parametrize("case, url, env, name", USERS_NAMES, ids=[c[0] for c in USERS_NAMES])
def test_a_name_the_user_gives_the_sessions_is_kept(tmp_path, monkeypatch, postgres_db, case, url, env, name):
    if env is None:
        monkeypatch.delenv("PGAPPNAME", raising=False)
    else:
        monkeypatch.setenv("PGAPPNAME", env)
    monkeypatch.setenv("BRINDLECAP_DB_URL", url(postgres_db))
    db = open_tracking_database(tmp_path)
    try:
        assert _name_of(postgres_db, db.conn._pid) == name
        # What the session does next renames nothing of the user's.
        for purpose in ("search", "clean-up", "reader"):
            db.conn.serve(purpose)
            db.conn.execute("SELECT 1").fetchone()
            assert _name_of(postgres_db, db.conn._pid) == name, purpose
        db.conn.serve("search")
        assert _name_of(postgres_db, _reconnected(db, postgres_db)) == name
    finally:
        db.close()


def test_where_the_user_names_none_each_session_is_named_for_what_it_does(tmp_path, monkeypatch, postgres_db):
    monkeypatch.delenv("PGAPPNAME", raising=False)
    monkeypatch.setenv("BRINDLECAP_DB_URL", postgres_db)
    db = open_tracking_database(tmp_path)
    try:
        pid = os.getpid()
        assert _name_of(postgres_db, db.conn._pid) == f"brindlecap reader (pid {pid})"
        for purpose in ("search", "clean-up"):
            db.conn.serve(purpose)
            db.conn.execute("SELECT 1").fetchone()
            assert _name_of(postgres_db, db.conn._pid) == f"brindlecap {purpose} (pid {pid})"
        db.conn.serve("search")
        assert _name_of(postgres_db, _reconnected(db, postgres_db)) == f"brindlecap search (pid {pid})"
    finally:
        db.close()
