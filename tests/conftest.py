"""Fixtures shared by every test area."""

import importlib.util
import os
import pathlib
import sys

import pytest


def _load(name, filename):
    """A file of this folder as the module `name`, loaded by path, once: the
    tests are not a package (pytest runs in importlib mode)."""
    if name not in sys.modules:
        spec = importlib.util.spec_from_file_location(name, pathlib.Path(__file__).with_name(filename))
        sys.modules[name] = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(sys.modules[name])
    return sys.modules[name]


# The throwaway PostgreSQL cluster (postgres_dsn, postgres_db), and the run's
# folder for the template its clusters are copied from.
_cluster = _load("brindlecap_tests_postgres_cluster", "postgres_cluster.py")
postgres_dsn = _cluster.postgres_dsn
postgres_db = _cluster.postgres_db
_postgres_template_home = _cluster._postgres_template_home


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


# The available memory a search requires: none in the tests. Their searches
# are small, and the default 4 GB would make every test that starts one, in
# this process or in a child (the drivers, the background worker, the demo),
# pass or fail with the machine's free memory at that moment. Only the tests
# of the check itself set it otherwise.
@pytest.fixture(scope="session", autouse=True)
def _search_memory_requirement():
    before = os.environ.get("BRINDLECAP_SEARCH_MEMORY_GB")
    os.environ["BRINDLECAP_SEARCH_MEMORY_GB"] = "0"
    yield
    if before is None:
        os.environ.pop("BRINDLECAP_SEARCH_MEMORY_GB", None)
    else:
        os.environ["BRINDLECAP_SEARCH_MEMORY_GB"] = before


# Tests marked memory_hungry run one at a time in the whole run, and those
# marked many_children one at a time apart from them (run_gates.py).
_gates = _load("brindlecap_tests_run_gates", "run_gates.py")
_run_gates = _gates._run_gates


# The package keeps one sync manager a data directory for as long as the
# process lives, and with it what the directory's searches built on it: the
# runtime, its era's data, the stores and validators. A user has one
# directory; every test here makes its own, so a worker kept every search
# test's runtime to the end of the run. Once a test is over, the managers of
# the directories in its temporary folder are let go (the last fixture to be
# torn down: its agents and searches have ended by then).
@pytest.fixture(autouse=True)
def _sync_managers_let_go(request):
    yield
    sync = sys.modules.get("brindlecap.sync")
    folder = request.node.funcargs.get("tmp_path")
    if sync is None or folder is None:
        return
    inside = os.path.realpath(folder) + os.sep
    managers = sync.SyncManager
    with managers._instances_lock:
        for key in [key for key in managers._instances if key.startswith(inside)]:
            del managers._instances[key]


# A worker's heap handed back once each test file is done. The files' in-process
# searches, eras and stores free their memory when they end, but in pieces:
# what is left in reference cycles waits for the collector, and the C
# allocator keeps the freed pages of its heaps for the next allocation of the
# process rather than handing them back, which in a worker that goes on to
# quite other files never comes. After a file's last test (its module's
# fixtures torn down), the cycles are collected and every free page of the
# allocator's heaps given back (a C library without the call keeps them).
def _heap_trim():
    import ctypes

    try:
        return ctypes.CDLL(None).malloc_trim
    except (AttributeError, OSError):
        return None


_trim = _heap_trim()


@pytest.hookimpl(hookwrapper=True, trylast=True)
def pytest_runtest_teardown(item, nextitem):
    yield
    if nextitem is None or nextitem.path != item.path:
        import gc

        gc.collect()
        if _trim is not None:
            _trim(0)


# An empty agent data directory (areas with an agent of their own override it).
@pytest.fixture
def data_dir(tmp_path):
    path = tmp_path / "agent"
    path.mkdir()
    return path

# Helpers shared across the areas, importable by their names from any test
# file: the numeric areas' (Context, same, close, random_matrix), the
# interruption of a command the tests start, the graphs built in more than one
# area and the waits for an event (its deadline far above a busy machine's).
for _support in ("wait_support", "numeric_support", "child_support", "graph_support"):
    _load(_support, f"{_support}.py")


# Tests marked "slow" run first. The workers share the tests out in the order
# collected; one of the longest started late would run on alone after the
# others have finished.
def pytest_configure(config):
    config.addinivalue_line("markers", "slow: one of the longest tests, started before the others when the tests are shared out one by one")
    _gates.pytest_configure(config)
    _file_shares.pytest_configure(config)
    if not config.pluginmanager.is_registered(_report_memory):
        config.pluginmanager.register(_report_memory, "report-memory")


# What the process that reports keeps of each test's reports (report_memory.py).
_report_memory = _load("brindlecap_tests_report_memory", "report_memory.py")


def pytest_collection_modifyitems(config, items):
    _file_shares.pytest_collection_modifyitems(config, items)
    # A stable sort: the order is the same in every worker, as the scheduler
    # requires, and the rest stay in file order, next to their module fixtures.
    # A worker that runs its own share of the files runs it all whatever the
    # order: there the long tests, many of which start children, are left in
    # file order rather than all begun at once across the workers.
    if _file_shares.worker_share(config) is None:
        items.sort(key=lambda item: item.get_closest_marker("slow") is None)


# The test command's workers each collect their own share of the test files
# (file_shares.py says how it is shared out).
_file_shares = _load("brindlecap_tests_file_shares", "file_shares.py")
pytest_addoption = _file_shares.pytest_addoption
pytest_ignore_collect = _file_shares.pytest_ignore_collect
pytest_configure_node = _file_shares.pytest_configure_node
pytest_xdist_make_scheduler = _file_shares.pytest_xdist_make_scheduler
pytest_testnodedown = _file_shares.pytest_testnodedown



# What the run is doing while it shows nothing: the workers first import the
# package and collect the tests, and the last long tests run on alone after
# the others are done. After 10 s without a test starting or ending, the run
# says so, and which tests are still running and for how long.
_QUIET_SECONDS = 10.0
_watch = []


class _QuietWatch:
    def __init__(self, reporter):
        import threading
        import time

        self._time = time.monotonic
        self._reporter = reporter
        self._lock = threading.Lock()
        self._running = {}  # node id -> when it started
        self._began = self._last = self._time()
        self._any_started = False
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._watch, name="test-run-quiet-watch", daemon=True)
        self._thread.start()

    def started(self, nodeid):
        with self._lock:
            self._running[nodeid] = self._last = self._time()
            self._any_started = True

    def ended(self, nodeid):
        with self._lock:
            self._running.pop(nodeid, None)
            self._last = self._time()

    def close(self):
        self._stop.set()
        self._thread.join(timeout=2)

    def _watch(self):
        while not self._stop.wait(1.0):
            now = self._time()
            with self._lock:
                if now - self._last < _QUIET_SECONDS:
                    continue
                self._last = now
                longest = sorted(self._running.items(), key=lambda item: item[1])[:3]
                collecting = not self._any_started
            if collecting:
                line = f"still collecting the tests ({now - self._began:.0f} s)"
            elif longest:
                line = "still running: " + ", ".join(
                    f"{nodeid} ({now - since:.0f} s)" for nodeid, since in longest)
            else:
                continue
            # Below the progress dots, not after them.
            if getattr(getattr(self._reporter, "_tw", None), "width_of_current_line", 0):
                self._reporter.write("\n")
            self._reporter.write_line(line)


def pytest_sessionstart(session):
    config = session.config
    reporter = config.pluginmanager.get_plugin("terminalreporter")
    # In the process that reports for the workers (the test command's way to
    # run): it captures no output of its own, so a line written from another
    # thread reaches the terminal. A run in one process shows what it
    # collects itself.
    if reporter is None or not config.pluginmanager.has_plugin("dsession"):
        return
    reporter.write_line("the workers import the package and collect the tests first")
    _watch.append(_QuietWatch(reporter))


def pytest_runtest_logstart(nodeid, location):
    for watch in _watch:
        watch.started(nodeid)


def pytest_runtest_logreport(report):
    if report.when == "teardown":
        for watch in _watch:
            watch.ended(report.nodeid)


def pytest_sessionfinish(session):
    while _watch:
        _watch.pop().close()
