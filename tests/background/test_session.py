"""The agent session of the demo command, on the tiny era, in both flavours:
a fresh agent process and the background worker."""

import copy
import json
import os
import re
import signal
import stat
import subprocess
import sys
import time
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
if str(ROOT) not in sys.path:
    sys.path.insert(0, str(ROOT))

from brindlecap._local_state_permissions import DATA_DIR_MARK  # noqa: E402
from devtools import session  # noqa: E402
from child_support import interrupt_when, interruptible  # noqa: E402
from tests.platform.conftest import era_root  # noqa: E402,F401
from wait_support import DEADLINE  # noqa: E402

pytestmark = pytest.mark.search_processes

# A whole session's deadlines: its search's (the session's own --timeout, so
# that a session on a busy machine is not cut short) and the run's, which
# takes in the registration before the search and the stop after it.
SEARCH_SECONDS = f"{DEADLINE:g}"
SESSION_SECONDS = 2 * DEADLINE


@pytest.mark.many_children
@pytest.mark.parametrize("flavour", [[], ["--background"]], ids=["agent-process", "background-worker"])
def test_the_tiny_session_matches_its_golden_file(era_root, tmp_path, flavour):
    env = dict(os.environ, PYTHONPATH=str(ROOT))
    env.pop("BRINDLECAP_INVITE_CODE", None)
    data_dir = tmp_path / "new" / "agent"
    done = subprocess.run(
        [sys.executable, "-m", "devtools.session", "--profile", "tiny", "--root", str(era_root),
         "--data-dir", str(data_dir), "--timeout", SEARCH_SECONDS, *flavour],
        cwd=tmp_path, env=env, capture_output=True, text=True, timeout=SESSION_SECONDS)
    out = done.stdout
    assert done.returncode == 0, out + done.stderr
    assert "outcome matches session_golden/tiny.json" in out
    rows = {line.split()[0]: line.split()[1:] for line in out.splitlines()
            if line.startswith("rank(")}
    assert rows["rank(alpha_a)"][0] == "passed" and rows["rank(alpha_a)"][-1] == "signal_found"
    assert rows["rank(ret_1)"][:3][0::2] == ["rejected", "correlation_exceeded"]
    # One submission per passing candidate, although the platform lost the
    # first answer: the retry was recognised by its idempotency key.
    assert "platform: 2 submissions (signal_found 2)" in out and "faults left 0" in out
    # The platform child is gone; the agent's data directory stays where asked.
    pid = int(re.search(r"platform: http://127\.0\.0\.1:\d+ \(pid (\d+)\)", out).group(1))
    assert not os.path.exists(f"/proc/{pid}")
    assert (data_dir / "tracking.db").exists() and (data_dir / "wallet.key").exists()
    # Made by the session (with its parent) as the package makes a data
    # directory: owner-only and marked as the agent's.
    assert stat.S_IMODE(data_dir.stat().st_mode) == 0o700 and (data_dir / DATA_DIR_MARK).is_file()


@pytest.mark.many_children
@pytest.mark.parametrize("flavour", [[], ["--background"]], ids=["agent-process", "background-worker"])
def test_the_session_runs_the_package_template_and_shows_what_it_found(era_root, tmp_path, flavour):
    env = dict(os.environ, PYTHONPATH=str(ROOT))
    env.pop("BRINDLECAP_INVITE_CODE", None)
    done = subprocess.run(
        [sys.executable, "-m", "devtools.session", "--profile", "tiny", "--root", str(era_root),
         "--template", "genetic", "--evaluations", "30", "--timeout", SEARCH_SECONDS, *flavour],
        cwd=tmp_path, env=env, capture_output=True, text=True, timeout=SESSION_SECONDS)
    out = done.stdout
    assert done.returncode == 0, out + done.stderr
    assert out.splitlines()[0].endswith(", genetic template")
    found = re.search(r"the genetic template evaluated (\d+) candidates and found (\d+) passing:", out)
    assert found, out
    evaluated, passing = map(int, found.groups())
    # Stopped once the number asked for was reached, by the count (the line
    # below says so): what was under way then, and what began before the
    # stop reached the worker, is finished and recorded after it. How many
    # that is depends on how busy the machine is (31 to 33 quiet, up to 49
    # with its cores taken by other runs), so no bound is set on it here.
    assert evaluated >= 30 and passing >= 1
    assert re.search(rf"stopped after {evaluated} evaluations", out), out
    # Each passing candidate is listed by its graph string, with its Sharpe,
    # and the session waited for its submission's terminal status.
    listed = out.split(found.group(0))[1].split("tracking counts:")[0]
    rows = [line for line in listed.splitlines() if "(" in line]
    assert len(rows) == passing and all(float(r.split()[-3]) > 0 for r in rows)
    assert all(r.split()[-2].startswith("sig-") and r.split()[-1] == "signal_found" for r in rows), listed
    assert f"platform: {passing} submissions (signal_found {passing})" in out
    assert "outcome matches" not in out


def _golden():
    return json.loads((ROOT / "devtools" / "session_golden" / "tiny.json").read_text())


def _outcome(golden):
    candidates = {label: dict(c, submission_id=None, sharpe=None, detail=None)
                  for label, c in golden["candidates"].items()}
    return candidates, dict(golden["tracking"]), dict(golden["platform"])


def test_any_difference_from_the_golden_file_is_named():
    golden = _golden()
    assert session.compare(golden, *_outcome(golden)) == []

    candidates, counts, summary = _outcome(golden)
    candidates["rank(noise)"].update(verdict="passed", rejection_reason=None)
    del candidates["rank(ret_1)"]
    candidates["eval 9"] = dict(candidates["rank(alpha_a)"])
    counts["submission_accepted"] = 1
    summary["submissions"] = 3
    assert session.compare(golden, candidates, counts, summary) == [
        "rank(ret_1): never evaluated",
        "rank(noise): verdict 'passed', golden says 'rejected'",
        "rank(noise): rejection_reason None, golden says 'gross_returns_sharpe_below_min'",
        "eval 9: evaluated, but not in the golden file",
        "tracking submission_accepted: 1, golden says 2",
        "platform submissions: 3, golden says 2",
    ]


def test_the_golden_file_follows_the_eras_reference_verdicts(era_root):
    golden = _golden()
    era = json.loads((era_root / "eras" / "7" / "golden.json").read_text())
    assert session.agrees_with_era(golden, era) == []
    drifted = copy.deepcopy(era)
    drifted["candidates"]["rank(noise)"].update(verdict="pass", failed_gates=[])
    assert session.agrees_with_era(golden, drifted) == [
        "rank(noise): the era's reference verdict is 'pass', the session's golden file says "
        "rejected (gross_returns_sharpe_below_min)"]


def test_settled_waits_for_every_candidate_and_every_terminal_status():
    done = {"total_evaluated": 5, "passed_evaluations": 2, "submission_accepted": 2}
    assert session.settled(done, 5)
    for change in ({"total_evaluated": 4}, {"submission_pending": 1}, {"submission_queued": 1},
                   {"submission_retrying": 1}, {"submission_accepted": 1}):
        assert not session.settled(dict(done, **change), 5), change
    assert not session.settled({}, 0)


@pytest.fixture
def bad_data_dirs(tmp_path):
    plain = tmp_path / "plain-file"
    plain.write_text("x")
    full = tmp_path / "full"
    full.mkdir()
    (full / "other").write_text("x")
    locked = tmp_path / "locked"
    locked.mkdir(mode=0o500)
    return {
        "a file": (plain, f"--data-dir {plain} is not a directory"),
        "under a file": (plain / "agent", f"--data-dir {plain / 'agent'} cannot be used: Not a directory"),
        "under /proc": (Path("/proc/brindlecap-none/agent"),
                        "--data-dir /proc/brindlecap-none/agent cannot be used: No such file or directory"),
        "not empty": (full, f"{full} is not empty; the session registers a new agent there"),
        "under an unwritable folder": (locked / "agent",
                                       f"--data-dir {locked / 'agent'} cannot be used: Permission denied"),
    }


def _without_permission_override():
    """For a child of root: drop the capabilities that let it write where a
    folder's mode says no, so the folder's mode holds as for any user."""
    if os.geteuid() != 0:
        return None
    import ctypes

    prctl = ctypes.CDLL(None, use_errno=True).prctl  # looked up before the fork
    pr_capbset_drop, cap_dac_override, cap_dac_read_search = 24, 1, 2

    def drop():
        for cap in (cap_dac_override, cap_dac_read_search):
            if prctl(pr_capbset_drop, cap, 0, 0, 0) != 0:
                raise OSError(ctypes.get_errno(), "prctl(PR_CAPBSET_DROP) failed")

    return drop


@pytest.mark.parametrize("case", ["a file", "under a file", "under /proc", "not empty",
                                  "under an unwritable folder"])
def test_a_data_dir_that_cannot_serve_ends_the_demo_in_one_line(era_root, tmp_path, bad_data_dirs, case):
    data_dir, message = bad_data_dirs[case]
    temp = tmp_path / "tmp"
    temp.mkdir()
    env = dict(os.environ, PYTHONPATH=str(ROOT), TMPDIR=str(temp))
    done = subprocess.run(
        [sys.executable, "-m", "devtools.session", "--profile", "tiny", "--root", str(era_root),
         "--data-dir", str(data_dir)],
        cwd=tmp_path, env=env, capture_output=True, text=True, timeout=DEADLINE,
        preexec_fn=_without_permission_override())
    # A mistake in the command, refused as a bad option is.
    assert done.returncode == 2
    assert done.stderr == f"session: {message}\n"
    # Nothing was made in the temporary folder for a run that never began,
    # nor a session lock beside a file named as the directory.
    assert list(temp.iterdir()) == []
    if case == "a file":
        assert sorted(p.name for p in tmp_path.iterdir()) == ["full", "locked", "plain-file", "tmp"]


@pytest.mark.many_children
def test_two_sessions_started_together_on_one_new_data_dir_refuse_the_second(era_root, tmp_path):
    # Both would find the directory new; the one that comes second must not
    # go on to register a second agent in the first one's directory.
    env = dict(os.environ, PYTHONPATH=str(ROOT))
    env.pop("BRINDLECAP_INVITE_CODE", None)
    data_dir = tmp_path / "agent"
    command = [sys.executable, "-m", "devtools.session", "--profile", "tiny", "--root",
               str(era_root), "--data-dir", str(data_dir), "--timeout", SEARCH_SECONDS]
    runs = [subprocess.Popen(command, cwd=tmp_path, env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True) for _ in range(2)]
    try:
        done = [run.communicate(timeout=SESSION_SECONDS) for run in runs]
    finally:
        for run in runs:
            if run.poll() is None:
                run.kill()
                run.wait()
    codes = [run.returncode for run in runs]
    assert sorted(codes) == [0, 2], (codes, done)
    first, second = (0, 1) if codes[0] == 0 else (1, 0)
    # The second is refused at once, in one line naming the first; the first
    # runs its session to the end.
    assert done[second][1] == (f"session: --data-dir {data_dir} is in use by another session "
                               f"(pid {runs[first].pid}); name another directory\n")
    assert "outcome matches session_golden/tiny.json" in done[first][0], done[first]
    assert (tmp_path / ".agent.session.lock").is_file()


def _dead_pid():
    child = subprocess.Popen([sys.executable, "-c", ""])
    child.wait()
    return child.pid


@pytest.mark.parametrize("left_before", ["", "dead pid"])
def test_a_second_session_that_finds_the_lock_taken_before_its_pid_is_written_names_it(
        era_root, tmp_path, left_before):
    # The window between the first session's lock and its pid, held open: the
    # lock file is locked here, empty or still naming a session that was
    # killed, and this process's pid is written only once the second session
    # has the file open.
    import fcntl

    data_dir = tmp_path / "agent"
    lock_path = tmp_path / ".agent.session.lock"
    fd = os.open(lock_path, os.O_RDWR | os.O_CREAT, 0o600)
    try:
        if left_before:
            os.pwrite(fd, str(_dead_pid()).ljust(20).encode(), 0)
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        env = dict(os.environ, PYTHONPATH=str(ROOT))
        env.pop("BRINDLECAP_INVITE_CODE", None)
        run = subprocess.Popen(
            [sys.executable, "-m", "devtools.session", "--profile", "tiny", "--root",
             str(era_root), "--data-dir", str(data_dir), "--timeout", SEARCH_SECONDS],
            cwd=tmp_path, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            fds = Path(f"/proc/{run.pid}/fd")

            def has_lock_open():
                try:
                    return any(os.readlink(f) == str(lock_path) for f in fds.iterdir())
                except OSError:
                    return False

            deadline = time.monotonic() + DEADLINE
            while run.poll() is None and not has_lock_open() and time.monotonic() < deadline:
                time.sleep(0.001)
            os.pwrite(fd, str(os.getpid()).ljust(20).encode(), 0)
            out, err = run.communicate(timeout=DEADLINE)
        finally:
            if run.poll() is None:
                run.kill()
                run.wait()
    finally:
        os.close(fd)
    assert run.returncode == 2, (out, err)
    assert err == (f"session: --data-dir {data_dir} is in use by another session "
                   f"(pid {os.getpid()}); name another directory\n")
    assert not data_dir.exists()


def _interruptible_session(era_root, tmp_path, *extra):
    """The tiny session in a group of its own, so that a signal reaches it and
    its children as a terminal's Ctrl-C does, and nothing else; its
    temporary folder is the test's own. The folder and the process."""
    temp = tmp_path / "tmp"
    temp.mkdir()
    env = dict(os.environ, PYTHONPATH=str(ROOT), TMPDIR=str(temp))
    env.pop("BRINDLECAP_INVITE_CODE", None)
    run = subprocess.Popen(
        [sys.executable, "-m", "devtools.session", "--profile", "tiny", "--root", str(era_root),
         *extra],
        cwd=tmp_path, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        start_new_session=True, preexec_fn=interruptible)
    return temp, run


def _interrupted(run, until):
    """Ctrl-C to the session's group once `until()` returns; what it printed
    after. A session still running after the test is killed."""
    try:
        until()
        os.killpg(run.pid, signal.SIGINT)
        return run.communicate(timeout=DEADLINE)
    finally:
        if run.poll() is None:
            os.killpg(run.pid, signal.SIGKILL)
            run.wait()


def test_ctrl_c_during_registration_ends_the_session_in_one_line(era_root, tmp_path):
    # The session keeps its folder (the logs) when it does not end well: in
    # the temporary folder it is given, here the test's own.
    temp, session_run = _interruptible_session(era_root, tmp_path, "--data-dir",
                                               str(tmp_path / "agent"))
    seen = []

    def registering():
        for line in session_run.stdout:
            seen.append(line)
            if "registering a new wallet" in line:
                break
        assert seen and "registering a new wallet" in seen[-1], "".join(seen)

    out, err = _interrupted(session_run, registering)
    assert session_run.returncode == 130, "".join(seen) + out + err
    assert err == "interrupted (Ctrl-C)\n"
    assert "Traceback" not in "".join(seen) + out
    kept = [p for p in temp.iterdir()]
    assert len(kept) == 1 and kept[0].name.startswith("brindlecap-session-"), kept
    assert f"kept for a look: {kept[0]} " in out


def test_ctrl_c_while_the_session_imports_ends_it_in_the_same_line(era_root, tmp_path):
    # Interrupted while it loads numpy (before its own handling of Ctrl-C is
    # in place): an interruption inside an import must not come out as a
    # traceback or an import error.
    env = dict(os.environ, PYTHONPATH=str(ROOT), TMPDIR=str(tmp_path))
    session_run = interrupt_when(
        [sys.executable, "-m", "devtools.session", "--profile", "tiny", "--root", str(era_root),
         "--data-dir", str(tmp_path / "agent")],
        lambda child: "_multiarray_umath" in Path(f"/proc/{child.pid}/maps").read_text(),
        step=0, timeout=DEADLINE, cwd=tmp_path, env=env)
    assert (session_run.returncode, session_run.stderr, session_run.stdout) == (
        130, "interrupted (Ctrl-C)\n", "")
    assert not (tmp_path / "agent").exists()


@pytest.mark.parametrize("option, refusal", [
    (["--evaluations", "0"], "argument --evaluations: must be a whole number above 0, got 0"),
    (["--evaluations", "-5"], "argument --evaluations: must be a whole number above 0, got -5"),
    (["--timeout", "0"], "argument --timeout: must be a number of seconds above 0, got 0"),
    (["--timeout", "nan"], "argument --timeout: must be a number of seconds above 0, got nan"),
    (["--data-dir", ""], "argument --data-dir: must name a directory, got ''"),
])
def test_a_bad_option_is_refused_in_one_line_before_anything_starts(era_root, tmp_path, option,
                                                                     refusal):
    temp = tmp_path / "tmp"
    temp.mkdir()
    env = dict(os.environ, PYTHONPATH=str(ROOT), TMPDIR=str(temp))
    done = subprocess.run(
        [sys.executable, "-m", "devtools.session", "--profile", "tiny", "--root", str(era_root),
         "--template", "genetic", *option],
        cwd=tmp_path, env=env, capture_output=True, text=True, timeout=DEADLINE)
    assert done.returncode == 2
    assert done.stderr == f"python -m devtools.session: {refusal} (see --help)\n"
    # No platform started, no wallet registered, nothing made for the run.
    assert done.stdout == "" and list(temp.iterdir()) == []


def options_without_help(help_text: str) -> list:
    """The options an argparse --help lists with no word about them."""
    lines = help_text.split("options:", 1)[1].splitlines()
    bare = []
    for i, line in enumerate(lines):
        if line.startswith("  -"):
            said = re.split(r"\s{2,}", line.strip(), maxsplit=1)[1:]
            below = lines[i + 1] if i + 1 < len(lines) else ""
            if not said and not (below.startswith(" " * 8) and below.strip()):
                bare.append(line.split()[0])
    return bare


@pytest.mark.parametrize("command", [[], ["--simulate-only"]], ids=["session", "simulate-only"])
def test_the_help_and_the_refusals_name_the_command_as_it_was_run(tmp_path, command):
    # scripts/demo hands on the name it was run by; the session's own
    # children do not inherit it.
    env = dict(os.environ, PYTHONPATH=str(ROOT), BRINDLECAP_PROGRAM_NAME="./scripts/demo")
    name = " ".join(["./scripts/demo", *command])
    shown = subprocess.run([sys.executable, "-m", "devtools.session", *command, "--help"],
                           cwd=tmp_path, env=env, capture_output=True, text=True, timeout=DEADLINE)
    assert shown.returncode == 0, shown.stderr
    assert shown.stdout.startswith(f"usage: {name} [-h]"), shown.stdout
    assert options_without_help(shown.stdout) == [], shown.stdout
    refused = subprocess.run([sys.executable, "-m", "devtools.session", *command, "--seed", "-1"],
                             cwd=tmp_path, env=env, capture_output=True, text=True, timeout=DEADLINE)
    assert (refused.returncode, refused.stdout) == (2, "")
    assert refused.stderr == f"{name}: argument --seed: must be a non-negative integer, got -1 (see --help)\n"


def test_ctrl_c_that_lands_in_a_finaliser_still_ends_the_agent_quietly(tmp_path):
    # A finaliser (or an import lock's callback) only reports what it raises:
    # the interruption must still end the agent's work, without a word.
    script = tmp_path / "agent.py"
    script.write_text(
        "import signal, sys, time\n"
        "from devtools import session\n"
        "class Finalised:\n"
        "    def __del__(self):\n"
        "        signal.raise_signal(signal.SIGINT)\n"
        "def body():\n"
        "    Finalised()\n"
        "    deadline = time.monotonic() + 600\n"
        "    while time.monotonic() < deadline:\n"
        "        time.sleep(0.01)\n"
        "    return 0\n"
        "sys.exit(session.quietly_interrupted(body))\n")
    env = dict(os.environ, PYTHONPATH=str(ROOT))
    done = subprocess.run([sys.executable, str(script)], cwd=tmp_path, env=env,
                          capture_output=True, text=True, timeout=DEADLINE, preexec_fn=interruptible)
    assert (done.returncode, done.stderr) == (130, "")


def _home_of(megabytes):
    """A command prefix that runs its command with a home directory of
    `megabytes` MB (a tmpfs of its own, in a mount namespace of its own),
    or None where this machine cannot make one."""
    import shutil

    unshare = shutil.which("unshare")
    if unshare is None:
        return None
    probe = subprocess.run([unshare, "-Urm", "sh", "-c", "mount -t tmpfs -o size=1m tmpfs /mnt"],
                           capture_output=True, timeout=DEADLINE)
    if probe.returncode != 0:
        return None
    return [unshare, "-Urm", "sh", "-c",
            f'mount -t tmpfs -o size={megabytes}m tmpfs "$HOME" && exec "$@"', "home"]


# The search's checks of the machine, each condition set (the memory the
# search requires, a setting that is no figure, a home directory of 100 MB):
# the session says what it found and what to do in one line, before the era,
# the platform or the sync, and makes nothing.
@pytest.mark.parametrize("case, flavour", [
    ("memory", []), ("memory", ["--background"]), ("setting", []), ("empty setting", []),
    ("disk", [])])
def test_a_machine_the_search_refuses_ends_the_demo_in_one_line(tmp_path, case, flavour):
    temp, home = tmp_path / "tmp", tmp_path / "home"
    temp.mkdir()
    home.mkdir()
    env = dict(os.environ, PYTHONPATH=str(ROOT), TMPDIR=str(temp), HOME=str(home))
    prefix = []
    if case == "memory":
        env["BRINDLECAP_SEARCH_MEMORY_GB"] = "1000000"
        line = (r"session: the search cannot start: Not enough memory: requires 1000000\.0 GB, "
                r"available \d+\.\d GB; free memory \(close programs, stop other searches\) and "
                r"run again, or, on a smaller machine, lower the requirement with "
                r"BRINDLECAP_SEARCH_MEMORY_GB \(see docs/install\.md\)")
    elif case in ("setting", "empty setting"):
        value = "abc" if case == "setting" else ""
        env["BRINDLECAP_SEARCH_MEMORY_GB"] = value
        line = re.escape("session: the search cannot start: BRINDLECAP_SEARCH_MEMORY_GB must be "
                         f"a number of GB >= 0, got {value!r}; set it to a number of GB of 0 or "
                         "more, or unset it for the search's own 4 GB")
    else:
        prefix = _home_of(100)
        if prefix is None:
            pytest.skip("no mount namespace here to give the command a small home directory")
        line = (r"session: the search cannot start: Disk space critically low: \d+ MB remaining "
                rf"in the home directory \({re.escape(str(home))}\); free space there and run "
                r"again")
    era, data_dir = tmp_path / "era", tmp_path / "agent"
    done = subprocess.run(
        [*prefix, sys.executable, "-m", "devtools.session", "--profile", "tiny", "--root",
         str(era), "--data-dir", str(data_dir), *flavour],
        cwd=tmp_path, env=env, capture_output=True, text=True, timeout=DEADLINE)
    assert done.returncode == 1, done.stdout + done.stderr
    assert re.fullmatch(line + "\n", done.stderr), done.stderr
    assert done.stdout == ""
    # No era generated, no data directory, no lock beside it, nothing in the
    # temporary folder.
    assert not era.exists() and list(temp.iterdir()) == []
    assert sorted(p.name for p in tmp_path.iterdir()) == ["home", "tmp"]


def _session_folders(temp):
    return [p for p in temp.iterdir() if p.name.startswith("brindlecap-session-")]


# Ctrl-C (SIGINT to the session's process group, as a terminal sends it) at
# moments from the folder's making on: the session ends in its one line and
# either names the folder it keeps or has removed it, and stops the platform.
@pytest.mark.parametrize("moment", ["folder made", "platform log made", "platform up",
                                    "0.05 s after the header", "0.3 s after the header",
                                    "0.6 s after the header"])
def test_ctrl_c_at_any_moment_of_the_session_names_or_removes_its_folder(era_root, tmp_path,
                                                                         moment):
    import time

    temp, run = _interruptible_session(era_root, tmp_path)

    def until_the_moment():
        if moment.endswith("after the header"):
            assert run.stdout.readline().startswith("brindlecap agent session:")
            time.sleep(float(moment.split()[0]))
            return
        want = {"folder made": lambda f: True,
                "platform log made": lambda f: (f / "platform.log").exists(),
                "platform up": lambda f: (f / "platform.log").exists()
                and any("devtools.platform" in _cmdline(p) for p in _children(run.pid))}
        deadline = time.monotonic() + DEADLINE
        while not any(want[moment](f) for f in _session_folders(temp)):
            assert run.poll() is None and time.monotonic() < deadline
            time.sleep(0.002)

    out, err = _interrupted(run, until_the_moment)
    assert (run.returncode, err) == (130, "interrupted (Ctrl-C)\n"), out + err
    assert "Traceback" not in out
    kept = _session_folders(temp)
    assert len(kept) <= 1, kept
    if kept:
        assert f"  kept for a look: {kept[0]} " in out, out
    else:
        assert "kept for a look" not in out, out
    # Nothing of the session's group runs on: the platform was stopped (its
    # end looked for until it is seen, with a loaded machine's bound).
    deadline = time.monotonic() + DEADLINE
    while _group_members(run.pid) and time.monotonic() < deadline:
        time.sleep(0.02)
    assert _group_members(run.pid) == [], _group_members(run.pid)


def _children(pid):
    return [int(p) for p in Path(f"/proc/{pid}/task/{pid}/children").read_text().split()]


def _cmdline(pid):
    try:
        return Path(f"/proc/{pid}/cmdline").read_bytes().replace(b"\0", b" ").decode()
    except OSError:
        return ""


def _group_members(pgid):
    members = []
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                fields = (entry / "stat").read_text().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[2]) == pgid and fields[0] != "Z":
                members.append(int(entry.name))
    return members


@pytest.mark.many_children
@pytest.mark.parametrize("case", ["ended", "refused as not empty"])
def test_the_session_lock_is_left_empty_and_unlocked(era_root, tmp_path, case):
    import fcntl

    env = dict(os.environ, PYTHONPATH=str(ROOT))
    env.pop("BRINDLECAP_INVITE_CODE", None)
    data_dir = tmp_path / "agent"
    if case != "ended":
        data_dir.mkdir()
        (data_dir / "other").write_text("x")
    done = subprocess.run(
        [sys.executable, "-m", "devtools.session", "--profile", "tiny", "--root", str(era_root),
         "--data-dir", str(data_dir), "--timeout", SEARCH_SECONDS],
        cwd=tmp_path, env=env, capture_output=True, text=True, timeout=SESSION_SECONDS)
    assert done.returncode == (0 if case == "ended" else 2), done.stdout + done.stderr
    lock = tmp_path / ".agent.session.lock"
    assert lock.read_bytes() == b""
    with open(lock) as fh:
        fcntl.flock(fh, fcntl.LOCK_EX | fcntl.LOCK_NB)  # nobody holds it
