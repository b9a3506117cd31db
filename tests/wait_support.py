"""Waiting for an event in a test, on a machine however busy.

The root conftest.py loads this file as the module ``wait_support``, so a
test imports from it by that name wherever it sits; a driver the tests start
as a child process finds it on the tests' folder (its parent's parent).

A wait is for the event it means, with a deadline far above the time a
machine whose every core is busy with other tests takes for it: a test that
is green returns at the event, so the deadline costs nothing on a quiet
machine, and a fault of the code that never brings the event is still red
within the suite's time. Where the awaited process shows how far it has got
(a heartbeat that advances, rows that grow), `progress` moves the deadline
on for as long as it does, so that even a wait longer than the deadline ends
only once the process has stopped getting anywhere, or at the latest after
`LONGEST` (a process that gets on without ever bringing the event is a fault
too).
"""

import re
import time

# The longest any one event is waited for, and, with `progress`, the longest
# a process may show no progress. Such machines have kept a worker's heartbeat
# still for 33 s and an event a quiet machine sees in seconds beyond 90 s.
DEADLINE = 600.0
# The longest a wait with `progress` goes on, however the process gets on:
# well within the 90 min of a CI run, beside the suite's own 15 or so.
LONGEST = 2 * DEADLINE


def wait(predicate, timeout=DEADLINE, step=0.05, progress=None):
    """`predicate()`'s first true value, looked at every `step` seconds;
    its last (false) value once `timeout` seconds have passed with no event
    or, with `progress`, with no change in what `progress()` returns (and
    at the latest `LONGEST` seconds after the wait began)."""
    last = progress() if progress is not None else None
    began = time.monotonic()
    deadline = began + timeout
    while True:
        value = predicate()
        if value:
            return value
        now = time.monotonic()
        if progress is not None:
            seen = progress()
            if seen != last:
                last, deadline = seen, min(now + timeout, began + max(timeout, LONGEST))
        if now >= deadline:
            return value
        time.sleep(step)


def wait_for(predicate, timeout=DEADLINE, step=0.05, progress=None, what="condition"):
    """As `wait`, raising AssertionError where the event did not come."""
    value = wait(predicate, timeout=timeout, step=step, progress=progress)
    if not value:
        raise AssertionError(f"{what} not met in time")
    return value


# The lines a search's stop() says as it waits on its workers: one once it
# has waited a second on a worker, and one as it returns if an evaluation
# outlived its waits; and the exit's, once it has waited a second on such an
# evaluation. How long an evaluation or a step of the package's own
# templates takes is the machine's pace, so these are no noise of a session or
# a child whose error output is read whole.
_STOP_WAITS = re.compile(
    r"^stop\(\): waiting for [^\n]*\(up to \d+ s[^\n]*\)\n"
    r"|^stop\(\) returned after \d+ s with (?:1 worker|\d+ workers) still evaluating a graph: "
    r"[^\n]*\n"
    r"|^At exit: waiting up to \d+ s for (?:1 worker|\d+ workers) of the search[^\n]*\n", re.M)


def without_stop_waits(stderr):
    """`stderr` but the lines stop() says of the workers it waits on."""
    return _STOP_WAITS.sub("", stderr)
