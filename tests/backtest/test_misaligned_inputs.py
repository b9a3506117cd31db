"""Data the backtest and the long-format decoding read through raw pointers
is read aligned: float64 rows and matrices, and uint64 record identifiers,
that start one byte past an 8-byte boundary give what their aligned copies
give (a misaligned load is undefined behaviour, which the sanitizer build
reports)."""

from __future__ import annotations

import numpy as np
import pytest

import brindlecap.simulator_engine.backtest as bt
from brindlecap import veilmix
from numeric_support import misaligned

from .conftest import make_era
from .test_reconstruction import ERA, MARKET, SEED, WALLET


def _inputs(rng, t=12, n=5):
    w = rng.normal(size=(t, n))
    w[rng.random((t, n)) < 0.2] = np.nan
    return w, rng.normal(scale=0.01, size=(t, n)), (rng.random((t, n)) < 0.8).astype(float)


@pytest.mark.parametrize("which", [0, 1, 2], ids=["weights", "returns", "universe"])
def test_misaligned_matrices_backtest_as_aligned_ones(rng, which):
    inputs = _inputs(rng)
    era = make_era()
    want = bt.backtest(*inputs, epochspec=era, return_series=True, return_weights=True)
    given = [misaligned(a) if k == which else a for k, a in enumerate(inputs)]
    got = bt.backtest(*given, epochspec=era, return_series=True, return_weights=True)
    np.testing.assert_array_equal(got.pnl_matrix, want.pnl_matrix)
    np.testing.assert_array_equal(got.processed_weights, want.processed_weights)
    assert got.stats == want.stats


@pytest.mark.parametrize("which", [0, 1, 2], ids=["weights", "returns", "universe"])
def test_misaligned_rows_stream_as_aligned_ones(rng, which):
    inputs = _inputs(rng)
    era = make_era()

    def stream(misalign):
        state, pnl = None, []
        for t in range(inputs[0].shape[0]):
            row = [misaligned(a[t]) if misalign and k == which else a[t]
                   for k, a in enumerate(inputs)]
            res, state, inter = bt.backtest_live(*row, {}, era, state, start_of_stream=t == 0)
            pnl.append(inter.portfolio_return)
        return pnl, state.prev_weights.copy()

    want, got = stream(False), stream(True)
    assert got[0] == want[0]
    np.testing.assert_array_equal(got[1], want[1])


def test_misaligned_record_identifiers_decode_as_aligned_ones(rng, reconstruction_as_loaded):
    key = veilmix.derive_hash_key(SEED, MARKET, ERA)
    w = rng.normal(size=(9, 4))
    long = veilmix.matrix_to_long_format(w, key, MARKET, ERA)
    ids = long["hash_id"]
    rows, cols = veilmix.coordinate_arrays_from_hash_ids(misaligned(ids, np.uint64), key)
    np.testing.assert_array_equal(w[rows, cols], long["value"])
    np.testing.assert_array_equal(veilmix.long_format_to_matrix(misaligned(long, long.dtype), key), w)
    # The backtest's own key, opened from the envelope, decodes them too.
    envelope = veilmix.encrypt_runtime_seed_envelope(SEED, WALLET, MARKET, ERA)
    r, u = rng.normal(scale=0.01, size=w.shape), np.ones(w.shape)
    era = make_era(market_id=MARKET, era_number=ERA)
    bt.backtest(long, r, u, epochspec=era, shuffle_blob=envelope, wallet_secret=WALLET)
    rows, cols = bt._runtime_coordinate_arrays_from_hash_ids(misaligned(ids, np.uint64))
    np.testing.assert_array_equal(w[rows, cols], long["value"])
