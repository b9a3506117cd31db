"""The real send path killed with SIGKILL at random moments and restarted on
the same data directory: no payload lost, none submitted twice (the
platform's records are the witness)."""

import os
import random
import signal
import sys
import time

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from queue_support import _legacy, make_tracker, new_eval, platform_body  # noqa: E402
import test_submission_durability as durability  # noqa: E402
from test_submission_durability import platform  # noqa: E402,F401

DRIVER = os.path.join(os.path.dirname(__file__), "send_durability_driver.py")
PAYLOADS = 40


def run_driver(data_dir, server, token, kill_after=None):
    # The durability test's own runner, pointed at this driver.
    previous, durability.DRIVER = durability.DRIVER, DRIVER
    try:
        return durability.run_driver(data_dir, server, token, kill_after=kill_after)
    finally:
        durability.DRIVER = previous


@pytest.mark.slow
def test_killed_sends_lose_nothing_and_send_nothing_twice(platform, tmp_path):
    server, token = platform
    body = platform_body(server, token)
    data_dir = str(tmp_path / "data")
    tracker = make_tracker(data_dir)
    for i in range(PAYLOADS):
        eval_id = new_eval(tracker)
        # No idempotency key: the send path makes it, the same one in every
        # process, from the payload's own fields.
        payload = dict(body, eval_id=eval_id, submission_type="signal", era_number=server.state.active_era,
                       graph={"op": "x", "durability": i, "run": str(tmp_path)})
        tracker.enqueue_submission(eval_id, "signal", _legacy._serialize_submission_payload(payload),
                                   payload["era_number"])
    tracker.close()
    before = set(server.state.submissions)
    rng = random.Random(20261217)
    kills = 0
    for _ in range(20):
        code, out, err = run_driver(data_dir, server, token, kill_after=rng.uniform(0.0, 0.5))
        if code == -signal.SIGKILL:
            kills += 1
        else:
            assert code == 0, err
    code, out, err = run_driver(data_dir, server, token)
    assert code == 0 and out.splitlines()[-1] == "drained 0 []", (out, err)
    assert kills >= 15

    with server.state.lock:
        sent = [s for sid, s in server.state.submissions.items() if sid not in before]
    assert len(sent) == PAYLOADS
    tracker = make_tracker(data_dir)
    try:
        rows = tracker._conn.execute("SELECT submission_id, eval_id FROM signal_submission_status").fetchall()
        assert sorted(r[0] for r in rows) == sorted(s.submission_id for s in sent)
        assert len({r[1] for r in rows}) == PAYLOADS
    finally:
        tracker.close()
