import hashlib
import json

import numpy as np
import pytest


SCHEMA_TEXT = """{
  "axes": {
    "instrument_axis": "axes/instrument_ids.arrow",
    "timestamp_axis": "axes/timestamps.arrow"
  },
  "bundle_kind": "per_universe_bundle",
  "category": "features",
  "files": {
    "close": {
      "dtype": "float64",
      "shape": [
        3,
        2
      ],
      "subdir": "matrices"
    }
  }
}"""


def schema_of(gp, tmp_path, files, **kwargs):
    gp.write_schema(str(tmp_path), "features", "per_universe_bundle", files, **kwargs)
    return json.loads((tmp_path / "schema.json").read_text())


def test_schema_text_is_exact(gp, tmp_path):
    gp.write_schema(str(tmp_path), "features", "per_universe_bundle",
                    {"close": {"shape": [3, 2], "dtype": "float64"}})
    assert (tmp_path / "schema.json").read_text() == SCHEMA_TEXT
    assert gp.read_schema(str(tmp_path)) == json.loads(SCHEMA_TEXT)


@pytest.mark.parametrize("shape", [(3, 2), ["3", "2"], [3.0, 2.9]])
def test_schema_shapes_are_normalised(gp, tmp_path, shape):
    files = {"close": {"shape": shape, "dtype": "float64", "description": "dropped"}}
    entry = schema_of(gp, tmp_path, files)["files"]["close"]
    assert entry == {"dtype": "float64", "shape": [3, 2], "subdir": "matrices"}


def test_schema_entry_fields(gp, tmp_path):
    files = {
        " a ": {"shape": (), "dtype": "f8", "subdir": "a/../b", "universe_rule_id": 7.9,
                "named_universe": " top100 "},
        "b": {"shape": [1], "dtype": "f8", "universe_rule_id": "12"},
        "c": {"shape": [1], "dtype": "f8", "universe_rule_id": True},
    }
    payload = schema_of(gp, tmp_path, files, axes={"instrument_axis": "axes/ids2.arrow", "x": " ./axes/x.arrow"},
                        format_version="3")
    assert payload["files"]["a"] == {"dtype": "f8", "named_universe": "top100", "shape": [],
                                     "subdir": "b", "universe_rule_id": 7}
    assert payload["files"]["b"]["universe_rule_id"] == 12
    assert payload["files"]["c"]["universe_rule_id"] == 1
    assert payload["axes"] == {"instrument_axis": "axes/ids2.arrow",
                               "timestamp_axis": "axes/timestamps.arrow", "x": "axes/x.arrow"}
    assert payload["format_version"] == 3
    assert list(json.loads((tmp_path / "schema.json").read_text())) [-1] == "format_version"


def test_named_universe_none_means_no_named_universe(gp, tmp_path):
    # Writing the text "None" would name a universe matrix that does not exist.
    entry = schema_of(gp, tmp_path, {"u": {"shape": [1, 1], "dtype": "f8", "named_universe": None}})
    assert "named_universe" not in entry["files"]["u"]


@pytest.mark.parametrize(
    "files, axes, message",
    [
        ([], None, "files must be a dict"),
        ({"x": 1}, None, "files['x'] must be a dict"),
        ({"x": {"shape": [1]}}, None, "files['x'] must contain 'shape' and 'dtype' fields"),
        ({"x": {"shape": [-1, 5], "dtype": "d"}}, None, "shape dimensions must be >= 0"),
        ({"x": {"shape": None, "dtype": "d"}}, None, "shape must be an iterable of integers"),
        ({"x": {"shape": [], "dtype": "d"}}, None, "shape must not be empty"),
        ({"x": {"shape": [1], "dtype": "d", "universe_rule_id": "x"}}, None,
         "files['x'].universe_rule_id must be an integer"),
        ({"x": {"shape": [1], "dtype": "d", "named_universe": "u.json"}}, None,
         "name must not include '.json' suffix: 'u.json'"),
        ({"x": {"shape": [1], "dtype": "d", "subdir": None}}, None, "subdir must be a non-empty string"),
        ({"  ": {"shape": [1], "dtype": "d"}}, None, "name must be a non-empty string"),
        ({3: {"shape": [1], "dtype": "d"}}, None, "name must be a non-empty string"),
        ({"x": {"shape": [1], "dtype": "d"}}, [], "axes must be a dict when provided"),
        ({"x": {"shape": [1], "dtype": "d"}}, {"  ": "a"}, "axes keys must be non-empty strings"),
        ({"x": {"shape": [1], "dtype": "d"}}, {"a": "../x"}, "path must not escape bundle_dir: '../x'"),
    ],
)
def test_schema_refusals_write_nothing(gp, tmp_path, files, axes, message):
    with pytest.raises(ValueError) as info:
        gp.write_schema(str(tmp_path), "c", "k", files, axes=axes)
    assert str(info.value) == message
    assert list(tmp_path.iterdir()) == []


def test_universe_rule_error_keeps_its_cause_and_bundle_dir_is_checked_last(gp, tmp_path):
    with pytest.raises(ValueError) as info:
        gp.write_schema(str(tmp_path), "c", "k", {"x": {"shape": [1], "dtype": "d", "universe_rule_id": None}})
    assert isinstance(info.value.__cause__, TypeError)
    with pytest.raises(ValueError, match="^bundle_dir must be a non-empty string$"):
        gp.write_schema("", "c", "k", {"x": {"shape": [1], "dtype": "d"}})


@pytest.mark.parametrize(
    "text, message",
    [
        ('{"category": 1, "files": {}}', "schema.json missing required field(s): bundle_kind, axes"),
        ("{}", "schema.json missing required field(s): category, bundle_kind, files, axes"),
    ],
)
def test_read_schema_requires_members(gp, tmp_path, text, message):
    (tmp_path / "schema.json").write_text(text)
    with pytest.raises(ValueError) as info:
        gp.read_schema(str(tmp_path))
    assert str(info.value) == message


def test_invalid_json_names_the_file(gp, tmp_path):
    (tmp_path / "schema.json").write_text("{nope")
    with pytest.raises(ValueError) as info:
        gp.read_schema(str(tmp_path))
    assert str(info.value).startswith(f"Invalid JSON in '{tmp_path}/schema.json': ")
    assert isinstance(info.value.__cause__, json.JSONDecodeError)


def test_json_writer_format(gp, tmp_path):
    gp._write_json_file(str(tmp_path / "x.json"), {"b": 1, "a": "\u00e9"})
    assert (tmp_path / "x.json").read_text() == '{\n  "a": "\\u00e9",\n  "b": 1\n}'


def test_manifest_round_trip_locally_and_in_the_cloud(gp, cloud, tmp_path):
    for bundle in (str(tmp_path / "b"), "gs://bkt/run/"):
        record = gp.write_matrix(bundle, "a", np.ones((2, 3)))
        gp.write_bundle_bytes(gp._join_path(bundle, "empty.bin"), b"")
        gp.write_manifest(bundle, [
            {"path": "./matrices/a.npy.zst", "kind": 5, "shape": (2.0, 3), "dtype": "float64", "x": 1},
            {"path": "empty.bin", "kind": "blob", "shape": [0], "dtype": "u1"},
        ])
        entries = gp.read_manifest(bundle)["entries"]
        assert entries[0] == {"dtype": "float64", "kind": "5", "path": "matrices/a.npy.zst",
                              "sha256": record["sha256"], "shape": [2, 3],
                              "size_bytes": record["size_bytes"]}
        assert entries[1]["sha256"] == hashlib.sha256(b"").hexdigest()
        assert entries[1]["size_bytes"] == 0
    assert ("run/manifest.json", "application/json") in cloud.uploads


@pytest.mark.parametrize(
    "entries, message",
    [
        (({"path": "a", "kind": "k", "shape": [1], "dtype": "d"},), "entries must be a list of dicts"),
        (["x"], "entries[0] must be a dict"),
        ([{"path": "a", "shape": [1]}], "entries[0] missing required field(s): kind, dtype"),
        ([{"path": "/abs", "kind": "k", "shape": [1], "dtype": "d"}],
         "path must be relative to bundle_dir, got '/abs'"),
    ],
)
def test_manifest_refusals_keep_the_earlier_manifest(gp, tmp_path, entries, message):
    gp.write_manifest(str(tmp_path), [])
    before = (tmp_path / "manifest.json").read_bytes()
    with pytest.raises(ValueError) as info:
        gp.write_manifest(str(tmp_path), entries)
    assert str(info.value) == message
    assert (tmp_path / "manifest.json").read_bytes() == before
    with pytest.raises(FileNotFoundError):
        gp.write_manifest(str(tmp_path), [{"path": "missing", "kind": "k", "shape": [1], "dtype": "d"}])
    assert (tmp_path / "manifest.json").read_bytes() == before


def test_tuple_of_entries_refused_before_the_bundle_dir(gp):
    with pytest.raises(ValueError, match="^entries must be a list of dicts$"):
        gp.write_manifest("", ())


@pytest.mark.parametrize(
    "payload, message",
    [
        ({}, "manifest.json missing required field(s): entries"),
        ({"entries": {}}, "manifest.json field 'entries' must be a list"),
        ({"entries": [{"path": "p", "sha256": "s", "size_bytes": 1, "kind": "k", "shape": [1],
                       "dtype": "d"}, "x"]}, "manifest.json entry 1 must be a dict"),
        ({"entries": [{"path": "p", "kind": "k"}]},
         "manifest.json entry 0 missing required field(s): sha256, size_bytes, shape, dtype"),
    ],
)
def test_manifest_structure_checks(gp, tmp_path, payload, message):
    (tmp_path / "manifest.json").write_text(json.dumps(payload))
    with pytest.raises(ValueError) as info:
        gp.read_manifest(str(tmp_path))
    assert str(info.value) == message


def test_manifest_that_is_not_an_object_fails(gp, tmp_path):
    (tmp_path / "manifest.json").write_text('["entries"]')
    with pytest.raises((TypeError, ValueError)):
        gp.read_manifest(str(tmp_path))
