"""Search context: candidates scored per second on the demo era, one thread,
and the share of a candidate's time spent outside evaluate + backtest.

The demo era (devtools/eragen, profile "demo") is opened the way devtools/demo
opens it: the era-data vault with the demo wallet's envelope, the core
features read and verified from their synced files. The evaluator-backtester
handed to `SearchContext` evaluates each graph with the package's expression
evaluator and backtests the weights in vault mode with the package's
backtest, exactly what a search does per candidate; its correlation with the
era's found signals is the Pearson correlation of PnL over the evaluation
epoch, and its marginal improvement comes from the package's
marginal-improvement core.

One thread drives `SearchContext.evaluate` over every candidate: rank of each
core feature, rank of its 5-row smoothing, and ranks of pairwise products. Time
spent inside `evaluate_expression` and `run_backtest` is summed by wrappers;
the rest of a candidate's time is the context's own road: structure checks,
the two attempt markers (atomic, not flushed to disk), submitted statistics, the era
gates, the pool correlation and marginal-improvement gates, the tracking
record (real SQLite) and, for a pass, the payload and its queue write.

    .venv/bin/python benchmarks/bench_search_context.py [--rounds 3]

Goal: outside evaluate + backtest under 20% of a candidate's time.

bench_search.py measures the same road with 1, 2 and 4 workers against a
lean numpy loop; its table replaces this one-thread figure.
"""

import argparse
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT))
sys.path.insert(0, str(ROOT / "tests" / "search"))

from _timing import Timed  # noqa: E402
from devtools import demo  # noqa: E402
from search_context_era import DemoEraEvaluator, open_era, search_epochspec  # noqa: E402

PRODUCT = "numerical_combine_d65e04"


def candidates(names):
    rank, feature = demo.rank, demo.feature
    graphs = [rank(feature(f)) for f in names]
    graphs += [rank(demo.smooth(feature(f))) for f in names]
    graphs += [rank({"type": "rotation", "node": PRODUCT, "children": [rank(feature(a)), rank(feature(b))]})
               for a, b in zip(names, names[1:])]
    return graphs


class SharedCommits:
    """Adds up the seconds of the commits of the transaction that holds a
    pass's record and its queue row (a rejection's record commits inside
    `record_signal_evaluation`)."""

    def __init__(self, tracker):
        self.inner = getattr(tracker, "_transaction", None)
        self.seconds = 0.0
        if self.inner is not None:
            tracker._transaction = self

    def __call__(self):
        scope = self.inner()
        commit = scope.commit

        def timed_commit():
            t0 = time.perf_counter()
            try:
                return commit()
            finally:
                self.seconds += time.perf_counter() - t0

        scope.commit = timed_commit
        return scope


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--profile", default="demo")
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()

    from brindlecap.search_tracking import SearchTracker
    from search_context_support import _stand_ins, legacy_module as legacy

    for name, value in _stand_ins().items():  # neighbours' names not yet in the module
        if not hasattr(legacy, name):
            setattr(legacy, name, value)

    from devtools.eragen import era as eragen

    era_dir = tempfile.TemporaryDirectory()
    opened = open_era(eragen.generate(Path(era_dir.name) / "era", profile=args.profile, seed=args.seed))
    spec = search_epochspec(opened, confirmed_field=legacy._FOUND_SIGNAL_MEMBERSHIP_CONFIRMED_FIELD)
    evaluator = DemoEraEvaluator(opened, spec)
    universe, features = opened.universe, opened.features
    graphs = candidates(sorted(features))
    with tempfile.TemporaryDirectory() as tmp:
        tracker = SearchTracker(tmp)
        ctx = legacy.SearchContext({"functions": []}, "core", {}, 6, tracker, None, evaluator, epochspec=spec)
        ctx.evaluate(graphs[0])  # first use: stores and caches warm up
        inside = [Timed(evaluator, "evaluate_expression"), Timed(evaluator, "run_backtest")]
        import brindlecap._local_state_permissions as private

        commits = SharedCommits(tracker)
        parts_outside = [("  attempt markers (write_text_private)", Timed(private, "write_text_private")),
                         ("  tracking record (SQLite)", Timed(tracker, "record_signal_evaluation")),
                         ("  payload queue write (SQLite)", Timed(tracker, "enqueue_submission")),
                         ("  commit of a pass (record + queue row)", commits),
                         ("  pool correlation", Timed(evaluator, "compute_correlation_per_pool")),
                         ("  pool marginal improvement", Timed(evaluator, "compute_mi_per_pool"))]
        passed = 0
        t0 = time.perf_counter()
        for _ in range(args.rounds):
            for g in graphs:
                passed += ctx.evaluate(g) is not None
        total = time.perf_counter() - t0
        tracker.close()
        parts_outside[0][1].undo()
    n = args.rounds * len(graphs)
    spent = sum(t.seconds for t in inside)
    print(f"profile {args.profile}: T {universe.shape[0]}, {len(features)} features, {len(graphs)} candidates x "
          f"{args.rounds} rounds, one thread, {passed} passes")
    rows = [("candidates per second", f"{n / total:.1f}"),
            ("ms per candidate", f"{total / n * 1e3:.2f}"),
            ("  in evaluate_expression", f"{inside[0].seconds / n * 1e3:.2f}"),
            ("  in run_backtest", f"{inside[1].seconds / n * 1e3:.2f}"),
            ("  outside evaluate + backtest", f"{(total - spent) / n * 1e3:.2f}"),
            *[(label, f"{t.seconds / n * 1e3:.2f}") for label, t in parts_outside],
            ("  the rest of the road", f"{(total - spent - sum(t.seconds for _, t in parts_outside)) / n * 1e3:.2f}"),
            ("share outside (goal < 20%)", f"{(total - spent) / total * 100:.1f}%")]
    for label, value in rows:
        print(f"{label:<34}{value:>12}")


if __name__ == "__main__":
    main()
