import numpy as np
import pytest

from .conftest import vault_file  # noqa: F401  (puts the repository on sys.path)

from devtools.eragen import reference  # noqa: E402

NAN = np.nan


@pytest.mark.parametrize(
    "row, mask, expected",
    [
        ([1.0, 3.0, 2.0], [1, 1, 1], [-0.5, 0.5, 0.0]),
        ([1.0, 1.0, 2.0, 5.0], [1, 1, 1, 1], [-0.25, -0.25, 0.125, 0.375]),  # ties share
        ([4.0, NAN, 1.0], [1, 1, 1], [0.5, 0.0, -0.5]),
        ([4.0, 9.0, 1.0], [1, 0, 1], [0.5, 0.0, -0.5]),  # outside the universe
        ([4.0, np.inf, 1.0], [1, 1, 1], [0.5, 0.0, -0.5]),  # not finite
        ([2.0, 2.0, 2.0], [1, 1, 1], [0.0, 0.0, 0.0]),  # nothing to rank apart
        ([2.0, NAN, NAN], [1, 1, 1], [0.0, 0.0, 0.0]),  # a single member
        ([NAN, NAN, NAN], [1, 1, 1], [0.0, 0.0, 0.0]),
    ],
)
def test_rank_weights_are_demeaned_ranks_of_gross_one(row, mask, expected):
    w = reference.rank_weights(np.array([row]), np.array([mask], dtype=float))
    np.testing.assert_allclose(w[0], expected, rtol=0, atol=1e-15)


def test_gross_pnl_uses_lagged_weights_and_skips_nan():
    weights = np.array([[0.5, -0.5], [1.0, 0.0], [0.0, 0.0]])
    returns = np.array([[9.0, 9.0], [0.02, NAN], [0.1, 0.3]])
    np.testing.assert_allclose(reference.gross_pnl(weights, returns, 1), [0.0, 0.01, 0.1])


def test_stats_cover_the_epoch_rows():
    weights = np.array([[0.5, -0.5], [0.5, -0.5], [-0.5, 0.5], [-0.5, 0.5]])
    pnl = np.array([100.0, 1.0, -1.0, 1.0])
    s = reference.stats(weights, pnl, start=1, ann=1)
    assert s["sharpe"] == pytest.approx((1 / 3) / np.std([1.0, -1.0, 1.0]))
    assert s["avg_turnover"] == pytest.approx(2 / 3)
    assert s["drawdown"] == pytest.approx(1.0)
    assert (s["max_weight"], s["abs_weight_sum_mean"], s["delta_exposure"]) == (0.5, 1.0, 0.0)
