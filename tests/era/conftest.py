import sys
from pathlib import Path

import numpy as np
import pytest

ROOT = Path(__file__).resolve().parents[2]
if str(ROOT) not in sys.path:
    sys.path.insert(0, str(ROOT))

from devtools.eragen import vault as vault_file  # noqa: E402



MARKET, ERA = 3, 9
SEED = bytes(range(1, 33))
WALLET = bytes(range(64, 96))


def era_arrays(T=6, N=4, seed=0):
    rng = np.random.default_rng(seed)
    returns = rng.normal(size=(T, N))
    returns[0, 1] = np.nan
    return {
        "returns": returns,
        "liquidity": {"all_dollar_volume": rng.uniform(1.0, 2.0, size=(T, N))},
        "auxiliary": {
            "dollar_volume": rng.uniform(3.0, 4.0, size=(T, N)),
            "bid_ask_spread": rng.uniform(0.0, 0.01, size=(T, N)),
        },
        "universe_masks": {
            "core": (rng.uniform(size=(T, N)) > 0.2).astype(float),
            "wide": np.ones((T, N)),
        },
    }


@pytest.fixture(scope="session")
def envelope():
    from brindlecap.veilmix import encrypt_runtime_seed_envelope

    return encrypt_runtime_seed_envelope(SEED, WALLET, MARKET, ERA)


@pytest.fixture(scope="session")
def arrays():
    return era_arrays()


@pytest.fixture(scope="session")
def vault_files(tmp_path_factory, arrays):
    """One sealed and one harness vault of the same era."""
    root = tmp_path_factory.mktemp("vaults")
    files = {}
    for flavor in vault_file.FLAVORS:
        files[flavor] = vault_file.seal(
            root / f"{flavor}.so", seed=SEED, market_id=MARKET, era_number=ERA,
            flavor=flavor, **arrays,
        )
    return files


@pytest.fixture
def load_vault(tmp_path):
    """Loads a private copy of a vault file, so each test gets a fresh module."""
    counter = iter(range(1000))

    def load(source, mutate=None):
        data = bytearray(Path(source).read_bytes())
        if mutate is not None:
            data = mutate(data)
        copy = tmp_path / f"vault-{next(counter)}.so"
        copy.write_bytes(bytes(data))
        return vault_file.load(copy)

    return load
