"""A search whose workers never leave their template: a template that loops
without yielding, and one that also swallows every exception raised in it.
Real child processes onboard against the loopback platform and start such a
search with two workers; each then stops it (or not) and exits with a code
of its own. `status().running` must say whether a worker still runs, and the
process must end with its own exit code, never a crash of a worker torn down
at interpreter exit, and the interruption must not be put down to the
template."""

import functools
import json
import os
import subprocess
import sys
import textwrap

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
if ROOT not in sys.path:
    sys.path.insert(0, ROOT)

from tests.platform.conftest import era_root, platform  # noqa: E402,F401
from wait_support import DEADLINE  # noqa: E402
from child_support import two_at_a_time  # noqa: E402

pytestmark = pytest.mark.search_processes

DRIVER = textwrap.dedent("""
    import json, sys, time
    url, data_dir, template_name, stop, code = sys.argv[1:6]
    import brindlecap.joinflow as joinflow
    from devtools.platform.testing import DEFAULT_INVITE_CODE
    joinflow.configure(server_url=url, data_dir=data_dir)
    joinflow.register(invite_code=DEFAULT_INVITE_CODE, bootstrap_runtime=True)
    from brindlecap.search_templates import _legacy

    def loops(ctx):
        while True:
            pass
        yield None

    def stubborn(ctx):
        while True:
            try:
                while True:
                    pass
            except BaseException:
                pass
        yield None

    handle = _legacy.search({"loops": loops, "stubborn": stubborn}[template_name], n_jobs=2)
    time.sleep(0.5)
    if stop == "stop":
        handle.stop()
    alive = sum(t.is_alive() for t in handle._worker_threads)
    status = handle.status()
    print("status", status.running, alive, flush=True)
    print("errors", json.dumps(status.errors), flush=True)
    sys.exit(int(code))
""")


# (template, stop() called, exit code, what status().running says after it,
# workers still alive then)
CASES = [
    ("loops", "stop", 0, False, 0),  # interrupted: the workers end
    ("loops", "stop", 3, False, 0),
    ("stubborn", "stop", 0, True, 2),  # the workers outlive stop(): still running
    ("stubborn", "stop", 5, True, 2),
    ("loops", "no-stop", 4, True, 2),  # stopped only at exit
    ("stubborn", "no-stop", 0, True, 2),
]


@pytest.mark.many_children
@pytest.mark.slow
def test_busy_workers_are_reported_running_and_the_process_exits_with_its_own_code(platform,
                                                                                   tmp_path):
    env = {k: v for k, v in os.environ.items() if k != "BRINDLECAP_DB_URL"}
    env["PYTHONPATH"] = ROOT + os.pathsep + env.get("PYTHONPATH", "")
    def start(i, template, stop, code):
        folder = tmp_path / f"case{i}"
        folder.mkdir()
        return subprocess.Popen(
            [sys.executable, "-c", DRIVER, platform.url, str(folder / "data"), template, stop,
             str(code)], cwd=folder, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            text=True)

    ended = []
    for proc in two_at_a_time(functools.partial(start, i, *case[:3]) for i, case in enumerate(CASES)):
        try:
            ended.append((proc, *proc.communicate(timeout=DEADLINE)))
        except subprocess.TimeoutExpired:
            proc.kill()
            ended.append((proc, *proc.communicate()))
    for (proc, out, err), (template, stop, code, running, alive) in zip(ended, CASES):
        case = (template, stop, code)
        assert proc.returncode == code, (case, proc.returncode, err[-3000:])
        lines = out.splitlines()
        assert lines[0].split() == ["status", str(running), str(alive)], (case, out, err[-3000:])
        # The interruption is the search's own: nothing is the template's fault,
        # in the errors or in the log. A stop() that leaves workers running
        # says so, and only that.
        errors = json.loads(lines[1][len("errors "):])
        if stop == "stop" and alive:
            assert len(errors) == 1 and errors[0].startswith("stop() returned after "), errors
            assert f"the template {template!r} still in its step on {alive} workers" in errors[0]
        else:
            assert errors == [], (case, out)
        assert "Search template" not in err and "sys.exit" not in err, (case, err[-3000:])
        # Nothing left behind for the interpreter's teardown to complain of.
        assert "leaked" not in err and "Fatal Python error" not in err, (case, err[-3000:])


SEARCHES = textwrap.dedent("""
    import sys, time
    url, data_dir = sys.argv[1:3]
    import brindlecap.joinflow as joinflow
    from devtools.platform.testing import DEFAULT_INVITE_CODE
    joinflow.configure(server_url=url, data_dir=data_dir)
    joinflow.register(invite_code=DEFAULT_INVITE_CODE, bootstrap_runtime=True)
    from brindlecap.search_templates import _legacy

    def wait(handle, done, seconds=600.0):
        end = time.monotonic() + seconds
        while not done(handle) and time.monotonic() < end:
            time.sleep(0.05)

    def few(ctx):
        for name in ("missing_a", "missing_b"):
            yield {"type": "rotation", "node": "latitudinal_rank_688068",
                   "children": [{"type": "feature", "node": name, "children": []}]}

    def endless(ctx):
        i = 0
        while True:
            i += 1
            time.sleep(0.01)
            yield {"type": "rotation", "node": "latitudinal_rank_688068",
                   "children": [{"type": "feature", "node": f"missing_{i}", "children": []}]}

    # One search that runs dry and is stopped, one replaced by the next while
    # it runs, and the last one stopped: every handle done with before exit.
    first = _legacy.search(few, n_jobs=2)
    wait(first, lambda h: h.status().total_evaluated >= 2)
    first.stop()
    second = _legacy.search(endless, n_jobs=2)
    wait(second, lambda h: h.status().total_evaluated >= 5)
    third = _legacy.search(endless, n_jobs=1)
    wait(third, lambda h: h.status().total_evaluated >= 5)
    third.stop()
    print("searched", first.status().running, second.status().running, third.status().running, flush=True)
""")


def test_a_process_that_ran_searches_and_exits_normally_leaves_nothing_for_the_teardown(platform, tmp_path):
    env = {k: v for k, v in os.environ.items() if k != "BRINDLECAP_DB_URL"}
    env["PYTHONPATH"] = ROOT + os.pathsep + env.get("PYTHONPATH", "")
    proc = subprocess.run([sys.executable, "-c", SEARCHES, platform.url, str(tmp_path / "data")], cwd=tmp_path,
                          env=env, capture_output=True, text=True, timeout=DEADLINE)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert proc.stdout.split() == ["searched", "False", "False", "False"], (proc.stdout, proc.stderr[-3000:])
    # The bindings' own check at teardown finds no instance still alive.
    assert "leaked" not in proc.stderr and "Fatal Python error" not in proc.stderr, proc.stderr[-3000:]


SLOW_AT_EXIT = textwrap.dedent("""
    import sys, time
    url, data_dir, tests_dir, stop = sys.argv[1:5]
    sys.path.insert(0, tests_dir)
    from search_kill_driver import candidate
    import brindlecap.joinflow as joinflow
    import brindlecap._runtime as runtime
    from devtools.platform.testing import DEFAULT_INVITE_CODE
    joinflow.configure(server_url=url, data_dir=data_dir)
    joinflow.register(invite_code=DEFAULT_INVITE_CODE, bootstrap_runtime=True)
    from brindlecap.search_templates import _legacy
    _legacy.POLLING_INTERVAL = 0.2
    runtime.get_runtime().sync_manager.era_poll_interval = 0.2

    def passing(ctx):
        for i in range(3):
            yield candidate(i)

    handle = _legacy.search(passing, n_jobs=1)
    end = time.monotonic() + 600
    while handle.status().submission_pending + handle.status().submission_accepted < 1 \\
            and time.monotonic() < end:
        time.sleep(0.05)
    print("ready", flush=True)
    sys.stdin.readline()  # the platform now answers every request slowly
    time.sleep(1.0)  # the polling and era threads are inside such requests
    if stop == "stop":
        handle.stop()
    print("leaving", flush=True)
""")


@pytest.mark.parametrize("stop", ["stop", "no-stop"])
def test_threads_waiting_on_a_slow_platform_at_exit_leave_nothing_for_the_teardown(platform, tmp_path, stop):
    # Longer than every join of the exit: a request left to its answer
    # would still be waiting when the interpreter finalises.
    out = exited_under_fault(platform, SLOW_AT_EXIT, tmp_path, "delay", "/*",
                             (os.path.dirname(os.path.abspath(__file__)), stop),
                             method="GET", times=1000, seconds=30)
    assert out.split() == ["leaving"], out


# A new user onboarded on the platform at argv[1], with data at argv[2], and
# a template `one` proposing a single graph.
ONBOARDED_WITH_ONE = textwrap.dedent("""
    import sys, time
    url, data_dir = sys.argv[1:3]
    import brindlecap.joinflow as joinflow
    from devtools.platform.testing import DEFAULT_INVITE_CODE
    joinflow.configure(server_url=url, data_dir=data_dir)
    joinflow.register(invite_code=DEFAULT_INVITE_CODE, bootstrap_runtime=True)
    from brindlecap.search_templates import _legacy

    def one(ctx):
        yield {"type": "rotation", "node": "latitudinal_rank_688068",
               "children": [{"type": "feature", "node": "alpha_a", "children": []}]}
""")

REFUSED_AT_EXIT = ONBOARDED_WITH_ONE + textwrap.dedent("""
    import brindlecap.auth as auth

    print("ready", flush=True)
    sys.stdin.readline()  # the platform now answers every request with 401
    handle = _legacy.search(one, n_jobs=1)
    # Refused logins in a row: the next one waits 4 s first, longer than
    # the exit's joins, on the era and submission threads.
    end = time.monotonic() + 600
    while auth._active_auth_manager._refused_logins < 3 and time.monotonic() < end:
        time.sleep(0.1)
    handle.stop()
    print("leaving", auth._active_auth_manager._refused_logins >= 3, flush=True)
""")


@pytest.mark.slow
def test_a_search_refused_by_the_platform_stopped_then_exited_leaves_nothing_for_the_teardown(
        platform, tmp_path):
    """A platform that answers 401 to everything: the era and submission
    threads wait before each new login, longer each time; one still waiting
    when the interpreter finalises kept the search (its locks) and the
    runtime (its loaders), which the bindings reported as leaked."""
    # Three runs, one after another: each is a search's process of some
    # 170 MB, and the three side by side made the height of a whole run.
    for i in range(3):
        (tmp_path / f"run{i}").mkdir()
        out = exited_under_fault(platform, REFUSED_AT_EXIT, tmp_path / f"run{i}", "status", "/*",
                                 times=100000, status=401,
                                 body={"error": "not_authenticated", "message": "unknown or revoked token"})
        assert out.split() == ["leaving", "True"], out


def exited_under_fault(platform, script, work, kind, path, args=(), **fault):
    """Runs `script` (the platform's URL, a data directory and `args` its
    arguments) in a child process until it prints "ready", then has the
    platform answer the fault `kind` at `path` (with its options `fault`)
    and lets the child go on to its exit: it ends with status 0 and no leak
    or fatal error said. Its output."""
    env = {k: v for k, v in os.environ.items() if k != "BRINDLECAP_DB_URL"}
    env["PYTHONPATH"] = ROOT + os.pathsep + env.get("PYTHONPATH", "")
    proc = subprocess.Popen(
        [sys.executable, "-c", script, platform.url, str(work / "data"), *args],
        cwd=work, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
        stderr=subprocess.PIPE, text=True)
    try:
        assert proc.stdout.readline().strip() == "ready"
        platform.admin.fault(path, kind, **fault)
        out, err = proc.communicate("go\n", timeout=DEADLINE)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
        platform.admin.clear_faults()
    assert proc.returncode == 0, (out, err[-3000:])
    assert "leaked" not in err and "Fatal Python error" not in err, err[-3000:]
    return out


OWN_CLAIM = textwrap.dedent("""
    import sys, time
    url, data_dir, stop = sys.argv[1:4]
    import brindlecap.joinflow as joinflow
    from devtools.platform.testing import DEFAULT_INVITE_CODE
    joinflow.configure(server_url=url, data_dir=data_dir)
    joinflow.register(invite_code=DEFAULT_INVITE_CODE, bootstrap_runtime=True)
    import brindlecap.search_templates as templates
    from brindlecap.search_templates import _legacy, generation_core

    original = generation_core.ProposalLedger.claim
    CLAIMS = []

    def claim(self, graph):
        CLAIMS.append(1)
        return original(self, graph)

    # A function of this script's in a class of the package's: its globals,
    # and the handle kept in them, live as long as that class.
    generation_core.ProposalLedger.claim = claim
    handle = _legacy.search(templates.random_weighted, n_jobs=1)
    end = time.monotonic() + 600
    while len(CLAIMS) < 5 and time.monotonic() < end:
        time.sleep(0.05)
    if stop == "stop":
        handle.stop()
    print("leaving", len(CLAIMS) >= 5, flush=True)
""")


@pytest.mark.slow
@pytest.mark.parametrize("stop", ["stop", "no-stop"])
def test_an_agents_own_method_in_a_package_class_leaves_nothing_for_the_teardown(
        platform, tmp_path, stop):
    """The package's classes outlive the interpreter's clearing of modules
    (the native modules keep them); one holding the agent's own function
    kept the agent's globals, the search handle among them, alive to the
    end, and with it every instance of the bindings the handle held."""
    env = {k: v for k, v in os.environ.items() if k != "BRINDLECAP_DB_URL"}
    env["PYTHONPATH"] = ROOT + os.pathsep + env.get("PYTHONPATH", "")
    proc = subprocess.run([sys.executable, "-c", OWN_CLAIM, platform.url, str(tmp_path / "data"), stop],
                          cwd=tmp_path, env=env, capture_output=True, text=True, timeout=DEADLINE)
    assert proc.returncode == 0 and proc.stdout.split() == ["leaving", "True"], \
        (proc.stdout, proc.stderr[-3000:])
    assert "leaked" not in proc.stderr and "Fatal Python error" not in proc.stderr, proc.stderr[-3000:]


STOPPED_THEN_REPLACED = textwrap.dedent("""
    import atexit, sys, threading, time

    # Registered before the package's own exit steps, so run after them: the
    # threads still alive as the interpreter begins to finalise (the sends'
    # deadline watcher waits there untouched, never inside the package).
    def after_the_exit_steps():
        left = sorted(t.name for t in threading.enumerate()
                      if t is not threading.main_thread() and t.name != "brindlecap-http-deadline")
        print("at finalisation", *left, flush=True)
    atexit.register(after_the_exit_steps)

    url, data_dir, tests_dir, rounds = sys.argv[1:5]
    sys.path.insert(0, tests_dir)
    from search_kill_driver import candidate
    import brindlecap.joinflow as joinflow
    from devtools.platform.testing import DEFAULT_INVITE_CODE
    joinflow.configure(server_url=url, data_dir=data_dir)
    joinflow.register(invite_code=DEFAULT_INVITE_CODE, bootstrap_runtime=True)
    from brindlecap.search_templates import _legacy

    # Each round's graphs its own: one passed before would not be sent.
    def passes(start):
        def template(ctx):
            for i in range(start, start + 120):
                yield candidate(i)
        return template

    def sending(r):
        handle = _legacy.search(passes(120 * r), n_jobs=1)
        end = time.monotonic() + 600
        # The first send is under way (its answer held), passes queued
        # behind it.
        while handle.status().submission_queued < 3 and time.monotonic() < end:
            time.sleep(0.02)
        return handle

    left = []
    for r in range(int(rounds)):
        handle = sending(r)
        handle.stop()
        left.append(handle._submission_thread.is_alive())
    # The next search() of each round found the one before stopped; the
    # last round's is replaced by one more search() instead, and the process
    # exits at once, the replacing search running.
    print("left running", *left, flush=True)
    sending(int(rounds))
    _legacy.search(passes(120 * (int(rounds) + 1)), n_jobs=1)
""")


def test_searches_stopped_with_sends_queued_leave_no_thread_and_the_process_exits_by_itself(
        platform, tmp_path):
    """Each send's answer held longer than stop()'s first join of the
    submission thread, passes queued behind it: stop() ends the send under
    way, which arms a back-off. The thread waited that back-off out (5 s,
    past stop()'s last join) with the passes still in memory, so stop()
    returned with it running; the next search() then let go of the stopped
    search, and a process that exited before the thread woke had it torn
    down inside its native frames at the interpreter's finalisation: a
    crash after the script's last line, with nothing on stderr. Every
    stop() leaves no submission thread running; a search replaced by the
    next search() stays in the exit's reach while a thread of it runs; no
    thread of either is alive once the exit steps are over, and the process
    ends with its own status, nothing said on stderr."""
    env = {k: v for k, v in os.environ.items() if k != "BRINDLECAP_DB_URL"}
    env["PYTHONPATH"] = ROOT + os.pathsep + env.get("PYTHONPATH", "")
    env["PYTHONFAULTHANDLER"] = "1"
    rounds = 2
    platform.admin.fault("/signals", "delay", method="POST", times=100000, seconds=10)
    try:
        proc = subprocess.run([sys.executable, "-c", STOPPED_THEN_REPLACED, platform.url,
                               str(tmp_path / "data"), os.path.dirname(os.path.abspath(__file__)),
                               str(rounds)], cwd=tmp_path, env=env, capture_output=True, text=True,
                              timeout=DEADLINE)
    finally:
        platform.admin.clear_faults()
    assert proc.returncode == 0 and proc.stderr == "", (proc.returncode, proc.stderr[-3000:])
    assert proc.stdout.splitlines() == ["left running" + " False" * rounds, "at finalisation"], \
        proc.stdout
