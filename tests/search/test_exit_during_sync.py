"""A program that ends while its runtime's sync waits on the platform: the
exit ends the sync's request, and the sync must not go on backing off and
trying again past the exit's join, its thread still holding the sync
manager and, through it, the runtime (its found-signal loader), which the
bindings then report as leaked on the program's stderr."""

import os
import subprocess
import sys
import textwrap

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
if ROOT not in sys.path:
    sys.path.insert(0, ROOT)

from tests.platform.conftest import era_root, platform  # noqa: E402,F401
from tests.search.test_busy_worker_exit import ONBOARDED_WITH_ONE  # noqa: E402
from wait_support import DEADLINE  # noqa: E402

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
    env = {k: v for k, v in os.environ.items() if k != "BRINDLECAP_DB_URL"}
    env["PYTHONPATH"] = ROOT + os.pathsep + env.get("PYTHONPATH", "")
    proc = subprocess.Popen(
        [sys.executable, "-c", SYNC_AT_EXIT, platform.url, str(tmp_path / "data")],
        cwd=tmp_path, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
        stderr=subprocess.PIPE, text=True)
    try:
        assert proc.stdout.readline().strip() == "ready"
        platform.admin.fault("/sync/manifest", "status", times=100000, status=503,
                             retry_after=60, body={"error": "unavailable"})
        out, err = proc.communicate("go\n", timeout=DEADLINE)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
        platform.admin.clear_faults()
    assert proc.returncode == 0 and out.split() == ["leaving", "backoff"], (out, err[-3000:])
    assert "leaked" not in err and "Fatal Python error" not in err, err[-3000:]
