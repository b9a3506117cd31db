"""Rolling accumulators: running sums and running variances over a window."""

from functools import partial
import math

import numpy as np
import pandas as pd
import pytest

from brindlecap.functions.rotations import _kernels_09 as k
from brindlecap.functions.rotations.batch_references.longitudinal import accumulators as ref

from numeric_support import same as nan_same

from .conftest import Context, bits_equal, check_columns_independent, random_matrix, run_rows

NAN = math.nan
SUM, MEAN, DIV = (k.longitudinal_accumulators_5fb900, k.longitudinal_accumulators_25c7fb,
                  k.longitudinal_accumulators_4c528f)
STD, Z, T, MV, INV = (k.longitudinal_accumulators_a5b1f0, k.longitudinal_accumulators_7e8468,
                      k.longitudinal_accumulators_c3e1e1, k.longitudinal_accumulators_a1f44b,
                      k.longitudinal_accumulators_7be411)
ALL = [SUM, MEAN, DIV, STD, Z, T, MV, INV]


def column(cls, values, window, **kw):
    return run_rows(cls(window, 1, **kw), np.array(values, dtype=float))[:, 0]


same = partial(nan_same, check_shape=True)


class TestWorkedExamples:
    @pytest.mark.parametrize("cls,values,window,want", [
        (SUM, [1, 2, NAN, 4, 5], 3, [1, 3, NAN, 6, 9]),
        (MEAN, [1, 2, NAN, 4, 5], 3, [1, 1.5, NAN, 3, 4.5]),
        (SUM, [1, 2, NAN, 3], 2, [1, 3, NAN, 3]),
        (SUM, [1e16, 1, 1], 2, [1e16, 1e16, 1.0]),
        (MEAN, [1e16, 1, 1], 2, [1e16, 5e15, 0.5]),
        (SUM, [4, NAN, 7], 1, [4, NAN, 7]),
    ])
    def test_running_sums(self, cls, values, window, want):
        assert column(cls, values, window).tolist() == pytest.approx(want, nan_ok=True, rel=0)

    def test_divisor(self):
        assert column(DIV, [1, 3, 5], 2, scalar=2.0).tolist() == [0.5, 2.0, 4.0]
        assert np.isnan(column(DIV, [1, 3, 5], 2, scalar=0.0)).all()
        assert column(DIV, [1, 3, 5], 2).tolist() == column(SUM, [1, 3, 5], 2).tolist()

    @pytest.mark.parametrize("cls,want", [
        (STD, [NAN, math.sqrt(0.5), 1, 1, NAN, math.sqrt(0.5)]),
        (Z, [NAN, math.sqrt(0.5), 1, 1, NAN, math.sqrt(0.5)]),
        (T, [NAN, 3 / math.sqrt(2), 2, 3, NAN, 9 / math.sqrt(2)]),
        (MV, [NAN, 3, 2, 3, NAN, 9]),
        (INV, [NAN, math.sqrt(2), 1, 1, NAN, math.sqrt(2)]),
    ])
    def test_running_variances(self, cls, want):
        same(column(cls, [1, 2, 3, 4, NAN, 5], 3), want)

    def test_two_values(self):
        assert column(Z, [2, 4], 2)[1] == pytest.approx(1 / math.sqrt(2))
        assert column(T, [2, 4], 2)[1] == pytest.approx(3 / math.sqrt(2))
        assert column(MV, [2, 4], 2)[1] == 1.5
        assert column(MV, [-1, -3], 2)[1] == -1.0
        assert column(T, [-1, -3], 2)[1] == pytest.approx(-2 / math.sqrt(2))

    @pytest.mark.parametrize("cls", [STD, Z, T, MV, INV])
    def test_window_one_and_equal_values_give_nan(self, cls):
        assert np.isnan(column(cls, [1, 2, 3], 1)).all()
        assert np.isnan(column(cls, [3, 3, 3], 3)[1:]).all()


def pandas_expected(cls, x, window):
    frame = pd.DataFrame(x)
    roll = frame.rolling(window, min_periods=1)
    if cls in (SUM, DIV):
        out = roll.sum().to_numpy()
    elif cls is MEAN:
        out = roll.mean().to_numpy()
    else:
        roll2 = frame.rolling(window, min_periods=min(2, window))
        m, s = roll2.mean().to_numpy(), roll2.std(ddof=1).to_numpy()
        with np.errstate(divide="ignore", invalid="ignore"):
            out = {STD: s, Z: (x - m) / s, T: m / s, MV: m / (s * s), INV: 1.0 / s}[cls]
        out = np.where((s > 1e-12) & (roll2.count().to_numpy() >= 2), out, np.nan)
    out = np.where(np.isnan(x), np.nan, out)
    return out


@pytest.mark.parametrize("window", [1, 2, 3, 7, 41])
@pytest.mark.parametrize("cls", ALL, ids=lambda c: c.__name__)
def test_random_rows_agree_with_the_reference_and_pandas(cls, window, rng):
    x = random_matrix(rng, t=40, n=6)
    op = cls(window, 6)
    got = run_rows(op, x)
    # running sums of squares lose the last digits of small variances to
    # cancellation; fresh two-pass sums do not
    rtol = 1e-12 if cls in (SUM, MEAN, DIV) else 1e-8
    same(got, op.batch_reference(x), rtol)
    same(got, pandas_expected(cls, x, window), rtol)


def test_universe_blanks_output_but_the_window_still_advances():
    op = SUM(2, 2)
    universe = np.array([[True, False], [True, True]])
    first = op(np.array([1.0, 2.0]), context=Context(universe, 0))
    second = op(np.array([1.0, 2.0]), context=Context(universe, 1))
    assert np.isnan(first[1]) and second.tolist() == [2.0, 4.0]


def test_a_column_whose_window_emptied_restarts_from_exactly_zero():
    # 0.1 + 0.2 - 0.1 - 0.2 leaves a residue; once the window holds no valid
    # value the sums are exactly zero again, so the next value stands alone.
    got = column(SUM, [0.1, 0.2, NAN, NAN, 0.3], 2)
    assert got[-1] == 0.3
    op = STD(2, 1)
    run_rows(op, np.array([0.1, 0.7, NAN, NAN]))
    assert op._running_sum[0] == 0.0 and op._running_sum_sq[0] == 0.0


def test_an_overflow_leaves_the_window_with_its_value():
    # 1e200 squared overflows; once it has left the window the column recovers.
    got = column(STD, [1.0, 1e200, 2.0, 3.0, 5.0], 2)
    assert np.isnan(got[1]) and np.isnan(got[2])  # 1e200 is in both windows
    assert got[3] == pytest.approx(math.sqrt(0.5)) and got[4] == pytest.approx(math.sqrt(2.0))


@pytest.mark.parametrize("cls", ALL, ids=lambda c: c.__name__)
def test_each_column_of_a_wide_row_is_its_own_run(cls, rng):
    check_columns_independent(lambda n: cls(3, n), rng)


def test_a_count_out_of_range_is_used_as_it_stands():
    # A valid count no window produces (state written directly) is converted
    # to a float as it is, and leaves the columns beside it alone.
    x = np.arange(1.0, 25.0).reshape(3, 8)
    damaged, clean = MEAN(3, 8), MEAN(3, 8)
    run_rows(damaged, x[:2])
    run_rows(clean, x[:2])
    damaged._nobs[1] = 2**60
    got = damaged(x[2], context=Context(np.ones((1, 8), bool), 0))
    want = clean(x[2], context=Context(np.ones((1, 8), bool), 0))
    assert got[1] == damaged._running_sum[1] / float(damaged._nobs[1])
    others = [c for c in range(8) if c != 1]
    assert bits_equal(got[others], want[others])


@pytest.mark.parametrize("cls", [STD, Z, T, MV, INV], ids=lambda c: c.__name__)
def test_a_count_out_of_range_in_a_variance_row_keeps_its_column_step(cls):
    # The block of four columns holding such a count takes the column step,
    # finished there, while the lanes finish the other blocks after the
    # update: the column gives what it gives run on its own, and the columns
    # beside it (its own block and the next) are as they would be.
    x = np.arange(1.0, 25.0).reshape(3, 8) ** 1.5
    damaged, clean, alone = cls(3, 8), cls(3, 8), cls(3, 1)
    for op, rows in ((damaged, x[:2]), (clean, x[:2]), (alone, x[:2, 1])):
        run_rows(op, rows)
    damaged._nobs[1] = alone._nobs[0] = 2**60
    got, want = (op(x[2], context=Context(np.ones((3, 8), bool), 2)) for op in (damaged, clean))
    single = alone(x[2, 1:2], context=Context(np.ones((3, 1), bool), 2))
    assert bits_equal(got[1:2], single)
    others = [c for c in range(8) if c != 1]
    assert bits_equal(got[others], want[others])


@pytest.mark.parametrize("value", [0.1, 1e-8, 123456.789, -7.3])
@pytest.mark.parametrize("cls", [STD, Z, T, MV, INV])
def test_a_constant_window_has_no_variance(cls, value):
    assert np.isnan(column(cls, [value] * 6, 3)).all()


@pytest.mark.parametrize("entry", ["_dispatch_sum", "_dispatch_mean", "_dispatch_std",
                                   "_dispatch_zscore", "_dispatch_tstat"])
def test_a_row_written_over_its_own_input_matches_a_separate_output(entry):
    # The output may be the input row. A column whose sums overflowed is
    # recomputed after the row's outputs are written; its input must still be
    # the row's value, not the output already stored over it. Nine columns:
    # the overflow in a four-column block and in the tail.
    n, w = 9, 2
    rows = np.tile([[2.0], [3.0], [5.0], [1.5], [4.0], [NAN], [6.0]], (1, n))
    rows[1:3, [0, 8]] = 1.5e308  # both squares and sums overflow
    variance = entry not in ("_dispatch_sum", "_dispatch_mean")

    def run(in_place):
        ring, valid = np.zeros((w, n)), np.zeros((w, n), np.uint8)
        sums = [np.zeros(n) for _ in range(2 if variance else 1)]
        nobs = np.zeros(n, np.int64)
        outs = []
        for t, row in enumerate(rows):
            x = row.copy()
            out = x if in_place else np.empty(n)
            getattr(k, entry)(x, ring, valid, *sums, nobs, out, n, w, t % w, min(t, w))
            outs.append(out.copy())
        return np.array(outs)

    apart, over = run(False), run(True)
    assert bits_equal(over, apart)
    assert np.isfinite(apart[4, 0]) and np.isfinite(apart[4, 8])  # the overflow has left


def test_kernels_can_be_called_directly_and_refuse_bad_windows():
    n, w = 3, 2
    ring, valid = np.zeros((w, n)), np.zeros((w, n), np.uint8)
    rsum, nobs, out = np.zeros(n), np.zeros(n, np.int64), np.zeros(n)
    x = np.array([1.0, NAN, np.inf])
    k._dispatch_sum(x, ring, valid, rsum, nobs, out, n, w, 0, 0)
    # an infinity handed to a kernel directly is a value
    assert out[0] == 1.0 and np.isnan(out[1]) and out[2] == np.inf
    before = [a.copy() for a in (ring, valid, rsum, nobs)]
    for bad in [dict(pos=2), dict(pos=-1), dict(count=3), dict(W=0), dict(N=4)]:
        args = dict(N=n, W=w, pos=1, count=1) | bad
        with pytest.raises(ValueError):
            k._dispatch_sum(x, ring, valid, rsum, nobs, out, **args)
    with pytest.raises(ValueError, match="dtype"):
        k._dispatch_sum(x, ring, valid, rsum, nobs.astype(np.int32), out, n, w, 1, 1)
    with pytest.raises(ValueError, match="W \\* N"):
        k._dispatch_mean(x, ring[:1], valid, rsum, nobs, out, n, w, 1, 1)
    after = [ring, valid, rsum, nobs]
    assert all((a == b).all() for a, b in zip(before, after))


@pytest.mark.parametrize("cls", ALL, ids=lambda c: c.__name__)
def test_native_and_python_compute_agree_bit_for_bit(cls, rng):
    class Overridden(cls):
        def compute(self, args, nan_masks, combined_nan_mask, output_buf, N):
            return super().compute(args, nan_masks, combined_nan_mask, output_buf, N)

    x = random_matrix(rng, t=30, n=5)
    x[3, 2] = np.inf
    assert bits_equal(run_rows(cls(4, 5), x), run_rows(Overridden(4, 5), x))


class TestState:
    def test_round_trip_continues_bit_for_bit(self, rng):
        x = random_matrix(rng, t=30, n=4)
        op = Z(5, 4)
        run_rows(op, x[:17])
        state = op.get_state()
        assert list(state) == list(Z._STATE_KEYS)
        other = Z(5, 4)
        other.set_state(state)
        rest = x[17:]
        assert bits_equal(run_rows(op, rest), run_rows(other, rest))
        assert state["ring"] is not op._ring and isinstance(state["head"], int)

    def test_checkpoint_and_recover(self, rng):
        class Utility(dict):
            def write(self, name, state):
                self[name] = state

            def read(self, name):
                return self.get(name)

        x = random_matrix(rng, t=20, n=3)
        op = MEAN(4, 3)
        run_rows(op, x[:9])
        utility = Utility()
        op.checkpoint(utility)
        other = MEAN(4, 3)
        assert other.recover(utility) is True
        assert bits_equal(run_rows(op, x[9:]), run_rows(other, x[9:]))
        fresh = MEAN(4, 3)
        fresh._running_sum[:] = 5.0
        assert fresh.recover(Utility()) is False and (fresh._running_sum == 0.0).all()

    def test_resize_keeps_old_columns_and_adds_fresh_ones(self, rng):
        x = random_matrix(rng, t=12, n=3, nan_share=0.0)
        op = STD(3, 2)
        run_rows(op, x[:6, :2])
        op.resize(3)
        assert op._ring.shape == (3, 3) and op._nobs.tolist()[2] == 0 and op._n_alloc == 3
        got = run_rows(op, x[6:])
        ref_old = STD(3, 2)
        assert bits_equal(got[:, :2], run_rows(ref_old, x[:, :2])[6:])
        same(got[:, 2], column(STD, x[6:, 2], 3))
        with pytest.raises(ValueError, match=r"^resize\(\) only supports growth\. "
                                             r"Current N_alloc=3, requested=3\.$"):
            op.resize(3)

    @pytest.mark.parametrize("change,match", [
        (dict(nobs=np.zeros(2)), "'nobs'.*element type float64"),
        (dict(ring=np.zeros((3, 2))), r"'ring'.*shape \(3, 2\)"),
        (dict(head=-1), "'head'.*0 to 4611686018427387904"),
        (dict(count=5), "'count'.*0 to 4"),
        (dict(count="2"), "'count'.*integer"),
        (dict(nobs=np.array([5, 0])), "'nobs'.*element 0 is outside 0 to 4"),
        (dict(nobs=np.array([-1, 0])), "'nobs'.*outside"),
        (dict(valid_ring=np.full((4, 2), 2, np.uint8)), "'valid_ring'.*0 or 1"),
        (dict(valid_ring=np.full((4, 2), 257)), "'valid_ring'.*do not fit"),
    ], ids=["dtype", "shape", "head", "count", "count-type", "nobs-high", "nobs-low", "flag",
            "wrap"])
    def test_a_restore_that_fails_changes_nothing(self, change, match):
        op = MEAN(4, 2)
        run_rows(op, np.array([[1.0, 2.0], [3.0, NAN], [5.0, 6.0]]))
        before = op.get_state()
        held = {key: getattr(op, "_" + key) for key in ("ring", "valid_ring", "nobs")}
        state = before | change  # every entry before the bad one is valid
        with pytest.raises(ValueError, match=match):
            op.set_state(state)
        after = op.get_state()
        for key in before:
            assert np.array_equal(before[key], after[key]), key
        for key, arr in held.items():
            assert getattr(op, "_" + key) is arr

    def test_a_missing_key_changes_nothing(self):
        op = SUM(3, 2)
        run_rows(op, np.array([[1.0, 2.0]]))
        state = op.get_state()
        del state["count"]
        state["ring"] = np.full((3, 2), 9.0)
        with pytest.raises(KeyError, match="count"):
            op.set_state(state)
        assert op._ring[0].tolist() == [1.0, 2.0] and op._ring[1:].sum() == 0.0

    def test_reset_returns_to_a_fresh_instance(self, rng):
        x = random_matrix(rng, t=10, n=3)
        op = T(3, 3)
        held = op._ring
        run_rows(op, x)
        op._reset()
        assert op._ring is held and op._head == 0 and op._count == 0
        assert bits_equal(run_rows(op, x), run_rows(T(3, 3), x))


class TestModule:
    def test_family_table(self):
        assert list(k.ACCUMULATOR_ROTATIONS) == [c.__name__ for c in
                                                 (SUM, MEAN, STD, Z, T, MV, INV, DIV)]
        for name, entry in k.ACCUMULATOR_ROTATIONS.items():
            assert list(entry) == ["factory", "schema"]
            assert entry["schema"] is (k._WINDOW_SCALAR_SCHEMA if name.endswith("4c528f")
                                       else k._WINDOW_SCHEMA)
        op = k.ACCUMULATOR_ROTATIONS[DIV.__name__]["factory"](3, 4, scalar=2.5, unknown=1)
        assert type(op) is DIV and op._scalar == 2.5 and op.window == 3
        assert k.ACCUMULATOR_ROTATIONS[DIV.__name__]["factory"](3, 4)._scalar == 1.0
        assert k._WINDOW_SCHEMA == {"window": {"type": "int", "min": 1, "max": 10080}}

    @pytest.mark.parametrize("window", [0, 10081, -3])
    def test_window_out_of_range(self, window):
        with pytest.raises(ValueError, match=rf"^Window {window} out of valid range \[1, 10080\]$"):
            SUM(window, 3)
        with pytest.raises(ValueError, match="out of valid range"):
            k.ACCUMULATOR_ROTATIONS[SUM.__name__]["factory"](window, 3)

    def test_classes(self):
        assert k._AccumulatorBase.__mro__[1].__name__ == "LongitudinalStateMixin"
        assert k._AccumulatorBase.__doc__ == (
            "Base for Pattern 5 rotations with ring buffer + accumulators.")
        assert k._AccumulatorBase._CORE_ARRAY_KEYS == ("ring", "valid_ring", "nobs")
        for cls in ALL:
            assert cls._name == cls.__name__ and cls.arity == 1
        assert SUM(1, 2).min_periods == 1 and STD(2, 2).min_periods == 2
        op = STD(3, 2)
        assert op.stateful and op._inst_ready().tolist() == [False, False]
        for _ in range(5):
            op._advance_window()
        assert op._head == 5 and op._count == 3

    def test_batch_reference_is_the_reference_function(self):
        op = MEAN(2, 2)
        data = np.array([[1.0, 2.0], [3.0, NAN]])
        assert bits_equal(op.batch_reference(data),
                          ref.longitudinal_accumulators_25c7fb_batch_reference(op, data))


def awkward_rows(rng, t, n):
    """NaN, both infinities, values whose sums and squares overflow (and
    recover once they have left the window), and a universe with holes."""
    x = rng.standard_normal((t, n)) * 10
    cells = rng.random((t, n))
    x[cells < 0.08] = NAN
    x[(cells >= 0.08) & (cells < 0.12)] = np.inf
    x[(cells >= 0.12) & (cells < 0.16)] = -np.inf
    x[(cells >= 0.16) & (cells < 0.19)] = 1e308
    return x, rng.random((t, n)) < 0.8


def drive_bytes(op, x, universe, into_own_buffer):
    """Every returned row, the instance's output buffer after every call and
    the final state, as bytes. With into_own_buffer each row is first written
    into the instance's output buffer and that buffer is the input."""
    rows, buffers = [], []
    for t in range(len(x)):
        row = x[t].copy()
        if into_own_buffer:
            op._output_buf[:] = row
            row = op._output_buf
        rows.append(op(row, context=Context(universe, t)).tobytes())
        buffers.append(op._output_buf.tobytes())
    state = {key: np.asarray(value).tobytes() for key, value in op.get_state().items()}
    return rows, buffers, state


@pytest.mark.parametrize("n", [3, 38])
@pytest.mark.parametrize("cls", ALL, ids=lambda c: c.__name__)
def test_the_call_finishes_rows_as_the_protocol_does_after_a_python_compute(cls, n, rng):
    # The call lets the kernel read infinities as NaN and blank its outputs
    # (universe, non-finite) in its own pass; a compute overridden in Python
    # gets the protocol's conversion and finish around the same kernel. Both
    # give the same bytes: returned rows (NaN bits included), the output
    # buffer and the state, with the input apart from the output buffer or
    # the output buffer itself. n = 38 runs lanes and a tail, n = 3 the tail.
    class Overridden(cls):
        def compute(self, args, nan_masks, combined_nan_mask, output_buf, N):
            return super().compute(args, nan_masks, combined_nan_mask, output_buf, N)

    x, universe = awkward_rows(rng, 40, n)
    want = drive_bytes(Overridden(3, n), x, universe, False)
    for make in (cls, Overridden):
        for own in (False, True):
            assert drive_bytes(make(3, n), x, universe, own) == want, (make.__name__, own)
    rows = np.frombuffer(b"".join(want[0])).reshape(x.shape)
    assert np.isnan(rows[~universe | np.isinf(x)]).all()
    assert np.isfinite(rows).any()
