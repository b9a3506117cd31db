"""stop() ends every wait of the search's threads, and what it leaves
running sends nothing, writes nothing and crashes nothing after it returns.

A real `search()` runs through a dialect proxy in front of the loopback
platform: the proxy's log says every request the agent sent, the
platform's own record what reached it. stop() is called inside the agent's
own pause before its next login (every request refused 401 while each login
goes through), and while a poll waits for its answer. Real child processes
end right after a stop() that left a worker inside its template's step, and
a script that ran search() ends on Ctrl-C.
"""

from __future__ import annotations

import dataclasses
import json
import os
import signal
import subprocess
import sys
import textwrap
import threading

import pytest

sys.path.insert(0, os.path.dirname(__file__))
import dialect_support as dialects  # noqa: E402
from dialect_support import CLOCK, COUNT, plain_proxy, proxy  # noqa: E402,F401
import search_run_support as run  # noqa: E402
from search_run_support import (Proposals, handle_threads, passing, quick_verdicts,  # noqa: E402,F401
                                wait_until)

# Its processes that end right after a stop, and its scripts, each run a
# search of their own (some 165 MB).
pytestmark = pytest.mark.search_processes

import brindlecap.auth as auth  # noqa: E402
from brindlecap.search_templates import _legacy as L  # noqa: E402
from devtools.platform.testing import Dialect, PlatformAnswer  # noqa: E402
from child_support import interrupt_when  # noqa: E402
from wait_support import DEADLINE  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

platform = run.two_era_platform("stop-waits-era")
agent = dialects.proxied_agent("stop-waits-agent")

# What status() may say of a wait only while the search runs: a request or
# a login waited for, a path held back, and the try each wait promises.
PRESENT = ("The submissions wait for ", "The status polls wait for ",
           "The submissions are held back by ", "The status polls are held back by ",
           "The platform rate-limits the ")
PROMISES = (": polling waits ", ": the search waits ", "logs in anew")


def lines(errors):
    """status().errors with their times as T and their counts apart."""
    return [CLOCK.sub("T", COUNT.sub("", e)) for e in errors]


def nothing_promised(errors):
    """No line of a stopped search says a wait as under way, nor promises
    another try."""
    said = lines(errors)
    assert not [e for e in said if e.startswith(PRESENT)], said
    assert not [e for e in said if any(p in e for p in PROMISES)], said


def platform_log(server) -> list:
    with server.state.lock:
        return [(e["method"], e["path"]) for e in server.state.log]


def ended_threads(handle, sync):
    """Every thread of the search and the sync manager's era thread ended:
    nothing is left that could send."""
    return not any(t.is_alive() for t in handle_threads(handle)) and not sync.is_alive()


@dataclasses.dataclass
class AllButLogins(Dialect):
    """Answers every request but a login, which the platform answers."""

    def matches(self, method, path, now, headers=None):
        return path != "/auth/login" and super().matches(method, path, now, headers)


def token_expired(_platform_answer):
    body = json.dumps({"error": "token_expired", "message": "token_expired"}).encode()
    return PlatformAnswer(401, {"Content-Type": "application/json"}, body)


@pytest.fixture
def long_login_pause(agent, monkeypatch):
    """The agent's pause before a login that replaces a refused token far
    longer than any test: only the stop can end it. The streak of such
    logins counted afresh (the module's tests share one agent)."""
    manager = agent.joinflow._auth_manager
    with manager._lock:
        manager._refused_logins, manager._refused_login_at = 0, None
    monkeypatch.setattr(auth, "REFUSED_LOGIN_BACKOFF_SECONDS", 10 * DEADLINE)
    monkeypatch.setattr(auth, "MAX_REFUSED_LOGIN_BACKOFF_SECONDS", 10 * DEADLINE)
    yield
    with manager._lock:
        manager._refused_logins, manager._refused_login_at = 0, None


PAUSE = "The submissions wait for the agent's own pause before its next login since "
PAUSE_STOPPED = ("The agent's own pause before its next login since T was ended at T by the "
                 "search's stop: no send follows it")


def test_stop_inside_the_agents_pause_before_its_next_login_ends_it_and_nothing_is_sent_after(
        platform, proxy, agent, long_login_pause):
    """Every request refused 401 while every login goes through: the agent
    pauses before its next login, the submissions waiting on it. stop()
    ends the pause: no login, sync or send leaves after it returns, the
    threads end, and status() says the pause as ended by the stop."""
    proxy.speak(AllButLogins("401", forward=False, answer=token_expired))
    done = threading.Event()
    handle = L.search(Proposals([passing(900), done.wait]), n_jobs=1)
    try:
        assert wait_until(lambda: any(e.startswith(PAUSE) for e in handle.status().errors)), \
            handle.status()
    finally:
        done.set()
        handle.stop()
    sent, reached = len(proxy.entries()), platform_log(platform)
    status = handle.status()
    assert not status.running, status
    assert wait_until(lambda: ended_threads(handle, agent.sync)), \
        [t for t in handle_threads(handle) if t.is_alive()]
    assert proxy.entries(since=sent) == []
    assert platform_log(platform) == reached
    assert PAUSE_STOPPED in lines(status.errors), status.errors
    nothing_promised(status.errors)
    nothing_promised(handle.status().errors)


@dataclasses.dataclass
class HeldPolls(Dialect):
    """Holds the answer of every poll (the platform has seen it) until
    `release` is set, then answers it 503: a poll that fails once the
    search has stopped. `entered` is set once one is held; `held` counts
    them."""

    entered: threading.Event = dataclasses.field(default_factory=threading.Event)
    release: threading.Event = dataclasses.field(default_factory=threading.Event)
    held: int = 0

    def __post_init__(self):
        self.answer = self._held
        self._count = threading.Lock()

    def _held(self, _platform_answer):
        with self._count:
            self.held += 1
        self.entered.set()
        self.release.wait(DEADLINE)
        return PlatformAnswer(503, {"Content-Type": "application/json"}, b'{"error": "busy"}')


def test_stop_while_a_poll_waits_for_its_answer_sends_nothing_after_and_promises_no_poll(
        platform, proxy, agent):
    """A poll whose answer the proxy holds when stop() is called, and then
    answers 503: stop() returns, the poll's thread ends without another
    request, and no line promises a poll or says the poll as still
    waiting. (The module's tests share one agent, so a submission an
    earlier test left pending may be polled beside this one's, and held
    too: each poll held when stop() returned is logged once let go.)"""
    held = proxy.speak(HeldPolls("held poll", "GET", "/signals/*"))
    done = threading.Event()
    handle = L.search(Proposals([passing(901), done.wait]), n_jobs=1)
    try:
        assert held.entered.wait(DEADLINE), handle.status()
    finally:
        done.set()
        handle.stop()
    sent, reached = len(proxy.entries()), platform_log(platform)
    at_stop = held.held
    status = handle.status()
    held.release.set()
    # The proxy has answered the held polls (to whoever still listens).
    assert wait_until(lambda: len(proxy.entries(since=sent)) >= at_stop)
    assert wait_until(lambda: ended_threads(handle, agent.sync)), \
        [t for t in handle_threads(handle) if t.is_alive()]
    # The polls held when stop() returned, logged once their answers were
    # let go: nothing else, and no poll held after it.
    after = proxy.entries(since=sent)
    assert held.held == at_stop, (held.held, at_stop)
    assert [(e["method"], e["path"].startswith("/signals/")) for e in after] == [("GET", True)] * at_stop, \
        after
    assert platform_log(platform) == reached
    nothing_promised(status.errors)
    nothing_promised(handle.status().errors)


# ------------------------------------------------------------ a process that ends right after stop()

LEFT_IN_STEP = textwrap.dedent("""
    import os, shutil, signal, sys, threading, time
    signal.signal(signal.SIGINT, signal.default_int_handler)
    url, data_dir, mode, code = sys.argv[1:5]
    import brindlecap.joinflow as joinflow
    from devtools.platform.testing import DEFAULT_INVITE_CODE
    joinflow.configure(server_url=url, data_dir=data_dir)
    joinflow.register(invite_code=DEFAULT_INVITE_CODE, bootstrap_runtime=True)
    from brindlecap.search_templates import _legacy

    entered, release = threading.Event(), threading.Event()

    def graph(name):
        return {"type": "rotation", "node": "latitudinal_rank_688068",
                "children": [{"type": "feature", "node": name, "children": []}]}

    def template(ctx):
        yield graph("missing_a")
        entered.set()
        release.wait()      # the step the worker is left in
        yield graph("missing_b")
        yield graph("missing_c")

    class LetGoAtTeardown:
        # Let go of as the interpreter tears __main__ down, after every exit
        # hook: the worker wakes in its step while the interpreter finalises.
        def __del__(self):
            release.set()
            time.sleep(0.5)

    handle = _legacy.search(template, n_jobs=1)
    assert entered.wait(600)
    handle.stop()
    worker = handle._worker_threads[0]
    print("stopped", worker.is_alive(), flush=True)
    sys.stderr.write("--- stopped\\n")
    sys.stderr.flush()
    if mode == "removed":
        shutil.rmtree(data_dir)
        release.set()
        worker.join(600)
        print("after", worker.is_alive(), os.path.exists(data_dir), flush=True)
    elif mode == "teardown":
        kept = LetGoAtTeardown()
    sys.exit(int(code))
""")


def child_env():
    env = {k: v for k, v in os.environ.items() if k != "BRINDLECAP_DB_URL"}
    env["PYTHONPATH"] = ROOT + os.pathsep + env.get("PYTHONPATH", "")
    return env


@pytest.mark.parametrize("mode, code", [
    ("removed", 0),   # the data directory removed, then the step returns
    ("teardown", 0),  # the step returns as the interpreter finalises
    ("teardown", 4),
    ("exit", 0),      # the process ends with the worker still in its step
])
def test_a_process_that_ends_right_after_a_stop_that_left_a_worker_in_its_step(
        platform, tmp_path, mode, code):
    """stop() returns with the worker still inside its template's step: the
    process exits with its own status, writes nothing to stderr after the
    stop, and the data directory removed right after stop() is touched by
    nothing (the worker's step returns into a search that writes no more)."""
    data_dir = tmp_path / "agent"
    proc = subprocess.run([sys.executable, "-c", LEFT_IN_STEP, platform.url, str(data_dir), mode,
                           str(code)], cwd=tmp_path, env=child_env(), capture_output=True,
                          text=True, timeout=DEADLINE)
    assert proc.returncode == code, (proc.returncode, proc.stderr[-3000:])
    out = proc.stdout.split("\n")
    assert out[0] == "stopped True", proc.stdout
    _, marker, after = proc.stderr.partition("--- stopped\n")
    assert marker and after == "", proc.stderr[-3000:]
    if mode == "removed":
        assert out[1] == "after False False", proc.stdout
        assert not data_dir.exists()


# ------------------------------------------------------------ Ctrl-C ends a script that ran search()

SEARCH_THEN_SLEEP = textwrap.dedent("""
    import signal, sys, time
    # Ctrl-C's handling set here, never inherited from the test's process.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    url, data_dir, stop = sys.argv[1:4]
    import brindlecap.joinflow as joinflow
    from devtools.platform.testing import DEFAULT_INVITE_CODE
    joinflow.configure(server_url=url, data_dir=data_dir)
    joinflow.register(invite_code=DEFAULT_INVITE_CODE, bootstrap_runtime=True)
    from brindlecap.search_templates import search
    handle = search()
    print("searching", flush=True)
    try:
        time.sleep(60)
    finally:
        if stop == "stop":
            handle.stop()
""")


@pytest.mark.parametrize("stop", ["stop", "no-stop"])
def test_a_script_that_ran_search_and_ends_on_ctrl_c_exits_by_sigint(platform, tmp_path, stop):
    """search(); time.sleep(60), then Ctrl-C: the script exits by SIGINT, as
    Python does for an interrupt no code handled (130 in a shell), with or
    without a stop() on its way out, never with status 1 as for a failure."""
    proc = interrupt_when([sys.executable, "-c", SEARCH_THEN_SLEEP, platform.url,
                           str(tmp_path / "agent"), stop],
                          lambda child: child.stdout.readline() == "searching\n", wait=DEADLINE,
                          step=0, timeout=DEADLINE, cwd=tmp_path, env=child_env())
    err = proc.stderr
    assert proc.returncode == -signal.SIGINT, (proc.returncode, err[-3000:])
    assert err.rstrip().endswith("KeyboardInterrupt"), err[-3000:]
