"""Every name a whole agent session leaves in its data directory is one the
sync refuses to fill from the platform: a manifest naming any of them never
replaces the agent's keys, settings, store or state."""

import json
import os
import re
import sys
import textwrap
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
for _path in (ROOT, ROOT / "tests" / "search"):
    if str(_path) not in sys.path:
        sys.path.insert(0, str(_path))

import search_run_support as run  # noqa: E402
from brindlecap import background  # noqa: E402
from brindlecap._local_state_permissions import agent_owned_name  # noqa: E402
from brindlecap.search_templates import _legacy as L  # noqa: E402
from brindlecap.sync import SyncError, SyncManager  # noqa: E402
from devtools.platform.testing import new_wallet_key, register_wallet  # noqa: E402
from tests.background.conftest import wait_for  # noqa: E402

# Its whole sessions are processes of their own that run a search (some
# 165 MB).
pytestmark = pytest.mark.search_processes

# The background worker's template: the planted signal and noise, once.
TEMPLATE = textwrap.dedent("""\
    import itertools

    _runs = itertools.count()


    def rank(name):
        return {"type": "rotation", "node": "latitudinal_rank_688068",
                "children": [{"type": "feature", "node": name, "children": []}]}


    def template(ctx):
        if next(_runs):
            return
        # Two graphs the era has not seen pass (one that passed would not be
        # evaluated again).
        yield rank("noise")
        yield rank("volume")
""")


def _session(platform, tmp_path):
    """Register, log in with another key, configure, search, run the
    background worker; returns the data directory and the wallet's token
    source of the last login."""
    with run.onboarded(platform, tmp_path) as agent:
        jf = agent.joinflow
        other = new_wallet_key()
        register_wallet(platform, other)
        jf.login(other, bootstrap_runtime=True)
        jf.configure(rotation_seed=3, feature_budget_gb=2)
        proposals = run.Proposals([run.PLANTED, run.NOISE])
        handle = L.search(proposals, n_jobs=1)
        try:
            store = run.Store(agent.tracker)
            assert wait_until_settled(store, [run.PLANTED, run.NOISE]), handle.status().errors
            store.close()
        finally:
            handle.stop()
        token = jf._auth_manager.get_token
    data_dir = Path(agent.data_dir)

    template = tmp_path / "template.py"
    template.write_text(TEMPLATE)
    pid = background.start(str(data_dir), algorithm=str(template), n_jobs=1,
                           server_url=platform.url)["pid"]
    try:
        wait_for(lambda: background.status(str(data_dir))["algorithm_state"]
                 .get("total_evaluated", 0) >= 4)
    finally:
        stopped = background.stop(str(data_dir))
        if stopped["running"]:
            os.kill(pid, 9)
    wait_for(lambda: not os.path.exists(f"/proc/{pid}"))
    return data_dir, token


def wait_until_settled(store, graphs):
    return run.wait_until(lambda: run.settled(store, graphs))


def _agents_names(data_dir: Path) -> list:
    """Every file and folder under `data_dir` that the sync did not put
    there (the synced files and the folders that hold them)."""
    manifest = json.loads((data_dir / "manifest.json").read_text())
    synced = set(manifest["files"])
    for rel in list(synced):
        parts = rel.split("/")
        synced.update("/".join(parts[:i]) for i in range(1, len(parts)))
    names = []
    for folder, dirs, files in os.walk(data_dir):
        for name in dirs + files:
            rel = os.path.relpath(os.path.join(folder, name), data_dir).replace(os.sep, "/")
            if rel not in synced:
                names.append(rel)
    return sorted(names)


def test_a_whole_sessions_own_names_are_never_filled_by_the_sync(platform, tmp_path):
    data_dir, token = _session(platform, tmp_path)
    names = _agents_names(data_dir)
    # The session wrote what it writes: the identities, the settings, the
    # store, the search's and the worker's state.
    tops = {name.split("/")[0] for name in names}
    assert {"wallet.key", "settings.yaml", "tracking.db", "status.json", "heartbeat.json",
            "events.jsonl", "worker.log", "manifest.json"} <= tops, tops
    assert [n for n in tops if n.startswith("wallet.key.") and n.endswith(".bak")], tops

    manager = SyncManager(data_dir, platform.url, token)
    manager.max_attempts = 1
    served, _ = manager._fetch_json("/sync/manifest", "manifest")
    manifest_before = (data_dir / "manifest.json").read_bytes()
    accepted = []
    for name in names:
        path = data_dir / name
        before = path.read_bytes() if path.is_file() else None
        offered = json.loads(json.dumps(served))
        offered["files"][name] = {"kind": "feature", "sha256": "0" * 64, "size": 1}
        platform.admin.fault("/sync/manifest", "body", text=json.dumps(offered))
        try:
            manager.sync()
        except SyncError as exc:
            if not re.match(f"manifest path {re.escape(repr(name))} names (the agent's own|a file "
                            "the sync keeps)", str(exc)):
                accepted.append((name, str(exc)))
        else:
            accepted.append((name, "synced"))
        platform.admin.clear_faults()
        assert before is None or path.read_bytes() == before, name
    assert not accepted, "\n".join(map(str, accepted))
    assert [name for name in names if agent_owned_name(name) is None] == []
    assert (data_dir / "manifest.json").read_bytes() == manifest_before
