"""Candidate-to-pool correlation: brindlecap against numpy on the same data.

One candidate of T returns against M pool signals (T x 1 PnL matrices), no
early stop (threshold 1.0), so every signal is scored:
  - brindlecap.simulator_engine.correlation.correlate (built-in Pearson scan);
  - numpy, np.corrcoef row by row over the same prepared epoch columns;
  - numpy, one matrix product of the centred, normalised epochs (the fastest
    vectorised form a user would write).
The numpy timings include the same preparation (NaN to zero, stacking).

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

    def ours():
        return correlate(candidate, pool, 0, settings, ["pnl"]).pairwise_correlations

    def prepared():
        found = np.stack([p[:, 0] for p in pool])
        return np.nan_to_num(candidate, nan=0.0), np.nan_to_num(found, nan=0.0)

    def numpy_rowwise():
        c, found = prepared()
        return np.array([abs(np.corrcoef(c, row)[0, 1]) for row in found])

    def numpy_matmul():
        c, found = prepared()
        c = c - c.mean()
        f = found - found.mean(axis=1, keepdims=True)
        return np.abs(f @ c) / (np.linalg.norm(f, axis=1) * np.linalg.norm(c))

    np.testing.assert_allclose(ours(), numpy_rowwise(), rtol=1e-10)
    np.testing.assert_allclose(ours(), numpy_matmul(), rtol=1e-10)

    t_ours = best_of(ours, args.repeat)
    t_row = best_of(numpy_rowwise, args.repeat)
    t_mat = best_of(numpy_matmul, args.repeat)
    print(f"T={t} M={m}, best of {args.repeat}")
    print(f"{'path':45s} {'ms':>9s} {'ratio (ours / this)':>20s}")
    print(f"{'brindlecap correlate':45s} {t_ours * 1e3:9.1f} {1.0:20.2f}")
    print(f"{'numpy corrcoef row by row':45s} {t_row * 1e3:9.1f} {t_ours / t_row:20.2f}")
    print(f"{'numpy matrix product':45s} {t_mat * 1e3:9.1f} {t_ours / t_mat:20.2f}")


if __name__ == "__main__":
    main()
