"""The pieces a status snapshot is built from, read from a state directory."""

import json
import os
import sqlite3
import threading
import time

import pytest

import brindlecap.background as background
from wait_support import DEADLINE  # noqa: E402


@pytest.fixture
def paths(tmp_path):
    return background._paths(str(tmp_path))


def _write(path, value):
    path.write_text(value if isinstance(value, str) else json.dumps(value))


@pytest.mark.parametrize(
    "beat, expected",
    [
        ({}, None),
        ({"time": 0, "timestamp": "T"}, None),  # a stamp that is not a number
        ({"time": 0, "timestamp": 1000.0}, "old"),  # a zero time falls through to the next stamp
        ({"time": 4e12}, 0.0),  # a stamp in the future
        # An updated_at of 0 is still a stamp: the first truthy of time and
        # timestamp, else updated_at as it stands.
        ({"time": 0, "timestamp": 0, "updated_at": 0}, "old"),
        ({"updated_at": None}, None),
    ],
)
def test_heartbeat_age(paths, beat, expected):
    _write(paths["heartbeat_file"], beat)
    age = background._heartbeat_age(paths)
    if expected == "old":
        assert age > time.time() - 1001.0
    else:
        assert age == expected


def test_clearing_the_evaluation_marker_never_fails(paths, tmp_path):
    marker = tmp_path / "last-evaluation-attempt.json"
    marker.write_text("{}")
    background._clear_evaluation_attempt_marker(paths)
    background._clear_evaluation_attempt_marker(paths)
    assert not marker.exists()
    # A marker that cannot be deleted must not keep a worker from starting.
    marker.mkdir()
    background._clear_evaluation_attempt_marker(paths)


@pytest.mark.parametrize(
    "pid_file, snapshot, expected",
    [
        ("123\n", {"running": False, "pid": 9}, 123),
        ("abc", {"running": True, "pid": 9}, None),
        (None, {"running": True, "pid": 9}, 9),
        (None, {"running": True, "pid": " 9 "}, 9),
        (None, {"running": True, "pid": 9.0}, None),
        (None, {"running": False, "pid": 9}, None),
        (None, {"pid": 9}, 9),
        (None, None, None),
    ],
)
def test_read_pid(paths, pid_file, snapshot, expected):
    if pid_file is not None:
        paths["pid_file"].write_text(pid_file)
    assert background._read_pid(paths, snapshot) == expected


# Named ids: the test's own pid differs between the processes that collect
# the tests (parallel workers must collect the same names).
@pytest.mark.parametrize("pid, state", [(None, "not_running"), (0, "not_running"), (-1, "not_running"), (os.getpid(), "running"), (2**22 + 17, "stale")],
                         ids=["none", "zero", "negative", "this-process", "stale"])
def test_probe_process(pid, state):
    assert background._probe_process(pid) == state


@pytest.mark.parametrize("raw, expected", [(None, 10.0), ("2.5", 2.5), ("-1", 0.0), ("nan", 0.0), ("inf", float("inf")), ("", 10.0), ("soon", 10.0)])
def test_stop_wait_seconds(monkeypatch, raw, expected):
    if raw is None:
        monkeypatch.delenv("BRINDLECAP_STOP_WAIT_SECONDS", raising=False)
    else:
        monkeypatch.setenv("BRINDLECAP_STOP_WAIT_SECONDS", raw)
    assert background._stop_wait_seconds() == expected


def test_native_fatal_lines_from_the_log_tail(paths):
    lines = ["ok"] + [f"  Segmentation fault {i}" for i in range(5)] + ["fatal python error: lower case"]
    paths["worker_log_path"].write_bytes(b"x" * 70000 + b"\n" + "\n".join(lines).encode() + b"\n\xff\xfe")
    found = background._native_fatal_errors_from_log(paths)
    assert found == [f"worker native fatal: Segmentation fault {i}" for i in (2, 3, 4)]
    earlier = ["e1", "e2", "e3", "e4"]
    merged = background._merge_recent_errors_with_native_fatal(paths, earlier)
    assert merged == ["e3", "e4"] + found and earlier == ["e1", "e2", "e3", "e4"]
    assert background._merge_recent_errors_with_native_fatal(paths, merged) == merged
    paths["worker_log_path"].unlink()
    assert background._merge_recent_errors_with_native_fatal(paths, list("abcdef")) == list("bcdef")


def test_a_fresh_directory_reports_an_idle_worker_and_writes_nothing(tmp_path):
    snap = background.status(str(tmp_path))
    assert snap["pid"] is None and snap["running"] is False
    assert snap["process_health"] == {"state": "not_running", "heartbeat_age_seconds": None}
    assert snap["data_download_progress"] == {
        "phase": "idle", "completed_bytes": 0, "total_bytes": 0,
        "total_bytes_known": True, "unknown_size_files": [], "percent": 0.0,
    }
    assert snap["algorithm_state"] == {"algorithm": background.DEFAULT_ALGORITHM, "worker_template": background.DEFAULT_ALGORITHM}
    assert "evaluation_attempt" not in snap
    # Where no worker was ever started, the snapshot says so.
    assert snap["recent_errors"] == [
        f"no background worker has been started in {os.path.realpath(tmp_path)!r}; the snapshot's "
        f"\"algorithm\" {background.DEFAULT_ALGORITHM!r} is the one start() would run there, not a "
        f"template that ran"]
    assert not (tmp_path / "status.json").exists()


def test_manifest_progress_merged_with_partial_downloads(paths, tmp_path):
    _write(tmp_path / "manifest.json", {"files": {"a.bin": {"size": 300}, "b.bin": {"size": 100}}})
    (tmp_path / "b.bin").write_bytes(b"x" * 100)
    (tmp_path / "a.bin.tmp").write_bytes(b"x" * 150)
    # A state write of the running worker in flight is no download.
    (tmp_path / ".heartbeat.json.k2j4x9.tmp").write_bytes(b"x" * 70)
    prog = background._base_status(paths, running=False)["data_download_progress"]
    assert prog["completed_bytes"] == 150 and prog["total_bytes"] == 400
    assert prog["phase"] == "interrupted" and prog["tmp_files"] == 1 and prog["resume_on_next_start"] is True
    assert prog["percent"] == pytest.approx(37.5)


def test_a_sync_moving_its_downloads_into_place_never_shows_fewer_bytes(paths, tmp_path):
    from brindlecap.sync import CURRENT_PLATFORM

    # The era's binary for this machine is labelled with the build tag the
    # sync fetches; another machine's binary is no file of this download.
    other = "win_amd64" if CURRENT_PLATFORM != "win_amd64" else "manylinux_2_17_x86_64"
    files = {"features/a.arrow": {"size": 300},
             f"runtime/era_data-{CURRENT_PLATFORM}.so": {"size": 500, "platform": CURRENT_PLATFORM},
             f"runtime/era_data-{other}.so": {"size": 700, "platform": other}}
    (tmp_path / "features").mkdir()
    (tmp_path / "runtime").mkdir()
    _write(tmp_path / "sync-progress.json", {"phase": "downloading", "files": files})
    mine = [name for name, entry in files.items() if entry.get("platform") != other]
    shown = []

    def look():
        prog = background._base_status(paths, running=True)["data_download_progress"]
        shown.append((prog["completed_bytes"], prog["total_bytes"]))

    for name in mine:  # half of each downloaded, then all of it
        (tmp_path / f"{name}.tmp").write_bytes(b"x" * (files[name]["size"] // 2))
        look()
    for name in mine:
        (tmp_path / f"{name}.tmp").write_bytes(b"x" * files[name]["size"])
        look()
    for name in mine:  # the commit, one rename at a time
        os.replace(tmp_path / f"{name}.tmp", tmp_path / name)
        look()
    assert shown == [(150, 800), (400, 800), (550, 800), (800, 800), (800, 800), (800, 800)]


# A child process, so that the status code's first look-up of `os.stat` finds
# the wrapper: it moves a finished download into place just after the final
# file was looked for, as the sync does while a status is read.
MOVED_WHILE_READ = """
import json, os, sys
import brindlecap.background as background
root = sys.argv[1]
final = os.path.join(root, "a.bin")
real_stat = os.stat
moved = []

def stat(path, *args, **kwargs):
    try:
        return real_stat(path, *args, **kwargs)
    except FileNotFoundError:
        if os.fspath(path) == final and not moved:
            os.rename(final + ".tmp", final)
            moved.append(True)
        raise

os.stat = stat
progress = background._progress_from_file_map(root, {"a.bin": {"size": 300}})
print(json.dumps([bool(moved), progress["completed_bytes"]]))
"""


def test_a_download_moved_into_place_while_the_progress_is_read_still_counts(tmp_path):
    import subprocess
    import sys

    (tmp_path / "a.bin.tmp").write_bytes(b"x" * 300)
    done = subprocess.run([sys.executable, "-c", MOVED_WHILE_READ, str(tmp_path)],
                          capture_output=True, text=True, timeout=DEADLINE)
    assert done.returncode == 0, done.stderr[-2000:]
    assert json.loads(done.stdout) == [True, 300]


def test_tracking_metrics_counts_and_attempt(paths, tmp_path, monkeypatch):
    monkeypatch.delenv("BRINDLECAP_DB_URL", raising=False)
    db = sqlite3.connect(tmp_path / "tracking.db")
    db.execute(
        "CREATE TABLE search_run_metrics (run_id INTEGER PRIMARY KEY, batch_size INTEGER, process_count INTEGER,"
        " candidate_count INTEGER, improvement_round_count INTEGER, terminal_reason TEXT, failure_count INTEGER,"
        " elapsed_simulation_seconds REAL, timestamp REAL)"
    )
    db.execute("INSERT INTO search_run_metrics VALUES (2, 8, 1, 40, 3, 'budget', 0, 1.5, 1)")
    db.execute("INSERT INTO search_run_metrics VALUES (1, 4, 1, 10, 1, 'stop', 2, 0.5, 99)")
    db.commit()
    db.close()
    assert background._latest_search_run_metrics(tmp_path) == {
        "batch_size": 8, "process_count": 1, "candidate_count": 40, "improvement_round_count": 3,
        "terminal_reason": "budget", "failure_count": 0, "elapsed_simulation_seconds": 1.5,
    }
    _write(
        tmp_path / "last-evaluation-attempt.json",
        {"timestamp": str(time.time() + 60), "phase": "", "graph": {"node": 7}, "tree_depth": 3.0, "named_universe": ""},
    )
    assert background._evaluation_attempt_status(tmp_path) == {
        "phase": "unknown", "timestamp": pytest.approx(time.time() + 60, abs=5), "elapsed_seconds": 0.0, "root_node": "7",
    }
    running = background._base_status(paths, running=True, existing={"evaluation_attempt": {"old": 1}})
    stopped = background._base_status(paths, running=False, existing={"evaluation_attempt": {"old": 1}})
    assert running["evaluation_attempt"]["root_node"] == "7" and "evaluation_attempt" not in stopped
    assert running["algorithm_state"]["terminal_reason"] == "budget"


def test_state_lock_serialises_starts(paths):
    order = []
    held = threading.Event()

    def first():
        with background._background_state_lock(paths):
            held.set()
            time.sleep(0.3)
            order.append("first")

    t = threading.Thread(target=first)
    t.start()
    held.wait()
    with background._background_state_lock(paths):
        order.append("second")
    t.join()
    assert order == ["first", "second"]
    assert oct(os.stat(paths["pid_file"].parent / "background.lock").st_mode & 0o777) == "0o600"


@pytest.mark.parametrize(
    "system, machine, key",
    [("Linux", "AMD64", "linux_x86_64"), ("Darwin", "arm64", "macos_arm64"), ("Windows", "ARM64", "windows_amd64"),
     ("Linux", "riscv64", "linux_riscv64"), ("FreeBSD", "amd64", "freebsd_amd64")],
)
def test_platform_key(monkeypatch, system, machine, key):
    monkeypatch.setattr(background.platform, "system", lambda: system)
    monkeypatch.setattr(background.platform, "machine", lambda: machine)
    assert background._detect_platform() == key


def test_worker_environment_keeps_set_thread_counts(monkeypatch):
    monkeypatch.setenv("OMP_NUM_THREADS", "8")
    monkeypatch.setenv("MKL_NUM_THREADS", "")
    monkeypatch.delenv("OPENBLAS_NUM_THREADS", raising=False)
    monkeypatch.delenv("NUMEXPR_NUM_THREADS", raising=False)
    env = background._worker_spawn_env()
    assert (env["OMP_NUM_THREADS"], env["MKL_NUM_THREADS"], env["OPENBLAS_NUM_THREADS"], env["NUMEXPR_NUM_THREADS"]) == ("8", "", "1", "1")
    assert "OPENBLAS_NUM_THREADS" not in os.environ


def test_keyword_only_and_required_arguments(tmp_path):
    with pytest.raises(TypeError):
        background._tmp_download_progress(tmp_path, True)
    with pytest.raises(TypeError):
        background._state_dir()
    assert background._state_dir("~") == background._state_dir(os.path.expanduser("~"))


def test_a_fresh_start_archives_the_previous_log(paths, tmp_path):
    from .conftest import events

    background._rotate_worker_log_for_fresh_start(paths, None)
    assert paths["worker_log_path"].read_text() == "" and events(tmp_path) == []
    paths["worker_log_path"].write_text("Fatal Python error: Segmentation fault\n")
    background._rotate_worker_log_for_fresh_start(paths, 42)
    (archived,) = tmp_path.glob("worker-pid42-*.log")
    assert archived.read_text().startswith("Fatal Python error")
    assert paths["worker_log_path"].read_text() == ""
    assert background._native_fatal_errors_from_log(paths) == []
    (rotated,) = events(tmp_path)
    assert rotated["event"] == "worker_log_rotated" and rotated["previous_pid"] == 42
    assert rotated["archived_path"] == str(archived)


def test_a_snapshot_the_worker_wrote_meanwhile_is_not_replaced(tmp_path, monkeypatch):
    # A status call builds its snapshot from status.json while the worker
    # ends and writes its last one, holding the error it ended on.
    state = tmp_path / "state"
    paths = background._paths(str(state))
    background._touch_state_files(paths)
    background._write_status(paths, {"pid": 4242, "running": True, "recent_errors": []})
    merge = background._merge_recent_errors_with_native_fatal
    terminal = {"pid": None, "running": False, "recent_errors": ["SearchError: it failed"]}

    def worker_ends_meanwhile(p, errors):
        if not errors:
            background._write_status(p, terminal)
        return merge(p, errors)

    monkeypatch.setattr(background, "_merge_recent_errors_with_native_fatal", worker_ends_meanwhile)
    snap = background.status(str(state))
    assert snap["recent_errors"] == ["SearchError: it failed"] and snap["pid"] is None
    assert json.loads((state / "status.json").read_text())["recent_errors"] == ["SearchError: it failed"]
