"""Metadata flattening, synthetic pools and pool snapshots."""
import math

import numpy as np
import pytest

from brindlecap.functions import sievetrial as st

from .conftest import make_pool


# ----------------------------------------------------------------- flattening

def test_flatten_order_and_sharing():
    lst = [1]
    out = st.flatten_signal_metadata({"sharpe": 1.2, "turnover": 0.3},
                                     {"turnover": 0.4, "sharpe": 0.8},
                                     {"signal_category": lst})
    assert list(out) == ["is_sharpe", "is_turnover", "os_turnover", "os_sharpe", "signal_category"]
    assert out["signal_category"] is lst
    assert st.flatten_signal_metadata({}, {}, {}) == {}
    md = {"b": 1, "a": 2}
    flat = st.flatten_signal_metadata({}, {}, md)
    assert flat == md and list(flat) == ["b", "a"] and flat is not md
    assert st.flatten_signal_metadata({5: 1}, {5: 2}, {}) == {"is_5": 1, "os_5": 2}
    assert set(st.flatten_signal_metadata({"sharpe": 1}, {"sharpe": 2}, {"sharpe": 3})) == {
        "is_sharpe", "os_sharpe", "sharpe"}


def test_flatten_errors():
    with pytest.raises(ValueError) as err:
        st.flatten_signal_metadata({"sharpe": 1}, {"sharpe": 1, "turnover": 2}, {"is_sharpe": 0})
    assert str(err.value) == (
        "is_stats and os_stats must have the same key sets. is_stats keys: ['sharpe'], "
        "os_stats keys: ['sharpe', 'turnover']. Key mismatch detected.")
    with pytest.raises(ValueError) as err:
        st.flatten_signal_metadata({"sharpe": 1}, {"sharpe": 2}, {"is_sharpe": 3})
    assert str(err.value) == (
        "Key collision detected: 'is_sharpe' in metadata collides with prefixed key in result")
    with pytest.raises(AttributeError):
        st.flatten_signal_metadata({"a": 1}, {"a": 2}, None)


# ----------------------------------------------------------------- synthetic pools

def cfg(**kw):
    kw.setdefault("T", 4)
    kw.setdefault("N_alloc", 3)
    return st.FiltrationEvaluationConfig(**kw)


def test_metadata_branch_copies_and_keeps():
    mock = {"b": {"x": 1, "l": [1]}, "a": {"x": 2}}
    c = cfg(mock_signals=mock, mode="real")
    pool = st._generate_synthetic_signals(c)
    assert list(pool) == ["b", "a"] and pool["b"].pnl is None
    assert pool["b"].weights.shape == (4, 3) and pool["b"].weights.dtype == np.float64
    pool["b"].metadata["x"] = 99
    assert mock["b"]["x"] == 1 and pool["b"].metadata["l"] is mock["b"]["l"]
    assert st._pool_keeper[-1] is pool
    empty = st._generate_synthetic_signals(cfg(signal_metadata={}, mode="real"))
    assert empty == {} and st._pool_keeper[-1] is empty


def test_real_mode_refuses_synthetic_metadata():
    before = len(st._pool_keeper)
    with pytest.raises(ValueError) as err:
        st._generate_synthetic_signals(cfg(mode="real"))
    assert str(err.value) == ("signal_metadata is required after real-mode ingestion; synthetic "
                              "signal metadata is not allowed in mode='real'.")
    assert len(st._pool_keeper) == before


def test_synthetic_branch_values():
    pool = st._generate_synthetic_signals(cfg(N_signals=10, seed=7))
    assert list(pool) == [f"synth_{i:04d}" for i in range(10)]
    fams = {"numerical", "latitudinal", "longitudinal", "collection", "comparison", "event"}
    for sig in pool.values():
        md = sig.metadata
        assert list(md) == ["is_sharpe", "os_sharpe", "is_returns", "os_returns", "is_turnover",
                            "os_turnover", "rotation_families_used", "expression_complexity",
                            "submission_date", "is_active", "signal_category"]
        used = md["rotation_families_used"]
        assert 1 <= len(used) <= 3 and len(set(used)) == len(used) and set(used) <= fams
        assert type(md["expression_complexity"]) is int and 1 <= md["expression_complexity"] <= 20
        assert 1.7e9 <= md["submission_date"] < 1.71e9
        assert type(md["is_active"]) is bool and md["is_turnover"] >= 0
        assert md["signal_category"] in {"momentum", "value", "volatility", "quality"}
        assert all(type(md[k]) is float for k in ("is_sharpe", "os_returns", "submission_date"))
    assert st._generate_synthetic_signals(cfg(N_signals=0)) == {}


def test_synthetic_draw_order_matches_numpy():
    c = cfg(N_signals=2, seed=3)
    pool = st._generate_synthetic_signals(c, np.random.default_rng(3))
    rng = np.random.default_rng(3)
    k = rng.integers(1, 4)
    w = rng.standard_normal((4, 3))
    sharpe = rng.standard_normal()
    assert np.array_equal(pool["synth_0000"].weights, w)
    assert pool["synth_0000"].metadata["is_sharpe"] == sharpe
    assert len(pool["synth_0000"].metadata["rotation_families_used"]) == k


def test_same_seed_same_pool_and_eleven_thousand_ids():
    a = st._generate_synthetic_signals(cfg(N_signals=5, seed=11))
    b = st._generate_synthetic_signals(cfg(N_signals=5, seed=11), np.random.default_rng(11))
    assert list(a) == list(b)
    for k in a:
        assert a[k].metadata == b[k].metadata and np.array_equal(a[k].weights, b[k].weights)
    big = st._generate_synthetic_signals(cfg(N_signals=10001, T=1, N_alloc=1))
    assert list(big)[-1] == "synth_10000"


def test_pool_keeper_is_bounded_outside_a_run():
    # Generators and checks called directly (no pipeline run to empty the
    # keeper) must not keep every pool for the life of the process.
    st._pool_keeper.clear()
    c = cfg(N_signals=1, T=1, N_alloc=1)
    for _ in range(st._POOL_KEEPER_LIMIT + 40):
        last = st._generate_synthetic_signals(c)
    assert len(st._pool_keeper) == st._POOL_KEEPER_LIMIT and st._pool_keeper[-1] is last


# ----------------------------------------------------------------- snapshots

def snap_pool():
    return make_pool({"a": {"l": [1], "x": math.nan}, "b": {"y": 2}})


@pytest.mark.parametrize("change, same", [
    (lambda p: None, True),
    (lambda p: p.__setitem__("c", p["a"]), False),
    (lambda p: p.pop("b"), False),
    (lambda p: p["a"].weights.__setitem__((0, 0), 5.0), False),
    (lambda p: setattr(p["a"], "weights", p["a"].weights.astype(np.float32)), True),
    (lambda p: setattr(p["a"], "weights", np.zeros((3, 3))), False),
    (lambda p: setattr(p["a"], "pnl", np.zeros(2)), False),
    (lambda p: p["a"].metadata["l"].append(2), False),
    (lambda p: p["b"].metadata.pop("y"), False),
    (lambda p: p["b"].metadata.__setitem__("z", 1), False),
])
def test_snapshot_detects_changes(change, same):
    pool = snap_pool()
    snap = st._snapshot_signal_pool(pool)
    change(pool)
    assert st._pool_matches_snapshot(pool, snap) is same


def test_snapshot_nan_positions_and_pnl():
    pool = snap_pool()
    pool["a"].weights[0, 0] = math.nan
    pool["a"].pnl = np.array([1.0, math.nan])
    snap = st._snapshot_signal_pool(pool)
    assert st._pool_matches_snapshot(pool, snap)
    pool["a"].weights[0, 0] = 0.0
    pool["a"].weights[0, 1] = math.nan
    assert not st._pool_matches_snapshot(pool, snap)
    pool = snap_pool()
    pool["a"].pnl = np.zeros(2)
    snap = st._snapshot_signal_pool(pool)
    pool["a"].pnl = None
    assert not st._pool_matches_snapshot(pool, snap)
    assert st._pool_matches_snapshot({}, st._snapshot_signal_pool({}))


def test_snapshot_keeps_objects_without_copy_by_reference():
    class Plain:
        def __init__(self):
            self.v = 1

        def __eq__(self, other):
            return self is other

    pool = {"a": st.UsefulSignal(weights=np.zeros(1), pnl=Plain(), metadata={})}
    snap = st._snapshot_signal_pool(pool)
    assert snap["a"]["pnl"] is pool["a"].pnl
