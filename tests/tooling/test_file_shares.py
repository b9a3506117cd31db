"""The test command's workers each collect and run their own share of the
test files: every test once, every file imported by one worker only."""

import json
import os
import subprocess
import sys
from collections import Counter
from pathlib import Path

import pytest
from wait_support import DEADLINE  # noqa: E402

TESTS_DIR = Path(__file__).resolve().parents[1]

# Each test file notes the worker that imports it and the worker that runs
# each of its tests. The test that crashes its worker does so once.
TEST_FILE = '''\
import os, pathlib
LOG = pathlib.Path(os.environ["SHARES_LOG"])
def note(what):
    with open(LOG, "a") as log:
        log.write(os.environ.get("PYTEST_XDIST_WORKER", "-") + " " + what + "\\n")
note("import {name}")
def test_one(): note("run {name}::test_one")
def test_two(): note("run {name}::test_two")
def test_three():
    crash = LOG.with_name("crash-" + "{name}".replace("/", "-"))
    if crash.exists():
        crash.unlink()
        os._exit(1)
    note("run {name}::test_three")
'''


def make_suite(tmp_path, files=8):
    suite = tmp_path / "suite"
    (suite / "area").mkdir(parents=True)
    (suite / "pytest.ini").write_text("[pytest]\n")
    names = [f"area/test_f{i}.py" for i in range(files)]
    for name in names:
        (suite / name).write_text(TEST_FILE.format(name=name))
    return suite, names


def run(suite, *args, workers=2):
    log = suite.parent / "shares.log"
    log.unlink(missing_ok=True)
    env = {k: v for k, v in os.environ.items() if not k.startswith("PYTEST")}
    env.update(SHARES_LOG=str(log), PYTHONPATH=str(TESTS_DIR))
    done = subprocess.run([sys.executable, "-m", "pytest", "-p", "file_shares", "-p", "no:cacheprovider",
                           "-n", str(workers), "--dist", "worksteal", "--file-shares", *args],
                          cwd=suite, env=env, capture_output=True, text=True, timeout=DEADLINE)
    lines = [line.split(" ", 2) for line in log.read_text().splitlines()] if log.exists() else []
    imports = [(worker, name) for worker, what, name in lines if what == "import"]
    runs = [(worker, name) for worker, what, name in lines if what == "run"]
    return done, imports, runs


@pytest.mark.parametrize("how", ["the folder", "each file named"])
def test_every_test_runs_once_and_every_file_is_imported_by_one_worker(tmp_path, how):
    suite, names = make_suite(tmp_path)
    done, imports, runs = run(suite, *(["area"] if how == "the folder" else names))
    assert done.returncode == 0, done.stdout + done.stderr
    assert "24 passed" in done.stdout
    assert sorted(name for _, name in runs) == sorted(f"{n}::{t}" for n in names
                                                      for t in ("test_one", "test_two", "test_three"))
    # A file's tests all run where it was imported, and both workers have files.
    where = {name: worker for worker, name in runs}
    assert {worker for _, worker in where.items()} == {"gw0", "gw1"}
    for worker, name in runs:
        assert where[name.split("::")[0] + "::test_one"] == worker
    if how == "the folder":
        assert sorted(imports) == sorted(set(imports))
        assert Counter(name for _, name in imports) == Counter(names)
        assert "each worker runs its own share of the 8 test files: " in done.stdout
        assert "24 in all" in done.stdout


def test_the_files_are_shared_by_their_seconds_and_recorded(tmp_path):
    # One file of 100 s against seven of 1 s: the long one alone on a worker.
    suite, names = make_suite(tmp_path)
    table = tmp_path / "seconds.json"
    table.write_text(json.dumps({f"area/test_f{i}.py": (100 if i == 5 else 1) for i in range(8)}))
    recorded = tmp_path / "recorded.json"
    done, imports, _ = run(suite, f"--file-seconds={table}", f"--record-file-seconds={recorded}")
    assert done.returncode == 0, done.stdout + done.stderr
    workers = {worker for worker, name in imports if name == "area/test_f5.py"}
    assert len(workers) == 1
    assert [name for worker, name in imports if worker in workers] == ["area/test_f5.py"]
    seconds = json.loads(recorded.read_text())
    assert sorted(seconds) == names and all(value >= 0 for value in seconds.values())


def test_short_folders_files_stay_together_on_one_worker(tmp_path):
    # "area" takes 8 s and "short" 2 s of 50: together less than half a
    # worker's share of two; "long" takes more and is shared out by file.
    suite, names = make_suite(tmp_path)
    (suite / "long").mkdir()
    (suite / "short").mkdir()
    long = [f"long/test_g{i}.py" for i in range(4)]
    short = [f"short/test_h{i}.py" for i in range(2)]
    for name in long + short:
        (suite / name).write_text(TEST_FILE.format(name=name))
    table = tmp_path / "seconds.json"
    table.write_text(json.dumps({**{name: 1 for name in names + short}, **{name: 10 for name in long}}))
    done, imports, _ = run(suite, f"--file-seconds={table}")
    assert done.returncode == 0, done.stdout + done.stderr
    assert len({worker for worker, name in imports if name in names + short}) == 1
    assert {worker for worker, name in imports if name in long} == {"gw0", "gw1"}


MARKED = "import pytest\npytestmark = pytest.mark.search_processes\n"
QUOTES_THE_MARK = 'def test_quotes():\n    assert "pytestmark = pytest.mark.search_processes"\n'


@pytest.mark.parametrize("marked, lanes", [(3, 1), (6, 2)])
def test_files_marked_search_processes_go_to_as_few_workers_as_hold_them(tmp_path, marked, lanes):
    # Nine files of 1 s on three workers, a share of 3 s: three marked files
    # fit one worker, six take two. A file that only quotes the mark in its
    # code is not marked.
    suite, names = make_suite(tmp_path, files=9)
    for name in names[:marked]:
        (suite / name).write_text(MARKED + TEST_FILE.format(name=name))
    (suite / names[-1]).write_text(TEST_FILE.format(name=names[-1]) + QUOTES_THE_MARK)
    table = tmp_path / "seconds.json"
    table.write_text(json.dumps({name: 1 for name in names}))
    done, imports, runs = run(suite, f"--file-seconds={table}", workers=3)
    assert done.returncode == 0, done.stdout + done.stderr
    assert f"{9 * 3 + 1} passed" in done.stdout
    where = dict((name, worker) for worker, name in imports)
    assert sorted(where) == names
    assert len({where[name] for name in names[:marked]}) == lanes
    assert {worker for worker, _ in runs} == {"gw0", "gw1", "gw2"}


def test_the_marked_files_of_a_short_folder_go_to_one_worker_together(tmp_path):
    # Four marked files of 1 s in "area" and two of 0.5 s in "docs", of 10 s
    # on three workers: the marked take two workers; the "docs" pair, less
    # than half a share, stays together on one of them.
    suite, names = make_suite(tmp_path, files=9)
    (suite / "docs").mkdir()
    docs = ["docs/test_d0.py", "docs/test_d1.py"]
    for name in names[:4] + docs:
        (suite / name).write_text(MARKED + TEST_FILE.format(name=name))
    table = tmp_path / "seconds.json"
    table.write_text(json.dumps({**{name: 1 for name in names}, **{name: 0.5 for name in docs}}))
    done, imports, _ = run(suite, f"--file-seconds={table}", workers=3)
    assert done.returncode == 0, done.stdout + done.stderr
    where = dict((name, worker) for worker, name in imports)
    assert len({where[name] for name in names[:4] + docs}) == 2
    assert where[docs[0]] == where[docs[1]]


def test_a_memory_hungry_test_runs_first_in_its_workers_share(tmp_path):
    suite, names = make_suite(tmp_path)
    last = names[-1]
    (suite / last).write_text(TEST_FILE.format(name=last) + (
        "import pytest\n@pytest.mark.memory_hungry\n"
        f"def test_hungry(): note('run {last}::test_hungry')\n"))
    done, imports, runs = run(suite)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "25 passed" in done.stdout
    [worker] = {worker for worker, name in runs if name == f"{last}::test_hungry"}
    assert [name for who, name in runs if who == worker][0] == f"{last}::test_hungry"


def test_a_file_with_a_memory_hungry_test_goes_to_the_marked_files_worker(tmp_path):
    # Nine files of 1 s on three workers: two marked, which fit one worker,
    # and one with a memory-hungry test, which goes there too.
    suite, names = make_suite(tmp_path, files=9)
    for name in names[:2]:
        (suite / name).write_text(MARKED + TEST_FILE.format(name=name))
    hungry = names[-1]
    (suite / hungry).write_text(TEST_FILE.format(name=hungry) + (
        "import pytest\n@pytest.mark.memory_hungry\n"
        f"def test_hungry(): note('run {hungry}::test_hungry')\n"))
    table = tmp_path / "seconds.json"
    table.write_text(json.dumps({name: 1 for name in names}))
    done, imports, _ = run(suite, f"--file-seconds={table}", workers=3)
    assert done.returncode == 0, done.stdout + done.stderr
    where = dict((name, worker) for worker, name in imports)
    assert where[hungry] == where[names[0]] == where[names[1]]


# The long file's test waits for the process of the worker that ran every
# other file, done with its share long before, to have ended.
WAITS_FOR_THE_OTHER = '''
import glob, os, time
def ended(pid):
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] in "ZX"
    except FileNotFoundError:
        return True
def test_waits_for_the_other():
    me = os.environ["PYTEST_XDIST_WORKER"]
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        others = [path for path in glob.glob(str(LOG.with_name("pid-*"))) if not path.endswith("-" + me)]
        runs = [line for line in LOG.read_text().splitlines() if line.split(" ", 2)[1] == "run"]
        if others and len(runs) >= 21 and all(ended(int(open(path).read())) for path in others):
            return
        time.sleep(0.05)
    raise AssertionError("the worker done with its share still runs")
'''


def test_a_worker_done_with_its_share_ends_while_the_others_run(tmp_path):
    # One file of 100 s against seven of 1 s: the seven on one worker, whose
    # process is gone while the long one still runs.
    suite, names = make_suite(tmp_path)
    for name in names:
        (suite / name).write_text(
            TEST_FILE.format(name=name)
            + 'open(LOG.with_name("pid-" + os.environ["PYTEST_XDIST_WORKER"]), "w").write(str(os.getpid()))\n')
    long = suite / names[5]
    long.write_text(long.read_text() + WAITS_FOR_THE_OTHER)
    table = tmp_path / "seconds.json"
    table.write_text(json.dumps({name: (100 if name == names[5] else 1) for name in names}))
    done, imports, runs = run(suite, f"--file-seconds={table}")
    assert done.returncode == 0, done.stdout + done.stderr
    assert "25 passed" in done.stdout


def test_a_run_of_a_few_files_shares_their_tests_out_one_by_one(tmp_path):
    suite, names = make_suite(tmp_path, files=1)
    (suite / "area" / "test_f0.py").write_text(
        TEST_FILE.format(name="area/test_f0.py")
        + "".join(f"def test_more_{i}(): note('run area/test_f0.py::test_more_{i}')\n" for i in range(20)))
    done, imports, runs = run(suite)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "23 passed" in done.stdout and "share of the" not in done.stdout
    assert len(runs) == len(set(runs)) == 23
    assert {worker for worker, _ in runs} == {"gw0", "gw1"}


def test_a_worker_that_dies_is_replaced_by_one_that_runs_the_rest_of_its_share(tmp_path):
    suite, names = make_suite(tmp_path)
    (tmp_path / "crash-area-test_f2.py").write_text("")
    done, imports, runs = run(suite)
    assert done.returncode == 1, done.stdout + done.stderr
    assert "1 failed, 23 passed" in done.stdout
    assert "area/test_f2.py::test_three" in done.stdout
    ran = sorted(name for _, name in runs)
    assert ran == sorted(f"{n}::{t}" for n in names for t in ("test_one", "test_two", "test_three")
                         if (n, t) != ("area/test_f2.py", "test_three"))
