from functools import partial
import math
from types import SimpleNamespace

import numpy as np
import pytest

from brindlecap.functions.rotations.batch_references.latitudinal import fill, moments
from numeric_support import close

NAN = np.nan
INF = np.inf


def row(ref, values, self=None):
    out = ref(self, np.array([values], dtype=float))
    assert out.dtype == np.float64 and out.shape == (1, len(values))
    return out[0]


same = partial(close, rtol=1e-12, atol=1e-15)


@pytest.mark.parametrize(
    "name, values, expected",
    [
        ("mean", [1, NAN, 3], [2, NAN, 2]),
        ("mean", [1, INF], [INF, INF]),
        ("mean", [INF, -INF], [NAN, NAN]),
        ("count_non_nulls", [5, NAN, INF, 0], [3, NAN, 3, 3]),
        ("count_non_nulls", [NAN, NAN], [NAN, NAN]),
        ("count_non_zeros_non_nulls", [0, -0.0, 2, NAN], [1, 1, 1, NAN]),
        ("count_pos_neg", [1, 2, -1, 0], [1 / 3] * 4),
        ("count_pos_neg", [0, 0, NAN], [NAN, NAN, NAN]),
        ("std", [1, NAN], [NAN, NAN]),
        ("std", [1, 3], [math.sqrt(2)] * 2),
        ("std", [4, 4], [0.0, 0.0]),
        ("skewness", [0, 0, 1], [math.sqrt(3)] * 3),
        ("skewness", [0, 0, 0, 1], [2.0] * 4),
        ("skewness", [1, 2, 3], [0.0] * 3),
        ("skewness", [2, 2, 2], [NAN] * 3),
        ("skewness", [1, 2], [NAN] * 2),
        ("kurtosis", [0, 0, 0, 1], [4.0] * 4),
        ("kurtosis", [1, 2, 3, 4], [-1.2] * 4),
        ("kurtosis", [1, 1, 2, 2], [-6.0] * 4),
        ("kurtosis", [7, 7, 7, 7], [NAN] * 4),
        ("kurtosis", [1, 2, 3], [NAN] * 3),
        ("sum", [3, -4], [-1, -1]),
        ("norm_l1", [3, -4], [7, 7]),
        ("modulus_sum", [3, -4], [7, 7]),
        ("squared_sum", [3, -4], [25, 25]),
        ("norm_l2", [3, -4], [5, 5]),
        ("max", [NAN, -2, 5], [NAN, 5, 5]),
        ("min", [NAN, -2, 5], [NAN, -2, -2]),
    ],
)
def test_moment_worked_examples(name, values, expected):
    same(row(getattr(moments, "batch_reference_" + name), values, self=object()), expected)


@pytest.mark.parametrize(
    "name, self, values, expected",
    [
        ("fill_mean", None, [1, NAN, 3], [1, 2, 3]),
        ("fill_mean", None, [1, NAN, INF], [1, INF, INF]),
        ("fill_mean", None, [INF, -INF, NAN], [INF, -INF, NAN]),
        ("fill_mean", None, [NAN, 4, NAN], [4, 4, 4]),
        ("fill_median", None, [1, NAN, 2, 10], [1, 2, 2, 10]),
        ("fill_median", None, [1, NAN, 2, 4, 10], [1, 3, 2, 4, 10]),
        ("resize", SimpleNamespace(_scaledsize=1.0), [1, -3, NAN], [0.25, -0.75, NAN]),
        ("resize", SimpleNamespace(_scaledsize=2.0), [1, -3, NAN], [0.5, -1.5, NAN]),
        ("resize", SimpleNamespace(_scaledsize=1.0), [0, 0, NAN], [NAN, NAN, NAN]),
        ("resize", SimpleNamespace(_scaledsize=1.0), [1, INF], [0.0, NAN]),
        ("resize", SimpleNamespace(_scaledsize=2.0), [NAN, -5, NAN], [NAN, -2.0, NAN]),
        ("resize_by_side", SimpleNamespace(_scaledsize=1.0), [1, 3, -2, 0, NAN], [0.125, 0.375, -0.5, 0.0, NAN]),
        ("resize_by_side", SimpleNamespace(_scaledsize=4.0), [1, 3, -2, 0, NAN], [0.5, 1.5, -2.0, 0.0, NAN]),
        ("resize_by_side", SimpleNamespace(_scaledsize=1.0), [1, 0, 3], [0.125, NAN, 0.375]),
        ("resize_by_side", SimpleNamespace(_scaledsize=1.0), [0, 0], [NAN, NAN]),
        ("resize_by_side", SimpleNamespace(_scaledsize=1.0), [-1, -3], [-0.125, -0.375]),
        ("resize_long_short", SimpleNamespace(_scaledsize_long=2.0, _scaledsize_short=1.0),
         [1, 3, -2, -2, 0], [0.5, 1.5, -0.5, -0.5, 0.0]),
        ("resize_long_short", SimpleNamespace(_scaledsize_long=1.0, _scaledsize_short=0.5), [2, -1, 0], [1.0, -0.5, 0.0]),
        ("shift_long_only", None, [2, -1, 0, 6, NAN], [0.25, 0.0, 0.0, 0.75, NAN]),
        ("shift_long_only", None, [-1, -2], [0.0, 0.0]),
        ("shift_long_only", None, [1, INF], [0.0, NAN]),
        ("shift_short_only", None, [2, -1, 0, -3, NAN], [0.0, -0.25, 0.0, -0.75, NAN]),
        ("shift_short_only", None, [1, 2], [0.0, 0.0]),
        ("shift_short_only", None, [-INF, -1], [NAN, -0.0]),
    ],
)
def test_fill_worked_examples(name, self, values, expected):
    same(row(getattr(fill, "batch_reference_" + name), values, self=self), expected)


def test_all_nan_rows_and_shapes():
    data = np.array([[NAN, NAN], [1.0, 2.0]])
    before = data.copy()
    sizes = SimpleNamespace(_scaledsize=1.0, _scaledsize_long=1.0, _scaledsize_short=1.0)
    for module in (moments, fill):
        for name in dir(module):
            if not name.startswith("batch_reference_"):
                continue
            ref = getattr(module, name)
            out = ref(sizes, data)
            assert out is not data and out.dtype == np.float64
            assert np.isnan(out[0]).all(), name
            np.testing.assert_array_equal(data, before)
            assert ref(sizes, np.empty((0, 3))).shape == (0, 3)
            assert ref(sizes, np.empty((2, 0))).shape == (2, 0)
            with pytest.raises(ValueError):
                ref(sizes, np.ones(3))


def test_resizes_need_their_attributes_the_others_accept_any_self():
    with pytest.raises(AttributeError):
        fill.batch_reference_resize(object(), np.ones((1, 2)))
    with pytest.raises(AttributeError):
        fill.batch_reference_resize_long_short(SimpleNamespace(_scaledsize_long=1.0), np.ones((1, 2)))
    fill.batch_reference_fill_median(object(), np.ones((1, 2)))


# ---------------------------------------------------------------- random data against numpy


def random_matrix(seed, rows=40, cols=9):
    rng = np.random.default_rng(seed)
    data = rng.normal(size=(rows, cols))
    data[rng.random((rows, cols)) < 0.25] = NAN
    data[rng.random((rows, cols)) < 0.05] = 0.0
    data[3] = NAN
    data[5, :-1] = NAN
    return data


def numpy_rows(data, stat):
    out = np.full(data.shape, NAN)
    for t, r in enumerate(data):
        mask = ~np.isnan(r)
        if mask.any():
            out[t, mask] = stat(r[mask])
    return out


def skew(v):
    n = len(v)
    d = v - v.mean()
    m2 = (d ** 2).mean()
    if n < 3 or m2 == 0.0:
        return NAN
    return math.sqrt(n * (n - 1)) / (n - 2) * ((d ** 3).mean() / m2 ** 1.5)


def kurt(v):
    n = len(v)
    d = v - v.mean()
    m2 = (d ** 2).mean()
    if n < 4 or m2 == 0.0:
        return NAN
    return (n - 1) / ((n - 2) * (n - 3)) * ((n + 1) * ((d ** 4).mean() / m2 ** 2 - 3.0) + 6.0)


NUMPY_MOMENTS = {
    "mean": np.mean,
    "std": lambda v: np.std(v, ddof=1) if len(v) > 1 else NAN,
    "skewness": skew,
    "kurtosis": kurt,
    "sum": np.sum,
    "max": np.max,
    "min": np.min,
    "count_non_nulls": lambda v: float(len(v)),
    "count_non_zeros_non_nulls": lambda v: float(np.count_nonzero(v)),
    "count_pos_neg": lambda v: ((v > 0).sum() - (v < 0).sum()) / max((v != 0).sum(), 1) if (v != 0).any() else NAN,
    "norm_l1": lambda v: np.abs(v).sum(),
    "norm_l2": lambda v: np.sqrt((v * v).sum()),
    "modulus_sum": lambda v: np.abs(v).sum(),
    "squared_sum": lambda v: (v * v).sum(),
}


@pytest.mark.parametrize("seed", [0, 1, 2])
@pytest.mark.parametrize("name", sorted(NUMPY_MOMENTS))
def test_moments_match_numpy_on_random_data(seed, name):
    data = random_matrix(seed)
    same(getattr(moments, "batch_reference_" + name)(None, data), numpy_rows(data, NUMPY_MOMENTS[name]))


def numpy_fill(data, name, s):
    out = np.full(data.shape, NAN)
    for t, r in enumerate(data):
        mask = ~np.isnan(r)
        if not mask.any():
            continue
        v = r[mask]
        pos, neg = v[v > 0].sum(), np.abs(v[v < 0]).sum()
        new = np.full(r.shape, NAN)
        if name in ("fill_mean", "fill_median"):
            new = np.where(mask, r, np.mean(v) if name == "fill_mean" else np.median(v))
        elif name == "resize":
            if np.abs(v).sum() != 0:
                new[mask] = v / np.abs(v).sum() * s.whole
        elif name in ("resize_by_side", "resize_long_short"):
            long_size = s.whole / 2 if name == "resize_by_side" else s.long
            short_size = s.whole / 2 if name == "resize_by_side" else s.short
            with np.errstate(invalid="ignore", divide="ignore"):
                new[mask] = np.where(v > 0, v / pos * long_size if pos else NAN,
                                     np.where(v < 0, v / neg * short_size if neg else NAN,
                                              0.0 if pos and neg else NAN))
        elif name == "shift_long_only":
            new[mask] = np.where(v > 0, v / pos if pos else 0.0, 0.0)
        else:
            new[mask] = np.where(v < 0, v / neg if neg else 0.0, 0.0)
        out[t] = new
    return out


@pytest.mark.parametrize("seed", [0, 3])
@pytest.mark.parametrize("name", ["fill_mean", "fill_median", "resize", "resize_by_side", "resize_long_short",
                                  "shift_long_only", "shift_short_only"])
def test_fills_match_numpy_on_random_data(seed, name):
    data = random_matrix(seed)
    data[7] = np.abs(data[7])  # a row with one side only
    s = SimpleNamespace(whole=1.7, long=2.0, short=0.5)
    self = SimpleNamespace(_scaledsize=s.whole, _scaledsize_long=s.long, _scaledsize_short=s.short)
    same(getattr(fill, "batch_reference_" + name)(self, data), numpy_fill(data, name, s))


def test_python_row_drivers():
    data = np.array([[1.0, NAN, 3.0], [NAN, NAN, NAN]])
    same(moments._lat_broadcast(data, lambda v, n: v.sum() * n), [[8, NAN, 8], [NAN, NAN, NAN]])
    seen = []

    def elem(r, mask, n):
        seen.append(n)
        return np.where(mask, r, -1.0)

    same(fill._lat_per_element(data, elem), [[1, -1, 3], [NAN, NAN, NAN]])
    assert seen == [2]
    same(fill._lat_per_element(data, lambda r, m, n: None), [[NAN] * 3, [NAN] * 3])
