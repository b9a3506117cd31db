"""Each worker collects and runs its own share of the test files.

A pytest-xdist worker collects every test of the run before it runs the ones
it is sent: 14,000 items, every test file's code and the modules they import,
some 260 MB in each of six workers, though each runs a sixth of them. With
`--file-shares` (the test command's way to run a whole suite), the process
that reports for the workers shares the test files out before they start,
the longest first, each to the worker with the fewest seconds so far, by the
seconds each file took in a measured run (tests/file_seconds.json; a file
not in it counts as a median one); the files of a folder that takes less
than half a worker's share go together, and such folders in bundles of up
to half a share. A worker imports the files of its own
share only, and runs all of them; the others' tests are not collected there.

A file marked search_processes (`pytestmark = pytest.mark.search_processes`:
its tests keep processes that run a search, some 170 MB each, going for much
of their time) is shared out among as few workers as hold such files in
about a share each: four to six such files' processes met at one moment
when every worker ran them, and made the run's height. Such files of a
folder that takes less than half a share go to one worker together. A file
with a memory_hungry test goes to those workers too: one of them that runs
it starts no search process meanwhile, where the test on another worker came
on top of three such workers' processes. The process that reports reads the
marks from the file's text (it imports no test file).

A run of fewer files than three a worker (one file, one folder) is shared
out test by test as before: a file's tests spread over the workers.
`--record-file-seconds PATH` writes the seconds each file's tests took in
this run, setup and teardown with them, for the table. A worker done with
its share ends then, not with the run.
"""

import fnmatch
import json
import math
import os
import pathlib
import re
import statistics
import zlib

import pytest

TABLE = pathlib.Path(__file__).with_name("file_seconds.json")
_FILES_A_WORKER = 3
# The mark as the file's own line, not a text that quotes it.
_MARK = re.compile(r"^pytestmark\s*=.*\bpytest\.mark\.search_processes\b", re.MULTILINE)
# A test's own mark, at the start of its line.
_HUNGRY = re.compile(r"^\s*@pytest\.mark\.memory_hungry\b", re.MULTILINE)
# The workers the marked files go to carry up to a tenth more than a share
# rather than one more worker taking them.
_LANE_SLACK = 1.1


def pytest_addoption(parser):
    group = parser.getgroup("file shares")
    group.addoption("--file-shares", action="store_true", default=False,
                    help="with -n N: each worker collects and runs its own share of the test files")
    group.addoption("--file-seconds", metavar="PATH", default=str(TABLE),
                    help="the seconds each test file takes (JSON), to share the files out by")
    group.addoption("--record-file-seconds", metavar="PATH", default=None,
                    help="write the seconds each test file took in this run (JSON) to PATH")


def _relative(config, path):
    try:
        return pathlib.Path(path).resolve().relative_to(config.rootpath).as_posix()
    except ValueError:
        return pathlib.Path(path).resolve().as_posix()


def _is_test_file(config, path):
    return path.suffix == ".py" and any(fnmatch.fnmatch(path.name, pattern)
                                        for pattern in config.getini("python_files"))


def _files_asked_for(config):
    """The test files the run's arguments (or the test paths) name."""
    files = set()
    for arg in config.args:
        path = pathlib.Path(config.invocation_params.dir, arg.split("::", 1)[0])
        if path.is_dir():
            for found in path.rglob("*.py"):
                parts = found.relative_to(path).parts[:-1]
                if any(part.startswith(".") or part == "__pycache__" for part in parts):
                    continue
                if _is_test_file(config, found):
                    files.add(_relative(config, found))
        elif path.is_file():
            files.add(_relative(config, path))
    return sorted(files)


def _table(config):
    try:
        seconds = json.loads(pathlib.Path(config.getoption("file_seconds")).read_text())
    except (OSError, ValueError):
        return {}
    if not isinstance(seconds, dict):
        return {}
    return {name: float(value) for name, value in seconds.items() if isinstance(value, (int, float))}


def _starts_search_processes(config, name):
    try:
        text = pathlib.Path(config.rootpath, name).read_text(encoding="utf-8")
    except (OSError, UnicodeDecodeError):
        return False
    return _MARK.search(text) is not None or _HUNGRY.search(text) is not None


def plan(config, workers):
    """{file: worker index} for this run, or None to share the tests out one by one."""
    cached = getattr(config, "_file_shares_plan", False)
    if cached is not False:
        return cached
    result = None
    if config.getoption("file_shares") and workers > 1:
        files = _files_asked_for(config)
        if len(files) >= _FILES_A_WORKER * workers:
            seconds = _table(config)
            usual = statistics.median(seconds.values()) if seconds else 1.0
            took = {name: seconds.get(name, usual) for name in files}
            # A folder whose files take less than half a worker's share stays
            # on one worker, and such folders go together, as few bundles of
            # up to half a share as hold them (the largest first, each into
            # the first bundle with room): a folder's files import the same
            # modules, and the short areas the same kind (the numeric areas'
            # thousands of short tests, scipy for their references), which
            # one worker then holds for the run, not every worker.
            marked = {name for name in files if _starts_search_processes(config, name)}
            folders = {}
            for name in files:
                if name not in marked:
                    folders.setdefault(name.rsplit("/", 1)[0] if "/" in name else "", []).append(name)
            share = sum(took.values()) / workers
            half_share = share / 2
            # The marked files of a folder that takes less than half a share
            # go together too, to one of their workers: the documents'
            # sessions (the README's, the pages') each start a search beside
            # the reader's session and met at one moment when three workers
            # ran them.
            marked_folders = {}
            for name in sorted(marked):
                marked_folders.setdefault(name.rsplit("/", 1)[0] if "/" in name else "", []).append(name)
            units, bundles = [], []
            for names in marked_folders.values():
                if sum(took[name] for name in names) <= half_share:
                    units.append(names)
                else:
                    units.extend([name] for name in names)
            for folder, names in sorted(folders.items(), key=lambda kv: (-sum(took[n] for n in kv[1]), kv[0])):
                length = sum(took[name] for name in names)
                if length > half_share:
                    units.extend([name] for name in names)
                    continue
                for bundle in bundles:
                    if bundle[0] + length <= half_share:
                        bundle[0] += length
                        bundle[1].extend(names)
                        break
                else:
                    bundles.append([length, list(names)])
            units.extend(names for _, names in bundles)
            lanes = workers
            if marked:
                lanes = min(workers, max(1, math.ceil(sum(took[name] for name in marked) / (_LANE_SLACK * share))))
            load = [0.0] * workers
            result = {}
            # The marked files first, on their workers, then the rest where
            # there is the most room.
            order = sorted(units, key=lambda unit: (unit[0] not in marked, -sum(took[name] for name in unit), unit))
            for unit in order:
                allowed = range(lanes) if unit[0] in marked else range(workers)
                index = min(allowed, key=lambda i: (load[i], i))
                for name in unit:
                    result[name] = index
                load[index] += sum(took[name] for name in unit)
    config._file_shares_plan = result
    return result


def owner(share, key):
    """The worker whose share holds the file (one the plan did not foresee: by its name)."""
    owners = share["owners"]
    if key in owners:
        return owners[key]
    return zlib.crc32(key.encode()) % share["workers"]


def worker_share(config):
    """This worker's share ({"index", "workers", "owners"}), or None outside a shared-out run."""
    workerinput = getattr(config, "workerinput", None)
    return None if workerinput is None else workerinput.get("file_share")


def pytest_ignore_collect(collection_path, config):
    share = worker_share(config)
    if share is None or not collection_path.is_file() or not _is_test_file(config, collection_path):
        return None
    return True if owner(share, _relative(config, collection_path)) != share["index"] else None


def pytest_collection_modifyitems(config, items):
    """A file named on the command line is collected whatever the ignore hook says: its tests run where it is owned."""
    share = worker_share(config)
    if share is None:
        return
    keep, others = [], []
    for item in items:
        mine = owner(share, _relative(config, item.path)) == share["index"]
        (keep if mine else others).append(item)
    if others:
        config.hook.pytest_deselected(items=others)
    # The memory-hungry tests (hundreds of MB each, one at a time in the
    # run) first in the share, while the workers are small and few search
    # processes run: later they came on top of the run's height.
    keep.sort(key=lambda item: item.get_closest_marker("memory_hungry") is None)
    items[:] = keep


@pytest.hookimpl(optionalhook=True, tryfirst=True)
def pytest_xdist_make_scheduler(config, log):
    from xdist.scheduler.each import EachScheduling
    from xdist.workermanage import parse_tx_spec_config

    if plan(config, len(parse_tx_spec_config(config))) is None:
        return None

    class FileShares(EachScheduling):
        """Every worker runs the whole of its own collection, its share of the files."""

        def add_node_collection(self, node, collection, group_names=None):
            super().add_node_collection(node, collection, group_names)
            # The run's progress counts every worker's tests, not the last one's.
            dsession = config.pluginmanager.get_plugin("dsession")
            if dsession is not None and not self._removed2pending:
                dsession._session.testscollected = sum(map(len, self.node2collection.values()))

        def schedule(self):
            if not self._started:
                # xdist's own line gives the first worker's count as the run's.
                reporter = config.pluginmanager.get_plugin("terminalreporter")
                counts = [len(self.node2collection[node]) for node in self.nodes]
                if reporter is not None:
                    reporter.write_line(
                        f"each worker runs its own share of the {len(plan(config, self.numnodes))} test files: "
                        f"{' / '.join(map(str, counts))} tests, {sum(counts)} in all")
            super().schedule()

    return FileShares(config, log)


@pytest.hookimpl(optionalhook=True)
def pytest_configure_node(node):
    from xdist.workermanage import parse_tx_spec_config

    config = node.config
    workers = len(parse_tx_spec_config(config))
    owners = plan(config, workers)
    if owners is None:
        return
    # A worker started again after its process died (a new id, the same spec)
    # takes the share of the one it replaces.
    spec = node.gateway.spec
    index = getattr(spec, "_file_share_index", None)
    if index is None:
        index = spec._file_share_index = int(node.gateway.id.removeprefix("gw"))
    node.workerinput["file_share"] = {"index": index, "workers": workers, "owners": owners}


@pytest.hookimpl(optionalhook=True)
def pytest_testnodedown(node, error):
    """A worker that has run its share is let go at once: its process ends
    and its memory with it. xdist keeps a finished worker's process until
    the whole run ends, and a share that ends before the others' held its
    worker's hundreds of MB through the run's last minutes, when the
    others and their tests' children are at their height."""
    from xdist.workermanage import parse_tx_spec_config

    if error is None and plan(node.config, len(parse_tx_spec_config(node.config))) is not None:
        node.ensure_teardown()


class Recorder:
    """In the process that reports: the seconds of each file's tests, written at the end."""

    def __init__(self, path):
        self.path = path
        self.seconds = {}

    def pytest_runtest_logreport(self, report):
        key = report.nodeid.split("::", 1)[0]
        self.seconds[key] = self.seconds.get(key, 0.0) + report.duration

    def pytest_sessionfinish(self):
        rounded = {name: round(value, 1) for name, value in sorted(self.seconds.items())}
        pathlib.Path(self.path).write_text(json.dumps(rounded, indent=0) + "\n")


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "search_processes: the file's tests (as its pytestmark) keep search processes going, its share "
                   "goes to few workers; a test's own: it starts one; either waits for room below the run's height")
    path = config.getoption("record_file_seconds")
    if path and worker_share(config) is None and not os.environ.get("PYTEST_XDIST_WORKER"):
        config.pluginmanager.register(Recorder(path), "file-seconds-recorder")
