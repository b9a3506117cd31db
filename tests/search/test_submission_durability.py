"""Durability of the submission road: a process that claims queue rows,
sends them to the loopback platform, journals the receipts and writes the
status rows is killed with SIGKILL again and again, at chosen points and at
random moments, and restarted on the same data directory. Afterwards no
payload is lost, none was submitted twice (the platform's own records are
the witness), and every journalled receipt was replayed once."""

import json
import os
import random
import signal
import subprocess
import sys
import time

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from queue_support import _legacy, make_tracker, new_eval, platform_body  # noqa: E402
from wait_support import DEADLINE  # noqa: E402

DRIVER = os.path.join(os.path.dirname(__file__), "durability_driver.py")
PAYLOADS = 150


@pytest.fixture(scope="module")
def platform(tmp_path_factory):
    from devtools.platform.testing import platform_root, register_wallet, running_platform

    root = platform_root(tmp_path_factory.mktemp("era"), profile="tiny")
    with running_platform(root) as server:
        yield server, register_wallet(server).get_token()


def run_driver(data_dir, server, token, *extra, kill_after=None):
    env = dict(os.environ)
    env.pop("BRINDLECAP_DB_URL", None)
    proc = subprocess.Popen([sys.executable, DRIVER, data_dir, server.url, token, *map(str, extra)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    if kill_after is not None:
        line = proc.stdout.readline()
        if line.startswith("ready"):
            time.sleep(kill_after)
            proc.send_signal(signal.SIGKILL)
    out, err = proc.communicate(timeout=DEADLINE)
    return proc.returncode, out, err


@pytest.mark.slow
def test_sigkill_anywhere_loses_nothing_and_sends_nothing_twice(platform, tmp_path):
    server, token = platform
    body = platform_body(server, token)
    data_dir = str(tmp_path / "data")
    tracker = make_tracker(data_dir)
    keys = []
    for i in range(PAYLOADS):
        eval_id = new_eval(tracker)
        payload = dict(body, eval_id=eval_id, submission_type="signal", era_number=server.state.active_era,
                       idempotency_key=f"durability-{i}", _submission_owner="search-1")
        keys.append(payload["idempotency_key"])
        tracker.enqueue_submission(eval_id, "signal", _legacy._serialize_submission_payload(payload),
                                   payload["era_number"])
    tracker.close()

    rng = random.Random(20261217)
    kills = {"claim": 0, "send": 0, "journal": 0, "status": 0, "timed": 0}
    phases = ["claim", "send", "journal", "status"]
    runs = 0
    # Chosen points first: each phase, early and late in a run.
    for i in range(48):
        phase = phases[i % 4]
        code, out, err = run_driver(data_dir, server, token, phase, rng.randint(1, 3))
        runs += 1
        if code == -signal.SIGKILL:
            kills[phase] += 1
        else:
            assert code == 0, err
    # Then at random moments, wherever the process happens to be.
    for _ in range(12):
        code, out, err = run_driver(data_dir, server, token, kill_after=rng.uniform(0.0, 0.4))
        runs += 1
        if code == -signal.SIGKILL:
            kills["timed"] += 1
        else:
            assert code == 0, err
    code, out, err = run_driver(data_dir, server, token)
    assert code == 0, err
    assert sum(kills.values()) >= 50, kills

    # The platform's witness: one submission per payload, one id per key.
    with server.state.lock:
        ours = {key: sid for (_, kind, key), (_, sid) in server.state.idempotency.items()
                if key.startswith("durability-")}
        sent = [s for s in server.state.submissions.values() if s.submission_id in set(ours.values())]
    assert sorted(ours) == sorted(keys)
    assert len(set(ours.values())) == PAYLOADS and len(sent) == PAYLOADS

    tracker = make_tracker(data_dir)
    try:
        rows = tracker._conn.execute("SELECT submission_id, eval_id FROM signal_submission_status").fetchall()
        assert sorted(r[0] for r in rows) == sorted(ours.values())  # each recorded exactly once
        assert len({r[1] for r in rows}) == PAYLOADS
        assert tracker._conn.execute("SELECT COUNT(*) FROM signal_submission_queue").fetchone()[0] == 0
        assert tracker._conn.execute(
            "SELECT COUNT(*) FROM signal_evaluations WHERE submitted=1").fetchone()[0] == PAYLOADS
    finally:
        tracker.close()
    # Every journalled receipt was replayed and removed; a kill in the middle
    # of a journal write may leave only its temporary file behind.
    journal = os.path.join(data_dir, "submission_receipts_pending")
    left = os.listdir(journal) if os.path.isdir(journal) else []
    assert [n for n in left if n.endswith(".json")] == []
    print("durability:", runs, "runs,", kills)
