"""Candidate-to-pool correlation: brindlecap against plain numpy on the same data.

One candidate of T returns against M pool signals (T x 1 PnL matrices), no
early stop (threshold 1.0), so every signal is scored:
  - brindlecap.simulator_engine.correlation.correlate (built-in Pearson scan,
    with all its checks: NaN, infinities, constant signals);
  - numpy, np.corrcoef applied to each pool column directly (what a user
    would write; no NaN handling, no copies);
  - numpy, one matrix product of the centred epochs on data already stacked
    into one matrix (stacking not timed);
  - the floor: one read of every pool column (numpy's sum of each).

Run:  .venv/bin/python benchmarks/bench_gates_correlation.py [--rows T] [--signals M] [--repeat R]
"""

import argparse
import types

import numpy as np

from brindlecap.simulator_engine.correlation import correlate

from _timing import best_of


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=100_000)
    ap.add_argument("--signals", type=int, default=200)
    ap.add_argument("--repeat", type=int, default=5)
    args = ap.parse_args()
    t, m = args.rows, args.signals

    rng = np.random.default_rng(0)
    candidate = rng.normal(size=t)
    pool = [rng.normal(size=(t, 1)) + 0.01 * candidate[:, None] for _ in range(m)]
    settings = types.SimpleNamespace(correlation_pnl_column="pnl", correlation_threshold=1.0,
                                     correlation_similarity_method="pearson")
    stacked = np.stack([p[:, 0] for p in pool])

    def ours():
        return correlate(candidate, pool, 0, settings, ["pnl"]).pairwise_correlations

    def numpy_corrcoef_per_column():
        return np.array([abs(np.corrcoef(candidate, p[:, 0])[0, 1]) for p in pool])

    def numpy_matmul_prestacked():
        c = candidate - candidate.mean()
        f = stacked - stacked.mean(axis=1, keepdims=True)
        return np.abs(f @ c) / (np.linalg.norm(f, axis=1) * np.linalg.norm(c))

    def one_read():
        return sum(float(p.sum()) for p in pool)

    np.testing.assert_allclose(ours(), numpy_corrcoef_per_column(), rtol=1e-10)
    np.testing.assert_allclose(ours(), numpy_matmul_prestacked(), rtol=1e-10)

    rows = [("brindlecap correlate", best_of(ours, args.repeat)),
            ("numpy corrcoef per column", best_of(numpy_corrcoef_per_column, args.repeat)),
            ("numpy matrix product, pre-stacked", best_of(numpy_matmul_prestacked, args.repeat)),
            ("one read of the pool (floor)", best_of(one_read, args.repeat))]
    t_ours = rows[0][1]
    print(f"T={t} M={m}, best of {args.repeat}")
    print(f"{'path':40s} {'ms':>9s} {'ratio (ours / this)':>20s}")
    for name, secs in rows:
        print(f"{name:40s} {secs * 1e3:9.1f} {t_ours / secs:20.2f}")


if __name__ == "__main__":
    main()
