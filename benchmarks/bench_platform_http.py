"""One submission and one status poll of the signal-service client against
the loopback platform: wall time and the requesting thread's CPU time, this
tree's platform layer against another revision's, interleaved.

    taskset -c 0-11 .venv/bin/python benchmarks/bench_platform_http.py --before HEAD~1

The platform runs in a child process (its threads would otherwise compete for
this interpreter's lock). Each request is made the way the search makes it: a
client built for the one exchange, then closed. The requesting thread's CPU
time stands for the time it holds the interpreter lock (an upper bound:
the other Python thread here, the deadline watcher, sleeps; the figure also
holds the kernel's share of the socket calls, made with the lock released,
which is the same in both builds).

`--before REV` loads `_platform_http.py` and `submit.py` of revision REV (by
`git show`) as a package of their own beside this tree's; without it only
this tree is timed.
"""

from __future__ import annotations

import argparse
import importlib
import json
import subprocess
import sys
import tempfile
import time
import types
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT))

LAYER_FILES = ("_platform_http.py", "submit.py")


def load_revision(rev: str, where: Path):
    """This revision's platform layer as the package `_before_layer`."""
    for name in LAYER_FILES:
        text = subprocess.run(["git", "-C", str(ROOT), "show", f"{rev}:src/brindlecap/{name}"],
                              check=True, capture_output=True, text=True).stdout
        (where / name).write_text(text)
    package = types.ModuleType("_before_layer")
    package.__path__ = [str(where)]
    sys.modules["_before_layer"] = package
    return importlib.import_module("_before_layer.submit")


def start_platform(root: Path):
    proc = subprocess.Popen([sys.executable, "-m", "devtools.platform", "serve", "--root", str(root),
                             "--generate", "tiny"], cwd=ROOT, stdout=subprocess.PIPE, text=True)
    line = proc.stdout.readline()
    if not line:
        proc.wait()
        raise SystemExit("the loopback platform did not start")
    return proc, json.loads(line)["url"]


def payload(manifest, columns: int) -> dict:
    """A submission the size of a search's: a graph of a dozen nodes and
    statistics per column."""
    graph = {"type": "feature", "node": "alpha_a", "children": []}
    for op in ("rank", "zscore", "rank", "zscore", "rank", "zscore", "rank", "zscore", "rank",
               "zscore", "rank"):
        graph = {"type": "function", "node": op, "children": [graph], "params": {"window": 5}}
    per_column = [{"sharpe": 1.0 + i / 7, "turnover": 0.3 + i / 1000, "fitness": i / 3.0,
                   "returns": -i / 11.0, "drawdown": 0.05 + i / 997} for i in range(columns)]
    return {
        "graph": graph,
        "named_universe": "core",
        "signal_pool_name": "alpha",
        "is_stats": {"sharpe": 2.5, "turnover": 0.3, "fitness": 1.25, "returns": 0.125,
                     "drawdown": 0.0625, "per_column": per_column},
        "is_pnl_mi": 0.02,
        "metaparameters": {"alpha": {"window": 5, "decay": 0.5}},
        "expression_elapsed_seconds": 0.25,
        "search_state": None,
        "client_manifest_version": manifest["version"],
        "client_manifest_market_id": manifest["market_id"],
        "client_manifest_era_number": manifest["era_number"],
    }


def measure(fn, n):
    """Per call: (wall, thread CPU) seconds, each the mean over `n` calls."""
    t0, c0 = time.perf_counter(), time.thread_time()
    for _ in range(n):
        fn()
    t1, c1 = time.perf_counter(), time.thread_time()
    return (t1 - t0) / n, (c1 - c0) / n


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--before", metavar="REV", help="the revision to compare with")
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--calls", type=int, default=40, help="requests per contender and round")
    parser.add_argument("--columns", type=int, default=20, help="per-column statistics sent")
    args = parser.parse_args()

    from brindlecap import submit as after
    from brindlecap.sync import SyncManager
    from devtools.platform.testing import register_wallet

    with tempfile.TemporaryDirectory() as scratch:
        scratch = Path(scratch)
        contenders = {"after": after}
        if args.before:
            (scratch / "before").mkdir()
            contenders = {"before": load_revision(args.before, scratch / "before"), "after": after}
        proc, url = start_platform(scratch / "root")
        try:
            server = types.SimpleNamespace(url=url)
            wallet = register_wallet(server)
            manifest = SyncManager(scratch / "data", url, wallet.get_token).sync()
            body = payload(manifest, args.columns)
            body["idempotency_key"] = after.SignalServiceClient._idempotency_key_for_body(body)
            token = wallet.get_token()
            sid = after.SignalServiceClient(url, token).submit_signal(**body).submission_id

            def submission(module):
                def one():
                    client = module.SignalServiceClient(url, token, timeout=30.0)
                    try:
                        answer = client.submit_signal(**body)
                    finally:
                        client.close()
                    assert answer.status_code == 200, answer
                return one

            def poll(module):
                def one():
                    client = module.SignalServiceClient(url, token, timeout=30.0)
                    try:
                        answer = client.get_signal_status(sid)
                    finally:
                        client.close()
                    assert answer.status_code == 200, answer
                return one

            for name, module in contenders.items():  # warm both
                submission(module)()
                poll(module)()
            best = {}
            for _ in range(args.rounds):
                for kind, make in (("submission", submission), ("status poll", poll)):
                    for name, module in contenders.items():
                        figures = measure(make(module), args.calls)
                        key = (kind, name)
                        best[key] = tuple(min(a, b) for a, b in
                                          zip(best.get(key, figures), figures))
        finally:
            proc.terminate()
            proc.wait()

    print(f"{args.rounds} rounds of {args.calls} requests each; best round, microseconds a request")
    print(f"{'request':<12} {'build':<7} {'wall':>8} {'thread CPU':>11}")
    for (kind, name), (wall, cpu) in best.items():
        print(f"{kind:<12} {name:<7} {wall * 1e6:8.0f} {cpu * 1e6:11.0f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
