import math
from types import SimpleNamespace as NS

import numpy as np
import pytest

from brindlecap.functions.rotations.batch_references.longitudinal import limits
from numeric_support import close

NAN = np.nan
INF = np.inf


def ref(hexid):
    return getattr(limits, f"longitudinal_limits_{hexid}_batch_reference")


def col(values):
    return np.array(values, dtype=float).reshape(-1, 1)


def same(a, b):
    close(np.asarray(a, dtype=float).ravel(), b, rtol=1e-12)


@pytest.mark.parametrize(
    "hexid, inst, values, expected",
    [
        ("a0e5da", NS(_limit=0.1), [100, 105, 110, 115], [100, 100, 100, 115]),
        ("02aae4", NS(_limit=0.1), [100, 105, 110, 115], [100, 100, 105, 110]),
        ("74d8ba", NS(_limit=0.5), [100, 300, 300, 300], [100, 150, 225, 225]),
        ("1da3c7", NS(_limit=0.5), [100, 300, 300, 300], [100, 150, 300, 300]),
        ("edaeb6", NS(_bound=1.0, _change=0.5), [100, 300, 300, 300], [100, 150, 300, 300]),
        ("edaeb6", NS(_bound=1.0, _change=0.5), [100, 400, 400], [100, 150, 225]),
        ("414d6a", NS(_bound=1.0, _change=0.5), [100, 400, 400], [100, 150, 400]),
        ("edaeb6", NS(_bound=0.5, _change=0.5), [100, 10], [100, 50]),
        ("414d6a", NS(_bound=0.5, _change=0.5), [100, 10], [100, 50]),
        ("74d8ba", NS(_limit=0.5), [100, NAN, 100], [100, NAN, 75]),
        ("a0e5da", NS(_limit=0.5), [100, NAN, 100], [100, NAN, 100]),
        ("a0e5da", NS(_limit=0.5), [NAN, 5, 5], [NAN, 5, 5]),
        ("74d8ba", NS(_limit=0.5), [NAN, 5, 5], [NAN, 0, 0]),
        ("1da3c7", NS(_limit=0.5), [NAN, 5, 5], [NAN, 0, 5]),
        ("74d8ba", NS(_limit=3.0), [0, 5, 5], [0, 0, 0]),
        ("edaeb6", NS(_bound=10.0, _change=1.0), [NAN, 5, 5], [NAN, 0, 0]),
        ("edaeb6", NS(_bound=10.0, _change=1.0), [100, NAN, 100], [100, NAN, 0]),
        ("74d8ba", NS(_limit=0.1), [-100, -50, -50], [-100, -90, -81]),
        ("a0e5da", NS(_limit=0.5), [-100, -50, -50], [-100, -100, -100]),
        ("a0e5da", NS(_limit=0.5), [100, INF, 100], [100, INF, 100]),
        ("1da3c7", NS(_limit=0.5), [100, INF, 100], [100, 150, INF]),
        ("77352a", NS(_limit=1.0), [5.0, 5.5, 6.0, 6.2, 4.0], [5.0, 5.0, 5.0, 6.2, 4.0]),
        ("77352a", NS(_limit=1.0), [NAN, NAN, 3.0, NAN, 3.5], [NAN, NAN, 3.0, NAN, 3.0]),
        ("77352a", NS(_limit=NAN), [1.0, 1.5, 1.2], [1.0, 1.5, 1.2]),
        ("77352a", NS(_limit=INF), [2.0, 9.0, -4.0], [2.0, 2.0, 2.0]),
        ("ce9d97", NS(_factor=0.5), [10, 12, NAN, 11], [NAN, 11.0, NAN, 5.5]),
        ("ce9d97", NS(_factor=0.0), [10, NAN, 12, 13], [NAN, NAN, 0.0, 12.0]),
    ],
)
def test_single_input_worked_examples(hexid, inst, values, expected):
    same(ref(hexid)(inst, col(values)), expected)


def test_safe_pct():
    assert limits._safe_pct(5, 0) == INF and limits._safe_pct(-5, 0) == -INF
    assert math.isnan(limits._safe_pct(0, 0)) and math.isnan(limits._safe_pct(NAN, -0.0))
    assert limits._safe_pct(110, 100) == pytest.approx(0.1) and limits._safe_pct(90, -100) == pytest.approx(-1.9)


def test_dependent_worked_example():
    data = col([8, 10, 12, NAN, 16, 20, 24])
    dep = col([100, 120, 240, 250, 0, 0, 5])
    lim, rate = NS(_limit=0.5), NS(_bound=0.5, _change=0.5)
    table = {
        "fd87f7": (lim, [8, 8, 12, NAN, 16, 20, 24]),
        "58a056": (lim, [8, 8, 12, NAN, 6, 3, 4.5]),
        "397641": (lim, [8, 8, 12, NAN, 16, 20, 24]),
        "1ea152": (lim, [8, 8, 15, NAN, 0, 8, 30]),
        "0e26f8": (rate, [8, 10, 15, NAN, 0, 20, 30]),
        "0d425b": (rate, [8, 10, 15, NAN, 0, 20, 30]),
    }
    for hexid, (inst, want) in table.items():
        same(ref(hexid)(inst, data, dep), want)
        assert np.isnan(ref(hexid)(object(), data)).all()  # no second matrix: all NaN, nothing read
    with pytest.raises(IndexError):
        ref("fd87f7")(lim, np.ones((3, 2)), np.ones((2, 2)))
    same(ref("fd87f7")(lim, np.ones((2, 1)), np.ones((3, 4))), [1.0, 1.0])
    with pytest.raises(AttributeError):
        ref("0e26f8")(NS(_bound=1.0), data, dep)


def test_bucket_lag_weights_and_worked_examples():
    defaults = NS(_factor=0.5, _factor_min=0.1, _bucket_count=10, _scaling_factor=2.0)
    lin = [limits._linear_factor(b, 0.5, 0.1, 10) for b in (1, 2, 5, 9, 12)]
    same(np.round(lin, 6), [0.455556, 0.411111, 0.277778, 0.1, -0.033333])
    assert lin[3] != 0.1  # the grouping of the formula rounds just below
    ex = [limits._exp_factor(b, 0.5, 0.1, 2.0, 10) for b in (1, 2, 5, 9, 12)]
    same(np.round(ex, 6), [0.4407, 0.385795, 0.244316, 0.1, 0.01748])
    assert ex[3] == 0.1
    assert limits._exp_factor(3, 0.5, 0.1, 1.0, 10) == 0.5 and limits._exp_factor(3, 0.5, 0.1, -1.0, 10) == 0.5
    assert limits._linear_factor(3, 0.5, 0.1, 1) == 0.5
    with pytest.raises(OverflowError):
        limits._exp_factor(1e6, 0.5, 0.1, 0.5, 10)

    data = col([10, 12, NAN, 11])
    same(ref("a44558")(defaults, data, col([3, 3, 3, 3])), [NAN, 10.733333333333333, NAN, 4.033333333333333])
    same(ref("a44558")(defaults, data, col([3, 3, 3, 0])), [NAN, 10.733333333333333, NAN, 11])
    same(ref("639ce9")(object(), data, col([0, 0.5, -3, 0])), [NAN, 12, NAN, 11])  # no blend: nothing read
    assert np.isnan(ref("639ce9")(object(), data)).all()


# ---------------------------------------------------------------- random data against a direct recursion


def direct_single(data, rate, limit_change, actual_pos, limit=0.3, bound=0.4, change=0.25, dep=None):
    T, N = data.shape
    out = np.full((T, N), NAN)
    for j in range(N):
        prev_out = prev_in = prev_dep = NAN
        init = False
        for t in range(T):
            x = data[t, j]
            curr = 0.0 if np.isnan(x) else x
            d = None if dep is None else (0.0 if np.isnan(dep[t, j]) else dep[t, j])
            if not init:
                result, init = curr, True
            else:
                ref_v = prev_out if actual_pos else prev_in
                ref_v = 0.0 if np.isnan(ref_v) else ref_v
                if dep is None:
                    pct = limits._safe_pct(curr, ref_v)
                else:
                    pct = limits._safe_pct(d, 0.0 if np.isnan(prev_dep) else prev_dep)
                if rate:
                    result = ref_v * ((1 + change) if pct > 0 else (1 - change)) \
                        if not np.isnan(pct) and abs(pct) > bound else curr
                elif not np.isnan(pct) and abs(pct) <= limit:
                    result = ref_v
                elif limit_change:
                    result = ref_v * ((1 + limit) if pct > 0 else (1 - limit))
                else:
                    result = curr
            prev_in, prev_out = curr, result
            if dep is not None:
                prev_dep = d
            masked = np.isnan(x) or (dep is not None and np.isnan(dep[t, j]))
            out[t, j] = NAN if masked else result
    return out


def random_matrix(seed, rows=30, cols=4):
    rng = np.random.default_rng(seed)
    data = 100 * np.exp(np.cumsum(rng.normal(0, 0.3, size=(rows, cols)), axis=0))
    data[rng.random((rows, cols)) < 0.15] = NAN
    data[rng.random((rows, cols)) < 0.05] = 0.0
    return data


FLAGS = {"a0e5da": (False, False, True), "74d8ba": (False, True, True), "02aae4": (False, False, False),
         "1da3c7": (False, True, False), "edaeb6": (True, False, True), "414d6a": (True, False, False)}
DEP_FLAGS = {"fd87f7": (False, False, True), "58a056": (False, True, True), "397641": (False, False, False),
             "1ea152": (False, True, False), "0e26f8": (True, False, True), "0d425b": (True, False, False)}


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_limit_references_match_a_direct_recursion(seed):
    data, dep = random_matrix(seed), random_matrix(seed + 5)
    inst = NS(_limit=0.3, _bound=0.4, _change=0.25)
    for hexid, flags in FLAGS.items():
        same(ref(hexid)(inst, data), direct_single(data, *flags).ravel())
    for hexid, flags in DEP_FLAGS.items():
        same(ref(hexid)(inst, data, dep), direct_single(data, *flags, dep=dep).ravel())


def test_shapes():
    inst = NS(_limit=1.0, _bound=1.0, _change=1.0, _factor=0.5, _factor_min=0.1, _bucket_count=10,
              _scaling_factor=2.0)
    for name in dir(limits):
        if name.endswith("_batch_reference"):
            fn = getattr(limits, name)
            assert fn(inst, np.empty((0, 3))).shape == (0, 3)
            with pytest.raises(ValueError):
                fn(inst, np.ones(3))
    with pytest.raises(AttributeError):
        ref("a0e5da")(object(), np.empty((0, 2)))
    with pytest.raises(TypeError):
        limits._limit_ref(inst, np.ones((1, 1)), limit_change=True)
