"""Helpers shared by the numeric test areas (operators, streaming, references,
framework): the call context an operator reads, value comparisons and random
matrices with missing values.

The root conftest.py loads this file as the module ``numeric_support``, so a
test imports from it by that name wherever it sits.
"""

import numpy as np


class Context:
    """The context an operator call reads: the universe mask and the row index."""

    def __init__(self, universe_mask, current_day_index=0):
        self.universe_mask = universe_mask
        self.current_day_index = current_day_index


def close(a, b, rtol, atol=0.0):
    """a and b agree as float arrays within rtol/atol (NaN where the other is NaN)."""
    np.testing.assert_allclose(np.asarray(a, dtype=float), np.asarray(b, dtype=float), rtol=rtol, atol=atol)


def same(got, want, rtol=1e-12, atol=0.0, check_shape=False):
    """NaN at the same places, the other values within rtol/atol; with
    check_shape the two shapes must be equal too."""
    got, want = np.asarray(got, float), np.asarray(want, float)
    if check_shape:
        assert got.shape == want.shape
    assert (np.isnan(got) == np.isnan(want)).all(), (got, want)
    np.testing.assert_allclose(got[~np.isnan(got)], want[~np.isnan(want)], rtol=rtol, atol=atol)


def random_matrix(rng, t=40, n=6, nan_share=0.1):
    """A (t, n) matrix of normal values around 1.0, a share of them NaN."""
    x = rng.standard_normal((t, n)) * 3.0 + 1.0
    x[rng.random((t, n)) < nan_share] = np.nan
    return x


class Emptying:
    """An element that empties `owner`, the list holding it, whenever numpy
    looks at it: its lookups of __array__ and the array interfaces, __float__
    and __index__. numpy reads a list's elements without holding them while it
    makes these calls, so numpy alone crashes converting such a list."""

    def __init__(self, owner, value):
        self.owner, self.value = owner, value

    def __getattr__(self, name):
        self.owner.clear()
        raise AttributeError(name)

    def __float__(self):
        self.owner.clear()
        return float(self.value)

    def __index__(self):
        self.owner.clear()
        return int(self.value)


def emptying(values, kind=list):
    """A list (or an instance of the list subclass `kind`) of `values`, each
    wrapped as an Emptying element of it."""
    owner = kind()
    owner.extend(Emptying(owner, v) for v in values)
    return owner


def misaligned(values, dtype=np.float64):
    """A writable copy of `values` (of `dtype`) whose data starts one byte past
    an 8-byte boundary."""
    values = np.asarray(values, dtype=dtype)
    raw = bytearray(values.nbytes + 8)
    base = np.frombuffer(raw, np.uint8).ctypes.data
    offset = (1 - base) % 8
    a = np.frombuffer(raw, values.dtype, count=values.size, offset=offset).reshape(values.shape)
    a[...] = values
    # (numpy counts a packed record type aligned at any address.)
    assert a.ctypes.data % 8 == 1 and (a.dtype.fields is not None or not a.flags.aligned)
    return a
