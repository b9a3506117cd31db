import importlib.util
import pathlib
import sys

import pytest


def _postgres_cluster():
    """The PostgreSQL cluster fixtures shared with other test areas
    (tests/postgres_cluster.py), loaded once by path: the tests are not a
    package."""
    name = "brindlecap_tests_postgres_cluster"
    if name not in sys.modules:
        path = pathlib.Path(__file__).resolve().parent.parent / "postgres_cluster.py"
        spec = importlib.util.spec_from_file_location(name, path)
        module = importlib.util.module_from_spec(spec)
        sys.modules[name] = module
        spec.loader.exec_module(module)
    return sys.modules[name]


_pg = _postgres_cluster()
postgres_dsn = _pg.postgres_dsn
postgres_db = _pg.postgres_db


@pytest.fixture(params=["sqlite", "postgres"])
def backend(request, monkeypatch):
    """The database the tracking store runs on: the SQLite file in the data
    directory, or a fresh database of the throwaway PostgreSQL cluster named
    through BRINDLECAP_DB_URL. Yields the dialect name."""
    if request.param == "postgres":
        monkeypatch.setenv("BRINDLECAP_DB_URL", request.getfixturevalue("postgres_db"))
    else:
        monkeypatch.delenv("BRINDLECAP_DB_URL", raising=False)
    return request.param


@pytest.fixture
def data_dir(tmp_path):
    path = tmp_path / "agent"
    path.mkdir()
    return path


@pytest.fixture
def tracker(backend, data_dir):
    from brindlecap.identity import resolve_identity_for_data_dir
    from brindlecap.search_tracking import SearchTracker

    store = SearchTracker(data_dir, identity=resolve_identity_for_data_dir(data_dir, wallet_address="0xABC"))
    yield store
    store.close()
