"""Reductions: rolling statistics, weights and the combined row, checked
against independent numpy recomputations over explicit windows."""

import numpy as np
import pytest

from brindlecap.functions.reductions import _kernels_35, _kernels_54, _kernels_55, _kernels_56, _kernels_57
from brindlecap.functions.reductions.base import ReductionBase, ReductionError
from brindlecap.functions.reductions.windowagg import RollingStatBase

VOL = _kernels_54.statistical_volatility_f7e034
SHARPE = _kernels_55.statistical_sharpe_2e4daa
TURN = _kernels_56.statistical_turnover_56582e
QUALITY = _kernels_35.statistical_quality_ff249d
UNIFORM = _kernels_57.weighting_uniform_97b611


def _normalise(stats, invert):
    raw = np.array([0.0 if (not np.isfinite(s) or s == 0.0) else (1.0 / s if invert else s) for s in stats])
    total = raw.sum()
    if total == 0.0 or not np.isfinite(total):
        return np.full(len(stats), 1.0 / len(stats))
    return raw / total


def _window_stat(kind, window_pnl, f_now, f_prev, row_count):
    if kind == "turnover":
        if row_count <= 1:
            return np.zeros(f_now.shape[0])
        return np.abs(f_now - f_prev).sum(axis=1)
    out = []
    for x in window_pnl:
        n = len(x)
        var = x.var(ddof=1) if n > 1 else x.var()
        if kind == "vol":
            out.append(np.nan if not np.all(np.isfinite(x)) else (0.0 if var <= 0 else np.sqrt(var)))
        else:
            sd = np.sqrt(var) if var > 0 else 0.0
            out.append(0.0 if not np.all(np.isfinite(x)) or sd == 0 else x.mean() / sd)
    return np.array(out)


def _combine(w, f):
    return w @ np.where(np.isfinite(f), f, 0.0)


@pytest.mark.parametrize("cls,kind", [(VOL, "vol"), (SHARPE, "sharpe"), (TURN, "turnover")])
@pytest.mark.parametrize("invert", [True, False])
@pytest.mark.parametrize("window", [2, 3, 7])
def test_rolling_stat_reductions_match_numpy_over_explicit_windows(cls, kind, invert, window):
    rng = np.random.default_rng(window + 10 * invert)
    A, N, T = 4, 5, 25
    pnl = rng.normal(0.1, 1.0, (T, A))
    F = rng.normal(size=(T, A, N))
    F[rng.random((T, A, N)) < 0.1] = np.nan
    r = cls(window, invert, N, A)
    prev_weighted = None
    for t in range(T):
        out = np.empty(N)
        got = r(F[t], out, pnl[t])
        assert got is out
        if t + 1 < window:
            assert np.isnan(out).all()
            continue
        stats = _window_stat(kind, pnl[t + 1 - window:t + 1].T, F[t], prev_weighted
                             if prev_weighted is not None else np.full((A, N), np.nan), t + 1)
        if kind == "turnover":
            prev_weighted = F[t].copy()
        w = _normalise(stats, invert)
        # Running sums against explicit windows: rounding, amplified where
        # signed raw weights nearly cancel in the normalising sum.
        np.testing.assert_allclose(r._weights[:A], w, rtol=1e-7, atol=1e-9)
        np.testing.assert_allclose(out, _combine(w, F[t]), rtol=1e-7, atol=1e-9)
    assert r._head == r._row_count == T


def test_cold_rows_are_nan_and_skip_the_base():
    calls = []

    class Counting(VOL):
        def compute_stat(self, *args):
            calls.append(args[2])
            super().compute_stat(*args)

    r = Counting(3, True, 2, 2)
    out = np.zeros(2)
    for _ in range(2):
        r(np.ones((2, 2)), out, np.array([1.0, 2.0]))
        assert np.isnan(out).all()
    assert calls == []
    r(np.ones((2, 2)), out, np.array([1.0, 3.0]))
    assert calls == [3]
    assert r.min_periods == 3


def test_running_sums_follow_the_window_and_a_nan_leaves_with_it():
    r = VOL(3, True, 2, 2)
    out = np.zeros(2)
    rows = [[1.0, 5.0], [np.nan, 2.0], [3.0, 1.0], [4.0, 0.5], [2.0, 2.5], [7.0, 1.5]]
    for i, p in enumerate(rows):
        r(np.ones((2, 2)), out, np.array(p))
        if i in (1, 2, 3):  # NaN inside signal 0's window
            assert np.isnan(r._running_sum[0])
            assert r._weights[0] == 0.0 or i < 2
    window = np.array(rows[-3:])
    np.testing.assert_allclose(r._running_sum, window.sum(axis=0))
    np.testing.assert_allclose(r._running_sum_sq, (window ** 2).sum(axis=0))
    assert np.isfinite(r._weights[:2]).all() and r._weights[0] > 0


def test_overflowing_squares_raise_no_warning(recwarn):
    r = SHARPE(2, True, 2, 2)
    out = np.zeros(2)
    r(np.ones((2, 2)), out, np.array([1e200, 1.0]))
    r(np.ones((2, 2)), out, np.array([1.0, 2.0]))
    assert not [w for w in recwarn if issubclass(w.category, RuntimeWarning)]
    assert r._weights[0] == 0.0 and r._weights[1] == 1.0


@pytest.mark.parametrize("stats,invert,expected", [
    ([2.0, 4.0], True, [2 / 3, 1 / 3]),
    ([2.0, 4.0], False, [1 / 3, 2 / 3]),
    ([0.0, np.nan, 5.0], True, [0.0, 0.0, 1.0]),
    ([1.0, -1.0], False, [0.5, 0.5]),          # signed sum 0: equal weights
    ([1e-308, 1e-308], True, [0.5, 0.5]),       # sum overflows: equal weights
    ([0.0, np.inf], True, [0.5, 0.5]),
])
def test_weights_from_statistics(stats, invert, expected):
    class Fixed(RollingStatBase):
        _reduction_name = "fixed"

        def compute_stat(self, out, A, *rest):
            out[:A] = stats

    r = Fixed(1, invert, 1, len(stats))
    r.compute_weights(np.zeros((len(stats), 1)), None)
    np.testing.assert_allclose(r._weights[:len(stats)], expected)


def test_window_of_one_is_warm_from_the_first_row():
    r = VOL(1, True, 2, 2)
    out = np.zeros(2)
    r(np.array([[1.0, 2.0], [3.0, 4.0]]), out, np.array([0.5, 0.25]))
    # One value per window: no correction, variance 0, weight 0, equal fallback.
    np.testing.assert_array_equal(r._weights[:2], [0.5, 0.5])
    np.testing.assert_array_equal(out, [2.0, 3.0])


def test_compute_stat_inputs_and_known_values():
    stats = np.zeros(1)
    vol, sharpe, turn = VOL(1, True, 1, 1), SHARPE(1, True, 1, 1), TURN(1, True, 1, 1)
    vol.compute_stat(stats, 1, 3, np.array([-3.0]), np.array([5.0]), None, None, 3)
    assert stats[0] == 1.0
    sharpe.compute_stat(stats, 1, 3, np.array([-3.0]), np.array([5.0]), None, None, 3)
    assert stats[0] == -1.0
    turn.compute_stat(stats, 1, 1, None, None, np.array([[0.25, -0.5, 0.5, 9.0]]),
                      np.array([[0.5, -0.5, 0.0]]), 5)
    assert stats[0] == 0.75
    stats[0] = 7.0
    vol.compute_stat(stats, 0, 3, np.array([1.0]), np.array([1.0]), None, None, 3)
    assert stats[0] == 7.0
    with pytest.raises(ZeroDivisionError):
        vol.compute_stat(stats, 1, 0, np.array([1.0]), np.array([1.0]), None, None, 0)
    with pytest.raises(IndexError):
        vol.compute_stat(np.zeros(1), 2, 3, np.zeros(2), np.zeros(2), None, None, 3)


def test_turnover_first_warm_row_is_equal_weight():
    r = TURN(2, True, 3, 2)
    out = np.zeros(3)
    r(np.ones((2, 3)), out, np.zeros(2))
    r(np.ones((2, 3)), out, np.zeros(2))
    np.testing.assert_array_equal(r._weights[:2], [0.5, 0.5])
    np.testing.assert_array_equal(r._prev_combined_weight, np.ones((2, 3)))


def test_reduction_errors_and_read_only_members():
    with pytest.raises(ValueError, match=r"^Window must be >= 1, got 0$"):
        VOL(0, True, 2, 2)
    r = VOL(2, True, 2, 2)
    with pytest.raises(ReductionError, match=r"^Stateful reduction 'statistical_volatility_f7e034' requires signal_pnl array$"):
        r(np.ones((2, 2)), np.zeros(2))
    assert r._row_count == 0 and r._head == 0
    with pytest.raises(AttributeError, match="min_periods is read-only"):
        r.min_periods = 4
    with pytest.raises(RuntimeError, match="RollingStatBase._reduction_name must be implemented"):
        RollingStatBase(2, True, 2, 2)(np.ones((2, 2)), np.zeros(2))
    base = RollingStatBase(1, True, 2, 2)
    with pytest.raises(RuntimeError, match="RollingStatBase.compute_stat must be implemented"):
        base.compute_weights(np.ones((2, 2)), None)
    # More signals than allocated: refused before the ring moves.
    with pytest.raises(ValueError):
        r(np.ones((3, 2)), np.zeros(2), np.zeros(3))
    assert r._row_count == 0


def test_state_dictionary_round_trip_and_refusals():
    rng = np.random.default_rng(1)
    r = TURN(3, True, 4, 2)
    for _ in range(5):
        r(rng.normal(size=(2, 4)), np.zeros(4), rng.normal(size=2))
    state = r.get_state()
    assert list(state) == ["A", "head", "count", "window", "invert", "pnl_buffer", "running_sum",
                           "running_sum_sq", "prev_combined_weight"]
    fresh = TURN(3, True, 4, 2)
    fresh.set_state(state)
    for key in ["pnl_buffer", "running_sum", "running_sum_sq", "prev_combined_weight"]:
        np.testing.assert_array_equal(getattr(fresh, "_" + key), state[key])
    state["pnl_buffer"][0, 0] = 99.0
    assert fresh._pnl_buffer[0, 0] != 99.0 and r._pnl_buffer[0, 0] != 99.0
    assert (fresh._head, fresh._row_count) == (5, 5)

    other = TURN(3, True, 4, 4)
    with pytest.raises(ValueError, match=r"^State A=2 does not match current A=4$"):
        other.set_state(state)
    # A state of another window or capacity, or with a key missing, is
    # refused before any field changes.
    before = fresh.get_state()
    for bad in [dict(state, pnl_buffer=np.zeros((2, 5))), dict(state, prev_combined_weight=np.zeros((2, 3))),
                {k: v for k, v in state.items() if k != "prev_combined_weight"}]:
        with pytest.raises((ValueError, KeyError)):
            fresh.set_state(bad)
        after = fresh.get_state()
        for k in before:
            np.testing.assert_array_equal(after[k], before[k])


def test_resize_only_grows_and_pads_with_nan():
    r = TURN(1, True, 10, 2)
    r(np.ones((2, 10)), np.zeros(10), np.zeros(2))
    with pytest.raises(ValueError, match=r"^resize\(\) only supports growth\. Current N_alloc=10, requested=10\.$"):
        r.resize(10)
    r.resize(12)
    assert r.N_alloc == 12 and r._prev_combined_weight.shape == (2, 12)
    np.testing.assert_array_equal(r._prev_combined_weight[:, :10], 1.0)
    assert np.isnan(r._prev_combined_weight[:, 10:]).all()


@pytest.mark.parametrize("a", [4, 3, 0])
def test_uniform_weights(a):
    u = UNIFORM(A=5, N_alloc=2)
    u._weights[:] = 9.0
    u.compute_weights(np.full((a, 2), np.nan), None)
    if a:
        assert (u._weights[:a] == 1.0 / a).all()
    assert (u._weights[a:] == 9.0).all()
    out = np.zeros(2)
    u(np.array([[1.0, 2.0], [3.0, np.nan]]), out)
    np.testing.assert_array_equal(out, [2.0, 1.0])


def test_uniform_batch_reference_is_reached_through_its_module():
    f = np.arange(12.0).reshape(2, 3, 2)
    out = _kernels_57.weighting_uniform_97b611_batch_reference(f, np.zeros((2, 2)), None)
    np.testing.assert_allclose(out, f.mean(axis=1))
    assert isinstance(UNIFORM(A=1, N_alloc=1), ReductionBase)


def _quality_reference(pnl, F, ws, wt):
    out = np.empty((len(F), F.shape[2]))
    return _kernels_35.statistical_quality_ff249d_batch_reference(F, out, pnl, sharpe_window=ws, turnover_window=wt)


@pytest.mark.parametrize("ws,wt", [(3, 2), (2, 1), (5, 3), (2, 6)])
def test_quality_matches_numpy_reference(ws, wt):
    rng = np.random.default_rng(ws * 7 + wt)
    A, N, T = 3, 4, 20
    pnl = rng.normal(0.2, 1.0, (T, A))
    F = rng.normal(size=(T, A, N))
    q = QUALITY(ws, wt, N, A)
    assert q.window == max(ws, wt) and q.min_periods == max(ws - 1, wt) + 1
    expected = _quality_reference(pnl, F, ws, wt)
    for t in range(T):
        out = np.empty(N)
        q(F[t], out, pnl[t])
        np.testing.assert_allclose(out, expected[t], rtol=1e-9, atol=1e-12, equal_nan=True)


def test_quality_weights_and_shortcuts():
    q = QUALITY(3, 2, 2, 3)
    out = np.zeros(2)
    q(np.array([[1.0, np.nan]]), out)  # one signal: its row, nothing advances
    np.testing.assert_array_equal(out, [1.0, np.nan])
    assert q._row_count == 0
    with pytest.raises(ReductionError, match="^Stateful reduction 'statistical_quality_ff249d' requires signal_pnl array$"):
        q(np.ones((3, 2)), out)
    assert q._row_count == 0
    with pytest.raises(ValueError, match=r"^Window must be >= 1$"):
        QUALITY(0, 1, 2, 2)
    with pytest.raises(ValueError, match=r"^resize\(\) only supports growth\. Current N_alloc=2, requested=2\.$"):
        q.resize(2)
    # Qualities 2 and 6 and a negative Sharpe: 0.25, 0.75, 0.
    q._row_count = 3
    q._running_sum[:] = [3.0, 9.0, -3.0]   # means 1, 3, -1 over 3 rows
    q._running_sum_sq[:] = [5.0, 29.0, 5.0]  # sample variance 1 each
    q._running_turnover_sum[:] = [1.0, 1.0, 1.0]  # average turnover 0.5
    q.compute_weights(np.zeros((3, 2)), None)
    np.testing.assert_allclose(q._weights[:3], [0.25, 0.75, 0.0])


def test_quality_recovers_turnover_after_growth():
    q = QUALITY(2, 2, 2, 2)
    rng = np.random.default_rng(3)
    out = np.zeros(3)
    for _ in range(3):
        q(rng.normal(size=(2, 2)), out[:2], rng.normal(size=2))
    q.resize(3)
    q(rng.normal(size=(2, 3)), out, rng.normal(size=2))
    assert np.isnan(q._running_turnover_sum).all()  # the new column had no previous weight
    for _ in range(2):
        q(rng.normal(size=(2, 3)), out, rng.normal(size=2))
    # Once the NaN row has left the turnover window the sum is finite again.
    assert np.isfinite(q._running_turnover_sum).all()
    np.testing.assert_allclose(q._running_turnover_sum, q._turnover_buffer.sum(axis=1))


@pytest.mark.parametrize("name,kwargs", [
    ("statistical_volatility_f7e034", {"window": 3}),
    ("statistical_turnover_56582e", {"window": 2}),
    ("statistical_quality_ff249d", {"sharpe_window": 3, "turnover_window": 2}),
])
def test_store_creates_and_restores_the_real_reductions(name, kwargs):
    from brindlecap.functions._typed_shapes import FunctionState
    from brindlecap.opshelf import build_default_store

    store = build_default_store().with_shape(N_alloc=4, A=2)
    r = store.create_instance(name, **kwargs)
    assert (r.A, r.N_alloc) == (2, 4)
    rng = np.random.default_rng(2)
    for _ in range(4):
        r(rng.normal(size=(2, 4)), np.zeros(4), rng.normal(size=2))
    saved = FunctionState(name, store.get_function_version(name), r.get_state())
    again = store.create_instance_from_state(name, saved, **kwargs)
    for k, v in r.get_state().items():
        np.testing.assert_array_equal(again.get_state()[k], v)


def _misaligned(values):
    """A writable float64 copy of `values` whose data is one byte off an
    8-byte boundary."""
    values = np.asarray(values, dtype=np.float64)
    raw = bytearray(values.nbytes + 8)
    offset = (1 - np.frombuffer(raw, np.uint8).ctypes.data) % 8
    a = np.frombuffer(raw, np.float64, count=values.size, offset=offset).reshape(values.shape)
    a[...] = values
    assert not a.flags.aligned
    return a


@pytest.mark.parametrize("cls", [VOL, SHARPE, TURN, UNIFORM, QUALITY], ids=lambda c: c.__name__)
def test_misaligned_inputs_are_read_from_an_aligned_copy(cls):
    rng = np.random.default_rng(3)
    A, N, T = 3, 4, 6
    pnl, F = rng.normal(size=(T, A)), rng.normal(size=(T, A, N))
    make = (lambda: cls(N_alloc=N, A=A)) if cls is UNIFORM else (
        (lambda: cls(2, 3, N, A)) if cls is QUALITY else (lambda: cls(2, False, N, A)))
    plain, odd = make(), make()
    for t in range(T):
        expected = plain(F[t], np.empty(N), pnl[t])
        got = odd(_misaligned(F[t]), np.empty(N), _misaligned(pnl[t]))
        np.testing.assert_array_equal(got, expected)


def test_a_misaligned_state_array_is_refused():
    r = VOL(2, False, 4, 3)
    r._running_sum = _misaligned(r._running_sum)
    with pytest.raises(ValueError, match="_running_sum must be a writable float64 array"):
        r(np.ones((3, 4)), np.empty(4), np.ones(3))
