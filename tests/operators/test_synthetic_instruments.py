"""Synthetic-instrument operators: valid columns, pair and basket selection,
the rolling correlation history and its state, against numpy."""

import numpy as np
import pytest

from brindlecap.functions.rotations import _kernels_17, _kernels_20, _kernels_53
from brindlecap.functions.rotations._kernels_59 import MAX_CORR_WINDOW
from brindlecap.functions.rotations.virtualization import base as vbase

NAIVE = _kernels_53.virtualization_naive_pairs_nc2_24511a
PAIRS = _kernels_17.virtualization_pairs_spread_correlation_2e26e9
BASKET = _kernels_20.virtualization_top_k_correlated_basket_92681c


def _masks(n, *missing_sets):
    out = []
    for miss in missing_sets:
        m = np.zeros(n, bool)
        m[list(miss)] = True
        out.append(m)
    return out


def _refresh(op, space, values=None, n=None, masks=None, combined=None):
    n = len(space) if n is None else n
    masks = _masks(n, (), ()) if masks is None else masks
    combined = np.zeros(n, bool) if combined is None else combined
    return op._refresh_active_structures(np.asarray(space, float), [np.asarray(values if values is not None else space, float)],
                                         masks, combined, n)


def test_naive_pairs_over_valid_columns():
    op = NAIVE(max_structures=3, transformation_expression="identity", N_alloc=6)
    values = np.array([10.0, 1.0, 4.0, 7.0, 8.0, 2.0])
    # Column 1 missing in the space input, 3 in the structure input, 4 in the combined mask.
    combined = np.zeros(6, bool)
    combined[4] = True
    s = _refresh(op, np.zeros(6), values, masks=_masks(6, {1}, {3}), combined=combined)
    assert [x.key for x in s] == [(0, 2), (0, 5), (2, 5)]
    assert s[0].legs == ((0, 1.0), (2, -1.0)) and s[0].value == 6.0 and s[0].metadata == {"key": (0, 2)}
    op._structure_N_limit = 2
    assert [x.key for x in _refresh(op, np.zeros(6), values)] == [(0, 1)]
    op._structure_N_limit = None
    with pytest.raises(ValueError, match=r"^virtualization_naive_pairs_nc2_24511a: active pair count K=6 exceeds max_structures=3$"):
        _refresh(op, np.zeros(4))
    assert _refresh(op, np.zeros(1)) == []
    with pytest.raises(ValueError, match="^virtualization_naive_pairs_nc2_24511a unmap_policy must be proportional$"):
        NAIVE(max_structures=3, transformation_expression="identity", unmap_policy="equal")


def _corr(a, b):
    ok = np.isfinite(a) & np.isfinite(b)
    if ok.sum() < 2:
        return np.nan
    x, y = a[ok] - a[ok].mean(), b[ok] - b[ok].mean()
    d = np.sqrt((x * x).sum() * (y * y).sum())
    return np.nan if d == 0 else (x * y).sum() / d


def test_pair_correlation_matches_numpy_with_missing_rows():
    rng = np.random.default_rng(4)
    w = rng.normal(size=(9, 5))
    w[rng.random((9, 5)) < 0.2] = np.nan
    w[0, 1] = np.inf
    for l in range(5):
        for r in range(5):
            got, want = _kernels_17._pair_correlation(w, l, r), _corr(w[:, l], w[:, r])
            assert (np.isnan(got) and np.isnan(want)) or abs(got - want) < 1e-12
    const = np.ones((4, 2))
    const[:, 1] = [1.0, 2.0, 3.0, 4.0]
    assert np.isnan(_kernels_17._pair_correlation(const, 0, 1))


@pytest.mark.parametrize("cls,extra", [(PAIRS, {}), (BASKET, {"K": 1})])
def test_correlation_history_ring_window_and_growth(cls, extra):
    op = cls(max_structures=10, transformation_expression="identity", corr_window=3, N_alloc=2, **extra)
    rows = [np.array([1.0, 2.0]), np.array([3.0, 4.0]), np.array([5.0, 6.0]), np.array([7.0, 8.0])]
    for i, r in enumerate(rows[:2]):
        assert _refresh(op, r) == [] and op._call_child_on_empty is False
        assert op._history_window().shape == (i + 1, 2)
    _refresh(op, rows[2])
    assert op._call_child_on_empty is True
    _refresh(op, rows[3])
    np.testing.assert_array_equal(op._history_window(), np.array(rows[1:]))
    assert (op._history_pos, op._history_count) == (1, 3)
    # A wider row widens the history with NaN; a masked column is stored NaN.
    _refresh(op, np.array([9.0, 10.0, 11.0]), masks=_masks(3, {0}, ()))
    w = op._history_window()
    assert w.shape == (3, 3) and np.isnan(w[:2, 2]).all() and np.isnan(w[2, 0]) and w[2, 2] == 11.0
    assert op.resize(5) is True and op._corr_history.shape == (3, 5)
    assert op.min_periods == 3
    with pytest.raises(AttributeError):
        op.min_periods = 4


@pytest.mark.parametrize("cls,extra", [(PAIRS, {}), (BASKET, {"K": 1})])
def test_history_state_round_trip_and_checked_restore(cls, extra):
    name = cls.__name__
    op = cls(max_structures=10, transformation_expression="identity", corr_window=3, N_alloc=2, **extra)
    for r in np.arange(8.0).reshape(4, 2):
        _refresh(op, r)
    state = op.get_state()
    fresh = cls(max_structures=10, transformation_expression="identity", corr_window=3, N_alloc=5, **extra)
    fresh.set_state(state)
    np.testing.assert_array_equal(fresh._corr_history, op._corr_history)
    assert (fresh._history_count, fresh._history_pos) == (3, 1)
    state["corr_history"][0, 0] = -1.0
    assert fresh._corr_history[0, 0] != -1.0
    cases = [
        ({"history_count": 4}, "history_count must be between 0 and corr_window"),
        ({"history_pos": 3}, "history_pos must be within corr_window"),
        ({"corr_history": None}, "corr_history is required"),
        ({"corr_history": [1.0, 2.0]}, "corr_history must expose shape"),
        ({"corr_history": np.zeros(3)}, "corr_history must be 2D"),
        ({"corr_history": np.zeros((2, 2))}, "corr_history rows must equal corr_window"),
        ({"corr_history": np.array([["a", "b"]] * 3)}, "corr_history must be numeric"),
        ({"corr_history": np.full((3, 2), np.inf)}, "corr_history must not contain infinity"),
        ({"corr_history": None, "history_count": -1}, "history_count must be between 0 and corr_window"),
    ]
    before = fresh.get_state()
    for change, message in cases:
        with pytest.raises(ValueError, match=f"^{name} {message}$"):
            fresh.set_state(dict(state, **change))
        np.testing.assert_array_equal(fresh._corr_history, before["corr_history"])
    with pytest.raises(ValueError, match=f"^{name} corr_history is required$"):
        fresh.set_state({})


def test_allocation_limit(monkeypatch):
    monkeypatch.setattr(vbase, "MAX_VIRTUAL_STRUCTURES", 12)
    _kernels_17._validate_history_allocation_size(3, 4)
    _kernels_17._validate_history_allocation_size(12, 0)
    with pytest.raises(ValueError, match="^virtualization_pairs_spread_correlation_2e26e9 rolling history allocation exceeds the virtualization limit$"):
        _kernels_17._validate_history_allocation_size(3, 5)
    with pytest.raises(ValueError, match="rolling history allocation"):
        PAIRS(max_structures=1, transformation_expression="x", corr_window=3, N_alloc=5)


@pytest.mark.parametrize("kwargs,message", [
    ({"unmap_policy": "equal", "corr_window": 1}, "unmap_policy must be proportional"),
    ({"corr_window": 1}, "corr_window must be > 1"),
    ({"corr_window": 60.0}, "corr_window must be > 1"),
    ({"corr_window": True}, "corr_window must be > 1"),
    ({"corr_window": MAX_CORR_WINDOW + 1}, f"corr_window must be <= {MAX_CORR_WINDOW}"),
    ({"correlation_threshold": 1.01}, "correlation_threshold must be finite and between 0.0 and 1.0"),
    ({"correlation_threshold": float("nan")}, "correlation_threshold must be finite and between 0.0 and 1.0"),
])
def test_pair_spread_constructor_refusals(kwargs, message):
    with pytest.raises(ValueError, match=f"^virtualization_pairs_spread_correlation_2e26e9 {message}$"):
        PAIRS(max_structures=3, transformation_expression="x", **kwargs)


def test_pair_spread_defaults():
    op = PAIRS(max_structures=3, transformation_expression="x", correlation_threshold=1)
    assert op.corr_window == 60 and op.correlation_threshold == 1.0 and op._corr_history.shape == (60, 0)
    assert PAIRS(max_structures=3, transformation_expression="x", corr_window=MAX_CORR_WINDOW).corr_window == MAX_CORR_WINDOW


def _filled(op, history, values):
    for row in history[:-1]:
        _refresh(op, row)
    return _refresh(op, history[-1], values)


def test_pair_spread_selects_hedged_spreads_against_numpy():
    rng = np.random.default_rng(7)
    base = rng.normal(size=6)
    h = np.column_stack([base, 2 * base + 0.1 * rng.normal(size=6), -base + 0.1 * rng.normal(size=6),
                         rng.normal(size=6)])
    h[2, 1] = np.nan  # a missing value in the window does not flip the hedge
    op = PAIRS(max_structures=10, transformation_expression="x", corr_window=6, correlation_threshold=0.5, N_alloc=4)
    values = np.array([1.0, 2.0, 4.0, 8.0])
    got = _filled(op, h, values)
    want = []
    for l in range(4):
        for r in range(l + 1, 4):
            c = _corr(h[:, l], h[:, r])
            if np.isfinite(c) and abs(c) >= 0.5:
                want.append(((l, r), c))
    assert [s.key for s in got] == [k for k, _ in want]
    # Column 1 has a missing value in the window and correlates positively
    # with column 0: the spread still shorts it.
    assert got[0].key == (0, 1) and got[0].legs[1] == (1, -1.0)
    for s, (_, c) in zip(got, want):
        sign = -1.0 if c >= 0 else 1.0
        assert s.legs == ((s.key[0], 1.0), (s.key[1], sign))
        assert s.value == values[s.key[0]] + sign * values[s.key[1]]
        assert set(s.metadata) == {"key", "score", "corr"} and s.metadata["score"] == abs(s.metadata["corr"])
        assert abs(s.metadata["corr"] - c) < 1e-12


def test_pair_spread_ranking_and_slot_preference():
    rng = np.random.default_rng(5)
    h = rng.normal(size=(6, 5))
    ranked = sorted(((abs(_corr(h[:, l], h[:, r])), (l, r)) for l in range(5) for r in range(l + 1, 5)),
                    key=lambda t: -t[0])
    keys = [k for _, k in ranked]

    def make(slots):
        op = PAIRS(max_structures=3, transformation_expression="x", corr_window=6, correlation_threshold=0.0, N_alloc=5)
        op.slot_by_key = dict.fromkeys(slots, 0)
        return op

    # Over capacity: by descending score.
    assert [s.key for s in _filled(make([]), h, np.zeros(5))] == keys[:3]
    # Held keys A, B, C with the ranking D, A, E, B, ...: only A (D and E are
    # new with no free slot, B lies beyond the first three candidates).
    got = _filled(make([keys[1], keys[3], keys[-1]]), h, np.zeros(5))
    assert [s.key for s in got] == [keys[1]]


def test_candidate_scan_bound_is_checked_before_the_row_is_stored(monkeypatch):
    monkeypatch.setattr(_kernels_17, "MAX_CORRELATION_CANDIDATE_SCANS", 10)
    _kernels_17._validate_candidate_scan_size(5)
    with pytest.raises(ValueError, match=r"^virtualization_pairs_spread_correlation_2e26e9 candidate correlation scan count 15 exceeds virtualization limit 10$"):
        _kernels_17._validate_candidate_scan_size(6)
    op = PAIRS(max_structures=20, transformation_expression="x", corr_window=2, N_alloc=6)
    _refresh(op, np.arange(6.0))  # warm-up row: no check
    with pytest.raises(ValueError, match="scan count 15"):
        _refresh(op, np.arange(6.0))
    assert op._history_count == 1
    monkeypatch.setattr(_kernels_20, "MAX_CORRELATION_CANDIDATE_SCANS", 20)
    _kernels_20._validate_candidate_scan_size(5)
    with pytest.raises(ValueError, match=r"^virtualization_top_k_correlated_basket_92681c candidate correlation scan count 30 exceeds virtualization limit 20$"):
        _kernels_20._validate_candidate_scan_size(6)


@pytest.mark.parametrize("module, count, scans", [
    (_kernels_17, 2**32, 2**32 * (2**32 - 1) // 2),
    (_kernels_17, -2**63, (-2**63) * (-2**63 - 1) // 2),
    (_kernels_17, 2**100, 2**100 * (2**100 - 1) // 2),
    (_kernels_20, 2**32, 2**32 * (2**32 - 1)),
    (_kernels_20, -2**63, (-2**63) * (-2**63 - 1)),
    (_kernels_20, 2**100, 2**100 * (2**100 - 1)),
], ids=["pairs-2**32", "pairs-min64", "pairs-2**100", "basket-2**32", "basket-min64", "basket-2**100"])
def test_candidate_scan_count_of_any_integer_is_counted_exactly(module, count, scans):
    name = PAIRS.__name__ if module is _kernels_17 else BASKET.__name__
    limit = module.MAX_CORRELATION_CANDIDATE_SCANS
    with pytest.raises(ValueError, match=rf"^{name} candidate correlation scan count {scans} "
                                         rf"exceeds virtualization limit {limit}$"):
        module._validate_candidate_scan_size(count)
    for small in (-1, 0, 1):  # 2, 0 and 0 scans, within the limit
        module._validate_candidate_scan_size(small)


def test_column_fingerprint():
    w = np.array([[np.nan, 1.0], [2.0, np.nan], [4.0, np.nan]])
    assert PAIRS._column_fingerprint(w, 0) == (2, 2.0, 3.0, 4.0, 20.0)
    assert PAIRS._column_fingerprint(np.full((3, 1), np.nan), 0) == (0, 0.0, 0.0, 0.0, 0.0)


def test_kernels_read_a_read_only_window_as_it_lies():
    rng = np.random.default_rng(4)
    w = rng.standard_normal((6, 3))
    w[1, 0] = np.nan
    ro = w.copy()
    ro.flags.writeable = False
    assert _kernels_17._pair_correlation(ro, 0, 1) == _kernels_17._pair_correlation(w, 0, 1)
    assert PAIRS._column_fingerprint(ro, 2) == PAIRS._column_fingerprint(w, 2)
    assert not ro.flags.writeable and np.array_equal(ro, w, equal_nan=True)


def test_basket_example_with_ties_and_shared_keys():
    # corr(0,1) = 0.9, corr(0,2) = -0.9, corr(1,2) = -0.8 are not needed
    # exactly: equal |corr| ties break by the lower peer column.
    h = np.array([[1.0, 1.0, -1.0], [2.0, 2.0, -2.0], [3.0, 3.0, -3.0], [4.0, 4.0, -4.0]])
    op = BASKET(max_structures=10, transformation_expression="x", corr_window=4, K=1, N_alloc=3)
    values = np.array([5.0, 3.0, 2.0])
    got = _filled(op, h, values)
    assert [s.key for s in got] == [(0, 1), (0, 1), (0, 2)]
    assert got[0].legs == ((0, 1.0), (1, -1.0)) and got[0].value == 2.0
    assert got[1].legs == ((1, 1.0), (0, -1.0))
    assert got[2].legs == ((2, 1.0), (0, 1.0)) and got[2].value == 7.0
    assert list(got[0].metadata) == ["key", "center", "peers", "scores", "legs"]
    assert got[0].metadata["scores"] == (1.0,)


def test_basket_weights_against_numpy():
    rng = np.random.default_rng(11)
    h = rng.normal(size=(8, 5))
    op = BASKET(max_structures=50, transformation_expression="x", corr_window=8, K=2, N_alloc=5)
    values = rng.normal(size=5)
    got = _filled(op, h, values)
    assert [s.metadata["center"] for s in got] == list(range(5))
    for s in got:
        c = s.metadata["center"]
        corrs = sorted(((abs(_corr(h[:, c], h[:, p])), p, _corr(h[:, c], h[:, p])) for p in range(5) if p != c),
                       key=lambda t: (-t[0], t[1]))[:2]
        denom = sum(t[0] for t in corrs)
        want_legs = [(c, 1.0)] + [(p, -cr / denom) for _, p, cr in corrs]
        assert [l[0] for l in s.legs] == [l[0] for l in want_legs]
        np.testing.assert_allclose([l[1] for l in s.legs], [l[1] for l in want_legs], rtol=1e-12)
        assert abs(sum(abs(l[1]) for l in s.legs[1:]) - 1.0) < 1e-12
        np.testing.assert_allclose(s.value, sum(w * values[p] for p, w in want_legs), rtol=1e-12)


@pytest.mark.parametrize("kwargs,message", [
    ({"K": 0}, "K must be a positive integer"),
    ({"K": 2.0}, "K must be a positive integer"),
    ({"corr_window": 1}, "corr_window must be > 1"),
    ({"max_structures": 5, "N_alloc": 10}, "max_structures must be >= N_alloc"),
])
def test_basket_constructor_refusals(kwargs, message):
    args = dict(max_structures=10, transformation_expression="x")
    args.update(kwargs)
    with pytest.raises(ValueError, match=f"^virtualization_top_k_correlated_basket_92681c {message}$"):
        BASKET(**args)
    assert BASKET(max_structures=3, transformation_expression="x", K=True, unmap_policy="any").K == 1


# ---------------------------------------------------------------- straddles

from types import SimpleNamespace  # noqa: E402

from brindlecap.functions.rotations import _kernels_52  # noqa: E402

STRADDLE = _kernels_52.virtualization_derive_short_dated_straddle_4ba1b2


def _record(call, put, mid=2.5, **extra):
    rec = {"call_symbol": call, "put_symbol": put, "underlying": "BTC", "tenor_days": 3, "strike": 100.0,
           "mid": mid, "total_execution_cost": 0.1, "net_delta": 0.05}
    rec.update(extra)
    return rec


@pytest.fixture
def builder(monkeypatch):
    calls = []
    result = []

    def fake(rows, **kw):
        calls.append((rows, kw))
        return list(result)

    monkeypatch.setattr(_kernels_52, "build_short_dated_straddles", fake)
    return SimpleNamespace(calls=calls, result=result)


def _straddle_refresh(op, n=4, masks=None, combined=None):
    masks = _masks(n, ()) if masks is None else masks
    combined = np.zeros(n, bool) if combined is None else combined
    return op._refresh_active_structures(None, None, masks, combined, n)


ROWS = [{"symbol": "C1"}, {"symbol": "P1"}, {"symbol": 7}, {"symbol": "C1"}, {"symbol": "X"}]


def test_straddle_builds_structures_from_the_builder(builder):
    op = STRADDLE(N_alloc=5)
    assert op._engine_only is True and op.arity == 1 and op.max_structures == 1000000
    op._current_parent_context = SimpleNamespace(derive_option_top_of_book_rows=ROWS, as_of="t0",
                                                 derive_option_min_tenor_days=2.9, derive_option_venue=5)
    builder.result += [_record("C1", "P1"), _record("7", "P1", mid="4")]
    got = _straddle_refresh(op, n=5)
    assert builder.calls[0][1] == {"as_of": "t0", "underlyings": ("BTC", "ETH"), "min_tenor_days": 2,
                                   "max_tenor_days": 7, "venue": "5"}
    # The later row of a repeated symbol is the leg; symbols match by text.
    assert [s.legs for s in got] == [((3, 0.5), (1, 0.5)), ((2, 0.5), (1, 0.5))]
    assert got[0].key == ("BTC", 3, 100.0) and got[1].value == 4.0
    assert list(got[0].metadata) == ["key", "call_column", "put_column", "call_symbol", "put_symbol", "underlying",
                                     "tenor_days", "strike", "total_execution_cost", "net_delta"]
    # A masked leg drops the straddle without reading the rest of its record.
    builder.result[:] = [{"call_symbol": "C1", "put_symbol": "P1"}]
    assert _straddle_refresh(op, n=5, masks=_masks(5, {1})) == []


@pytest.mark.parametrize("context,result,n,message", [
    (None, [], 4, "missing_derive_option_top_of_book_rows"),
    (SimpleNamespace(derive_option_top_of_book_rows=ROWS), [], 4, "missing_derive_option_as_of"),
    (SimpleNamespace(derive_option_top_of_book_rows=ROWS, as_of=1), [_record("C9", "P1")], 4, "missing_straddle_leg_column"),
    (SimpleNamespace(derive_option_top_of_book_rows=ROWS, as_of=1), [_record("C1", "P1")], 3, "straddle_leg_column_axis_mismatch"),
])
def test_straddle_failures_are_bare_codes(builder, context, result, n, message):
    op = STRADDLE()
    op._current_parent_context = context
    builder.result += result
    with pytest.raises(ValueError, match=f"^{message}$"):
        _straddle_refresh(op, n=n)
    if message.startswith("missing_derive"):
        assert builder.calls == []
