"""SQLite's own wait for another connection's write lock, in the tracking
store: short (5 s), so that a lock held longer is refused to the store, and
the search's own wait (which status() says) takes over. A wait kept inside
SQLite would be one the user cannot see."""

import sqlite3
import threading

import pytest
from wait_support import DEADLINE

from brindlecap import _tracking_db


@pytest.fixture
def sqlite_only(monkeypatch):
    monkeypatch.delenv("BRINDLECAP_DB_URL", raising=False)
    if _tracking_db.postgres_url() is not None:
        pytest.skip("the store is on PostgreSQL here")


def test_a_write_behind_another_connection_s_lock_is_refused_within_seconds(tmp_path,
                                                                            sqlite_only):
    """Another connection holds the store's write lock for as long as the
    suite waits for an event (it lets go at once when the store's write is
    refused): the store's write waits inside SQLite its 5 s and is refused
    ("database is locked") while the lock is still held. With SQLite's wait
    set longer than the hold, or kept up until the lock is let go, the write
    would go through."""
    db = _tracking_db.open_tracking_database(tmp_path)
    try:
        # What the store asks of SQLite, in milliseconds.
        assert db.conn.execute("PRAGMA busy_timeout").fetchone()[0] == 5000
        other = sqlite3.connect(db.path, timeout=0, isolation_level=None, check_same_thread=False)
        other.execute("BEGIN IMMEDIATE")
        refused = threading.Event()

        def hold():
            refused.wait(DEADLINE)
            other.execute("ROLLBACK")
            other.close()

        holder = threading.Thread(target=hold, daemon=True)
        holder.start()
        try:
            with pytest.raises(sqlite3.OperationalError, match="locked"):
                db.conn.execute("CREATE TABLE busy_probe (x INTEGER)")
            # Refused while the other connection still held the lock.
            assert not refused.is_set()
        finally:
            refused.set()
            holder.join(DEADLINE)
    finally:
        db.close()
