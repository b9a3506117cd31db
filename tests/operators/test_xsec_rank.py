"""Cross-sectional ranks: per-row operators and the whole-matrix rank."""

import math
import struct
import threading

import numpy as np
import pytest

from brindlecap.functions.rotations import _kernels_36 as k
from brindlecap.functions.rotations.latitudinal import rank as public

from .conftest import INF, NAN, assert_bits_equal, call, canonical, direct

RANK = k.latitudinal_rank_688068
POSNEG = k.latitudinal_rank_57d03e
AMGM = k.latitudinal_rank_8469e9
BATCH = k.batch_apply_3aa57128a46b


# scipy (some 60 MB of a process) is imported by the tests that use it, not
# as the file is collected: every test worker collects every file.
def ref_rank(x):
    """Average rank of each present value over the present values / count."""
    from scipy.stats import rankdata

    x = np.asarray(x, dtype=float)
    out = np.full(x.shape, NAN)
    ok = ~np.isnan(x)
    if ok.any():
        out[ok] = rankdata(x[ok], method="average") / ok.sum()
    return canonical(out)


def ref_posneg(x):
    from scipy.stats import rankdata

    x = np.asarray(x, dtype=float)
    out = np.full(x.shape, NAN)
    pos, neg = x > 0, x < 0
    if pos.any():
        out[pos] = rankdata(x[pos], method="average") / pos.sum()
    if neg.any():
        out[neg] = -(rankdata(-x[neg], method="average") / neg.sum())
    out[x == 0] = 0.0
    return canonical(out)


def ref_amgm(x, y):
    rx, ry = ref_rank(x), ref_rank(y)
    with np.errstate(invalid="ignore"):
        out = np.sqrt(rx * ry) - (rx + ry) * 0.5
    return canonical(out)


def rows(rng, n):
    """Rows with ties, NaN, signed zeros; sizes around the insertion cut-off."""
    x = np.round(rng.normal(0, 3, n))
    x[rng.random(n) < 0.15] = NAN
    x[rng.random(n) < 0.05] = -0.0
    return x


@pytest.mark.parametrize("n", [0, 1, 2, 3, 16, 17, 18, 19, 64, 1000])
def test_rank_family_matches_reference(rng, n):
    for _ in range(5):
        x, y = rows(rng, n), rows(rng, n)
        universe = rng.random(n) > 0.1
        if n == 0:
            continue
        assert_bits_equal(direct(RANK(), x), ref_rank(x), "rank")
        assert_bits_equal(direct(POSNEG(), x), ref_posneg(x), "posneg")
        assert_bits_equal(direct(AMGM(), x, y), ref_amgm(x, y), "amgm")
        got = call(RANK(), x, universe=universe)
        expected = ref_rank(x)
        expected[~universe] = NAN
        assert_bits_equal(got, canonical(expected), "rank via call")


@pytest.mark.parametrize("op, x, expected", [
    (RANK, [3, 1, 2], [1, 1 / 3, 2 / 3]),
    (RANK, [5, 5, 1], [5 / 6, 5 / 6, 1 / 3]),
    (RANK, [-0.0, 0.0], [0.75, 0.75]),
    (RANK, [NAN, 7.0, NAN], [NAN, 1.0, NAN]),
    (RANK, [NAN, NAN], [NAN, NAN]),
    (RANK, [1, INF, 2], [0.5, NAN, 1.0]),
    (POSNEG, [-2, -1, 0, 1, 3, NAN], [-1.0, -0.5, 0.0, 0.5, 1.0, NAN]),
    (POSNEG, [-0.0], [0.0]),
    (POSNEG, [4.0], [1.0]),
    (POSNEG, [-4.0], [-1.0]),
])
def test_worked_rows(op, x, expected):
    got = call(op(), np.array(x, dtype=float))
    assert_bits_equal(got, canonical(expected), op.__name__)


def test_posneg_lone_zero_is_positive_zero():
    got = call(POSNEG(), np.array([-0.0, NAN]))
    assert math.copysign(1.0, got[0]) == 1.0


def test_posneg_direct_minus_infinity_is_largest_magnitude():
    got = direct(POSNEG(), np.array([-1.0, -INF, 2.0]))
    assert_bits_equal(got, [-0.5, -1.0, 1.0])


@pytest.mark.parametrize("x, y, expected", [
    ([1, 2, 3], [3, 2, 1], [math.sqrt(1 / 3) - 2 / 3, 0.0, math.sqrt(1 / 3) - 2 / 3]),
    ([1, 2, NAN], [NAN, 1, 2], [NAN, math.sqrt(0.5) - 0.75, NAN]),
])
def test_amgm_worked_rows(x, y, expected):
    got = call(AMGM(), np.array(x, float), np.array(y, float))
    assert_bits_equal(got, canonical(expected))


def test_amgm_identical_inputs_give_zero(rng):
    x = rows(rng, 50)
    got = direct(AMGM(), x, x)
    assert np.all(got[~np.isnan(x)] == 0.0)


def test_universe_masks_output_only():
    got = call(RANK(), np.array([1.0, 2.0, 3.0]), universe=[True, False, True])
    assert_bits_equal(got, canonical([1 / 3, NAN, 1.0]))


class TestBatch:
    def test_matches_rows_without_universe(self, rng):
        data = np.stack([rows(rng, 40) for _ in range(30)])
        got = BATCH(data)
        for t in range(data.shape[0]):
            assert_bits_equal(got[t], ref_rank(data[t]), f"row {t}")

    def test_universe_ranks_in_universe_values_only(self, rng):
        data = np.stack([rows(rng, 33) for _ in range(20)])
        universe = rng.random(data.shape) > 0.3
        universe_f = universe.astype(float)
        universe_f[0, 0] = NAN  # outside
        universe_f[0, 1] = -2.0  # inside
        universe_f[1, 2] = INF  # inside
        inside = ~np.isnan(universe_f) & (universe_f != 0)
        for u in (universe, universe_f):
            got = BATCH(data, u)
            mask = inside if u is universe_f else universe
            for t in range(data.shape[0]):
                x = np.where(mask[t], data[t], NAN)
                assert_bits_equal(got[t], ref_rank(x), f"row {t}")

    @pytest.mark.parametrize("data, universe, expected", [
        ([[1, INF, 2]], None, [[1 / 3, 1.0, 2 / 3]]),
        ([[1, -INF, INF]], None, [[2 / 3, 1 / 3, 1.0]]),
        ([[1, 2, 3]], [[1, 0, 1]], [[0.5, NAN, 1.0]]),
        ([[1, NAN, 3]], [[True, False, True]], [[0.5, NAN, 1.0]]),
        ([[NAN, NAN]], None, [[NAN, NAN]]),
    ])
    def test_worked_matrices(self, data, universe, expected):
        got = BATCH(np.array(data, float), None if universe is None else np.array(universe))
        assert got.dtype == np.float64
        assert_bits_equal(got.ravel(), canonical(expected).ravel())

    def test_agrees_with_operator_on_masked_rows(self, rng):
        data = np.stack([rows(rng, 25) for _ in range(15)])
        universe = rng.random(data.shape) > 0.2
        masked = np.where(universe, data, NAN)
        got = BATCH(masked, universe)
        for t in range(data.shape[0]):
            assert_bits_equal(got[t], call(RANK(), masked[t], universe=universe[t]), f"row {t}")

    @pytest.mark.parametrize("shape", [(0, 5), (5, 0), (0, 0)])
    def test_empty_shapes(self, shape):
        got = BATCH(np.zeros(shape))
        assert got.shape == shape and got.dtype == np.float64

    def test_inputs_are_not_written_and_conversions(self):
        data = np.array([[3, 1, 2]], dtype=np.int64)
        assert_bits_equal(BATCH(data).ravel(), [1, 1 / 3, 2 / 3])
        ro = np.array([[3.0, 1.0, 2.0]])
        ro.setflags(write=False)
        before = ro.copy()
        BATCH(ro)
        assert np.array_equal(ro, before)
        fortran = np.asfortranarray(np.arange(12.0).reshape(3, 4))
        assert_bits_equal(BATCH(fortran).ravel(), np.tile([0.25, 0.5, 0.75, 1.0], 3))

    @pytest.mark.parametrize("data", [np.zeros(3), np.zeros((2, 2, 2)), 5.0])
    def test_non_matrix_refused(self, data):
        with pytest.raises(ValueError, match="^latitudinal_rank_688068 batch input must be a 2D "
                                             "matrix$"):
            BATCH(data)

    def test_universe_shape_refused(self):
        with pytest.raises(ValueError, match="^latitudinal_rank_688068 universe mask must match "
                                             "data shape$"):
            BATCH(np.zeros((2, 3)), np.ones((3, 2)))

    def test_threads_give_identical_results(self, rng):
        data = rng.normal(size=(300, 500))
        expected = BATCH(data)
        results = [None] * 4

        def work(i):
            results[i] = BATCH(data)

        threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for r in results:
            assert_bits_equal(r.ravel(), expected.ravel())

    def test_public_path(self):
        assert public.batch_apply_3aa57128a46b is BATCH
        assert public.latitudinal_rank_688068 is RANK


def test_large_sorted_reverse_and_equal_rows():
    n = 5000
    for x in (np.arange(n, dtype=float), np.arange(n, 0, -1, dtype=float), np.full(n, 2.0),
              np.tile([1.0, 0.0], n // 2)):
        assert_bits_equal(direct(RANK(), x), ref_rank(x))


def test_class_shape():
    assert RANK._name == "latitudinal_rank_688068" and RANK.arity == 1
    assert AMGM.arity == 2
    assert RANK().stateful is False and RANK.window == 0


# Short rows are ranked by counting, for every value, the values below and
# equal to it; long rows by sorting. A short row placed among NaN in a row
# longer than any counted one keeps its present values, so the sorted path must
# give its positions the same bits.
SORTED_LENGTH = 1024
NEG_NAN = np.frombuffer(struct.pack("<Q", 0xFFF8000000000001), dtype=np.float64)[0]


def row_of(kind, n, rng):
    if kind == "random":
        return rng.normal(size=n)
    if kind == "ties":
        return rng.integers(-2, 3, n).astype(float)
    if kind == "equal":
        return np.full(n, 1.5)
    if kind == "zeros":
        return np.where(rng.random(n) < 0.5, -0.0, 0.0)
    if kind == "specials":
        pool = np.array([NAN, NEG_NAN, INF, -INF, -0.0, 0.0, 1.0, -1.0, 2.5, -2.5, 1e-310])
        return pool[rng.integers(0, pool.size, n)]
    assert kind == "missing"
    return np.full(n, NAN)


def in_sorted_row(x, rng):
    wide = np.full(SORTED_LENGTH, NAN)
    at = np.sort(rng.choice(SORTED_LENGTH, x.size, replace=False))
    wide[at] = x
    return wide, at


@pytest.mark.parametrize("kind", ["random", "ties", "equal", "zeros", "specials", "missing"])
@pytest.mark.parametrize("n", [1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 50, 127, 128, 129, 199, 200, 201])
def test_counted_rows_match_sorted_rows(rng, kind, n):
    for _ in range(3):
        x, y = row_of(kind, n, rng), row_of("ties", n, rng)
        wide, at = in_sorted_row(x, rng)
        wide_y = np.full(SORTED_LENGTH, NAN)
        wide_y[at] = y
        for name, op, args, wide_args in [("rank", RANK, (x,), (wide,)),
                                          ("posneg", POSNEG, (x,), (wide,)),
                                          ("amgm", AMGM, (x, y), (wide, wide_y))]:
            got = direct(op(), *args)
            assert_bits_equal(got, direct(op(), *wide_args)[at], f"{name} {kind} n={n}")
        assert_bits_equal(direct(RANK(), x), ref_rank(x), f"rank {kind} n={n}")
        assert_bits_equal(direct(POSNEG(), x), ref_posneg(x), f"posneg {kind} n={n}")
        assert_bits_equal(BATCH(x[None, :])[0], BATCH(wide[None, :])[0, at], f"batch {kind}")


@pytest.mark.parametrize("n", [1, 3, 8, 50, 300])
def test_rank_written_over_its_input(rng, n):
    x = np.round(rng.normal(0, 2, n))
    x[rng.random(n) < 0.2] = NAN
    expected = direct(RANK(), x)
    rc = RANK().compute([x], [np.isnan(x).astype(np.uint8)], np.zeros(n, np.uint8), x, n)
    assert rc == 0
    assert_bits_equal(x, expected)
