import copy

import pytest

from brindlecap.search_templates.lexiconform import (
    VocabSchemaError,
    flatten_vocabulary_entries,
    normalize_template_vocabulary,
    validate_feature_entry,
    validate_function_entry,
)


def rot(name="r", **extra):
    return {"name": name, "function_family": "f", "function_subfamily": "s", "param_schema": [], **extra}


def filt(name="fl", **extra):
    return {"name": name, "function_family": "f", "param_schema": [], **extra}


def feat(name="x", **extra):
    return {"name": name, "feature_family": "ff", "feature_subfamily": "fs", "rotation_families": [],
            "feature_hash": "h", "stats": {"mean": 0, "std": 1, "pct_nan": 0}, **extra}


def schema_error(vocab):
    with pytest.raises(VocabSchemaError) as info:
        normalize_template_vocabulary(vocab)
    return info.value


@pytest.mark.parametrize("vocab", [None, [], "text", 3])
def test_non_mapping_vocabulary_gives_an_empty_view(vocab):
    view = normalize_template_vocabulary(vocab)
    assert view == {"functions": [], "features": []} and list(view) == ["functions", "features"]


def test_empty_vocabulary_gets_both_lists_after_its_own_keys():
    view = normalize_template_vocabulary({"era_number": 3, "metadata": {"a": 1}})
    assert list(view) == ["era_number", "metadata", "functions", "features"]
    assert view["functions"] == [] and view["features"] == []


def test_sectioned_trees_flatten_depth_first_and_mark_their_kind():
    e1, e2, e3 = rot("e1"), rot("e2"), rot("e3")
    vocab = {
        "reductions": [rot("red")],
        "rotations": {"a": [e1], "b": {"c": [e2, e3]}},
        "filtrations": {"x": [filt()]},
        "features": {"fam": {"sub": [feat("f1")]}, "other": [feat("f2")]},
    }
    before = copy.deepcopy(vocab)
    view = normalize_template_vocabulary(vocab)
    assert [(f["name"], f["function_type"]) for f in view["functions"]] == [
        ("e1", "rotation"), ("e2", "rotation"), ("e3", "rotation"), ("fl", "filtration"), ("red", "reduction")]
    assert [f["name"] for f in view["features"]] == ["f1", "f2"]
    assert {f["function_type"] for f in view["features"]} == {"feature"}
    assert view["rotations"] is vocab["rotations"]
    assert vocab == before  # input untouched
    assert view["functions"][0]["param_schema"] is e1["param_schema"]


def test_flat_list_without_sections_keeps_entries_unchanged():
    functions = [rot(function_type="rotation"), filt(function_type="filtration"), rot("d", function_type="reduction", x=1)]
    view = normalize_template_vocabulary({"functions": functions})
    assert view["functions"] == functions and view["functions"] is not functions
    assert view["functions"][0] is not functions[0]


def test_flat_list_beside_sections_must_match_the_projection():
    sectioned = {"rotations": [rot()]}
    ok = normalize_template_vocabulary({**sectioned, "functions": [rot(function_type="rotation")]})
    assert ok["functions"] == [rot(function_type="rotation")]
    err = schema_error({**sectioned, "functions": [rot()]})
    assert (err.source_kind, str(err)) == ("function", "vocabulary functions list must match sectioned function trees")
    assert normalize_template_vocabulary({"rotations": [], "functions": []})["functions"] == []
    assert schema_error({**sectioned, "functions": []}).entry == []
    assert normalize_template_vocabulary({"functions": []})["functions"] == []


@pytest.mark.parametrize(
    "vocab, kind, message, entry",
    [
        ({"rotations": None}, "rotation", "vocabulary rotation section must be a list or object", None),
        ({"rotations": None, "functions": []}, "rotation", "vocabulary rotation section must be a list or object", None),
        ({"functions": None, "rotations": [rot()]}, "function", "vocabulary functions section must be a list", None),
        ({"functions": {}}, "function", "vocabulary functions section must be a list", {}),
        ({"rotations": [[rot()]]}, "rotation", "vocabulary rotation entry must be an object", [rot()]),
        ({"features": "x"}, "feature", "vocabulary feature section must be a list or object", "x"),
    ],
)
def test_shape_faults(vocab, kind, message, entry):
    err = schema_error(vocab)
    assert (err.source_kind, str(err), err.entry) == (kind, message, entry)
    assert err.missing == frozenset() and err.unexpected == frozenset()
    assert isinstance(err, ValueError)


@pytest.mark.parametrize(
    "entry, kind, missing, unexpected",
    [
        (rot(), "function", {"function_type"}, set()),
        (rot(function_type=None), "function", {"function_type"}, set()),
        (rot(function_type="feature"), "function", set(), {"function_type"}),
        ("not an entry", "function", {"function_type"}, set()),
        (filt(function_type="filtration", function_subfamily="s"), "filtration", set(), {"function_subfamily"}),
        ({"name": "r", "function_type": "reduction"}, "reduction",
         {"function_family", "function_subfamily", "param_schema"}, set()),
    ],
)
def test_flat_entry_faults(entry, kind, missing, unexpected):
    err = schema_error({"functions": [entry]})
    assert (err.source_kind, err.missing, err.unexpected) == (kind, missing, unexpected)


def test_sectioned_entry_with_a_foreign_function_type():
    err = schema_error({"rotations": [rot(function_type="filtration")]})
    assert (err.source_kind, err.unexpected) == ("rotation", {"function_type"})
    assert normalize_template_vocabulary({"rotations": [rot(function_type="rotation")]})["functions"]


def test_function_entry_rules_per_kind():
    validate_function_entry(filt(), "filtration")
    with pytest.raises(VocabSchemaError) as info:
        validate_function_entry({"name": "r", "function_family": "f", "param_schema": []}, "rotation")
    assert info.value.missing == {"function_subfamily"}
    with pytest.raises(VocabSchemaError) as info:
        validate_function_entry({"function_family": "f", "function_subfamily": "s"}, "reduction")
    assert str(info.value) == ("vocabulary reduction entry violates canonical contract; "
                               "missing fields: name, param_schema")
    with pytest.raises(VocabSchemaError) as info:
        validate_function_entry({"name": "f", "function_family": "a", "function_subfamily": "b"}, "filtration")
    assert str(info.value) == ("vocabulary filtration entry violates canonical contract; "
                               "missing fields: param_schema; unexpected fields: function_subfamily")
    with pytest.raises(ValueError) as info:
        validate_function_entry(rot(), "feature")
    assert type(info.value) is ValueError and str(info.value) == "unknown function source_kind 'feature'"
    with pytest.raises(VocabSchemaError) as info:
        validate_function_entry(None, "rotation")
    assert info.value.missing == {"name", "function_family", "function_subfamily", "param_schema"}


@pytest.mark.parametrize(
    "entry, missing, unexpected",
    [
        (feat(stats=None), {"stats.mean", "stats.std", "stats.pct_nan"}, set()),
        (feat(stats={"mean": 0, "std": 1}), {"stats.pct_nan"}, set()),
        ({k: v for k, v in feat().items() if k != "stats"}, {"stats"}, set()),
        (feat(function_type="rotation"), set(), {"function_type"}),
        (feat(function_type=None), set(), {"function_type"}),
        ([], {"name", "feature_family", "feature_subfamily", "rotation_families", "feature_hash", "stats"}, set()),
    ],
)
def test_feature_entry_faults(entry, missing, unexpected):
    with pytest.raises(VocabSchemaError) as info:
        validate_feature_entry(entry)
    assert (info.value.source_kind, info.value.missing, info.value.unexpected) == ("feature", missing, unexpected)


def test_missing_statistics_are_listed_sorted():
    with pytest.raises(VocabSchemaError) as info:
        validate_feature_entry(feat(stats=3))
    assert str(info.value).endswith("missing fields: stats.mean, stats.pct_nan, stats.std")


def test_feature_extra_stats_keys_and_unknown_fields_pass_through():
    f = feat(stats={"mean": 0, "std": 1, "pct_nan": 0, "skew": 2}, custom="kept")
    view = normalize_template_vocabulary({"features": [f, f]})
    assert len(view["features"]) == 2 and view["features"][0]["custom"] == "kept"
    assert "function_type" not in f


def test_function_fault_is_reported_before_a_feature_fault():
    err = schema_error({"functions": [rot()], "features": [{}]})
    assert err.source_kind == "function"


def test_error_construction():
    err = VocabSchemaError(3, missing=["b", "a", "a"], unexpected=("z",), entry={"e": 1})
    assert err.source_kind == "3" and err.missing == frozenset({"a", "b"}) and err.unexpected == {"z"}
    assert str(err) == "vocabulary 3 entry violates canonical contract; missing fields: a, b; unexpected fields: z"
    custom = VocabSchemaError("rotation", missing=["x"], message="custom text")
    assert str(custom) == "custom text" and custom.missing == {"x"} and custom.entry is None
    assert str(VocabSchemaError("feature")) == "vocabulary feature entry violates canonical contract"


def test_flatten_takes_the_kind_by_name_only():
    assert flatten_vocabulary_entries({}) == []
    with pytest.raises(VocabSchemaError) as info:
        flatten_vocabulary_entries(5)
    assert info.value.source_kind == "vocabulary"
    with pytest.raises(TypeError):
        flatten_vocabulary_entries([], "rotation")


def test_deeply_nested_section_raises_instead_of_crashing():
    tree = []
    for _ in range(100000):
        tree = {"n": tree}
    with pytest.raises(RecursionError):
        flatten_vocabulary_entries(tree, source_kind="rotation")
