"""Event-trade operators: trigger windows, entry and exit holds, lagged-position PnL."""

import numpy as np
import pytest
import structlog

from brindlecap.functions.rotations import _kernels_15 as k

from .conftest import Context, Utility, bits_equal

CURRENT = k.event_trade_65bd11
HELD = k.event_trade_acbbbe
HOLD_NAN = k.event_trade_20e415
HOLD_ZERO = k.event_trade_38bc0d
PNL = k.event_trade_4e2e7a
nan = np.nan


def drive(op, *cols):
    cols = [np.asarray(c, dtype=np.float64) for c in cols]
    cols = [c[:, None] if c.ndim == 1 else c for c in cols]
    t_len, n = cols[0].shape
    u = np.ones((t_len, n), dtype=bool)
    return np.array([op(*[c[t] for c in cols], context=Context(u, t)) for t in range(t_len)])


class TestTriggerWindows:
    def test_worked_example(self):
        x = [10.0, 11, 12, 13, 14, 15, 16]
        g = [1, 1, 2, 2, 2, 2, 3]
        assert bits_equal(drive(CURRENT(2, 1), x, g).ravel(), [0, 0, 12, 13, 14, 0, 16])
        assert bits_equal(drive(HELD(2, 1), x, g).ravel(), [0, 0, 12, 12, 12, 0, 16])

    @pytest.mark.parametrize("x,g,want", [
        ([1.0, 2, 3, 4, 5], [5, 5, 6, 6, 6], [0, 0, 3, 4, 0]),
        ([1.0, 2, 3, 4], [5, nan, 5, 5], [0, nan, 0, 0]),
        ([1.0, nan, 3, 4], [5, 6, 6, 6], [0, nan, 3, 4]),
        ([1.0, 2, 3], [0.0, -0.0, 0.0], [0, 0, 0]),
    ])
    def test_cases(self, x, g, want):
        assert bits_equal(drive(CURRENT(1, 1), x, g).ravel(), want)

    def test_nonpositive_period_passes_input_through(self):
        op = CURRENT(0)
        assert bits_equal(drive(op, [1.0, 2, nan], [1, 2, 3]).ravel(), [1.0, 2.0, nan])
        assert np.isnan(op.get_state()["prev_trigger"]).all()

    def test_restart_inside_an_open_window(self):
        out = drive(HELD(3, 1), [1.0, 2, 3, 4, 5, 6, 7, 8], [0, 1, 1, 2, 2, 2, 2, 2]).ravel()
        assert bits_equal(out, [0, 2, 2, 4, 4, 4, 4, 0])


class TestHolds:
    rows = np.array([(10, 0, 0), (11, 1, 0), (12, 0, 0), (13, 2, 0), (14, 0, 1), (15, 0, 0),
                     (16, 1, 1), (17, 0, 0)], dtype=float)

    @pytest.mark.parametrize("cls,flat", [(HOLD_NAN, nan), (HOLD_ZERO, 0.0)])
    def test_worked_example(self, cls, flat):
        out = drive(cls(1), self.rows[:, 0], self.rows[:, 1], self.rows[:, 2]).ravel()
        assert bits_equal(out, [flat, 11, 11, 13, flat, flat, flat, flat])

    def test_nan_row_is_invisible_and_negative_exit_is_no_signal(self):
        op = HOLD_ZERO(1)
        out = drive(op, [5.0, 6, 7], [1, nan, 0], [-1, 0, 0]).ravel()
        assert bits_equal(out, [5.0, nan, 5.0])
        st = op.get_state()
        assert st["held_value"][0] == 5.0 and st["in_position"][0] == 1


class TestLaggedPnl:
    def test_default_lags_and_worked_example(self):
        op = PNL(N_alloc=1)
        assert (op._trading_ts, op._holding_ts, op.min_periods) == (3, 4, 5)
        p = np.arange(1.0, 8.0)
        out = drive(op, p, np.full(7, 2.0), np.full(7, 3.0)).ravel()
        assert bits_equal(out, [nan] * 4 + [1 * 2 + 2 * 3, 2 * 2 + 3 * 3, 3 * 2 + 4 * 3])
        st = op.get_state()
        assert (st["head"], st["count"], st["position_buf"].shape) == (2, 7, (5, 1))

    @pytest.mark.parametrize("a,b,lags,min_periods", [(0, 0, (3, 4), 5), (10, 2, (10, 4), 11)])
    def test_lag_floors(self, a, b, lags, min_periods):
        op = PNL(a, b, N_alloc=2)
        assert (op._trading_ts, op._holding_ts) == lags and op.min_periods == min_periods

    def test_nan_position_blanks_its_lags(self):
        p = np.arange(1.0, 10.0)
        p[2] = nan  # call 3
        out = drive(PNL(N_alloc=1), p, np.ones(9), np.ones(9)).ravel()
        assert np.isnan(out[[2, 5, 6]]).all() and not np.isnan(out[[4, 7, 8]]).any()

    def test_direct_compute_with_another_width_raises(self):
        op = PNL(N_alloc=5)
        x = np.ones(3)
        with pytest.raises(AssertionError, match=r"^N \(3\) != N_alloc \(5\)$"):
            op.compute([x, x, x], None, None, np.zeros(3), 3)
        assert (op._count, op._head) == (0, 0)

    def test_count_reset_returns_to_warm_up(self):
        op = PNL(N_alloc=1)
        drive(op, np.ones(6), np.ones(6), np.ones(6))
        st = op.get_state()
        st["count"] = 0
        op.set_state(st)
        assert np.isnan(drive(op, np.ones(4), np.ones(4), np.ones(4))).all()

    def test_resize_keeps_history(self):
        op = PNL(N_alloc=3)
        drive(op, np.ones((6, 3)), np.ones((6, 3)), np.ones((6, 3)))
        op.resize(5)
        assert op._position_buf.shape == (5, 5) and np.isnan(op._position_buf[:, 3:]).all()
        out = drive(op, np.ones((1, 5)), np.ones((1, 5)), np.ones((1, 5)))[0]
        assert bits_equal(out, [2.0, 2.0, 2.0, nan, nan])


class TestState:
    @pytest.mark.parametrize("cls,arity", [(CURRENT, 2), (HELD, 2), (HOLD_NAN, 3),
                                           (HOLD_ZERO, 3), (PNL, 3)])
    def test_checkpoint_recover_round_trip(self, cls, arity, rng):
        x = rng.standard_normal((12, 3)).round()
        cols = [x] + [np.abs(rng.standard_normal((12, 3))).round()] * (arity - 1)
        a, b = cls(N_alloc=3), cls(N_alloc=3)
        drive(a, *[c[:6] for c in cols])
        u = Utility()
        a.checkpoint(u)
        assert b.recover(u) is True
        assert bits_equal(drive(a, *[c[6:] for c in cols]), drive(b, *[c[6:] for c in cols]))

    def test_fresh_state_without_columns(self):
        assert CURRENT().get_state() == {"prev_trigger": None, "periods_remaining": None}

    @pytest.mark.parametrize("state", [
        [1, 2], None, {}, {"unknown": 1}, {"held_value": None},
    ])
    def test_non_mappings_and_empty_states_change_nothing(self, state):
        op = HOLD_ZERO(N_alloc=2)
        op.set_state(state)
        assert (op._held_value == 0).all()

    @pytest.mark.parametrize("bad", [
        {"held_value": ["a", "b"], "in_position": [1, 1]},
        {"held_value": [1.0, 2.0, 3.0], "in_position": [1, 1]},
        {"held_value": [1.0, 2.0], "in_position": [1]},
    ])
    def test_a_restore_that_fails_changes_nothing_and_says_so(self, bad):
        op = HOLD_ZERO(N_alloc=2)
        drive(op, [[1.0, 2.0]], [[1, 1]], [[0, 0]])
        before = op.get_state()
        with structlog.testing.capture_logs() as logs:
            op.set_state(bad)
            u = Utility()
            u.store[op._name] = bad
            assert op.recover(u) is False
        assert logs and all(e["log_level"] == "warning" for e in logs)
        assert {e["event"] for e in logs} <= {"event_trade.set_state_failed",
                                              "event_trade.robust_set_state_failed"}
        after = op.get_state()
        assert bits_equal(before["held_value"], after["held_value"])
        assert (before["in_position"] == after["in_position"]).all()

    @pytest.mark.parametrize("make,state", [
        # arrays into an instance that has made none yet (no column count)
        (lambda: CURRENT(), {"prev_trigger": [1.0], "periods_remaining": [0]}),
        # a counter given as None is refused, not skipped
        (lambda: PNL(N_alloc=2), {"head": None}),
        # an array that numpy would broadcast to the instance's shape
        (lambda: HOLD_NAN(N_alloc=3), {"held_value": [1.0], "in_position": [1, 1, 1]}),
    ])
    def test_refused_restores_name_the_key_and_change_nothing(self, make, state):
        op = make()
        before = {key: repr(v) for key, v in op.get_state().items()}
        with structlog.testing.capture_logs() as logs:
            assert op.set_state(state) is None
        assert [e["event"] for e in logs] == ["event_trade.set_state_failed"]
        assert "state key '" in str(logs[0]["exc_info"])
        assert {key: repr(v) for key, v in op.get_state().items()} == before

    def test_recover_defers_to_a_subclass_set_state(self):
        seen = []

        class Own(HOLD_ZERO):
            def set_state(self, state):
                seen.append(sorted(state))

        op, u = Own(N_alloc=2), Utility()
        op.checkpoint(u)
        assert op.recover(u) is True and seen == [["held_value", "in_position"]]

    def test_a_ring_of_another_shape_is_refused(self):
        op = PNL(N_alloc=2)
        st = op.get_state()
        st["position_buf"] = np.zeros((3, 2))
        op.set_state(st)
        assert op._position_buf.shape == (5, 2)

    def test_state_arrays_replaced_in_place_are_checked_before_the_kernel(self):
        op = HOLD_NAN(N_alloc=3)
        op._held_value = np.zeros(1)
        with pytest.raises(ValueError, match="_held_value"):
            drive(op, [[1.0, 2, 3]], [[1, 1, 1]], [[0, 0, 0]])

    @pytest.mark.parametrize("cls,fill", [(CURRENT, None), (HOLD_ZERO, 0.0), (HOLD_NAN, nan)])
    def test_resize_grows_and_cuts(self, cls, fill):
        op = cls(N_alloc=3)
        op.resize(5)
        assert op._n_alloc == 5 and op._output_buf.shape == (5,)
        if fill is not None:
            assert bits_equal(op._held_value[3:], [fill, fill])
        op.resize(2)
        assert all(len(v) == 2 for v in op.get_state().values())
        lazy = cls()
        lazy.resize(4)
        assert all(v is None for v in lazy.get_state().values())

    def test_stateful_and_no_family_table(self):
        assert all(c(N_alloc=1).stateful for c in (CURRENT, HELD, HOLD_NAN, HOLD_ZERO, PNL))
        assert not hasattr(k, "EVENT_TRADE_ROTATIONS")
        assert k._resize_state_array(np.array([1.0, 2.0]), 3, -1.0, np.float64).tolist() == \
            [1.0, 2.0, -1.0]
        assert k._robust_set_state({"a": [1, 2]}, "a").dtype == np.float64


@pytest.mark.parametrize("cls", [CURRENT, HELD, HOLD_NAN, HOLD_ZERO, PNL])
def test_compute_called_directly_runs_the_class_kernel(cls):
    # Each class's compute is its own function: called on an instance it
    # writes what a call of the operator returns, row for row.
    rng = np.random.default_rng(5)
    direct, called = cls(N_alloc=3), cls(N_alloc=3)
    universe = np.ones((8, 3), dtype=bool)
    for t in range(8):
        args = [np.round(rng.standard_normal(3)) for _ in range(cls.arity)]
        out = np.empty(3)
        assert cls.compute(direct, args, [np.isnan(a) for a in args], np.zeros(3, bool), out, 3) == 0
        assert bits_equal(out, called(*args, context=Context(universe, t)))
    assert cls.compute.__qualname__ == f"{cls.__name__}.compute"


class _RefusesTruth(int):
    # A column count the allocation takes, whose truth test raises.
    def __bool__(self):
        raise ZeroDivisionError("no truth here")


@pytest.mark.parametrize("make", [lambda n: HELD(2, N_alloc=n), lambda n: HOLD_NAN(N_alloc=n),
                                  lambda n: PNL(N_alloc=n)])
def test_a_column_count_whose_truth_fails_fails_the_constructor(make):
    with pytest.raises(ZeroDivisionError, match="no truth here"):
        make(_RefusesTruth(3))


@pytest.mark.parametrize("cls", [CURRENT, HELD, HOLD_NAN, HOLD_ZERO, PNL])
def test_state_made_on_the_first_row_matches_state_made_by_the_constructor(cls, rng):
    # Without a column count the arrays wait for the first row, which gives
    # them its width, their declared fills and (the PnL) the ring's rows.
    lazy, made = cls(), cls(N_alloc=4)
    assert all(v is None or v == 0 for v in lazy.get_state().values())
    rows = [np.round(rng.standard_normal((10, 4))) for _ in range(cls.arity)]
    assert bits_equal(drive(lazy, *rows), drive(made, *rows))
    got, want = lazy.get_state(), made.get_state()
    assert list(got) == list(want)
    for key in want:
        assert np.asarray(got[key]).dtype == np.asarray(want[key]).dtype
        assert bits_equal(np.asarray(got[key], dtype=float), np.asarray(want[key], dtype=float))


@pytest.mark.parametrize("make,given", [
    (lambda **kw: CURRENT(3, 2, **kw), {"_period": 3}),
    (lambda **kw: CURRENT(N_alloc=2, period=3.7, **kw), {"_period": 3}),
    (lambda **kw: HOLD_NAN(2, **kw), {"_n_alloc": 2}),
    (lambda **kw: PNL(5, 7, 2, **kw), {"_trading_ts": 5, "_holding_ts": 7, "_max_lag": 7}),
    (lambda **kw: PNL(N_alloc=2, holding_timesteps=7, trading_timesteps=9, **kw),
     {"_trading_ts": 9, "_holding_ts": 7, "_max_lag": 9}),
])
def test_constructor_parameters_by_position_or_name_and_further_keywords(make, given):
    plain, extra = make(), make(name="x", universe=None)
    for op in (plain, extra):
        assert {key: getattr(op, key) for key in given} == given
    assert plain._output_buf.shape == extra._output_buf.shape


@pytest.mark.parametrize("make", [lambda: CURRENT(2, period=3), lambda: PNL(1, 2, 3, 4),
                                  lambda: HOLD_ZERO(2, N_alloc=2)])
def test_a_parameter_given_twice_or_too_many_is_refused(make):
    with pytest.raises(TypeError):
        make()
