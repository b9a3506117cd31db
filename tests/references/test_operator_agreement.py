"""Operators against their whole-matrix references, row by row, on random data with NaN.

The operators' call protocol treats infinities as missing, the references take
them as values, so the data here is finite with NaN. Each operator is fed the
matrix one row at a time (all instruments in the universe) and must agree with
the reference it names, reached through its own batch_reference.
"""

import numpy as np
import pytest

from brindlecap.functions.rotations import _kernels_22 as moments_ops
from brindlecap.functions.rotations import _kernels_25 as fill_ops
from brindlecap.functions.rotations import _kernels_36 as rank_ops
from numeric_support import Context

NAN = np.nan


def row_by_row(op, *matrices):
    T, N = matrices[0].shape
    out = np.full((T, N), NAN)
    for t in range(T):
        ctx = Context(np.ones((1, N), dtype=bool), 0)
        out[t] = op(*[m[t].copy() for m in matrices], context=ctx)
    return out


def random_matrix(seed, rows=40, cols=11):
    rng = np.random.default_rng(seed)
    data = rng.normal(size=(rows, cols)) * 3
    data[:, :3] = np.round(data[:, :3])  # ties and zeros
    data[rng.random((rows, cols)) < 0.2] = NAN
    data[2] = NAN
    data[3, 1:] = NAN
    data[5] = np.where(np.isnan(data[5]), NAN, np.abs(data[5]))  # one side only
    return data


def agree(got, want):
    np.testing.assert_allclose(got, want, rtol=1e-12, atol=1e-15)


def operator_classes(module, prefix):
    return sorted(n for n in dir(module) if n.startswith(prefix))


@pytest.mark.parametrize("name", operator_classes(moments_ops, "latitudinal_moments_"))
@pytest.mark.parametrize("seed", [0, 1])
def test_moment_operators_agree_with_their_references(name, seed):
    data = random_matrix(seed)
    op = getattr(moments_ops, name)()
    agree(row_by_row(op, data), op.batch_reference(data))


FILL_PARAMS = {
    "latitudinal_fill_c3d683": {"scaledsize": 1.7},
    "latitudinal_fill_88f164": {"scaledsize": 3.0},
    "latitudinal_fill_83a0e3": {"scaledsize_long": 2.0, "scaledsize_short": 0.5},
}


@pytest.mark.parametrize("name", operator_classes(fill_ops, "latitudinal_fill_"))
@pytest.mark.parametrize("seed", [0, 2])
def test_fill_operators_agree_with_their_references(name, seed):
    data = random_matrix(seed)
    op = getattr(fill_ops, name)(**FILL_PARAMS.get(name, {}))
    agree(row_by_row(op, data), op.batch_reference(data))


@pytest.mark.parametrize("name", operator_classes(rank_ops, "latitudinal_rank_"))
@pytest.mark.parametrize("seed", [0, 3])
def test_rank_operators_agree_with_their_references(name, seed):
    data = random_matrix(seed)
    op = getattr(rank_ops, name)()
    if op.arity == 2:
        other = random_matrix(seed + 7)
        agree(row_by_row(op, data, other), op.batch_reference(data, other))
    else:
        agree(row_by_row(op, data), op.batch_reference(data))


def test_rank_operator_blanks_the_universe_after_ranking():
    """The row operator ranks every present value and then blanks the cells
    outside the universe; the reference knows no universe. So the operator's
    row equals the reference of the unmasked row, blanked outside the
    universe. (The runtime's whole-matrix path blanks before ranking and so
    ranks in-universe values only; the two differ wherever a present value
    lies outside the universe.)"""
    data = random_matrix(4)
    rng = np.random.default_rng(4)
    universe = rng.random(data.shape) > 0.3
    op = rank_ops.latitudinal_rank_688068()
    T, N = data.shape
    got = np.full((T, N), NAN)
    for t in range(T):
        got[t] = op(data[t].copy(), context=Context(universe[t].reshape(1, N), 0))
    agree(got, np.where(universe, op.batch_reference(data), NAN))
    pipeline = op.batch_reference(np.where(universe, data, NAN))
    differs = ~np.isclose(got, pipeline, equal_nan=True)
    assert differs.any()
