import sys
import types

import pytest

from brindlecap import opshelf
from brindlecap.opshelf import build_default_store

OPERATOR_MODULE = "brindlecap_store_test_operators"


def payload(function_type="rotation", **fields):
    base = {"function_type": function_type, "module_path": OPERATOR_MODULE, "class_name": "Scaled",
            "family": "fam", "subfamily": "sub", "arity": 1, "param_schema": [], "stateful": False,
            "status": "approved", "function_version": 1, "engine_only": False}
    base.update(fields)
    return base


@pytest.fixture
def catalogue(monkeypatch, operator_module):
    """Installs a loader that serves the given mapping (or raises the given error)."""
    def install(value):
        loader = types.ModuleType("brindlecap._opcodex_loader")

        def load_opcodex():
            if isinstance(value, BaseException):
                raise value
            return value

        loader.load_opcodex = load_opcodex
        monkeypatch.setitem(sys.modules, "brindlecap._opcodex_loader", loader)

    return install


def test_kinds_are_kept_in_sorted_name_order(catalogue):
    catalogue({"zeta": payload(), "alpha": payload("reduction", class_name="Pool", arity=0),
               "mid": payload()})
    s = build_default_store()
    assert s.list_all() == ["alpha", "mid", "zeta"]
    assert s.get_entry("zeta").factory.__name__ == "Scaled"
    assert s.get_entry("alpha").param_schema == []
    assert s.get_entry("mid").param_schema == [{"name": "data_0", "type": "data"}]


@pytest.mark.parametrize(
    "requested, expected",
    [("reduction", ["r"]), (["rotation", "reduction"], ["r", "t"]), ([], []), (["feature"], [])],
)
def test_requested_function_types(catalogue, requested, expected):
    catalogue({"t": payload(), "r": payload("reduction")})
    assert build_default_store(requested).list_all() == expected


def test_unusable_entries_are_skipped_and_fields_filled(catalogue):
    catalogue({
        "no_type": {k: v for k, v in payload().items() if k != "function_type"},
        "not_a_mapping": ["rotation"],
        "feature": payload("feature"),
        "bad_arity": payload(arity="two"),
        "text_arity": payload(arity="2", status=None, subfamily="", function_version=0),
        "lost_module": payload(module_path="brindlecap.no_such_module"),
        "lost_class": payload(class_name="Missing"),
    })
    s = build_default_store()
    assert s.list_all() == ["lost_class", "lost_module", "text_arity"]
    e = s.get_entry("text_arity")
    assert (e.arity, e.status, e.subfamily, e.function_version) == (2, "approved", "text_arity", 1)
    assert s.get_entry("lost_module").factory is None and s.get_entry("lost_class").factory is None


def test_a_refused_status_aborts_the_build(catalogue):
    catalogue({"a": payload(status="rejected")})
    with pytest.raises(ValueError, match="status must be one of"):
        build_default_store()


@pytest.mark.parametrize("served", [{}, RuntimeError("no catalogue"), ["x"]])
def test_no_usable_catalogue(catalogue, served):
    catalogue(served)
    with pytest.raises(RuntimeError) as info:
        build_default_store()
    assert str(info.value).startswith("SDK-local default FunctionStore is unavailable in this source build.")


def test_other_loader_errors_reach_the_caller(catalogue):
    catalogue(ValueError("broken"))
    with pytest.raises(ValueError, match="broken"):
        build_default_store()


def test_missing_loader_module(monkeypatch):
    monkeypatch.setitem(sys.modules, "brindlecap._opcodex_loader", None)
    assert opshelf._import_opcodex() is None
    with pytest.raises(RuntimeError):
        build_default_store()


def test_every_call_builds_an_independent_store(catalogue):
    catalogue({"t": payload()})
    a, b = build_default_store(), build_default_store()
    a.add(opshelf.FunctionEntry(name="extra", function_type="rotation"))
    assert not b.has("extra")


def test_installed_catalogue_builds_a_complete_store():
    s = build_default_store()
    assert len(s.list_all()) == 447
    assert len(s.list_by_function_type("reduction")) == 5
    clip = s.get_entry("numerical_clip_709305")
    assert clip.param_schema[0] == {"name": "data_0", "type": "data"}
    assert clip.module_path == "brindlecap.functions.rotations._obfuscated"
    assert s.get_window_range("statistical_quality_ff249d") is None
    with pytest.raises(ValueError, match="Missing required parameter 'window'"):
        s._validate_and_apply_defaults(s.get_entry("longitudinal_ewma_67301c"), {})
    # A null default leaves the setting unset instead of blocking creation.
    checked = s._validate_and_apply_defaults(clip, {})
    assert checked == {"lower": -1.0, "upper": 1.0, "limit": None}
    vr = s.get_entry("virtualization_pairs_spread_correlation_2e26e9")
    with pytest.raises(ValueError, match="Unknown parameter"):
        s._validate_and_apply_defaults(vr, {"max_structures": 1, "transformation_expression": "x", "bogus": 1})
