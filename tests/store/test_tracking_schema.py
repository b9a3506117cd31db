import re
import sqlite3

import pytest

from brindlecap import _identity_schema, _questlogform as q

OWN = q._SCHEMA_DDLS[2:]


def table_name(ddl):
    return re.match(r"CREATE TABLE IF NOT EXISTS (\w+) \(", ddl).group(1)


def test_lists_and_order():
    assert len(q._SCHEMA_DDLS) == len(q._POSTGRES_SCHEMA_DDLS) == 18 and len(q._SCHEMA_INDEXES) == 49
    assert q._SCHEMA_DDLS[0] is q.INSTANCES_DDL_SQLITE is _identity_schema.INSTANCES_DDL_SQLITE
    assert q._SCHEMA_DDLS[1] is q.AUTHORS_DDL_SQLITE
    assert q._SCHEMA_DDLS[2] == q._SIMS_DDL
    assert [table_name(d) for d in q._SCHEMA_DDLS] == [
        "instances", "authors", "sims", "signal_evaluations", "strategy_evaluations",
        "signal_function_usage", "signal_feature_usage", "strategy_function_usage", "strategy_feature_usage",
        "signal_submission_queue", "strategy_submission_queue", "signal_submission_attempts",
        "strategy_submission_attempts", "signal_submission_status", "strategy_submission_status",
        "signal_submission_retry", "strategy_submission_retry", "search_run_metrics"]
    names = [re.search(r"EXISTS (\w+) ON", ix).group(1) for ix in q._SCHEMA_INDEXES]
    assert len(set(names)) == 49


def test_statement_text_form():
    lines = q._SIMS_DDL.split("\n")
    assert lines[0] == "CREATE TABLE IF NOT EXISTS sims ("
    assert lines[1] == "        id TEXT PRIMARY KEY,"
    assert lines[-1] == "    )"
    assert "        progress REAL DEFAULT 0," in lines
    assert q._SCHEMA_INDEXES[0] == "CREATE INDEX IF NOT EXISTS idx_signal_era ON signal_evaluations(era_number)"
    assert q._SCHEMA_INDEXES[23] == ("CREATE INDEX IF NOT EXISTS idx_signal_subq_priority ON "
                                     "signal_submission_queue(priority DESC, queue_id ASC)")
    assert q._SCHEMA_INDEXES[27].startswith("CREATE UNIQUE INDEX IF NOT EXISTS idx_signal_subattempt_idempotency")


def test_postgres_form_differs_by_two_replacements_only():
    assert sum(d.count("INTEGER PRIMARY KEY AUTOINCREMENT") for d in OWN) == 11
    assert sum(len(re.findall(r"\bREAL\b", d)) for d in OWN) == 47
    for lite, pg in zip(q._SCHEMA_DDLS, q._POSTGRES_SCHEMA_DDLS):
        assert pg == lite.replace("INTEGER PRIMARY KEY AUTOINCREMENT", "SERIAL PRIMARY KEY").replace(
            "REAL", "DOUBLE PRECISION")
    metrics = q._POSTGRES_SCHEMA_DDLS[17]
    assert "run_id SERIAL PRIMARY KEY," in metrics
    assert "timestamp DOUBLE PRECISION NOT NULL," in metrics
    assert "elapsed_simulation_seconds DOUBLE PRECISION NOT NULL," in metrics
    assert "batch_size INTEGER NOT NULL," in metrics
    sims = q._POSTGRES_SCHEMA_DDLS[2]
    assert "id TEXT PRIMARY KEY," in sims and "progress DOUBLE PRECISION DEFAULT 0," in sims
    for i in (5, 6, 7, 8):
        assert q._POSTGRES_SCHEMA_DDLS[i] == q._SCHEMA_DDLS[i]


def columns_sqlite(conn, table):
    return [r[1] for r in conn.execute(f"PRAGMA table_info({table})")]


def test_twin_tables_differ_only_where_intended():
    conn = sqlite3.connect(":memory:")
    for ddl in q._SCHEMA_DDLS:
        conn.execute(ddl)
    sig = columns_sqlite(conn, "signal_evaluations")
    strat = columns_sqlite(conn, "strategy_evaluations")
    assert len(sig) == 34 and len(strat) == 36
    assert strat[4] == "strategy_signal_pool" and strat[23] == "referenced_signal_ids_json"
    assert columns_sqlite(conn, "signal_submission_attempts")[3:6] == ["idempotency_key", "era_number",
                                                                        "payload_json"]
    assert len(columns_sqlite(conn, "strategy_submission_status")) == 18
    assert "in_flight_owner" not in columns_sqlite(conn, "signal_submission_queue")


# ---------------------------------------------------------------- executed on both databases


def run_schema(execute, ddls):
    for _ in range(2):  # a second run changes nothing
        for ddl in ddls:
            execute(ddl)
        for ix in q._SCHEMA_INDEXES:
            execute(ix)


EVAL_COLS = ("timestamp, era_number, signal_pool_id, graph_json, tree_depth, passed_thresholds, sharpe, "
             "returns, turnover, drawdown, delta_exposure, max_weight, quality_score, agent_is_correlation, "
             "named_universe, metaparameters, instance_id, author_id")


def exercise(cur, ph, integrity_error, enforce_references=True):
    """Inserts through the schema and checks defaults, uniqueness and references."""
    def ex(sql, args=()):
        cur.execute(sql.replace("?", ph), args)

    ex("INSERT INTO instances (instance_key, created_at) VALUES (?, ?)", ("i", 1.0))
    ex("INSERT INTO authors (wallet, created_at) VALUES (?, ?)", ("w", 1.0))
    ex(f"INSERT INTO signal_evaluations ({EVAL_COLS}) VALUES ({', '.join(['?'] * 18)})",
       (1.0, 7, "p", "{}", 2, 1, 1.5, 0.1, 0.2, 0.3, 0.0, 0.1, 0.9, 0.1, "u", "{}", 1, 1))
    ex("SELECT eval_id, source, submitted FROM signal_evaluations")
    eval_id, source, submitted = cur.fetchone()
    assert (eval_id, source, submitted) == (1, "search", 0)
    ex("INSERT INTO signal_submission_queue (eval_id, signal_pool_id, payload_json, era_number, created_at, "
       "instance_id, author_id) VALUES (?, ?, ?, ?, ?, ?, ?)", (eval_id, "p", "{}", 7, 2.0, 1, 1))
    ex("SELECT priority FROM signal_submission_queue")
    assert cur.fetchone()[0] == 0
    ex("INSERT INTO signal_submission_retry (eval_id, signal_pool_id, payload_json, era_number, "
       "last_rejection_reason, created_at, instance_id, author_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
       (eval_id, "p", "{}", 7, "r", 2.0, 1, 1))
    ex("SELECT retry_count FROM signal_submission_retry")
    assert cur.fetchone()[0] == 0
    ex("INSERT INTO sims (id, named_universe, status, created_at) VALUES (?, ?, ?, ?)", ("s1", "u", "new", 1.0))
    ex("INSERT INTO signal_submission_status (eval_id, signal_pool_id, submission_id, sim_id, era_number, "
       "submitted_at, instance_id, author_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?)", (eval_id, "p", "sub1", "s1", 7, 3.0, 1, 1))
    ex("SELECT status FROM signal_submission_status")
    assert cur.fetchone()[0] == "pending"
    attempt = ("INSERT INTO {kind}_submission_attempts (eval_id, {kind}_pool_id, idempotency_key, era_number, "
               "payload_json, started_at, instance_id, author_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?)")
    ex(attempt.format(kind="signal"), (eval_id, "p", "key1", 7, "{}", 4.0, 1, 1))
    return ex, attempt, eval_id


def test_schema_runs_on_sqlite():
    conn = sqlite3.connect(":memory:", isolation_level=None)
    conn.execute("PRAGMA foreign_keys = ON")
    run_schema(conn.execute, q._SCHEMA_DDLS)
    tables = {r[0] for r in conn.execute("SELECT name FROM sqlite_master WHERE type='table' "
                                         "AND name NOT LIKE 'sqlite_%'")}
    assert len(tables) == 18
    assert len(list(conn.execute("SELECT name FROM sqlite_master WHERE name LIKE 'idx_%'"))) == 49
    cur = conn.cursor()
    ex, attempt, eval_id = exercise(cur, "?", sqlite3.IntegrityError)
    with pytest.raises(sqlite3.IntegrityError):
        ex(attempt.format(kind="signal"), (eval_id, "p", "key1", 7, "{}", 5.0, 1, 1))
    with pytest.raises(sqlite3.IntegrityError):
        ex("DELETE FROM signal_evaluations WHERE eval_id = ?", (eval_id,))
    ex("DELETE FROM sims WHERE id = ?", ("s1",))
    assert conn.execute("SELECT COUNT(*) FROM signal_submission_status").fetchone()[0] == 0


def test_schema_runs_on_postgres(postgres_db):
    import psycopg2

    conn = psycopg2.connect(postgres_db)
    conn.autocommit = True
    try:
        cur = conn.cursor()
        run_schema(cur.execute, q._POSTGRES_SCHEMA_DDLS)
        cur.execute("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = 'public'")
        assert cur.fetchone()[0] == 18
        cur.execute("SELECT COUNT(*) FROM pg_indexes WHERE schemaname = 'public' AND indexname LIKE 'idx_%'")
        assert cur.fetchone()[0] == 49
        cur.execute("SELECT data_type FROM information_schema.columns WHERE table_name = 'search_run_metrics' "
                    "AND column_name = 'timestamp'")
        assert cur.fetchone()[0] == "double precision"
        ex, attempt, eval_id = exercise(cur, "%s", psycopg2.IntegrityError)
        with pytest.raises(psycopg2.IntegrityError):
            ex(attempt.format(kind="signal"), (eval_id, "p", "key1", 7, "{}", 5.0, 1, 1))
        # The same key is independent in the strategy table.
        ex("INSERT INTO strategy_evaluations (" + EVAL_COLS.replace("signal_pool_id", "strategy_pool_id")
           + ", strategy_signal_pool) VALUES (" + ", ".join(["%s"] * 19) + ")",
           (1.0, 7, "p", "{}", 2, 1, 1.5, 0.1, 0.2, 0.3, 0.0, 0.1, 0.9, 0.1, "u", "{}", 1, 1, "sp"))
        ex(attempt.format(kind="strategy"), (1, "p", "key1", 7, "{}", 5.0, 1, 1))
        with pytest.raises(psycopg2.IntegrityError):
            ex("DELETE FROM signal_evaluations WHERE eval_id = %s", (eval_id,))
        ex("DELETE FROM sims WHERE id = %s", ("s1",))
        cur.execute("SELECT COUNT(*) FROM signal_submission_status")
        assert cur.fetchone()[0] == 0
    finally:
        conn.close()


def referencing_tables(kind):
    return [table_name(d) for d in q._SCHEMA_DDLS if f"REFERENCES {kind}_evaluations(eval_id)" in d]


def insert_filled(conn, table, **given):
    """Inserts one row, filling every required column without a default with a plain value."""
    values = dict(given)
    for _, col, ctype, notnull, default, pk in conn.execute(f"PRAGMA table_info({table})"):
        if col in values or not notnull or default is not None or pk:
            continue
        values[col] = {"INTEGER": 1, "REAL": 1.0}.get(ctype, "x")
    cols = ", ".join(values)
    conn.execute(f"INSERT INTO {table} ({cols}) VALUES ({', '.join(['?'] * len(values))})",
                 tuple(values.values()))


@pytest.mark.parametrize("kind", ["signal", "strategy"])
def test_every_row_that_names_an_evaluation_keeps_it_from_being_deleted(kind):
    tables = referencing_tables(kind)
    assert len(tables) == 6  # two usage tables, queue, attempts, status, retry
    for table in tables:
        conn = sqlite3.connect(":memory:", isolation_level=None)
        conn.execute("PRAGMA foreign_keys = ON")
        for ddl in q._SCHEMA_DDLS:
            conn.execute(ddl)
        insert_filled(conn, "instances")
        insert_filled(conn, "authors")
        insert_filled(conn, "sims", id="s1")
        insert_filled(conn, f"{kind}_evaluations")
        eval_id, source, submitted = conn.execute(
            f"SELECT eval_id, source, submitted FROM {kind}_evaluations").fetchone()
        assert (source, submitted) == ("search", 0)
        insert_filled(conn, table, eval_id=eval_id, **({"sim_id": "s1"} if table.endswith("_status") else {}))
        with pytest.raises(sqlite3.IntegrityError):
            conn.execute(f"DELETE FROM {kind}_evaluations WHERE eval_id = ?", (eval_id,))
        # Without the referencing row the evaluation goes.
        conn.execute(f"DELETE FROM {table}")
        conn.execute(f"DELETE FROM {kind}_evaluations WHERE eval_id = ?", (eval_id,))
