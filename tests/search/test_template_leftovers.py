"""What a template leaves behind does not hold the agent: locks of the
interpreter's own that a template step took and kept are let go (and the step
is a sandbox violation), and a generator left unfinished by a stop is closed
on its worker, inside the sandbox. Through `search()` against the loopback
platform."""

from __future__ import annotations

import logging
import os
import sys
import threading

import pytest

sys.path.insert(0, os.path.dirname(__file__))
import search_run_support as run  # noqa: E402
from search_run_support import on_sqlite, wait_until  # noqa: E402,F401

import brindlecap.search_templates as templates  # noqa: E402
from brindlecap.search_templates import _legacy as L  # noqa: E402

platform = run.two_era_platform("leftovers-era")


def _takes_the_import_lock(ctx):
    import _imp

    _imp.acquire_lock()
    _imp.acquire_lock()
    yield run.PLANTED


def _takes_the_logging_lock(ctx):
    # The module as the template finds it in its globals (an import of
    # logging is refused inside the sandbox); its lock itself, which every
    # version has (3.13 has no _acquireLock).
    logging._lock.acquire()
    return iter([run.PLANTED])


def _within(seconds, call):
    """The result of `call()` on a thread of its own, or a failure when it
    does not return within `seconds`."""
    out = []
    worker = threading.Thread(target=lambda: out.append(call()), daemon=True)
    worker.start()
    worker.join(seconds)
    assert out, f"{call} still blocked after {seconds} s"
    return out[0]


@pytest.mark.parametrize("template, lock", [
    (_takes_the_import_lock, "the import lock"),
    (_takes_the_logging_lock, "the logging module's lock"),
])
def test_a_lock_a_template_keeps_is_let_go_and_the_step_is_a_violation(
        platform, tmp_path, template, lock):
    with run.onboarded(platform, tmp_path):
        handle = templates.search(template)
        try:
            expected = (f"Search template '{template.__name__}' raised TemplateSandboxViolation: "
                        f"template code left {lock} held; it has been released")
            assert wait_until(lambda: expected in _within(10, handle.status).errors)
            # The agent's own imports and log lines go on.
            _within(10, lambda: __import__("email.mime.text"))
            _within(10, lambda: logging.getLogger("brindlecap.test").warning("still logging"))
        finally:
            _within(60, handle.stop)


def test_a_generator_left_unfinished_by_stop_is_closed_inside_the_sandbox(
        platform, tmp_path):
    seen, taken = [], []

    def template(ctx):
        try:
            while True:
                taken.append(1)
                yield run.PLANTED
        finally:
            sandboxed = L._template_sandbox_active()
            try:
                open(os.path.join(ctx._tracker._data_dir, "wallet.key")).close()
                read = True
            except Exception:  # noqa: BLE001 - refused, as it must be
                read = False
            seen.append((threading.current_thread().name, sandboxed, read))

    with run.onboarded(platform, tmp_path):
        handle = templates.search(template)
        try:
            assert wait_until(lambda: len(taken) > 5)
        finally:
            handle.stop()
    assert seen == [("worker_0", True, False)]
