"""The doors an era enters by: YAML files, database rows, dictionaries, payloads."""

import datetime
import json
import types

import pytest
import structlog
import yaml

from brindlecap import epochspec as es


@pytest.fixture
def eras_dir(tmp_path, monkeypatch):
    monkeypatch.setattr(es, "_ERAS_DIR", tmp_path)
    return tmp_path


def write_yaml(path, data):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(yaml.safe_dump(data, sort_keys=False))
    return path


def yaml_payload(eras, **overrides):
    data = eras.payload(**overrides)
    data.pop("state")
    return data


class TestYamlLoader:
    def test_good_file_builds_a_draft_record_for_the_path_identity(self, eras, eras_dir):
        write_yaml(eras_dir / "market_7" / "era_3.yaml", yaml_payload(eras, market_id=99, era_number=42))
        with structlog.testing.capture_logs() as logs:
            era = es.load_epochspec_from_yaml("7", 3)
        assert (era.market_id, era.era_number, era.state) == (7, 3, "draft")
        assert isinstance(era.signal_pools[0], es.SignalPoolConfig)
        assert logs == [{"event": "epochspec.load", "market_id": "7", "era_number": 3, "source": "yaml",
                         "cache_hit": False, "log_level": "info"}]

    def test_missing_file(self, eras_dir):
        with pytest.raises(FileNotFoundError) as info:
            es._load_era_from_yaml(1, 2)
        assert str(info.value) == f"Era YAML not found: {eras_dir / 'market_1' / 'era_2.yaml'}"

    def test_unknown_key_fails_the_construction(self, eras, eras_dir):
        write_yaml(eras_dir / "market_1" / "era_1.yaml", yaml_payload(eras, not_a_field=1))
        with pytest.raises(TypeError, match="not_a_field"):
            es._load_era_from_yaml(1, 1)
        assert es.EraConfig.from_yaml(str(eras_dir / "market_1" / "era_1.yaml"))["not_a_field"] == 1

    def test_state_is_refused_before_anything_else(self, eras_dir):
        path = write_yaml(eras_dir / "market_1" / "era_1.yaml", {"state": "active", "pools": []})
        message = (
            " contains 'state' field; lifecycle state is API-managed (POST /era/{id}/transition), not "
            "YAML-authored. Remove 'state' from the YAML and use the lifecycle endpoints."
        )
        with pytest.raises(ValueError) as info:
            es._load_era_from_yaml(1, 1)
        assert str(info.value) == f"YAML {path}{message}"
        with pytest.raises(ValueError) as info:
            es.EraConfig.from_yaml(str(path))
        assert str(info.value) == f"YAML {path}{message}"

    def test_pools_key_and_missing_keys_are_checked_in_reader_order(self, eras_dir):
        path = write_yaml(eras_dir / "market_1" / "era_1.yaml", {"pools": [], "frequency": None})
        with pytest.raises(es.MissingEraConfigFieldsError) as info:
            es._load_era_from_yaml(1, 1)
        assert info.value.source == "yaml" and info.value.era_number is None
        assert "era_number" in info.value.missing and "frequency" not in info.value.missing
        assert list(info.value.missing) == sorted(info.value.missing) and len(info.value.missing) == 25
        with pytest.raises(ValueError) as info:
            es.EraConfig.from_yaml(str(path))
        assert str(info.value) == (
            f"YAML {path} uses removed top-level 'pools'; use 'signal_pools' and 'strategy_pools'"
        )

    def test_required_yaml_keys(self, eras):
        data = yaml_payload(eras)
        assert es._missing_required_yaml_fields(data) == set()
        data.pop("frequency")
        data.pop("base_rate")
        data["era_number"] = None
        assert es._missing_required_yaml_fields(data) == {"base_rate", "frequency"}
        with pytest.raises(es.MissingEraConfigFieldsError) as info:
            es._validate_required_yaml_fields(data)
        assert info.value.missing == ("base_rate", "frequency")
        with pytest.raises(es.MissingEraConfigFieldsError) as info:
            es._validate_required_yaml_fields(types.MappingProxyType({"era_number": 4}))
        assert info.value.era_number == 4 and info.value.source == "yaml"
        required = es._missing_required_yaml_fields({})
        assert len(required) == 26 and "state" not in required
        assert not required & {"start_ts", "end_ts", "checkpoint_interval_minutes", "data_dir", "N_alloc", "T", "P"}

    def test_bad_pool_entry_is_named_by_the_loader_label(self, eras, eras_dir):
        bad = eras.signal_pool()
        bad.pop("os_mi_threshold")
        write_yaml(eras_dir / "market_2" / "era_5.yaml", yaml_payload(eras, signal_pools=[eras.signal_pool(), bad]))
        with pytest.raises(ValueError) as info:
            es._load_era_from_yaml(2, 5)
        assert str(info.value) == (
            "EraConfig _load_era_from_yaml(2, 5).signal_pools[1] missing required pool gate(s) os_mi_threshold"
        )

    @pytest.mark.parametrize("text, tname", [("", "NoneType"), ("- 1\n- 2\n", "list"), ("5\n", "int")])
    def test_file_must_hold_a_mapping(self, tmp_path, text, tname):
        path = tmp_path / "x.yaml"
        path.write_text(text)
        with pytest.raises(ValueError, match=f"^YAML file must contain a mapping, got {tname}$"):
            es._load_yaml_mapping(str(path))

    def test_from_yaml_returns_the_mapping_unchanged(self, eras, tmp_path):
        data = yaml_payload(eras)
        path = write_yaml(tmp_path / "e.yaml", data)
        loaded = es.EraConfig.from_yaml(str(path))
        assert loaded == data and "state" not in loaded and not isinstance(loaded, es.EraConfig)

    def test_cli_load_prints_indented_json_in_file_order(self, tmp_path, capsys, eras):
        data = yaml_payload(eras, created_at=datetime.date(2024, 1, 2), universe_feature="é")
        path = write_yaml(tmp_path / "e.yaml", data)
        assert es.cli_load(str(path)) is None
        out = capsys.readouterr().out
        assert out.endswith("}\n") and '"created_at": "2024-01-02"' in out and "\\u00e9" in out
        assert list(json.loads(out)) == list(data)
        assert out.startswith('{\n  "era_number": 3')

    def test_yaml_is_loaded_only_when_a_file_is_read(self, tmp_path, monkeypatch):
        import subprocess
        import sys

        code = "import sys, brindlecap.epochspec; print('yaml' in sys.modules)"
        assert subprocess.run([sys.executable, "-c", code], capture_output=True, text=True).stdout.strip() == "False"
        monkeypatch.setitem(sys.modules, "yaml", None)
        with pytest.raises(ImportError, match="^PyYAML is required for YAML support: pip install pyyaml$"):
            es._load_yaml_mapping(str(tmp_path / "x.yaml"))

    def test_module_loads_without_reading_any_file(self):
        assert str(es._ERAS_DIR).endswith("config/eras")


class TestDatabaseRow:
    def row(self, eras, **overrides):
        data = eras.payload(**overrides)
        for key in ("signal_pools", "strategy_pools", "pnl_engines", "transform_pipeline"):
            data[key] = json.dumps(data[key])
        return data

    def test_json_text_columns_are_decoded(self, eras):
        row = self.row(eras)
        original = dict(row)
        era = es.EraConfig.from_db_row(row)
        assert row == original
        assert era == eras.make()

    def test_legacy_allowed_universes_column(self, eras):
        rules = [{"rule_id": 204, "name": "beta"}]
        era = es.EraConfig.from_db_row(
            self.row(eras, universe_rules=json.dumps(rules), allowed_universes='["alpha", 204, "204", true]')
        )
        assert era.allowed_named_universes == ["alpha", "beta"]
        kept = es.EraConfig.from_db_row(
            self.row(eras, allowed_universes="[204]", allowed_named_universes=["own"])
        )
        assert kept.allowed_named_universes == ["own"]
        neither = self.row(eras)
        assert es.EraConfig.from_db_row(neither).allowed_named_universes == ["top100"]

    def test_unknown_columns_fail_before_decoding(self, eras):
        with pytest.raises(ValueError) as info:
            es.EraConfig.from_db_row(self.row(eras, pools="[", zz=1))
        assert str(info.value) == "EraConfig.from_db_row received unknown keys ['pools', 'zz']"

    def test_missing_multipliers_take_one_and_other_gaps_are_reported_by_the_record(self, eras):
        row = self.row(eras)
        del row["useful_multiplier"], row["strategy_useful_multiplier"]
        era = es.EraConfig.from_db_row(row)
        assert (era.useful_multiplier, era.strategy_useful_multiplier) == (1.0, 1.0)
        del row["base_rate"]
        with pytest.raises(es.MissingEraConfigFieldsError) as info:
            es.EraConfig.from_db_row(row)
        assert (info.value.missing, info.value.source, info.value.era_number) == (("base_rate",), "EraConfig", 3)

    def test_pool_faults_carry_the_row_label(self, eras):
        with pytest.raises(TypeError, match=r"^EraConfig from_db_row.strategy_pools\[0\] expects a dict or StrategyPoolConfig; got int$"):
            es.EraConfig.from_db_row(self.row(eras) | {"strategy_pools": "[5]"})


class TestFromDict:
    def test_refusals_in_order(self, eras):
        with pytest.raises(TypeError, match="^EraConfig.from_dict requires a dict, got list$"):
            es.EraConfig.from_dict([])
        data = eras.payload(bogus=1, allowed_universes=[])
        del data["state"]
        with pytest.raises(ValueError, match=r"^EraConfig.from_dict received unknown keys \['allowed_universes', 'bogus'\]$"):
            es.EraConfig.from_dict(data)
        data = eras.payload()
        del data["useful_multiplier"], data["strategy_useful_multiplier"], data["era_number"]
        with pytest.raises(es.MissingEraConfigFieldsError) as info:
            es.EraConfig.from_dict(data)
        assert info.value.missing == ("era_number", "strategy_useful_multiplier", "useful_multiplier")
        assert info.value.source == "dict" and info.value.era_number is None

    def test_subclass_is_built(self, eras):
        class Sub(es.EraConfig):
            pass

        assert type(Sub.from_dict(eras.payload())) is Sub


class TestConsumerBoundary:
    def test_none_and_records_pass_through(self, era):
        assert es.coerce_epochspec_at_consumer_boundary(None) is None
        era.base_rate = 9.0
        assert es.coerce_epochspec_at_consumer_boundary(era) is era

    def test_mapping_with_extra_keys_and_namespace(self, eras):
        era = es.coerce_epochspec_at_consumer_boundary(eras.payload(not_a_field=1, allowed_universes=[]))
        assert era == eras.make()
        ns = types.SimpleNamespace(**eras.payload())
        assert es.coerce_epochspec_at_consumer_boundary(epochspec=ns) == era

    def test_missing_fields_name_the_producer_type(self, eras):
        class Payload(dict):
            pass

        data = eras.payload()
        del data["state"], data["era_number"]
        for given, source in ((data, "dict"), (Payload(data), "Payload")):
            with pytest.raises(es.MissingEraConfigFieldsError) as info:
                es.coerce_epochspec_at_consumer_boundary(given)
            assert info.value.missing == ("era_number", "state") and info.value.source == source

    @pytest.mark.parametrize("value, tname", [(5, "int"), ("x", "str"), ([1], "list"), (types.SimpleNamespace(), "SimpleNamespace")])
    def test_other_shapes_are_refused(self, value, tname):
        with pytest.raises(TypeError) as info:
            es.coerce_epochspec_at_consumer_boundary(value)
        assert str(info.value) == (
            "coerce_epochspec_at_consumer_boundary: epochspec must be a dict-like mapping, namespace, "
            "EraConfig, or None; got " + tname
        )

    @pytest.mark.parametrize(
        "pairs, exc, message",
        [([5], TypeError, "cannot unpack non-iterable int object"),
         ([("state",)], ValueError, "not enough values to unpack (expected 2, got 1)"),
         ([("a", 1, 2)], ValueError, "too many values to unpack (expected 2)")],
    )
    def test_entries_must_be_pairs(self, pairs, exc, message):
        class Pairs:
            def items(self):
                return pairs

        with pytest.raises(exc) as info:
            es.coerce_epochspec_at_consumer_boundary(Pairs())
        assert str(info.value) == message

    def test_non_callable_items_means_namespace(self, eras):
        ns = types.SimpleNamespace(**eras.payload())
        ns.items = "not callable"
        assert es.coerce_epochspec_at_consumer_boundary(ns).era_number == 3

    def test_pool_faults_carry_the_from_dict_label(self, eras):
        with pytest.raises(TypeError, match=r"^EraConfig from_dict.signal_pools\[0\] expects"):
            es.coerce_epochspec_at_consumer_boundary(eras.payload(signal_pools=[3]))


class TestJsonHelpers:
    @pytest.mark.parametrize(
        "value, expected",
        [(None, {}), ("", {}), ("   ", {}), ("[1, 2]", {}), ("5", {}), ('{"a": 1}', {"a": 1}),
         ({"b": 2}, {"b": 2}), (types.MappingProxyType({"c": 3}), {"c": 3}), (7, {})],
    )
    def test_json_mapping(self, value, expected):
        result = es._json_mapping(value)
        assert result == expected and type(result) is dict
        if isinstance(value, dict):
            assert result is not value

    def test_json_mapping_refuses_broken_object_text(self):
        with pytest.raises(json.JSONDecodeError):
            es._json_mapping('{"a": ')

    def test_normalize_json_field(self):
        assert es._normalize_json_field("[1, 2]") == [1, 2]
        assert es._normalize_json_field('{"a": NaN, "a": 2}') == {"a": 2}
        for value in (" [1]", "word", 5, {"a": 1}, "", None):
            assert es._normalize_json_field(value) == value
        with structlog.testing.capture_logs() as logs:
            assert es._normalize_json_field("{broken") == "{broken"
        assert len(logs) == 1
        assert logs[0]["event"] == "epochspec.normalize_json_field.parse_failed" and logs[0]["log_level"] == "debug"
        assert logs[0]["error"].startswith("Expecting property name")
