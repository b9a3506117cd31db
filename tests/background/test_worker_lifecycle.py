"""The worker as a real detached child: start, status while it runs, stop,
and the ways a worker can end without being asked."""

import json
import os
import re
import signal
import stat
import subprocess
import sys

import pytest

import brindlecap.background as background
from brindlecap._local_state_permissions import ensure_private_dir

from .conftest import events, wait_for


def _names(state_dir):
    return [e["event"] for e in events(state_dir)]


def test_start_status_stop_of_a_running_search(state_dir, spawn_with, cleanup_workers):
    spawn_with("progress")
    first = background.start(str(state_dir), n_jobs=1)
    cleanup_workers.append(first["pid"])
    assert first["running"] is True and first["process_health"]["state"] == "running"

    # The state directory and every file in it are the owner's alone.
    assert stat.S_IMODE(os.stat(state_dir).st_mode) == 0o700
    for name in ("background.pid", "background.lock", "status.json", "heartbeat.json", "events.jsonl", "worker.log"):
        assert stat.S_IMODE(os.stat(state_dir / name).st_mode) == 0o600, name

    wait_for(lambda: "search_start" in _names(state_dir))
    seen = wait_for(lambda: background.status(str(state_dir))["data_download_progress"].get("completed_bytes", 0) >= 1000)
    later = wait_for(
        lambda: (s := background.status(str(state_dir)))["data_download_progress"]["completed_bytes"] > 3000 and s
    )
    assert later["running"] is True and later["pid"] == first["pid"]
    assert later["data_download_progress"]["phase"] == "syncing"
    assert later["data_download_progress"]["tmp_files"] == 1
    assert seen

    # A second start while it runs returns the running worker and spawns nothing.
    again = background.start(str(state_dir))
    assert again["pid"] == first["pid"] and _names(state_dir).count("start") == 1
    assert "start_already_running" in _names(state_dir)

    stopped = background.stop(str(state_dir))
    # The record of the stopped worker still names its pid.
    assert stopped["running"] is False and stopped["pid"] == first["pid"]
    assert stopped["process_health"]["state"] == "stopped"
    assert not (state_dir / "background.pid").exists()
    names = _names(state_dir)
    # The worker may log the signal before stop() logs having sent it.
    assert "stop" in names and names.index("signal") < names.index("worker_exit")
    assert [e["signal"] for e in events(state_dir) if e["event"] == "signal"] == [signal.SIGTERM]
    wait_for(lambda: not os.path.exists(f"/proc/{first['pid']}"))
    # The worker's own terminal snapshot and the caller's agree.
    assert json.loads((state_dir / "status.json").read_text())["running"] is False


def test_a_search_that_dies_ends_the_worker_as_failed(state_dir, spawn_with, cleanup_workers):
    spawn_with("dies")
    pid = background.start(str(state_dir))["pid"]
    cleanup_workers.append(pid)
    wait_for(lambda: "worker_exit" in _names(state_dir))
    snap = background.status(str(state_dir))
    assert snap["running"] is False
    assert snap["recent_errors"] == ["_SearchFailed: Background infrastructure failed permanently"]
    failure = [e for e in events(state_dir) if e["event"] == "worker_error"]
    assert failure and failure[0]["error"] == snap["recent_errors"][0]


def test_a_worker_that_crashes_in_native_code_is_reported_with_the_log_lines(state_dir, spawn_with, cleanup_workers):
    spawn_with("crash")
    pid = background.start(str(state_dir))["pid"]
    cleanup_workers.append(pid)
    snap = wait_for(lambda: (s := background.status(str(state_dir)))["running"] is False and s)
    assert snap["process_health"]["state"] == "stale"
    assert any(e.startswith("worker native fatal: Fatal Python error: Segmentation fault") for e in snap["recent_errors"])
    wait_for(lambda: not os.path.exists(f"/proc/{pid}"))
    # A second look adds nothing new.
    assert background.status(str(state_dir))["recent_errors"] == snap["recent_errors"]


def test_a_killed_worker_is_reaped_and_reported(state_dir, spawn_with, cleanup_workers):
    spawn_with("progress")
    pid = background.start(str(state_dir))["pid"]
    cleanup_workers.append(pid)
    wait_for(lambda: (state_dir / "features.arrow.tmp").exists())
    os.kill(pid, signal.SIGKILL)
    snap = wait_for(lambda: (s := background.status(str(state_dir)))["running"] is False and s)
    assert snap["process_health"]["state"] == "stale"
    wait_for(lambda: not os.path.exists(f"/proc/{pid}"))
    # The partial download the dead worker left is shown as resumable.
    assert snap["data_download_progress"]["phase"] == "interrupted", snap
    assert snap["data_download_progress"]["resume_on_next_start"] is True
    stale = background.stop(str(state_dir))
    assert stale["process_health"]["state"] == "stale" and stale["pid"] == pid


def test_stop_on_a_worker_that_never_started(state_dir):
    snap = background.stop(str(state_dir))
    assert snap["running"] is False and snap["pid"] is None
    assert snap["process_health"]["state"] == "not_running"
    # The directory was never made: the snapshot says so.
    assert snap["recent_errors"] == [f"the directory {os.path.realpath(state_dir)!r} does not exist: no "
                                     f"background worker was started there; the snapshot's \"algorithm\" "
                                     f"'genetic' is the one start() would run there, not a template that ran"]
    assert not (state_dir / "background.pid").exists()
    assert "stop" not in _names(state_dir)


def test_an_exited_child_nobody_waited_for_counts_as_exited(tmp_path):
    # The parent never waits: the child lingers as a zombie, which still
    # answers signal 0 but is an exited process.
    child = subprocess.Popen([sys.executable, "-c", "pass"])
    wait_for(lambda: open(f"/proc/{child.pid}/stat").read().rsplit(")", 1)[1].split()[0] == "Z")
    assert background._probe_process(child.pid) == "stale"
    assert not os.path.exists(f"/proc/{child.pid}"), "the zombie was not reaped"
    assert background._wait_for_process_exit(os.getpid(), 0.0) is False
    child.returncode = 0  # already reaped above


def test_a_live_foreign_process_is_never_signalled(state_dir, cleanup_workers):
    other = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(60)"])
    cleanup_workers.append(other.pid)
    ensure_private_dir(state_dir)  # the agent's own directory
    (state_dir / "background.pid").write_text(str(other.pid))
    assert background.status(str(state_dir))["process_health"]["state"] == "stale"
    stale = background.stop(str(state_dir))
    assert stale["process_health"]["state"] == "stale" and stale["pid"] == other.pid
    assert json.loads((state_dir / "status.json").read_text())["pid"] == other.pid
    assert other.poll() is None
    other.kill()
    other.wait()


@pytest.mark.parametrize("n_jobs, error, message", [
    ("x", TypeError, "n_jobs must be an integer, got str 'x'"),
    ("2", TypeError, "n_jobs must be an integer, got str '2'"),
    (2.5, TypeError, "n_jobs must be an integer, got float 2.5"),
    (True, TypeError, "n_jobs must be an integer, got bool True"),
    (-1, ValueError, "n_jobs must be >= 0, got -1: give the number of worker threads, a whole number "
                     "of 0 or more (a negative one does not mean one per core here: for that, give "
                     "os.cpu_count())"),
    (2 ** 70, ValueError, "n_jobs must be at most 4096, got 1180591620717411303424"),
])
def test_start_refuses_a_bad_job_count_in_the_caller(state_dir, n_jobs, error, message):
    with pytest.raises(error) as caught:
        background.start(str(state_dir), n_jobs=n_jobs)
    assert str(caught.value) == message
    # No worker was spawned to die of it, and nothing was made for one.
    assert not state_dir.exists()


START_SIGNATURE = ("start(data_dir=None, algorithm='genetic', n_jobs=None, server_url=None, "
                   "settings_path=None)")


@pytest.mark.parametrize("args, kwargs, fault", [
    ((), {"algo": "random_weighted"}, "start() got an unexpected keyword argument 'algo'"),
    ((), {"algo": "random_weighted", "njobs": 2},
     "start() got unexpected keyword arguments 'algo', 'njobs'"),
    (("genetic", 1, None, None, "extra"), {},
     "start() takes at most 5 positional arguments (6 given)"),
    (("genetic",), {"algorithm": "genetic"},
     "start() got multiple values for keyword argument 'algorithm'"),
])
def test_a_mistake_in_the_arguments_of_start_is_one_line_with_its_signature(
        state_dir, args, kwargs, fault):
    with pytest.raises(TypeError) as caught:
        background.start(str(state_dir), *args, **kwargs)
    assert str(caught.value) == f"{fault}; {START_SIGNATURE}"
    assert not state_dir.exists()


@pytest.mark.parametrize("kwargs, message", [
    ({"algorithm": 3}, "algorithm must be a template name or a template file path, got int 3"),
    ({"server_url": None, "n_jobs": "2"}, "n_jobs must be an integer, got str '2'"),
])
def test_a_wrong_value_of_a_keyword_of_start_keeps_its_own_message(state_dir, kwargs, message):
    with pytest.raises(TypeError) as caught:
        background.start(str(state_dir), **kwargs)
    assert str(caught.value) == message


def test_start_on_a_running_worker_asked_for_another_algorithm_says_it_was_not_started(
        state_dir, spawn_with, cleanup_workers):
    import warnings

    spawn_with("progress")
    first = background.start(str(state_dir))
    cleanup_workers.append(first["pid"])
    assert first["algorithm"] == "genetic"
    with pytest.warns(RuntimeWarning) as said:
        again = background.start(str(state_dir), algorithm="random_weighted")
    assert [str(w.message) for w in said] == [
        f"the background worker of {os.path.realpath(state_dir)} already runs 'genetic' "
        f"(pid {first['pid']}); 'random_weighted' was not started: stop that worker first "
        f"(background.stop) to run another algorithm"]
    # The running worker is what start() returns, as it is.
    assert again["pid"] == first["pid"] and again["algorithm"] == "genetic"
    assert _names(state_dir).count("start") == 1
    # Asked for the algorithm it runs, or for none, start() has nothing to say.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        for same in ({"algorithm": "genetic"}, {}):
            assert background.start(str(state_dir), **same)["pid"] == first["pid"]
    background.stop(str(state_dir))


def test_calls_on_a_directory_the_agent_did_not_make_keep_its_mode_and_status_writes_nothing(tmp_path):
    shared = tmp_path / "shared"
    shared.mkdir()
    shared.chmod(0o755)
    (shared / "notes.txt").write_text("theirs")
    before = sorted(p.name for p in shared.iterdir())
    snapshot = background.status(str(shared))
    assert snapshot["running"] is False
    assert sorted(p.name for p in shared.iterdir()) == before  # status only reads
    background.stop(str(shared))
    assert stat.S_IMODE(shared.stat().st_mode) == 0o755
    assert sorted(p.name for p in shared.iterdir()) == before  # nor does stop write there


def test_a_data_directory_the_agent_makes_is_owner_only_and_marked_as_its_own(tmp_path):
    from brindlecap._local_state_permissions import DATA_DIR_MARK

    made = tmp_path / "made" / "state"
    background._touch_state_files(background._paths(str(made)))
    assert stat.S_IMODE(made.stat().st_mode) == 0o700 and (made / DATA_DIR_MARK).is_file()
    # A directory of its own that was widened is narrowed again.
    made.chmod(0o755)
    background.stop(str(made))
    assert stat.S_IMODE(made.stat().st_mode) == 0o700


def _fifo(path):
    os.mkfifo(path)


def _socket(path):
    import socket

    # Bound by its name from inside its folder: a socket's address holds at
    # most 107 bytes, and the whole path under a long TMPDIR may not fit.
    sock = socket.socket(socket.AF_UNIX)
    here = os.getcwd()
    os.chdir(path.parent)
    try:
        sock.bind(path.name)
    finally:
        os.chdir(here)
    return sock


def _link_to_outside(path):
    outside = path.parent.parent / "outside.txt"
    outside.write_text("outside")
    path.symlink_to(outside)


def _link_to_dev_null(path):
    path.symlink_to("/dev/null")


@pytest.mark.parametrize("make", [_fifo, _socket, _link_to_outside, _link_to_dev_null])
@pytest.mark.parametrize("name", ["status.json", "events.jsonl"])
def test_state_files_are_written_only_over_regular_files(tmp_path, make, name):
    from brindlecap._local_state_permissions import PrivatePathError

    state = tmp_path / "state"
    background._touch_state_files(background._paths(str(state)))  # the agent's own directory
    target = state / name
    target.unlink(missing_ok=True)
    keep = make(target)
    kind = os.lstat(target).st_mode
    with pytest.raises(PrivatePathError, match=re.escape(repr(str(target)))):
        for _ in range(2):  # the first stop may find nothing to write over
            background.stop(str(state))
            background._append_event(background._paths(str(state)), "probe")
    assert os.lstat(target).st_mode == kind
    background.status(str(state))  # reads nothing it may not, and never waits on a FIFO
    if keep is not None:
        keep.close()


def test_the_worker_is_the_one_searching_agent_of_its_directory(state_dir, spawn_with,
                                                                cleanup_workers):
    from brindlecap._data_dir_lock import DataDirectoryInUseError, hold_data_directory

    spawn_with("progress")
    pid = background.start(str(state_dir))["pid"]
    cleanup_workers.append(pid)
    wait_for(lambda: "search_start" in _names(state_dir))
    with pytest.raises(DataDirectoryInUseError, match=f"pid {pid}") as refused:
        hold_data_directory(state_dir)
    assert refused.value.data_dir == os.path.realpath(state_dir)
    # Killed, the worker leaves the directory free: the kernel drops its lock.
    os.kill(pid, signal.SIGKILL)
    wait_for(lambda: not os.path.exists(f"/proc/{pid}"))
    hold = hold_data_directory(state_dir)
    try:
        # A worker started while another process searches there ends at once,
        # and start() answers with the error naming that process.
        snap = background.start(str(state_dir))
        cleanup_workers.append(snap["pid"])
        assert snap["running"] is False
        assert any(f"pid {os.getpid()}" in e and "DataDirectoryInUseError" in e
                   for e in snap["recent_errors"]), snap["recent_errors"]
        names = _names(state_dir)
        assert "search_start" not in names[len(names) - names[::-1].index("start"):]
    finally:
        hold.release()
