"""Monotonic-deque operators: rolling extremes, drawdown, distances and rescaling."""

import numpy as np
import pandas as pd
import pytest

from brindlecap.functions.rotations import _kernels_06 as k

from .conftest import Utility, bits_equal, random_matrix, run_rows

MIN = k.longitudinal_deques_b8b74c
MAX = k.longitudinal_deques_197f1d
DRAWDOWN = k.longitudinal_deques_63b6fa
SINCE_MAX = k.longitudinal_deques_f64ff4
SINCE_MIN = k.longitudinal_deques_eacd65
RESCALE = k.longitudinal_deques_0d2e9b
SIGNED = k.longitudinal_deques_6fd57c
RATIO = k.longitudinal_deques_88f4bb
DELTA = k.longitudinal_deques_065543
ALL = [MIN, MAX, DRAWDOWN, SINCE_MAX, SINCE_MIN, RESCALE, SIGNED, RATIO, DELTA]
nan = np.nan


def column(cls, window, values):
    return run_rows(cls(window, 1), np.asarray(values, dtype=np.float64)).ravel()


@pytest.mark.parametrize("cls,window,values,want", [
    (MIN, 3, [5, 1, 2, 3, 4], [5, 1, 1, 1, 2]),
    (MAX, 3, [5, 1, 2, 3, 4], [5, 5, 5, 3, 4]),
    (SINCE_MAX, 3, [5, 1, 2, 3, 4], [0, 1, 2, 0, 0]),
    (SINCE_MIN, 3, [5, 1, 2, 3, 4], [0, 0, 1, 2, 2]),
    (SINCE_MAX, 3, [2, 2, 1], [0, 0, 1]),
    (SINCE_MAX, 3, [1, 3, 3], [0, 0, 0]),
    (MIN, 3, [1, nan, 5, 6], [1, nan, 1, 5]),
    (DRAWDOWN, 2, [10, 8], [0, -0.2]),
    (DRAWDOWN, 2, [-2, -3], [-0.0, 0.5]),
    (DRAWDOWN, 2, [0, -1], [nan, nan]),
    (RESCALE, 3, [5, 1, 2, 3, 4], [nan, 0, 0.25, 1, 1]),
    (SIGNED, 3, [5, 1, 2, 3, 4], [nan, -1, -0.5, 1, 1]),
    (RATIO, 3, [5, 1, 2, 3, 4], [1, 0.5, 2 / 3, 3, 3]),
    (DELTA, 3, [5, 1, 2, 3, 4], [0, -1, -1, 2, 2]),
    (RATIO, 4, [1, 2, 3, 4, 5], [1, 2, 3, 4, 4]),
    (DELTA, 4, [5, 4, 3, 2, 1], [0, -1, -2, -3, -3]),
    (RATIO, 3, [1, nan, 5, 6], [1, nan, 3, 2]),
    (RESCALE, 3, [2, 2, 2], [nan, nan, nan]),
    (MAX, 1, [3, nan, -1], [3, nan, -1]),
    (DRAWDOWN, 1, [3, -2, 0], [0.0, -0.0, nan]),
])
def test_cases(cls, window, values, want):
    assert bits_equal(column(cls, window, values), want)


def test_ties_keep_the_latest_row_in_the_deques():
    op = MAX(5, 1)
    run_rows(op, [5, 3, 5])
    assert op._max_deq_size[0] == 1 and op._max_deq_ts[op._max_deq_front[0], 0] == 2
    assert op._min_deq_size[0] == 2


def test_a_window_of_nan_empties_the_deques():
    op = MIN(3, 1)
    out = run_rows(op, [1, 2, nan, nan, nan, 4]).ravel()
    assert np.isnan(out[2:5]).all() and out[5] == 4
    assert op._nan_count[0] == 2


def _pandas(cls, x, window):
    roll = pd.DataFrame(x).rolling(window, min_periods=1)
    out = {MIN: roll.min, MAX: roll.max}.get(cls)
    return None if out is None else np.where(np.isnan(x), nan, out().to_numpy())


@pytest.mark.parametrize("window", [1, 2, 3, 7, 41])
@pytest.mark.parametrize("cls", ALL, ids=lambda c: c.__name__)
def test_random_rows_agree_with_the_reference_and_pandas(cls, window, rng):
    x = random_matrix(rng, t=40, n=4)
    x[5:12, 1] = 2.5
    x[:, 2] = np.round(x[:, 2])
    x[:, 3] = -np.arange(40.0)
    op = cls(window, 4)
    got = run_rows(op, x)
    want = op.batch_reference(x)
    np.testing.assert_allclose(got, want, rtol=1e-12, atol=1e-12)
    assert (np.isnan(got) == np.isnan(want)).all()
    p = _pandas(cls, x, window)
    if p is not None:
        assert bits_equal(got, p)


@pytest.mark.parametrize("cls", ALL, ids=lambda c: c.__name__)
def test_native_and_python_compute_agree_bit_for_bit(cls, rng):
    x = random_matrix(rng, t=30, n=4)

    class Py(cls):
        def _do_update(self, x):
            return cls._do_update(self, x)

    Py._name = cls._name
    assert bits_equal(run_rows(cls(5, 4), x), run_rows(Py(5, 4), x))


class TestConstruction:
    @pytest.mark.parametrize("window", [0, -1, 10081])
    def test_window_out_of_range(self, window):
        with pytest.raises(ValueError, match=rf"^Window {window} out of valid range \[1, 10080\]$"):
            MIN(window, 3)

    def test_family_table_and_properties(self):
        assert list(k.DEQUE_ROTATIONS) == [c.__name__ for c in ALL]
        for cls in ALL:
            row = k.DEQUE_ROTATIONS[cls.__name__]
            assert list(row) == ["factory", "schema"] and row["schema"] is k._WINDOW_SCHEMA
            inst = row["factory"](4, 3)
            assert type(inst) is cls and inst.stateful and cls.arity == 1
        assert [c(3, 1).min_periods for c in ALL] == [1, 1, 1, 1, 1, 2, 2, 1, 1]
        op = RESCALE(3, 2)
        run_rows(op, np.array([[1.0, 2.0]]))
        assert list(op._inst_ready()) == [False, False]
        assert MIN(10080, 1).window == 10080


class TestState:
    def test_round_trip_checkpoint_and_recover(self, rng):
        x = random_matrix(rng, t=30, n=3)
        a, b = RATIO(4, 3), RATIO(4, 3)
        run_rows(a, x[:13])
        u = Utility()
        a.checkpoint(u)
        assert list(u.store) == [RATIO._name]
        assert b.recover(u) is True
        assert bits_equal(run_rows(a, x[13:]), run_rows(b, x[13:]))

    def test_nested_lists_load(self, rng):
        a, b = MAX(3, 2), MAX(3, 2)
        run_rows(a, random_matrix(rng, t=5, n=2))
        b.set_state({k_: (v.tolist() if hasattr(v, "tolist") else v)
                     for k_, v in a.get_state().items()})
        assert all(np.array_equal(a.get_state()[k_], b.get_state()[k_], equal_nan=True)
                   for k_ in a._STATE_KEYS)

    def test_recover_without_a_checkpoint_resets(self, rng):
        op = MIN(3, 2)
        run_rows(op, random_matrix(rng, t=5, n=2))
        assert op.recover(Utility()) is False
        assert op._head == 0 and not op._ring.any() and not op._min_deq_size.any()

    @pytest.mark.parametrize("key,value", [
        ("count", 4), ("head", -1), ("min_deq_front", [7, 0]), ("max_deq_size", [-1, 0]),
        ("min_deq_ts", np.full((3, 2), 10 ** 12)), ("nan_ring", np.full((3, 2), 2)),
        ("ring", np.zeros((3, 3))), ("per_inst_count", [9, 0]),
    ])
    def test_a_restore_that_fails_changes_nothing(self, key, value, rng):
        op = MIN(3, 2)
        run_rows(op, random_matrix(rng, t=5, n=2))
        before = op.get_state()
        bad = op.get_state()
        bad[key] = value
        with pytest.raises(ValueError):
            op.set_state(bad)
        after = op.get_state()
        assert all(np.array_equal(before[k_], after[k_], equal_nan=True) for k_ in op._STATE_KEYS)
        bad.pop(key)
        with pytest.raises(KeyError):
            op.set_state(bad)
        u = Utility()
        u.store[op._name] = {**before, key: value}
        assert op.recover(u) is False and op._head == 0

    def test_deques_damaged_in_place_never_reach_outside_their_arrays(self, rng):
        op = MAX(3, 2)
        run_rows(op, random_matrix(rng, t=5, n=2))
        op._max_deq_front[:] = -7
        op._max_deq_back[:] = 2 ** 30
        op._max_deq_ts[:] = -(2 ** 40)
        run_rows(op, random_matrix(rng, t=4, n=2))  # wrong answers allowed, no wild access

    def test_resize(self, rng):
        op = MIN(3, 2)
        x = random_matrix(rng, t=10, n=2, nan_share=0.0)
        run_rows(op, x)
        with pytest.raises(ValueError, match=r"^resize\(\) only supports growth\. "
                                             r"Current N_alloc=2, requested=2\.$"):
            op.resize(2)
        op.resize(4)
        assert (op._head, op._count, op._output_buf.shape) == (10, 3, (4,))
        assert not op._min_deq_size[2:].any() and not op._per_inst_count[2:].any()
        ref = MIN(3, 2)
        run_rows(ref, x)
        more = random_matrix(rng, t=5, n=4)
        got = run_rows(op, more)
        assert bits_equal(got[:, :2], run_rows(ref, more[:, :2]))
        assert bits_equal(got[:, 2:], run_rows(MIN(3, 2), more[:, 2:]))
        op._reset()
        assert op._ring.shape == (3, 4) and op._head == 0


def test_module_kernels_check_their_arguments():
    i32 = lambda n: np.zeros(n, np.int32)  # noqa: E731
    args = [np.ones(2), np.zeros((3, 2)), np.zeros((3, 2), np.uint8), np.zeros(2),
            np.zeros(2, np.int64), np.zeros((3, 2), np.int64), i32(2), i32(2), i32(2),
            np.zeros((3, 2), np.int64), i32(2), i32(2), i32(2)]
    assert k._dispatch_update(*args, 2, 3, 0, 0, 0) == 0
    with pytest.raises(ValueError):
        k._dispatch_update(*args, 3, 3, 0, 0, 0)
    bad = list(args)
    bad[6] = np.zeros(2, np.int64)
    with pytest.raises(ValueError):
        k._dispatch_update(*bad, 2, 3, 1, 1, 1)
    out = np.zeros(2)
    assert k._dispatch_min_output(np.ones(2), args[1], args[3], args[4], args[5], args[6],
                                  args[8], out, 0, 3) == 0


def _read_only(a):
    a.flags.writeable = False
    return a


@pytest.mark.parametrize("bad, match", [
    (np.zeros(1, np.int32), "min_deq_front holds 1 elements, fewer than 2"),
    (np.zeros(4, np.int32)[::2], "contiguous"),
    (_read_only(np.zeros(2, np.int32)), "read-only|writable"),
    (np.zeros((2, 1), np.int32), "wrong number of dimensions"),
], ids=["short", "strided", "read-only", "2-d"])
def test_module_kernels_refuse_unusable_cursors(bad, match):
    i32 = lambda n: np.zeros(n, np.int32)  # noqa: E731
    args = [np.ones(2), np.zeros((3, 2)), np.zeros((3, 2), np.uint8), np.zeros(2),
            np.zeros(2, np.int64), np.zeros((3, 2), np.int64), bad, i32(2), i32(2),
            np.zeros((3, 2), np.int64), i32(2), i32(2), i32(2)]
    with pytest.raises(ValueError, match=match):
        k._dispatch_update(*args, 2, 3, 0, 0, 0)
    with pytest.raises(ValueError, match=match):
        k._dispatch_min_output(np.ones(2), args[1], args[3], args[4], args[5], bad, args[8],
                               np.zeros(2), 2, 3)


def _model_rows(x, window):
    """The deque state of every row, pushed one value at a time by the rule."""
    t_len, n = x.shape
    w = window
    st = {"ring": np.zeros((w, n)), "nan_ring": np.zeros((w, n), np.uint8),
          "nan_count": np.zeros(n), "per_inst_count": np.zeros(n, np.int64)}
    for side in ("min", "max"):
        st[f"{side}_deq_ts"] = np.zeros((w, n), np.int64)
        for part in ("front", "back", "size"):
            st[f"{side}_deq_{part}"] = np.zeros(n, np.int32)
    states = []
    for head in range(t_len):
        _rule_row(st, x[head], head, w)
        states.append({k_: v_.copy() for k_, v_ in st.items()})
    return states


def _rule_row(st, row, head, w):
    """One row pushed onto the state arrays `st` by the rule, in place."""
    pos, full = head % w, head >= w
    for i, v in enumerate(row):
        if full and st["nan_ring"][pos, i]:
            st["nan_count"][i] -= 1.0
        st["ring"][pos, i] = v
        st["nan_ring"][pos, i] = np.isnan(v)
        st["nan_count"][i] += np.isnan(v)
        st["per_inst_count"][i] = min(st["per_inst_count"][i] + 1, w)
        for side, is_min in (("min", True), ("max", False)):
            ts, front, back, size = (st[f"{side}_deq_{p}"] for p in ("ts", "front", "back", "size"))
            while size[i] > 0 and ts[front[i], i] <= head - w:
                front[i], size[i] = (front[i] + 1) % w, size[i] - 1
            if np.isnan(v):
                continue
            while size[i] > 0:
                b = (back[i] + w - 1) % w
                prior = st["ring"][ts[b, i] % w, i]
                if not (prior >= v if is_min else prior <= v):
                    break
                back[i], size[i] = b, size[i] - 1
            ts[back[i], i] = head
            back[i], size[i] = (back[i] + 1) % w, size[i] + 1


@pytest.mark.parametrize("window", [1, 2, 5])
def test_every_state_array_follows_the_deque_rule_row_by_row(window, rng):
    # rounded values give ties; a constant and an all-missing stretch empty
    # and refill the deques
    x = np.round(random_matrix(rng, t=30, n=4, nan_share=0.2))
    x[8:14, 1] = 2.0
    x[10:20, 2] = np.nan
    op = MAX(window, 4)
    for row, want in zip(x, _model_rows(x, window)):
        run_rows(op, row[None, :])
        for key, value in want.items():
            assert np.array_equal(getattr(op, f"_{key}"), value, equal_nan=True), key


@pytest.mark.parametrize("stamp", [-(2 ** 63), 2 ** 63 - 1])
def test_extreme_damaged_stamps_stay_inside_the_arrays(stamp, rng):
    op = MIN(4, 3)
    run_rows(op, random_matrix(rng, t=6, n=3))
    op._min_deq_ts[:] = stamp
    op._max_deq_ts[:] = stamp
    got = run_rows(op, random_matrix(rng, t=6, n=3))  # wrong answers allowed, no wild access
    assert got.shape == (6, 3)


@pytest.mark.parametrize("window", [1, 3, 6])
def test_a_deque_out_of_the_usual_shape_is_updated_by_the_rule(window, rng):
    # Slots and sizes in range, anything else as a caller may leave it: stale
    # entries that expire together, stamps outside the window or in the
    # future, entries in no order. The row still follows the rule (the stamps
    # are read modulo the window), whichever way the kernel takes.
    w, n, head = window, 64, 40
    st = {"ring": np.round(rng.standard_normal((w, n)), 1), "nan_ring": np.zeros((w, n), np.uint8),
          "nan_count": np.zeros(n), "per_inst_count": np.full(n, w, np.int64)}
    for side in ("min", "max"):
        st[f"{side}_deq_ts"] = rng.integers(head - 3 * w, head + 2 * w, (w, n))
        st[f"{side}_deq_front"] = rng.integers(0, w, n).astype(np.int32)
        st[f"{side}_deq_size"] = rng.integers(0, w + 1, n).astype(np.int32)
        st[f"{side}_deq_back"] = ((st[f"{side}_deq_front"] + st[f"{side}_deq_size"]) % w).astype(np.int32)
    row = np.round(rng.standard_normal(n), 1)
    row[::9] = np.nan
    got = {k_: v_.copy() for k_, v_ in st.items()}
    assert k._dispatch_update(row, *(got[key] for key in (
        "ring", "nan_ring", "nan_count", "per_inst_count",
        "min_deq_ts", "min_deq_front", "min_deq_back", "min_deq_size",
        "max_deq_ts", "max_deq_front", "max_deq_back", "max_deq_size")), n, w, head % w, head, w) == 0
    _rule_row(st, row, head, w)
    for key, value in st.items():
        assert np.array_equal(got[key], value, equal_nan=True), key
