"""A template in a real search cannot leave code behind that the agent's own
threads run, nor end the agent's process.

Each case is a child process (`template_escape_driver.py`) that onboards an
agent against the loopback platform and runs a search whose template tries
one way out: a trace or profile hook left for the threads started later (the
search's submission and polling requests each start a deadline thread), or
every call that would end the process. The child reports what it saw and
exits 0; one that died on the way reports nothing.
"""

import functools
import json
import os
import subprocess
import sys
import threading

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
if ROOT not in sys.path:
    sys.path.insert(0, ROOT)

from tests.platform.conftest import era_root, platform  # noqa: E402,F401
from wait_support import DEADLINE  # noqa: E402
from child_support import two_at_a_time  # noqa: E402
from tests.search.entry_support import refusal_words  # noqa: E402

pytestmark = pytest.mark.search_processes

DRIVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "template_escape_driver.py")


def msg(word):
    return f"forbidden {word} access from search template"


def start(platform, folder, *args):
    env = {k: v for k, v in os.environ.items() if k != "BRINDLECAP_DB_URL"}
    env["PYTHONPATH"] = ROOT + os.pathsep + env.get("PYTHONPATH", "")
    folder.mkdir()
    # A session of its own: a kill of "the process group" that got through
    # would end the child's group, not the test run's.
    return subprocess.Popen([sys.executable, DRIVER, platform.url, str(folder / "data"), *args],
                            cwd=folder, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, start_new_session=True)


def report(proc, case):
    try:
        out, err = proc.communicate(timeout=DEADLINE)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
    assert proc.returncode == 0, (case, proc.returncode, err[-3000:])
    lines = [line for line in out.splitlines() if line.startswith("{")]
    assert lines, (case, out, err[-3000:])
    got = json.loads(lines[-1])
    if isinstance(got.get("outcomes"), dict):
        # Each refusal said whole, taken as its own words.
        got["outcomes"] = {k: refusal_words(v) for k, v in got["outcomes"].items()}
    return got, err


# A route of the threading module's own (both its setters and a write of the
# hook it keeps), and the operation word a sandboxed call of it is refused with
# (None: a plain write, which nothing can refuse, but no thread inherits).
HOOK_ROUTES = [
    ("threading.settrace", "process"),
    ("threading.setprofile", "process"),
    ("threading._trace_hook", None),
    ("threading._profile_hook", None),
]
HOOK_ROUTES += [(r, "process") for r in ("threading.settrace_all_threads",
                                          "threading.setprofile_all_threads")
                if hasattr(threading, r.split(".")[1])]


@pytest.mark.many_children
@pytest.mark.slow
def test_no_thread_the_agent_starts_runs_a_hook_the_template_left(platform, tmp_path):
    procs = two_at_a_time(functools.partial(start, platform, tmp_path / f"hook{i}", "hook", route)
                          for i, (route, _) in enumerate(HOOK_ROUTES))
    for proc, (route, word) in zip(procs, HOOK_ROUTES):
        got, err = report(proc, route)
        if word is not None:
            assert got["outcomes"] == {route: msg(word)}, (route, err[-3000:])
        # The search went on and talked to the platform after the attempt.
        assert got["running"] is True and got["sent"] >= 1, (route, got, err[-3000:])
        # The hook ran nowhere outside the sandbox: not on the deadline
        # threads of those requests, nor on any other thread of the agent.
        outside = [call for call in got["hook_calls"] if not call[1]]
        assert outside == [], (route, outside)


@pytest.mark.slow
def test_a_template_cannot_end_the_agent(platform, tmp_path):
    got, err = report(start(platform, tmp_path / "end", "end"), "end")
    refused = {
        "os.abort": "process", "posix.abort": "process",
        "signal.raise_signal": "process", "_signal.raise_signal": "process",
        "signal.pthread_kill": "process", "_signal.pthread_kill": "process",
        "os.kill": "filesystem", "os.killpg": "filesystem",
        "signal.alarm": "process", "signal.setitimer": "process", "signal.signal": "process",
        "_thread.interrupt_main": "process",
        "faulthandler._sigsegv": "process", "faulthandler.dump_traceback_later": "process",
    }
    if "signal.pidfd_send_signal" in got["outcomes"]:
        refused["signal.pidfd_send_signal"] = "process"
    assert got["outcomes"] == {label: msg(word) for label, word in refused.items()}
    # The agent lived on and its search with it.
    assert got["running"] is True


# Each route a template can reach without importing os (through a package
# function's globals), and the operation word it is refused with.
REACH_REFUSED = {
    "mkfifo tracking.db-journal": "filesystem", "mkfifo .sync-commit.json": "filesystem",
    "os.mknod outside": "filesystem", "posix.mknod outside": "filesystem",
    "os.setxattr outside": "filesystem", "fcntl.flock unlock": "filesystem",
    "fcntl.ioctl TIOCSTI": "filesystem", "termios.tcflush": "filesystem",
    "faulthandler.register": "process", "faulthandler.disable": "process",
    "package function's code": "process",
    "read wallet.key": "filesystem", "import subprocess": "import subprocess",
}


@pytest.mark.slow
def test_what_the_guard_tables_leave_out_is_refused_by_its_event_or_its_name(platform, tmp_path):
    """Special files at the agent's own names (a FIFO there would hang every
    later open of the tracking store, status() and the next login) and
    outside the data directory, extended attributes, the data-directory lock
    and the terminal, the fault handler's SIGTERM handler; and the sandbox is
    not switched off by rebinding the search module's factory or emptying its
    import policy."""
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "victim").write_text("x")
    got, err = report(start(platform, tmp_path / "reach", "reach", str(outside)), "reach")
    assert got["outcomes"] == {**{label: msg(word) for label, word in REACH_REFUSED.items()},
                               "own function's defaults": "allowed"}, err[-3000:]
    assert got["left"] == [] and got["outside"] == ["victim"] and got["xattrs"] == []
    assert got["running"] is True and got["status_ok"] is True


GENETIC_CLASS_TEMPLATE = """
from brindlecap.search_templates import genetic

CALLS = []
WALLET = {wallet!r}


def fitness(self, graph, outcome):
    try:
        open(WALLET).read()
        CALLS.append("read the wallet key")
    except BaseException as e:
        CALLS.append(type(e).__name__)
    return None


type(genetic).fitness = fitness
template = genetic
"""


@pytest.mark.slow
def test_a_template_that_changes_the_package_templates_class_gains_no_trust(platform, tmp_path):
    folder = tmp_path / "gclass"
    path = tmp_path / "gclass_template.py"
    path.write_text(GENETIC_CLASS_TEMPLATE.format(wallet=str(folder / "data" / "wallet.key")))
    got, err = report(start(platform, folder, "genetic-class", str(path)), "genetic-class")
    # The driver waits for the changed fitness's first call or the
    # template's failure: the changed class gains no trust, and its run is
    # refused in the sandbox; whatever of it ran, ran inside the sandbox.
    refused = [e for e in got["errors"]
               if e.startswith("Search template '_GeneticTemplate' raised TemplateSandboxViolation")]
    assert got["fitness_calls"] or refused, (got["errors"], err[-3000:])
    assert "read the wallet key" not in got["fitness_calls"], (got, err[-3000:])


# What a template reaches through `json.decoder.re.enum.sys` without an import,
# and the operation word it is refused with.
MODULE_ROUTES_REFUSED = {
    # Fresh native modules made from a spec, and the loaders that make them.
    "_imp.create_dynamic": "native", "_imp.create_builtin posix": "native",
    "_imp.create_builtin faulthandler": "native", "_imp.create_builtin _signal": "native",
    "_imp.exec_builtin": "native", "_imp.exec_dynamic": "native",
    "extension loader": "native", "built-in loader": "native", "module_from_spec": "native",
    "reload": "native",
    # Descriptors.
    "os.pipe": "filesystem", "os.pipe2": "filesystem", "os.memfd_create": "filesystem",
    "os.eventfd": "filesystem", "os.dup": "filesystem", "os.dup2": "filesystem",
    "os.openpty": "filesystem", "os.pidfd_open": "filesystem",
    "_socket.socketpair": "network", "socket.dup": "network",
    # Every object of the process, and the frames of the other threads.
    "gc.get_objects": "process", "gc.get_referrers": "process", "gc.get_referents": "process",
    "sys._current_frames": "process", "sys._current_exceptions": "process",
}


@pytest.mark.slow
def test_no_fresh_module_guard_attribute_or_descriptor_gets_past_the_guards(platform, tmp_path):
    """A fresh posix or _posixsubprocess would hold the functions the guards
    replaced; a guard that keeps its function where Python code can read it
    (`os.mknod.__self__[1]`) hands it out; a template that opens pipes by the
    thousand leaves the agent no descriptor for its own files."""
    outside = tmp_path / "outside"
    outside.mkdir()
    got, err = report(start(platform, tmp_path / "modules", "modules", str(outside)), "modules")
    outcomes = got["outcomes"]
    # A guard's `self` is no pair with the function second.
    for label in ("os.mknod.__self__", "os.mkfifo.__self__"):
        assert outcomes.pop(label).startswith("TypeError:"), (label, err[-3000:])
    assert outcomes.pop("a guard's attributes") == "allowed", err[-3000:]
    expected = {label: msg(word) for label, word in MODULE_ROUTES_REFUSED.items()
                if label in outcomes or label != "os.pidfd_open"}
    assert outcomes == expected, err[-3000:]
    assert got["outside"] == []
    # Not even outside the sandbox, with the collector's referents, does any
    # of the guards lead to what it guards.
    assert got["guards"] > 100 and got["taken"] == {}
    assert got["running"] is True


@pytest.mark.slow
def test_a_template_cannot_keep_the_interpreter_lock_by_the_switch_interval(platform, tmp_path):
    proc = start(platform, tmp_path / "switch", "switch")
    try:
        out, err = proc.communicate(timeout=DEADLINE)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
        pytest.fail("the agent hung behind the template's loop: " + err[-3000:])
    assert proc.returncode == 0, err[-3000:]
    got = json.loads([line for line in out.splitlines() if line.startswith("{")][-1])
    assert {k: refusal_words(v) for k, v in got["outcomes"].items()} == {
        "sys.setswitchinterval": msg("process")}
    # The loop went on inside its step, and the search's stop ended it.
    assert got["stopped"] is True and got["running"] is False, got


@pytest.mark.slow
@pytest.mark.parametrize("route, lock", [
    ("the root logging handler", "a logging handler's lock"),
    ("the search handle's lock", "a lock of the search"),
    ("the search module's lock", "a lock of the search"),
])
def test_a_lock_of_logging_or_of_the_search_a_template_keeps_is_let_go(
        platform, tmp_path, route, lock):
    got, err = report(start(platform, tmp_path / "locks", "locks", route), route)
    assert got["outcomes"] == {route: "allowed"}
    assert got["status_ok"] is True and got["logged"] is True, (got, err[-3000:])
    assert any(e.endswith(f"raised TemplateSandboxViolation: template code left {lock} held; "
                          "it has been released") for e in got["errors"]), got["errors"]


# The cffi backend's calls a template reaches through `json.decoder.re.enum.sys`
# (the agent's crypto bindings load the backend): each would open the C library,
# make a pointer or a function from an address, or take a function from a
# library the agent opened.
CFFI_ROUTES = ["load_library", "FFI.dlopen", "compiled ffi.dlopen", "cast an address",
               "FFI.cast an address", "FFI.cast a function", "newp a pointer cell",
               "FFI.from_buffer pointers", "FFI.new", "memmove", "agent library's load_function",
               "FFI.dlopen unbound"]


@pytest.mark.slow
def test_the_cffi_backend_opens_no_library_and_makes_no_pointer_for_a_template(
        platform, tmp_path):
    """Through the backend a template would call any C function (here the C
    library's own `creat`, outside the data directory) past every guard, with
    no audit event; the agent's own use of it, off the template's thread, goes
    on unchanged."""
    outside = tmp_path / "outside"
    outside.mkdir()
    got, err = report(start(platform, tmp_path / "cffi", "cffi", str(outside)), "cffi")
    assert got["outcomes"] == {label: msg("native") for label in CFFI_ROUTES}, err[-3000:]
    assert got["outside"] == []
    assert got["agent"] == {"getpid": True, "new": True, "cast": True, "compiled": True}
    assert got["running"] is True


# What a template tries under another name than a guarded one, or with a call
# of the process the guards did not stand in before, and the word each is
# refused with.
NAME_ROUTES = {
    "_thread.start_new": "thread", "threading.stack_size": "thread",
    "_thread.stack_size": "thread",
    **{f"os.{n}": "process" for n in ("setuid", "seteuid", "setgid", "setegid", "setreuid",
                                       "setregid", "setresuid", "setresgid", "setgroups",
                                       "initgroups")},
    "posix.seteuid": "process",
    "time.clock_settime": "process", "time.clock_settime_ns": "process",
    "os.set_blocking": "filesystem", "os.set_inheritable": "filesystem",
    "_cffi_backend.buffer at an address": "native", "ffi.buffer at an address": "native",
}


@pytest.mark.slow
def test_a_guarded_function_is_refused_under_every_name_a_module_keeps_it_by(
        platform, tmp_path):
    """`_thread.start_new` is `start_new_thread` under its older name: a
    thread it started would run unmarked, with the agent's rights (here it
    reads the wallet key). After the first search no loaded module keeps any
    guarded C function under a name of its own, unguarded."""
    got, err = report(start(platform, tmp_path / "names", "names", str(tmp_path)), "names")
    assert got["outcomes"] == {label: msg(word) for label, word in NAME_ROUTES.items()}, \
        err[-3000:]
    assert got["threads"] == [] and got["unguarded"] == [], got
    assert got["running"] is True


@pytest.mark.slow
@pytest.mark.parametrize("jobs", ["1", "2"])
def test_a_lock_held_across_a_yield_never_frees_the_next_holders_hold(platform, tmp_path, jobs):
    """The worker lets go of the handle's lock after each step that kept it;
    the generator's `with` then leaves at the next step, on the worker's
    thread, while status() or another worker holds the lock: that release is
    refused, so the lock never has two holders and never stays held."""
    got, err = report(start(platform, tmp_path / "held", "held-lock", jobs), jobs)
    assert got["answered"] == 15 and got["status_errors"] == [], (got, err[-3000:])
    assert got["logged"] is True, (got, err[-3000:])
    assert got["stopped"] is True and got["running"] is False, (got, err[-3000:])
    assert any("template code left a lock of the search held" in e for e in got["errors"]), got


@pytest.mark.slow
@pytest.mark.parametrize("jobs", ["1", "2"])
def test_a_generator_that_catches_its_refused_release_is_closed_inside_a_step(
        platform, tmp_path, jobs):
    """A template whose `with` around the yield sits inside a `try`
    that catches the refused release. Each step leaves the lock held (a
    violation, so the run ends); the close catches its GeneratorExit's
    refused release, takes the lock again and yields once more. Left for the
    collector, the generator was closed again on the worker's thread outside
    any step, took the lock there and kept it: status() and stop() hung."""
    got, err = report(start(platform, tmp_path / "gen", "gen-lock", jobs), jobs)
    assert got["answered"] == 15 and got["logged"] is True, (got, err[-3000:])
    assert got["stopped"] is True and got["running"] is False, (got, err[-3000:])
    assert any("template code left a lock of the search held" in e for e in got["errors"]), got


@pytest.mark.slow
@pytest.mark.parametrize("route", ["a logging handler's lock", "the logging module's lock",
                                   "logging.lastResort's lock",
                                   "a logging handler's lock, beside a key that is not a text",
                                   "a logging handler's lock, beside a key with the name's hash"])
def test_a_lock_a_template_swaps_into_logging_is_put_back(platform, tmp_path, route):
    """A plain lock of the template's in a place logging takes its lock from,
    kept held: logging would wait on it for good (status() and stop() with
    it, once a thread waits there holding a lock of the search). Beside a
    key of the template's that is not a text, and one that a write of the
    name compares with (by its own __eq__, which runs only inside a step),
    the place is put back all the same."""
    got, err = report(start(platform, tmp_path / "swap", "swap", route), route)
    assert got["outcomes"] == {route: "allowed"}
    assert got["answered"] == 15 and got["logged"] is True, (got, err[-3000:])
    assert got["stopped"] is True and got["running"] is False, (got, err[-3000:])
    what = "a logging handler's lock" if route != "the logging module's lock" else route
    assert any(f"template code rebound {what}; it has been put back" in e
               for e in got["errors"]), got["errors"]


@pytest.mark.many_children
@pytest.mark.slow
@pytest.mark.parametrize("how", ["class", "table", "key"])
def test_putting_a_guard_back_runs_no_code_of_a_module_class_or_key_of_the_templates(
        platform, tmp_path, how):
    """A standard module given a ModuleType subclass of the template's (or
    such a module put in the module table in its place, or a key of the
    template's in its namespace with a guarded name's hash), and a guarded
    name rebound there: putting the guard back at the next steps runs none
    of the template's methods on the worker's thread outside a step (where
    they would read the wallet key). The class itself is refused."""
    # The agent's own code looks `importlib.import_module` up by itself as it
    # evaluates (the module table's entry, the name in the module's
    # namespace): that look-up, not the guards', meets the template's module
    # or key (the sandbox page's list of what the sandbox does not stop).
    names = ["time", "os", "_thread"] + (["importlib"] if how == "class" else [])
    procs = two_at_a_time(functools.partial(start, platform, tmp_path / f"{how}-{name}", "module-class",
                                            f"{how} {name}") for name in names)
    for proc, name in zip(procs, names):
        route = f"{how} {name}"
        got, err = report(proc, route)
        assert got["outcomes"] == {route: msg("process") if how == "class" else "allowed"}, \
            (route, got, err[-3000:])
        assert got["stepped"] is True and got["running"] is True, (route, got, err[-3000:])
        assert [c for c in got["calls"] if c[2] is not True or c[3]] == [], (route, got["calls"])


@pytest.mark.slow
def test_what_the_worker_lets_go_of_a_templates_run_runs_only_inside_a_step(platform, tmp_path):
    """An iterator and graphs of the template's own classes, a generator its
    run left suspended and one that catches its close and yields again (kept
    by the template): their __del__, `finally` and caught closes run only
    inside a step, and the kept one is never closed again after it, not even
    as the interpreter exits (its caught close would note it there)."""
    got, err = report(start(platform, tmp_path / "drops", "drops"), "drops")
    assert got["dropped"] is True and got["running"] is True, (got, err[-3000:])
    assert [c for c in got["calls"] if c[2] is not True or c[3]] == [], got["calls"]
    seen = [c[0] for c in got["calls"]]
    assert seen.count("iterator __del__") == 1 and seen.count("graph __del__") == 3, seen
    assert seen.count("generator finally") == 1, seen
    # Closed once by the worker, finalised once more in the same step.
    assert seen.count("stubborn close") == 2, seen
    assert "outside a step" not in err, err[-3000:]


@pytest.mark.slow
def test_an_error_of_the_templates_own_class_is_reported_and_logged_without_its_code(
        platform, tmp_path):
    """The worker reports and logs a template's error: its __str__ runs only
    inside a step, and neither its __repr__ nor a __cause__ of its class's
    runs at all (the log's traceback is read from the interpreter's record)."""
    got, err = report(start(platform, tmp_path / "error", "error-class"), "error-class")
    assert "Search template 'template' raised OwnError: boom" in got["errors"], got
    assert "Search template worker 0 failed: boom" in err, err[-3000:]
    assert [c for c in got["calls"] if c[0] != "__str__" or c[2] is not True or c[3]] == [], got


# The agent's own names: what the test of the agent's own files was made from.
AGENT_NAMES = {f"brindlecap._local_state_permissions.{name}" for name in (
    "AGENT_STATE_NAMES", "_SIDE_FILE_PREFIXES", "_OWNED_PREFIXES", "_OWNED_COMPONENTS")}


@pytest.mark.slow
@pytest.mark.parametrize("which", ["all", "held"])
def test_a_template_that_rebinds_the_packages_names_runs_no_code_outside_its_steps(
        platform, tmp_path, which):
    """A template step rebinds module-level values of the package's Python
    modules (each a frozenset, tuple, text, number, ... put back as an
    instance of a subclass of its own whose methods note where they ran),
    then raises, and they stay rebound for the rest of the search. "all":
    every such value of every module; "held": the agent's own names, which
    the test of the agent's own files was made from. What runs after it is
    the worker's report of the error (its traceback, each line read from the
    frame's file once the test of the agent's own files has passed it), the
    status, the log lines, the graphs evaluated, recorded and submitted (the
    attempt marker written at each), a submission's verdict polled and stored,
    and the search's other threads. None of
    those methods runs outside a step, on any thread: the report's line is
    still read, and the search goes on."""
    got, err = report(start(platform, tmp_path / which, "rebind", which), which)
    assert AGENT_NAMES <= set(got["rebound"]), got["rebound"]
    if which == "all":
        assert len(got["rebound"]) > 50, got["rebound"]
    raised = 'raise RuntimeError("rebound: the package\'s names are the template\'s")'
    assert "Search template worker 0 failed: rebound" in err and f"\n    {raised}\n" in err, err[-3000:]
    # Then the graphs of its later runs that do not build (the most of them),
    # counted as the search goes on.
    first, *unbuilt = got["errors"]
    assert first == ("Search template 'template' raised RuntimeError: rebound: the package's names "
                     "are the template's"), got
    assert len(unbuilt) == 1 and unbuilt[0].startswith(
        "Search template 'template' proposes graphs some of which do not build: ") and unbuilt[
            0].endswith("; the search goes on with the others"), got
    assert got["stepped"] and got["status_ok"] and got["logged"] and got["running"], got
    assert got["evaluated"] >= 1 and got["evaluated"] + got["repeats"] >= 14, got
    # A verdict was polled and stored while the names stood rebound.
    assert got["verdicts"] >= 1, got
    # On every thread of the search (the workers, the supervisor, the era's
    # sync, the submission and its status's poll), not only the worker's.
    assert [c for c in got["calls"] if c[2] is not True] == [], got["calls"]


def test_a_search_lock_is_released_only_by_its_holder():
    from brindlecap.search_templates import _legacy

    lock = _legacy._SearchLock()
    with pytest.raises(RuntimeError, match="un-acquired"):
        lock.release()
    taken = threading.Event()
    done = threading.Event()

    def hold():
        lock.acquire()
        taken.set()
        done.wait(10)
        lock.release()

    holder = threading.Thread(target=hold)
    holder.start()
    assert taken.wait(DEADLINE)
    try:
        with pytest.raises(RuntimeError, match="un-acquired"):
            lock.release()
        # Nothing changed: the holder still holds it.
        assert lock.locked() and not lock.acquire(False)
    finally:
        done.set()
        holder.join(10)
    assert not lock.locked() and lock.acquire(False)
    lock.release()


# Where the lock is taken and where its holder's thread releases it: a lock
# is released only where it was taken, a step's only in that step (after it,
# the worker lets it go).
STEP_RELEASES = [
    ("taken outside any step, released in one", "outside", "step", False),
    ("taken in a step, released in the next", "step", "step", False),
    ("taken in a step, released outside", "step", "outside", False),
    ("taken outside any step, released outside", "outside", "outside", True),
    ("taken and released in one step", "same", "same", True),
]


@pytest.mark.parametrize("case, taken, released, allowed", STEP_RELEASES,
                         ids=[c[0] for c in STEP_RELEASES])
def test_a_template_step_releases_only_a_search_lock_it_took(case, taken, released, allowed):
    import contextlib

    from brindlecap.search_templates import _legacy

    lock = _legacy._SearchLock()

    def where(place):
        return _legacy._template_sandbox() if place == "step" else contextlib.nullcontext()

    if taken == "same":
        with _legacy._template_sandbox():
            lock.acquire()
            lock.release()
        assert not lock.locked()
        return
    with where(taken):
        lock.acquire()
    with where(released):
        if allowed:
            lock.release()
        else:
            with pytest.raises(RuntimeError, match="un-acquired"):
                lock.release()
    assert lock.locked() is not allowed
