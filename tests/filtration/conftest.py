"""Fixtures of the filtration tests: small pools and a function store that
holds the built-in filtrations."""
import numpy as np
import pytest

from brindlecap.functions import sievetrial as st
from brindlecap.functions.filtrations import register_builtin_filtrations
from brindlecap.opshelf import FunctionStore


def make_pool(metadata_by_id, T=2, N_alloc=3):
    """A pool of UsefulSignal records with the given metadata, in order."""
    return {
        sid: st.UsefulSignal(weights=np.zeros((T, N_alloc)), pnl=None, metadata=dict(md))
        for sid, md in metadata_by_id.items()
    }


@pytest.fixture
def store():
    return register_builtin_filtrations(FunctionStore())


@pytest.fixture
def pool():
    return make_pool({
        "s1": {"is_sharpe": 1.5, "is_returns": 0.2, "signal_category": "value",
               "rotation_families_used": ["numerical"], "is_active": True},
        "s2": {"is_sharpe": -0.5, "is_returns": 0.4, "signal_category": "momentum",
               "rotation_families_used": ["event", "latitudinal"], "is_active": False},
        "s3": {"is_sharpe": 3.0, "is_returns": -0.1, "signal_category": "value",
               "rotation_families_used": ["latitudinal"], "is_active": True},
        "s4": {"is_sharpe": 0.7, "is_returns": 0.0, "signal_category": "quality",
               "rotation_families_used": [], "is_active": True},
    })


@pytest.fixture(autouse=True)
def _clean_module_state():
    yield
    st.clear_check_plugins()
    st._pool_keeper.clear()
