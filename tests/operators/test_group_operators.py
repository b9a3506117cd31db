"""Group operators: every family against the independent whole-matrix
references, worked example rows, and the group-id rules."""

import ast
import math
import os
import subprocess
import sys

import numpy as np
import pytest

from brindlecap.functions.rotations import (_kernels_16, _kernels_18, _kernels_26, _kernels_30, _kernels_31,
                                            _kernels_38, _kernels_39, _kernels_42, _kernels_47,
                                            _kernels_48)
from brindlecap.functions.rotations.batch_references.collection import _helpers as ref

from .conftest import INF, NAN, assert_bits_equal, call, canonical, direct
from wait_support import DEADLINE  # noqa: E402

CLIPS = [v for k, v in vars(_kernels_16).items() if k.startswith("collection_clip_")]
ARITY2 = [
    *CLIPS,
    *[getattr(_kernels_18, n) for n in ("collection_fill_481c46", "collection_fill_c530f3",
                                        "collection_fill_bd2085", "collection_fill_44cb17",
                                        "collection_fill_813da7", "collection_fill_a8afab",
                                        "collection_fill_62cbad")],
    *[getattr(_kernels_26, n) for n in ("collection_normalize_750435",
                                        "collection_normalize_7a2b44",
                                        "collection_normalize_5d23a3",
                                        "collection_normalize_042c2f",
                                        "collection_normalize_d4aed1",
                                        "collection_normalize_fb79bb",
                                        "collection_normalize_00d79d")],
    _kernels_30.collection_rank_47970d, _kernels_30.collection_rank_89d9ef,
    *[v for k, v in vars(_kernels_31).items() if k.startswith("collection_ratio_")],
    *[v for k, v in vars(_kernels_38).items() if k.startswith("collection_quantile_")],
    *[v for k, v in vars(_kernels_39).items() if k.startswith("collection_spread_")],
    *[v for k, v in vars(_kernels_42).items() if k.startswith("collection_moments_")],
]
ARITY3 = [_kernels_30.collection_rank_e5da80,
          *[v for k, v in vars(_kernels_47).items() if k.startswith("collection_regression_")]]


def group_row(rng, n, n_groups):
    """Values with ties and NaN; ids with NaN, negative, -0.0, fractional,
    single-member and all-NaN-valued groups."""
    x = np.round(rng.normal(0, 3, n)) + 0.0
    x[rng.random(n) < 0.15] = NAN
    ids = rng.integers(-2, n_groups, n).astype(float)
    ids[rng.random(n) < 0.1] = NAN
    ids[ids == 0] = rng.choice([0.0, -0.0], (ids == 0).sum())
    ids[rng.random(n) < 0.05] = 7.5
    if n > 3:
        ids[0] = 99.0  # a single-member group
        ids[1] = ids[2] = 55.0
        x[1] = x[2] = NAN  # a group whose values are all NaN
    return x, ids


def expected(op, rows):
    return canonical(np.array(ref.reference_row(op, rows), dtype=float))


@pytest.mark.parametrize("cls", ARITY2, ids=lambda c: c.__name__)
@pytest.mark.parametrize("n, n_groups", [(1, 1), (5, 2), (40, 4), (120, 30)])
def test_arity2_matches_reference(rng, cls, n, n_groups):
    for _ in range(4):
        x, g = group_row(rng, n, n_groups)
        op = cls()
        got = canonical(direct(op, x, g))
        assert_bits_equal(got, expected(op, [x, g]), cls.__name__)


@pytest.mark.parametrize("cls", ARITY3, ids=lambda c: c.__name__)
@pytest.mark.parametrize("n, n_groups", [(2, 1), (40, 4), (120, 30)])
def test_arity3_matches_reference(rng, cls, n, n_groups):
    for _ in range(4):
        y, g = group_row(rng, n, n_groups)
        x = np.round(rng.normal(0, 2, n)) + 0.0
        x[rng.random(n) < 0.1] = NAN
        op = cls()
        got = canonical(direct(op, y, x, g))
        assert_bits_equal(got, expected(op, [y, x, g]), cls.__name__)


def test_through_protocol_and_batch_reference(rng):
    x, g = group_row(rng, 30, 3)
    universe = rng.random(30) > 0.2
    x[5] = INF
    for cls in (_kernels_26.collection_normalize_7a2b44, _kernels_42.collection_moments_0a61bb,
                _kernels_31.collection_ratio_153479):
        op = cls()
        got = call(op, x, g, universe=universe)
        xin = np.where(np.isinf(x), NAN, x)
        exp = expected(op, [xin, g])
        exp[~universe] = NAN
        exp[~np.isfinite(exp)] = NAN
        assert_bits_equal(got, canonical(exp), cls.__name__)
        batch = op.batch_reference(np.stack([xin, xin]), np.stack([g, g]))
        assert batch.shape == (2, 30)


@pytest.mark.parametrize("cls, x, g, out", [
    (_kernels_18.collection_fill_481c46, [1, NAN, 3], [1, 1, 1], [1, 2, 3]),
    (_kernels_18.collection_fill_481c46, [NAN, 5], [1, NAN], [NAN, NAN]),
    (_kernels_18.collection_fill_481c46, [2, NAN], [-1, -1], [2, 2]),
    (_kernels_18.collection_fill_bd2085, [1, -3, 2], [0, 0, 1], [0.25, -0.75, 1]),
    (_kernels_18.collection_fill_bd2085, [1, 2], [-1, -1], [NAN, NAN]),
    (_kernels_18.collection_fill_44cb17, [2, 1, -4], [1, 1, 1], [1 / 3, 1 / 6, -0.5]),
    (_kernels_18.collection_fill_44cb17, [2, 0], [1, 1], [0.5, NAN]),
    (_kernels_18.collection_fill_a8afab, [2, 6, -1, 0], [1] * 4, [0.25, 0.75, 0, 0]),
    (_kernels_18.collection_fill_62cbad, [-1, -3, 2], [-5] * 3, [-0.25, -0.75, 0]),
    (_kernels_18.collection_fill_c530f3, [3, NAN, 1, 2], [0] * 4, [3, 2, 1, 2]),
    (_kernels_18.collection_fill_c530f3, [1, 4, NAN], [0.0, -0.0, 0.0], [1, 4, 2.5]),
    (_kernels_26.collection_normalize_7a2b44, [1, 2, 3, 4], [0] * 4, [-1.5, -0.5, 0.5, 1.5]),
    (_kernels_26.collection_normalize_5d23a3, [1, 2, 3, 4], [0] * 4,
     [-1, -0.33333333333333337, 0.33333333333333326, 1]),
    (_kernels_26.collection_normalize_750435, [0.1, 0.1, 0.1], [0] * 3,
     [-0.8164965809277261] * 3),
    (_kernels_26.collection_normalize_750435, [5, NAN, 3, 8, 2], [1, 1, 2, 1, NAN],
     [-0.7071067811865476, NAN, NAN, 0.7071067811865476, NAN]),
    (_kernels_26.collection_normalize_fb79bb, [5, 5, 7, 9], [0] * 4, [1 / 3, 1 / 3, 7 / 12, 0.75]),
    (_kernels_30.collection_rank_47970d, [10, 20, 20, 30], [0] * 4, [0.25, 0.625, 0.625, 1.0]),
    (_kernels_30.collection_rank_89d9ef, [-3, 0, 2, 5], [0] * 4, [-1.0, -0.5, 0.5, 1.0]),
    (_kernels_30.collection_rank_89d9ef, [0.0], [0], [-1.0]),
    (_kernels_30.collection_rank_47970d, [1.0, 2.0], [-1, 0], [NAN, 1.0]),
    (_kernels_31.collection_ratio_153479, [2, 4, 3, 5], [1, 1, 2, NAN], [2 / 3, 4 / 3, 1, NAN]),
    (_kernels_31.collection_ratio_f4bba9, [1, 2, 3, 10], [0] * 4, [0.4, 0.8, 1.2, 4]),
    (_kernels_31.collection_ratio_091983, [1, 2, 3, 10], [0] * 4, [1.6] * 4),
    (_kernels_31.collection_ratio_08c3fb, [1, 3, -2], [0] * 3, [2, 2, 2]),
    (_kernels_31.collection_ratio_b80590, [1, 3, -2], [0] * 3, [1, 1, 1]),
    (_kernels_39.collection_spread_6e7cd9, [1, 2, 3, 10], [0] * 4, [-1.5, -0.5, 0.5, 7.5]),
    (_kernels_39.collection_spread_b39e83, [1, 2, 3, 10], [0] * 4, [0.5625] * 4),
    (_kernels_39.collection_spread_9f3af2, [-1, 1], [0] * 2, [NAN, NAN]),
    (_kernels_42.collection_moments_ef85c2, [1, 2, 3, 4], [0] * 4, [-1.36] * 4),
    (_kernels_42.collection_moments_79e635, [-2, 0, 0, 3, 5], [0] * 5, [1 / 3] * 5),
    (_kernels_42.collection_moments_f1f128, [1e200, -1e200], [0] * 2, [NAN, NAN]),
])
def test_worked_rows(cls, x, g, out):
    got = call(cls(), np.array(x, float), np.array(g, float))
    np.testing.assert_allclose(got, out, rtol=1e-12, atol=0)
    assert np.array_equal(np.isnan(got), np.isnan(np.array(out, float)))


def test_group_cdf_uses_its_own_normal_quantile():
    """The group normal score follows Abramowitz-Stegun 26.2.23 (about
    -2.58175 at p = 1/3 with sigma 6), not the cross-sectional Acklam form
    (-2.58436)."""
    got = call(_kernels_26.collection_normalize_d4aed1(), np.array([1.0, 2, 3]), np.zeros(3))
    np.testing.assert_allclose(got, [-2.58175, 0.0, 2.58175], atol=1e-5)
    cauchy = call(_kernels_26.collection_normalize_00d79d(), np.array([1.0, 2, 3]), np.zeros(3))
    np.testing.assert_allclose(cauchy, [-0.57735, 0.0, 0.57735], atol=1e-5)


def test_posneg_lone_zero_is_minus_one_unlike_cross_section():
    """The group signed rank ranks zeros with the non-positive side, as its
    docstring states ("negatives/zero [-1, 0)"); the cross-sectional signed
    rank gives zero 0.0."""
    from brindlecap.functions.rotations import _kernels_36 as xs
    assert call(_kernels_30.collection_rank_89d9ef(), np.array([0.0]), np.zeros(1))[0] == -1.0
    assert call(xs.latitudinal_rank_57d03e(), np.array([0.0]))[0] == 0.0


@pytest.mark.parametrize("ids", [
    [1e300, 1e300, -1e300, 2.5, 2.5, NAN],
    [2 ** 62, 2 ** 62 + 2048, 1.5, -0.0, 0.0, 1e-310],
    [NAN] * 6,
])
def test_unusual_ids_are_compared_never_indexed(ids):
    """Ids that are huge, negative, fractional or denormal form groups by
    equality; nothing is indexed by an id, so no id can reach memory."""
    x = np.array([1.0, 2, 3, 4, 5, 6])
    g = np.array(ids, float)
    for cls in ARITY2:
        op = cls()
        assert_bits_equal(canonical(direct(op, x, g)), expected(op, [x, g]), cls.__name__)
    for cls in (_kernels_48.collection_utility_fc6b7a,):
        got = direct(cls(), g)
        assert np.isnan(got[np.isnan(g)]).all()


def test_utilities():
    b = direct(_kernels_48.collection_utility_de7f48(), [2.7, -0.5, 3.0, -3.2, NAN, INF, -INF])
    assert_bits_equal(b, canonical([2, -1, 3, -4, NAN, NAN, NAN]))
    r = direct(_kernels_48.collection_utility_fc6b7a(), [7, 3, 7, NAN, 3, 12])
    assert_bits_equal(r, canonical([0, 1, 0, NAN, 1, 2]))
    r = direct(_kernels_48.collection_utility_fc6b7a(), [-0.0, 0.0, INF])
    assert_bits_equal(r, [0, 0, 1])
    ctx_u = np.array([False, True])
    got = call(_kernels_48.collection_utility_fc6b7a(), np.array([5.0, 7.0]), universe=ctx_u)
    assert_bits_equal(got, canonical([NAN, 1.0]))
    m = np.array([[7.0, 3, 7], [1.0, NAN, 1]])
    out = _kernels_48.collection_utility_fc6b7a().batch_reference(m)
    assert_bits_equal(out.ravel(), canonical([0, 1, 0, 0, NAN, 0]))


def test_fill_from_second_input():
    op = _kernels_18.collection_fill_2095ed()
    got = call(op, np.array([1, NAN, 3, NAN]), np.array([0, 2, 5, NAN]))
    assert_bits_equal(got, canonical([1, 5, 3, NAN]))
    got = call(_kernels_18.collection_fill_2095ed(), np.array([NAN, NAN]), np.array([1.0, 2.0]))
    assert_bits_equal(got, [1.0, 2.0])
    got = call(_kernels_18.collection_fill_2095ed(max_group=10), np.array([NAN, 7]),
               np.array([1.0, 2.0]))
    assert_bits_equal(got, [11.0, 7.0])
    op = _kernels_18.collection_fill_2095ed()
    op._max_group = "2"
    assert_bits_equal(call(op, np.array([NAN, 7]), np.array([1.0, 2.0])), [3.0, 7.0])


def test_fill_from_second_reference_uses_each_rows_own_maximum():
    """The whole-matrix twin must not look at other rows: row 0 is filled from
    its own maximum (1), as the row operator does, not from the matrix's (6)."""
    op = _kernels_18.collection_fill_2095ed()
    data = np.array([[1.0, NAN], [5.0, 6.0]])
    second = np.array([[0.0, 2.0], [0.0, 0.0]])
    got = op.batch_reference(data, second)
    assert_bits_equal(got.ravel(), [1.0, 3.0, 5.0, 6.0])
    for t in range(2):
        assert_bits_equal(got[t], call(_kernels_18.collection_fill_2095ed(), data[t], second[t]))


@pytest.mark.parametrize("mod, selector, bad", [
    (_kernels_26, "_compute_inner_norm", [4, -1]),
    (_kernels_31, "_compute_inner_2", [14, -1]),
    (_kernels_39, "_compute_inner_2", [11, -1]),
    (_kernels_42, "_compute_inner_2", [14, -1]),
    (_kernels_48, "_compute_inner_1", [1, -1]),
])
def test_selectors_refuse_unknown_indices(mod, selector, bad):
    """A selector never returns success for a row it did not write."""
    fn = getattr(mod, selector)
    args = [np.ones(3), np.zeros(3)][: 1 if selector == "_compute_inner_1" else 2]
    for which in bad:
        out = np.full(3, 7.0)
        with pytest.raises(ValueError):
            fn(args, out, which, 3)
        assert (out == 7.0).all()


def test_factory_made_classes():
    cls = _kernels_42.collection_moments_0a61bb
    assert cls._name == "collection_moments_0a61bb" and cls.arity == 2
    assert cls.__module__ == "brindlecap.functions.rotations._kernels_42"
    made = _kernels_39._make_collection_spread_rotation("X", "x_rot", 3)
    assert made._name == "x_rot"
    assert_bits_equal(call(made(), np.array([1.0, 4.0]), np.zeros(2)), [3.0, 3.0])
    assert _kernels_47.collection_regression_910fab.arity == 3
    got = call(_kernels_47.collection_regression_8b57b3(), np.array([2.0, 4, 7]),
               np.array([1.0, 2, 3]), np.zeros(3))
    np.testing.assert_allclose(got, [2.5] * 3)


def test_quantile_parameters():
    op = _kernels_38.collection_quantile_59f088(q=0.25)
    got = call(op, np.array([1.0, 2, 3, 4]), np.zeros(4))
    assert (got == 2.0).all()
    op._q = np.float32(0.5)
    assert (call(op, np.array([1.0, 2, 3, 4]), np.zeros(4)) == 3.0).all()
    # q is kept as given and must be a real number when a row is computed.
    bad = _kernels_38.collection_quantile_59f088(q="half")
    with pytest.raises(TypeError):
        call(bad, np.array([1.0, 2.0]), np.zeros(2))
    for q in (-3.0, 4.0, NAN):
        out = direct(_kernels_38.collection_quantile_91d837(q=q), [1.0, 2.0], [0.0, 0.0])
        assert out.shape == (2,)


SCRATCH_REFUSED = os.path.join(os.path.dirname(__file__), "scratch_refused_driver.py")
NO_SCRATCH = "MemoryError: scratch allocation failed"


@pytest.mark.parametrize("path, chain, plan", [
    ("call", [NO_SCRATCH], []),
    ("compute", [NO_SCRATCH], []),
    # The evaluator names the node and row, its native driver and the call
    # path alike.
    ("driver", ["FunctionExecutionError: Function 'collection_moments_0a61bb' failed at row 0: "
                "scratch allocation failed", NO_SCRATCH], ["root"]),
    ("python", ["FunctionExecutionError: Function 'collection_moments_0a61bb' failed at row 0: "
                "scratch allocation failed", NO_SCRATCH], []),
])
def test_a_refused_scratch_is_a_memory_error_of_the_call(path, chain, plan):
    done = subprocess.run([sys.executable, SCRATCH_REFUSED, path], capture_output=True, text=True,
                          timeout=DEADLINE)
    assert done.returncode == 0, done.stderr
    # No all-NaN row and no internal-error warning.
    assert ast.literal_eval(done.stdout.strip().splitlines()[-1]) == (chain, [], plan)


def test_zero_rows_and_long_output():
    for cls in ARITY2:
        out = np.full(4, 9.0)
        op = cls()
        assert op.compute([np.ones(4), np.zeros(4)], None, None, out, 0) == 0
        assert (out == 9.0).all()
        op.compute([np.ones(4), np.zeros(4)], None, None, out, 3)
        assert out[3] == 9.0


@pytest.mark.parametrize("p", [0.0, 0.1, 0.25, 0.5, 0.7, 1.0])
def test_group_clip_levels(rng, p):
    for cls in CLIPS:
        if cls.__name__ in ("collection_clip_d87f3e", "collection_clip_6fc7bd",
                            "collection_clip_51a7c8"):
            op = cls(None, p)
        else:
            op = cls(p=p)
        x, g = group_row(rng, 50, 4)
        assert_bits_equal(canonical(direct(op, x, g)), expected(op, [x, g]), cls.__name__)


@pytest.mark.parametrize("name, p, x, out", [
    ("collection_clip_8a1372", 0.25, [1, 2, 3, 4, 5], [2, 2, 3, 4, 4]),
    ("collection_clip_81635d", 0.25, [1, 2, 3, 4, 5], [NAN, 2, 3, 4, NAN]),
    ("collection_clip_8a1372", 0.1, [10, 20, 30, 40, 50, 60], [15, 20, 30, 40, 50, 55]),
    ("collection_clip_4aa0b7", 0.1, [10, 20, 30, 40, 50, 60], [10, 20, 30, 40, 50, 50]),
    ("collection_clip_8a1372", 0.5, [10, 20, 30, 40], [25, 25, 25, 25]),
    ("collection_clip_c3fd3a", 0.5, [10, 20, 30, 40], [NAN, NAN, 30, NAN]),
    ("collection_clip_88d11c", 1.0, [1, 3, 3, 2], [NAN, 3, 3, NAN]),
])
def test_group_clip_worked(name, p, x, out):
    got = call(getattr(_kernels_16, name)(p=p), np.array(x, float), np.zeros(len(x)))
    assert_bits_equal(got, canonical(out))


def test_group_clip_parameters():
    op = _kernels_16.collection_clip_494135(p=0.3, percentile=0.1)
    assert op._p == 0.1 and op._method_code == 0 and op._mode_code == 0 and op._side_code == 0
    assert _kernels_16.collection_clip_bfb375()._mode_code == 0  # retain acts as remove
    assert _kernels_16.collection_clip_6fc7bd(maxPercent=0.2, max_percent=0.3)._max_percent == 0.3
    bad = _kernels_16.collection_clip_494135(p="x")
    with pytest.raises(TypeError):
        call(bad, np.ones(2), np.zeros(2))
    # Exposure clip: zeros never change, a lone value takes its side's fraction.
    got = call(_kernels_16.collection_clip_51a7c8(max_limit_long=0.5, max_limit_short=0.25),
               np.array([4.0, 0.0, -8.0]), np.zeros(3))
    assert_bits_equal(got, [2.0, 0.0, -2.0])


def test_median_group_stat_function():
    x = np.array([1.0, 2, 3, 10, NAN])
    g = np.array([0.0, 0, 0, 0, 0])
    out = np.zeros(5)
    assert _kernels_39._median_group_stat_py(x, g, out, 5, 0) is None
    assert_bits_equal(out, canonical([-1.5, -0.5, 0.5, 7.5, NAN]))
    _kernels_39._median_group_stat_py(x, g, out, 5, 3)
    assert np.isnan(out).all()


@pytest.mark.parametrize("cls, names", [
    (_kernels_18.collection_fill_c530f3, ["_scratch_values", "_scratch_visited"]),
    (_kernels_26.collection_normalize_fb79bb,
     ["_scratch_values", "_scratch_indices", "_scratch_visited"]),
    (_kernels_30.collection_rank_47970d,
     ["_scratch_values", "_scratch_indices", "_scratch_values_2", "_scratch_indices_2",
      "_scratch_rank_x", "_scratch_rank_y", "_scratch_visited"]),
    (_kernels_31.collection_ratio_f4bba9, ["_scratch_values", "_scratch_visited"]),
    (_kernels_38.collection_quantile_b0fbe4, ["_scratch_values", "_scratch_visited"]),
    (_kernels_16.collection_clip_81635d, ["_scratch_values", "_scratch_visited"]),
    (_kernels_16.collection_clip_51a7c8, ["_scratch_visited"]),
])
def test_scratch_vectors_grow_only(cls, names):
    op = cls()
    assert all(getattr(op, n).size == 0 for n in names)
    args = [np.ones(6)] * (cls.arity - 1) + [np.zeros(6)]
    op.compute(args, None, None, np.empty(6), 6)
    assert all(getattr(op, n).size == 6 for n in names)
    kept = [getattr(op, n) for n in names]
    op.compute([a[:4] for a in args], None, None, np.empty(4), 4)
    assert all(getattr(op, n) is k for n, k in zip(names, kept))
    assert getattr(op, names[-1]).dtype == np.int8


def test_whole_and_fractional_ids_group_alike(rng):
    """Whole-numbered ids in a narrow span are bucketed by counting, others by
    sorting; shifting every id by a half changes the method, not the groups."""
    x, g = group_row(rng, 300, 20)
    for cls in ARITY2:
        a = canonical(direct(cls(), x, g))
        b = canonical(direct(cls(), x, g + 0.5))
        assert_bits_equal(a, b, cls.__name__)


def test_instances_in_threads_agree(rng):
    """Rows run without the interpreter lock share nothing across instances."""
    import threading
    x, g = group_row(rng, 500, 40)
    classes = [_kernels_26.collection_normalize_750435, _kernels_42.collection_moments_f1f128,
               _kernels_30.collection_rank_47970d, _kernels_31.collection_ratio_f4bba9]
    expected = {c: call(c(), x, g) for c in classes}
    errors = []

    def work(c):
        op = c()
        for _ in range(50):
            got = call(op, x, g)
            if not np.array_equal(got, expected[c], equal_nan=True):
                errors.append(c.__name__)
                return

    threads = [threading.Thread(target=work, args=(c,)) for c in classes * 2]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors


@pytest.mark.parametrize("pattern", ["sorted", "reversed", "equal", "organ", "sawtooth"])
def test_sorting_families_on_ordered_rows(pattern):
    """Rows that drive a quicksort to its worst case (the sorts fall back to
    heap sort at their depth limit) give the reference results."""
    n = 1500
    base = {
        "sorted": np.arange(n, dtype=float),
        "reversed": np.arange(n, 0, -1, dtype=float),
        "equal": np.full(n, 3.0),
        "organ": np.r_[np.arange(n // 2), np.arange(n - n // 2, 0, -1)].astype(float),
        "sawtooth": (np.arange(n) % 17).astype(float),
    }[pattern]
    g = (np.arange(n) % 3).astype(float)
    for cls in (_kernels_38.collection_quantile_91d837, _kernels_38.collection_quantile_59f088,
                _kernels_16.collection_clip_8a1372, _kernels_30.collection_rank_47970d,
                _kernels_26.collection_normalize_fb79bb, _kernels_18.collection_fill_c530f3):
        op = cls(q=0.3) if cls.__name__.startswith("collection_quantile") else cls()
        assert_bits_equal(canonical(direct(op, base, g)), expected(op, [base, g]), cls.__name__)


def _whole_ids(rng, n):
    """group_row's ids without the fractional ones: whole numbers, NaN,
    negatives and -0.0 (the ids of the usual row)."""
    x, g = group_row(rng, n, 6)
    g[g == 7.5] = 3.0
    return x, g


@pytest.mark.parametrize("make_ids", [
    pytest.param(lambda rng, n: _whole_ids(rng, n)[1], id="whole, NaN, negative, -0.0"),
    pytest.param(lambda rng, n: np.where(rng.random(n) < 0.5, -4.0e15, 4.0e15 - 2.0),
                 id="whole, near 2^52"),
    pytest.param(lambda rng, n: np.where(rng.random(n) < 0.5, -2.0 ** 62, 2.0 ** 53),
                 id="beyond 2^52"),
    pytest.param(lambda rng, n: rng.integers(0, 3, n) * 10.0 ** 6, id="span far above the row"),
    pytest.param(lambda rng, n: np.where(rng.random(n) < 0.2, INF, rng.integers(-3, 3, n) * 1.0),
                 id="infinite ids"),
    pytest.param(lambda rng, n: np.full(n, NAN), id="every id missing"),
])
@pytest.mark.parametrize("n", [1, 7, 40, 300])
def test_group_demean_whole_and_other_ids(rng, make_ids, n):
    op = _kernels_26.collection_normalize_7a2b44()
    for _ in range(3):
        x, _ = _whole_ids(rng, n)
        g = np.asarray(make_ids(rng, n), dtype=float)
        got = canonical(direct(op, x, g))
        assert_bits_equal(got, expected(op, [x, g]), f"ids {g[:6]}")
