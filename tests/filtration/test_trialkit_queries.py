"""Valid-instrument and signal-metadata queries on a real PostgreSQL server,
through a direct connection and through an asynchronous pool; instrument
selection; real-mode ingestion and a real-mode acceptance run."""
import asyncio
import datetime as dt
import json

import pytest
from structlog.testing import capture_logs

from brindlecap.functions import sievetrial as st
from brindlecap.functions import trialkit as tk

from .conftest import AsyncPool, run_sql

UTC = dt.timezone.utc
WINDOW = (dt.datetime(2024, 3, 1, tzinfo=UTC), dt.datetime(2024, 3, 5, tzinfo=UTC))

INSTRUMENT_SCHEMA = (
    "CREATE SCHEMA data_platform",
    "CREATE TABLE data_platform.source_markets (source_market_id int PRIMARY KEY, "
    "base_asset_ticker text, source_symbol text)",
    "CREATE TABLE data_platform.instruments (instrument_id int PRIMARY KEY, asset_ticker text)",
    "CREATE TABLE data_platform.market_data_dependencies (source_market_id int, "
    "logical_dataset text, status text, target_instrument_id int)",
    "CREATE TABLE data_platform.raw_data_objects (source_market_id int, logical_dataset text, "
    "partition_date date, bytes bigint, lifecycle_stage text)",
    "INSERT INTO data_platform.source_markets VALUES (1, 'BTC', 'BTCUSDT'), (2, NULL, 'ETHUSD'), "
    "(3, 'SOL', 'SOLUSD'), (4, 'XRP', 'XRPUSD'), (5, 'LTC', 'LTCUSD'), (6, 'ada', 'ADAUSD'), "
    "(7, 'DOGE', 'DOGEUSD'), (8, 'OLD', 'OLDUSD')",
    "INSERT INTO data_platform.instruments VALUES (10, 'XBT'), (11, 'NEVER')",
    "INSERT INTO data_platform.market_data_dependencies VALUES (1, 'trades', 'active', 10), "
    "(7, 'trades', 'retired', 11)",
    "INSERT INTO data_platform.raw_data_objects VALUES "
    "(1, 'trades', '2024-03-02', 100, 'normalized'), "
    "(2, 'mark_price', '2024-03-01', 5, 'registered'), "
    "(3, 'trades', '2024-03-02', 0, 'normalized'), "
    "(3, 'trades', '2024-03-03', NULL, 'normalized'), "
    "(4, 'trades', '2024-03-02', 10, 'archived'), "
    "(5, 'funding', '2024-03-02', 10, 'normalized'), "
    "(6, 'orderbook_25', '2024-03-05', 10, 'downloaded'), "
    "(7, 'derivative_ticker', '2024-03-04', 10, 'normalized'), "
    "(8, 'trades', '2024-02-29', 10, 'normalized')",
)


@pytest.fixture
def instruments_db(postgres_db, monkeypatch):
    run_sql(postgres_db, *INSTRUMENT_SCHEMA)
    monkeypatch.setenv("DATABASE_URL", postgres_db)
    monkeypatch.delenv("BRINDLECAP_UNIVERSE_BUNDLE_DIR", raising=False)
    monkeypatch.delenv("BRINDLECAP_UNIVERSE_RULE_ID", raising=False)
    return postgres_db


def test_valid_instruments_direct(instruments_db):
    with capture_logs() as logs:
        got = tk._query_valid_instruments(WINDOW, None)
    assert got == ["DOGE", "ETHUSD", "XBT"]  # host text order, end day at midnight excluded
    assert logs[-1] == {"component": "trialkit", "source": "psycopg2", "count": 3,
                        "event": "query_valid_instruments", "log_level": "debug"}
    later = (WINDOW[0], WINDOW[1] + dt.timedelta(microseconds=1))
    assert tk._query_valid_instruments(later, None) == ["DOGE", "ETHUSD", "XBT", "ada"]


def test_valid_instruments_pool_and_inside_a_loop(instruments_db):
    pool = AsyncPool(instruments_db)
    try:
        assert tk._query_valid_instruments(WINDOW, pool) == ["DOGE", "ETHUSD", "XBT"]
        query, args = pool.calls[-1]
        assert "%s" not in query and "$1::date" in query and "$2::timestamptz" in query
        assert args == WINDOW

        async def from_a_loop():
            return tk._query_valid_instruments(WINDOW, pool)

        assert asyncio.run(from_a_loop()) == ["DOGE", "ETHUSD", "XBT"]
    finally:
        pool.close()


def test_values_are_bound_never_spliced(instruments_db):
    import psycopg2

    hostile = ("2024-03-01'); DROP TABLE data_platform.raw_data_objects; --", WINDOW[1])
    with pytest.raises(psycopg2.Error):
        tk._query_valid_instruments(hostile, None)
    assert tk._query_valid_instruments(WINDOW, None) == ["DOGE", "ETHUSD", "XBT"]


def test_empty_database_answer_falls_back_to_the_bundle(instruments_db):
    empty = (dt.datetime(2020, 1, 1, tzinfo=UTC), dt.datetime(2020, 1, 2, tzinfo=UTC))
    with pytest.raises(RuntimeError, match="^No valid instruments found in raw_data_objects "
                                           "and no universe bundle fallback was provided"):
        tk._query_valid_instruments(empty, None)


def test_missing_database_url(monkeypatch):
    monkeypatch.setenv("DATABASE_URL", "")
    with capture_logs() as logs:
        with pytest.raises(RuntimeError) as err:
            tk._query_valid_instruments(WINDOW, None, "/nonexistent", 1)
    assert str(err.value) == ("Cannot query valid instruments: no db_pool provided and "
                              "DATABASE_URL environment variable is not set.")
    assert [l["reason"] for l in logs] == ["no_database_url"]
    with pytest.raises(RuntimeError, match="^Cannot query signal metadata: no db_pool provided"):
        tk._query_signal_metadata(["a"])


def test_direct_connection_closed_when_the_query_fails(postgres_db, monkeypatch):
    import psycopg2

    opened = []
    real_connect = psycopg2.connect

    def tracking(*a, **k):
        conn = real_connect(*a, **k)
        opened.append(conn)
        return conn

    monkeypatch.setattr(psycopg2, "connect", tracking)
    monkeypatch.setenv("DATABASE_URL", postgres_db)
    with pytest.raises(psycopg2.Error):
        tk._query_valid_instruments(WINDOW, None)  # no tables in this database
    with pytest.raises(psycopg2.Error):
        tk._query_signal_metadata(["a"])
    assert len(opened) == 2 and all(c.closed for c in opened)


# ----------------------------------------------------------------- selection

def test_select_instruments(instruments_db):
    assert tk.select_instruments(["b", "a", "a"], n_instruments=2, selection_seed=1) == ["a", "a", "b"]
    with pytest.raises(ValueError, match="^instruments list is empty"):
        tk.select_instruments([], n_instruments=3)
    assert tk.select_instruments(time_range=WINDOW) == ["DOGE", "ETHUSD", "XBT"]
    one = tk.select_instruments(n_instruments=2, selection_seed=4, time_range=WINDOW)
    assert one == tk.select_instruments(n_instruments=2, selection_seed=4, time_range=WINDOW)
    import numpy as np
    expected = sorted(np.random.default_rng(4).choice(["DOGE", "ETHUSD", "XBT"], size=2,
                                                      replace=False).tolist())
    assert one == expected
    assert tk.select_instruments(n_instruments=3, selection_seed=4, time_range=WINDOW) == [
        "DOGE", "ETHUSD", "XBT"]
    with capture_logs() as logs:
        with pytest.raises(ValueError) as err:
            tk.select_instruments(n_instruments=4, selection_seed=4, time_range=WINDOW)
    assert str(err.value) == ("n_instruments (4) exceeds available instruments (3) in the given "
                              "time range.")
    assert logs[-1]["reason"] == "n_exceeds" and logs[-1]["available"] == 3


@pytest.mark.parametrize("kw, reason, message", [
    (dict(n_instruments=2), "no_seed", "selection_seed is required when n_instruments is set."),
    (dict(n_instruments=2, selection_seed=1), "no_time_range",
     "time_range is required when n_instruments is set."),
    (dict(n_instruments=0, selection_seed=1, time_range=WINDOW), "n_too_small",
     "n_instruments must be >= 1, got 0."),
    (dict(), "no_time_range_all_mode",
     "time_range is required when neither instruments nor n_instruments is set."),
])
def test_selection_refusals_before_any_query(monkeypatch, kw, reason, message):
    monkeypatch.setattr(tk, "_query_valid_instruments",
                        lambda *a, **k: pytest.fail("no query expected"))
    with capture_logs() as logs:
        with pytest.raises(ValueError) as err:
            tk.select_instruments(**kw)
    assert str(err.value).startswith(message) and logs[-1]["reason"] == reason


def test_selection_with_no_instruments(monkeypatch):
    seen = []
    monkeypatch.setattr(tk, "_query_valid_instruments", lambda *a, **k: seen.append((a, k)) or [])
    for kw, reason in ((dict(n_instruments=1, selection_seed=1), "no_instruments_in_range"),
                       (dict(), "no_instruments_in_range_all_mode")):
        with capture_logs() as logs:
            with pytest.raises(ValueError) as err:
                tk.select_instruments(time_range=WINDOW, **kw)
        assert str(err.value) == (f"No valid instruments found in time range {WINDOW[0]} to "
                                  f"{WINDOW[1]}.")
        assert logs[-1]["reason"] == reason
    assert seen[0] == ((WINDOW, None), {})
    seen.clear()
    with pytest.raises(ValueError):
        tk.select_instruments(time_range=WINDOW, universe_bundle_dir="/b")
    assert seen[0] == ((WINDOW, None), {"universe_bundle_dir": "/b", "universe_rule_id": None})


# ----------------------------------------------------------------- signal metadata

SIGNAL_SCHEMA = (
    "CREATE SCHEMA signal_service",
    "CREATE TABLE signal_service.signals (id int PRIMARY KEY, obfuscated_id text)",
    "CREATE TABLE signal_service.signal_era_results (signal_id int, status text, era_id int, "
    "is_decomm boolean, created_at timestamptz, is_stats text, signal_pool_id text, "
    "effective_clear_graph jsonb)",
    "INSERT INTO signal_service.signals VALUES (1, 'a'), (2, 'b'), (3, 'c'), (4, 'd')",
)

GRAPH = {"nodes": [{"type": "rotation", "family": "numerical"},
                   {"type": "rotation", "family": "event"},
                   {"type": "rotation", "family": "numerical"},
                   {"type": "feature", "family": "ignored"},
                   {"type": "rotation", "family": None}, {"type": "rotation"}]}


def add_result(dsn, signal_id, status, era, decomm, stats, pool_id, graph,
               created="2024-01-02 03:04:05+00"):
    run_sql(dsn, ("INSERT INTO signal_service.signal_era_results VALUES "
                  "(%s, %s, %s, %s, %s, %s, %s, %s)",
                  (signal_id, status, era, decomm, created, stats, pool_id,
                   None if graph is None else json.dumps(graph))))


@pytest.fixture
def signals_db(postgres_db, monkeypatch):
    run_sql(postgres_db, *SIGNAL_SCHEMA)
    full = json.dumps({"sharpe": 1.2, "returns": 0.1, "turnover": 0.3})
    add_result(postgres_db, 1, "signal_useful", 3, False, full, "momentum", GRAPH)
    add_result(postgres_db, 1, "signal_found", 2, True, json.dumps({"sharpe": 9.0}), "x", {})
    add_result(postgres_db, 2, "signal_rejected", 5, False, full, "momentum", GRAPH)
    add_result(postgres_db, 3, "signal_os_passed", 1, None, "{bad json", None, {}, created=None)
    add_result(postgres_db, 4, "signal_found", 4, True,
               json.dumps({"sharpe": None, "sharpe_ratio": 0.5, "annualized_return": 0.2,
                           "daily_turnover": 0.1}), "value", {"a": 1, "b": 2})
    monkeypatch.setenv("DATABASE_URL", postgres_db)
    return postgres_db


EXPECTED = {
    "a": {"is_active": True, "submission_date": "2024-01-02 03:04:05+00:00",
          "signal_category": "momentum", "is_sharpe": 1.2, "is_returns": 0.1, "is_turnover": 0.3,
          "expression_complexity": 6, "rotation_families_used": ["event", "numerical"]},
    "c": {"is_active": True},
    "d": {"is_active": False, "submission_date": "2024-01-02 03:04:05+00:00",
          "signal_category": "value", "is_sharpe": None, "is_returns": 0.2, "is_turnover": 0.1,
          "expression_complexity": 2},
}


def test_signal_metadata_direct(signals_db):
    with capture_logs() as logs:
        got = tk._query_signal_metadata(["d", "a", "b", "c", "zz"])
    assert got == EXPECTED
    assert list(got["a"]) == list(EXPECTED["a"])
    events = {l["event"]: l for l in logs}
    assert events["is_stats_json_decode_failed"]["signal_id"] == "c"
    assert events["query_signal_metadata_result"]["found"] == 3
    assert events["query_signal_metadata_result"]["requested"] == 5


def test_signal_metadata_pool_and_mapping_columns(signals_db):
    pool = AsyncPool(signals_db)
    try:
        assert tk._query_signal_metadata(["a", "c", "d"], pool) == EXPECTED
        assert pool.calls[-1][0].count("$1") == 1 and pool.calls[-1][1] == (["a", "c", "d"],)

        async def from_a_loop():
            return tk._query_signal_metadata(["a"], db_pool=pool)

        assert asyncio.run(from_a_loop()) == {"a": EXPECTED["a"]}
    finally:
        pool.close()
    # statistics delivered as decoded mappings give the same metadata
    run_sql(signals_db, "DELETE FROM signal_service.signal_era_results WHERE signal_id = 3",
            "ALTER TABLE signal_service.signal_era_results ALTER COLUMN is_stats TYPE jsonb "
            "USING is_stats::jsonb")
    got = tk._query_signal_metadata(["a", "d"])
    assert got == {"a": EXPECTED["a"], "d": EXPECTED["d"]}


def test_signal_ids_are_bound(signals_db):
    got = tk._query_signal_metadata(["a') OR 1=1 --", "a"])
    assert list(got) == ["a"]


def test_empty_signal_ids():
    with capture_logs() as logs:
        with pytest.raises(ValueError, match="^signal_ids must be a non-empty list.$"):
            tk._query_signal_metadata([])
    assert logs[0]["reason"] == "empty_signal_ids"


# ----------------------------------------------------------------- real-mode ingestion

def real_config(ids, **kw):
    return st.FiltrationEvaluationConfig(mode="real", signal_ids=ids, **kw)


def test_real_ingestion_missing_and_incomplete(signals_db):
    c = real_config(["a", "b", "q", "b"])
    with pytest.raises(ValueError) as err:
        st._ingest_real_data_filtration(c)
    assert str(err.value) == (
        "Real-mode signal metadata missing for signal_ids: ['b', 'q', 'b']. Populate "
        "signal_service metadata before running filtration evaluation in mode='real'.")
    assert c.signal_metadata is None and c.N_signals == 0
    c = real_config(["c", "a"])
    with pytest.raises(ValueError) as err:
        st._ingest_real_data_filtration(c)
    assert str(err.value).startswith(
        "Real-mode signal metadata is incomplete: {'c': ['expression_complexity', 'is_returns', ")
    assert str(err.value).endswith(
        "Missing fields must be backfilled; real evaluation will not use NaN metadata defaults.")
    with pytest.raises(ValueError, match="^signal_ids must be a non-empty list.$"):
        st._ingest_real_data_filtration(real_config([]))


def test_real_ingestion_refuses_null_statistics(signals_db):
    # "sharpe": null is stored for d: a null statistic is as missing as an
    # absent one, so real evaluation does not run on it.
    run_sql(signals_db, ("UPDATE signal_service.signal_era_results SET effective_clear_graph = "
                         "%s WHERE signal_id = 4", (json.dumps(GRAPH),)))
    c = real_config(["d"])
    with pytest.raises(ValueError) as err:
        st._ingest_real_data_filtration(c)
    assert "{'d': ['is_sharpe']}" in str(err.value)


def test_real_ingestion_complete_and_duplicates(signals_db):
    c = real_config(["a", "a"])
    st._ingest_real_data_filtration(c)
    assert c.N_signals == 1 and c.signal_metadata == {"a": EXPECTED["a"]}


def test_real_mode_acceptance_run(postgres_db, monkeypatch, store):
    run_sql(postgres_db, *SIGNAL_SCHEMA[:3])
    ids = []
    for i in range(12):
        run_sql(postgres_db, ("INSERT INTO signal_service.signals VALUES (%s, %s)",
                              (100 + i, f"sig{i:02d}")))
        stats = json.dumps({"sharpe": i - 6.0, "returns": 0.01 * i, "turnover": 0.2})
        add_result(postgres_db, 100 + i, "signal_useful", 7, i % 5 == 0, stats,
                   "momentum" if i % 2 else "value", GRAPH)
        ids.append(f"sig{i:02d}")
    monkeypatch.setenv("DATABASE_URL", postgres_db)
    c = real_config(ids, T=2, N_alloc=2, N_trials=10, speed_small_T=3, speed_small_N=5,
                    speed_large_T=3, speed_large_N=5, info_checks=[7])
    res = st._evaluate(c, [st.EvalFiltrationConfig("gt"), st.EvalFiltrationConfig("not_")], store)
    assert c.N_signals == 12
    for name in ("gt", "not_"):
        r = res.operator_results[name]
        assert r.accepted, {k: v.details for k, v in r.checks.items() if v.status != "pass"}
