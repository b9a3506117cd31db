"""A search's records on a PostgreSQL store with a long day of submissions,
this build against an earlier one.

Each accepted pass's record ends with the check of the discovery rate's
windows (the submissions of the last six hours against the six hours
before) for the declining nudge, under the search's write lock, and the
status reads the store's counts. On PostgreSQL the build before counted the
windows afresh at every record: with a million submissions in them, each
count walks them all. This build keeps the counts from one count to the
next (what changed since, by the time index and the row ids), and a change
marker that the store's triggers move tells it of another connection's
change, counted afresh on the supervisor's round.

A throwaway PostgreSQL cluster on loopback (the server's binaries from the
system, as tests/postgres_cluster.py finds them) holds one database per
contender; the loopback platform serves the demo era from a process of its
own. Each contender is a fresh agent in a process of its own (its build's
interpreter), registered with the platform, whose store is then given
`--rows` finalised submissions stamped within the last eleven hours by a
connection of the benchmark's own (rows just inserted, as under a live
search: no VACUUM, no ANALYZE), before `search()` starts with `--workers`
jobs and a template of one's own over distinct graphs
rank(mean(x, w) + zscore(y, v)) of the demo era (some two in five pass).
Timed from the first `--warm` recorded passes for `--seconds`: each pass's
record (`_record_submission_and_delete_queue`, its nudge check included) and
the passes recorded a second; and every 0.2 s a `status()`, the first ones
(right after `search()` returns) apart.

Results equal first: the graphs both builds evaluated in a round must have
the same verdict and Sharpe ratio, and every contender's status must give
the store's own count of its evaluations at the end, or the run stops.
Rounds are interleaved, the builds' order alternating; each figure is the
median over the rounds, with the ratio this build / the build before.

    .venv/bin/python benchmarks/bench_postgres_store_counts.py --before OTHER_VENV/bin/python \\
        [--rows 1000000] [--rounds 3] [--seconds 20] [--workers 3]
"""

from __future__ import annotations

import argparse
import importlib.util
import json
import os
import secrets
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
HERE = Path(__file__).resolve().parent
for _p in (ROOT, HERE):
    if str(_p) not in sys.path:
        sys.path.insert(0, str(_p))

from _agent import Platform, agent_or_main, child  # noqa: E402  (beside this file)

INVITE = "BRINDLE-DEMO-INVITE"


def load() -> str:
    return " ".join(f"{x:.1f}" for x in os.getloadavg())


# ---------------------------------------------------------------- the server


def _cluster_helpers():
    spec = importlib.util.spec_from_file_location("_bench_postgres_cluster", ROOT / "tests" / "postgres_cluster.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


class Cluster:
    """A PostgreSQL cluster of the benchmark's own, on loopback."""

    def __init__(self):
        import pwd
        import shutil

        helpers = _cluster_helpers()
        self.bindir = helpers._server_bin_dir()
        if self.bindir is None:
            raise SystemExit("PostgreSQL server binaries (initdb, pg_ctl) are not installed")
        self.prefix = []
        owner = None
        if os.geteuid() == 0:
            owner = pwd.getpwnam("postgres")
            self.prefix = [shutil.which("runuser"), "-u", owner.pw_name, "--"]
        self.root = tempfile.mkdtemp(prefix="brindlecap-bench-pg-", dir=helpers._folder_for_the_server(self.prefix))
        self.data = os.path.join(self.root, "data")
        password = secrets.token_hex(16)
        pwfile = os.path.join(self.root, "pw")
        Path(pwfile).write_text(password + "\n")
        os.chmod(pwfile, 0o600)
        if owner is not None:
            for path in (self.root, pwfile):
                os.chown(path, owner.pw_uid, owner.pw_gid)
        self.env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
        self._run("initdb", "-D", self.data, "-U", "postgres", "--auth=scram-sha-256", f"--pwfile={pwfile}",
                  "--no-sync", "-E", "UTF8")
        port = helpers._free_port()
        self._run("pg_ctl", "-D", self.data, "-l", os.path.join(self.root, "log"), "-w", "start", "-o",
                  f"-p {port} -c unix_socket_directories='' -c listen_addresses=127.0.0.1 -c fsync=off")
        self.dsn = f"host=127.0.0.1 port={port} user=postgres password={password} dbname=postgres"
        self.version = self._admin("SHOW server_version")[0][0]

    def _run(self, tool, *args):
        subprocess.run(self.prefix + [os.path.join(self.bindir, tool), *args], check=True, capture_output=True,
                       text=True, timeout=300, env=self.env)

    def _admin(self, sql):
        import psycopg2

        conn = psycopg2.connect(self.dsn)
        conn.autocommit = True
        try:
            with conn.cursor() as cur:
                cur.execute(sql)
                return cur.fetchall() if cur.description is not None else []
        finally:
            conn.close()

    def database(self) -> str:
        name = "bench_" + secrets.token_hex(6)
        self._admin(f"CREATE DATABASE {name}")
        return self.dsn.replace("dbname=postgres", f"dbname={name}")

    def drop(self, dsn: str) -> None:
        self._admin(f"DROP DATABASE IF EXISTS {dsn.rsplit('dbname=', 1)[1]} WITH (FORCE)")

    def close(self):
        import shutil

        subprocess.run(self.prefix + [os.path.join(self.bindir, "pg_ctl"), "-D", self.data, "-m", "immediate",
                                      "stop"], capture_output=True, timeout=120, env=self.env)
        shutil.rmtree(self.root, ignore_errors=True)


# ---------------------------------------------------------------- one contender


def seed(dsn: str, rows: int) -> None:
    """`rows` finalised signal submissions of an earlier search, stamped
    within the last eleven hours (a minute ago at the newest), all of one
    evaluation and simulation of that search; written by the server in one
    statement."""
    import psycopg2

    conn = psycopg2.connect(dsn)
    conn.autocommit = True
    now = time.time()
    with conn.cursor() as cur:
        cur.execute("SELECT (SELECT id FROM instances LIMIT 1), (SELECT id FROM authors LIMIT 1)")
        instance, author = cur.fetchone()
        cur.execute("INSERT INTO sims (id, named_universe, status, created_at, instance_id, author_id) "
                    "VALUES ('bench-earlier', 'u', 'completed', %s, %s, %s)", (now, instance, author))
        cur.execute("INSERT INTO signal_evaluations (timestamp, era_number, signal_pool_id, graph_json, tree_depth, "
                    "passed_thresholds, sharpe, returns, turnover, drawdown, delta_exposure, max_weight, "
                    "quality_score, agent_is_correlation, named_universe, metaparameters, instance_id, author_id) "
                    "VALUES (%s, 1, 'pool', '{}', 2, 1, 1.5, 0.1, 0.2, 0.3, 0.0, 0.1, 0.9, 0.1, 'u', '{}', %s, %s) "
                    "RETURNING eval_id", (now - 86400.0, instance, author))
        eval_id = cur.fetchone()[0]
        cur.execute("INSERT INTO signal_submission_status (eval_id, signal_pool_id, submission_id, sim_id, "
                    "era_number, status, submitted_at, last_polled_at, finalized_at, instance_id, author_id) "
                    "SELECT %s, 'pool', 'sub-earlier-' || i, 'bench-earlier', 1, 'signal_useful', t, t + 60, "
                    "t + 120, %s, %s FROM (SELECT i, %s - 60.0 - random() * 39600.0 AS t "
                    "FROM generate_series(1, %s) AS i) AS rows", (eval_id, instance, author, now, rows))
    conn.close()


def agent_main(a) -> dict:
    os.environ["BRINDLECAP_DB_URL"] = a.dsn
    from _agent import registered_agent
    from bench_real_search import SharedTemplate, endless

    registered_agent(a.work, a.log, a.url, INVITE)
    seed(a.dsn, a.rows)
    import psycopg2

    import brindlecap.search_templates as templates

    reader = psycopg2.connect(a.dsn)
    reader.autocommit = True

    def one(sql):
        with reader.cursor() as cur:
            cur.execute(sql)
            return cur.fetchone()[0]

    features = json.loads(Path(a.features).read_text())
    records, lock = [], threading.Lock()
    began = time.perf_counter()
    handle = templates.search(SharedTemplate(endless(features)), n_jobs=a.workers)
    first = []
    for _ in range(5):
        t = time.perf_counter()
        handle.status()
        first.append(time.perf_counter() - t)
    record = handle._record_submission_and_delete_queue

    def timed(payload, receipt):
        t = time.perf_counter()
        try:
            return record(payload, receipt)
        finally:
            done = time.perf_counter()
            with lock:
                records.append((done, done - t))

    handle._record_submission_and_delete_queue = timed
    statuses = []
    try:
        deadline = began + a.seconds + 600.0
        while time.perf_counter() < deadline:
            with lock:
                if len(records) >= a.warm:
                    break
            time.sleep(0.05)
        with lock:
            if len(records) < a.warm:
                raise SystemExit(f"only {len(records)} passes recorded in 600 s")
            start, skip = time.perf_counter(), len(records)
        while time.perf_counter() - start < a.seconds:
            t = time.perf_counter()
            handle.status()
            statuses.append(time.perf_counter() - t)
            time.sleep(0.2)
        end = time.perf_counter()
        with lock:
            timed_records = [took for done, took in records[skip:] if done <= end]
        # The search stopped, its last records made: its status gives the
        # store's count of its evaluations.
        handle.stop()

        def stored():
            return one("SELECT COUNT(*) FROM signal_evaluations") + one("SELECT COUNT(*) FROM strategy_evaluations")

        settle = time.perf_counter() + 60.0
        while handle.status().total_evaluated != stored() and time.perf_counter() < settle:
            time.sleep(0.2)
        status, stored = handle.status(), stored()
    finally:
        handle.stop()
    with reader.cursor() as cur:
        cur.execute("SELECT graph_json, passed_thresholds, sharpe FROM signal_evaluations WHERE graph_json <> '{}'")
        verdicts = {g: [p, s] for g, p, s in cur.fetchall()}
    reader.close()
    return {"records": timed_records, "seconds": end - start, "statuses": statuses, "first": first,
            "total_evaluated": status.total_evaluated, "stored": stored, "verdicts": verdicts}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--before", required=True, help="the interpreter of an earlier build's environment")
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--seconds", type=float, default=20.0)
    ap.add_argument("--workers", type=int, default=3)
    ap.add_argument("--warm", type=int, default=20, help="passes recorded before the timing starts")
    ap.add_argument("--cache", default=str(Path(tempfile.gettempdir()) / "brindlecap-bench-eras"))
    args = ap.parse_args()
    from bench_real_search import era_root
    from devtools import demo
    from devtools.eragen import era as eragen

    builds = {"before": args.before, "after": sys.executable}
    cache = Path(args.cache)
    cache.mkdir(parents=True, exist_ok=True)
    root = era_root(cache, "demo", 0, 0)
    cluster = Cluster()
    print(f"machine: {os.cpu_count()} cores; PostgreSQL {cluster.version}; {args.rows:,} submissions in the "
          f"windows; {args.workers} jobs; load {load()}", flush=True)
    results = {name: [] for name in builds}
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        manifest = json.loads((root / "eras" / str(eragen.ERA_NUMBER) / "data" / "manifest.json").read_text())
        features = tmp / "features.json"
        features.write_text(json.dumps(sorted(demo.pool_features(manifest))))
        platform = Platform(root, tmp / "platform.log")
        try:
            serial = 0
            for r in range(args.rounds):
                order = list(builds) if r % 2 == 0 else list(reversed(builds))
                verdicts = {}
                for name in order:
                    serial += 1
                    dsn = cluster.database()
                    try:
                        got = child(__file__, ["_agent", "--url", platform.url, "--work", tmp / f"agent-{serial}",
                                               "--dsn", dsn, "--rows", args.rows, "--seconds", args.seconds,
                                               "--workers", args.workers, "--warm", args.warm, "--features",
                                               features, "--log", tmp / "agent.log"], tmp / "agent.err", builds[name])
                    finally:
                        cluster.drop(dsn)
                    if got["total_evaluated"] != got["stored"]:
                        raise SystemExit(f"{name}: status total_evaluated {got['total_evaluated']} where the store "
                                         f"holds {got['stored']}")
                    verdicts[name] = got.pop("verdicts")
                    results[name].append(got)
                    recs = got["records"]
                    print(f"round {r + 1} {name:6} passes {len(recs):5} in {got['seconds']:.1f} s "
                          f"({len(recs) / got['seconds']:6.2f}/s)  record median {statistics.median(recs) * 1e3:8.2f} "
                          f"ms  status median {statistics.median(got['statuses']) * 1e3:7.2f} ms (max "
                          f"{max(got['statuses']) * 1e3:7.2f}), first {max(got['first']) * 1e3:7.2f} ms  "
                          f"load {load()}", flush=True)
                common = set(verdicts["before"]) & set(verdicts["after"])
                differ = [g for g in common if verdicts["before"][g] != verdicts["after"][g]]
                if not common or differ:
                    raise SystemExit(f"round {r + 1}: {len(common)} graphs evaluated by both, {len(differ)} "
                                     f"with another verdict: {differ[:3]}")
                print(f"round {r + 1}: the same verdicts on the {len(common):,} graphs both evaluated", flush=True)
        finally:
            platform.close()
            cluster.close()

    def med(name, f):
        return statistics.median(f(g) for g in results[name])

    figures = {
        "a pass's record, median ms": lambda g: statistics.median(g["records"]) * 1e3,
        "a pass's record, 90th percentile ms": lambda g: sorted(g["records"])[int(0.9 * len(g["records"]))] * 1e3,
        "passes a second": lambda g: len(g["records"]) / g["seconds"],
        "status(), median ms": lambda g: statistics.median(g["statuses"]) * 1e3,
        "status(), slowest ms": lambda g: max(g["statuses"]) * 1e3,
        "the first status() calls, slowest ms": lambda g: max(g["first"]) * 1e3,
    }
    print(f"\n| figure | before | after | after / before |")
    print("|---|---:|---:|---:|")
    for label, f in figures.items():
        b, a = med("before", f), med("after", f)
        print(f"| {label} | {b:.2f} | {a:.2f} | {a / b:.3f} |")


def parse_child(argv):
    ap = argparse.ArgumentParser()
    ap.add_argument("what")
    for name in ("--url", "--work", "--dsn", "--features", "--log"):
        ap.add_argument(name)
    ap.add_argument("--rows", type=int)
    ap.add_argument("--seconds", type=float)
    ap.add_argument("--workers", type=int)
    ap.add_argument("--warm", type=int)
    return ap.parse_args(argv)


if __name__ == "__main__":
    agent_or_main(agent_main, parse_child, main)
