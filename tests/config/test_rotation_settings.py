import hashlib
import os

import pytest
import yaml

from brindlecap._artifact_rotation import FULL_DOWNLOAD, SelectionAlgorithm
from brindlecap._spinprefs import (
    ROTATION_SETTINGS_KEYS,
    FeatureRotationSettings,
    FeatureRotationSettingsError,
    _settings_from_mapping,
    load_spinprefs,
    settings_path_for_data_dir,
    write_spinprefs,
)
from brindlecap.search_settings import REQUIRED_SEARCH_KNOBS


def derived_seed(data_dir, market="crypto", universes=("default",)):
    d = "" if data_dir is None else os.path.normpath(os.path.expanduser(str(data_dir)))
    basis = f"{d}|{market}|{','.join(universes)}"
    return int(hashlib.sha256(basis.encode()).hexdigest()[:12], 16)


def settings_file(tmp_path, text):
    (tmp_path / "settings.yaml").write_text(text, encoding="utf-8")
    return tmp_path


def refusal(raw, context=None):
    with pytest.raises(FeatureRotationSettingsError) as info:
        _settings_from_mapping(raw, context=context)
    assert isinstance(info.value, ValueError)
    return str(info.value)


# ---------------------------------------------------------------- reading


def test_no_file_gives_the_defaults_and_writes_nothing(tmp_path):
    s = load_spinprefs(tmp_path)
    assert s == FeatureRotationSettings(
        feature_budget_gb=None, market="crypto", named_universes=("default",),
        algorithm=SelectionAlgorithm.FAMILY_WEIGHTED, family=None, subfamily=None,
        rotation_frequency="PT168H", rotation_seed=derived_seed(tmp_path), contributor_stats_upload_opt_out=False)
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("text", ["", "# only a comment\n"])
def test_empty_file_is_like_no_file(tmp_path, text):
    expected = load_spinprefs(tmp_path)
    settings_file(tmp_path, text)
    assert load_spinprefs(tmp_path) == expected


@pytest.mark.parametrize(
    "text, message",
    [
        ("- a\n- b\n", "settings.yaml must contain a mapping"),
        ("just text\n", "settings.yaml must contain a mapping"),
        ("market: a\nmarket: b\n", "duplicate settings key: market"),
        ("family: {x: 1, x: 2}\n", "duplicate settings key: x"),
        ("market: [unclosed\n", "invalid settings.yaml: "),
        ("a: 1\n---\nb: 2\n", "invalid settings.yaml: "),
    ],
)
def test_file_level_refusals(tmp_path, text, message):
    with pytest.raises(FeatureRotationSettingsError) as info:
        load_spinprefs(settings_file(tmp_path, text))
    assert str(info.value).startswith(message)
    if message.startswith("invalid"):
        assert info.value.__cause__ is not None


def test_invalid_utf8_is_reported_as_invalid_settings(tmp_path):
    (tmp_path / "settings.yaml").write_bytes(b"market: \xff\n")
    with pytest.raises(FeatureRotationSettingsError, match="^invalid settings.yaml: "):
        load_spinprefs(tmp_path)


def test_safe_loader_keeps_its_own_behaviour():
    assert yaml.safe_load("a: 1\na: 2\n") == {"a": 2}


def test_unknown_keys_are_listed_sorted_and_search_knobs_are_tolerated(tmp_path):
    assert refusal({"zeta": 1, "alpha": 2, "market": "x", 5: 1}) == (
        "unknown feature rotation settings: ['5', 'alpha', 'zeta']")
    knob = sorted(REQUIRED_SEARCH_KNOBS)[0]
    settings_file(tmp_path, f"{knob}: 4\nmarket: spot\n")
    s = load_spinprefs(tmp_path)
    assert s.market == "spot"
    write_spinprefs(tmp_path, s)
    assert knob not in (tmp_path / "settings.yaml").read_text()


def test_market_fallbacks():
    ctx = {"current_market": "eq", "market": "fx"}
    assert _settings_from_mapping({}, context=ctx).market == "eq"
    assert _settings_from_mapping({}, context={"current_market": "", "market": "fx"}).market == "fx"
    assert _settings_from_mapping({"market": "own"}, context=ctx).market == "own"
    assert _settings_from_mapping({"market": None}, context=ctx).market == "eq"
    assert refusal({"market": "  "}, ctx) == "market is required"


@pytest.mark.parametrize(
    "value, expected",
    [("one", ("one",)), (["a", "b", "a"], ("a", "b", "a")), ([1, " x "], ("1", "x"))],
)
def test_named_universes(value, expected):
    assert _settings_from_mapping({"named_universes": value}).named_universes == expected


@pytest.mark.parametrize(
    "value, message",
    [([], "named_universes must not be empty"), (["a", " "], "named_universe is required"),
     (["a", None], "named_universe is required"), ({"a": 1}, "named_universes must be a list"),
     (3, "named_universes must be a list")],
)
def test_named_universes_refusals(value, message):
    assert refusal({"named_universes": value}) == message


def test_universe_fallbacks_from_context():
    assert _settings_from_mapping({}, context={"current_universes": [], "named_universes": ["u"]}).named_universes == ("u",)


@pytest.mark.parametrize(
    "value, expected",
    [("family_weighted", SelectionAlgorithm.FAMILY_WEIGHTED),
     ("specific_family", SelectionAlgorithm.SPECIFIC_FAMILY),
     (SelectionAlgorithm.SPECIFIC_FAMILY, SelectionAlgorithm.SPECIFIC_FAMILY)],
)
def test_algorithm(value, expected):
    assert _settings_from_mapping({"algorithm": value, "family": "f"}).algorithm is expected


@pytest.mark.parametrize(
    "value, shown", [(" family_weighted", "' family_weighted'"), ("FAMILY_WEIGHTED", "'FAMILY_WEIGHTED'"),
                     (None, "None"), (3, "3")],
)
def test_unknown_algorithm(value, shown):
    with pytest.raises(FeatureRotationSettingsError) as info:
        _settings_from_mapping({"algorithm": value})
    assert str(info.value) == f"unknown selection algorithm: {shown}"
    assert isinstance(info.value.__cause__, ValueError)


@pytest.mark.parametrize(
    "value, expected",
    [("10", 10), (2.9, 2), (True, 1), (" FULL ", FULL_DOWNLOAD), (None, None), (10 ** 30, 10 ** 30)],
)
def test_budget(value, expected):
    assert _settings_from_mapping({"feature_budget_gb": value}).feature_budget_gb == expected


@pytest.mark.parametrize(
    "value, message",
    [(0, "feature_budget_gb must be positive"), (-5, "feature_budget_gb must be positive"),
     (False, "feature_budget_gb must be positive"), ("2.5", "feature_budget_gb must be an integer"),
     ("lots", "feature_budget_gb must be an integer"), ([1], "feature_budget_gb must be an integer")],
)
def test_budget_refusals(value, message):
    assert refusal({"feature_budget_gb": value}) == message


@pytest.mark.parametrize("value", ["PT1H", "weekly", "PT007H", "PT+5H", "PT 5 H"])
def test_frequency_is_kept_as_written(value):
    assert _settings_from_mapping({"rotation_frequency": value}).rotation_frequency == value.strip()


@pytest.mark.parametrize(
    "value, message",
    [("PT0H", "rotation_frequency must be positive"), ("PT-1H", "rotation_frequency must be positive"),
     ("PTH", "rotation_frequency hour value is invalid"), ("PT1.5H", "rotation_frequency hour value is invalid"),
     ("P7D", "rotation_frequency must be an ISO-8601 hour duration such as PT168H"),
     ("PT30M", "rotation_frequency must be an ISO-8601 hour duration such as PT168H"),
     ("P1W", "rotation_frequency must be an ISO-8601 hour duration such as PT168H"),
     ("pt168h", "rotation_frequency must be an ISO-8601 hour duration such as PT168H"),
     ("Weekly", "rotation_frequency must be an ISO-8601 hour duration such as PT168H"),
     (None, "rotation_frequency is required")],
)
def test_frequency_refusals(value, message):
    assert refusal({"rotation_frequency": value}) == message


def test_seed_rules(tmp_path):
    assert _settings_from_mapping({"rotation_seed": 0}).rotation_seed == 0
    assert _settings_from_mapping({"rotation_seed": "42"}).rotation_seed == 42
    assert refusal({"rotation_seed": -1}) == "rotation_seed must be non-negative"
    assert refusal({"rotation_seed": "x"}) == "rotation_seed must be an integer"
    home = os.path.expanduser("~")
    a = _settings_from_mapping({}, data_dir=os.path.join(home, "agent") + os.sep).rotation_seed
    b = _settings_from_mapping({}, data_dir="~/agent").rotation_seed
    assert a == b == derived_seed(os.path.join(home, "agent"))
    assert 0 <= a < 2 ** 48
    others = {
        _settings_from_mapping({"market": "eq"}, data_dir="~/agent").rotation_seed,
        _settings_from_mapping({"named_universes": ["x", "y"]}, data_dir="~/agent").rotation_seed,
        _settings_from_mapping({"named_universes": ["y", "x"]}, data_dir="~/agent").rotation_seed,
    }
    assert len(others) == 3 and a not in others
    assert _settings_from_mapping({}).rotation_seed == derived_seed(None)


@pytest.mark.parametrize("value, expected", [("Yes ", True), ("off", False), (True, True), ("0", False)])
def test_opt_out(value, expected):
    assert _settings_from_mapping({"contributor_stats_upload_opt_out": value}).contributor_stats_upload_opt_out is expected


@pytest.mark.parametrize("value", [1, None, "maybe"])
def test_opt_out_refusals(value):
    assert refusal({"contributor_stats_upload_opt_out": value}) == "contributor_stats_upload_opt_out must be a boolean"


def test_family_context():
    ctx = {"families": {"momentum": ["fast", 7], "empty": []}}
    assert _settings_from_mapping({"family": "momentum", "subfamily": "7"}, context=ctx).subfamily == "7"
    assert refusal({"family": "value"}, ctx) == "unknown feature family: value"
    assert refusal({"family": "momentum", "subfamily": "slow"}, ctx) == "unknown feature subfamily: slow"
    assert refusal({"family": "empty", "subfamily": "x"}, ctx) == "unknown feature subfamily: x"
    assert _settings_from_mapping({"subfamily": "orphan"}, context=ctx).subfamily == "orphan"
    assert _settings_from_mapping({"family": "anything"}).family == "anything"
    assert refusal({"family": "x"}, {"families": ["x"]}) == "catalog families context must be a mapping"


def test_specific_algorithms_need_their_family_fields():
    assert refusal({"algorithm": "specific_family"}) == "specific_family requires family"
    assert refusal({"algorithm": "specific_subfamily", "family": "f"}) == (
        "specific_subfamily requires family and subfamily")
    assert refusal({"algorithm": "specific_family", "market": ""}) == "market is required"


def test_record_is_immutable_hashable_and_dumps_in_order():
    s = _settings_from_mapping({"family": "f"})
    with pytest.raises(AttributeError):
        s.market = "x"
    assert hash(s) == hash(_settings_from_mapping({"family": "f"}))
    dump = s.model_dump()
    assert list(dump) == ["feature_budget_gb", "market", "named_universes", "algorithm", "family", "subfamily",
                          "rotation_frequency", "rotation_seed", "contributor_stats_upload_opt_out"]
    assert dump["algorithm"] == "family_weighted" and dump["named_universes"] == ["default"]
    dump["named_universes"].append("x")
    assert s.named_universes == ("default",)
    assert set(dump) == ROTATION_SETTINGS_KEYS


# ---------------------------------------------------------------- writing


def test_writing_a_mapping_creates_the_directory_and_fixed_lines(tmp_path):
    target = tmp_path / "new" / "dir"
    path = write_spinprefs(target, {"subfamily": "s", "family": "f", "rotation_seed": 3,
                                    "feature_budget_gb": 5, "named_universes": ["a", "b"],
                                    "algorithm": "specific_subfamily"})
    assert path == settings_path_for_data_dir(target)
    assert path.read_text() == (
        "algorithm: specific_subfamily\nfamily: f\nfeature_budget_gb: 5\nmarket: crypto\n"
        "named_universes:\n  - a\n  - b\nsubfamily: s\nrotation_frequency: PT168H\nrotation_seed: 3\n"
        "contributor_stats_upload_opt_out: false\n")
    assert sorted(p.name for p in target.iterdir()) == ["settings.yaml"]


def test_written_file_loads_back_and_rewrites_identically(tmp_path):
    write_spinprefs(tmp_path, {"feature_budget_gb": "full", "contributor_stats_upload_opt_out": "yes"})
    first = (tmp_path / "settings.yaml").read_text()
    loaded = load_spinprefs(tmp_path)
    assert loaded.feature_budget_gb == FULL_DOWNLOAD and loaded.contributor_stats_upload_opt_out is True
    write_spinprefs(tmp_path, loaded)
    assert (tmp_path / "settings.yaml").read_text() == first
    write_spinprefs(tmp_path, loaded.model_dump())
    assert (tmp_path / "settings.yaml").read_text() == first


@pytest.mark.parametrize(
    "text",
    ["null", "yes", "a: b", "#x", "0123", "- item", "two\nlines", "123", "@at", "\U0001F600: x", "é\x85x: y",
     'say "hi": \\'],
)
def test_texts_that_yaml_would_misread_are_written_so_they_load_back(tmp_path, text):
    s = _settings_from_mapping({"family": text.strip(), "named_universes": [text.strip()], "market": text.strip()})
    write_spinprefs(tmp_path, s)
    back = load_spinprefs(tmp_path)
    assert (back.family, back.named_universes, back.market) == (s.family, s.named_universes, s.market)


def test_a_refused_mapping_touches_nothing(tmp_path):
    target = tmp_path / "never"
    with pytest.raises(FeatureRotationSettingsError):
        write_spinprefs(target, {"rotation_seed": -1})
    assert not target.exists()


def test_a_record_is_written_without_validation(tmp_path):
    odd = FeatureRotationSettings(market="m", named_universes=("u",), rotation_seed=1)
    write_spinprefs(tmp_path, odd)
    assert load_spinprefs(tmp_path).market == "m"


def test_context_and_data_directory_are_passed_by_name_only(tmp_path):
    with pytest.raises(TypeError):
        load_spinprefs(tmp_path, {"market": "eq"})
    with pytest.raises(TypeError):
        _settings_from_mapping({}, {"market": "eq"})
    assert load_spinprefs(tmp_path, catalog_context={"market": "eq"}).market == "eq"


def test_path_expands_home():
    assert str(settings_path_for_data_dir("~/x")) == os.path.join(os.path.expanduser("~"), "x", "settings.yaml")


def test_a_failed_write_keeps_the_old_file_and_leaves_no_temporary(tmp_path):
    # A directory where the file should be makes the final rename fail.
    (tmp_path / "settings.yaml").mkdir()
    (tmp_path / "settings.yaml" / "keep").write_text("x")
    with pytest.raises(OSError):
        write_spinprefs(tmp_path, {"family": "f"})
    assert sorted(p.name for p in tmp_path.iterdir()) == ["settings.yaml"]
    assert (tmp_path / "settings.yaml" / "keep").read_text() == "x"


def test_rewriting_replaces_the_file_whole(tmp_path):
    write_spinprefs(tmp_path, {"family": "first"})
    write_spinprefs(tmp_path, {"family": "second"})
    text = (tmp_path / "settings.yaml").read_text()
    assert "family: second\n" in text and "first" not in text
    assert sorted(p.name for p in tmp_path.iterdir()) == ["settings.yaml"]
