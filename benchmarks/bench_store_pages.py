"""The tracking store's page size, both ways: the log a search writes, and
what a large store costs to read, copy and rebuild.

Every commit writes each page it changed whole into the store's log, and a
record changes a few dozen bytes of each of some fifteen tables and indexes:
the smaller the page, the less log. The same rows then take more pages,
and what reads or copies them all pays for it. For each page size tried
(`--pages`), a store made by the package at that size (a store made before
keeps its own pages, so this is the choice for new stores):

- "log": a fresh agent (a process of its own, registered with the loopback
  platform serving the demo era) runs bench_real_search's user template at
  one job with its store's autocheckpoint off, and the log is read back
  frame by frame (bench_real_search.log_account): the KB of a rejection's
  record (the commits that write the usage tables and no submission table)
  and of a pass's whole road (the rest of the log, per pass: its record,
  queue row, claim, attempt, status and polls). The log an evaluation
  writes at one and at two passes in five is made of those two figures,
  beside what the search itself wrote at its own mix.
- "store": the store given `--rows` finalised submissions of the last
  eleven hours (a day of searching at the demo era's pace, each with its
  evaluation and its simulation: bench_status_history's history), then
  timed: a record's commit (the package's `record_signal_evaluation` of a
  pass, durable, and of a rejection, which does not wait for the disk), the
  fresh count of the discovery rate's two windows
  (the statement the search runs when it counts them afresh), the docs'
  backup (a read-only connection's `backup()` into a new file, the copy's
  rows counted) and a user's `VACUUM`.

Results equal first: every page size's searches must record the same
verdicts, its stores the same counts and copies, or the run stops. Rounds
are interleaved (each round measures every page size in turn); each figure
is the median over the rounds, with the ratio to the first page size and
the load average.

    .venv/bin/python benchmarks/bench_store_pages.py [--pages 1024 2048 4096] \
        [--rows 1000000 5000000] [--rounds 3] [--parts log store]
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import sqlite3
import statistics
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
if str(HERE) not in sys.path:
    sys.path.insert(0, str(HERE))

import bench_real_search as real  # noqa: E402  (beside this file)
from bench_status_history import seed_history  # noqa: E402

# The history is given in parts: one transaction of a few hundred thousand
# rows at a time, as much as the benchmark's own memory holds comfortably.
SEED_CHUNK = 250_000
WINDOW = 6 * 3600.0


def load() -> str:
    return " ".join(f"{x:.1f}" for x in os.getloadavg())


def med(values):
    return statistics.median(values)


# ---------------------------------------------------------------- the log


def log_figures(run) -> dict:
    """KB of a rejection's record and of a pass's road, from one search's log."""
    log, records = run["log"], run["records"]
    passes = sum(1 for r in records if r["passed_thresholds"])
    rejected = len(records) - passes
    total = log["frames"] * (log["page"] + 24) / 1024
    rejection = real.rejected_record_kb(log)
    road = (total - rejected * rejection) / passes if passes else float("nan")
    return {"page": log["page"], "evaluations": len(records), "passes": passes, "total": total,
            "rejection": rejection, "road": road, "per_evaluation": total / len(records),
            "verdicts": sorted((r["graph_json"], bool(r["passed_thresholds"])) for r in records)}


def measure_log(args, tmp: Path) -> dict:
    cache = Path(args.cache)
    cache.mkdir(parents=True, exist_ok=True)
    root = real.era_root(cache, "demo", 0, 0)
    from bench_search import demo_era_at

    opened, _ = demo_era_at(root)
    features = sorted(opened.features)
    del opened
    cfile = tmp / "candidates.json"
    cfile.write_text(json.dumps(real.candidates(features)))
    platform = real.Platform(root, tmp / "platform.log")
    got = {page: [] for page in args.pages}
    serial = iter(range(10**6))
    try:
        for rnd in range(args.rounds):
            for page in args.pages:
                work = tmp / f"agent-{next(serial)}"
                work.mkdir()
                run = real.child(["_agent", "--url", platform.url, "--work", work, "--template", "user",
                                  "--workers", 1, "--candidates", cfile, "--seconds", 0, "--warm", 2,
                                  "--timeout", 900, "--log", tmp / "agent.log", "--log-account",
                                  "--page-bytes", page], tmp / "agent.err")
                figures = log_figures(run)
                if figures["page"] != page:
                    raise SystemExit(f"the search's store has pages of {figures['page']} bytes, not {page}")
                got[page].append(figures)
                shutil.rmtree(work, ignore_errors=True)
                print(f"  log, round {rnd + 1}, {page} B pages: {figures['per_evaluation']:.1f} KB an evaluation "
                      f"({figures['passes']} passes in {figures['evaluations']}); load {load()}", flush=True)
    finally:
        platform.close()
    first = got[args.pages[0]][0]["verdicts"]
    for page in args.pages:
        for figures in got[page]:
            if figures["verdicts"] != first:
                raise SystemExit(f"the searches at {page} B pages recorded other verdicts")
    return got


def print_log(args, got) -> None:
    base = args.pages[0]
    print(f"\nthe log a search writes (demo era, user template, 1 job, autocheckpoint off, {args.rounds} rounds, "
          "medians; the ratio to the first page size):\n")
    print("| page bytes | evaluations | passes | KB an evaluation at the search's mix | KB a rejection's record | "
          "KB a pass's road | KB an evaluation, 1 pass in 5 | KB an evaluation, 2 passes in 5 |")
    print("|---:|---:|---:|---:|---:|---:|---:|---:|")

    def mix(figures, share):
        return share * figures["road"] + (1 - share) * figures["rejection"]

    for page in args.pages:
        rows = got[page]
        cells = [med(f["per_evaluation"] for f in rows), med(f["rejection"] for f in rows),
                 med(f["road"] for f in rows), med(mix(f, 0.2) for f in rows), med(mix(f, 0.4) for f in rows)]
        ref = [med(f["per_evaluation"] for f in got[base]), med(f["rejection"] for f in got[base]),
               med(f["road"] for f in got[base]), med(mix(f, 0.2) for f in got[base]),
               med(mix(f, 0.4) for f in got[base])]
        print(f"| {page} | {rows[0]['evaluations']} | {rows[0]['passes']} | " +
              " | ".join(f"{c:.1f} ({c / r:.2f})" for c, r in zip(cells, ref)) + " |")
    print(flush=True)


# ---------------------------------------------------------------- the store


def make_store(directory: Path, page: int, rows: int) -> Path:
    """A store made by the package at `page` bytes a page, with `rows`
    finalised submissions of the last eleven hours."""
    import brindlecap._tracking_db as tracking_db
    from brindlecap.search_tracking import SearchTracker

    directory.mkdir(parents=True)
    saved = tracking_db._NEW_STORE_PAGE_BYTES
    tracking_db._NEW_STORE_PAGE_BYTES = page
    try:
        SearchTracker(directory).close()
    finally:
        tracking_db._NEW_STORE_PAGE_BYTES = saved
    path = directory / tracking_db.TRACKING_DB_FILENAME
    for start in range(0, rows, SEED_CHUNK):
        seed_history(path, min(SEED_CHUNK, rows - start), recent=True)
    conn = sqlite3.connect(path, isolation_level=None)
    try:
        conn.execute("PRAGMA wal_checkpoint(TRUNCATE)")
        got = conn.execute("PRAGMA page_size").fetchone()[0]
    finally:
        conn.close()
    if got != page:
        raise SystemExit(f"the store made at {page} B pages has pages of {got} bytes")
    return path


def fresh_count(path: Path) -> tuple[float, int]:
    """The discovery rate's two windows counted afresh (the search's
    statement), through a connection opened for it: (seconds, rows)."""
    now = time.time()
    parts, params = [], []
    for lo, hi, upper in ((now - 2 * WINDOW, now - WINDOW, "<"), (now - WINDOW, now, "<=")):
        parts.append(" + ".join(f"(SELECT COUNT(*) FROM {table} WHERE submitted_at >= ? AND submitted_at {upper} ?)"
                                for table in ("signal_submission_status", "strategy_submission_status")))
        params += [lo, hi, lo, hi]
    conn = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
    try:
        t0 = time.perf_counter()
        prior, current = conn.execute("SELECT " + ", ".join(parts), params).fetchone()
        took = time.perf_counter() - t0
    finally:
        conn.close()
    return took, prior + current


def record_commits(directory: Path, n: int, serial: int, passed: bool) -> float:
    """The median seconds of `n` records, each its own commit, through the
    package's tracker: of a pass (a durable commit, which waits for the
    disk) or of a rejection (which does not)."""
    from brindlecap.search_tracking import SearchTracker

    tracker = SearchTracker(directory)
    try:
        took = []
        for i in range(n):
            t0 = time.perf_counter()
            tracker.record_signal_evaluation({"op": f"bench-{serial}-{passed}-{i}"}, None, 6, passed, "u", "{}",
                                             signal_pool_id="pool")
            took.append(time.perf_counter() - t0)
    finally:
        tracker.close()
    return med(took)


def backup(path: Path, copy: Path) -> tuple[float, int]:
    """The docs' backup: (seconds, the copy's submissions)."""
    t0 = time.perf_counter()
    src = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
    dst = sqlite3.connect(copy)
    src.backup(dst)
    dst.close()
    src.close()
    took = time.perf_counter() - t0
    conn = sqlite3.connect(f"file:{copy}?mode=ro", uri=True)
    try:
        rows = conn.execute("SELECT COUNT(*) FROM signal_submission_status").fetchone()[0]
    finally:
        conn.close()
    for suffix in ("", "-wal", "-shm"):
        Path(str(copy) + suffix).unlink(missing_ok=True)
    return took, rows


def vacuum(path: Path) -> tuple[float, int]:
    """A user's VACUUM of the store, its log started again after: (seconds, submissions)."""
    conn = sqlite3.connect(path, isolation_level=None, timeout=60.0)
    try:
        t0 = time.perf_counter()
        conn.execute("VACUUM")
        took = time.perf_counter() - t0
        conn.execute("PRAGMA wal_checkpoint(TRUNCATE)")
        rows = conn.execute("SELECT COUNT(*) FROM signal_submission_status").fetchone()[0]
    finally:
        conn.close()
    return took, rows


def measure_store(args, tmp: Path) -> dict:
    got = {}
    for rows in args.rows:
        stores = {}
        for page in args.pages:
            t0 = time.perf_counter()
            stores[page] = make_store(tmp / f"store-{rows}-{page}", page, rows)
            print(f"  store of {rows:,} submissions at {page} B pages made in {time.perf_counter() - t0:.0f} s: "
                  f"{os.path.getsize(stores[page]) / 1e6:.0f} MB; load {load()}", flush=True)
        for rnd in range(args.rounds):
            for page in args.pages:
                path = stores[page]
                fresh = [fresh_count(path) for _ in range(5)]
                # Each count the same: the history is older than a minute and
                # younger than the windows, whatever the moment.
                if {n for _, n in fresh} != {rows}:
                    raise SystemExit(f"the fresh count at {page} B pages found {fresh[0][1]} rows, not {rows}")
                record = record_commits(path.parent, args.records, rnd, True)
                rejection = record_commits(path.parent, args.records, rnd, False)
                copy_took, copied = backup(path, tmp / "copy.db")
                vacuum_took, kept = vacuum(path)
                if copied != rows or kept != rows:
                    raise SystemExit(f"at {page} B pages the copy holds {copied} and the store after VACUUM "
                                     f"{kept} submissions, not {rows}")
                figures = {"record": record, "rejection": rejection, "fresh": med(t for t, _ in fresh), "backup": copy_took,
                           "vacuum": vacuum_took, "mb": os.path.getsize(path) / 1e6}
                got.setdefault((rows, page), []).append(figures)
                print(f"  store, {rows:,} rows, round {rnd + 1}, {page} B pages: "
                      + ", ".join(f"{k} {v:.4g}" for k, v in figures.items()) + f"; load {load()}", flush=True)
        for page in args.pages:
            shutil.rmtree(stores[page].parent, ignore_errors=True)
    return got


def print_store(args, got) -> None:
    base = args.pages[0]
    print(f"\na large store ({args.rounds} rounds, medians; the ratio to the first page size):\n")
    print("| submissions | page bytes | MB | a pass's record, ms | a rejection's record, ms | the fresh count, ms | "
          "the docs' backup, s | a user's VACUUM, s |")
    print("|---:|---:|---:|---:|---:|---:|---:|---:|")
    for rows in args.rows:
        for page in args.pages:
            cells = []
            for key, scale, fmt in (("record", 1e3, ".2f"), ("rejection", 1e3, ".2f"), ("fresh", 1e3, ".1f"), ("backup", 1.0, ".2f"),
                                    ("vacuum", 1.0, ".2f")):
                value = med(f[key] for f in got[(rows, page)]) * scale
                ref = med(f[key] for f in got[(rows, base)]) * scale
                cells.append(f"{value:{fmt}} ({value / ref:.2f})")
            mb = med(f["mb"] for f in got[(rows, page)])
            print(f"| {rows:,} | {page} | {mb:.0f} | " + " | ".join(cells) + " |")
    print(flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--pages", nargs="+", type=int, default=[1024, 2048, 4096])
    ap.add_argument("--rows", nargs="+", type=int, default=[1_000_000, 5_000_000])
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--records", type=int, default=50, help="records timed for a record's commit, each round")
    ap.add_argument("--parts", nargs="+", choices=["log", "store"], default=["log", "store"])
    ap.add_argument("--cache", default=str(Path(tempfile.gettempdir()) / "brindlecap-bench-eras"))
    ap.add_argument("--work", default=None, help="the folder for the stores (default: a temporary one)")
    args = ap.parse_args()
    print(f"machine: {os.cpu_count()} cores, this run on {sorted(os.sched_getaffinity(0))}; load {load()}",
          flush=True)
    with tempfile.TemporaryDirectory(dir=args.work) as tmp:
        tmp = Path(tmp)
        if "log" in args.parts:
            print_log(args, measure_log(args, tmp))
        if "store" in args.parts:
            print_store(args, measure_store(args, tmp))
    print(f"load at the end {load()}")


if __name__ == "__main__":
    main()
