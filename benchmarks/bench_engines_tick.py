"""One tick of each PnL and cost engine at N instruments against the same
formula written with numpy, on the same data.

    .venv/bin/python benchmarks/bench_engines_tick.py [--n 2000] [--repeat 50]
"""

from __future__ import annotations

import argparse
from types import SimpleNamespace

import numpy as np

from _timing import best_of

import brindlecap.simulator_engine.motorspecs  # noqa: F401  (loads the engines)
from brindlecap.functions.shared_utils._depthbin import make_bucket_target_gross
from brindlecap.functions.shared_utils._depthbin_core import (
    compute_liquidity_weighted_gross_return,
)
from brindlecap.simulator_engine.cost_engines.registry import COST_ENGINE_REGISTRY
from brindlecap.simulator_engine.pnl_engines.registry import PNL_ENGINE_REGISTRY


def numpy_bucket_weights(w, liq, target, active):
    out = np.zeros(len(w))
    idx = np.flatnonzero(active & np.isfinite(liq))
    ranked = idx[np.lexsort((idx, -liq[idx]))]
    buckets = np.array_split(ranked, len(target))
    g = np.array([np.abs(w[b]).sum() for b in buckets])
    ne = g > 0
    eff = np.where(ne, target * (target.sum() / target[ne].sum()), 0.0)
    for b, members in enumerate(buckets):
        if g[b] != 0:
            out[members] = w[members] / g[b] * eff[b]
    return out


def numpy_residual(r, B, w, active):
    ok = active & np.isfinite(r) & np.isfinite(B).all(axis=1) & np.isfinite(w) & (w > 0)
    Ba, ra, wa = B[ok], r[ok], w[ok]
    f = np.linalg.solve(Ba.T @ (wa[:, None] * Ba), Ba.T @ (wa * ra))
    out = r.copy()
    out[ok] = ra - Ba @ f
    return np.where(np.isfinite(out), out, 0.0)


def numpy_betasplit(filled, r, B, w, active):
    Ba, wa, ra = B[active], w[active], r[active]
    fr = np.linalg.solve(Ba.T @ (wa[:, None] * Ba), Ba.T @ (wa * ra))
    ifr = np.zeros_like(B)
    ifr[active] = B[active] * fr
    idio = numpy_residual(r, B, w, active)
    return np.append(filled @ ifr, filled @ idio)


def numpy_tradecost(w, prev, ring, dv_ring, bas, p):
    change = np.abs(w - prev)
    vol = ring.std(axis=0)
    adv = dv_ring.mean(axis=0)
    with np.errstate(divide="ignore", invalid="ignore"):
        impact = np.where((adv > 0) & (vol > 0),
                          p["ic"] * vol * (p["book"] * change / adv ** p["ie"]) * change, 0.0)
    spread = p["sc"] * bas * p["st"] * change * p["tr"]
    slip = p["sl"] * vol * change
    fee = p["tr"] * p["ft"] * change + (1 - p["tr"]) * p["fm"] * change
    return impact + spread + slip + fee


def numpy_voltenor(w, prev, u, r, d, c, mc, m, f):
    a = u > 0.5
    w, prev, r, d, c, mc, m = (x[a] for x in (w, prev, r, d, c, mc, m))
    return (np.sum(w * r) + np.sum(-w * d * mc) - np.sum(np.abs(w - prev) * c)
            - np.sum(np.abs(w * d * m)) * f)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=2000)
    ap.add_argument("--k", type=int, default=10)
    ap.add_argument("--lookback", type=int, default=4032)
    ap.add_argument("--repeat", type=int, default=30)
    args = ap.parse_args()
    n, k, rep = args.n, args.k, args.repeat
    rng = np.random.default_rng(7)
    w = rng.normal(size=n)
    prev = w + rng.normal(scale=0.1, size=n)
    r = rng.normal(scale=0.01, size=n)
    liq = rng.lognormal(size=n)
    u = (rng.random(n) < 0.9).astype(np.float64)
    active = u > 0.5
    target = make_bucket_target_gross(0.6, tail_shape="exponential")
    B = rng.normal(size=(n, k))
    fm = SimpleNamespace(get_loading_matrix_at=lambda t: B, column_labels=None, k=k - 1)
    rows = []

    def add(name, ours, theirs):
        t_ours = best_of(ours, rep)
        t_np = best_of(theirs, rep)
        rows.append((name, t_ours * 1e6, t_np * 1e6, t_ours / t_np))

    add("gross kernel (compute_liquidity_weighted_gross_return)",
        lambda: compute_liquidity_weighted_gross_return(w, r, liq, target, active_mask=active),
        lambda: np.nansum(numpy_bucket_weights(w, liq, target, active) * r))

    gross_era = SimpleNamespace(pnl_engines=[SimpleNamespace(
        registered_name="liquidity_weighted_pnl_gross", params={})], cost_engines=[], booksize=1.0)
    gross = PNL_ENGINE_REGISTRY["liquidity_weighted_pnl_gross"]
    add("liquidity_weighted_pnl_gross tick",
        lambda: gross.compute_tick(w, r, None, {"dollar_volume": liq}, u, gross_era, None, {}),
        lambda: np.nansum(numpy_bucket_weights(w, liq, target, active) * r))

    idio_era = SimpleNamespace(pnl_engines=[SimpleNamespace(
        registered_name="liquidity_weighted_pnl_idio", params={})], cost_engines=[], booksize=1.0)
    idio = PNL_ENGINE_REGISTRY["liquidity_weighted_pnl_idio"]
    ones = np.ones(n)
    add(f"liquidity_weighted_pnl_idio tick (K={k})",
        lambda: idio.compute_tick(w, r, None, {"dollar_volume": liq}, u, idio_era, fm, {}),
        lambda: np.nansum(numpy_bucket_weights(w, liq, target, active)
                          * numpy_residual(r, B, ones, active)))

    beta = PNL_ENGINE_REGISTRY["betasplit"]
    add(f"betasplit tick (K={k})",
        lambda: beta.compute_tick(w, r, None, None, u, None, fm, {}),
        lambda: numpy_betasplit(w, r, B, ones, active))

    lb = args.lookback
    cost = COST_ENGINE_REGISTRY["dealfriction"]
    cost_era = SimpleNamespace(pnl_engines=[], booksize=1e6, cost_engines=[SimpleNamespace(
        registered_name="dealfriction",
        params={"volatility_lookback": lb, "adv_lookback": lb}, breakdown=False)])
    state = cost.get_empty_state()
    zero = np.zeros(n)
    aux = {"dollar_volume": rng.uniform(1e5, 1e6, n), "bid_ask_spread": rng.uniform(0, 0.01, n)}
    for _ in range(lb):
        cost.compute_tick(zero, zero, rng.normal(scale=0.01, size=n), None, aux, cost_era, state)
    params = dict(ic=0.5, ie=2.0, sc=0.5, st=0.5, sl=0.5, tr=1.0, ft=0.00025, fm=0.0, book=1e6)
    ring, dv_ring = state["returns_buf"], state["dv_buf"]

    def our_cost():
        # The rings advance on every call; the window statistics cost the same.
        cost.compute_tick(w, prev, r, None, aux, cost_era, state)

    add(f"dealfriction tick (lookback {lb}, every instrument traded)",
        our_cost, lambda: numpy_tradecost(w, prev, ring, dv_ring, aux["bid_ask_spread"], params))

    volt = PNL_ENGINE_REGISTRY["derive_voltenor"]
    volt_era = SimpleNamespace(pnl_engines=[SimpleNamespace(
        registered_name="derive_voltenor",
        params={"hedge_venue": "hyperliquid", "hedge_mode": "every_bar",
                "option_venue": "derive", "perp_fee_rate": 0.001})], cost_engines=[], booksize=1.0)
    vliq = {"derive_option_net_delta": rng.normal(size=n),
            "derive_option_total_execution_cost": rng.uniform(0, 0.1, n),
            "hyperliquid_perp_mark_change": rng.normal(size=n),
            "hyperliquid_perp_mark": rng.uniform(10, 100, n)}
    vstate = {"previous_weights": prev}
    add("derive_voltenor tick",
        lambda: volt.compute_tick(w, r, None, vliq, u, volt_era, None, vstate),
        lambda: numpy_voltenor(w, prev, u, r, *vliq.values(), 0.001))

    print(f"N = {n}, best of {rep}")
    print(f"| tick | ours (us) | numpy (us) | ratio |\n|---|---:|---:|---:|")
    for name, a, b, ratio in rows:
        print(f"| {name} | {a:,.1f} | {b:,.1f} | {ratio:.2f}x |")


if __name__ == "__main__":
    main()
