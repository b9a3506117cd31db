"""Fixtures shared by every test area."""

import importlib.util
import os
import pathlib
import sys

import pytest

# The throwaway PostgreSQL cluster (postgres_dsn, postgres_db). Loaded by
# path, once: the tests are not a package (pytest runs in importlib mode).
_NAME = "brindlecap_tests_postgres_cluster"
if _NAME not in sys.modules:
    _spec = importlib.util.spec_from_file_location(_NAME, pathlib.Path(__file__).with_name("postgres_cluster.py"))
    sys.modules[_NAME] = importlib.util.module_from_spec(_spec)
    _spec.loader.exec_module(sys.modules[_NAME])

postgres_dsn = sys.modules[_NAME].postgres_dsn
postgres_db = sys.modules[_NAME].postgres_db


# The tracking store on each of its databases (the tracking and search
# tests): the SQLite file in the data directory, or a fresh database of the
# throwaway cluster named through BRINDLECAP_DB_URL. Yields the dialect name.
@pytest.fixture(params=["sqlite", "postgres"])
def backend(request, monkeypatch):
    if request.param == "postgres":
        monkeypatch.setenv("BRINDLECAP_DB_URL", request.getfixturevalue("postgres_db"))
    else:
        monkeypatch.delenv("BRINDLECAP_DB_URL", raising=False)
    return request.param


# Generated eras (devtools.platform.testing.platform_root) and the compiled
# era-data template, made once per run in a folder all its workers share (the
# parent of a worker's own temporary folder), rather than once per test area
# and in the user's cache folder.
@pytest.fixture(scope="session", autouse=True)
def _shared_era_cache(tmp_path_factory):
    base = tmp_path_factory.getbasetemp()
    shared = (base.parent if os.environ.get("PYTEST_XDIST_WORKER") else base) / "generated-eras"
    settings = {"BRINDLECAP_TEST_ERA_CACHE": str(shared),
                "BRINDLECAP_ERAGEN_CACHE": str(shared / "template")}
    before = {name: os.environ.get(name) for name in settings}
    os.environ.update(settings)
    yield
    for name, value in before.items():
        if value is None:
            os.environ.pop(name, None)
        else:
            os.environ[name] = value


# An empty agent data directory (areas with an agent of their own override it).
@pytest.fixture
def data_dir(tmp_path):
    path = tmp_path / "agent"
    path.mkdir()
    return path

# The numeric areas' shared helpers (Context, same, close, random_matrix),
# importable as numeric_support from any test file.
if "numeric_support" not in sys.modules:
    _spec = importlib.util.spec_from_file_location("numeric_support", pathlib.Path(__file__).with_name("numeric_support.py"))
    sys.modules["numeric_support"] = importlib.util.module_from_spec(_spec)
    _spec.loader.exec_module(sys.modules["numeric_support"])


# Tests marked "slow" run first. The workers share the tests out in the order
# collected; one of the longest started late would run on alone after the
# others have finished.
def pytest_configure(config):
    config.addinivalue_line("markers", "slow: one of the longest tests, started before the others")


def pytest_collection_modifyitems(items):
    # A stable sort: the order is the same in every worker, as the scheduler
    # requires, and the rest stay in file order, next to their module fixtures.
    items.sort(key=lambda item: item.get_closest_marker("slow") is None)
