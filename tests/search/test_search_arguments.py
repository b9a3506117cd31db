"""What search() refuses of its own arguments, before anything starts: an
agent onboarded against the loopback platform calls it as a user would."""

from __future__ import annotations

import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))
import search_run_support as run  # noqa: E402
from search_run_support import Store  # noqa: E402

from brindlecap.search_templates import _legacy as L  # noqa: E402


platform = run.two_era_platform("arguments-era")


@pytest.mark.parametrize("arguments, message", [
    ({"named_universe": ""},
     "named_universe must not be empty (None searches the configured universe)"),
    ({"signal_pool_id": ""},
     "signal_pool_id must not be empty (None searches the era's signal pool)"),
], ids=["named_universe", "signal_pool_id"])
def test_an_empty_universe_or_pool_is_refused_by_the_call(platform, tmp_path, monkeypatch,
                                                         arguments, message):
    monkeypatch.delenv("BRINDLECAP_DB_URL", raising=False)
    with run.onboarded(platform, tmp_path) as agent:
        with pytest.raises(ValueError) as caught:
            L.search(run.Proposals([run.PLANTED]), **arguments)
        assert str(caught.value) == message
        assert L._search_active is False and run.search_threads() == []
        store = Store(agent.tracker)
        assert store.evaluations() == []
        store.close()
