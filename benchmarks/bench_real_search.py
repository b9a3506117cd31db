"""`search()` as a user runs it, against the lean numpy + bottleneck loop on
the same candidates.

The loopback platform serves a generated era from a process of its own (as
`devtools.session` starts it). Every timed search is a fresh agent: a new
process and a new data directory, which registers a new wallet with the
platform's invite code (the era's data sync and the runtime bootstrap) and
then starts `search()` with 1, 2 or 3 workers, either with

- "user": a template of one's own yielding the lean loop's candidates, shared
  by the workers through one iterator so that no graph is proposed twice:
  for every feature x of the vocabulary and every window w, rank(x),
  rank(mean(x, w)), rank(zscore(x, w)) and, for every other feature y,
  rank(mean(x, w) + y), the windows as int children; or
- "default": `search()` with no template (the package's genetic template).

Only the search is timed, from the tracking store's own record times: the
evaluations recorded after the first few (each worker's caches warm up on its
first one) up to the last one, or up to `--seconds` for the default template,
which does not run out.

The lean loop (`bench_search.Lean`: whole-array stages with bottleneck,
the era's rank weights, a gross backtest, the same statistics, gates,
found-signal correlation and the package's marginal improvement) runs in a
process of its own over the same era, opened from the platform's copy of
its files, on the same candidates, with 1, 2 and 3 threads.

Before any timing, one search with the user template and one worker scores
every candidate, and its tracking records are checked against the lean loop:
the same verdict for every candidate, the Sharpe ratio to 1e-9 relative (where
no rolling z-score window holds just two values, as bench_search checks)
(`--records-out FILE` keeps those records, less their times, and
`--records-check FILE` compares a later build's with them field for field,
so that a change to the road is seen to record what it recorded before; of a
pass, the columns that the platform's answer to its submission may set
later are left out, the evaluation's own values staying in its verdicts).

Rounds are interleaved (each round runs every contender once, in turn) and
each figure is the median of the rounds; the load average is printed with
every row.

Eras: "demo" (the demo profile, T 2,000 x N 50) and "large" (the demo
profile's configuration at `--large-T` x `--large-N`, generated once into
`--cache`). The large era's user runs take the first `--large-candidates`
candidates.

    taskset -c 12-14 .venv/bin/python benchmarks/bench_real_search.py \\
        [--eras demo large] [--workers 1 2 3] [--templates user default] [--rounds 5] \\
        [--seconds 12] [--before OTHER_VENV/bin/python]
    taskset -c 9-11 .venv/bin/python benchmarks/bench_real_search.py --memory 1200 \\
        [--memory-template endless|default] [--memory-workers 2] [--memory-every 30]
    .venv/bin/python benchmarks/bench_real_search.py --memory 360 --memory-workers 1 \\
        --memory-every 10 --before OTHER_VENV/bin/python --memory-cores 12 11

`--before` runs an earlier build's searches (its own environment) in the same
rounds, so that a change is measured against it side by side.

`--log-account` first runs the user template at the last `--workers` with
the store's autocheckpoint off, once a round for each build, and reads the
log back frame by frame: commits, pages and KB a pass, KB an evaluation and
a rejection's record, each page's table or index (SQLite's dbstat), and
every kind of commit by the tables and indexes it writes.

`--memory S` instead runs one search for S seconds on the demo era and prints
the agent process's resident and anonymous memory every `--memory-every`
seconds (30), with the evaluations, passes, the passes sent, the submissions
still queued or awaiting their verdict, what the in-memory queue's payloads
hold (the interpreter's object sizes) and the anonymous memory of the
allocator's arenas for threads (each 64 MB heap the C library's malloc keeps
for the threads it serves apart from the main one), and the growth in KB an
evaluation after the first minute, in total and net of the queue's
payloads. With `--before`, the earlier build's search runs in the same
minutes, each build against a loopback platform of its own, and a table puts
both side by side at 1, 3 and 6 minutes; `--memory-cores A B` keeps each
build's search and its platform on one core of its own (this build's on A). `--memory-template endless` (the
default) is a template of one's own over 170,569 distinct graphs
rank(mean(x, w) + zscore(y, v)), every pair of the demo era's 7 features
and windows of 2 to 60, in a fixed mixed order, shared by the workers (at
up to 140 evaluations a second they last 20 minutes; the table shows when
the evaluations stop); `default` is the package's genetic template.
`--memory-workers` (default 2) sets the jobs.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import dataclasses
import json
import os
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
HERE = Path(__file__).resolve().parent
for _p in (ROOT, HERE, ROOT / "tests" / "search"):
    if str(_p) not in sys.path:
        sys.path.insert(0, str(_p))

from _agent import Platform  # noqa: E402  (beside this file)

RANK = "latitudinal_rank_688068"
MEAN, ZSCORE = "longitudinal_accumulators_25c7fb", "longitudinal_accumulators_7e8468"
ADD = "numerical_combine_c6128d"
WINDOWS = (5, 20)
LARGE_PROFILE = "bench-large"
INVITE = "BRINDLE-DEMO-INVITE"
# Fields of a tracking record that say what was found; its times and ids do not.
RECORD_FIELDS = ("graph_json", "passed_thresholds", "sharpe", "returns", "turnover", "drawdown",
                 "delta_exposure", "max_weight", "quality_score", "agent_is_correlation",
                 "per_column_stats_json", "rejection_reason", "named_universe", "is_correlation",
                 "is_pnl_mi", "agent_is_pnl_mi", "failure_reason", "failure_detail", "stats_verdict_json",
                 "correlation_verdict_json", "mi_verdict_json", "tree_depth", "signal_pool_id")


# ---------------------------------------------------------------- candidates


def feature(name):
    return {"type": "feature", "node": name, "children": []}


def rank(child):
    return {"type": "rotation", "node": RANK, "children": [child]}


def rolling(op, child, window):
    return {"type": "rotation", "node": op, "children": [child, {"type": "int", "node": window, "children": []}]}


def add(a, b):
    return {"type": "rotation", "node": ADD, "children": [a, b]}


def candidates(features):
    out = [rank(feature(x)) for x in features]
    for w in WINDOWS:
        out += [rank(rolling(MEAN, feature(x), w)) for x in features]
        out += [rank(rolling(ZSCORE, feature(x), w)) for x in features]
    for w in WINDOWS:
        out += [rank(add(rolling(MEAN, feature(x), w), feature(y))) for x in features for y in features if y != x]
    return out


def lean_form(graph):
    """The lean loop's form of a graph: an int child is its operator's window."""
    ints = [c for c in graph["children"] if c["type"] == "int"]
    node = {"type": graph["type"], "node": graph["node"],
            "children": [lean_form(c) for c in graph["children"] if c["type"] != "int"]}
    if ints:
        node["config"] = {"window": int(ints[0]["node"])}
    return node


def key(graph) -> str:
    return json.dumps(graph, sort_keys=True)


def endless(features):
    """Distinct graphs for a long search: rank(mean(x, w) + zscore(y, v)) for
    every pair of features and windows w, v of 2 to 60 (the era's longest
    lookback), 170,569 on the demo era's 7 features, the i-th taken at
    i * STRIDE modulo their number (STRIDE prime to it), so that no two are
    alike and their order is mixed."""
    windows = range(2, 61)
    n = len(features) ** 2 * len(windows) ** 2
    stride = 1_000_003
    while n % stride == 0 or stride % 2 == 0:
        stride += 2
    for i in range(n):
        j = i * stride % n
        j, v = divmod(j, len(windows))
        j, w = divmod(j, len(windows))
        x, y = divmod(j, len(features))
        yield rank(add(rolling(MEAN, feature(features[x]), windows[w]),
                       rolling(ZSCORE, feature(features[y]), windows[v])))


class SharedTemplate:
    """A template of one's own over a fixed list: every worker's run takes from
    one iterator, so no graph is proposed twice, and a restarted run finds the
    list where the last one left it."""

    def __init__(self, graphs):
        self._items = iter(graphs)
        self._lock = threading.Lock()

    def __call__(self, ctx):
        while True:
            with self._lock:
                g = next(self._items, None)
            if g is None:
                return
            yield g


# ---------------------------------------------------------------- eras


def era_root(cache: Path, name: str, T: int, N: int) -> Path:
    from devtools.eragen import era as eragen
    from devtools.platform.testing import platform_root

    if name == "demo":
        return platform_root(cache / "demo", profile="demo")
    profile = f"{LARGE_PROFILE}-{T}x{N}"
    eragen.PROFILES.setdefault(profile, dataclasses.replace(eragen.PROFILES["demo"], name=profile, T=T, N=N))
    return platform_root(cache / profile, profile=profile)


# ---------------------------------------------------------------- child processes


def child(args, log, python=None, core=None):
    env = dict(os.environ, PYTHONPATH=str(ROOT))
    pinned = ["taskset", "-c", str(core)] if core is not None else []
    with open(log, "ab") as err:
        out = subprocess.run([*pinned, python or sys.executable, str(Path(__file__).resolve()), *map(str, args)],
                             env=env,
                             stdout=subprocess.PIPE, stderr=err, stdin=subprocess.DEVNULL, cwd=str(ROOT))
    if out.returncode != 0:
        tail = "".join(Path(log).read_text(errors="replace").splitlines(keepends=True)[-30:])
        raise SystemExit(f"child {args[0]} ended with status {out.returncode}:\n{tail}")
    return json.loads(out.stdout.decode().strip().splitlines()[-1])


def rss_mb(field: str = "VmRSS") -> float:
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1]) / 1024
    return float("nan")


# The heaps of the C library's malloc arenas for threads: each reserved as
# 64 MB aligned on 64 MB, its part in use readable and writable, the rest
# reserved without access.
HEAP_BYTES = 64 << 20


def thread_heaps_mb() -> float:
    """The anonymous memory of the malloc arenas' heaps for threads (the
    main arena's is the program break's, among the rest)."""
    maps, cur = [], None
    for line in Path("/proc/self/smaps").read_text().splitlines():
        parts = line.split()
        if len(parts) >= 5 and "-" in parts[0] and ":" in parts[3]:
            a, b = (int(x, 16) for x in parts[0].split("-"))
            cur = [a, b, parts[1], len(parts) > 5, 0]
            maps.append(cur)
        elif parts and parts[0] == "Anonymous:" and cur is not None:
            cur[4] = int(parts[1])
    kb = 0
    for i, (a, b, perms, named, anon) in enumerate(maps):
        if named or a % HEAP_BYTES or not perms.startswith("rw"):
            continue
        rest = maps[i + 1] if i + 1 < len(maps) else None
        whole = b - a == HEAP_BYTES or (rest is not None and rest[0] == b and rest[2] == "---p"
                                        and rest[1] - a == HEAP_BYTES)
        if whole:
            kb += anon
    return kb / 1024


def payload_mb(handle) -> float:
    """What the handle's in-memory queue of payloads to send holds, by the
    interpreter's own object sizes (each object once): the part of the
    growth that follows the queue, which stays as long as payloads wait."""
    with handle._submission_queue.mutex:
        items = list(handle._submission_queue.queue)
    seen, stack, total = set(), [items], 0
    while stack:
        o = stack.pop()
        if id(o) in seen:
            continue
        seen.add(id(o))
        total += sys.getsizeof(o)
        if isinstance(o, dict):
            stack.extend(o.keys())
            stack.extend(o.values())
        elif isinstance(o, (list, tuple, set, frozenset)):
            stack.extend(o)
    return (total - sys.getsizeof(items)) / (1024 * 1024)


def agent_main(a) -> dict:
    """One fresh agent: register, search, stop; the record times and records."""
    from _agent import registered_agent

    if a.page_bytes:
        # The page of the store registration makes (a store made before
        # keeps its own): how bench_store_pages tries each page size.
        import brindlecap._tracking_db as tracking_db

        tracking_db._NEW_STORE_PAGE_BYTES = a.page_bytes
    data_dir = registered_agent(a.work, a.log, a.url, INVITE)
    import brindlecap.search_templates as templates

    graphs = json.loads(Path(a.candidates).read_text()) if a.template == "user" else None
    template = SharedTemplate(graphs) if graphs is not None else None
    if a.template == "endless":
        template = SharedTemplate(endless(json.loads(Path(a.candidates).read_text())))
    db = sqlite3.connect((data_dir / "tracking.db").as_uri() + "?mode=ro", uri=True)
    count = lambda: db.execute("SELECT COUNT(*) FROM signal_evaluations").fetchone()[0]  # noqa: E731
    memory = []
    log_start = None
    if a.log_account:
        # Every frame the search writes kept in the log (no checkpoint starts
        # it again), to be read back frame by frame once it has stopped.
        tracker = templates._library_runtime.search_tracker
        with tracker._lock:
            tracker._conn.execute("PRAGMA wal_autocheckpoint=0")
            tracker._conn.execute("PRAGMA wal_checkpoint(TRUNCATE)")
        log_start = os.path.getsize(str(data_dir / "tracking.db") + "-wal")
    t0 = time.time()
    handle = templates.search(template, n_jobs=a.workers)
    try:
        if graphs is not None:
            while count() < len(graphs) and time.time() - t0 < a.timeout:
                time.sleep(0.05)
        else:
            warmed = None
            while time.time() - t0 < a.timeout:
                n = count()
                if warmed is None and n >= a.warm:
                    warmed = time.time()
                if warmed is not None and time.time() - warmed > a.seconds:
                    break
                if a.memory_every and (not memory or time.time() - memory[-1][0] - t0 >= a.memory_every):
                    status = handle.status()
                    passes = db.execute("SELECT COUNT(*) FROM signal_evaluations WHERE passed_thresholds"
                                        ).fetchone()[0]
                    sent = db.execute("SELECT COUNT(*) FROM signal_submission_status").fetchone()[0]
                    memory.append((time.time() - t0, rss_mb(), n, passes, status.submission_queued,
                                   status.submission_pending, rss_mb("RssAnon"), payload_mb(handle), sent,
                                   thread_heaps_mb()))
                time.sleep(0.05)
    finally:
        handle.stop()
    account = log_account(data_dir / "tracking.db", log_start, db) if a.log_account else None
    cols = ", ".join(RECORD_FIELDS)
    rows = db.execute(f"SELECT timestamp, expression_elapsed_seconds, {cols} FROM signal_evaluations "
                      "ORDER BY timestamp").fetchall()
    db.close()
    times = [r[0] for r in rows]
    records = [dict(zip(RECORD_FIELDS, r[2:])) for r in rows]
    elapsed = [r[1] for r in rows if r[1] is not None]
    return {"times": times, "records": records, "elapsed": elapsed, "memory": memory, "t0": t0,
            "log": account}


def log_account(db_path: Path, start: int, db) -> dict:
    """What the search wrote into the store's log: its frames (one page
    each) past byte `start`, its commits (the frames that end one), and the
    pages by the table or index they belong to now (SQLite's dbstat)."""
    data = Path(str(db_path) + "-wal").read_bytes()
    page = int.from_bytes(data[8:12], "big")
    salt = data[16:24]
    frame = 24 + page
    names = dict(db.execute("SELECT pageno, name FROM dbstat").fetchall())
    frames = commits = 0
    by_name = {}
    # The commits by the tables and indexes they wrote: a kind of commit
    # (the set of names its pages belong to) with how many there were and
    # their pages.
    by_kind, current = {}, []
    at = max(32, start) if start else 32
    at = 32 + ((at - 32) // frame) * frame
    while at + frame <= len(data):
        head = data[at:at + 24]
        if head[8:16] != salt:
            break
        frames += 1
        name = names.get(int.from_bytes(head[0:4], "big"), "(freed or new)")
        by_name[name] = by_name.get(name, 0) + 1
        current.append(name)
        if int.from_bytes(head[4:8], "big"):
            commits += 1
            kind = " ".join(sorted(set(current)))
            seen = by_kind.setdefault(kind, [0, 0])
            seen[0] += 1
            seen[1] += len(current)
            current = []
        at += frame
    return {"frames": frames, "commits": commits, "page": page, "by_name": by_name, "by_kind": by_kind}


# Columns of a pass's record that the platform's answer to its submission
# may set later (from the polling thread, whenever it arrives); the values
# the evaluation found stay in its verdicts, which are compared.
LATER_COLUMNS = ("agent_is_correlation", "is_correlation", "is_pnl_mi", "agent_is_pnl_mi", "failure_reason",
                 "failure_detail")


def settled(record):
    """A record as its evaluation wrote it, less what a submission may change."""
    if not record["passed_thresholds"]:
        return record
    return {k: v for k, v in record.items() if k not in LATER_COLUMNS}


def rate(times, warm, seconds=None):
    """Evaluations per second between the `warm`-th record and the last one
    (or the last one within `seconds` of it)."""
    if len(times) <= warm + 1:
        return float("nan")
    start = times[warm]
    end = [t for t in times[warm:] if seconds is None or t - start <= seconds]
    return (len(end) - 1) / (end[-1] - start) if end[-1] > start else float("nan")


def open_for_lean(root: Path):
    from bench_search import demo_era_at

    return demo_era_at(root)


def lean_main(a) -> dict:
    """The lean loop over the candidates, with each thread count."""
    import bench_search

    opened, spec = open_for_lean(Path(a.root))
    lean = bench_search.Lean(opened, spec)
    graphs = [lean_form(g) for g in json.loads(Path(a.candidates).read_text())]
    lean(graphs[0], [])  # warm up
    out = {"verdicts": {}, "sharpe": {}}
    if a.check:
        for g, raw in zip(graphs, json.loads(Path(a.candidates).read_text())):
            got = []
            out["verdicts"][key(raw)] = bool(lean(g, got))
            # Under a rolling z-score, rows whose window holds two values
            # rank near-ties by each side's rounding (see bench_search).
            if bench_search.settled_rows(lean, g).all():
                out["sharpe"][key(raw)] = float(got[0][2]["sharpe"])
    out["seconds"] = {}
    for w in a.workers:
        seconds, _ = bench_search.lean_run(lean, graphs, w)
        out["seconds"][str(w)] = seconds / len(graphs)
    return out


# ---------------------------------------------------------------- the run


def load() -> str:
    return " ".join(f"{x:.1f}" for x in os.getloadavg())


def check_records(records, lean, label):
    import math

    bad = []
    by_key = {r["graph_json"]: r for r in records}
    for k, passed in lean["verdicts"].items():
        r = by_key.get(json.dumps(json.loads(k), sort_keys=True))
        if r is None:
            bad.append(f"{k}: not recorded")
            continue
        if bool(r["passed_thresholds"]) != passed:
            bad.append(f"{k}: verdict {bool(r['passed_thresholds'])} against the lean loop's {passed}")
        s = lean["sharpe"].get(k)
        if s is not None and r["failure_reason"] is None and not math.isclose(r["sharpe"], s, rel_tol=1e-9, abs_tol=1e-12):
            bad.append(f"{k}: Sharpe {r['sharpe']!r} against the lean loop's {s!r}")
    if bad:
        raise SystemExit(f"{label}: the search and the lean loop differ:\n  " + "\n  ".join(bad[:20]))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--eras", nargs="+", default=["demo", "large"])
    ap.add_argument("--workers", nargs="+", type=int, default=[1, 2, 3])
    ap.add_argument("--templates", nargs="+", default=["user", "default"])
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--seconds", type=float, default=12.0, help="timed seconds of a default-template run")
    ap.add_argument("--large-T", type=int, default=5000)
    ap.add_argument("--large-N", type=int, default=200)
    ap.add_argument("--large-candidates", type=int, default=30)
    ap.add_argument("--cache", default=str(Path(tempfile.gettempdir()) / "brindlecap-bench-eras"))
    ap.add_argument("--records-out")
    ap.add_argument("--records-check")
    ap.add_argument("--memory", type=float, default=0.0)
    ap.add_argument("--memory-template", choices=["endless", "default"], default="endless")
    ap.add_argument("--memory-workers", type=int, default=2)
    ap.add_argument("--memory-every", type=float, default=30.0, help="seconds between two looks at the memory")
    ap.add_argument("--memory-cores", nargs="+", type=int,
                    help="with --memory, the core of each build's search and its platform (this build's first)")
    ap.add_argument("--log-account", action="store_true",
                    help="first, the log a user-template search writes (demo era), per pass, for each build")
    ap.add_argument("--before", help="the interpreter of an earlier build's environment: its searches run "
                    "in the same rounds, as the contenders \"user-before\" and \"default-before\"")
    args = ap.parse_args()
    cache = Path(args.cache)
    cache.mkdir(parents=True, exist_ok=True)
    print(f"machine: {os.cpu_count()} cores, this run on {sorted(os.sched_getaffinity(0))}; load {load()}",
          flush=True)
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        serial = iter(range(10**6))

        def agent(url, template, workers, cands, seconds, timeout=900.0, memory_every=0.0, python=None,
                  log_account=False, core=None):
            for attempt in range(6):
                work = tmp / f"agent-{next(serial)}"
                work.mkdir()
                try:
                    return child(["_agent", "--url", url, "--work", work, "--template", template, "--workers",
                                  workers, "--candidates", cands, "--seconds", seconds, "--warm", 2 * workers,
                                  "--timeout", timeout, "--memory-every", memory_every, "--log",
                                  tmp / "agent.log", *(["--log-account"] if log_account else [])],
                                 tmp / "agent.err", python, core)
                except SystemExit as exc:
                    # On a shared machine the search's memory check may find
                    # too little free for a while: wait and start it again.
                    if "Not enough memory" not in str(exc) or attempt == 5:
                        raise
                    print(f"  (a search found too little memory free; again in 20 s, load {load()})", flush=True)
                    time.sleep(20)

        if args.memory:
            root = era_root(cache, "demo", 0, 0)
            cands = "-"
            if args.memory_template == "endless":
                from bench_search import demo_era_at

                opened, _ = demo_era_at(root)
                cands = tmp / "features.json"
                cands.write_text(json.dumps(sorted(opened.features)))
                del opened
            builds = [("this build", None)] + ([("the build before", args.before)] if args.before else [])
            cores = args.memory_cores or [None] * len(builds)
            if len(cores) != len(builds):
                raise SystemExit(f"--memory-cores: one core for each build ({len(builds)}), not {len(cores)}")
            platforms = []
            try:
                for i, core in enumerate(cores):
                    platforms.append(platform_on(root, tmp / f"platform-{i}.log", core))
                # Each build's search in the same minutes as the other's.
                with concurrent.futures.ThreadPoolExecutor(len(builds)) as pool:
                    runs = [pool.submit(agent, platform.url, args.memory_template, args.memory_workers, cands,
                                        args.memory, timeout=args.memory + 300, memory_every=args.memory_every,
                                        python=python, core=core)
                            for (_, python), platform, core in zip(builds, platforms, cores)]
                    results = [run.result() for run in runs]
            finally:
                for platform in platforms:
                    platform.close()
            for (name, _), core, got in zip(builds, cores, results):
                print_memory(f"{name}{'' if core is None else f' (core {core})'}", args, got["memory"])
            if len(builds) > 1:
                print_memory_side_by_side(builds, results, args.memory_every)
            print(f"load at the end {load()}")
            return

        for era in args.eras:
            root = era_root(cache, era, args.large_T, args.large_N)
            from bench_search import demo_era_at

            opened, _ = demo_era_at(root)
            features = sorted(opened.features)
            T, N = opened.universe.shape
            del opened
            cands = candidates(features)
            if era != "demo":
                cands = cands[::max(1, len(cands) // args.large_candidates)][: args.large_candidates]
            cfile = tmp / f"candidates-{era}.json"
            cfile.write_text(json.dumps(cands))
            platform = Platform(root, tmp / "platform.log")
            try:
                lean_args = ["_lean", "--root", root, "--candidates", cfile, "--workers", *args.workers]
                lean = child(lean_args + ["--check"], tmp / "lean.err")
                first = agent(platform.url, "user", 1, cfile, 0)
                check_records(first["records"], lean, era)
                if args.records_out and era == "demo":
                    Path(args.records_out).write_text(json.dumps(first["records"], sort_keys=True, indent=0))
                if args.records_check and era == "demo":
                    before = {r["graph_json"]: settled(r) for r in json.loads(Path(args.records_check).read_text())}
                    now = {r["graph_json"]: settled(r) for r in first["records"]}
                    diff = [k for k in before if before[k] != now.get(k)] + [k for k in now if k not in before]
                    print(f"records against {args.records_check}: "
                          f"{'identical' if not diff else f'{len(diff)} differ, e.g. {diff[0]}'}", flush=True)
                passes = sum(r["passed_thresholds"] for r in first["records"])
                print(f"\nera {era}: T {T} x N {N}, {len(cands)} user candidates ({passes} pass); "
                      f"search records checked against the lean loop: same verdicts, Sharpe to 1e-9", flush=True)
                runs = {}
                builds = [("", None)] + ([("-before", args.before)] if args.before else [])
                if args.log_account and era == "demo":
                    print_log_account(args, builds, lambda python: agent(
                        platform.url, "user", args.workers[-1], cfile, 0, python=python, log_account=True))
                for rnd in range(args.rounds):
                    for w in args.workers:
                        for template in args.templates:
                            for suffix, python in builds:
                                got = agent(platform.url, template, w, cfile if template == "user" else "-",
                                            args.seconds, python=python)
                                r = rate(got["times"], 2 * w, None if template == "user" else args.seconds)
                                runs.setdefault((template + suffix, w), []).append(
                                    (r, statistics.median(got["elapsed"])))
                        lean = child(lean_args, tmp / "lean.err")
                        runs.setdefault(("lean", w), []).append((1.0 / lean["seconds"][str(w)], 0.0))
                    print(f"  round {rnd + 1}: " + ", ".join(f"{t} {w}w {v[-1][0]:.1f}/s"
                                                            for (t, w), v in runs.items()) + f"; load {load()}",
                          flush=True)
                if not runs:
                    continue
                med = {k: statistics.median(r for r, _ in v) for k, v in runs.items()}
                mel = {k: statistics.median(e for _, e in v) * 1e3 for k, v in runs.items()}
                print(f"\n| contender | workers | evaluations/s | ms per candidate | x lean (1 worker) | "
                      f"speed-up over 1 worker | median recorded expression ms | load |")
                print("|---|---:|---:|---:|---:|---:|---:|---|")
                named = [t + suffix for t in args.templates for suffix, _ in builds]
                for template in named + ["lean"]:
                    for w in args.workers:
                        v = med[(template, w)]
                        print(f"| {template} | {w} | {v:.1f} | {1e3 / v:.1f} | "
                              f"{(med[('lean', args.workers[0])] / v) if template.startswith('user') else float('nan'):.2f} | "
                              f"{v / med[(template, args.workers[0])]:.2f} | "
                              f"{mel[(template, w)]:.1f} | {load()} |")
            finally:
                platform.close()


def platform_on(root: Path, log: Path, core):
    """The loopback platform, on `core` alone when one is given (its process
    takes this thread's cores as it starts)."""
    if core is None:
        return Platform(root, log)
    kept = os.sched_getaffinity(0)
    os.sched_setaffinity(0, {core})
    try:
        return Platform(root, log)
    finally:
        os.sched_setaffinity(0, kept)


def print_memory(name, args, memory):
    print(f"\n{name}: {args.memory_template} template, {args.memory_workers} workers, demo era")
    print("| seconds | resident MB | anonymous MB | threads' malloc heaps MB | evaluations | passes | sent | "
          "queued to send | their payloads MB | awaiting a verdict |")
    print("|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for t, mb, n, passes, queued, pending, anon, payloads, sent, heaps in memory:
        print(f"| {t:.0f} | {mb:.1f} | {anon:.1f} | {heaps:.1f} | {n:,} | {passes:,} | {sent:,} | {queued:,} | "
              f"{payloads:.1f} | {pending:,} |")
    warm = [m for m in memory if m[0] >= 60.0]
    if len(warm) >= 2 and warm[-1][2] > warm[0][2]:
        (t1, mb1, n1, *_, anon1, pay1, _, heaps1), (t2, mb2, n2, *_, anon2, pay2, _, heaps2) = warm[0], warm[-1]
        per = 1024 / (n2 - n1)
        print(f"after the first minute ({t1:.0f} to {t2:.0f} s), over {n2 - n1:,} evaluations: "
              f"resident {mb2 - mb1:+.1f} MB, {(mb2 - mb1) * per:.3f} KB an evaluation; anonymous "
              f"{anon2 - anon1:+.1f} MB, {(anon2 - anon1) * per:.3f} KB an evaluation, the threads' malloc heaps "
              f"{heaps2 - heaps1:+.1f} MB of it; the queue's payloads {pay2 - pay1:+.1f} MB; net of them "
              f"{(anon2 - anon1 - (pay2 - pay1)) * per:.3f} KB an evaluation (goal 0.15)")


def print_memory_side_by_side(builds, results, every):
    """Both builds at the looks nearest to 1, 3 and 6 minutes (those the runs
    lasted)."""
    print("\n| minute | build | seconds | sent | queued to send | awaiting a verdict | resident MB | anonymous MB "
          "| threads' malloc heaps MB |")
    print("|---:|---|---:|---:|---:|---:|---:|---:|---:|")
    for minute in (1, 3, 6):
        for (name, _), got in zip(builds, results):
            if not got["memory"] or got["memory"][-1][0] < 60.0 * minute - every:
                continue
            t, mb, n, passes, queued, pending, anon, payloads, sent, heaps = min(
                got["memory"], key=lambda m: abs(m[0] - 60.0 * minute))
            print(f"| {minute} | {name} | {t:.0f} | {sent:,} | {queued:,} | {pending:,} | {mb:.1f} | {anon:.1f} "
                  f"| {heaps:.1f} |")


# The indexes the store adds for the status reads, beside the schema's own.
STORE_INDEXES = ("idx_signal_substatus_unfinalized", "idx_strategy_substatus_unfinalized",
                 "idx_signal_substatus_submitted", "idx_strategy_substatus_submitted")


def rejected_record_kb(log) -> float:
    """KB of log a commit of a record that queues nothing writes: the
    commits that write the usage tables and no submission table or index
    (a page is named by the table that holds it at the end, so a page freed
    and taken again may name another)."""
    commits = pages = 0
    for kind, (n, frames) in log["by_kind"].items():
        names = kind.split()
        if any(k.endswith("_usage") for k in names) and not any(
                k.startswith(("signal_submission", "idx_signal_sub")) for k in names):
            commits += n
            pages += frames
    return pages * (log["page"] + 24) / commits / 1024 if commits else float("nan")


def print_log_account(args, builds, run):
    """The log a user-template search writes, per pass and per evaluation,
    for each build in interleaved rounds: commits, pages, KB, and the pages
    of each table and index (the store's own status indexes apart)."""
    got = {}
    for _ in range(args.rounds):
        for suffix, python in builds:
            r = run(python)
            passes = sum(x["passed_thresholds"] for x in r["records"])
            got.setdefault(suffix, []).append((r["log"], passes, len(r["records"])))
    print(f"\nthe log a search writes ({args.workers[-1]} workers, autocheckpoint off, {args.rounds} rounds, "
          "medians):\n")
    print("| build | evaluations | passes | page bytes | commits / pass | pages / pass | KB / pass | "
          "KB / evaluation | KB / rejected record | the status indexes' pages / pass | "
          "the store's status indexes' share |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for suffix, _ in builds:
        rows = got[suffix]
        med = lambda f: statistics.median(f(*x) for x in rows)  # noqa: E731
        status_ix = lambda log, p, n: sum(v for k, v in log["by_name"].items()  # noqa: E731
                                          if k.startswith(("idx_signal_substatus", "idx_strategy_substatus"))) / p
        own_ix = lambda log, p, n: sum(log["by_name"].get(k, 0) for k in STORE_INDEXES) / p  # noqa: E731
        rejected_record = lambda log, p, n: rejected_record_kb(log)  # noqa: E731
        print(f"| {'this build' if not suffix else 'before'} | {med(lambda l, p, n: n):.0f} | "
              f"{med(lambda l, p, n: p):.0f} | {med(lambda l, p, n: l['page']):.0f} | "
              f"{med(lambda l, p, n: l['commits'] / p):.1f} | "
              f"{med(lambda l, p, n: l['frames'] / p):.1f} | "
              f"{med(lambda l, p, n: l['frames'] * (l['page'] + 24) / p / 1024):.0f} | "
              f"{med(lambda l, p, n: l['frames'] * (l['page'] + 24) / n / 1024):.1f} | "
              f"{med(rejected_record):.1f} | "
              f"{med(status_ix):.1f} | {med(lambda l, p, n: own_ix(l, p, n) / (l['frames'] / p)) * 100:.1f}% |")
    for suffix, _ in builds:
        log = got[suffix][0][0]
        passes = got[suffix][0][1]
        top = sorted(log["by_name"].items(), key=lambda kv: -kv[1])[:12]
        print(f"\n{'this build' if not suffix else 'before'}, round 1, pages a pass by table or index: " +
              ", ".join(f"{k} {v / passes:.1f}" for k, v in top))
        print("\ncommits by what they write (round 1): | commits | pages a commit | tables and indexes |")
        for kind, (n, pages) in sorted(log["by_kind"].items(), key=lambda kv: -kv[1][1]):
            print(f"| {n} | {pages / n:.1f} | {kind} |")
    print(flush=True)


def parse_child(argv):
    ap = argparse.ArgumentParser()
    ap.add_argument("what")
    ap.add_argument("--url")
    ap.add_argument("--work")
    ap.add_argument("--template")
    ap.add_argument("--workers", nargs="+", type=int)
    ap.add_argument("--candidates")
    ap.add_argument("--seconds", type=float)
    ap.add_argument("--warm", type=int, default=0)
    ap.add_argument("--timeout", type=float, default=900.0)
    ap.add_argument("--memory-every", type=float, default=0.0)
    ap.add_argument("--log")
    ap.add_argument("--root")
    ap.add_argument("--check", action="store_true")
    ap.add_argument("--log-account", action="store_true")
    ap.add_argument("--page-bytes", type=int, default=0)
    a = ap.parse_args(argv)
    if a.what == "_agent":
        a.workers = a.workers[0]
    return a


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] in ("_agent", "_lean"):
        a = parse_child(sys.argv[1:])
        result = agent_main(a) if a.what == "_agent" else lean_main(a)
        print(json.dumps(result))
        sys.stdout.flush()
        os._exit(0)  # the search's daemon threads are done with; do not wait on their teardown
    main()
