"""Interrupting a command the tests start, as a user's Ctrl-C would; a few
at a time of a test's many.

The root conftest.py loads this file as the module ``child_support``, so a
test imports from it by that name wherever it sits.
"""

import collections
import contextlib
import fcntl
import os
import signal
import subprocess
import time


# The run's own caches of generated eras and of the compiled era-data
# template (tests/conftest.py sets them), which the checkout's tools read and
# the package does not: a new user's process started by a test keeps them, so
# that the platform its session serves is a copy of the run's era rather than
# one generated again, its template compiled again beside it (a compiler of
# 60 to 95 MB and seconds of a core, in some forty of the run's sessions).
RUN_CACHES = ("BRINDLECAP_TEST_ERA_CACHE", "BRINDLECAP_ERAGEN_CACHE")


def new_users_environment():
    """This process's environment as a new user's process has it: none of
    the test run's BRINDLECAP_ settings, but for its caches (RUN_CACHES)."""
    return {k: v for k, v in os.environ.items() if not k.startswith("BRINDLECAP") or k in RUN_CACHES}


def interruptible():
    """For a child process about to be interrupted: Ctrl-C's default action,
    even when the tests run where SIGINT is ignored (a background job of a
    script), since the interpreter turns it into KeyboardInterrupt only then."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)


@contextlib.contextmanager
def started_as_a_background_job():
    """The test process as a background job of a script has it, for the
    children started inside: SIGINT ignored, which a child inherits unless it
    is started `interruptible`. (The test's own thread must be the main one.)"""
    previous = signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, previous)


def interrupt_when(args, ready, *, wait=300.0, step=0.005, timeout=120.0, signalled=None,
                   **popen):
    """Starts `args`, sends it one SIGINT as soon as `ready(child)` holds and
    returns what it did, as subprocess.run does; `signalled()`, when given,
    is called once the signal is sent. The command must still be running
    when it is ready; it is killed if it outlives the test."""
    child = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             preexec_fn=interruptible, **popen)
    try:
        deadline = time.monotonic() + wait
        while not ready(child):
            assert child.poll() is None, child.communicate()
            assert time.monotonic() < deadline
            if step:
                time.sleep(step)
        child.send_signal(signal.SIGINT)
        if signalled is not None:
            signalled()
        out, err = child.communicate(timeout=timeout)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    return subprocess.CompletedProcess(child.args, child.returncode, out, err)


@contextlib.contextmanager
def template_being_compiled(cache):
    """The era-data template of the vault cache `cache` as another generator
    compiling it leaves it: locked, so a generator that reaches it waits and
    cannot finish its era while this holds. Yields the function that lets it
    go (a Ctrl-C's test calls it once its signal is sent, so a generator the
    signal missed finishes rather than waits for ever)."""
    from devtools.eragen.vault import template_files

    cache.mkdir(parents=True, exist_ok=True)
    with open(template_files(cache)[1], "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        yield lambda: fcntl.flock(lock, fcntl.LOCK_UN)


def two_at_a_time(starts):
    """The processes of `starts` (callables that each start one), two running
    at a time: the next starts as the one before it is taken from the
    iterator, to be waited for. A search's process holds some 150 MB; a test
    that started four or six at once made the height of a run."""
    running = collections.deque()
    for begin in starts:
        if len(running) == 2:
            yield running.popleft()
        running.append(begin())
    yield from running
