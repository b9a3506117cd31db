"""A PostgreSQL store shared as a database's owner shares it: the store
made by the owner's role, the agent run by an application role given no
more than to read and write the rows (CONNECT, USAGE on the schema,
SELECT, INSERT, UPDATE and DELETE on every table, USAGE and UPDATE on the
sequences). An open that finds the store whole changes nothing and waits
for no user's transaction; one that must make something waits a user's
lock out, saying it with the holder; a role that may not make what is
missing, or lacks a right a search uses, is told which, by whom and how to
mend it; a role without DELETE on the evaluations searches, told once, and
its clean-ups are refused in the same words.
Against the suite's real server and the loopback platform."""

from __future__ import annotations

import contextlib
import logging
import os
import secrets
import sys
import threading

import pytest

sys.path.insert(0, os.path.dirname(__file__))
import search_run_support as run  # noqa: E402
from search_run_support import Store, wait_until  # noqa: E402

import brindlecap._tracking_db as tracking_db  # noqa: E402
import brindlecap.search_templates as templates  # noqa: E402
from brindlecap._tracking_db import open_tracking_database  # noqa: E402
from brindlecap.search_templates import _legacy as L  # noqa: E402

psycopg2 = pytest.importorskip("psycopg2")

platform = run.two_era_platform("store-of-its-owner-era")


def connect(dsn):
    conn = psycopg2.connect(dsn)
    conn.autocommit = True
    return conn


def run_sql(dsn, *statements):
    conn = connect(dsn)
    try:
        with conn.cursor() as cur:
            for statement in statements:
                cur.execute(statement)
    finally:
        conn.close()


def as_role(dsn, role, password):
    fields = dict(field.split("=", 1) for field in dsn.split())
    fields.update(user=role, password=password)
    return " ".join(f"{k}={v}" for k, v in fields.items())


APP_GRANTS = ("GRANT USAGE ON SCHEMA public TO {app}",
              "GRANT SELECT, INSERT, UPDATE, DELETE ON ALL TABLES IN SCHEMA public TO {app}",
              "GRANT USAGE, UPDATE ON ALL SEQUENCES IN SCHEMA public TO {app}")


@pytest.fixture
def roles(postgres_db):
    """(the owner's DSN, the application role's DSN, their names) on a
    database the owner owns; the application role has CONNECT alone."""
    tag = secrets.token_hex(4)
    owner, app = f"owner_{tag}", f"app_{tag}"
    passwords = {owner: secrets.token_hex(8), app: secrets.token_hex(8)}
    database = postgres_db.split("dbname=")[1].split()[0]
    run_sql(postgres_db, *(f"CREATE ROLE {r} LOGIN PASSWORD '{pw}'" for r, pw in passwords.items()),
            f"ALTER DATABASE {database} OWNER TO {owner}", f"REVOKE ALL ON DATABASE {database} FROM PUBLIC",
            f"GRANT CONNECT ON DATABASE {database} TO {app}")
    yield (as_role(postgres_db, owner, passwords[owner]), as_role(postgres_db, app, passwords[app]), owner, app)
    run_sql(postgres_db, f"ALTER DATABASE {database} OWNER TO postgres", f"DROP OWNED BY {app}, {owner}",
            f"DROP ROLE {app}", f"DROP ROLE {owner}")


def made_by(monkeypatch, owner_dsn, data_dir):
    monkeypatch.setenv("BRINDLECAP_DB_URL", owner_dsn)
    open_tracking_database(data_dir).close()


def catalog(dsn):
    """What an open would change of the store's schema: each object's own
    row version in the catalog, and its owner."""
    conn = connect(dsn)
    try:
        with conn.cursor() as cur:
            cur.execute("SELECT c.relname, c.xmin::text, pg_get_userbyid(c.relowner), c.relreplident FROM pg_class c"
                        " WHERE c.relnamespace = 'public'::regnamespace ORDER BY 1")
            rows = cur.fetchall()
            cur.execute("SELECT p.proname, p.xmin::text FROM pg_proc p WHERE p.pronamespace = 'public'::regnamespace")
            rows += cur.fetchall()
            cur.execute("SELECT t.tgname, t.tgrelid::regclass::text, t.xmin::text, t.tgenabled FROM pg_trigger t"
                        " WHERE NOT t.tgisinternal ORDER BY 1, 2")
            return rows + cur.fetchall()
    finally:
        conn.close()


# The evaluations and their usage rows, whose rows only the clean-ups delete.
CLEANED = ("signal_evaluations", "signal_function_usage", "signal_feature_usage",
           "strategy_evaluations", "strategy_function_usage", "strategy_feature_usage")
# (case, what the owner takes back of the grants)
SEARCHING_ROLES = [
    ("every right", ()),
    ("no DELETE on the evaluations", tuple(f"REVOKE DELETE ON {table} FROM {{app}}" for table in CLEANED)),
]


@pytest.mark.parametrize("case, revoked", SEARCHING_ROLES, ids=[c[0] for c in SEARCHING_ROLES])
def test_an_application_role_runs_the_agent_on_a_store_its_owner_made(
        platform, tmp_path, monkeypatch, roles, caplog, case, revoked):
    owner_dsn, app_dsn, owner, app = roles
    monkeypatch.setattr(L, "POLLING_INTERVAL", 0.1)
    made_by(monkeypatch, owner_dsn, tmp_path / "owner")
    run_sql(owner_dsn, *(grant.format(app=app) for grant in APP_GRANTS), *(r.format(app=app) for r in revoked))
    before = catalog(owner_dsn)
    monkeypatch.setenv("BRINDLECAP_DB_URL", app_dsn)
    caplog.set_level(logging.WARNING, logger="brindlecap.search_tracking")
    graphs = [run.PLANTED, run.NOISE]
    with run.onboarded(platform, tmp_path / "app") as agent:
        store = Store(agent.tracker)
        handle = templates.search(run.Proposals(graphs), n_jobs=1)
        try:
            assert wait_until(lambda: run.settled(store, graphs)), handle.status()
            status = handle.status()
        finally:
            handle.stop()
        # The package's own clean-ups, as the role.
        if not revoked:
            assert agent.tracker.delete_failed_evaluations()["total_deleted"] == 1
        else:
            for cleanup, call in ((agent.tracker.delete_failed_evaluations, "delete_failed_evaluations()"),
                                  (lambda: agent.tracker.delete_evaluations(keep_last=0), "delete_evaluations()")):
                with pytest.raises(psycopg2.errors.InsufficientPrivilege) as refused:
                    cleanup()
                said = str(refused.value)
                assert said.startswith(f"BRINDLECAP_DB_URL connects as the role '{app}', which lacks a right "
                                       f"{call} uses on the tracking store: DELETE on the tables "
                                       "signal_evaluations, signal_feature_usage, signal_function_usage, "
                                       "strategy_evaluations, strategy_feature_usage and 1 more "
                                       f"(owned by '{owner}'). Have the owner ('{owner}') run: GRANT SELECT, "
                                       f'INSERT, UPDATE, DELETE ON ALL TABLES IN SCHEMA "public" TO "{app}"; or '
                                       "connect as the owner (the server: permission denied for table "), said
                assert app_dsn.split("password=")[1].split()[0] not in said
            # Nothing deleted, and the store's connection serves on.
            assert len(store.evaluations()) == len(graphs)
            assert agent.tracker.get_evaluation_count() == len(graphs)
        store.close()
    assert status.running and status.error_code is None, status
    assert not [e for e in status.errors if "permission" in e.lower() or "owner" in e.lower()], status.errors
    # What the role lacks said once, as the store first opened, however
    # many times the search and its status opened it.
    warned = [r.getMessage() for r in caplog.records if "which lacks" in r.getMessage()]
    if revoked:
        assert len(warned) == 1, warned
        assert warned[0].startswith(f"BRINDLECAP_DB_URL connects as the role '{app}', which lacks a right the "
                                    "clean-ups (delete_evaluations() and delete_failed_evaluations()) use on the "
                                    "tracking store: DELETE on the tables signal_evaluations, "), warned
        assert warned[0].endswith("or connect as the owner. A search runs without it; those clean-ups are "
                                  "refused until then"), warned
    else:
        assert not warned, warned
    # Nothing of the schema was made or changed by the role: every object
    # is the owner's, as the owner left it.
    assert catalog(owner_dsn) == before
    assert {row[2] for row in before if len(row) == 4 and not row[0].startswith("brindlecap_store_")} == {owner}


# (case, what the owner leaves undone, the right said, the fix said)
REFUSALS = [
    ("no-store", None, "CREATE on the schema public", "GRANT CREATE ON SCHEMA \"public\" TO"),
    ("an-index-gone", "DROP INDEX idx_signal_era", "the ownership of the table signal_evaluations",
     "GRANT \"{owner}\" TO \"{app}\""),
    ("no-grants", "", "SELECT, INSERT, UPDATE and DELETE on the tables authors, instances, search_run_metrics, "
     "signal_evaluations, signal_feature_usage and 13 more",
     "GRANT SELECT, INSERT, UPDATE, DELETE ON ALL TABLES IN SCHEMA \"public\" TO \"{app}\""),
    ("no-delete-on-the-queue", "REVOKE DELETE ON signal_submission_queue FROM {app}",
     "SELECT, INSERT, UPDATE and DELETE on the table signal_submission_queue",
     "GRANT SELECT, INSERT, UPDATE, DELETE ON ALL TABLES IN SCHEMA \"public\" TO \"{app}\""),
    ("no-sequences", "REVOKE USAGE, UPDATE ON ALL SEQUENCES IN SCHEMA public FROM {app}",
     "USAGE on the sequences authors_id_seq, brindlecap_store_change_count",
     "GRANT USAGE, UPDATE ON ALL SEQUENCES IN SCHEMA \"public\" TO \"{app}\""),
]


@pytest.mark.parametrize("case, undone, right, fix", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_a_role_that_may_not_make_or_use_the_store_is_told_the_right_the_owner_and_the_fix(
        tmp_path, monkeypatch, roles, case, undone, right, fix):
    owner_dsn, app_dsn, owner, app = roles
    if undone is not None:
        made_by(monkeypatch, owner_dsn, tmp_path / "owner")
        if undone:
            run_sql(owner_dsn, *(grant.format(app=app) for grant in APP_GRANTS), undone.format(app=app))
    before = catalog(owner_dsn)
    monkeypatch.setenv("BRINDLECAP_DB_URL", app_dsn)
    with pytest.raises(psycopg2.errors.InsufficientPrivilege) as refused:
        open_tracking_database(tmp_path / "app")
    said = str(refused.value)
    assert said.startswith(f"BRINDLECAP_DB_URL connects as the role '{app}'"), said
    assert right in said and f"'{owner}'" in said, said
    assert fix.format(owner=owner, app=app) in said, said
    assert app_dsn.split("password=")[1].split()[0] not in said
    assert catalog(owner_dsn) == before


@contextlib.contextmanager
def notebook_delete(dsn):
    """A notebook's `DELETE ... WHERE false` on signal_evaluations, left
    uncommitted for the block: a lock of the table that every change of
    its schema waits for."""
    conn = psycopg2.connect(dsn, application_name="a notebook")
    try:
        with conn.cursor() as cur:
            cur.execute("DELETE FROM signal_evaluations WHERE false")
            cur.execute("SELECT pg_backend_pid()")
            yield conn, cur.fetchone()[0]
    finally:
        conn.rollback()
        conn.close()


def test_an_open_beside_a_users_uncommitted_delete_changes_nothing_or_waits_it_out_saying_so(
        tmp_path, monkeypatch, postgres_db, caplog):
    monkeypatch.setenv("BRINDLECAP_DB_URL", postgres_db)
    # The open's wait said at a short lock timeout: the rule is the same at
    # any length.
    monkeypatch.setattr(tracking_db, "POSTGRES_LOCK_TIMEOUT_MS", 300)
    caplog.set_level(logging.WARNING, logger="brindlecap.search_tracking")
    open_tracking_database(tmp_path).close()
    before = catalog(postgres_db)
    with notebook_delete(postgres_db):
        # A store whole and current: read, nothing made, nothing waited for.
        opened = []
        thread = threading.Thread(target=lambda: opened.append(open_tracking_database(tmp_path)), daemon=True)
        thread.start()
        thread.join(run.wait_support.DEADLINE)
        assert opened, "the open waited for the notebook's transaction"
        opened[0].close()
    assert catalog(postgres_db) == before
    assert not [r for r in caplog.records if "open waits" in r.getMessage()]

    # A store an index short (a build of a day before it): its making waits
    # for the notebook, said with the notebook's session, and is made once
    # the notebook rolls back.
    run_sql(postgres_db, "DROP INDEX idx_signal_era")
    result = []
    with notebook_delete(postgres_db) as (_, pid):
        thread = threading.Thread(target=lambda: result.append(open_tracking_database(tmp_path)), daemon=True)
        thread.start()
        assert wait_until(lambda: [r for r in caplog.records if "open waits" in r.getMessage()]), caplog.text
        [line] = [r.getMessage() for r in caplog.records if "open waits" in r.getMessage()]
        assert "the index idx_signal_era on signal_evaluations" in line, line
        assert f"pid {pid}" in line and "a notebook" in line, line
        assert thread.is_alive() and not result
    thread.join(run.wait_support.DEADLINE)
    assert result, caplog.text
    result[0].close()
    assert [r for r in caplog.records if "waited" in r.getMessage() and "now let go" in r.getMessage()]
    conn = connect(postgres_db)
    with conn.cursor() as cur:
        cur.execute("SELECT to_regclass('idx_signal_era') IS NOT NULL")
        assert cur.fetchone()[0] is True
    conn.close()


def test_a_marker_removed_under_an_application_role_is_said_with_who_may_make_it_again(
        tmp_path, monkeypatch, roles, caplog):
    from brindlecap._tracking_db import mend_change_marks

    owner_dsn, app_dsn, owner, app = roles
    made_by(monkeypatch, owner_dsn, tmp_path / "owner")
    run_sql(owner_dsn, *(grant.format(app=app) for grant in APP_GRANTS))
    monkeypatch.setenv("BRINDLECAP_DB_URL", app_dsn)
    db = open_tracking_database(tmp_path / "app")
    try:
        # A script of the owner's clearing what it does not know; the
        # running search's look then asks for the marker again.
        run_sql(owner_dsn, "DROP SEQUENCE brindlecap_store_change_count")
        caplog.set_level(logging.WARNING, logger="brindlecap.search_tracking")
        mend_change_marks(db.conn)
    finally:
        db.close()
    [said] = [r.getMessage() for r in caplog.records if "could not be made again" in r.getMessage()]
    assert f"BRINDLECAP_DB_URL connects as the role '{app}'" in said, said
    assert "the sequence brindlecap_store_change_count" in said and f"'{owner}'" in said, said
    assert f'GRANT CREATE ON SCHEMA "public" TO "{app}"' in said, said
