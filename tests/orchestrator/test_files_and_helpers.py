import hashlib

import numpy as np
import pyarrow as pa
import pyarrow.ipc
import pytest

from brindlecap.functions._typed_shapes import FunctionGraphNode, SchemaError, StageData
from brindlecap.simulator_engine import lotrunner as lr
from brindlecap.simulator_engine._types import ExpressionType, FeatureIntegrityError

from .conftest import Manifest


@pytest.mark.parametrize("size", [0, 1, 63, 64, 8192, 8193, (1 << 20) + 5])
def test_digest_equals_the_standard(tmp_path, size):
    data = np.random.default_rng(size).integers(0, 256, size, dtype=np.uint8).tobytes()
    path = tmp_path / "f.arrow"
    path.write_bytes(data)
    assert lr._compute_sha256(path) == hashlib.sha256(data).hexdigest()
    assert lr._compute_sha256(str(path)) == hashlib.sha256(data).hexdigest()


def test_digest_of_a_directory_or_missing_file_is_the_host_error(tmp_path):
    with pytest.raises(IsADirectoryError):
        lr._compute_sha256(tmp_path)
    with pytest.raises(FileNotFoundError):
        lr._compute_sha256(tmp_path / "nope")


def test_missing_file_is_refused_before_the_manifest_is_asked(tmp_path):
    manifest = Manifest({})
    path = tmp_path / "alpha.arrow"
    with pytest.raises(FileNotFoundError) as info:
        lr._check_integrity(path, "alpha", manifest)
    assert str(info.value) == f"Feature file not found: 'alpha' at path {path}"
    assert manifest.asked == []


@pytest.mark.parametrize("recorded", ["none", "upper", "other"])
def test_unmatched_digests_are_refused_with_the_name(tmp_path, recorded):
    # A file the manifest records no digest for is refused as well: used
    # unchecked, any file dropped into the directory would be evaluated.
    path = tmp_path / "alpha.arrow"
    path.write_bytes(b"payload")
    actual = hashlib.sha256(b"payload").hexdigest()
    expected = {"none": None, "upper": actual.upper(), "other": "0" * 64}[recorded]
    manifest = Manifest({"alpha": expected} if expected else {})
    with pytest.raises(FeatureIntegrityError) as info:
        lr._check_integrity(path, "alpha", manifest)
    assert info.value.args == ("alpha", expected, actual)
    assert "'alpha'" in str(info.value)
    assert manifest.asked == ["alpha"]


def test_matching_digest_passes(tmp_path):
    path = tmp_path / "alpha.arrow"
    path.write_bytes(b"payload")
    assert lr._check_integrity(path, "alpha", Manifest({"alpha": hashlib.sha256(b"payload").hexdigest()})) is None


def write_ipc(path, table, stream=False):
    with pa.OSFile(str(path), "wb") as sink:
        opener = pa.ipc.new_stream if stream else pa.ipc.new_file
        with opener(sink, table.schema) as writer:
            writer.write_table(table)


@pytest.mark.parametrize("table, expected", [
    (pa.table({"b": [1, 2, 3], "a": [0.5, np.nan, 2.0]}), np.array([[1, 0.5], [2, np.nan], [3, 2.0]])),
    (pa.table({"x": pa.array([], type=pa.float64()), "y": pa.array([], type=pa.int32())}), np.empty((0, 2))),
    (pa.table({}), np.empty((0, 0))),
])
def test_wide_format_pnl(tmp_path, table, expected):
    path = tmp_path / "pnl.arrow"
    write_ipc(path, table)
    got = lr._read_wide_format_pnl(path)
    assert got.dtype == np.float64 and got.shape == expected.shape
    np.testing.assert_array_equal(got, expected)


def test_wide_format_pnl_refuses_the_streaming_format(tmp_path):
    path = tmp_path / "pnl.arrow"
    write_ipc(path, pa.table({"a": [1.0]}), stream=True)
    with pytest.raises(pa.ArrowInvalid):
        lr._read_wide_format_pnl(path)


MASK = (np.arange(10 * 3).reshape(10, 3) % 4 != 0)


@pytest.mark.parametrize("start, size, rows", [
    (8, 5, [8, 9, None, None, None]),
    (-2, 5, [None, None, 0, 1, 2]),
    (None, 2, [0, 1]),
    (0, 0, []),
    (12, 3, [None, None, None]),
    (-(2**63), 2, [None, None]),
    (2**63 - 1, 2, [None, None]),
])
def test_universe_mask_window(start, size, rows):
    got = lr.build_universe_mask_window(MASK, start, size)
    assert got.dtype == np.uint8 and got.shape == (size, 3)
    for i, r in enumerate(rows):
        np.testing.assert_array_equal(got[i], np.zeros(3) if r is None else MASK[r].astype(np.uint8))


def test_universe_mask_window_needs_two_dimensions():
    with pytest.raises(ValueError):
        lr.build_universe_mask_window(np.ones(4))
    assert lr.build_universe_mask_window(MASK).shape == (5, 3)


def test_no_era_context_marker():
    marker = lr.NO_ERA_CONTEXT
    assert not marker and repr(marker) == str(marker) == f"{marker}" == "NO_ERA_CONTEXT"
    assert lr._NoEraContextSentinel() is marker
    with pytest.raises(TypeError):
        lr._NoEraContextSentinel(1)
    with pytest.raises(ValueError) as info:
        lr._raise_no_era_context("era_id")
    assert str(info.value).startswith(
        "BatchOrchestrator.era_id is NO_ERA_CONTEXT: this orchestrator was constructed from feature_dir= "
        "without an era_id/universe_rule_id")


@pytest.mark.parametrize("value, expected", [
    (" u1 ", "u1"), (7, "7"), ("core", "core"),
    (None, "named_universe is required"), ("", "named_universe is required"), ("   ", "named_universe is required"),
    ("..", "named_universe must be a single safe path segment, got '..'"),
    (" .. ", "named_universe must be a single safe path segment, got ' .. '"),
    ("a/b", "named_universe must be a single safe path segment, got 'a/b'"),
    ("a\\b", "named_universe must be a single safe path segment, got 'a\\\\b'"),
    ("a\0b", "named_universe must be a single safe path segment, got 'a\\x00b'"),
])
def test_named_universe(value, expected):
    if expected.startswith("named_universe"):
        with pytest.raises(ValueError) as info:
            lr._resolve_reconstruction_named_universe(value)
        assert str(info.value) == expected
    else:
        assert lr._resolve_reconstruction_named_universe(value) == expected


def test_reconstruct_feature_passes_the_path_and_the_universe_only():
    seen = []
    result = object()

    class P:
        def reconstruct_feature(self, *args, **kwargs):
            seen.append((args, kwargs))
            return result

    assert lr._reconstruct_feature(P(), "/d/x.arrow", "core") is result
    assert seen == [(("/d/x.arrow",), {"named_universe": "core"})]


@pytest.mark.parametrize("value, expected", [
    ({"p1": {"s": "a"}}, True), ({"p1": {"s": "a"}, "p2": {}}, True),
    ({}, False), (None, False), ({"s": "a"}, False), ({"p1": {"s": "a"}, "p2": "b"}, False), ([1], False),
])
def test_per_pool_shape(value, expected):
    assert lr._is_per_pool_metaparameters(value) is expected


def test_per_pool_result_keeps_its_objects():
    w, s, p = np.zeros(1), {}, {}
    r = lr.PerPoolEvaluationResult(w, s, per_pool_weights=p)
    assert r.weights is w and r.function_states is s and r.per_pool_weights is p
    with pytest.raises(TypeError):
        lr.PerPoolEvaluationResult(w, s)


def test_gates_and_transform_record():
    a, b = lr._require_stage_data(None), lr._require_stage_data(None)
    assert isinstance(a, StageData) and a is not b
    sd = StageData({"x": np.zeros((4, 2))})
    assert lr._require_stage_data(sd) is sd
    with pytest.raises(SchemaError) as info:
        lr._require_stage_data({})
    assert str(info.value) == "stage_data must be StageData or None at the runtime boundary; got dict"
    with pytest.raises(SchemaError) as info:
        lr._require_graph_node({"type": "feature", "node": "x"})
    assert str(info.value) == "BatchOrchestrator graph must be FunctionGraphNode; got dict"
    g = FunctionGraphNode("feature", "x")
    assert lr._require_graph_node(g) is g
    assert lr._slice_stage_data(sd, 1, 3).value("x").shape == (2, 2)
    assert lr._stage_data_feature_names(sd) == {"x"}
    rec = lr._build_transform_epochspec(sd)
    assert (rec.pool_id, rec.universe_tag, rec.factor_epoch, rec.stage_data) == (None, None, "signal_is", sd)
    rec = lr._build_transform_epochspec(sd, "p1", ExpressionType.STRATEGY)
    assert (rec.pool_id, rec.universe_tag, rec.factor_epoch) == ("p1", "p1", "strategy_is")
