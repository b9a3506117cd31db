"""The cross-sectional operators' whole-matrix references agree, row by row,
with the operators (up to the rounding of their sums)."""

import numpy as np
import pytest

from brindlecap.functions.rotations import (_kernels_14, _kernels_19, _kernels_27, _kernels_37,
                                            _kernels_40, _kernels_45)

from .conftest import call


def classes(mod, prefix):
    return [v for k, v in sorted(vars(mod).items()) if k.startswith(prefix) and isinstance(v, type)
            and getattr(v, "_name", None) == k]


ONE_INPUT = (classes(_kernels_27, "latitudinal_normalize_") + classes(_kernels_14, "latitudinal_clip_")
             + classes(_kernels_37, "latitudinal_quantile_") + classes(_kernels_40, "latitudinal_ratio_")
             + classes(_kernels_45, "latitudinal_spread_"))
TWO_INPUTS = [c for c in classes(_kernels_19, "latitudinal_regression_")
              if c.batch_reference is not None]


def data(rng, T=6, N=23):
    x = np.round(rng.normal(0.3, 3, (T, N)), 1)
    x[rng.random((T, N)) < 0.15] = np.nan
    x[0] = np.nan
    return x


def rowwise(op_cls, *mats):
    T, N = mats[0].shape
    out = np.full((T, N), np.nan)
    for t in range(T):
        out[t] = call(op_cls(), *[m[t] for m in mats])
    return out


def close(got, exp, rtol=1e-9):
    got = np.where(np.isfinite(got), got, np.nan)
    np.testing.assert_allclose(got, exp, rtol=rtol, atol=1e-12, equal_nan=True)


@pytest.mark.parametrize("cls", ONE_INPUT, ids=lambda c: c.__name__)
def test_one_input_references(rng, cls):
    x = data(rng)
    # The Gaussian reference uses the exact normal quantile; the operator's
    # rational approximation is within 1.15e-9 of it, relatively.
    rtol = 1.5e-9 if cls is _kernels_27.latitudinal_normalize_c23251 else 1e-9
    close(cls().batch_reference(x), rowwise(cls, x), rtol)


@pytest.mark.parametrize("cls", TWO_INPUTS, ids=lambda c: c.__name__)
def test_regression_references(rng, cls):
    y, x = data(rng), data(rng)
    close(cls().batch_reference(y, x), rowwise(cls, y, x))


from brindlecap.functions.rotations import _kernels_22, _kernels_25, _kernels_36  # noqa: E402

DELIVERED = (classes(_kernels_36, "latitudinal_rank_") + classes(_kernels_22, "latitudinal_moments_")
             + classes(_kernels_25, "latitudinal_fill_"))


@pytest.mark.parametrize("cls", DELIVERED, ids=lambda c: c.__name__)
def test_delivered_references(rng, cls):
    """The rank, moments and fill references are modules of their own; the
    operators agree with them row by row."""
    mats = [data(rng) for _ in range(cls.arity)]
    got = cls().batch_reference(*mats)
    close(np.asarray(got, dtype=float), rowwise(cls, *mats))
