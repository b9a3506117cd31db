import pytest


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
