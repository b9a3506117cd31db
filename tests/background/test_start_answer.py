"""What start(), status() and stop() answer a user who made a mistake: a
worker that fails as it starts is answered with its failure by start()
itself, not as running; a data directory where no worker was ever started
(a mistyped one, say) is named so, not only "not_running". Real detached
workers throughout: stand-ins for onboarding and the search where only the
worker's own steps matter, the real package against the loopback platform
where the failure is the package's."""

import os
import sys
import textwrap
import time
from pathlib import Path

import pytest

import brindlecap.background as background

ROOT = Path(__file__).resolve().parents[2]
if str(ROOT) not in sys.path:
    sys.path.insert(0, str(ROOT))

from devtools.platform.testing import DEFAULT_INVITE_CODE  # noqa: E402
from wait_support import DEADLINE  # noqa: E402
from tests.platform.conftest import era_root, platform  # noqa: E402,F401

from .conftest import event_names as _names, events, process_ended as _ended, wait_for  # noqa: E402,F401

# Its background workers are processes of their own, each running a search
# (some 165 MB).
pytestmark = pytest.mark.search_processes


# Where no worker ran, the snapshot's "algorithm" is the default, and said to be.
NO_TEMPLATE_RAN = ("; the snapshot's \"algorithm\" 'genetic' is the one start() would run there, not a "
                   "template that ran")


def _spawned(state_dir):
    [started] = [e for e in events(state_dir) if e["event"] == "start"]
    return started["pid"]


# ------------------------------------------------------------------ status, stop


def test_status_and_stop_on_a_directory_that_does_not_exist_say_so(tmp_path):
    tmp_path = Path(os.path.realpath(tmp_path))
    mistyped = tmp_path / "agentt"
    note = (f"the directory {str(mistyped)!r} does not exist: no background worker was "
            f"started there{NO_TEMPLATE_RAN}")
    for call in (background.status, background.stop):
        snap = call(str(mistyped))
        # The snapshot's keys and states as they were before the note.
        assert snap["running"] is False and snap["pid"] is None
        assert snap["process_health"] == {"state": "not_running", "heartbeat_age_seconds": None}
        assert snap["recent_errors"] == [note], call
    # Nothing was made for the answer.
    assert not mistyped.exists()


def test_a_relative_path_that_leads_nowhere_says_where_it_was_read_from(tmp_path, monkeypatch):
    # A worker started in another folder's "agent" runs on; from here the
    # path names nothing.
    tmp_path = Path(os.path.realpath(tmp_path))
    monkeypatch.chdir(tmp_path)
    note = (f"the directory {str(tmp_path / 'agent')!r} does not exist: no background worker was "
            f"started there{NO_TEMPLATE_RAN}; 'agent' is a relative path, read from the current "
            f"directory {str(tmp_path)!r}: give the full path of the data directory the worker "
            "was started in")
    for call in (background.status, background.stop):
        assert call("agent")["recent_errors"] == [note], call
    assert not (tmp_path / "agent").exists()


def test_status_and_stop_on_a_directory_where_no_worker_was_started_say_so(tmp_path):
    from brindlecap._local_state_permissions import ensure_private_dir

    tmp_path = Path(os.path.realpath(tmp_path))
    note = f"no background worker has been started in {str(tmp_path)!r}{NO_TEMPLATE_RAN}"
    assert background.status(str(tmp_path))["recent_errors"] == [note]
    assert background.stop(str(tmp_path))["recent_errors"] == [note]
    # The agent's own directory (a search ran there in its own process, say):
    # stop() records its snapshot, and the note is said once, not piled up.
    agent = tmp_path / "agent"
    ensure_private_dir(agent)
    note = f"no background worker has been started in {str(agent)!r}{NO_TEMPLATE_RAN}"
    for _ in range(3):
        assert background.stop(str(agent))["recent_errors"] == [note]
        assert background.status(str(agent))["recent_errors"] == [note]
    # A file where a directory was meant.
    a_file = tmp_path / "notes.txt"
    a_file.write_text("x")
    assert background.status(str(a_file))["recent_errors"] == [
        f"{str(a_file)!r} is not a directory: no background worker was started there{NO_TEMPLATE_RAN}"]


def test_a_directory_whose_worker_has_ended_gets_no_such_note(state_dir, spawn_with,
                                                                cleanup_workers):
    spawn_with("progress")
    first = background.start(str(state_dir))
    cleanup_workers.append(first["pid"])
    assert first["recent_errors"] == []
    stopped = background.stop(str(state_dir))
    assert stopped["process_health"]["state"] == "stopped" and stopped["recent_errors"] == []
    after = background.status(str(state_dir))
    assert after["process_health"]["state"] == "not_running" and after["recent_errors"] == []


# ------------------------------------------------------------------ start, stand-ins


def test_start_answers_once_the_worker_has_started_its_search(state_dir, spawn_with,
                                                              cleanup_workers):
    spawn_with("progress")
    first = background.start(str(state_dir))
    cleanup_workers.append(first["pid"])
    # The answer comes after the worker's search started, and says so.
    assert "search_start" in _names(state_dir)
    assert first["running"] is True and first["process_health"]["state"] == "running"
    assert first["pid"] == _spawned(state_dir)
    assert set(first) >= {"pid", "running", "process_health", "data_download_progress",
                          "recent_errors", "algorithm_state", "algorithm", "paths"}
    background.stop(str(state_dir))


def test_a_worker_still_starting_when_the_wait_is_up_is_answered_as_running(
        state_dir, spawn_with, cleanup_workers, monkeypatch):
    spawn_with("slow-register")
    monkeypatch.setenv("BRINDLECAP_START_WAIT_SECONDS", "1.5")
    started = time.monotonic()
    first = background.start(str(state_dir))
    took = time.monotonic() - started
    cleanup_workers.append(first["pid"])
    # The 1.5 s asked for, not the default wait (30 s), with what a busy
    # machine adds to it.
    assert 1.5 <= took < 25, took
    assert first["running"] is True and first["process_health"]["state"] == "running"
    assert "search_start" not in _names(state_dir)


def test_ctrl_c_while_start_waits_says_the_worker_it_started_goes_on_and_how_to_stop_it(
        state_dir, spawn_with, cleanup_workers):
    import _thread
    import threading

    spawn_with("slow-register")

    def interrupt_once_spawned():
        # As a terminal's Ctrl-C reaches the caller: once the worker is
        # spawned and start() waits for its search.
        wait_for(lambda: "start" in _names(state_dir))
        _thread.interrupt_main()

    threading.Thread(target=interrupt_once_spawned, daemon=True).start()
    with pytest.raises(KeyboardInterrupt) as caught:
        background.start(str(state_dir))
    pid = _spawned(state_dir)
    cleanup_workers.append(pid)
    shown = str(state_dir)
    assert caught.value.__notes__ == [
        f"start() was interrupted while it waited for the background worker it started (pid "
        f"{pid}) of {shown!r}, which goes on: background.status({shown!r}) tells how it stands, "
        f"and background.stop({shown!r}) stops it"]
    # What it says holds: the worker runs on (its stand-in registration
    # takes a minute, which stop() would wait out; the test ends it by pid).
    assert background.status(shown)["running"] is True


def test_a_start_wait_of_zero_answers_as_the_worker_is_spawned(state_dir, spawn_with,
                                                               cleanup_workers, monkeypatch):
    spawn_with("slow-register")
    monkeypatch.setenv("BRINDLECAP_START_WAIT_SECONDS", "0")
    started = time.monotonic()
    first = background.start(str(state_dir))
    cleanup_workers.append(first["pid"])
    assert time.monotonic() - started < 5
    assert first["running"] is True and "search_start" not in _names(state_dir)


@pytest.mark.parametrize("value", ["soon", "", "-1", "nan", "inf"])
def test_an_unusable_start_wait_is_refused_before_anything_is_spawned(state_dir, monkeypatch,
                                                                      value):
    monkeypatch.setenv("BRINDLECAP_START_WAIT_SECONDS", value)
    with pytest.raises(ValueError) as caught:
        background.start(str(state_dir))
    assert str(caught.value) == (
        "BRINDLECAP_START_WAIT_SECONDS must be a number of seconds of 0 or more (how long "
        f"background.start waits for the worker to start its search), got {value!r}")
    assert not state_dir.exists()


def test_a_worker_that_ends_without_a_word_is_answered_with_its_end(state_dir, spawn_with,
                                                                    cleanup_workers):
    spawn_with("exit-at-register")
    answer = background.start(str(state_dir))
    pid = _spawned(state_dir)
    cleanup_workers.append(pid)
    assert answer["running"] is False and answer["pid"] == pid
    assert answer["process_health"]["state"] == "stale"
    assert answer["recent_errors"] == [
        f"the background worker (pid {pid}) ended as it started without recording an error; "
        f"its output is in {os.path.realpath(state_dir / 'worker.log')!r}"]


def _start_where_a_search_of_this_process_runs(state_dir, cleanup_workers):
    """start()'s answer and the worker's pid, the directory held by a search
    of this process meanwhile."""
    from brindlecap._data_dir_lock import hold_data_directory
    from brindlecap._local_state_permissions import ensure_private_dir

    ensure_private_dir(state_dir)
    hold = hold_data_directory(state_dir)
    try:
        answer = background.start(str(state_dir))
        pid = _spawned(state_dir)
        cleanup_workers.append(pid)
    finally:
        hold.release()
    return answer, pid


def test_a_worker_that_finds_its_directory_in_use_is_answered_with_that(state_dir, spawn_with,
                                                                        cleanup_workers):
    spawn_with("progress")
    answer, pid = _start_where_a_search_of_this_process_runs(state_dir, cleanup_workers)
    assert answer["running"] is False and answer["pid"] == pid
    assert answer["process_health"]["state"] == "stopped"
    [error] = answer["recent_errors"]
    assert error.startswith("DataDirectoryInUseError: ") and f"pid {os.getpid()}" in error, error
    assert "search_start" not in _names(state_dir)
    wait_for(lambda: _ended(pid))


def _wrote_its_end(paths):
    try:
        return "DataDirectoryInUseError" in Path(paths["status_json_file"]).read_text()
    except FileNotFoundError:
        return False


def _waits_for_the_lock(paths, pid):
    """`pid` waits to take the state directory's background.lock."""
    inode = os.stat(Path(paths["pid_file"]).parent / "background.lock").st_ino
    with open("/proc/locks") as fh:
        # A waiter's line: "N: -> FLOCK  ADVISORY  WRITE <pid> <major>:<minor>:<inode> 0 EOF".
        waiters = [line.split()[5:7] for line in fh if line.split()[1:2] == ["->"]]
    return any(who == str(pid) and where.endswith(f":{inode}") for who, where in waiters)


def test_a_worker_that_fails_before_its_start_has_written_its_records_keeps_its_failure(
        state_dir, spawn_with, cleanup_workers, monkeypatch):
    # The starting process held between its spawn and its first records of
    # the worker (its pid file, "running" status) until the worker has
    # failed and has written its end, or waits to: what start() answers and
    # what stays is the worker's end with its error, not the start's records
    # written over it.
    spawn_with("progress")
    write_pid = background._write_pid

    def held(paths, pid):
        wait_for(lambda: "worker_error" in _names(state_dir))
        wait_for(lambda: _wrote_its_end(paths) or _waits_for_the_lock(paths, pid))
        write_pid(paths, pid)

    monkeypatch.setattr(background, "_write_pid", held)
    answer, pid = _start_where_a_search_of_this_process_runs(state_dir, cleanup_workers)
    [error] = answer["recent_errors"]
    assert answer["running"] is False and error.startswith("DataDirectoryInUseError: "), answer
    wait_for(lambda: _ended(pid))
    after = background.status(str(state_dir))
    assert after["running"] is False and after["recent_errors"] == [error], after
    assert not Path(background._paths(str(state_dir))["pid_file"]).exists()


# ------------------------------------------------------------------ start, the package


@pytest.fixture
def agent(monkeypatch, tmp_path):
    """A worker of the real package: the invite code for its first
    registration, its tracking store in its state directory, a working
    directory of its own, and a wait long enough for a busy machine's
    registration and sync (the failure, not the bound, ends it)."""
    monkeypatch.setenv("BRINDLECAP_INVITE_CODE", DEFAULT_INVITE_CODE)
    monkeypatch.delenv("BRINDLECAP_DB_URL", raising=False)
    monkeypatch.setenv("BRINDLECAP_START_WAIT_SECONDS", "120")
    monkeypatch.chdir(tmp_path)
    return tmp_path


PLAIN = "template = 3\n"
FORBIDDEN = "import os\n\ndef template(ctx):\n    yield 'x'\n"


def _case(case, tmp, platform_url, monkeypatch):
    """The arguments of start() for each mistake, and what the error says."""
    if case == "template file without a template":
        (tmp / "plain.py").write_text(PLAIN)
        return ({"algorithm": str(tmp / "plain.py")},
                "ValueError: ", "defines no callable named 'template'")
    if case == "template file the sandbox refuses":
        (tmp / "forbidden.py").write_text(FORBIDDEN)
        return ({"algorithm": str(tmp / "forbidden.py")},
                "TemplateSandboxViolation: forbidden import os access from search template", "")
    if case == "settings file that does not exist":
        return ({"settings_path": str(tmp / "missing.yaml")},
                "FileNotFoundError: ", "missing.yaml")
    if case == "settings naming no template":
        (tmp / "search.yaml").write_text("search:\n  default_algorithm: no_such_template\n")
        return ({"settings_path": str(tmp / "search.yaml")},
                "ValueError: ", "unknown search template 'no_such_template'")
    if case == "the platform's address with a wrong path":
        wrong = platform_url + "/api"
        return ({"server_url": wrong},
                f"PlatformMismatchError: The address {wrong!r} does not answer as the "
                f"Brindlecap platform: POST /api/auth/register answered HTTP 401",
                "Check server_url: it must be the platform's base address.")
    raise AssertionError(case)


@pytest.mark.parametrize("case", [
    "template file without a template",
    "template file the sandbox refuses",
    "settings file that does not exist",
    "settings naming no template",
    "the platform's address with a wrong path",
])
def test_a_worker_that_fails_as_it_starts_is_answered_with_its_failure(
        agent, platform, state_dir, cleanup_workers, monkeypatch, case):
    kwargs, begins, contains = _case(case, agent, platform.url, monkeypatch)
    kwargs.setdefault("server_url", platform.url)
    kwargs.setdefault("n_jobs", 1)
    # start() waits far longer than any busy machine takes to meet the
    # failure: it answers at the failure, before its wait ends.
    monkeypatch.setenv("BRINDLECAP_START_WAIT_SECONDS", str(DEADLINE))
    started = time.monotonic()
    answer = background.start(str(state_dir), **kwargs)
    took = time.monotonic() - started
    pid = _spawned(state_dir)
    cleanup_workers.append(pid)
    # The failure is start()'s own answer, in the snapshot's keys: not
    # running, the worker's pid, its error last among its recent errors.
    assert answer["running"] is False and answer["pid"] == pid, answer
    assert answer["process_health"]["state"] == "stopped"
    error = answer["recent_errors"][-1]
    assert error.startswith(begins) and contains in error, error
    # Answered at the failure, not at the end of the wait.
    assert took < DEADLINE, took
    # The worker has ended, its own records agreeing with the answer.
    wait_for(lambda: _ended(pid))
    failure = [e["error"] for e in events(state_dir) if e["event"] == "worker_error"]
    assert failure == [error]
    assert "search_start" not in _names(state_dir)
    later = background.status(str(state_dir))
    assert later["running"] is False and later["recent_errors"][-1] == error
    # Nothing was kept for a wallet no platform took.
    if case == "the platform's address with a wrong path":
        assert not (state_dir / "wallet.key").exists()


def _tree(root):
    return sorted(str(p.relative_to(root)) for p in root.rglob("*"))


@pytest.mark.parametrize("folder, said", [
    ("project", "(it holds no wallet.key: register() has not run there)"),
    ("agnet", "(there is no such folder)"),
], ids=["a-folder-of-the-users", "no-such-folder"])
def test_start_in_a_folder_never_registered_without_an_invite_code_says_so_and_makes_nothing(
        agent, platform, monkeypatch, folder, said):
    monkeypatch.delenv("BRINDLECAP_INVITE_CODE")
    (agent / "project").mkdir()
    (agent / "project" / "notes.txt").write_text("mine")
    before = _tree(agent)
    where = os.path.realpath(agent / folder)
    answer = background.start(where, server_url=platform.url, n_jobs=1)
    assert answer["running"] is False and answer["pid"] is None, answer
    assert answer["recent_errors"][-1] == (
        f"start() refused: {where!r} is no data directory {said}, and a first registration needs an "
        f"invite code: call register(invite_code=..., data_dir={where!r}) first, or set "
        f"BRINDLECAP_INVITE_CODE for the worker to register; nothing was made there")
    assert _tree(agent) == before


def test_a_worker_of_the_package_is_answered_once_its_search_has_started(
        agent, platform, state_dir, cleanup_workers):
    template = agent / "endless.py"
    template.write_text(textwrap.dedent("""\
        def template(ctx):
            while True:
                yield {"type": "rotation", "node": "latitudinal_rank_688068",
                       "children": [{"type": "feature", "node": "noise", "children": []}]}
    """))
    first = background.start(str(state_dir), algorithm=str(template), n_jobs=1,
                             server_url=platform.url)
    cleanup_workers.append(first["pid"])
    names = _names(state_dir)
    assert names.index("register") < names.index("search_start")
    assert first["running"] is True and first["recent_errors"] == []
    # Registered and synced by then: the data is there.
    assert first["data_download_progress"]["phase"] == "ready", first["data_download_progress"]
    assert background.stop(str(state_dir))["process_health"]["state"] == "stopped"
