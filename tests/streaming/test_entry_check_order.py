"""The order in which module-level entry points check their arguments: with
two arguments wrong, the one checked first is the one reported, and nothing
is written. Each case below has two faults whose errors differ, so a change
in the order of the checks shows."""

import re

import numpy as np
import pytest

from brindlecap.functions.rotations import _kernels_01 as regression
from brindlecap.functions.rotations import _kernels_06 as deques
from brindlecap.functions.rotations import _kernels_10 as quantiles
from brindlecap.functions.rotations import _kernels_11 as stepfigures
from brindlecap.functions.rotations import _kernels_12 as ewma

N, W = 3, 4


class NoTruth:
    """An argument whose truth cannot be taken."""

    def __bool__(self):
        raise RuntimeError("no truth")


def sorted_update():
    return dict(ring=np.full((W, N), np.nan), valid=np.zeros((W, N), np.uint8),
                sorted=np.zeros((N, W + 1)), lens=np.zeros(N, np.int64),
                x=np.arange(N, dtype=float), N=N, W=W, cap=W + 1, head=2, count=0)


def signed_rank():
    return dict(sorted=np.zeros((N, W + 1)), lens=np.zeros(N, np.int64), cap=W + 1,
                x=np.arange(N, dtype=float), out=np.zeros(N), N=N)


def pct_sorted():
    return dict(pct=np.arange(N, dtype=float), evicted=np.zeros(N), has_evicted=False,
                sorted_data=np.zeros((N, W)), sorted_lens=np.zeros(N, np.int64),
                out=np.zeros(N), W=W, N=N, stat_code=1)


def pct_dense():
    return dict(pct=np.arange(N, dtype=float), pct_ring=np.ones((W, N)),
                nobs_in_pct=np.full(N, W, np.int64), out=np.zeros(N), pct_count=W, W=W, N=N)


def slope():
    return dict(x=np.arange(N, dtype=float), ring=np.ones((W, N)),
                valid_ring=np.ones((W, N), np.uint8), reciprocal_lags=1 / np.arange(1.0, W + 1),
                out=np.zeros(N), N=N, W=W, pos=1, count=W)


def deque_update():
    cursor = lambda: np.zeros(N, np.int32)  # noqa: E731
    return dict(x=np.arange(N, dtype=float), ring=np.zeros((W, N)),
                nan_ring=np.zeros((W, N), np.uint8), nan_count=np.zeros(N),
                per_inst_count=np.zeros(N, np.int64), min_deq_ts=np.zeros((W, N), np.int64),
                min_deq_front=cursor(), min_deq_back=cursor(), min_deq_size=cursor(),
                max_deq_ts=np.zeros((W, N), np.int64), max_deq_front=cursor(),
                max_deq_back=cursor(), max_deq_size=cursor(), N=N, W=W, pos=1, abs_ts=5, count=2)


def ewm_std():
    return dict(x=np.arange(N, dtype=float), S=np.ones(N), Q=np.ones(N), Z=np.ones(N),
                count=np.ones(N, np.int64), out=np.zeros(N), N=N, alpha=0.5, lambda_=0.5)


CASES = [
    # the sorted window's update reads head, then the window, then cap
    (quantiles._dispatch_sorted_update, sorted_update, dict(head="h", N=1.5),
     TypeError, "'str' object cannot be interpreted as an integer"),
    (quantiles._dispatch_sorted_update, sorted_update, dict(count=9, cap="c"),
     ValueError, "N=3, W=4, pos=2, count=9 do not describe a window"),
    (quantiles._dispatch_sorted_update, sorted_update, dict(cap=W, ring=np.zeros((1, N))),
     ValueError, "head must not be negative and cap must exceed W"),
    (quantiles._dispatch_sorted_update, sorted_update,
     dict(ring=np.zeros((1, N)), sorted=np.zeros((1, 1))),
     ValueError, "ring holds 3 elements, fewer than W * N=12"),
    (quantiles._dispatch_sorted_update, sorted_update,
     dict(sorted=np.zeros((N, W)), lens=np.full(N, 99, np.int64)),
     ValueError, "sorted holds fewer than N * cap"),
    # every buffer taken before cap and N are read, those before any length
    (quantiles._dispatch_signed_rank_output, signed_rank, dict(cap=0, out=np.zeros(N, np.float32)),
     ValueError, "Buffer dtype mismatch"),
    (quantiles._dispatch_signed_rank_output, signed_rank, dict(cap=0, x=np.zeros(1)),
     ValueError, "N must not be negative and cap must be positive"),
    (quantiles._dispatch_signed_rank_output, signed_rank,
     dict(x=np.zeros(1), sorted=np.zeros((1, 1))),
     ValueError, "x holds 1 elements, fewer than N=3"),
    # the eviction flag's truth is taken in its place among the buffers, the
    # statistic's code once N is checked
    (stepfigures._dispatch_pct_change_sorted, pct_sorted,
     dict(has_evicted=NoTruth(), sorted_data=np.zeros(N * W)),
     RuntimeError, "no truth"),
    (stepfigures._dispatch_pct_change_sorted, pct_sorted,
     dict(has_evicted=NoTruth(), evicted=np.zeros((1, N))),
     ValueError, "Buffer has wrong number of dimensions (expected 1, got 2) for evicted"),
    (stepfigures._dispatch_pct_change_sorted, pct_sorted, dict(N=-1, stat_code="s"),
     ValueError, "N must not be negative"),
    (stepfigures._dispatch_pct_change_sorted, pct_sorted, dict(stat_code="s", W=0),
     TypeError, "'str' object cannot be interpreted as an integer"),
    (stepfigures._dispatch_pct_change_median, pct_dense,
     dict(pct_ring=np.zeros((1, N)), out=np.zeros(1)),
     ValueError, "a buffer holds 1 elements, fewer than N=3"),
    (stepfigures._dispatch_pct_change_median, pct_dense, dict(pct_ring=np.zeros((1, N))),
     ValueError, "pct_ring holds 3 elements, fewer than W * N"),
    # the slope's window, then its rows, then the lags the count needs
    (regression._dispatch_slope_update, slope, dict(pos=W, reciprocal_lags=np.zeros(1)),
     ValueError, "N=3, W=4, pos=4, count=4 do not describe a window"),
    (regression._dispatch_slope_update, slope,
     dict(valid_ring=np.ones((1, N), np.uint8), reciprocal_lags=np.zeros(1)),
     ValueError, "valid_ring holds 3 elements, fewer than W * N=12"),
    (regression._dispatch_slope_update, slope, dict(reciprocal_lags=np.zeros(2)),
     ValueError, "reciprocal_lags holds 2 elements, fewer than 4"),
    # the deques' window and abs_ts before any length, the cursors last
    (deques._dispatch_update, deque_update, dict(abs_ts=6, x=np.zeros(1)),
     ValueError, "abs_ts must not be negative and pos must be abs_ts mod W"),
    (deques._dispatch_update, deque_update,
     dict(max_deq_ts=np.zeros((1, N), np.int64), min_deq_front=np.zeros(1, np.int32)),
     ValueError, "max_deq_ts holds 3 elements, fewer than W * N=12"),
    (deques._dispatch_update, deque_update,
     dict(min_deq_back=np.zeros(1, np.int32), max_deq_front=np.zeros(N, np.int64)),
     ValueError, "min_deq_back holds 1 elements, fewer than 3"),
    # the smoothing factors are read before any length is checked
    (ewma._dispatch_ewm_std, ewm_std, dict(alpha="a", S=np.zeros(1)),
     TypeError, "must be real number, not str"),
    (ewma._dispatch_ewm_std, ewm_std, dict(count=np.zeros(1, np.int64), Q=np.zeros(1)),
     ValueError, "array holds 1 elements, fewer than N=3"),
]


@pytest.mark.parametrize("entry,make,faults,error,message", CASES,
                         ids=lambda c: getattr(c, "__name__", None))
def test_the_first_check_reports_and_nothing_is_written(entry, make, faults, error, message):
    args = dict(make(), **faults)
    before = {k: v.copy() for k, v in args.items() if isinstance(v, np.ndarray)}
    with pytest.raises(error, match="^" + re.escape(message)):
        entry(**args)
    for key, value in before.items():
        assert args[key].tobytes() == value.tobytes(), key


@pytest.mark.parametrize("entry,make", [
    (quantiles._dispatch_sorted_update, sorted_update),
    (quantiles._dispatch_signed_rank_output, signed_rank),
    (stepfigures._dispatch_pct_change_sorted, pct_sorted),
    (stepfigures._dispatch_pct_change_median, pct_dense),
    (regression._dispatch_slope_update, slope),
    (deques._dispatch_update, deque_update),
    (ewma._dispatch_ewm_std, ewm_std),
], ids=lambda c: getattr(c, "__name__", None))
def test_the_fixtures_alone_pass_every_check(entry, make):
    entry(**make())
