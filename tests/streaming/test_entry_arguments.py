"""Entry points that take their buffers by position or by name (the deviation
module's row kernels): one binding for both, and the interpreter's own errors
for an argument missing, repeated, unknown or in excess."""

import re

import numpy as np
import pytest

from brindlecap.functions.rotations import _kernels_02 as k

NAMES = ["x", "ring", "valid_ring", "running_sum", "nobs", "N", "W", "pos", "count"]


def window(n=3, w=2):
    return {
        "x": np.array([1.0, np.nan, -2.5]),
        "ring": np.zeros((w, n)),
        "valid_ring": np.zeros((w, n), dtype=np.uint8),
        "running_sum": np.zeros(n),
        "nobs": np.zeros(n, dtype=np.int64),
        "N": n, "W": w, "pos": 0, "count": 0,
    }


def test_arguments_by_position_by_name_and_mixed_bind_alike():
    states = []
    for split in (len(NAMES), 0, 4):
        a = window()
        positional = [a[name] for name in NAMES[:split]]
        named = {name: a[name] for name in NAMES[split:]}
        k._dispatch_ring_update(*positional, **named)
        states.append(a)
    for a in states[1:]:
        for key in ("ring", "valid_ring", "running_sum", "nobs"):
            assert a[key].tobytes() == states[0][key].tobytes(), key
    assert states[0]["running_sum"].tolist() == [1.0, 0.0, -2.5]
    assert states[0]["nobs"].tolist() == [1, 0, 1]


@pytest.mark.parametrize("call,message", [
    (lambda a: k._dispatch_ring_update(*[a[n] for n in NAMES], 0),
     "_dispatch_ring_update() takes 9 arguments (10 given)"),
    (lambda a: k._dispatch_ring_update(*[a[n] for n in NAMES], colour=1),
     "_dispatch_ring_update() got an unexpected keyword argument 'colour'"),
    (lambda a: k._dispatch_ring_update(*[a[n] for n in NAMES[:3]], x=a["x"]),
     "_dispatch_ring_update() got multiple values for argument 'x'"),
    (lambda a: k._dispatch_ring_update(a["x"], N=3, W=2, pos=0, count=0),
     "_dispatch_ring_update() missing required argument 'ring'"),
])
def test_argument_errors_are_type_errors_and_change_nothing(call, message):
    a = window()
    before = {key: a[key].copy() for key in ("ring", "valid_ring", "running_sum", "nobs")}
    with pytest.raises(TypeError, match="^" + re.escape(message) + "$"):
        call(a)
    for key, value in before.items():
        assert a[key].tobytes() == value.tobytes(), key


def median_window(n=2, w=5):
    return {
        "x": np.array([1.0, -2.0])[:n],
        "ring_t": np.zeros((n, w)),
        "valid_ring_t": np.zeros((n, w), dtype=np.uint8),
        "nobs": np.zeros(n, dtype=np.int64),
        "scratch1": np.zeros(w), "scratch2": np.zeros(w),
        "out": np.zeros(n),
        "N": n, "W": w, "pos": 0, "count": 0,
    }


@pytest.mark.parametrize("call,error", [
    # a scratch row holds one window: with fewer columns than the window,
    # a row long enough for N is still too short
    (lambda a: k._dispatch_median_ad_median_full(**dict(a, scratch2=np.zeros(2))), ValueError),
    # the instrument-major ring holds W * N cells
    (lambda a: k._dispatch_median_ad_median_full(**dict(a, ring_t=np.zeros(9))), ValueError),
    (lambda a: k._dispatch_median_ad_median_full(**dict(a, count=6)), ValueError),
    # a statistic's code is a 32-bit integer
    (lambda a: k._dispatch_rolling_stat_sorted_output(
        np.zeros((2, 5)), np.zeros(2, np.int64), a["out"], 2, 5, 2**40), OverflowError),
])
def test_window_rows_and_codes_are_checked_before_the_row_runs(call, error):
    a = median_window()
    before = {key: a[key].copy() for key in ("ring_t", "valid_ring_t", "nobs", "out")}
    with pytest.raises(error):
        call(a)
    for key, value in before.items():
        assert a[key].tobytes() == value.tobytes(), key
    k._dispatch_median_ad_median_full(**a)
    assert a["nobs"].tolist() == [1, 1] and a["out"].tolist() == [0.0, 0.0]
