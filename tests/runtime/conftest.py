import sys
import types

import pytest


class SurfaceEvents:
    """Library-surface events recorded in call order, as (operation, args, kwargs)."""

    def __init__(self):
        self.calls = []

    def event(self, *args, **kwargs):
        self.calls.append(("event", args, kwargs))

    def events(self, *args, **kwargs):
        self.calls.append(("events", args, kwargs))


@pytest.fixture
def surface_events(monkeypatch):
    import brindlecap.logging_style as style

    recorder = SurfaceEvents()
    monkeypatch.setattr(style, "log_library_surface_event", recorder.event)
    monkeypatch.setattr(style, "log_library_surface_events", recorder.events)
    return recorder


@pytest.fixture
def fake_module(monkeypatch):
    """Installs a stand-in module under a dotted name for the duration of a test."""

    def install(name, **attrs):
        module = types.ModuleType(name)
        for key, value in attrs.items():
            setattr(module, key, value)
        monkeypatch.setitem(sys.modules, name, module)
        return module

    return install


# Fields of the agent view of an era that the generated server record leaves
# to the platform; the runtime's era configuration requires them.
AGENT_VIEW_FIELDS = {
    "schema_version": 1,
    "booksize": 1_000_000,
    "allowed_named_universes": ["core", "wide"],
    "universe_rules": {"core": {"rule_id": 1}, "wide": {"rule_id": 2}},
    "transform_defaults": {"normalization": "rank"},
    "pipeline_options": {"normalization": [
        {"option_id": "rescale", "display_label": "Rescale", "stage": "normalization",
         "rotation": "latitudinal_fill_c3d683", "scaledsize": 1.0},
        {"option_id": "rank", "display_label": "Rank", "stage": "normalization",
         "rotation": "latitudinal_rank_688068"},
    ]},
    "motorspecs": {"pnl": [{"registered_name": "liquidity_weighted_pnl_gross", "name": "lw",
                            "default_params": {"liquidity_feature": "dollar_volume"},
                            "required_liquidity_features": ["dollar_volume"]}]},
    "aggregation_cleanup_mode": "drop",
}


@pytest.fixture(scope="session")
def agent_view_fields():
    return AGENT_VIEW_FIELDS


@pytest.fixture(scope="session")
def generated_era(tmp_path_factory):
    """A tiny generated era: its /eras record (with the agent-view fields), the
    synced data directory, its manifest and the core universe's vocabulary."""
    import copy
    import json

    from devtools.eragen.era import generate

    root = tmp_path_factory.mktemp("generated_era")
    generate(root, profile="tiny", seed=7)
    record = json.loads((root / "server" / "eras" / "7.json").read_text())
    record.update(copy.deepcopy(AGENT_VIEW_FIELDS))
    data_dir = root / "eras" / "7" / "data"
    return types.SimpleNamespace(
        root=root,
        record=record,
        data_dir=data_dir,
        manifest=json.loads((data_dir / "manifest.json").read_text()),
        vocabulary=json.loads((data_dir / "features" / "core" / "vocabulary.json").read_text()),
    )
