"""The package's search templates against each other on a fixed budget.

    .venv/bin/python benchmarks/bench_templates.py [--profile demo] [--seeds 0 1 2] [--budget 200]

For each seed and each contender a fresh agent is onboarded against the
loopback platform (in this process) and a search is started; its first
worker holds its search context for the benchmark, which drives the
contender with it: every graph the contender proposes is evaluated by the
context (gates, correlation with the signals found so far, submission of
what passes, as in any search) until the budget of evaluations is spent.

Contenders: `genetic` (seeded through its `seed` knob), `random_weighted`
(its `seed` argument) and a uniform random baseline: the same sampler over
the same vocabulary with every rotation and feature weighted alike, under
the same once-per-era rule.

Reported per run: evaluations up to and including the first passing graph
over a planted feature (`alpha_a`, `alpha_b`), up to the first passing graph
of any kind, passing evaluations, distinct passing graphs, the best Sharpe
seen and evaluations per second.
"""

from __future__ import annotations

import argparse
import random
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
for path in (ROOT, ROOT / "tests" / "search"):
    if str(path) not in sys.path:
        sys.path.insert(0, str(path))

PLANTED = ("alpha_a", "alpha_b")


def uniform(ctx, seed):
    """Graphs drawn as `random_weighted` draws them, every name weighted alike."""
    from brindlecap.search_templates.generation_core import ProposalLedger
    from brindlecap.search_templates.random_weighted import _Sampler

    sampler = _Sampler(ctx)
    sampler.rotation_cum = list(range(1, len(sampler.rotations) + 1))
    sampler.feature_cum = {family: list(range(1, len(names) + 1))
                           for family, names in sampler.features_by_family.items()}
    ledger, rng = ProposalLedger(ctx), random.Random(seed)
    while True:
        graph = sampler.graph(rng, rng.randint(min(2, sampler.depth), sampler.depth), sampler.any_family)
        if ledger.claim(graph):
            yield graph


def random_weighted(ctx, seed):
    from brindlecap.search_templates import random_weighted as template

    run = 0
    while True:  # the search restarts it when a run is done
        yield from template(ctx, seed=f"{seed}:{run}")
        run += 1


def genetic(ctx, seed):
    from brindlecap.search_settings import SearchSettings
    from brindlecap.search_templates import genetic as template

    configured = template.with_settings(SearchSettings(seed=seed))
    while True:
        yield from configured(ctx)


CONTENDERS = {"genetic": genetic, "random_weighted": random_weighted, "uniform": uniform}


def features_of(graph):
    stack, out = [graph], set()
    while stack:
        node = stack.pop()
        if node.get("type") == "feature":
            out.add(node.get("node"))
        stack.extend(c for c in node.get("children") or () if isinstance(c, dict))
    return out


def one_run(server, workdir, contender, seed, budget):
    import search_run_support as run

    import brindlecap.search_templates as templates
    from brindlecap.search_templates.generation_core import graph_key, outcome_of

    held, release = [], threading.Event()

    def hold(ctx):
        held.append(ctx)
        release.wait()
        return iter(())

    with run.onboarded(server, workdir):
        handle = templates.search(hold)
        try:
            while not held:
                time.sleep(0.01)
            ctx = held[0]
            first_planted = first_pass = None
            passing, passes, best = set(), 0, None
            n = 0
            started = time.perf_counter()
            for graph in CONTENDERS[contender](ctx, seed):
                if n >= budget:
                    break
                n += 1
                ctx.evaluate(graph)
                outcome = outcome_of(ctx, graph)
                if outcome is None:
                    continue
                if outcome.sharpe is not None and (best is None or outcome.sharpe > best):
                    best = outcome.sharpe
                if outcome.passed:
                    passes += 1
                    passing.add(graph_key(graph))
                    first_pass = first_pass or n
                    if first_planted is None and features_of(graph) & set(PLANTED):
                        first_planted = n
            elapsed = time.perf_counter() - started
        finally:
            release.set()
            handle.stop()
    return {"first_planted": first_planted, "first_pass": first_pass, "passes": passes, "passing": len(passing),
            "best_sharpe": best, "rate": n / elapsed if elapsed else 0.0, "evaluated": n}


def main(argv=None) -> int:
    import logging

    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--profile", default="demo")
    parser.add_argument("--era-seed", type=int, default=7, help="seed of the generated era")
    parser.add_argument("--seeds", type=int, nargs="+", default=[0, 1, 2])
    parser.add_argument("--budget", type=int, default=200)
    parser.add_argument("--contenders", nargs="+", default=list(CONTENDERS), choices=list(CONTENDERS))
    args = parser.parse_args(argv)
    logging.basicConfig(level=logging.CRITICAL)

    from devtools.era_cache import default_root, era_at
    from devtools.platform.testing import running_platform

    def cell(value, fmt="{}"):
        return "-" if value is None else fmt.format(value)

    print(f"| template | seed | evals to first planted pass | evals to first pass | passing | "
          f"distinct passing | best Sharpe | evals/s |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|")
    with era_at(default_root(args.profile, args.era_seed), args.profile, args.era_seed) as (root, _):
        with running_platform(root) as server, tempfile.TemporaryDirectory() as work:
            for seed in args.seeds:
                for contender in args.contenders:
                    r = one_run(server, Path(work) / f"{contender}-{seed}", contender, seed,
                                args.budget)
                    print(f"| {contender} | {seed} | {cell(r['first_planted'])} | "
                          f"{cell(r['first_pass'])} | {r['passes']} | {r['passing']} | "
                          f"{cell(r['best_sharpe'], '{:.2f}')} | {r['rate']:.1f} |", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
