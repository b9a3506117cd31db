"""The backtest in matrix mode against a vectorised numpy backtest of the same
PnL definition, and one live row against the numpy work of one row.

    .venv/bin/python benchmarks/bench_backtest.py [--rows 20000] [--cols 1000]

Same PnL definition on both sides: weights forward-filled per column inside the
universe (0 outside), lagged one row, times the masked returns, NaN products
left out; turnover, exposure and weight statistics over the epoch rows, and the
Sharpe ratio, return and drawdown of the gross column.
"""

from __future__ import annotations

import argparse
import time
from types import SimpleNamespace

import numpy as np

from _timing import best_of

import brindlecap.simulator_engine.backtest as bt


def era():
    return SimpleNamespace(
        pnl_engines=[], cost_engines=[], feature_catalog=[], buffer_duration_minutes=10_000,
        liquidity_features=[], liquidity_metric_configs=[], custom_stat_configs=[],
        custom_stat_threshold_rules=[], quality_score_preset="sharpe_turnover",
        objective_function_preset="sharpe_turnover", weight_quality_rules=[],
        column_threshold_rules=[], signal_shift=1, epoch_start_row=1, annualization_factor=525600.0,
        booksize=1.0)


def forward_filled(w, inside):
    """The last weight valid inside the universe per column, 0 before the first
    and outside the universe: one int32 index matrix carried forward row by
    row (numpy's accumulate down axis 0 walks each column with a stride of a
    row, several times slower), one gather, no other copy."""
    t, n = w.shape
    valid = ~np.isnan(w)
    valid &= inside
    idx = np.where(valid, np.arange(1, t + 1, dtype=np.int32)[:, None], np.int32(0))
    del valid
    for i in range(1, t):
        np.maximum(idx[i - 1], idx[i], out=idx[i])
    padded = np.empty((t + 1, n))
    padded[0] = 0.0
    padded[1:] = w
    filled = np.take_along_axis(padded, idx, axis=0)
    del padded, idx
    filled *= inside  # filled holds no NaN, so this zeroes the cells outside
    return filled


def numpy_backtest(w, r, u, ann=525600.0):
    """The backtest written lean: each T x N temporary made once and reused in
    place (the filled weights, one product buffer, one boolean mask)."""
    inside = np.isfinite(u)
    inside &= u != 0
    filled = forward_filled(w, inside)
    e = slice(1, None)
    # pnl of row t: the weights filled at t - 1 times the returns of t inside
    # the universe, products that are NaN left out
    buf = np.multiply(filled[:-1], r[1:])
    buf[~inside[1:]] = 0.0
    pnl = np.zeros(len(w))
    pnl[1:] = np.nansum(buf, axis=1)
    np.subtract(filled[1:], filled[:-1], out=buf)
    np.abs(buf, out=buf)
    turnover = buf.sum(axis=1)
    np.abs(filled[e], out=buf)
    stats = dict(
        avg_turnover=turnover.mean(), delta_exposure=np.abs(filled[e].sum(axis=1)).max(),
        max_weight=buf.max(), abs_weight_sum_mean=buf.sum(axis=1).mean(),
        long_count=np.count_nonzero(filled[e] > 0, axis=1).mean(),
        short_count=np.count_nonzero(filled[e] < 0, axis=1).mean())
    pe = pnl[e]
    sharpe = pe.mean() / pe.std() * np.sqrt(ann) if pe.std() > 0 else 0.0
    cum = np.cumsum(pe)
    drawdown = (np.maximum.accumulate(cum) - cum).max()
    return pnl, stats, sharpe, pe.mean() * ann, drawdown


def numpy_gross_engine(w, r, u, dv, target):
    """The liquidity-weighted gross column, vectorised over rows: lagged filled
    weights rebalanced across liquidity buckets, times the masked returns."""
    t, n = w.shape
    b = len(target)
    inside = np.isfinite(u) & (u != 0)
    filled = forward_filled(w, inside)
    lagged = np.vstack([np.zeros((1, n)), filled[:-1]])
    rm = np.where(inside, r, 0.0)
    liq = np.where(inside, dv, np.nan)
    eligible = (u > 0.5) & np.isfinite(liq)
    order = np.argsort(np.where(eligible, -liq, np.inf), axis=1, kind="stable")
    k = eligible.sum(axis=1)
    base, rem = k // b, k % b
    pos = np.empty_like(order)
    np.put_along_axis(pos, order, np.arange(n)[None, :], axis=1)
    big = rem[:, None] * (base[:, None] + 1)
    bucket = np.where(pos < big, pos // np.maximum(base[:, None] + 1, 1),
                      rem[:, None] + (pos - big) // np.maximum(base[:, None], 1))
    bucket = np.where(eligible, np.minimum(bucket, b - 1), b)
    flat = (np.arange(t)[:, None] * (b + 1) + bucket).ravel()
    gross = np.bincount(flat, weights=np.abs(lagged).ravel(), minlength=t * (b + 1)).reshape(t, b + 1)[:, :b]
    nonempty = gross > 0
    total = (target[None, :] * nonempty).sum(axis=1)
    scale = np.where(total > 0, target.sum() / np.where(total > 0, total, 1.0), 0.0)
    eff = np.where(nonempty, target[None, :] * scale[:, None], 0.0)
    gpad = np.concatenate([gross, np.ones((t, 1))], axis=1)
    epad = np.concatenate([eff, np.zeros((t, 1))], axis=1)
    with np.errstate(divide="ignore", invalid="ignore"):
        terms = (lagged / np.take_along_axis(gpad, bucket, axis=1)) * np.take_along_axis(epad, bucket, axis=1) * rm
    terms[~eligible] = np.nan
    return np.nansum(terms, axis=1)


def numpy_row(w, r, u, memory, prev, lagged):
    inside = np.isfinite(u) & (u != 0)
    filled = np.where(np.isnan(w), memory, w)
    np.copyto(memory, filled, where=inside & ~np.isnan(w))
    filled[~inside] = 0.0
    rm = np.where(inside, r, 0.0)
    p = lagged * rm
    pnl = p[~np.isnan(p)].sum()
    turnover = np.abs(filled - prev).sum()
    absw = np.abs(filled)
    return pnl, turnover, abs(filled.sum()), absw.max(), absw.sum(), (filled > 0).sum(), (filled < 0).sum()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=20_000)
    ap.add_argument("--cols", type=int, default=1_000)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--live-rows", type=int, default=2_000)
    args = ap.parse_args()
    rng = np.random.default_rng(11)
    t, n = args.rows, args.cols
    w = rng.normal(size=(t, n))
    w[rng.random((t, n)) < 0.05] = np.nan
    r = rng.normal(scale=0.001, size=(t, n))
    u = (rng.random((t, n)) < 0.95).astype(np.float64)
    e = era()

    ours = best_of(lambda: bt.backtest(w, r, u, epochspec=e, return_series=True), args.repeat)
    theirs = best_of(lambda: numpy_backtest(w, r, u), args.repeat)
    result = bt.backtest(w, r, u, epochspec=e, return_series=True)
    pnl, stats, sharpe, _, _ = numpy_backtest(w, r, u)
    assert np.allclose(result.pnl_matrix[:, 0], pnl, rtol=1e-9, atol=1e-12)
    assert np.isclose(result.stats.avg_turnover, stats["avg_turnover"])
    assert np.isclose(result.per_column_stats["gross_returns_sharpe"], sharpe, rtol=1e-6)
    print(f"matrix mode T={t} N={n}: ours {ours:.3f} s, numpy {theirs:.3f} s, ratio {ours / theirs:.2f}x")

    # The same matrix with the built-in liquidity-weighted gross engine.
    from brindlecap import epochspec as es
    from brindlecap.functions.shared_utils._depthbin import make_bucket_target_gross

    dv = rng.uniform(1e5, 1e6, size=(t, n))
    ge = era()
    ge.pnl_engines = [SimpleNamespace(name="lw", registered_name="liquidity_weighted_pnl_gross",
                                      params={"liquidity_feature": "dv"}, columns=None, breakdown=False)]
    ge.liquidity_features = [es.LiquidityFeature(feature_name="dv")]
    target = make_bucket_target_gross(0.6, tail_shape="exponential")
    run = lambda: bt.backtest(w, r, u, {"dv": dv}, ge, return_series=True)
    ours = best_of(run, args.repeat)
    theirs = best_of(lambda: (numpy_backtest(w, r, u), numpy_gross_engine(w, r, u, dv, target)), args.repeat)
    assert np.allclose(run().pnl_matrix[:, 1], numpy_gross_engine(w, r, u, dv, target), rtol=1e-9, atol=1e-12)
    print(f"matrix mode with the gross engine: ours {ours:.3f} s, numpy {theirs:.3f} s, "
          f"ratio {ours / theirs:.2f}x")
    del w, r, u, dv

    rows = args.live_rows
    lw = rng.normal(size=(rows, n))
    lr = rng.normal(scale=0.001, size=(rows, n))
    lu = np.ones((rows, n))
    state = None
    start = time.perf_counter()
    for i in range(rows):
        _, state, _ = bt.backtest_live(lw[i], lr[i], lu[i], {}, e, state, start_of_stream=i == 0)
    live = (time.perf_counter() - start) / rows
    memory, prev, lagged = np.zeros(n), np.zeros(n), np.zeros(n)
    start = time.perf_counter()
    for i in range(rows):
        numpy_row(lw[i], lr[i], lu[i], memory, prev, lagged)
    row_np = (time.perf_counter() - start) / rows
    print(f"backtest_live N={n}: ours {live * 1e6:.1f} us/row, numpy row work {row_np * 1e6:.1f} us/row, "
          f"ratio {live / row_np:.2f}x")


if __name__ == "__main__":
    main()
