"""Shared fixtures of the element-wise operator tests.

References here are written independently of the kernels: plain Python loops
over the elements, with the C math library's double functions called through
ctypes (the operators are defined in terms of exactly those functions, so a
numpy ufunc, which may use its own vectorised approximations, is not a
bit-exact reference for them).
"""

import ctypes
import ctypes.util
import math
import struct

import numpy as np
import pytest
from numeric_support import Context  # noqa: F401  (the tests import it from here)

QNAN_BITS = 0x7FF8000000000000


def _load_libm():
    lib = ctypes.CDLL(ctypes.util.find_library("m") or "libm.so.6")
    fns = {}
    for name in ("exp", "log", "log1p", "sqrt", "sin", "cos", "tan", "asin", "acos", "atan",
                 "sinh", "cosh", "tanh", "asinh", "acosh", "atanh", "floor", "ceil", "round",
                 "fabs"):
        f = getattr(lib, name)
        f.restype = ctypes.c_double
        f.argtypes = [ctypes.c_double]
        fns[name] = f
    for name in ("pow", "fmod", "copysign"):
        f = getattr(lib, name)
        f.restype = ctypes.c_double
        f.argtypes = [ctypes.c_double, ctypes.c_double]
        fns[name] = f
    return type("LibM", (), {k: staticmethod(v) for k, v in fns.items()})


libm = _load_libm()
NAN = float("nan")
INF = float("inf")


def bits(a):
    return np.ascontiguousarray(a, dtype=np.float64).view(np.uint64)


def canonical(a):
    """Every NaN as the positive quiet NaN, as the call protocol writes it."""
    a = np.array(a, dtype=np.float64)
    a[np.isnan(a)] = np.frombuffer(struct.pack("<Q", QNAN_BITS), dtype=np.float64)[0]
    return a


def assert_bits_equal(got, expected, context=""):
    got = np.asarray(got, dtype=np.float64)
    expected = np.asarray(expected, dtype=np.float64)
    assert got.shape == expected.shape
    bad = np.nonzero(bits(got) != bits(expected))[0]
    if bad.size:
        i = bad[0]
        raise AssertionError(
            f"{context}: {bad.size} positions differ; first at {i}: got {got[i]!r} "
            f"({bits(got)[i]:#018x}), expected {expected[i]!r} ({bits(expected)[i]:#018x})")


def sample(rng, n=400):
    """Values that exercise the element rules: ordinary numbers, signed zeros,
    subnormals, huge values, NaNs of several payloads and signs, infinities,
    domain edges and whole and half numbers."""
    specials = np.array([
        0.0, -0.0, 1.0, -1.0, 0.5, -0.5, 2.0, -2.0, 2.5, -2.5, 3.0, -7.0, 7.0,
        5e-324, -5e-324, 1e-310, -1e-310, 1e-300, -1e-300, 1e300, -1e300, 1.7e308, -1.7e308,
        np.nextafter(1.0, 2.0), np.nextafter(1.0, 0.0), np.nextafter(-1.0, -2.0),
        np.nextafter(-1.0, 0.0), -0.999, 709.0, -709.0, 710.0, -710.0, 711.0, 800.0, -800.0,
        np.pi, -np.pi / 2, 1000.0, -8.0, 8.0, 0.1, 0.2, 0.3, 4.0, -4.0,
        NAN, -NAN, INF, -INF,
    ])
    payload = np.frombuffer(struct.pack("<QQ", 0x7FF8000000000123, 0xFFF0000000000001),
                            dtype=np.float64)
    body = np.concatenate([
        rng.normal(0.0, 2.0, n // 2),
        rng.uniform(-1.5, 1.5, n // 4),
        np.round(rng.normal(0.0, 5.0, n // 8)),
        np.exp(rng.uniform(-700, 700, n // 8)) * rng.choice([-1.0, 1.0], n // 8),
    ])
    x = np.concatenate([specials, payload, body])
    return x[rng.permutation(x.size)]


@pytest.fixture
def rng():
    return np.random.default_rng(20261217)


def context_for(n, universe=None):
    if universe is None:
        universe = np.ones(n, dtype=bool)
    return Context(np.asarray(universe, dtype=bool).reshape(1, n), 0)


def call(op, *inputs, universe=None):
    return op(*inputs, context=context_for(inputs[0].shape[0], universe))


def protocol_view(x):
    """What compute receives from the call protocol: infinities as NaN, and
    the NaN mask."""
    x = np.array(x, dtype=np.float64)
    x[np.isinf(x)] = NAN
    return x, np.isnan(x).astype(np.uint8)


def after_protocol(raw, universe=None):
    """The call protocol's post-processing of what compute wrote."""
    out = np.array(raw, dtype=np.float64)
    out[~np.isfinite(out)] = NAN
    if universe is not None:
        out[~np.asarray(universe, dtype=bool)] = NAN
    return canonical(out)


def direct(op, *inputs, masks=None, out=None, n=None):
    """compute called directly; masks default to the inputs' NaN positions
    (infinities stay unmasked)."""
    inputs = [np.array(x, dtype=np.float64) for x in inputs]
    size = inputs[0].shape[0]
    if masks is None:
        masks = [np.isnan(x).astype(np.uint8) for x in inputs]
    if out is None:
        out = np.full(size, -12345.0)
    rc = op.compute(inputs, masks, np.zeros(size, np.uint8), out, size if n is None else n)
    assert rc == 0
    return out
