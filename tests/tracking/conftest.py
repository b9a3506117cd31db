import pytest


@pytest.fixture
def tracker(backend, data_dir):
    from brindlecap.identity import resolve_identity_for_data_dir
    from brindlecap.search_tracking import SearchTracker

    store = SearchTracker(data_dir, identity=resolve_identity_for_data_dir(data_dir, wallet_address="0xABC"))
    yield store
    store.close()
