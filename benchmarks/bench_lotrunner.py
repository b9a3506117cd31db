"""Batch orchestrator: the cost of cutting an evaluation into time batches.

A 10-node graph over the demo era (made by devtools/eragen, T 2000 x N 50):
rank(mean5(alpha_a) + (mean3(rank(ret_1)) + noise * 0.5)), two of its operators
stateful. Timed, in one run on the same files:

- one evaluation of all rows by the evaluator over matrices already in memory;
- `BatchOrchestrator.evaluate` with one batch (t_batch = T): digest checks of
  the three feature files, their reconstruction from long format, one
  evaluation;
- the same with t_batch = T/2, T/4, T/10 and T/40: the batching overhead is
  the ratio to the one-batch orchestrator (same file work, more batches).

    .venv/bin/python benchmarks/bench_lotrunner.py --repeat 7
"""

import argparse
import sys
import tempfile
from pathlib import Path

import numpy as np

from _timing import best_of

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT))

from devtools.eragen import era as eragen  # noqa: E402

from brindlecap.functions._typed_shapes import FunctionGraphNode  # noqa: E402
from brindlecap.opshelf import FunctionEntry, FunctionStore  # noqa: E402
from brindlecap.simulator_engine import formulacalc as fc  # noqa: E402
from brindlecap.simulator_engine import lotrunner as lr  # noqa: E402
from brindlecap.simulator_engine._types import ExpressionType  # noqa: E402

RANK, MEAN = "latitudinal_rank_688068", "longitudinal_accumulators_25c7fb"
ADD, SCALE = "numerical_combine_d65e04", "numerical_scale_3108bd"


def n(t, v, *c, config=None):
    return FunctionGraphNode(type=t, node=v, children=list(c), config=config)


def graph():
    f = lambda name: n("feature", name)  # noqa: E731
    mean = lambda x, w: n("rotation", MEAN, x, config={"window": w})  # noqa: E731
    return n("rotation", RANK, n("rotation", ADD, mean(f("alpha_a"), 5),
                                 n("rotation", ADD, mean(n("rotation", RANK, f("ret_1")), 3),
                                   n("rotation", SCALE, f("noise"), config={"scalar": 0.5}))))


def store(N):
    s = FunctionStore(N_alloc=N)
    k = "brindlecap.functions.rotations."
    d = [{"name": "data_0", "type": "data"}]
    for name, module, schema, stateful in [
        (RANK, "_kernels_36", d, False), (MEAN, "_kernels_09", d + [{"name": "window", "type": "int"}], True),
        (ADD, "_kernels_44", d + [{"name": "data_1", "type": "data"}], False),
        (SCALE, "_kernels_29", d + [{"name": "scalar", "type": "float", "default": 0.0}], False)]:
        s.add(FunctionEntry(name=name, function_type="rotation", module_path=k + module, class_name=name,
                            param_schema=schema, stateful=stateful))
    return s


class Manifest:
    def __init__(self, digests):
        self.digests = digests

    def get_checksum(self, name):
        return self.digests.get(name)


class Port:
    def __init__(self, hash_key):
        self.hash_key = hash_key

    def reconstruct_feature(self, path, *, named_universe):
        import pyarrow as pa
        import pyarrow.ipc

        from brindlecap.veilmix import long_format_to_matrix

        with pa.OSFile(str(path), "rb") as source:
            table = pa.ipc.open_file(source).read_all()
        long = np.empty(table.num_rows, dtype=[("hash_id", "<u8"), ("value", "<f8")])
        long["hash_id"] = table["hash_id"].to_numpy()
        long["value"] = table["value"].to_numpy()
        return long_format_to_matrix(long, self.hash_key)


def main(argv=None):
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=7)
    args = ap.parse_args(argv)
    with tempfile.TemporaryDirectory() as tmp:
        root = eragen.generate(Path(tmp), profile="demo", seed=7)
        data_dir = root / "eras" / str(eragen.ERA_NUMBER) / "data"
        import json

        manifest = json.loads((data_dir / "manifest.json").read_text())
        digests = {e["feature"]: e["sha256"] for e in manifest["files"].values()
                   if e.get("kind") == "feature" and e.get("named_universe") == "core"}
        _, secret, data = eragen.era_matrices("demo", 7)
        from brindlecap.veilmix import derive_hash_key, derive_shuffle_seed_core

        key = derive_hash_key(derive_shuffle_seed_core(secret, 1, 7), 1, 7)
        universe = np.ascontiguousarray(data["masks"]["core"], dtype=np.float64)
        T, N = universe.shape
        reg = store(N)
        g = graph()
        names = ["alpha_a", "noise", "ret_1"]

        def unbatched():
            ctx = fc.EvaluationContext(tuple(data["features"][x] for x in names),
                                       {x: i for i, x in enumerate(names)}, registry=reg, universe=universe,
                                       universe_mask=universe)
            return fc.evaluate(g, ctx).weights

        def orchestrated(t_batch):
            plan = lr.SearchPlan(1, t_batch, -(-T // t_batch), 0, 0, ExpressionType.SIGNAL, T, 2, N)
            o = lr.BatchOrchestrator(plan, feature_dir=str(data_dir / "features" / "core" / "signal_is"),
                                     manifest=Manifest(digests), backtester=Port(key), formulacalc=fc,
                                     named_universe="core")
            return lambda: o.evaluate(g, ExpressionType.SIGNAL, registry=reg, universe=universe).weights

        reference = unbatched()
        base = best_of(unbatched, args.repeat)
        one = orchestrated(T)
        assert np.array_equal(one(), reference, equal_nan=True)
        one_batch = best_of(one, args.repeat)
        print(f"T {T} x N {N}, 10-node graph, best of {args.repeat}")
        print(f"{'path':<44}{'ms':>9}{'x one batch':>13}{'x evaluator':>13}")
        print(f"{'evaluator, matrices in memory':<44}{base * 1e3:>9.1f}{'':>13}{1.0:>13.2f}")
        print(f"{'orchestrator, 1 batch (files + 1 evaluation)':<44}{one_batch * 1e3:>9.1f}{1.0:>13.2f}"
              f"{one_batch / base:>13.2f}")
        for parts in (2, 4, 10, 40):
            t_batch = -(-T // parts)
            fn = orchestrated(t_batch)
            assert np.array_equal(fn(), reference, equal_nan=True)
            t = best_of(fn, args.repeat)
            label = f"orchestrator, t_batch {t_batch} ({parts} batches)"
            print(f"{label:<44}{t * 1e3:>9.1f}{t / one_batch:>13.2f}{t / base:>13.2f}")


if __name__ == "__main__":
    main()
