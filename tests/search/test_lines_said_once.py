"""What a search says of a mistake that repeats, and of a stop that cannot
finish its waits: one line that names it, then a count, never a line at every
proposal, and never silence. Through `search()` with its own threads against
the loopback platform (the tiny era); the stderr of a child process that set
up no logging is what a user who set up none sees."""

from __future__ import annotations

import json
import logging
import os
import re
import subprocess
import sys
import textwrap
import threading
from pathlib import Path

import pytest

sys.path.insert(0, os.path.dirname(__file__))
import search_run_support as run  # noqa: E402
from search_run_support import wait_until  # noqa: E402

from brindlecap.search_templates import _legacy as L  # noqa: E402
from tests.platform.conftest import era_root, platform  # noqa: E402,F401

ROOT = Path(__file__).resolve().parents[2]
HERE = Path(__file__).resolve().parent


def test_stop_says_what_it_waits_for_and_what_it_left_running(platform, tmp_path, caplog):
    # Both workers asleep in their step (a wait the interruption cannot
    # break) until the test lets them go, after stop() has returned.
    asleep, release = threading.Semaphore(0), threading.Event()

    def sleepy(ctx):
        asleep.release()
        release.wait(300)
        yield run.passing(0)

    with run.onboarded(platform, tmp_path) as agent:
        with caplog.at_level(logging.WARNING, logger=L.logger.name):
            handle = L.search(sleepy, n_jobs=2)
            try:
                for _ in range(2):
                    assert asleep.acquire(timeout=60), handle.status()
                handle.stop()
                said = [r for r in caplog.records if r.getMessage().startswith("stop()")]
                status = handle.status()
            finally:
                release.set()
        # What it waited for, said while it waited, and what it left running:
        # the search still runs, and says so, until the steps return.
        assert [r.levelno for r in said] == [logging.WARNING, logging.WARNING], said
        assert said[0].getMessage() == (
            "stop(): waiting for the template 'sleepy' to return from its step on 2 workers "
            "(up to 5 s for each of the search's 2 workers)")
        left = said[1].getMessage()
        assert re.fullmatch(
            r"stop\(\) returned after \d+ s with the template 'sleepy' still in its step on 2 "
            r"workers: the search stops once the step returns; status\(\)\.running stays true "
            r"until then", left), left
        assert status.running and status.errors == [left]
        assert wait_until(lambda: not handle.status().running, timeout=60), handle.status()
        assert not [t for t in handle._worker_threads if t.is_alive()]
        # The steps were ended by the stop, not by a fault of the template.
        assert handle.status().errors == [left]
        assert not [r for r in caplog.records if "Search template" in r.getMessage()]


DRIVER = textwrap.dedent("""
    import json, sys, time
    url, data_dir, here = sys.argv[1:4]
    sys.path.insert(0, here)
    import brindlecap.joinflow as joinflow
    from devtools.platform.testing import DEFAULT_INVITE_CODE
    joinflow.configure(server_url=url, data_dir=data_dir)
    joinflow.register(invite_code=DEFAULT_INVITE_CODE, bootstrap_runtime=True)
    from brindlecap.search_templates import _legacy
    from search_kill_driver import candidate

    good = candidate(0)
    # The slip of a template that misspells a key: refused at every proposal.
    bad = {"typ": "rotation", "node": good["node"], "children": good["children"]}

    def again(ctx):
        while True:
            yield bad
            yield good
            time.sleep(0.01)

    handle = _legacy.search(again, n_jobs=1)
    end = time.monotonic() + 180
    while time.monotonic() < end:
        status = handle.status()
        if status.total_evaluated >= 40 and status.repeats_skipped >= 40:
            break
        time.sleep(0.05)
    handle.stop()
    status = handle.status()
    print(json.dumps({"evaluated": status.total_evaluated, "repeats": status.repeats_skipped,
                      "era": status.era}), flush=True)
""")


def test_a_refused_graph_and_a_passed_graph_proposed_again_are_said_once_then_counted(
        platform, tmp_path):
    env = {k: v for k, v in os.environ.items() if k != "BRINDLECAP_DB_URL"}
    env["PYTHONPATH"] = str(ROOT) + os.pathsep + env.get("PYTHONPATH", "")
    done = subprocess.run([sys.executable, "-c", DRIVER, platform.url, str(tmp_path / "agent"),
                           str(HERE)], cwd=tmp_path, env=env, capture_output=True, text=True,
                          timeout=400)
    assert done.returncode == 0, done.stderr[-3000:]
    seen = json.loads(done.stdout.splitlines()[-1])
    assert seen["evaluated"] >= 40 and seen["repeats"] >= 40, seen
    lines = done.stderr.splitlines()
    refused = [line for line in lines if line.startswith("invalid_input: ")]
    passed = [line for line in lines if line.startswith("Graph already passed in era")]
    detail = ("invalid_input: Graph root has the key 'typ', which is not one of 'type', 'node', "
              "'children'")
    # The first in full, then, as the search stops, how often it came: every
    # refusal but the graph that passed, every repeat of that graph.
    assert refused == [detail, f"{detail} ({seen['evaluated'] - 1} times)"], refused
    head = f"Graph already passed in era {seen['era']}, not evaluated again: "
    assert len(passed) == 2 and all(line.startswith(head) for line in passed), passed
    assert passed[1].endswith(f" ({seen['repeats']} times)"), passed
    assert "alpha_a" in passed[0]
