"""The polling path's pace against a platform some distance away, with many
submissions pending from a search before: polls a second, and the worst
send → verdict of the new passes.

The loopback platform runs in this process with a dialect proxy in front of
it (as the polling tests use them). For each count of pending submissions a
fresh agent first runs a search whose PENDING passes the proxy takes in the
platform's place, giving each an id of its own ("old-000001" ...) whose
polls it answers "still validating" for good: the store then holds PENDING
submissions that stay pending, as a search before leaves them. Then, for
each distance AWAY, every poll is answered AWAY seconds late (the proxy's
delay: a platform that far away), and a search of NEW passes (sent to the
platform, judged by it at their third poll) runs until every new verdict is
recorded or SECONDS pass. The proxy's log is the witness: the polls a
second from the first new send to the last new verdict, and each new
pass's verdict after its send.

    .venv/bin/python benchmarks/bench_poll_pace.py [--away 0.1 0.3 1] \\
        [--pending 20 1000] [--new 10] [--seconds 300] [--jobs 3]

Its output is one line a case, and a table in the form docs/platform.md
gives it.
"""

from __future__ import annotations

import argparse
import json
import os
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "search"))
sys.path.insert(0, str(ROOT / "tests"))

import search_run_support as run  # noqa: E402

from devtools.platform.testing import (Dialect, DialectProxy, PlatformAnswer,  # noqa: E402
                                       running_platform)


def validating(sid):
    body = json.dumps({"submission_id": sid, "status": "signal_is_validating"}).encode()
    return PlatformAnswer(200, {"Content-Type": "application/json"}, body)


class OldIds:
    """The sends answered in the platform's place, each with an id of its own."""

    def __init__(self):
        self.lock = threading.Lock()
        self.n = 0

    def __call__(self, platform):
        with self.lock:
            self.n += 1
            sid = f"old-{self.n:06d}"
        body = json.dumps({"submission_id": sid, "status": "signal_is_validating"}).encode()
        return PlatformAnswer(202, {"Content-Type": "application/json"}, body)


class OldPolls(Dialect):
    """The polls of the submissions the proxy took, answered `delay` late:
    still validating, each under its own id."""

    def __init__(self, delay):
        super().__init__("old", "GET", "/signals/old-*", forward=False, delay=delay)
        self.polled = threading.local()
        self.answer = lambda platform: validating(self.polled.path.rsplit("/", 1)[1])

    def matches(self, method, path, now, headers=None):
        if not super().matches(method, path, now, headers):
            return False
        # Answered on the same thread of the proxy's that took it.
        self.polled.path = path
        return True


def search_of(graphs, jobs):
    from brindlecap.search_templates import _legacy as L

    done = threading.Event()
    return done, L.search(run.Proposals(graphs + [done.wait]), n_jobs=jobs)


def pending_count(store):
    return store.rows("SELECT COUNT(*) FROM signal_submission_status WHERE finalized_at IS NULL")[0][0]


# The distinct passing graphs the tests' candidates give: the pending
# submissions past these are written as the same evaluations' further
# submissions (the store's own call for an accepted send's row).
MOST_SEARCHED = 200


def left_pending(proxy, agent, count, jobs, first_index):
    """A search whose passes the proxy takes, then further rows of the
    same evaluations: `count` submissions that stay pending."""
    store = run.Store(agent.tracker)
    ids = OldIds()
    proxy.speak(Dialect("old sends", "POST", "/signals", forward=False, answer=ids))
    proxy.speak(OldPolls(0.0))
    searched = min(count, MOST_SEARCHED)
    graphs = [run.passing(first_index + i) for i in range(searched)]
    done, handle = search_of(graphs, jobs)
    try:
        run.wait_until(lambda: pending_count(store) >= searched, timeout=3600)
    finally:
        done.set()
        handle.stop()
        proxy.quiet()
    rows = store.rows("SELECT eval_id, era_number FROM signal_submission_status "
                      "WHERE finalized_at IS NULL")
    for n in range(count - pending_count(store)):
        eval_id, era = rows[n % len(rows)]
        agent.tracker.record_submission(eval_id, "signal", f"old-{ids.n + 1 + n:06d}", era)
    held = pending_count(store)
    store.close()
    return held


def new_passes(platform, proxy, agent, away, count, jobs, first_index, seconds):
    """`count` new passes with every poll `away` seconds late: (polls a
    second, the worst send → verdict, verdicts found)."""
    store = run.Store(agent.tracker)
    proxy.speak(OldPolls(away))
    proxy.speak(Dialect("away", "GET", "/signals/*", delay=away))
    graphs = [run.passing(first_index + i) for i in range(count)]
    seen = len(proxy.entries())
    found_at: dict = {}
    done, handle = search_of(graphs, jobs)
    began = time.monotonic()
    try:
        def all_found():
            for graph in graphs:
                key = run.graph_key(graph)
                if key not in found_at and run.found(store, [graph]):
                    found_at[key] = time.monotonic()
            return len(found_at) == count
        run.wait_until(all_found, timeout=seconds, interval=0.1)
        status = handle.status()
        print(f"  (at the end: {status.total_evaluated} evaluated, {status.total_found} found, "
              f"{status.repeats_skipped} repeats skipped, {status.submission_queued} queued to "
              f"send, {status.submission_pending} pending)", flush=True)
    finally:
        done.set()
        handle.stop()
        proxy.quiet()
    posts = [p for p in proxy.entries("POST", "/signals", since=seen)
             if isinstance(p["status"], int) and 200 <= p["status"] < 300]
    polls = proxy.entries("GET", "/signals/*", since=seen)
    start = posts[0]["time"] if posts else began
    end = max(found_at.values()) if len(found_at) == count else time.monotonic()
    rate = len([p for p in polls if start <= p["time"] <= end]) / max(end - start, 1e-9)
    sent = {run.graph_key(g): p["time"] for g, p in zip(graphs, posts)}
    delays = [found_at[k] - sent[k] for k in found_at if k in sent]
    store.close()
    return rate, (max(delays) if len(delays) == count else None), len(found_at)


def measured(proxy, platform, pending, args, index, rows):
    saved = os.environ.pop("BRINDLECAP_DB_URL", None)
    try:
        with tempfile.TemporaryDirectory(prefix=f"bench-poll-pace-{pending}-") as work:
            with run.onboarded(proxy, Path(work)) as agent:
                held = left_pending(proxy, agent, pending, args.jobs, index)
                # The tests' candidates repeat every 480: each graph of an
                # agent's searches a distinct one.
                index += min(pending, MOST_SEARCHED)
                for away in args.away:
                    rate, worst, found = new_passes(platform, proxy, agent, away, args.new,
                                                    args.jobs, index, args.seconds)
                    index += args.new
                    worst_text = (f"{worst:.1f} s" if worst is not None
                                  else f"{found} of {args.new} in {args.seconds:g} s")
                    print(f"away {away:g} s, {held} pending: {rate:.1f} polls a second, "
                          f"worst send -> verdict {worst_text}", flush=True)
                    rows.append((away, held, rate, worst_text))
    finally:
        if saved is not None:
            os.environ["BRINDLECAP_DB_URL"] = saved
    return index


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--away", type=float, nargs="+", default=[0.1, 0.3, 1.0])
    parser.add_argument("--pending", type=int, nargs="+", default=[20, 1000])
    parser.add_argument("--new", type=int, default=10)
    parser.add_argument("--seconds", type=float, default=300.0)
    parser.add_argument("--jobs", type=int, default=3)
    args = parser.parse_args()
    rows: list = []
    index = 40000
    with tempfile.TemporaryDirectory(prefix="bench-poll-pace-era-") as tmp:
        with running_platform(run.two_era_root(Path(tmp))) as platform, \
                DialectProxy(platform.url) as proxy:
            for pending in args.pending:
                index = measured(proxy, platform, pending, args, index, rows)
    for away, held, rate, worst in rows:
        print(f"  | {away:g} s | {held:,} | {rate:.1f} | {worst} |")


if __name__ == "__main__":
    main()
