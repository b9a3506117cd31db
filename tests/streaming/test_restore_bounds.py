"""Restored state is checked before anything is written: every counter and
index an operator runs with is an integer in the range it can run with, a
refused restore names the key and leaves the instance as it was, and an
accepted one continues bit for bit."""

import importlib
import pkgutil
import warnings

import numpy as np
import pytest

import brindlecap.functions.rotations as rotations
from brindlecap.functions.rotations import (_kernels_01, _kernels_02, _kernels_03, _kernels_08,
                                             _kernels_09, _kernels_10, _kernels_11, _kernels_13)
from brindlecap.functions.rotations._boilerplate import RotationBase

from .conftest import Context, bits_equal, random_matrix, run_rows


def _stateful_classes():
    """Every stateful streaming operator that runs on plain rows, built with a
    window of 3 over 4 columns."""
    found = []
    for info in pkgutil.iter_modules(rotations.__path__):
        if not info.name.startswith("_kernels_"):
            continue
        module = importlib.import_module(f"{rotations.__name__}.{info.name}")
        for name, cls in sorted(vars(module).items()):
            if (isinstance(cls, type) and issubclass(cls, RotationBase) and not name.startswith("_")
                    and cls.__module__ == module.__name__ and "get_state" in dir(cls)):
                found.append(cls)
    return found


def _build(cls):
    try:
        return cls(3, N_alloc=4)
    except Exception:
        return cls(N_alloc=4)


def _warm(cls, rows=7, seed=3):
    op = _build(cls)
    if getattr(op, "stateful", False) is not True:
        return None
    rng = np.random.default_rng(seed)
    ctx = Context(np.ones((1, 4), dtype=bool))
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            for _ in range(rows):
                op(*[rng.standard_normal(4) for _ in range(cls.arity)], context=ctx)
    except Exception:
        return None  # operators that need more than plain rows (virtual instruments)
    return op


# Configuration a state reports beside its counters, which a restore does not
# take back (the instance keeps its own).
ECHOED = {("virtualization_pairs_spread_correlation_2e26e9", "corr_window"),
          ("virtualization_top_k_correlated_basket_92681c", "corr_window"),
          ("virtualization_top_k_correlated_basket_92681c", "K")}


def _takes_negative(cls, key):
    """The two-input operators (the extreme-ratio family aside) take a
    negative row counter back: its slot is the non-negative remainder."""
    return (cls.__module__.endswith("._kernels_01") and key in ("head", "delay_head")
            and not issubclass(cls, _kernels_01._CompositeExtremeRatioBase))


# Counters a restore converts to an integer first (int() of what is given), as
# the histogram's state format says: only a value out of range is refused.
CONVERTED = {("longitudinal_pairspan_75f0f7", "hist_pos"),
             ("longitudinal_pairspan_75f0f7", "hist_count")}


# Operators whose restore logs a refused state and leaves the instance as it was.
LOGGED_REFUSAL = {"event_trade_4e2e7a"}


def _counter_cases():
    cases = []
    for cls in _stateful_classes():
        try:
            op = _warm(cls)
        except Exception:
            continue
        if op is None:
            continue
        for key, value in op.get_state().items():
            if (cls.__name__, key) in ECHOED:
                continue
            if isinstance(value, (int, np.integer)) and not isinstance(value, bool):
                cases.append(pytest.param(cls, key, id=f"{cls.__name__}-{key}"))
    return cases


def _snapshot(op):
    return {k: np.array(v, copy=True) if isinstance(v, np.ndarray) else repr(v)
            for k, v in op.get_state().items()}


def _unchanged(before, op):
    after = _snapshot(op)
    assert before.keys() == after.keys()
    for k in before:
        if isinstance(before[k], np.ndarray):
            assert before[k].tobytes() == after[k].tobytes(), k
        else:
            assert before[k] == after[k], k


BAD_COUNTERS = [True, -1, 2**63 - 1, 2**70, 2.5, "3"]


@pytest.mark.parametrize("cls, key", _counter_cases())
def test_a_counter_out_of_range_or_not_an_integer_is_refused_whole(cls, key):
    op = _warm(cls)
    state = op.get_state()
    before = _snapshot(op)
    for bad in BAD_COUNTERS:
        if bad == -1 and _takes_negative(cls, key):
            continue
        if (cls.__name__, key) in CONVERTED and bad in (True, 2.5, "3"):
            continue
        if cls.__name__ in LOGGED_REFUSAL:
            op.set_state(dict(state, **{key: bad}))
        else:
            with pytest.raises(ValueError, match=key):
                op.set_state(dict(state, **{key: bad}))
        _unchanged(before, op)
    # What the operator saved it takes back.
    assert op.set_state(state) is not False


W3 = dict(window=3, N_alloc=4)

RANGES = [
    # window counters: count up to the window, head a counter that can still grow
    (lambda: _kernels_09.longitudinal_accumulators_25c7fb(**W3), "count", [4, -1], [0, 3]),
    (lambda: _kernels_09.longitudinal_accumulators_25c7fb(**W3), "head", [2**62 + 1], [2**62]),
    (lambda: _kernels_10.longitudinal_quantile_6800c8(**W3), "count", [True, 4], [3]),
    # the extreme-ratio family stamps its deques with head; the other two-input
    # operators take a negative head back as its remainder
    (lambda: _kernels_01.longitudinal_regression_206a2b(**W3), "head", [-1, -7], [5]),
    (lambda: _kernels_01.longitudinal_regression_01604d(**W3), "head", [2**62 + 1, -2**62 - 1],
     [-1, 2**62]),
    (lambda: _kernels_02.longitudinal_tandemscan_2839ae(**W3), "current_timestep", [-1], [9]),
    # the effective window lies between window_min and the window
    (lambda: _kernels_13.longitudinal_weighted_mean_19606e(**W3), "window_min",
     [0, 4, 2.5, 2**70, True], [1, 3]),
    # a moment's order is a positive int32
    (lambda: _kernels_08.longitudinal_higher_moments_bd4f93(**W3), "k",
     [0, True, 2**31, 2.0], [1, 2**31 - 1]),
]


@pytest.mark.parametrize("make, key, refused, accepted", RANGES)
def test_counter_ranges(make, key, refused, accepted):
    op = make()
    ctx = Context(np.ones((1, 4), dtype=bool))
    x = np.arange(4.0) - 1.5
    for _ in range(2):
        op(*([x] * op.arity), context=ctx)
    state = op.get_state()
    for bad in refused:
        with pytest.raises(ValueError, match=repr(key)):
            op.set_state(dict(state, **{key: bad}))
    for good in accepted:
        fresh = make()
        fresh.set_state(dict(state, **{key: good}))
        assert fresh.get_state()[key] == good and type(fresh.get_state()[key]) is int
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            for _ in range(2):
                fresh(*([x] * fresh.arity), context=ctx)


MACD = [_kernels_03.longitudinal_pairspan_5c9dcb, _kernels_03.longitudinal_pairspan_75f0f7,
        _kernels_03.longitudinal_pairspan_a728b8, _kernels_03.longitudinal_pairspan_c9d5d2]


@pytest.mark.parametrize("cls", MACD, ids=lambda c: c.__name__)
def test_macd_restore_is_all_or_nothing_and_checks_its_counters(cls):
    op = cls(5, 4)
    run_rows(op, random_matrix(np.random.default_rng(1), t=9, n=4))
    state = op.get_state()
    before = _snapshot(op)
    # Every array of the restore differs from the instance's, and the last key
    # read is the one refused: nothing may have been written.
    changed = {k: (v + 1.0 if isinstance(v, np.ndarray) else v) for k, v in state.items()}
    bad = [("count", "7"), ("count", 2.5), ("count", -1), ("count", True)]
    if "hist_pos" in state:
        bad += [("hist_pos", 5), ("hist_pos", -1), ("hist_count", 6), ("hist_count", 2**70)]
    for key, value in bad:
        with pytest.raises(ValueError, match=repr(key)):
            op.set_state(dict(changed, **{key: value}))
        _unchanged(before, op)
    wrong_shape = dict(changed, **{next(iter(state)): np.zeros(3)})
    with pytest.raises(ValueError):
        op.set_state(wrong_shape)
    _unchanged(before, op)


def test_two_window_operator_restores_both_windows_or_neither():
    op = _kernels_03.longitudinal_pairspan_cc03e2(3, N_alloc=4)
    run_rows(op, random_matrix(np.random.default_rng(2), t=8, n=4))
    state = op.get_state()
    before = _snapshot(op)
    w1 = {k: (v + 1.0 if k == "ring" else v) for k, v in state["w1"].items()}
    for bad in [{"head": -1}, {"count": 9}, {"head": True}]:
        with pytest.raises(ValueError):
            op.set_state({"w1": w1, "w2": dict(state["w2"], **bad)})
        _unchanged(before, op)


def _signed_zeros(rng, t, n):
    """Rows of small whole numbers of both signs: windows full of 0.0 and -0.0
    side by side (differences and ratios of equal values)."""
    return rng.choice([-2.0, -1.0, 1.0, 2.0], size=(t, n))


@pytest.mark.parametrize("cls", [_kernels_02.longitudinal_tandemscan_ebdb3f,
                                 _kernels_11.longitudinal_stepfigures_dd80dc,
                                 _kernels_11.longitudinal_stepfigures_339967,
                                 _kernels_02.longitudinal_tandemscan_6565bd],
                         ids=lambda c: c.__name__)
def test_a_restored_sorted_window_continues_bit_for_bit_signed_zeros_included(cls):
    for seed in range(40):
        rng = np.random.default_rng(seed)
        for x in [np.round(random_matrix(rng, t=30, n=5)), _signed_zeros(rng, 30, 5)]:
            a, b = cls(3, 5), cls(3, 5)
            run_rows(a, x[:11])
            b.set_state(a.get_state())
            assert bits_equal(run_rows(a, x[11:]), run_rows(b, x[11:])), seed


# Operators whose resize takes the capacity as int() of what is given.
CAPACITY_CONVERTED = {"virtualization_pairs_spread_correlation_2e26e9",
                      "virtualization_top_k_correlated_basket_92681c"}


def _resizable():
    found = []
    for cls in _stateful_classes():
        try:
            runs = cls.__name__ not in CAPACITY_CONVERTED and _warm(cls) is not None
        except Exception:
            runs = False
        if runs:
            found.append(pytest.param(cls, id=cls.__name__))
    return found


@pytest.mark.parametrize("cls", _resizable())
def test_a_capacity_that_is_not_an_integer_is_refused_and_changes_nothing(cls):
    op = _warm(cls)
    before = _snapshot(op)
    for bad in (4.5, "6", None):
        with pytest.raises(TypeError):
            op.resize(bad)
        _unchanged(before, op)
