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


@pytest.fixture
def traced_runtime_function(monkeypatch):
    """Replaces a function of the runtime module by one that records each
    value it is given and hands it to the original; gives (original, seen)."""
    import brindlecap._runtime as rt

    def trace(name):
        original, seen = getattr(rt, name), []

        def traced(value):
            seen.append(value)
            return original(value)

        monkeypatch.setattr(rt, name, traced)
        return original, seen

    return trace



@pytest.fixture(scope="session")
def generated_era(tmp_path_factory):
    """A tiny generated era: the agent view of era 7 as GET /eras publishes it,
    the synced data directory, its manifest and the core universe's vocabulary."""
    import json

    from devtools.eragen.era import generate
    from devtools.platform.server import agent_view

    root = tmp_path_factory.mktemp("generated_era")
    generate(root, profile="tiny", seed=7)
    record = agent_view(json.loads((root / "server" / "eras" / "7.json").read_text()))
    data_dir = root / "eras" / "7" / "data"
    return types.SimpleNamespace(
        root=root,
        record=record,
        data_dir=data_dir,
        manifest=json.loads((data_dir / "manifest.json").read_text()),
        vocabulary=json.loads((data_dir / "features" / "core" / "vocabulary.json").read_text()),
    )
