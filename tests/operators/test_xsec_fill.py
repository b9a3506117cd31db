"""Cross-sectional fills, resizes and side shifts, and the whole-matrix resize."""

import numpy as np
import pytest

from brindlecap.functions.rotations import _kernels_25 as k
from brindlecap.functions.rotations.latitudinal import fill as public

from .conftest import INF, NAN, assert_bits_equal, call, canonical, direct


def present(x):
    return ~np.isnan(x)


def lsum(v):
    s = 0.0
    for a in v:
        s += a
    return s


def ref(name, x, a=1.0, b=1.0):
    ok = present(x)
    out = np.full(x.size, NAN)
    if not ok.any():
        return out
    vals = x[ok].tolist()
    if name == "mean":
        return np.where(ok, x, lsum(vals) / len(vals))
    if name == "median":
        return np.where(ok, x, float(np.median(vals)))
    A = lsum([abs(v) for v in vals])
    P = lsum([v for v in vals if v > 0])
    Q = lsum([abs(v) for v in vals if v < 0])
    for i in np.nonzero(ok)[0]:
        v = x[i]
        if name == "resize":
            out[i] = NAN if A == 0 else (v / A) * a
        elif name == "by_side":
            h = a * 0.5
            out[i] = (v / P) * h if v > 0 else (v / Q) * h if v < 0 else (0.0 if P and Q else NAN)
        elif name == "long_short":
            out[i] = ((v / P) * a if v > 0 else -(abs(v) / Q) * b if v < 0
                      else (0.0 if P and Q else NAN))
        elif name == "long_only":
            out[i] = v / P if v > 0 else 0.0
        else:
            out[i] = v / Q if v < 0 else 0.0
    return out


OPS = {
    "mean": lambda a, b: k.latitudinal_fill_f01ef2(),
    "median": lambda a, b: k.latitudinal_fill_8d7a96(),
    "resize": lambda a, b: k.latitudinal_fill_c3d683(scaledsize=a),
    "by_side": lambda a, b: k.latitudinal_fill_88f164(scaledsize=a),
    "long_short": lambda a, b: k.latitudinal_fill_83a0e3(None, a, b),
    "long_only": lambda a, b: k.latitudinal_fill_098511(),
    "short_only": lambda a, b: k.latitudinal_fill_de4583(),
}


@pytest.mark.parametrize("name", list(OPS))
@pytest.mark.parametrize("n", [1, 2, 5, 18, 77])
def test_match_reference(rng, name, n):
    for a, b in ((1.0, 1.0), (2.0, 0.5), (-1.0, 3.0), (0.0, 0.0)):
        x = np.round(rng.normal(0, 3, n)) + 0.0
        x[rng.random(n) < 0.2] = NAN
        got = direct(OPS[name](a, b), x)
        assert_bits_equal(got, canonical(ref(name, x, a, b)), name)


@pytest.mark.parametrize("name, x, expected", [
    ("mean", [1, NAN, 3], [1, 2, 3]),
    ("mean", [NAN, NAN], [NAN, NAN]),
    ("median", [3, NAN, 1, 2], [3, 2, 1, 2]),
    ("median", [4, 1, NAN, 2, 3], [4, 1, 2.5, 2, 3]),
    ("median", [NAN, 5, NAN], [5, 5, 5]),
    ("resize", [2, -1, 0, NAN], [2 / 3, -1 / 3, 0, NAN]),
    ("resize", [0, 0, NAN], [NAN, NAN, NAN]),
    ("by_side", [2, -1, 0, NAN], [0.5, -0.5, 0.0, NAN]),
    ("by_side", [2, 0], [0.5, NAN]),
    ("by_side", [-3, -1], [-0.375, -0.125]),
    ("by_side", [0, 0], [NAN, NAN]),
    ("by_side", [2, -1, -0.0], [0.5, -0.5, 0.0]),
    ("long_only", [2, -1, 0, NAN], [1.0, 0.0, 0.0, NAN]),
    ("long_only", [-1, -2], [0.0, 0.0]),
    ("short_only", [2, -1, -3, NAN], [0.0, -0.25, -0.75, NAN]),
    ("short_only", [1, 2], [0.0, 0.0]),
])
def test_worked_rows(name, x, expected):
    assert_bits_equal(call(OPS[name](1.0, 1.0), np.array(x, float)), canonical(expected), name)


def test_more_worked_rows():
    assert_bits_equal(call(k.latitudinal_fill_c3d683(scaledsize=2.0), np.array([1.0, 1.0])),
                      [1.0, 1.0])
    got = call(k.latitudinal_fill_83a0e3(scaledsize_long=2.0, scaledsize_short=1.0),
               np.array([1.0, 3, -2, 0]))
    assert_bits_equal(got, [0.5, 1.5, -1.0, 0.0])
    got = direct(k.latitudinal_fill_c3d683(), [INF, 1.0])
    assert np.isnan(got[0]) and got[1] == 0.0
    assert_bits_equal(direct(k.latitudinal_fill_f01ef2(), [INF, NAN]), [INF, INF])
    # Through the protocol an infinity is missing: filled by the fills.
    assert_bits_equal(call(k.latitudinal_fill_f01ef2(), np.array([INF, 2.0])), [2.0, 2.0])


def test_parameters_read_at_each_call():
    op = k.latitudinal_fill_c3d683()
    op._scaledsize = 4.0
    assert_bits_equal(call(op, np.array([1.0, 1.0])), [2.0, 2.0])
    assert k.latitudinal_fill_f01ef2.nan_transparent is True
    assert "nan_transparent" not in vars(k.latitudinal_fill_c3d683)
    assert k.latitudinal_fill_88f164(None, "3")._scaledsize == 3.0


class TestBatchResize:
    def test_rows_equal_operator(self, rng):
        data = np.round(rng.normal(0, 2, (30, 20)))
        data[rng.random(data.shape) < 0.2] = NAN
        data[4] = 0.0
        got = k.batch_apply_76f7d1aed2fd(data, "2")
        for t in range(data.shape[0]):
            assert_bits_equal(got[t], call(k.latitudinal_fill_c3d683(scaledsize=2.0), data[t]))

    @pytest.mark.parametrize("data", [np.zeros(2), np.zeros((2, 2, 2))])
    def test_non_matrix(self, data):
        with pytest.raises(ValueError, match="^latitudinal_fill_c3d683 batch input must be a 2D "
                                             "matrix$"):
            k.batch_apply_76f7d1aed2fd(data)

    def test_shapes_and_conversions(self):
        assert k.batch_apply_76f7d1aed2fd(np.zeros((3, 0))).shape == (3, 0)
        assert_bits_equal(k.batch_apply_76f7d1aed2fd([[1, 3]]).ravel(), [0.25, 0.75])
        ro = np.array([[1.0, -1.0]])
        ro.setflags(write=False)
        assert_bits_equal(k.batch_apply_76f7d1aed2fd(ro, scaledsize=4).ravel(), [2.0, -2.0])
        with pytest.raises((TypeError, ValueError)):
            k.batch_apply_76f7d1aed2fd(ro, "big")

    def test_public_path(self):
        assert public.batch_apply_76f7d1aed2fd is k.batch_apply_76f7d1aed2fd
        assert public.latitudinal_fill_c3d683 is k.latitudinal_fill_c3d683
