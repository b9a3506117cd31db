from functools import partial

import numpy as np
import pytest

from brindlecap.functions.rotations.batch_references.latitudinal import rank
from numeric_support import close

NAN = np.nan
INF = np.inf


same = partial(close, rtol=1e-13, atol=1e-15)


def one(ref, *rows):
    return ref(None, *[np.array([r], dtype=float) for r in rows])[0]


def test_worked_examples():
    same(one(rank.batch_reference_rank, [3.0, NAN, 1.0, 3.0, 2.0]), [0.875, NAN, 0.25, 0.875, 0.5])
    same(one(rank.batch_reference_posneg_rank, [2.0, -1.0, 0.0, NAN, 5.0, -3.0, -1.0]),
         [0.5, -0.5, 0.0, NAN, 1.0, -1.0, -0.5])
    out = one(rank.batch_reference_amgm_rank_delta, [1.0, 2.0, NAN, 4.0], [3.0, NAN, 1.0, 2.0])
    same(out, [np.sqrt(1 / 3) - 2 / 3, NAN, NAN, np.sqrt(2 / 3) - 5 / 6])
    assert round(out[0], 7) == -0.0893164 and round(out[3], 7) == -0.0168368


@pytest.mark.parametrize(
    "ref, row, expected",
    [
        (rank.batch_reference_rank, [7.0], [1.0]),
        (rank.batch_reference_rank, [2.0, 2.0, 2.0, 2.0], [0.625] * 4),
        (rank.batch_reference_rank, [INF, -INF, 0.0, -0.0], [1.0, 0.25, 0.625, 0.625]),
        (rank.batch_reference_posneg_rank, [-4.0], [-1.0]),
        (rank.batch_reference_posneg_rank, [0.0, -0.0, NAN], [0.0, 0.0, NAN]),
        (rank.batch_reference_posneg_rank, [INF, 1.0, -INF, -1.0], [1.0, 0.5, -1.0, -0.5]),
        (rank.batch_reference_rank, [NAN, NAN], [NAN, NAN]),
    ],
)
def test_rank_edge_cases(ref, row, expected):
    same(one(ref, row), expected)


def test_average_ranks():
    same(rank._average_ranks_one_based(np.array([5.0, 7.0, 7.0, 9.0])), [1, 2.5, 2.5, 4])
    same(rank._average_ranks_one_based(np.array([NAN, 1.0, NAN])), [2, 1, 3])
    assert rank._average_ranks_one_based(np.array([])).shape == (0,)


def random_matrix(seed, rows=30, cols=12):
    rng = np.random.default_rng(seed)
    data = np.round(rng.normal(size=(rows, cols)), 1) + 0.0  # ties
    data[rng.random((rows, cols)) < 0.25] = NAN
    data[4] = NAN
    return data


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_ranks_match_scipy_on_random_data(seed):
    # scipy (some 60 MB of a process) is imported by the test that uses it,
    # not as the file is collected: every test worker collects every file.
    import scipy.stats

    data = random_matrix(seed)
    expected = np.full(data.shape, NAN)
    signed = np.full(data.shape, NAN)
    for t, row in enumerate(data):
        m = ~np.isnan(row)
        if m.any():
            expected[t, m] = scipy.stats.rankdata(row[m]) / m.sum()
        for side, sign in ((row > 0, 1.0), (row < 0, -1.0)):
            if side.any():
                signed[t, side] = sign * scipy.stats.rankdata(np.abs(row[side])) / side.sum()
        signed[t, row == 0] = 0.0
    same(rank.batch_reference_rank(None, data), expected)
    same(rank.batch_reference_posneg_rank(object(), data), signed)

    other = random_matrix(seed + 10)
    rx, ry = rank.batch_reference_rank(None, data), rank.batch_reference_rank(None, other)
    want = np.sqrt(rx * ry) - (rx + ry) / 2.0
    same(rank.batch_reference_amgm_rank_delta(None, data, other), want)
    same(rank.batch_reference_amgm_rank_delta(None, data, data), np.where(np.isnan(data), NAN, 0.0))


def test_outside_the_universe_is_the_callers_nan():
    """The reference knows no universe: masking cells to NaN first ranks the rest among themselves."""
    data = np.array([[4.0, 1.0, 3.0, 2.0]])
    universe = np.array([[1.0, 0.0, 1.0, NAN]])
    masked = np.where((universe == 0) | np.isnan(universe), NAN, data)
    same(rank.batch_reference_rank(None, masked), [[1.0, NAN, 0.5, NAN]])


def test_shapes_and_inputs():
    data = random_matrix(3)
    before = data.copy()
    for ref in (rank.batch_reference_rank, rank.batch_reference_posneg_rank):
        assert ref(None, np.empty((0, 3))).shape == (0, 3)
        assert ref(None, np.empty((3, 0))).shape == (3, 0)
        with pytest.raises(ValueError):
            ref(None, np.ones(3))
        ref(None, data)
    with pytest.raises(ValueError, match="shape"):
        rank.batch_reference_amgm_rank_delta(None, np.ones((2, 2)), np.ones((2, 3)))
    np.testing.assert_array_equal(data, before)
    same(rank._lat_broadcast(np.array([[1.0, NAN, 3.0]]), lambda v, n: v.max()), [[3.0, NAN, 3.0]])
    same(rank._lat_per_element(np.array([[1.0, NAN]]), lambda r, m, n: np.where(m, n, -1.0)), [[1.0, -1.0]])
