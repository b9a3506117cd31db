"""Which worker stop() ends, and where it cleans up after one: only the
worker of its own state directory, told by the exact command line; and in a
folder of the user's that start() wrote its worker state into as well as in
one the agent made; a state file nested too deeply to parse reads as empty."""

import json
import os
import subprocess
import sys
import warnings

import pytest

import brindlecap.background as background
from brindlecap._local_state_permissions import ensure_private_dir

from .conftest import wait_for


def _alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    try:
        with open(f"/proc/{pid}/stat") as fh:
            return fh.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (FileNotFoundError, ProcessLookupError):
        # Reaped since the signal.
        return False


@pytest.fixture
def bystander(cleanup_workers):
    """A process of another program whose arguments hold every word of the
    worker's command line (the package name, the subcommand, a directory)."""
    procs = []

    def make(directory):
        proc = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(120)  # brindlecap",
                                 "_worker", "--data-dir", str(directory) + "2", str(directory)])
        procs.append(proc)
        cleanup_workers.append(proc.pid)
        return proc

    yield make
    for proc in procs:
        proc.kill()
        proc.wait()


def test_stop_ends_no_worker_of_another_directory_nor_a_process_that_names_it(
        tmp_path, spawn_with, cleanup_workers, bystander):
    spawn_with("progress")
    mine = ensure_private_dir(tmp_path / "A")
    # A second agent whose directory's path begins with the first's.
    other = tmp_path / "A2"
    started = background.start(str(other), n_jobs=1)
    cleanup_workers.append(started["pid"])
    wait_for(lambda: background.status(str(other))["running"])

    for victim in (started["pid"], bystander(mine).pid):
        # A pid file of A naming that process (a reused pid, a copied file).
        (mine / "background.pid").write_text(str(victim))
        snap = background.stop(str(mine))
        assert snap["process_health"]["state"] == "stale" and snap["running"] is False
        assert _alive(victim), victim
    assert background.status(str(other))["running"] is True
    assert background.stop(str(other))["process_health"]["state"] == "stopped"


def test_stop_after_start_in_a_folder_of_the_users_cleans_up_after_its_worker(
        tmp_path, spawn_with, cleanup_workers):
    spawn_with("progress")
    folder = tmp_path / "theirs"
    folder.mkdir()
    (folder / "notes.txt").write_text("the user's")
    started = background.start(str(folder), n_jobs=1)
    cleanup_workers.append(started["pid"])
    wait_for(lambda: background.status(str(folder))["running"])
    stopped = background.stop(str(folder))
    assert stopped["process_health"]["state"] == "stopped" and stopped["running"] is False
    assert not (folder / "background.pid").exists()
    on_disk = json.loads((folder / "status.json").read_text())
    assert on_disk["running"] is False and on_disk["process_health"]["state"] == "stopped"
    # A worker that died on its own: its pid file is still cleaned up.
    again = background.start(str(folder), n_jobs=1)
    cleanup_workers.append(again["pid"])
    wait_for(lambda: background.status(str(folder))["running"])
    os.kill(again["pid"], 9)
    wait_for(lambda: not _alive(again["pid"]))
    assert background.stop(str(folder))["process_health"]["state"] == "stale"
    assert not (folder / "background.pid").exists()
    assert (folder / "notes.txt").read_text() == "the user's"


DEEP = "[" * 100000 + "]" * 100000


@pytest.mark.parametrize("call", ["status", "stop"])
def test_a_state_file_nested_too_deeply_reads_as_empty_with_a_warning_naming_it(tmp_path, call):
    state = ensure_private_dir(tmp_path / "state")
    (state / "status.json").write_text(DEEP)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        snap = getattr(background, call)(str(state))
    assert snap["running"] is False
    texts = [str(w.message) for w in caught]
    assert any(str(state / "status.json") in t and "too deeply" in t for t in texts), texts


def test_the_search_modules_stop_leaves_a_worker_started_here_running_and_says_how_to_stop_it(
        tmp_path, spawn_with, cleanup_workers):
    from brindlecap import search_templates

    spawn_with("progress")
    folder = tmp_path / "agent"
    started = background.start(str(folder), n_jobs=1)
    cleanup_workers.append(started["pid"])
    wait_for(lambda: background.status(str(folder))["running"])
    dir_text = str(background._state_dir(str(folder)))
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        search_templates.stop()
    said = [str(w.message) for w in seen if "background" in str(w.message)]
    assert said == [
        "search_templates.stop() stops the searches of this process; the background worker of "
        f"{dir_text!r} (pid {started['pid']}), which background.start() started, runs its search "
        f"in a process of its own and runs on: background.stop({dir_text!r}) stops it"]
    assert _alive(started["pid"])
    # The call it names ends the worker, and a stop() after it says nothing.
    assert background.stop(dir_text)["process_health"]["state"] == "stopped"
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        search_templates.stop()
    assert not [w for w in seen if "background" in str(w.message)]
