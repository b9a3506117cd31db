"""Filter-tree resolution over a pool of useful signals, against the pandas
code a user would write for the same selection.

Tree: filtration(and_(gt(is_sharpe, 0.0), or_(top_pct(is_returns, 0.2),
eq(signal_category, "value")))) over N signals with 11 metadata fields.

    .venv/bin/python benchmarks/bench_filtration_resolve.py --signals 200 2000 20000
"""
import argparse
import os
import sys

import numpy as np
import pandas as pd

sys.path.insert(0, os.path.dirname(__file__))
from _timing import best_of  # noqa: E402

from brindlecap.functions import sievetrial as st  # noqa: E402
from brindlecap.functions.filtrations import register_builtin_filtrations  # noqa: E402
from brindlecap.opshelf import FunctionStore  # noqa: E402


def tree():
    N = st.FilterNode
    return N("filtration", children=[N("and_", children=[
        N("gt", {"field": "is_sharpe", "value": 0.0}),
        N("or_", children=[N("top_pct", {"field": "is_returns", "pct": 0.2}),
                           N("eq", {"field": "signal_category", "value": "value"})])])])


def pandas_selection(frame):
    """The same selection on a metadata frame (index = signal id)."""
    k = max(1, int(np.ceil(frame["is_returns"].notna().sum() * 0.2)))
    cutoff = frame["is_returns"].nlargest(k).iloc[-1]
    top = frame["is_returns"] >= cutoff
    mask = (frame["is_sharpe"] > 0.0) & (top | (frame["signal_category"] == "value"))
    return sorted(frame.index[mask])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--signals", type=int, nargs="+", default=[200, 2000, 20000])
    ap.add_argument("--repeat", type=int, default=7)
    args = ap.parse_args()
    store = register_builtin_filtrations(FunctionStore())
    print("| signals | resolve_filtrations ms | pandas (frame prebuilt) ms | pandas incl. frame build ms | ratio vs prebuilt | ratio vs incl. build |")
    print("|---:|---:|---:|---:|---:|---:|")
    for n in args.signals:
        cfg = st.FiltrationEvaluationConfig(N_signals=n, T=1, N_alloc=1, seed=1)
        pool = st._generate_synthetic_signals(cfg)
        st._pool_keeper.clear()
        t = tree()
        ours = st.resolve_filtrations(pool, t, store).passing_ids

        def build():
            return pd.DataFrame.from_dict({k: s.metadata for k, s in pool.items()}, orient="index")

        frame = build()
        assert pandas_selection(frame) == ours
        a = best_of(lambda: st.resolve_filtrations(pool, t, store), args.repeat)
        b = best_of(lambda: pandas_selection(frame), args.repeat)
        c = best_of(lambda: pandas_selection(build()), args.repeat)
        print(f"| {n} | {a * 1e3:.2f} | {b * 1e3:.2f} | {c * 1e3:.2f} | {a / b:.2f}x | {a / c:.2f}x |")


if __name__ == "__main__":
    main()
