"""Long-format weights: the era's key is opened from the seed envelope, kept
inside the backtest module, and the decoded matrix backtests like the dense one."""

from __future__ import annotations

from types import SimpleNamespace

import numpy as np
import pytest

import brindlecap.simulator_engine.backtest as bt
from brindlecap import veilmix

from .conftest import make_era

MARKET, ERA = 4, 7
SEED = bytes(range(1, 33))
WALLET = bytes(range(100, 132))


def test_long_format_round_trip(rng, reconstruction_as_loaded):
    envelope = veilmix.encrypt_runtime_seed_envelope(SEED, WALLET, MARKET, ERA)
    key = veilmix.derive_hash_key(SEED, MARKET, ERA)
    w = rng.normal(size=(30, 7))
    r = rng.normal(scale=0.01, size=(30, 7))
    u = np.ones((30, 7))
    long = veilmix.matrix_to_long_format(w, key, MARKET, ERA)
    era = make_era(market_id=MARKET, era_number=ERA)
    dense = bt.backtest(w, r, u, epochspec=era, return_series=True)
    decoded = bt.backtest(long, r, u, epochspec=era, return_series=True, shuffle_blob=envelope,
                          wallet_secret=WALLET)
    assert np.array_equal(dense.pnl_matrix, decoded.pnl_matrix) and dense.stats == decoded.stats
    state = bt._reconstruction_state
    assert state["initialized"] is True and state["era_id"] == ERA and "hash_key" not in state
    assert state["shuffle_blob"] is None and state["wallet_secret"] is None
    rows, cols = bt._runtime_coordinate_arrays_from_hash_ids(long["hash_id"])
    assert np.array_equal(w[rows, cols], long["value"])
    with pytest.raises(ValueError, match=r"^Buffer has wrong number of dimensions \(expected 1, got 2\)$"):
        bt._runtime_coordinate_arrays_from_hash_ids(np.zeros((2, 2), np.uint64))
    with pytest.raises(ValueError, match=r"^long-format weights coordinates exceed expected shape \(3, 7\)$"):
        bt._extract_data_from_long_format(long, (3, 7))


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        ((b"x" * 60, WALLET), {"market_id": 0, "era_number": ERA}, ValueError,
         "market_id must be > 0, got market_id=0"),
        ((b"x" * 60, "secret"), {"market_id": 1, "era_number": ERA}, TypeError,
         "wallet_secret must be bytes"),
        ((b"x" * 60, b"short"), {"market_id": 1, "era_number": ERA}, ValueError,
         "wallet_secret must be exactly 32 bytes, got 5"),
        ((b"x" * 59, WALLET), {"market_id": 1, "era_number": ERA}, ValueError,
         "shuffle_blob must be exactly 60 bytes, got 59"),
        ((b"x" * 60, WALLET), {"market_id": 1, "era_number": ERA}, bt.DecryptionError,
         "Failed to decrypt runtime shuffle seed envelope"),
        ((b"x" * 60, WALLET), {"market_id": 1, "era_number": ERA, "shuffle_key_generation": 2,
                               "expected_shuffle_key_generation": 3}, ValueError,
         "shuffle_key_generation mismatch: expected 3, got 2"),
    ],
)
def test_init_failures_leave_no_key(args, kwargs, error, message):
    with pytest.raises(error) as err:
        bt.init_reconstruction(*args, **kwargs)
    assert str(err.value) == message
    assert bt._reconstruction_state["initialized"] is False
    with pytest.raises(RuntimeError, match="^feature reconstruction key is unavailable$"):
        bt._runtime_coordinate_arrays_from_hash_ids([1, 2])
    if error is bt.DecryptionError:
        assert err.value.__cause__ is None and err.value.__suppress_context__


def test_public_oracle_and_path_universe():
    with pytest.raises(RuntimeError, match="^public matrix reconstruction oracle is unsupported"):
        bt.reconstruct_feature("any", named_universe="core")
    bt._validate_reconstruct_path_universe("data/era3/features/core/x/f.arrow", "core")
    bt._validate_reconstruct_path_universe("data\\features\\signal_is\\x\\f.arrow", "core")
    with pytest.raises(ValueError) as err:
        bt._validate_reconstruct_path_universe("data/features/wide/x/f.arrow", "core")
    assert str(err.value) == ("feature file universe does not match named_universe: path has "
                              "'wide', requested 'core'")
