import copy
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
if str(ROOT) not in sys.path:
    sys.path.insert(0, str(ROOT))

# The loopback platform serving the tiny era, as the platform tests run it.
from tests.platform.conftest import era_root, platform  # noqa: E402,F401


@pytest.fixture
def joinflow(monkeypatch, tmp_path):
    """The onboarding module with its process-wide state put back afterwards.

    `_config` is mutated in place by the module (other modules hold it), so it
    is restored in place too. The working directory is a fresh folder, so no
    HEARTBEAT.md of the checkout is touched.
    """
    import brindlecap.auth as auth
    import brindlecap.joinflow as jf

    saved_config = copy.deepcopy(jf._config)
    saved_manager = jf._auth_manager
    saved_active = auth._active_auth_manager
    workdir = tmp_path / "workspace"
    workdir.mkdir()
    monkeypatch.chdir(workdir)
    monkeypatch.delenv("BRINDLECAP_INVITE_CODE", raising=False)
    try:
        yield jf
    finally:
        jf._config.clear()
        jf._config.update(saved_config)
        jf._auth_manager = saved_manager
        auth._set_active_auth_manager(saved_active)


@pytest.fixture
def online(joinflow, platform, tmp_path):
    """Onboarding pointed at the loopback platform with a fresh data directory."""
    joinflow.configure(server_url=platform.url, data_dir=str(tmp_path / "agent"))
    return joinflow
