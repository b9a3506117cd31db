"""Fixtures of the filtration tests: small pools and a function store that
holds the built-in filtrations."""
import numpy as np
import pytest

from brindlecap.functions import sievetrial as st
from brindlecap.functions.filtrations import register_builtin_filtrations
from brindlecap.opshelf import FunctionStore


def make_pool(metadata_by_id, T=2, N_alloc=3):
    """A pool of UsefulSignal records with the given metadata, in order."""
    return {
        sid: st.UsefulSignal(weights=np.zeros((T, N_alloc)), pnl=None, metadata=dict(md))
        for sid, md in metadata_by_id.items()
    }


@pytest.fixture
def store():
    return register_builtin_filtrations(FunctionStore())


@pytest.fixture
def pool():
    return make_pool({
        "s1": {"is_sharpe": 1.5, "is_returns": 0.2, "signal_category": "value",
               "rotation_families_used": ["numerical"], "is_active": True},
        "s2": {"is_sharpe": -0.5, "is_returns": 0.4, "signal_category": "momentum",
               "rotation_families_used": ["event", "latitudinal"], "is_active": False},
        "s3": {"is_sharpe": 3.0, "is_returns": -0.1, "signal_category": "value",
               "rotation_families_used": ["latitudinal"], "is_active": True},
        "s4": {"is_sharpe": 0.7, "is_returns": 0.0, "signal_category": "quality",
               "rotation_families_used": [], "is_active": True},
    })


@pytest.fixture
def dispatched(monkeypatch):
    """The operator names the resolver dispatches, in order."""
    calls = []
    real = st._prepare_and_dispatch

    def spy(impl, p, params, children, children_results, operator_name=""):
        calls.append(operator_name)
        return real(impl, p, params, children, children_results, operator_name=operator_name)

    monkeypatch.setattr(st, "_prepare_and_dispatch", spy)
    return calls


@pytest.fixture(autouse=True)
def _clean_module_state():
    yield
    st.clear_check_plugins()
    st._pool_keeper.clear()


# ----------------------------------------------------------------- PostgreSQL

def _store_conftest():
    """The PostgreSQL fixtures of the store tests (a throwaway cluster on
    loopback), loaded from their file so both areas share one definition."""
    import importlib.util
    import pathlib

    path = pathlib.Path(__file__).resolve().parent.parent / "store" / "conftest.py"
    spec = importlib.util.spec_from_file_location("_filtration_pg_fixtures", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


_pg = _store_conftest()
postgres_dsn = _pg.postgres_dsn
postgres_db = _pg.postgres_db


class AsyncPool:
    """The asynchronous pool the queries accept (fetch/execute with $n
    placeholders, rows addressable by column name), over a real PostgreSQL
    connection."""

    def __init__(self, dsn):
        import psycopg2

        self.conn = psycopg2.connect(dsn)
        self.conn.autocommit = True
        self.calls = []

    @staticmethod
    def _positional(query):
        import re

        return re.sub(r"\$\d+", "%s", query)

    async def fetch(self, query, *args):
        import psycopg2.extras

        self.calls.append((query, args))
        with self.conn.cursor(cursor_factory=psycopg2.extras.RealDictCursor) as cur:
            cur.execute(self._positional(query), args)
            return cur.fetchall()

    async def execute(self, statement, *args):
        self.calls.append((statement, args))
        with self.conn.cursor() as cur:
            cur.execute(self._positional(statement), args)
        return "OK"

    def close(self):
        self.conn.close()


def run_sql(dsn, *statements):
    import psycopg2

    conn = psycopg2.connect(dsn)
    conn.autocommit = True
    try:
        with conn.cursor() as cur:
            for st_ in statements:
                if isinstance(st_, tuple):
                    cur.execute(*st_)
                else:
                    cur.execute(st_)
    finally:
        conn.close()
