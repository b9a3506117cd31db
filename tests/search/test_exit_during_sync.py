"""A program that ends while its runtime's sync waits on the platform: the
exit ends the sync's request, and the sync must not go on backing off and
trying again past the exit's join, its thread still holding the sync
manager and, through it, the runtime (its found-signal loader), which the
bindings then report as leaked on the program's stderr."""

import os
import sys
import textwrap

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
if ROOT not in sys.path:
    sys.path.insert(0, ROOT)

from tests.platform.conftest import era_root, platform  # noqa: E402,F401
from tests.search.test_busy_worker_exit import ONBOARDED_WITH_ONE, exited_under_fault  # noqa: E402

pytestmark = pytest.mark.search_processes

SYNC_AT_EXIT = ONBOARDED_WITH_ONE + textwrap.dedent("""
    from brindlecap import sync
    from brindlecap.sync_backoff import read_progress

    handle = _legacy.search(one, n_jobs=1)
    print("ready", flush=True)
    sys.stdin.readline()  # the platform now refuses the manifest as unavailable
    manager = next(iter(sync._EraThread._made))._manager
    # The manifest found damaged: the era thread syncs it at its next poll.
    manager.request_for_sync("manifest.json")
    # Refused with a wait asked of a minute: the sync backs off that long
    # before it tries again, as the sync's progress file says.
    end = time.monotonic() + 600
    while (read_progress(data_dir).get("phase") != "backoff"
           and time.monotonic() < end):
        time.sleep(0.05)
    print("leaving", read_progress(data_dir).get("phase"), flush=True)
""")


def test_a_program_ending_while_its_sync_waits_leaves_nothing_for_the_teardown(platform, tmp_path):
    out = exited_under_fault(platform, SYNC_AT_EXIT, tmp_path, "status", "/sync/manifest",
                             times=100000, status=503, retry_after=60, body={"error": "unavailable"})
    assert out.split() == ["leaving", "backoff"], out
