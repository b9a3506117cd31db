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
