"""A running search's `status()` and its count refresh on a store with a long
history, beside a new store.

A long-lived agent's tracking store holds every submission it ever sent,
finalised long ago. What a new search reads at every `status()` (the
submissions not yet final, the queue and retry rows, and the discovery
rate's two windows of the last twelve hours) and at every count refresh of
the submission and polling paths (`_update_submission_counts`) should cost
what waits and what is recent, not that history.

The loopback platform serves the tiny era from a process of its own. Each
contender is a fresh agent in a process of its own, registered with the
platform (a data directory of its own, the store opened by the package),
whose store is then given its history by a connection of the benchmark's
own, before `search()` starts with a template that proposes nothing (the
search stays up, its threads running):

- "new": the store as registration leaves it;
- "history": `--rows` finalised submissions (each with its evaluation and
  its simulation), the oldest a year ago, the newest a day ago;
- "history-unindexed": the same history, with the indexes the store adds
  for these reads dropped after registration: the store as it was before
  them (the search's statements are the same);
- "recent": `--recent-rows` finalised submissions (a million by default)
  all within the last eleven hours, as a day of searching at the demo era's
  pace leaves them: every one of them is in the discovery rate's windows;
- "locked": a new store whose write lock another connection holds
  (`BEGIN IMMEDIATE`, as a database browser with a change not yet written),
  the calls timed once the search's line of the lock is in its errors.

Each process times `--calls` calls of `status()` and of
`_update_submission_counts()` on the running search, and reports their
medians. Rounds are interleaved (each round runs every contender once, in
turn); each figure is the median over the rounds, the load average printed
with every round. Results equal first: every contender's status must report
the same submission counts (0 pending, 0 queued, 0 retrying: the history is
final), or the run stops.

    .venv/bin/python benchmarks/bench_status_history.py [--rows 200000] [--recent-rows 1000000] \
        [--rounds 5] [--calls 200]
"""

from __future__ import annotations

import argparse
import json
import os
import random
import sqlite3
import statistics
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
if str(ROOT) not in sys.path:
    sys.path.insert(0, str(ROOT))

from _agent import Platform, agent_or_main, child  # noqa: E402  (beside this file)

CONTENDERS = ("new", "history", "history-unindexed", "recent", "locked")
# The indexes the store adds for the reads a running search repeats.
STORE_INDEXES = ("idx_signal_substatus_unfinalized", "idx_strategy_substatus_unfinalized",
                 "idx_signal_substatus_submitted", "idx_strategy_substatus_submitted")
# total_evaluated is left out: it is each store's own count of its evaluations.
COUNT_FIELDS = ("submission_queued", "submission_pending", "submission_retrying", "submission_accepted",
                "submission_rejected")


def load() -> str:
    return " ".join(f"{x:.1f}" for x in os.getloadavg())


def seed_history(db_path: Path, rows: int, recent: bool = False) -> None:
    """`rows` finalised signal submissions, each with its evaluation and its
    simulation, submitted between a year and a day ago (`recent`: within the
    last eleven hours); written by a connection of the benchmark's own (the
    store's references checked)."""
    rng = random.Random(7)
    now = time.time()
    conn = sqlite3.connect(str(db_path), timeout=60.0, isolation_level=None)
    conn.execute("PRAGMA foreign_keys=ON")
    conn.execute("BEGIN IMMEDIATE")
    instance, author = conn.execute("SELECT id FROM instances LIMIT 1").fetchone()[0], \
        conn.execute("SELECT id FROM authors LIMIT 1").fetchone()[0]
    top = conn.execute("SELECT COALESCE(MAX(eval_id), 0) FROM signal_evaluations").fetchone()[0]
    evaluations, sims, statuses = [], [], []
    for i in range(rows):
        eval_id = top + 1 + i
        if recent:
            submitted = now - 60.0 - rng.random() * 11 * 3600.0
        else:
            submitted = now - 86400.0 - rng.random() * 364 * 86400.0
        # (Named by the evaluation, so that a history given in several calls
        # names each row once.)
        evaluations.append((eval_id, submitted, 6, "pool", json.dumps({"h": eval_id}), 2, 1, 1.5, 0.1, 0.2, 0.3,
                            0.0, 0.1, 0.9, 0.1, "u", "{}", instance, author))
        sims.append((f"sim-history-{eval_id}", "u", "completed", submitted, instance, author))
        statuses.append((eval_id, "pool", f"sub-history-{eval_id}", f"sim-history-{eval_id}", 6,
                         "signal_useful" if i % 3 else "rejected", submitted, submitted + 60.0,
                         submitted + 120.0, instance, author))
    conn.executemany(
        "INSERT INTO signal_evaluations (eval_id, timestamp, era_number, signal_pool_id, graph_json, tree_depth, "
        "passed_thresholds, sharpe, returns, turnover, drawdown, delta_exposure, max_weight, quality_score, "
        "agent_is_correlation, named_universe, metaparameters, instance_id, author_id) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", evaluations)
    conn.executemany("INSERT INTO sims (id, named_universe, status, created_at, instance_id, author_id) "
                     "VALUES (?, ?, ?, ?, ?, ?)", sims)
    conn.executemany(
        "INSERT INTO signal_submission_status (eval_id, signal_pool_id, submission_id, sim_id, era_number, status, "
        "submitted_at, last_polled_at, finalized_at, instance_id, author_id) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", statuses)
    conn.execute("COMMIT")
    conn.close()


def agent_main(a) -> dict:
    """One fresh agent: register, its store's history, a search, the timed calls."""
    from _agent import registered_agent
    from devtools.platform.testing import DEFAULT_INVITE_CODE

    data_dir = registered_agent(a.work, a.log, a.url, DEFAULT_INVITE_CODE)
    import brindlecap.search_templates as templates

    db_path = data_dir / "tracking.db"
    if a.contender == "recent":
        seed_history(db_path, a.recent_rows, recent=True)
    elif a.contender in ("history", "history-unindexed"):
        seed_history(db_path, a.rows)
    if a.contender == "history-unindexed":
        conn = sqlite3.connect(str(db_path), timeout=60.0, isolation_level=None)
        for name in STORE_INDEXES:
            conn.execute(f"DROP INDEX IF EXISTS {name}")
        conn.close()
    reader = sqlite3.connect(str(db_path), timeout=60.0, isolation_level=None)
    indexes = sorted(r[0] for r in reader.execute(
        "SELECT name FROM sqlite_master WHERE type = 'index' AND name IN (%s)" % ",".join("?" * len(STORE_INDEXES)),
        STORE_INDEXES))
    history = reader.execute("SELECT COUNT(*) FROM signal_submission_status").fetchone()[0]
    reader.close()

    def idle(ctx):  # proposes nothing: the search stays up until stopped
        return iter(())

    handle = templates.search(idle, n_jobs=1)
    # The first status calls, right after the search starts: the store's
    # first count is the search's own thread's, not theirs.
    first = []
    for _ in range(5):
        t = time.perf_counter()
        handle.status()
        first.append(time.perf_counter() - t)
    try:
        deadline = time.monotonic() + 120.0
        while not handle.status().running and time.monotonic() < deadline:
            time.sleep(0.05)
        other = None
        if a.contender == "locked":
            other = sqlite3.connect(str(db_path), timeout=60.0, isolation_level=None)
            other.execute("BEGIN IMMEDIATE")
            lock_line = "SQLITE_BUSY: another connection holds a write lock"
            while (not any(lock_line in e for e in handle.status().errors)
                   and time.monotonic() < deadline + 120.0):
                time.sleep(0.1)
            if not any(lock_line in e for e in handle.status().errors):
                raise SystemExit(f"no line of the lock in the status: {handle.status().errors}")
        status_times, refresh_times = [], []
        for _ in range(a.calls):
            t = time.perf_counter()
            status = handle.status()
            status_times.append(time.perf_counter() - t)
            t = time.perf_counter()
            handle._update_submission_counts()
            refresh_times.append(time.perf_counter() - t)
        counts = {name: getattr(status, name) for name in COUNT_FIELDS}
    finally:
        if other is not None:
            other.execute("ROLLBACK")
            other.close()
        handle.stop()
    return {"status": statistics.median(status_times), "status_max": max(status_times), "first": max(first),
            "refresh": statistics.median(refresh_times), "counts": counts, "indexes": indexes,
            "history": history}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=200_000)
    ap.add_argument("--recent-rows", type=int, default=1_000_000)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--calls", type=int, default=200)
    ap.add_argument("--contenders", nargs="+", default=list(CONTENDERS), choices=CONTENDERS)
    ap.add_argument("--cache", default=str(Path(tempfile.gettempdir()) / "brindlecap-bench-eras"))
    args = ap.parse_args()
    from devtools.platform.testing import platform_root

    print(f"machine: {os.cpu_count()} cores; load {load()}", flush=True)
    root = platform_root(Path(args.cache) / "tiny", profile="tiny")
    results = {name: [] for name in args.contenders}
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        log = tmp / "bench.log"
        platform = Platform(root, tmp / "platform.log")
        try:
            serial = 0
            for r in range(args.rounds):
                for name in args.contenders:
                    serial += 1
                    got = child(__file__, ["_agent", "--url", platform.url, "--work", tmp / f"agent-{serial}", "--contender",
                                 name, "--rows", args.rows, "--recent-rows", args.recent_rows, "--calls", args.calls, "--log", log], log)
                    results[name].append(got)
                    print(f"round {r + 1} {name:18} history {got['history']:>7} indexes {len(got['indexes'])} "
                          f"status {got['status'] * 1e3:8.3f} ms (max {got['status_max'] * 1e3:8.3f}, first "
                          f"{got['first'] * 1e3:8.3f}) "
                          f"refresh {got['refresh'] * 1e3:8.3f} ms  load {load()}", flush=True)
        finally:
            platform.close()
    counts = {json.dumps(g["counts"], sort_keys=True) for runs in results.values() for g in runs}
    if len(counts) != 1:
        raise SystemExit(f"the contenders' counts differ: {sorted(counts)}")
    print(f"\nsame counts in every run: {counts.pop()}")
    base = results.get("new")
    print(f"\n| store | status() median ms | first status() calls, slowest ms | count refresh median ms | "
          f"status / new | refresh / new |")
    print("|---|---:|---:|---:|---:|---:|")
    for name, runs in results.items():
        s = statistics.median(g["status"] for g in runs)
        f = statistics.median(g["first"] for g in runs)
        c = statistics.median(g["refresh"] for g in runs)
        if base:
            s0 = statistics.median(g["status"] for g in base)
            c0 = statistics.median(g["refresh"] for g in base)
            ratio = f"{s / s0:.2f} | {c / c0:.2f}"
        else:
            ratio = "- | -"
        print(f"| {name} | {s * 1e3:.3f} | {f * 1e3:.3f} | {c * 1e3:.3f} | {ratio} |")


def parse_child(argv):
    ap = argparse.ArgumentParser()
    ap.add_argument("what")
    ap.add_argument("--url")
    ap.add_argument("--work")
    ap.add_argument("--contender")
    ap.add_argument("--rows", type=int)
    ap.add_argument("--recent-rows", type=int)
    ap.add_argument("--calls", type=int)
    ap.add_argument("--log")
    return ap.parse_args(argv)


if __name__ == "__main__":
    agent_or_main(agent_main, parse_child, main)
