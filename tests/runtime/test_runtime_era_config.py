"""The runtime's era configuration: the /eras fetch over real HTTP on
loopback, normalisation and validation of a generated era, the search era
record and the typed-record boundary."""

import copy
import http.server
import json
import math
import threading
from types import SimpleNamespace

import pytest

import brindlecap._runtime as rt
from brindlecap.errors import SdkRuntimeNotReadyError

@pytest.fixture(scope="module")
def era(generated_era):
    return generated_era


@pytest.fixture
def entry(era):
    return copy.deepcopy(era.record)


class ErasServer:
    """A loopback HTTP server answering GET /eras with a chosen status and body."""

    def __init__(self):
        self.requests = []
        self.status = 200
        self.body = b"{}"
        self.redirect = None
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                owner.requests.append((self.path, dict(self.headers)))
                if owner.redirect:
                    self.send_response(302)
                    self.send_header("Location", owner.redirect)
                    self.end_headers()
                    return
                self.send_response(owner.status)
                self.end_headers()
                self.wfile.write(owner.body)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.httpd.server_address[1]}"
        self.thread = threading.Thread(target=self.httpd.serve_forever, args=(0.05,), daemon=True)
        self.thread.start()

    def serve(self, payload, status=200):
        self.body = payload if isinstance(payload, bytes) else json.dumps(payload).encode()
        self.status = status

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


@pytest.fixture
def eras_server():
    server = ErasServer()
    yield server
    server.close()


# ---------------------------------------------------------------- fetch and load


def test_load_fetches_the_era_with_the_bearer_token_and_normalises_it(era, eras_server):
    eras_server.serve({"eras_by_market": {"1": [{"era_number": 6}, era.record]}})
    loaded = rt._load_epochspec(str(era.data_dir), "7", era.vocabulary,
                                server_url=eras_server.url + "//", get_token=lambda: "tok")
    path, headers = eras_server.requests[-1]
    assert path == "/eras" and headers["Authorization"] == "Bearer tok"
    assert loaded["era_number"] == 7 and loaded["T"] == 240 and loaded["N_alloc"] == 12
    assert loaded["epoch_start_row"] == 60
    assert list(loaded["signal_pools"][0]["universes"]) == [1, 2]
    stage = loaded["transform_pipeline"][0]
    step = lambda name: {"name": name, "config": {}}  # noqa: E731
    demean, resize = step("latitudinal_normalize_8370d0"), step("latitudinal_fill_c3d683")
    assert stage["option_configs"] == {
        "rescale": {"composite": [demean, resize]},
        "rank": {"composite": [step("latitudinal_rank_688068"), demean, resize]}}


@pytest.mark.parametrize(
    "body, status",
    [
        ({"eras": [], "eras_by_market": {"1": [{"era_number": 7}]}}, 200),  # eras wins, even empty
        ({"eras": [{"era_number": 7}]}, 204),
        (b"not json", 200),
        ([{"era_number": 7}], 200),
        ({"eras": [{"era_number": "seven"}, {}, "x"]}, 200),
        ({"eras": [{"era_number": 7}]}, 500),
    ],
)
def test_no_usable_era_entry_is_not_ready(era, eras_server, body, status):
    eras_server.serve(body, status)
    with pytest.raises(SdkRuntimeNotReadyError):
        rt._load_epochspec(str(era.data_dir), 7, None, server_url=eras_server.url, get_token=lambda: "t")


def test_candidates_prefer_the_manifest_market_then_every_market():
    by_market = {"eras_by_market": {"1": [{"era_number": 7, "m": 1}], "2": [{"era_id": 7, "m": 2}]}}
    assert rt._public_era_candidates(by_market, {"market_id": 2}) == [{"era_id": 7, "m": 2}]
    assert [e["m"] for e in rt._public_era_candidates(by_market, {"market_id": 3})] == [1, 2]
    assert rt._public_era_candidates({"eras": {}, "eras_by_market": by_market["eras_by_market"]},
                                     None)[0]["m"] == 1


def test_token_problems_make_no_request(era, eras_server):
    for get_token in (None, lambda: ""):
        with pytest.raises(SdkRuntimeNotReadyError):
            rt._load_epochspec(str(era.data_dir), 7, None, server_url=eras_server.url, get_token=get_token)
    failure = OSError("keyring locked")

    def broken():
        raise failure

    with pytest.raises(SdkRuntimeNotReadyError) as info:
        rt._fetch_current_epochspec(eras_server.url, broken, 7, manifest={})
    assert info.value.__cause__ is failure
    assert eras_server.requests == []


def test_bearer_token_never_goes_to_an_unchecked_address(eras_server):
    asked = []
    with pytest.raises(ValueError, match="bearer tokens require HTTPS"):
        rt._fetch_current_epochspec("http://api.example.com", lambda: asked.append(1) or "t", 7, manifest={})
    assert asked == []  # refused before the token is even read


def test_redirects_are_not_followed_with_the_token(eras_server):
    other = ErasServer()
    try:
        other.serve({"eras": [{"era_number": 7}]})
        eras_server.redirect = other.url + "/eras"
        assert rt._fetch_current_epochspec(eras_server.url, lambda: "t", 7, manifest={}) is None
        assert other.requests == []
    finally:
        other.close()


def test_fetched_entry_is_a_shallow_copy(eras_server):
    eras_server.serve({"eras": [{"era_id": 7, "nested": [1]}]})
    got = rt._fetch_current_epochspec(eras_server.url, lambda: "t", 7, manifest={})
    assert got == {"era_id": 7, "nested": [1]}


# ---------------------------------------------------------------- normalisation


@pytest.mark.parametrize(
    "change, message",
    [
        ({"correlation_max": 0.5}, "legacy era config field 'correlation_max' is not supported; "
                                   "use signal_pools[].is_correlation_threshold"),
        ({"thresholds": {"correlation_max": 1}}, "legacy era config field 'thresholds.correlation_max' "
                                                 "is not supported; use signal_pools[].is_correlation_threshold"),
        ({"pools": []}, "legacy era config field 'pools' is not supported; use signal_pools and strategy_pools"),
        ({"evaluation_pnl_column": None, "evaluation_pnl_columns": 1},
         "legacy pnl era config field is not supported: evaluation_pnl_column, evaluation_pnl_columns"),
        ({"booksize": None, "aggregation_cleanup_mode": None},
         "missing required era config field: booksize, aggregation_cleanup_mode"),
        ({"allowed_named_universes": ("core",)}, "missing required era config field: allowed_named_universes"),
        ({"signal_pools": []}, "missing required era config field: signal_pools"),
    ],
)
def test_refused_era_entries(era, entry, change, message):
    entry.update(change)
    with pytest.raises(SdkRuntimeNotReadyError) as info:
        rt._normalize_epochspec(entry, None, manifest=era.manifest)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "threshold, valid",
    [(1.0, True), (1, True), (0.25, True), (0, False), (0.0, False), (-0.1, False),
     (1.0000001, False), (True, False), ("0.5", False), (math.nan, False)],
)
def test_correlation_thresholds_lie_in_zero_to_one(era, entry, threshold, valid):
    entry["signal_pools"][0]["os_correlation_threshold"] = threshold
    if valid:
        rt._validate_synced_epochspec(rt._normalize_epochspec(entry, None, manifest=era.manifest))
        return
    with pytest.raises(SdkRuntimeNotReadyError, match=r"^invalid era config field: signal_pools\[0\]\.os_correlation_threshold$"):
        rt._normalize_epochspec(entry, None, manifest=era.manifest)


def _pipeline_name_a_list(entry):
    entry["transform_pipeline"][0].pop("option_configs", None)
    entry["transform_pipeline"][0]["name"] = ["normalization"]


def _engine_features_an_int(entry):
    entry.pop("pnl_engines", None)
    entry["motorspecs"] = {"pnl": [{"registered_name": "a"},
                                   {"registered_name": "b", "required_liquidity_features": 5}]}
    entry["allowed_pnl_engines"] = [{"registered_name": "b"}]


@pytest.mark.parametrize("change, message", [
    (_pipeline_name_a_list, "invalid era config field: transform_pipeline[0].name"),
    (_engine_features_an_int, "invalid era config field: motorspecs.pnl[1].required_liquidity_features"),
], ids=["pipeline_name", "engine_features"])
def test_wrongly_typed_fields_are_named(era, entry, change, message):
    change(entry)
    with pytest.raises(SdkRuntimeNotReadyError) as info:
        rt._normalize_epochspec(entry, None, manifest=era.manifest)
    assert str(info.value) == message


def test_pool_validation_names_the_path(era, entry):
    del entry["signal_pools"][0]["universes"]["1"]["signal_is_thresholds"]["turnover_max"]
    entry["signal_pools"][0]["universes"]["1"]["signal_is_thresholds"]["abs_weight_sum_mean_min"] = None
    with pytest.raises(SdkRuntimeNotReadyError) as info:
        rt._normalize_epochspec(entry, None, manifest=era.manifest)
    assert str(info.value) == ("missing required era config field: signal_pools[0].universes.1."
                               "signal_is_thresholds.turnover_max, abs_weight_sum_mean_min")


def test_universe_keys_that_name_one_universe_twice_are_refused():
    # "1" and 1 would otherwise merge, silently dropping one universe's thresholds
    era = {"signal_pools": [{"universes": {"1": {"a": 1}, 1: {"b": 2}}}]}
    with pytest.raises(SdkRuntimeNotReadyError) as info:
        rt._coerce_pool_universe_keys_to_int(era)
    assert str(info.value) == ("duplicate universe key in era config field: signal_pools[0].universes: "
                               "'1' and 1 both name universe 1")
    keys = {"signal_pools": [{"universes": dict.fromkeys(["1", " 2 ", "007", "0", "-3", "--4", "+5", "u", 9], 0)}]}
    rt._coerce_pool_universe_keys_to_int(keys)
    assert list(keys["signal_pools"][0]["universes"]) == [1, 2, 7, "0", "-3", "--4", "+5", "u", 9]


def test_pipeline_options_become_stage_configurations(entry):
    entry["transform_pipeline"].append({"name": "normalization", "option_configs": {"keep": {}}})
    entry["pipeline_options"]["normalization"].append({"option_id": "rank", "rotation": "later"})
    entry["pipeline_options"]["normalization"].append({"option_id": "", "rotation": "skipped"})
    rt._apply_agent_pipeline_option_configs(entry)
    built, kept = entry["transform_pipeline"]
    rescale = {"composite": [{"name": "latitudinal_normalize_8370d0", "config": {}},
                             {"name": "latitudinal_fill_c3d683", "config": {}}]}
    assert built["option_configs"] == {"rescale": rescale, "rank": {"rotation": "later"}}
    assert kept["option_configs"] == {"keep": {}}


def test_agent_pnl_engines_come_from_the_allow_list_and_definitions(entry):
    entry.pop("pnl_engines", None)
    entry["liquidity_features"] = None
    entry["motorspecs"] = {"pnl": [{"registered_name": "liquidity_weighted_pnl_gross", "name": "lw",
                                    "default_params": {"liquidity_feature": "dollar_volume"},
                                    "required_liquidity_features": ["dollar_volume"]}]}
    entry["allowed_pnl_engines"] = [
        {"registered_name": "liquidity_weighted_pnl_gross", "overrides": {"x": 1}},
        {"name": "bare"}, "text", {"name": ""},
    ]
    rt._derive_agent_pnl_engines(entry)
    assert entry["pnl_engines"] == [
        {"name": "lw", "registered_name": "liquidity_weighted_pnl_gross",
         "params": {"liquidity_feature": "all_dollar_volume", "x": 1}},
        {"name": "bare", "registered_name": "bare", "params": {}},
    ]
    assert entry["liquidity_features"] == ["all_dollar_volume"]


def test_native_backtest_defaults_fill_only_absent_keys():
    data = {"cost_engines": None, "epochspec": {"objective_function_preset": "nested"}}
    rt._apply_native_backtest_defaults(data)
    assert data["cost_engines"] is None and data["feature_catalog"] == []
    assert data["objective_function_preset"] == "nested" and data["turnover_max"] is None
    plain = {}
    rt._apply_native_backtest_defaults(plain)
    assert plain["objective_function_preset"] == "sharpe_turnover"


def test_manifest_metadata_defaults():
    data = {"T": None, "t_signal_is": 5, "N_alloc": 0, "column_labels": ["g", "h"]}
    manifest = {"T": 9, "N_alloc": 3, "P": "  ", "pnl_column_count": 2,
                "evaluated_pnl_columns": [], "evaluation_pnl_columns": "  g "}
    rt._apply_runtime_shape_aliases(data)
    rt._apply_manifest_runtime_metadata_defaults(data, manifest)
    assert (data["T"], data["N_alloc"], data["P"]) == (5, 0, 2)
    assert data["evaluated_pnl_columns"] == ["g"] and data["selected_aggregate_pnl_column"] == "g"
    with pytest.raises(ValueError, match="^factor_model is required for betasplit engine$"):
        rt._reject_betasplit_without_factor_model(
            {"pnl_engines": [SimpleNamespace(registered_name="betasplit")], "factor_model_version_ids": []})


def test_frequency_minutes_and_allowed_universes():
    assert [rt._frequency_duration_minutes(v) for v in ("5m", "1h", "2D", "15", "2w", "1.5h", "0m", None)] == [
        5, 60, 2880, 15, 2, 1, 1, 1]
    assert rt._allowed_named_universes_from_runtime_payload({
        "named_universes": ["b", "", 3], "universe_rules": {"a": {}},
        "signal_pools": [{"allowed_named_universes": ["c", "b"]}], "strategy_pools": "x"}) == ["a", "b", "c"]


# ---------------------------------------------------------------- search era record


def test_search_era_record_from_a_normalised_era(era, entry):
    loaded = rt._normalize_epochspec(entry, None, manifest=era.manifest)
    record = rt._SearchEraConfig(loaded)
    assert (record.market_id, record.era_number, record.max_depth) == (1, 7, 6)
    assert record.max_expression_generation_seconds == 30.0
    assert record.transform_pipeline == ["normalization"]
    assert record.named_universe is None  # two allowed universes, both with rule ids
    assert record.signal_pool_id == "alpha"
    assert record.thresholds["sharpe_min"] == 100.0 and record.thresholds["mi_threshold"] == 0.01
    assert record._data == loaded and record._data is not loaded


def test_search_era_universe_and_pool_choice():
    data = {"named_universe": "core", "universe_rules": {"core": {"rule_id": 2}},
            "signal_pools": [{"name": "p1", "universes": {"1": {}}, "is_correlation_threshold": 0.5},
                             {"name": "p2", "universes": {"2": {"signal_is_thresholds": {"sharpe_min": 3}}},
                              "is_correlation_threshold": 0.5}],
            "thresholds": {"sharpe_min": 1}, "sharpe_min": None}
    S = rt._SearchEraConfig
    assert S._search_signal_pool_id(data, "core") == "p2"
    assert S._search_thresholds(data, "core", "p2") == {"sharpe_min": 3}
    data["signal_pools"][1]["is_correlation_threshold"] = None
    with pytest.raises(SdkRuntimeNotReadyError, match="signal_pools.selected.is_correlation_threshold$"):
        S._search_thresholds(data, "core", "p2")
    assert S._search_named_universe({"universes": {"a": {"rule_id": 1}, "b": {"rule_id": 2}},
                                     "era_universes": [{"rule_id": 2}]}) == "b"
    with pytest.raises(SdkRuntimeNotReadyError, match="^missing required era config field: market_id$"):
        S({"era_number": 7})


@pytest.mark.parametrize("empty", [[], (), 0, "", False, {}], ids=repr)
@pytest.mark.parametrize("field, attribute, made", [
    ("transform_pipeline", "transform_pipeline_config", []),
    ("universe_rules", "universe_rules", {}),
    ("era_universes", "era_universes", []),
    ("allowed_named_universes", "allowed_named_universes", []),
])
def test_search_era_record_takes_a_falsy_field_as_empty(era, entry, field, attribute, made, empty):
    loaded = rt._normalize_epochspec(entry, None, manifest=era.manifest)
    loaded[field] = empty
    record = rt._SearchEraConfig(loaded)
    assert getattr(record, attribute) == made and type(getattr(record, attribute)) is type(made)
    if field == "transform_pipeline":
        assert record.transform_pipeline == []
    assert record._data[field] is empty


@pytest.mark.parametrize("field, value, convert", [
    ("max_depth", [], int),
    ("market_id", "x", int),
    ("buffer_duration_minutes", {}, int),
    ("era_number", float("inf"), int),
    ("max_expression_generation_seconds", "x", float),
    ("max_expression_generation_seconds", [], float),
    ("transform_pipeline", True, list),
    ("universe_rules", "x", dict),
    ("universe_rules", 5, dict),
    ("era_universes", 3, list),
    ("signal_pools", None, list),
    ("liquidity_metric_configs", 1.5, list),
], ids=lambda v: v if isinstance(v, str) else repr(v))
def test_search_era_record_lets_the_hosts_conversion_error_through_naming_the_field(
        era, entry, field, value, convert):
    loaded = rt._normalize_epochspec(entry, None, manifest=era.manifest)
    loaded[field] = value
    with pytest.raises(Exception) as host:
        convert(value)
    with pytest.raises(Exception) as info:
        rt._SearchEraConfig(loaded)
    assert type(info.value) is type(host.value) and str(info.value) == str(host.value)
    assert info.value.__notes__ == [f"era config field: {field}"]


def test_search_era_record_takes_any_truthy_pipeline_as_the_list_of_its_elements(era, entry):
    # A new list of the value's elements, a text's letters included, as for
    # the record's other list fields.
    loaded = rt._normalize_epochspec(entry, None, manifest=era.manifest)
    loaded["transform_pipeline"] = "ab"
    record = rt._SearchEraConfig(loaded)
    assert record.transform_pipeline_config == ["a", "b"]
    assert record.transform_pipeline == rt._SearchEraConfig._search_transform_names(["a", "b"])


# ---------------------------------------------------------------- attribute views and stages


def _attr_view_by_the_rules(value):
    """The deep conversion as its rules read, for comparison."""
    from collections.abc import Mapping

    if isinstance(value, Mapping):
        return rt._AttrDict({k: _attr_view_by_the_rules(v) for k, v in value.items()})
    if isinstance(value, list):
        return [_attr_view_by_the_rules(v) for v in value]
    if isinstance(value, tuple):
        return tuple(_attr_view_by_the_rules(v) for v in value)
    return value


def _same_shape(got, want):
    assert type(got) is type(want)
    if isinstance(want, dict):
        assert list(got) == list(want)
        for k in want:
            _same_shape(got[k], want[k])
    elif isinstance(want, (list, tuple)):
        assert len(got) == len(want)
        for a, b in zip(got, want):
            _same_shape(a, b)
    else:
        assert got is want


def test_attribute_view_of_nested_data_follows_its_rules():
    from collections import OrderedDict, namedtuple
    from collections.abc import Mapping

    class Frozen(Mapping):
        def __init__(self, data):
            self._data = dict(data)

        def __getitem__(self, key):
            return self._data[key]

        def __iter__(self):
            return iter(self._data)

        def __len__(self):
            return len(self._data)

    class Reordered(dict):
        def items(self):
            return list(reversed(list(super().items())))

    class Rows(list):
        pass

    Pair = namedtuple("Pair", "x y")
    leaf = object()
    data = {"z": 1, "a": [Frozen({"q": (2, {"r": None})}), Rows([b"x", 1.5])],
            "o": OrderedDict(b=Pair({"c": leaf}, "s")), "re": Reordered(one=1, two=2), "t": True}
    got = rt._attr_runtime_config(data)
    _same_shape(got, _attr_view_by_the_rules(data))
    assert list(got.re) == ["two", "one"] and got.a[0].q[1].r is None
    assert got.o.b[0].c is leaf and type(got.o.b) is tuple and type(got.a[1]) is list
    assert data["a"][1] == [b"x", 1.5] and isinstance(data["re"], Reordered)


def test_attribute_dictionary_and_required_values():
    view = rt._attr_runtime_config({"a": [{"b": 1}], "t": ({"c": 2},), "items": 5})
    assert isinstance(view, dict) and view.a[0].b == 1 and view.t[0].c == 2
    assert view["items"] == 5 and callable(view.items)
    with pytest.raises(AttributeError) as info:
        view.missing
    assert isinstance(info.value.__cause__, KeyError)
    assert rt._required_search_era_value({"x": 0}, "x") == 0


def test_nested_values_go_through_the_modules_conversion_as_it_stands(traced_runtime_function,
                                                                      monkeypatch):
    original, seen = traced_runtime_function("_attr_runtime_config")
    inner = {"b": 1}
    view = original({"a": [inner], "t": ("x",)})
    assert view.a[0].b == 1 and view.t == ("x",)
    assert seen == [[inner], inner, 1, ("x",), "x"]
    monkeypatch.setattr(rt, "_attr_runtime_config", lambda value: "replaced")
    assert original({"a": 1, "b": [2]}) == {"a": "replaced", "b": "replaced"}


def test_transform_stages_become_fresh_records():
    from brindlecap.simulator_engine._types import TransformStage

    stages = rt._coerce_runtime_transform_pipeline([{"name": "a", "extra": 1}, TransformStage(name="b")])
    assert [type(s) for s in stages] == [TransformStage, TransformStage]
    assert [s.name for s in stages] == ["a", "b"]
    with pytest.raises(TypeError, match="entry 1 is mappingproxy$"):
        from types import MappingProxyType
        rt._coerce_runtime_transform_pipeline([{"name": "a"}, MappingProxyType({})])
    assert rt._coerce_runtime_transform_pipeline(None) == []


# ---------------------------------------------------------------- typed boundary


def test_typed_era_configuration_boundary(era, entry):
    from brindlecap.epochspec import EraConfig, MissingEraConfigFieldsError

    with pytest.raises(ValueError, match="got None$"):
        rt.sdk_epochspec_from_dict(None)
    with pytest.raises(TypeError, match="got SimpleNamespace$"):
        rt.sdk_epochspec_from_dict(SimpleNamespace())
    with pytest.raises(MissingEraConfigFieldsError) as info:
        rt.sdk_epochspec_from_dict({"unknown": 1})
    assert info.value.era_number is None and info.value.source == "dict"
    assert list(info.value.missing) == sorted(info.value.missing)
    with pytest.raises(ImportError, match="^no module names supplied$"):
        rt._import_first()
    assert rt._import_first("brindlecap.no_such_module", "json").__name__ == "json"
    assert [m.__name__ for m in rt._epochspec_instance_module_candidates(object())] == ["brindlecap.epochspec"]
    # the platform's own record of the era has every field; unknown keys are dropped
    record = json.loads((era.root / "server" / "eras" / "7.json").read_text())
    typed = rt.sdk_epochspec_from_dict({**record, "not_a_field": 1})
    assert isinstance(typed, EraConfig) and typed.era_number == 7
    assert rt.sdk_epochspec_from_dict(typed) is typed


def test_import_first_answers_as_the_import_machinery_does(monkeypatch):
    import importlib
    import sys
    import types

    import brindlecap.simulator_engine.correlation as correlation

    path = "brindlecap.simulator_engine.correlation"
    assert rt._import_first(path, path) is correlation is sys.modules[path]
    blocked = "brindlecap._blocked_for_this_test"
    monkeypatch.setitem(sys.modules, blocked, None)
    with pytest.raises(ModuleNotFoundError, match="None in sys.modules"):
        rt._import_first(blocked)
    assert rt._import_first(blocked, "json").__name__ == "json"
    with pytest.raises(TypeError):
        rt._import_first(b"json")
    with pytest.raises(TypeError):
        rt._import_first(".json")
    with pytest.raises(ValueError):
        rt._import_first("")
    # A module still running its own top level is handed over by the machinery.
    loading = types.ModuleType("brindlecap._loading_for_this_test")
    loading.__spec__ = SimpleNamespace(_initializing=True, name=loading.__name__)
    monkeypatch.setitem(sys.modules, loading.__name__, loading)
    assert rt._import_first(loading.__name__) is loading

    asked = []

    def import_module(name, package=None):
        asked.append(name)
        return sys.modules["json"]

    monkeypatch.setattr(importlib, "import_module", import_module)
    assert rt._import_first(path).__name__ == "json"
    assert asked == [path]

