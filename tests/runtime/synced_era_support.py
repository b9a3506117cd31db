"""A synthetic era laid out as a data sync leaves it (devtools/eragen), the
era-data vault loaded from it, and adapters built straight from those inputs."""

from __future__ import annotations

import json
import os
import shutil
import sys
from pathlib import Path
from types import SimpleNamespace

import numpy as np
import pytest

ROOT = Path(__file__).resolve().parents[2]
if str(ROOT) not in sys.path:
    sys.path.insert(0, str(ROOT))

from devtools.eragen import era as eragen  # noqa: E402
from devtools.eragen import vault as vault_file  # noqa: E402
from tests.orchestrator import conftest as orchestrator_era  # noqa: E402
from tests.orchestrator.conftest import ADD, MEAN, RANK, SCALE, feat, node, rot  # noqa: E402,F401

SEED = orchestrator_era.SEED
POOL = eragen.POOL
FOUND = [sid for sid, _ in eragen.FOUND_SIGNALS]


class SyncedEra(orchestrator_era.Era):
    """One generated era: its data directory, key material and source data,
    with the wallet's secret and seed envelope and the platform's record."""

    def __init__(self, root: Path):
        super().__init__(root)
        secrets = json.loads((root / "server" / "secrets.json").read_text())
        self.wallet_secret = eragen.wallet_secret(bytes.fromhex(secrets["server_master_key"]),
                                                  eragen.DEMO_WALLET_ADDRESS)
        self.blob = (self.data_dir / "shuffle_seed.enc").read_bytes()
        self.record = json.loads((root / "server" / "eras" / f"{eragen.ERA_NUMBER}.json").read_text())

    def vault_path(self) -> Path:
        (path,) = (self.data_dir / "runtime").glob("era_data-*.so")
        return path

    def copy(self, dest: Path) -> Path:
        """A private copy of the data directory, for tests that alter files."""
        shutil.copytree(self.data_dir, dest, symlinks=True)
        return dest

    def epochspec(self, **overrides) -> dict:
        """The era configuration the adapter and the backtest read: the
        platform's record with the synced shape, gross PnL only."""
        spec = dict(self.record)
        spec.update(
            T=self.T, N_alloc=self.N, P=1, column_labels=["gross_returns"],
            epoch_start_row=eragen.EPOCH_START_ROW, pnl_engines=[], cost_engines=[],
            allowed_pnl_engines=[], feature_catalog=[], liquidity_features=[],
            liquidity_metric_configs=[], custom_stat_configs=[], custom_stat_threshold_rules=[],
            weight_quality_rules=[], column_threshold_rules=[],
            objective_function_preset="sharpe_turnover", booksize=1.0, transform_pipeline=[],
            correlation_pnl_column="gross_returns",
        )
        spec.update(overrides)
        return spec


@pytest.fixture(scope="session")
def synced_era(tmp_path_factory):
    return SyncedEra(eragen.generate(tmp_path_factory.mktemp("synced-era"), profile="tiny", seed=SEED))


@pytest.fixture(scope="session")
def era_vault(synced_era):
    """The era's vault module, opened once for the wallet and registered where
    the backtest's vault interface looks for it."""
    module = vault_file.load(synced_era.vault_path())
    module.initialize(synced_era.blob, synced_era.wallet_secret, eragen.MARKET_ID, eragen.ERA_NUMBER)
    previous = sys.modules.get("era_data")
    sys.modules["era_data"] = module
    yield module
    if previous is None:
        sys.modules.pop("era_data", None)
    else:
        sys.modules["era_data"] = previous


@pytest.fixture(scope="session")
def registry(synced_era):
    """The operators the tests use, as the orchestrator's tests register them."""
    return orchestrator_era.store.__wrapped__(synced_era)


class Auth:
    def __init__(self, secret):
        self._secret = secret

    def get_token(self):
        return "token"

    def get_wallet_secret(self):
        return self._secret


class SyncManager:
    """The sync manager as the runtime reads it: its current manifest, and
    how often it was asked for it."""

    def __init__(self, manifest):
        self.manifest = manifest
        self.reads = 0

    def get_manifest(self):
        self.reads += 1
        return self.manifest


def manifest_payload(data_dir):
    import brindlecap._runtime as rt

    return rt._read_manifest_payload_with_signals_index(str(data_dir))


class Validator:
    """Stands in for the graph validator the bootstraps attach after
    construction; the adapter only hands graphs to it."""

    def __init__(self):
        self.calls = []

    def validate(self, graph, expression_type):
        self.calls.append((graph, expression_type))
        return True


def make_adapter(era, vault_module, registry, *, data_dir=None, epochspec=None, auth=True,
                 validator=True, **kw):
    """An adapter built from a synced data directory, as the bootstrap builds it."""
    import brindlecap._runtime as rt
    import brindlecap.simulator_engine.backtest as bt
    from brindlecap.simulator_engine import formulacalc, lotrunner
    from brindlecap.simulator_engine._types import ExpressionType

    data_dir = str(data_dir or era.data_dir)
    manifest = manifest_payload(data_dir)
    spec = epochspec or era.epochspec()
    vault = rt._wrap_synced_vault(vault_module, manifest=manifest, epochspec=spec)
    loader = rt._load_found_signal_pnl_factory(data_dir, SyncManager(manifest), bt)
    args = dict(
        data_dir=data_dir, epochspec=spec, raw_backtester=bt, vault=vault, manifest=manifest,
        lotrunner_cls=lotrunner.BatchOrchestrator, compute_search_plan=lotrunner.compute_search_plan,
        expression_type_cls=ExpressionType, formulacalc=formulacalc, registry=registry,
        raw_vocabulary={}, load_found_signal_pnl=loader, named_universe="core",
        auth=rt._AuthProxy(Auth(era.wallet_secret)) if auth else None,
    )
    args.update(kw)
    adapter = rt.RuntimeEvaluationAdapter(**args)
    if validator:
        adapter.dagaudit = Validator()
    return adapter


def universe(era, name="core"):
    return np.ascontiguousarray(era.data["masks"][name], dtype=np.float64)


class PlatformSyncedEra(SyncedEra):
    """An era synced from the loopback platform by a registered wallet: the
    data directory is the sync manager's, the key material the wallet's."""

    def __init__(self, root: Path, data_dir: Path, auth, sync_manager):
        super().__init__(root)
        self.data_dir = Path(data_dir)
        self.auth = auth
        self.sync_manager = sync_manager
        self.wallet_secret = auth.get_wallet_secret()
        self.blob = (self.data_dir / "shuffle_seed.enc").read_bytes()


@pytest.fixture(scope="session")
def platform_era(tmp_path_factory):
    from brindlecap.sync import SyncManager as PlatformSync
    from devtools.platform.testing import platform_root, register_wallet, running_platform

    root = platform_root(tmp_path_factory.mktemp("platform-era"), profile="tiny", seed=SEED)
    with running_platform(root) as server:
        auth = register_wallet(server)
        data_dir = tmp_path_factory.mktemp("agent") / "data"
        sync = PlatformSync(data_dir, server.url, auth.get_token)
        sync.sync()
        yield PlatformSyncedEra(root, sync.data_dir, auth, sync)


def link_in_place(path, target):
    """`path` (a file or a directory) becomes a symbolic link to `target`;
    a directory is kept aside under another name."""
    if path.is_dir():
        path.rename(path.with_name(path.name + ".synced"))
    else:
        path.unlink()
    os.symlink(target, path)


def refusal(call, *args, **kwargs):
    """The message of the RuntimeError the call raises, or None."""
    try:
        call(*args, **kwargs)
    except RuntimeError as exc:
        return str(exc)
    return None


def bytes_read_by_this_process():
    """The bytes this process has read so far (Linux's I/O counters): a check
    that a step did not read a file again."""
    for line in open("/proc/self/io"):
        if line.startswith("rchar:"):
            return int(line.split()[1])
    raise AssertionError("no rchar in /proc/self/io")
