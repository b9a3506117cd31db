import hashlib
import os
from pathlib import Path

import pytest


EMPTY_SHA = hashlib.sha256(b"").hexdigest()


@pytest.mark.parametrize("value", ["GS://b/k", Path("gs://b/k"), 7, None, b"gs://b/k"])
def test_only_text_with_the_exact_prefix_is_a_cloud_address(gp, value):
    assert gp.is_gcs_uri(value) is False
    assert gp.is_gcs_uri("gs://b/k") is True


@pytest.mark.parametrize(
    "uri, expected",
    [("gs://b/k/x.npy.zst", ("b", "k/x.npy.zst")), ("gs://b//k", ("b", "/k"))],
)
def test_split_keeps_the_whole_key(gp, uri, expected):
    assert gp._split_gcs_uri(uri) == expected


@pytest.mark.parametrize("uri", ["gs://b", "gs://b/", "gs:///k", "gs://"])
def test_split_refuses_an_address_without_bucket_or_key(gp, uri):
    with pytest.raises(ValueError) as info:
        gp._split_gcs_uri(uri)
    assert str(info.value) == "GCS URI must include bucket and object key: " + repr(uri)
    with pytest.raises(ValueError, match="^not a GCS URI: '/tmp/x'$"):
        gp._split_gcs_uri("/tmp/x")


@pytest.mark.parametrize(
    "root, parts, expected",
    [
        ("gs://bkt/root/", ("/matrices/", "x.npy.zst"), "gs://bkt/root/matrices/x.npy.zst"),
        ("gs://bkt/root", ("", "a"), "gs://bkt/root/a"),
        ("gs://bkt/root", (7, "sub/x"), "gs://bkt/root/7/sub/x"),
        ("gs://bkt/root", ("a", "/", "b"), "gs://bkt/root/a/b"),
        ("data//bundle/", ("matrices", "x"), "data/bundle/matrices/x"),
    ],
)
def test_join_path(gp, root, parts, expected):
    assert gp._join_path(root, *parts) == expected


@pytest.mark.parametrize(
    "value, expected",
    [
        ("gs://bkt/run//  ", "gs://bkt/run"),
        ("  gs://bkt/run", "  gs:/bkt/run"),
        ("data//b/./c/", "data/b/c"),
        ("/", "/"),
        ("a/../..", ".."),
    ],
)
def test_bundle_dir_normal_forms(gp, value, expected):
    assert gp._validate_bundle_dir(value) == expected


@pytest.mark.parametrize("value", [Path("x"), 3, "", "   ", None])
def test_bundle_dir_must_be_non_blank_text(gp, value):
    with pytest.raises(ValueError, match="^bundle_dir must be a non-empty string$"):
        gp._validate_bundle_dir(value)


def test_local_bytes_round_trip_and_failures(gp, tmp_path):
    target = tmp_path / "deep" / "er" / "f.bin"
    record = gp.write_bundle_bytes(str(target), bytearray(b"abc"))
    assert record == {"sha256": hashlib.sha256(b"abc").hexdigest(), "size_bytes": 3}
    assert gp.read_bundle_bytes(str(target)) == b"abc"
    assert gp.bundle_path_size(str(target)) == 3
    assert gp.bundle_path_exists(str(target))
    assert gp.write_bundle_bytes(str(target), b"") == {"sha256": EMPTY_SHA, "size_bytes": 0}
    assert target.read_bytes() == b""

    target.write_bytes(b"keep")
    for bad in ("text", 10**12):
        with pytest.raises(TypeError):
            gp.write_bundle_bytes(str(target), bad)
    assert target.read_bytes() == b"keep"
    assert sorted(os.listdir(target.parent)) == ["f.bin"]

    gp.delete_bundle_path(str(target))
    with pytest.raises(FileNotFoundError) as info:
        gp.read_bundle_bytes(str(target))
    assert info.value.args == (str(target),)
    with pytest.raises(FileNotFoundError):
        gp.delete_bundle_path(str(target))


def test_local_replacement_is_atomic(gp, tmp_path):
    """A reader holding the old file keeps reading it whole while it is replaced."""
    target = tmp_path / "b" / "manifest.json"
    gp.write_bundle_bytes(str(target), b"old content")
    with open(target, "rb") as reader:
        gp.write_bundle_bytes(str(target), b"new")
        assert reader.read() == b"old content"
    assert target.read_bytes() == b"new"
    assert os.listdir(target.parent) == ["manifest.json"]


def test_cloud_operations_through_the_client(gp, cloud):
    uri = "gs://bkt/run/matrices/x.bin"
    record = gp.write_bundle_bytes(uri, b"payload", content_type="application/octet-stream")
    assert record["size_bytes"] == 7
    assert cloud.uploads == [("run/matrices/x.bin", "application/octet-stream")]
    assert gp.bundle_path_exists(uri)
    assert gp.bundle_path_size(uri) == 7
    assert gp.read_bundle_bytes(uri) == b"payload"
    assert cloud.factory_calls == 4

    gp.write_bundle_bytes(uri, b"p2", metadata={"rows": 10, "ok": True})
    gp.set_bundle_object_metadata(uri, [("a", 1)])
    assert list(cloud.metadata.values()) == [{"rows": "10", "ok": "True", "a": "1"}]

    calls = cloud.factory_calls
    gp.set_bundle_object_metadata(uri, {})
    gp.set_bundle_object_metadata("/local/path", object())
    assert cloud.factory_calls == calls

    gp.delete_bundle_path(uri)
    gp.delete_bundle_path(uri)  # a missing object is no error
    with pytest.raises(FileNotFoundError) as info:
        gp.read_bundle_bytes(uri)
    assert info.value.args == (uri,)
    with pytest.raises(ValueError, match="bucket and object key"):
        gp.bundle_path_exists("gs://b")


def test_default_client_provider_fails_clearly(gp):
    gp.set_gcs_client_factory(None)
    with pytest.raises(RuntimeError, match="google-cloud-storage|Google Cloud Storage"):
        gp.read_bundle_bytes("gs://bkt/key")


def test_string_metadata(gp):
    assert gp._string_metadata(None) == {}
    assert gp._string_metadata({1: None, "x": 2.5}) == {"1": "None", "x": "2.5"}


@pytest.mark.parametrize(
    "subdir, message",
    [
        ("./", "subdir must not be '.'"),
        ("a/..", "subdir must not be '.'"),
        ("../x", "subdir must not escape bundle_dir: '../x'"),
        ("a/../../x", "subdir must not escape bundle_dir: 'a/../../x'"),
        ("/abs", "subdir must be relative, got '/abs'"),
        ("  ", "subdir must be a non-empty string"),
        (None, "subdir must be a non-empty string"),
    ],
)
def test_subdir_refusals(gp, subdir, message):
    with pytest.raises(ValueError) as info:
        gp._validate_relative_dir(subdir)
    assert str(info.value) == message


def test_subdir_and_path_normal_forms(gp):
    assert gp._validate_relative_dir("a/b/../c/") == "a/c"
    assert gp._validate_relative_dir("..x") == "..x"
    assert gp._validate_relative_dir(" matrices ") == " matrices "
    assert gp._normalize_relative_path(" axes/x.arrow ") == "axes/x.arrow"
    assert gp._normalize_relative_path("./matrices/a.npy.zst") == "matrices/a.npy.zst"


@pytest.mark.parametrize(
    "name, message",
    [
        ("a/b", "name must be logical only, got path-like input 'a/b'"),
        ("..", "name must be logical only, got '..'"),
        ("close.npy.zst", "name must not include '.npy.zst' suffix: 'close.npy.zst'"),
        ("ids.arrow", "name must not include '.arrow' suffix: 'ids.arrow'"),
        ("x.json", "name must not include '.json' suffix: 'x.json'"),
        ("", "name must be a non-empty string"),
        ("close\x00.npy", "name must not contain NUL characters, got 'close\\x00.npy'"),
        (" \x00 ", "name must not contain NUL characters, got ' \\x00 '"),
    ],
)
def test_logical_name_refusals(gp, name, message):
    with pytest.raises(ValueError) as info:
        gp._validate_logical_name(name)
    assert str(info.value) == message


def test_logical_names_accepted(gp):
    assert gp._validate_logical_name("  close ") == "close"
    assert gp._validate_logical_name("X.JSON") == "X.JSON"
    assert gp._validate_logical_name("a\\b") == "a\\b"


def test_path_builders_check_in_order(gp):
    assert gp._matrix_path("/data/b", "close", "matrices") == "/data/b/matrices/close.npy.zst"
    assert gp._axis_path("gs://bkt/run/", "instrument_ids") == "gs://bkt/run/axes/instrument_ids.arrow"
    assert gp._schema_path("gs://bkt/run/") == "gs://bkt/run/schema.json"
    with pytest.raises(ValueError, match="^subdir"):
        gp._matrix_path("", "a/b", "../x")
    with pytest.raises(ValueError, match="^name"):
        gp._matrix_path("", "a/b", "matrices")


@pytest.mark.parametrize(
    "call",
    [
        lambda gp, d: gp.write_matrix(d, "../../escape", [[1.0]]),
        lambda gp, d: gp.write_matrix(d, "x", [[1.0]], subdir="../outside"),
        lambda gp, d: gp.write_matrix(d, "x", [[1.0]], subdir="/tmp"),
        lambda gp, d: gp.write_axis(d, "../x", [1]),
        lambda gp, d: gp.read_matrix(d, "x", (1, 1), subdir="a/../../.."),
        lambda gp, d: gp.write_manifest(d, [{"path": "../secret", "kind": "k", "shape": [1], "dtype": "d"}]),
        lambda gp, d: gp.write_schema(d, "c", "k", {"x": {"shape": [1], "dtype": "d"}}, axes={"a": "../../x"}),
    ],
)
def test_nothing_a_caller_names_leaves_the_bundle(gp, tmp_path, call):
    bundle = tmp_path / "bundle"
    bundle.mkdir()
    with pytest.raises(ValueError):
        call(gp, str(bundle))
    assert list(tmp_path.iterdir()) == [bundle]
    assert list(bundle.iterdir()) == []
