"""What the background calls meet in a directory that is not all the
agent's: a user's files under the agent's names, FIFOs, links, a second name
for the lock file, state files that hold no JSON object, and a template the
worker could never run."""

import json
import os
import stat
import subprocess
import sys
import warnings

import pytest

import brindlecap.background as background
from brindlecap._data_dir_lock import AGENT_LOCK_FILE, hold_data_directory
from brindlecap._local_state_permissions import DATA_DIR_MARK, ensure_private_dir
from wait_support import DEADLINE  # noqa: E402


def _listing(root):
    """Every path under `root` with its kind and content, links not followed."""
    out = {}
    for path in sorted(root.rglob("*")):
        st = os.lstat(path)
        content = path.read_bytes() if stat.S_ISREG(st.st_mode) else os.readlink(path) if stat.S_ISLNK(st.st_mode) else None
        out[str(path.relative_to(root))] = (stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode), content)
    return out


def _regular_pid(path):
    path.write_text("4194000")  # a pid no process has


def _fifo(path):
    os.mkfifo(path)


def _link(path):
    target = path.parent / "theirs.txt"
    target.write_text("keep me")
    path.symlink_to(target)


@pytest.mark.parametrize("make", [_regular_pid, _fifo, _link], ids=["file", "fifo", "link"])
def test_stop_changes_nothing_in_a_directory_the_agent_did_not_make(tmp_path, make):
    users = tmp_path / "users"
    users.mkdir()
    make(users / "background.pid")
    (users / "notes.txt").write_text("theirs")
    before = _listing(users)
    snap = background.stop(str(users))
    assert snap["running"] is False
    assert _listing(users) == before


def test_stop_on_a_path_that_does_not_exist_makes_nothing(tmp_path):
    missing = tmp_path / "not" / "there"
    snap = background.stop(str(missing))
    assert snap["running"] is False and snap["process_health"]["state"] == "not_running"
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("make", [_fifo, _link], ids=["fifo", "link"])
def test_stop_in_the_agents_directory_removes_only_a_pid_file_of_its_own(tmp_path, make):
    state = ensure_private_dir(tmp_path / "state")
    pid_file = state / "background.pid"
    make(pid_file)
    kind = os.lstat(pid_file).st_mode
    background.stop(str(state))
    assert os.lstat(pid_file).st_mode == kind
    # A pid file of its own is removed as before.
    pid_file.unlink()
    pid_file.write_text("4194000")
    assert background.stop(str(state))["process_health"]["state"] == "stale"
    assert not pid_file.exists()


def _agent_dir(tmp_path):
    directory = ensure_private_dir(tmp_path / "agent")
    assert (directory / DATA_DIR_MARK).exists()
    return directory


def test_a_lock_file_with_a_second_name_elsewhere_is_refused_and_left_alone(tmp_path):
    directory = _agent_dir(tmp_path)
    outside = tmp_path / "precious.txt"
    outside.write_text("the user's own text, longer than any pid\n")
    os.link(outside, directory / AGENT_LOCK_FILE)
    with pytest.raises(PermissionError, match="has 2 links"):
        hold_data_directory(directory)
    assert outside.read_text() == "the user's own text, longer than any pid\n"


@pytest.mark.parametrize("make, what", [
    (lambda p: p.symlink_to(p.parent / "elsewhere"), "it is a symbolic link"),
    (lambda p: p.symlink_to(p), "it is a symbolic link"),
    (lambda p: p.mkdir(), "it is a directory"),
    (os.mkfifo, "not a regular file"),
], ids=["link", "link-loop", "directory", "fifo"])
def test_a_lock_file_that_is_no_file_of_ours_is_named(tmp_path, make, what):
    directory = _agent_dir(tmp_path)
    lock = directory / AGENT_LOCK_FILE
    make(lock)
    with pytest.raises(PermissionError) as caught:
        hold_data_directory(directory)
    assert str(caught.value) == f"refusing {str(lock)!r}: {what}"


@pytest.mark.skipif(not hasattr(os, "chown") or os.geteuid() != 0,
                    reason="making a file of another user takes root")
def test_a_lock_file_of_another_user_is_refused(tmp_path):
    directory = _agent_dir(tmp_path)
    lock = directory / AGENT_LOCK_FILE
    lock.write_text("")
    os.chown(lock, 65534, 65534)
    with pytest.raises(PermissionError, match="owned by another user"):
        hold_data_directory(directory)
    assert lock.read_text() == ""


def test_the_lock_file_is_written_over_and_never_truncated(tmp_path):
    directory = _agent_dir(tmp_path)
    lock = directory / AGENT_LOCK_FILE
    earlier = "4194303999 left by an earlier holder\n"
    lock.write_text(earlier)
    hold = hold_data_directory(directory)
    try:
        assert lock.stat().st_size == len(earlier)
        # Another process is told who holds it: this one, not the digits
        # that were there before.
        other = subprocess.run(
            [sys.executable, "-c", "from brindlecap._data_dir_lock import hold_data_directory as h\n"
             "try:\n    h(%r)\nexcept Exception as e:\n    print(e.holder_pid)" % str(directory)],
            capture_output=True, text=True, timeout=DEADLINE)
        assert other.stdout.strip() == str(os.getpid()), other.stderr
    finally:
        hold.release()


_STATUS_IN_CHILD = (
    "import sys, brindlecap.background as b\n"
    "from brindlecap._local_state_permissions import PrivatePathError\n"
    "snap = b.status(sys.argv[1])\n"
    "try:\n"
    "    b.stop(sys.argv[1])\n"
    "except PrivatePathError as e:\n"
    "    print(e)\n"
    "print(snap['running'])\n")


@pytest.mark.parametrize("name", ["worker.log", "tracking.db", "status.json", "heartbeat.json",
                                  "last-evaluation-attempt.json", "sync-progress.json",
                                  "manifest.json", "background.pid"])
def test_status_and_stop_never_wait_on_a_fifo(tmp_path, name):
    state = ensure_private_dir(tmp_path / "state")
    os.mkfifo(state / name)
    # In a child of its own, so that a reader that blocks fails the test
    # instead of hanging the run.
    done = subprocess.run([sys.executable, "-c", _STATUS_IN_CHILD, str(state)],
                          capture_output=True, text=True, timeout=DEADLINE)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[-1] == "False"
    # stop() writes its snapshot only over a regular file, and says so.
    assert lines[:-1] == ([f"refusing {str(state / name)!r}: not a regular file"]
                          if name == "status.json" else [])
    assert stat.S_ISFIFO(os.lstat(state / name).st_mode)


@pytest.mark.parametrize("text", ["99999999999999999999", "[1, 2]", '"running"', "null"])
@pytest.mark.parametrize("name", ["status.json", "heartbeat.json", "last-evaluation-attempt.json"])
def test_a_state_file_that_holds_no_object_is_read_as_empty_and_named(tmp_path, name, text):
    state = ensure_private_dir(tmp_path / "state")
    (state / name).write_text(text)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        snap = background.status(str(state))
        stopped = background.stop(str(state))
    assert snap["running"] is False and stopped["process_health"]["state"] == "not_running"
    named = [str(w.message) for w in caught if issubclass(w.category, RuntimeWarning)]
    assert named and all(repr(str(state / name)) in m for m in named), named
    assert "holds no JSON object" in named[0]
    if name == "status.json":  # stop wrote its snapshot over it
        assert json.loads((state / name).read_text())["running"] is False


@pytest.mark.parametrize("given", ["my_template.py", "templates/my_template.py"])
def test_start_on_a_relative_template_file_not_there_says_where_it_looked(tmp_path, monkeypatch,
                                                                         given):
    # The template is saved in one folder, start() called from another.
    (tmp_path / "work").mkdir()
    (tmp_path / "work" / "my_template.py").write_text("def template(ctx):\n    yield 1\n")
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    monkeypatch.chdir(elsewhere)
    state = tmp_path / "state"
    with pytest.raises(ValueError) as caught:
        background.start(str(state), algorithm=given)
    assert str(caught.value) == (
        f"algorithm names the template file {given!r}, which is not a file: a relative path is read "
        f"from the current directory, so it looked for {str(elsewhere / given)!r}; a full path is "
        "safest")
    assert not state.exists()


def _a_template(ctx):
    yield {"type": "feature", "node": "alpha_a", "children": []}


@pytest.mark.parametrize("algorithm, error, message", [
    ("", ValueError, "algorithm must name a template of the package (genetic, random_weighted) or a "
                     "template file ending in .py, got ''"),
    ("search", ValueError, "algorithm must name a template of the package (genetic, random_weighted) "
                           "or a template file ending in .py, got 'search'"),
    ("{tmp}/notes.txt", ValueError, "or a template file ending in .py, got '{tmp}/notes.txt'"),
    ("{tmp}/missing.py", ValueError, "algorithm names the template file '{tmp}/missing.py', which is "
                                     "not a file"),
    ("{tmp}/folder.py", ValueError, "algorithm names the template file '{tmp}/folder.py', which is "
                                    "not a file"),
    (5, TypeError, "algorithm must be a template name or a template file path, got int 5"),
    (None, TypeError, "algorithm must be a template name or a template file path, got NoneType None"),
    # The template function itself, as search() takes it.
    (_a_template, TypeError, "template file path, got function <function _a_template at "),
    (_a_template, TypeError, ">: the background worker runs in a process of its own, which cannot be "
                             "handed a function: save it in a file that defines it under the name "
                             "template and pass the file's full path "
                             "(algorithm=\"/path/to/my_template.py\"), or run it in this process with "
                             "search(template)"),
])
def test_start_refuses_a_template_the_worker_could_not_run(tmp_path, algorithm, error, message):
    (tmp_path / "notes.txt").write_text("def template(ctx):\n    yield 1\n")
    (tmp_path / "folder.py").mkdir()
    state = tmp_path / "state"
    if isinstance(algorithm, str):
        algorithm = algorithm.format(tmp=tmp_path)
    with pytest.raises(error) as caught:
        background.start(str(state), algorithm=algorithm)
    assert message.format(tmp=tmp_path) in str(caught.value)
    # Refused in the call: no worker was spawned, nothing was made for one.
    assert not state.exists()
