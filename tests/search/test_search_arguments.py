"""What search() makes of empty arguments: an agent onboarded against the
loopback platform calls it as a user would."""

from __future__ import annotations

import os
import sys

sys.path.insert(0, os.path.dirname(__file__))
import search_run_support as run  # noqa: E402

from brindlecap.search_templates import _legacy as L  # noqa: E402


platform = run.two_era_platform("arguments-era")


def test_an_empty_universe_and_pool_search_the_configured_ones(platform, tmp_path):
    with run.onboarded(platform, tmp_path) as agent:
        configured = agent.joinflow._config.get("named_universe")
        assert configured
        handle = L.search(run.Proposals([run.PLANTED]), named_universe="", signal_pool_id="")
        try:
            assert handle._search_named_universe == configured
            assert handle._signal_pool_id == L._first_signal_pool_id_from_epochspec(
                agent.runtime.search_epochspec)
            assert handle._signal_pool_id
            assert L._search_active is True
        finally:
            handle.stop()
