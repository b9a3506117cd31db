"""A running search whose status polls meet the process out of descriptors
while many submissions are pending, half of them hanging: the shortage is
the machine's, said once on the polling path's own line and waited out for
the whole path, never one submission's back-off as if the platform did not
answer; once the descriptors are back every verdict the platform gives
arrives.

The search runs in a child process (poll_descriptors_driver.py), so that
the open-file limit is its alone, through the dialect proxy in front of the
loopback platform.
"""

from __future__ import annotations

import json
import os
import re
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from dialect_support import plain_proxy, proxy  # noqa: E402,F401
import search_run_support as run  # noqa: E402
from test_machine_faults import CLOCK, COUNT, needs_fd_table, not_sanitized  # noqa: E402
from test_poll_dialects import next_platform_ids  # noqa: E402
from test_poll_faults_of_many import hang  # noqa: E402
from test_search_goes_on import _child_env  # noqa: E402
from wait_support import DEADLINE  # noqa: E402

pytestmark = pytest.mark.search_processes

platform = run.two_era_platform("poll-descriptors-era")

DRIVER = os.path.join(os.path.dirname(__file__), "poll_descriptors_driver.py")

_POLLING_SHORT = (rf"Polling failed on an error of the system: EMFILE: Too many open files "
                  rf"\(since {CLOCK}\); the search waits and tries again{COUNT}")
_POLLING_OVER = (rf"Polling fault of the system over at {CLOCK}, the steps go through again: "
                 rf"EMFILE: Too many open files{COUNT}")
_ERA_SHORT = (rf"Era poll failed on an error of the system: EMFILE: Too many open files \(since "
              rf"{CLOCK}\); the search polls again{COUNT}")
_ERA_OVER = (rf"Era poll fault of the system over at {CLOCK}, the polls go through again: EMFILE: "
             rf"Too many open files{COUNT}")


def _out_of_descriptors_run(proxy, tmp_path, count, answered, seconds):
    """What the driver saw: a search over `count` passes whose polls meet
    the process out of descriptors for `seconds` once all are pending."""
    folder = tmp_path / "run"
    folder.mkdir()
    args = [sys.executable, DRIVER, proxy.url, str(tmp_path / "data"), str(count), str(answered),
            str(seconds)]
    # Into files of the child's own: its log may outgrow a pipe's buffer.
    with open(folder / "out", "w") as out, open(folder / "err", "w") as err:
        proc = subprocess.run(args, cwd=folder, env=_child_env(), stdout=out, stderr=err,
                              timeout=DEADLINE)
    out, err = ((folder / name).read_text() for name in ("out", "err"))
    assert proc.returncode == 0 and out.strip(), err[-4000:]
    return json.loads(out.splitlines()[-1])


@needs_fd_table
@not_sanitized
def test_polls_out_of_descriptors_are_the_machine_s_fault_never_the_platform_s_silence(
        platform, proxy, tmp_path):
    # 40 pending at three jobs, the polls of every other one held by the
    # platform past a poll's deadline and then reset; once all are pending
    # the limit comes down to the lowest free descriptor, so that a poll
    # gets a socket only where a held one has just closed its own.
    sids = next_platform_ids(platform, 40)
    hanging, good = sids[::2], sids[1::2]
    for sid in hanging:
        hang(proxy, sid)
    out = _out_of_descriptors_run(proxy, tmp_path, 40, len(good), seconds=3.0)
    during, after = out["during"], out["after"]
    said = [e for errors in during + after for e in errors]
    # The polls met the shortage, and it was said as the machine's.
    assert any(re.fullmatch(_POLLING_SHORT, e) for e in said), during
    for errors in during + after:
        # Said once at every moment, on each path's own line: the polls' and
        # the era poll's (the sends were all made before it); no other line
        # names it.
        named = [e for e in errors if "EMFILE" in e or "Too many open files" in e
                 or "[Errno 24]" in e]
        polling = [e for e in named if re.fullmatch(rf"{_POLLING_SHORT}|{_POLLING_OVER}", e)]
        era = [e for e in named if re.fullmatch(rf"{_ERA_SHORT}|{_ERA_OVER}", e)]
        assert len(polling) <= 1 and len(era) <= 1 and len(named) == len(polling) + len(era), \
            errors
        # No submission the platform answers backed off on its own as if it
        # did not: those held so are the hanging ones alone.
        for line in errors:
            if line.startswith("The status polls are held back by "):
                assert set(re.findall(r"sig-\d{6}", line)) <= set(hanging), line
                held = re.search(r"; (\d+) submissions are held so", line)
                assert held is None or int(held.group(1)) <= len(hanging), line
    assert [e for e in after[-1] if "EMFILE" in e and re.fullmatch(_POLLING_OVER, e)], after[-1]
    # Every verdict the platform gives arrived once the descriptors were
    # back; the held ones are pending still.
    statuses = out["statuses"]
    assert {statuses.get(sid) for sid in good} == {"signal_found"}, statuses
    assert "signal_found" not in {statuses.get(sid) for sid in hanging}, statuses
    print(f"\n[measured] the limit at {out['limit']} descriptors with 40 pending, half hanging")
