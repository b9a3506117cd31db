"""A search carried over an era advance by the real sync manager against the
loopback platform: no worker evaluates while the era's data changes, and the
search goes on in the new era."""

from __future__ import annotations

import os
import sys
import time

import pytest

sys.path.insert(0, os.path.dirname(__file__))
import handle_support as hs  # noqa: E402
from handle_support import L, build, wait_until  # noqa: E402

from brindlecap.sync import SyncManager  # noqa: E402
from brindlecap.sync_backoff import SyncBackoffPolicy  # noqa: E402
from devtools.platform.testing import platform_root, register_wallet, running_platform  # noqa: E402


@pytest.fixture(scope="module")
def era_root(tmp_path_factory):
    return platform_root(tmp_path_factory.mktemp("handle-era"), profile="full")


@pytest.fixture
def platform(era_root):
    with running_platform(era_root) as server:
        yield server


@pytest.mark.slow
def test_an_era_advance_mid_search_holds_every_worker_while_the_data_changes(
        platform, tmp_path, monkeypatch):
    hs.install_neighbours(monkeypatch)
    monkeypatch.setattr(L, "ERA_POLL_INTERVAL", 0.05)
    monkeypatch.setattr(L, "SUPERVISOR_HEALTH_CHECK_INTERVAL", 0.05)
    wallet = register_wallet(platform)
    manager = SyncManager(tmp_path / "data", platform.url, wallet.get_token)
    manager.backoff_policy = SyncBackoffPolicy(base_seconds=0.01, max_seconds=0.02)
    manager.era_poll_interval = 0.1  # the manager's own era thread notices the advance
    manager.sync()
    first_era = manager.get_manifest()["era_number"]

    handles = []
    evaluated_during_sync = []
    real_sync = manager.sync

    def watched_sync():
        before = handles[0]._total_evaluated
        time.sleep(0.2)  # a slow download: workers would evaluate here if they could
        out = real_sync()
        evaluated_during_sync.append(handles[0]._total_evaluated - before)
        return out
    monkeypatch.setattr(manager, "sync", watched_sync)

    def template(ctx):
        while True:
            time.sleep(0.005)
            yield {"op": "x"}

    handle = build(template, n_jobs=3, sync_mgr=manager, era_cfg=hs.era_config(era_number=first_era))
    handles.append(handle)
    try:
        assert wait_until(lambda: handle._total_evaluated > 10)
        platform.admin.advance_era()
        assert wait_until(lambda: evaluated_during_sync)
        assert evaluated_during_sync == [0]
        assert manager.get_manifest()["era_number"] == first_era + 1
        # The search goes on in the new era with a full set of workers.
        after = handle._total_evaluated
        assert wait_until(lambda: handle._total_evaluated > after)
        assert wait_until(lambda: sum(t.is_alive() for t in handle._worker_threads) == 3)
    finally:
        handle.stop()
        manager.stop()
    assert wait_until(lambda: not any(t.is_alive() for t in hs.handle_threads(handle)))
    assert manager._users == 0
