"""The worker opens a second tracking store beside its search's at every
heartbeat (the status counts), while `status` reads the database from
another process. The search's later commits must stay visible and durable."""

import os
import stat
import subprocess
import sys

import pytest

from brindlecap._local_state_permissions import PrivatePathError
from brindlecap._tracking_db import open_tracking_database
from brindlecap.local_server.store import make_store


def _tables_seen_elsewhere(data_dir):
    code = ("import sqlite3, sys; c = sqlite3.connect(sys.argv[1]); "
            "print(c.execute(\"SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'probe%'\").fetchone()[0]); "
            "c.close()")
    out = subprocess.check_output([sys.executable, "-c", code, str(data_dir / "tracking.db")])
    return int(out)


def test_commits_after_a_second_store_came_and_went_reach_other_processes(tmp_path):
    search = open_tracking_database(tmp_path)
    try:
        search.conn.execute("CREATE TABLE probe1 (x)")
        # What a heartbeat does in the worker process...
        make_store(str(tmp_path)).close()
        # ...and what a status call does from another process.
        assert _tables_seen_elsewhere(tmp_path) == 1
        search.conn.execute("CREATE TABLE probe2 (x)")
        assert _tables_seen_elsewhere(tmp_path) == 2
    finally:
        search.close()
    assert _tables_seen_elsewhere(tmp_path) == 2


def test_the_database_file_stays_private_and_links_are_refused(tmp_path):
    open_tracking_database(tmp_path).close()
    path = tmp_path / "tracking.db"
    os.chmod(path, 0o644)
    open_tracking_database(tmp_path).close()
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600

    linked = tmp_path / "linked"
    linked.mkdir()
    (linked / "tracking.db").symlink_to(path)
    with pytest.raises(PrivatePathError, match="symbolic link"):
        open_tracking_database(linked)
