"""Tick operators: change counts, signed sums, ratio and net counts, relative
strength, turnover rate, missing counts and the percentage variants."""

from functools import partial
import math

import numpy as np
import pytest

from brindlecap.functions.rotations import _kernels_04 as k

from numeric_support import same as nan_same

from .conftest import bits_equal, random_matrix, run_rows

NAN = math.nan
INF = math.inf

UP, DOWN = k.longitudinal_ticks_5a1c5b, k.longitudinal_ticks_4b7891
SUM_UP, SUM_DOWN = k.longitudinal_ticks_65d4d4, k.longitudinal_ticks_00a7b9
RATIO, NET = k.longitudinal_ticks_32db13, k.longitudinal_ticks_990a2f
RSI, TURNOVER = k.longitudinal_ticks_f7599d, k.longitudinal_ticks_834454
NULLS = k.longitudinal_ticks_5132f3
VARIANTS = [k.longitudinal_ticks_ccd3d6, k.longitudinal_ticks_76c7e0, k.longitudinal_ticks_789dc2,
            k.longitudinal_ticks_3382e9, k.longitudinal_ticks_92678b, k.longitudinal_ticks_567925,
            k.longitudinal_ticks_3e033a, k.longitudinal_ticks_c1fe64]
ALL = [NULLS, UP, DOWN, SUM_UP, SUM_DOWN, RATIO, NET, RSI, TURNOVER] + VARIANTS


def column(cls, values, window):
    return run_rows(cls(window, 1), np.array(values, dtype=float))[:, 0]


def raw_column(cls, values, window):
    """Rows through compute directly (no masking of non-finite outputs)."""
    op = cls(window, 1)
    out = np.empty(len(values))
    buf = np.empty(1)
    for t, v in enumerate(values):
        assert op.compute([np.array([v], dtype=float)], None, None, buf, 1) == 0
        out[t] = buf[0]
    return out


same = partial(nan_same, atol=1e-12)


@pytest.mark.parametrize("cls,values,window,want", [
    (UP, [1, 2, 2, 1, 3], 3, [NAN, 1, 1, 1, 1]),
    (DOWN, [1, 2, 2, 1, 3], 3, [NAN, 0, 0, 1, 1]),
    (UP, [1, 2, NAN, 4, 5], 5, [NAN, 1, NAN, 1, 2]),
    (UP, [1, 2, NAN, 4, 5, 3], 1, [NAN, 1, NAN, NAN, 1, 0]),
    (DOWN, [4, 4, 4], 2, [NAN, 0, 0]),
    (SUM_UP, [3, -1, 2, NAN, -4], 2, [3, 0, 1, NAN, 0]),
    (SUM_DOWN, [3, -1, 2, NAN, -4], 2, [0, 4, 0, NAN, 4]),
    (SUM_UP, [-5, 1], 2, [0, -4]),
    (RATIO, [1, 2, 3, 2, 1], 3, [NAN, NAN, NAN, 2.0, 0.5]),
    (NET, [1, 2, 3, 2, 1], 3, [NAN, 1, 2, 1, -1]),
    (RATIO, [5, 5, 5], 3, [NAN, NAN, NAN]),
    (NET, [5, 5, 5], 3, [NAN, 0, 0]),
    (NET, [1, NAN, 3, 4], 4, [NAN, NAN, NAN, 1]),
    (RATIO, [2, 1], 1, [NAN, 0.0]),
    (RSI, [1, 2, 1], 3, [NAN, NAN, 100 - 100 / 3]),
    (RSI, [100, 110, 99], 3, [NAN, NAN, 50.0]),
    (RSI, [1, 2, 1, 1], 2, [NAN, NAN, 100 - 100 / 3, NAN]),
    (RSI, [1, 2, 3, 4, 5], 4, [NAN] * 5),
    (RSI, [1, 2, 1, 2], 1, [NAN] * 4),
    (TURNOVER, [1, 2, 4, 2], 2, [NAN, 1.0, 1.0, 0.75]),
    (TURNOVER, [-2, -1], 3, [NAN, 0.5]),
    (TURNOVER, [1, 2, NAN, 4, 8, 16], 2, [NAN, 1.0, NAN, NAN, NAN, 1.0]),
    (NULLS, [1, NAN, 2, 3, NAN, NAN, 4], 3, [0, NAN, 1, 1, NAN, NAN, 2]),
    (NULLS, [1, INF, 2], 3, [0, NAN, 1]),
])
def test_worked_examples(cls, values, window, want):
    same(column(cls, values, window), want)


def test_rsi_sides_are_averaged_over_their_own_counts():
    # gains 1.0 and 0.5, loss 0.25: mean gain 0.75, rs 3
    got = column(RSI, [1.0, 2.0, 3.0, 2.25], 5)
    assert got[-1] == pytest.approx(75.0)
    # a rise from -2 to -1 is the relative change -0.5: a loss
    # then -1 to -2 is the relative change +1.0: a gain
    assert column(RSI, [-2.0, -1.0, -2.0], 5)[-1] == pytest.approx(100 - 100 / 3)


def test_rsi_previous_zero_gives_no_change():
    # The relative change from 0 is undefined: that row records nothing, so
    # it takes no side and the window goes on from the other changes.
    op = RSI(5, 1)
    got = run_rows(op, np.array([1.0, 2.0, 0.0, 1.0, 2.0]))[:, 0]
    # changes: +1, -1, none (from 0), +1
    same(got, [NAN, NAN, 50.0, 50.0, 50.0])
    assert op._gain_count[0] == 2 and op._loss_count[0] == 1 and op._nobs[0] == 3


@pytest.mark.parametrize("values,want", [
    ([2.0], [1.0, 0.0, INF, 2.0, 1.0]),
    ([-3.0], [0.0, 1.0, 0.0, -3.0, -1.0]),
    ([0.0], [NAN, NAN, NAN, 0.0, NAN]),
    ([1, 2, -3], [0.0, 1.0, 0.0, -6.0, -1.0]),
    ([-5, 1], [-4 / 6, 0.0, -INF, -4.0, -4 / 6]),
])
def test_value_variants_worked_examples(values, want):
    got = [raw_column(cls, values, 3)[-1] for cls in VARIANTS[3:]]
    same(got, want)


def test_count_variants_worked_examples():
    got = np.array([raw_column(cls, [1, 2, 1, 3], 3) for cls in VARIANTS[:3]])
    same(got, [[NAN, 0.5, 1 / 3, 2 / 3], [NAN, 0.0, 1 / 3, 1 / 3], [NAN, 0.5, 0.0, 1 / 3]])
    assert raw_column(VARIANTS[0], [5, 5], 3)[-1] == 0.0
    assert np.isnan(raw_column(VARIANTS[0], [1, NAN, 2, NAN, 3], 5)).all()


def test_unknown_kind_code_gives_nan_and_still_advances():
    for code in (8, -1):
        op = VARIANTS[3](3, 1)
        op._kind_code = code
        got = run_rows(op, np.array([1.0, 2.0, 3.0]))
        assert np.isnan(got).all() and op._head == 3 and op._nobs[0] == 3


# ------------------------------------------------------------ independent computation


def windows(t_rows):
    return [1, 2, 3, 7, t_rows + 1]


def numpy_expected(cls, x, w):
    """Straight per-row window scans, written from the definitions."""
    t_rows, n = x.shape
    d = np.full_like(x, NAN)
    d[1:] = x[1:] - x[:-1]
    out = np.full_like(x, NAN)
    for t in range(t_rows):
        lo = max(0, t - w + 1)
        xs, ds = x[lo:t + 1], d[lo:t + 1]
        for j in range(n):
            cur = x[t, j]
            if cls is NULLS:
                if not np.isnan(cur):
                    out[t, j] = np.isnan(xs[:, j]).sum()
                continue
            if np.isnan(cur):
                continue
            dv = ds[:, j][~np.isnan(ds[:, j])]
            up, down = float((dv > 0).sum()), float((dv < 0).sum())
            vals = xs[:, j][~np.isnan(xs[:, j])]
            if cls in (UP, DOWN, RATIO, NET):
                if dv.size == 0:
                    continue
                out[t, j] = {UP: up, DOWN: down, NET: up - down,
                             RATIO: up / down if down else NAN}[cls]
            elif cls is SUM_UP:
                out[t, j] = vals.sum() if cur > 0 else 0.0
            elif cls is SUM_DOWN:
                out[t, j] = np.abs(vals).sum() if cur < 0 else 0.0
            elif cls is RSI:
                p = x[lo - 1 if lo > 0 else 0:t + 1, j]
                rel = (x[max(lo, 1):t + 1, j] - x[max(lo, 1) - 1:t, j]) / x[max(lo, 1) - 1:t, j]
                del p
                g, l_ = rel[rel > 0], -rel[rel < 0]
                if g.size and l_.size:
                    out[t, j] = 100 - 100 / (1 + g.mean() / l_.mean())
            elif cls is TURNOVER:
                f = np.nan_to_num(x[:, j], nan=0.0)
                rows = range(max(lo, 1), t + 1)
                if not rows:
                    continue
                with np.errstate(divide="ignore", invalid="ignore"):
                    m = np.mean([abs(f[r] - f[r - 1]) / abs(f[r - 1]) for r in rows])
                out[t, j] = m if np.isfinite(m) else NAN
            else:
                S, A, nn, m = vals.sum(), np.abs(vals).sum(), vals.size, dv.size
                P, Q = (S if cur > 0 else 0.0), (A if cur < 0 else 0.0)
                with np.errstate(divide="ignore", invalid="ignore"):
                    r = [up / nn if m else NAN, down / nn if m else NAN,
                         (up - down) / nn if m else NAN, P / A, Q / A, np.float64(P) / Q,
                         P - Q, (P - Q) / A][cls._kind_code]
                out[t, j] = r if np.isfinite(r) else NAN
    return out


@pytest.mark.parametrize("cls", ALL, ids=lambda c: c.__name__)
def test_random_rows_agree_with_the_reference_and_numpy(cls, rng):
    x = random_matrix(rng, t=30, n=5)
    for w in windows(x.shape[0]):
        op = cls(w, 5)
        got = run_rows(op, x)
        ref = np.asarray(op.batch_reference(x), dtype=float)
        ref = np.where(np.isfinite(ref), ref, NAN)
        same(got, ref, rtol=1e-9)
        same(got, numpy_expected(cls, x, w), rtol=1e-9)


def test_count_outputs_are_bit_identical_to_the_reference(rng):
    x = random_matrix(rng, t=40, n=4)
    for cls in (UP, DOWN, RATIO, NET, NULLS):
        op = cls(7, 4)
        assert bits_equal(run_rows(op, x), op.batch_reference(x))


# ------------------------------------------------------------ state, reset, growth


@pytest.mark.parametrize("cls", ALL, ids=lambda c: c.__name__)
def test_state_round_trip_reset_and_growth(cls, rng):
    x = random_matrix(rng, t=24, n=3)
    op = cls(4, 3)
    run_rows(op, x[:10])
    state = op.get_state()
    assert list(state) == list(cls._STATE_KEYS)
    other = cls(4, 3)
    other.set_state(state)
    assert bits_equal(run_rows(op, x[10:]), run_rows(other, x[10:]))

    fresh = cls(4, 3)
    op._reset()
    assert bits_equal(run_rows(op, x), run_rows(fresh, x))

    # growth mid-stream: the old columns go on as if nothing happened, the
    # new ones behave as empty instruments
    grown, plain = cls(4, 3), cls(4, 3)
    run_rows(grown, x[:7])
    run_rows(plain, x[:7])
    grown.resize(5)
    assert grown._n_alloc == 5 and grown._head == 7
    wide = np.concatenate([x[7:], x[7:, :2]], axis=1)
    got = run_rows(grown, wide)
    assert bits_equal(got[:, :3], run_rows(plain, x[7:]))
    late = cls(4, 2)
    late_out = run_rows(late, x[7:, :2])
    if cls is not NULLS:  # the missing count also counts the rows before the growth
        assert bits_equal(got[:, 3:], late_out)


@pytest.mark.parametrize("cls", [UP, RSI, TURNOVER, NULLS, VARIANTS[0]],
                         ids=lambda c: c.__name__)
def test_refused_restore_changes_nothing(cls, rng):
    op = cls(3, 2)
    run_rows(op, random_matrix(rng, t=5, n=2))
    before = op.get_state()
    bad = {"valid_ring": np.full((3, 2), 2, dtype=np.uint8)} if "valid_ring" in before else {}
    bad["nobs"] = np.array([1, 99])
    with pytest.raises(ValueError):
        op.set_state(before | bad)
    after = op.get_state()
    assert all(np.array_equal(np.asarray(v), np.asarray(after[key]), equal_nan=True)
               for key, v in before.items())


@pytest.mark.parametrize("requested", [5, 3])
def test_resize_only_grows(requested):
    op = UP(3, 5)
    with pytest.raises(ValueError, match=rf"resize\(\) only supports growth. Current "
                                         rf"N_alloc=5, requested={requested}\."):
        op.resize(requested)
    assert op._n_alloc == 5 and op._prev_value.shape == (5,)


def test_tick_delta_base_fresh_and_grown_fields():
    op = NET(4, 3)
    assert np.isnan(op._prev_value).all() and not op._has_prev.any()
    assert not op._delta_ring.any() and op._head == op._count == 0
    run_rows(op, np.arange(21.0).reshape(7, 3))
    ring = op._delta_ring.copy()
    op.resize(5)
    assert (op._delta_ring[:, :3] == ring).all() and not op._delta_ring[:, 3:].any()
    assert np.isnan(op._prev_value[3:]).all() and not op._has_prev[3:].any()
    assert op._head == 7 and op._count == 4 and op._up_count.shape == (5,)


@pytest.mark.parametrize("cls", [UP, NET, RSI], ids=lambda c: c.__name__)
def test_resize_lets_a_subclass_grow_its_own_arrays_through_the_hook(cls):
    class WithExtra(cls):
        def __init__(self, window, n):
            super().__init__(window, n)
            self.extra = np.arange(n, dtype=np.float64)
            self.seen = []

        def _resize_extra(self, old_n, new_n):
            # called once the base arrays have grown, before the capacity changes
            self.seen.append((old_n, new_n, self._n_alloc, self._prev_value.shape[0]))
            grown = np.full(new_n, -1.0)
            grown[:old_n] = self.extra
            self.extra = grown

    op = WithExtra(3, 2)
    run_rows(op, np.arange(8.0).reshape(4, 2))
    op.resize(4)
    assert op.seen == [(2, 4, 2, 4)] and op._n_alloc == 4
    assert op.extra.tolist() == [0.0, 1.0, -1.0, -1.0]
    assert run_rows(op, np.ones((2, 4))).shape == (2, 4)
    assert k._TickDeltaBase._resize_extra.__doc__.endswith(
        "\n\nOverride in subclasses to resize additional arrays.")
    assert k._TickDeltaBase._resize_extra(op, 4, 5) is None


def test_kernel_refuses_bad_arguments_before_writing():
    op = UP(3, 2)
    prev = op._prev_value.copy()
    with pytest.raises((TypeError, ValueError)):
        k._dispatch_count_upticks(np.zeros(2, dtype=np.float32), op._delta_ring, op._valid_ring,
                                  op._prev_value, op._has_prev, op._nobs, op._up_count,
                                  np.empty(2), 2, 3, 0, 0)
    with pytest.raises(ValueError):
        k._dispatch_count_upticks(np.zeros(2), op._delta_ring, op._valid_ring, op._prev_value,
                                  op._has_prev, op._nobs, op._up_count, np.empty(2), 2, 3, 3, 0)
    assert np.array_equal(prev, op._prev_value, equal_nan=True) and not op._has_prev.any()


# ------------------------------------------------------------ module set-up


def test_family_table_and_schema():
    assert k._WINDOW_SCHEMA == {"window": {"type": "int", "min": 1, "max": 10080}}
    names = list(k.TICK_ROTATIONS)
    assert len(names) == 17 and names[0] == "longitudinal_ticks_5132f3"
    assert names[-1] == "longitudinal_ticks_834454"
    for name, row in k.TICK_ROTATIONS.items():
        assert list(row) == ["factory", "schema"] and row["schema"] is k._WINDOW_SCHEMA
        for op in (row["factory"](5, 10), row["factory"](window=5, N_alloc=10),
                   row["factory"](5, N_alloc=10, other=1)):
            assert type(op).__name__ == name == op._name and op.arity == 1
        with pytest.raises(TypeError):
            row["factory"](5)
        with pytest.raises(TypeError):
            row["factory"](5, 10, 3)


def test_class_attributes():
    kinds = ["count_upticks_pct", "count_downticks_pct", "count_nettick_pct", "sum_upticks_pct",
             "sum_downticks_pct", "sum_ratiotick", "sum_nettick", "sum_nettick_pct"]
    for code, (cls, kind) in enumerate(zip(VARIANTS, kinds)):
        assert (cls._kind, cls._kind_code) == (kind, code)
        assert cls(3, 2).min_periods == (2 if code <= 2 else 1)
    assert {c: c(3, 2).min_periods for c in (UP, SUM_UP, RSI, TURNOVER, NULLS)} == {
        UP: 2, SUM_UP: 1, RSI: 3, TURNOVER: 2, NULLS: 1}
    assert issubclass(UP, k._TickDeltaBase) and issubclass(k._TickDeltaBase, k._AccumulatorBase)
    assert not issubclass(VARIANTS[0], k._TickDeltaBase)
    with pytest.raises(ValueError):
        UP(0, 3)
    state = RSI(3, 2).get_state()
    assert len(state) == 15 and state["total_deltas_seen"] == 0 and not state["seeded"].any()


def test_update_state_matches_the_row_kernel(rng):
    x = random_matrix(rng, t=9, n=3)
    by_rows, by_update = VARIANTS[6](4, 3), VARIANTS[6](4, 3)
    run_rows(by_rows, x)
    for row in x:
        mask = by_update._update_state(row.copy())
        assert np.array_equal(mask, ~np.isnan(row))
        by_update._advance_window()
    a, b = by_rows.get_state(), by_update.get_state()
    assert all(np.array_equal(np.asarray(a[key]), np.asarray(b[key]), equal_nan=True) for key in a)
