import datetime
import hashlib
import struct

import numpy as np
import pyarrow as pa
import pyarrow.ipc
import pytest
import zstandard


@pytest.mark.parametrize(
    "shape, expected",
    [([3, 4], (3, 4)), ((2.9, 3), (2, 3)), ((0, 5), (0, 5))],
)
def test_2d_shape_normal_form(gp, shape, expected):
    assert gp._normalize_2d_shape(shape) == expected


@pytest.mark.parametrize(
    "shape, message",
    [
        ((-1, 5), "shape dimensions must be >= 0"),
        ((5, -1), "shape dimensions must be >= 0"),
        ((1, 2, 3), "shape must contain exactly two dimensions"),
        ((7,), "shape must contain exactly two dimensions"),
        (None, "shape must be a length-2 iterable of integers"),
        (5, "shape must be a length-2 iterable of integers"),
        ((1, 2, None), "shape must be a length-2 iterable of integers"),
    ],
)
def test_2d_shape_refusals(gp, shape, message):
    with pytest.raises(ValueError) as info:
        gp._normalize_2d_shape(shape)
    assert str(info.value) == message


def nan_with_payload():
    return struct.unpack("<d", struct.pack("<Q", 0x7FF8_0000_0000_1234))[0]


@pytest.mark.parametrize("bundle", ["local", "cloud"])
def test_matrix_round_trip_bit_for_bit(gp, cloud, tmp_path, bundle):
    root = str(tmp_path / "b") if bundle == "local" else "gs://bkt/run"
    m = np.array([[1.0, -0.0, np.inf], [nan_with_payload(), -np.inf, 2.5]])
    record = gp.write_matrix(root, "close", m.T[::1].T)  # any layout is written row-major
    back = gp.read_matrix(root, "close", (2, 3))
    assert back.tobytes() == m.tobytes()
    assert not back.flags.writeable
    stored = gp.read_bundle_bytes(gp._matrix_path(root, "close", "matrices"))
    assert record == {"sha256": hashlib.sha256(stored).hexdigest(), "size_bytes": len(stored),
                      "shape": [2, 3], "dtype": "float64"}
    assert zstandard.ZstdDecompressor().decompress(stored) == m.tobytes()


def test_matrix_views_and_types(gp, tmp_path):
    m = np.arange(12).reshape(3, 4)
    rec = gp.write_matrix(str(tmp_path), "t", m.T)
    assert rec["dtype"] == "float64" and rec["shape"] == [4, 3]
    np.testing.assert_array_equal(gp.read_matrix(str(tmp_path), "t", (4, 3)), m.T.astype(float))
    for bad, shape in (([1.0, 2.0, 3.0], "(3,)"), (np.zeros((2, 3, 4)), "(2, 3, 4)")):
        with pytest.raises(ValueError) as info:
            gp.write_matrix(str(tmp_path), "bad", bad)
        assert str(info.value) == "matrix must be 2D, got shape " + shape


def test_read_matrix_size_checks(gp, tmp_path):
    gp.write_matrix(str(tmp_path), "m", np.zeros((3, 4)))
    assert gp.read_matrix(str(tmp_path), "m", (4, 3)).shape == (4, 3)
    with pytest.raises(ValueError) as info:
        gp.read_matrix(str(tmp_path), "m", (3, 5))
    assert str(info.value) == "Matrix 'm' byte size mismatch for shape (3, 5): expected 120 bytes, got 96"


def test_oversized_decompression_is_refused_at_the_declared_size(gp, tmp_path):
    # 64 MiB of zeros compress to a few kilobytes; the declared 1 x 1 shape
    # bounds what is ever decompressed.
    bomb = zstandard.ZstdCompressor(level=3).compress(bytes(64 << 20))
    path = gp._matrix_path(str(tmp_path), "bomb", "matrices")
    gp.write_bundle_bytes(path, bomb)
    assert len(bomb) < 64 << 10
    with pytest.raises(ValueError) as info:
        gp.read_matrix(str(tmp_path), "bomb", (1, 1))
    assert str(info.value) == (
        "Matrix 'bomb' byte size mismatch for shape (1, 1): expected 8 bytes, got more than 8")


def test_undecodable_and_missing_matrix_files(gp, tmp_path):
    gp.write_bundle_bytes(gp._matrix_path(str(tmp_path), "junk", "matrices"), b"not zstd at all")
    with pytest.raises(RuntimeError) as info:
        gp.read_matrix(str(tmp_path), "junk", (1, 1))
    assert str(info.value).startswith(f"Failed to decompress matrix 'junk' from '{tmp_path}/matrices/junk.npy.zst': ")
    assert info.value.__cause__ is not None
    with pytest.raises(FileNotFoundError):
        gp.read_matrix(str(tmp_path), "absent", (1, 1))


@pytest.mark.parametrize(
    "shape, fill, chunk_rows, slices",
    [
        ((2500, 2), 7.0, 1024, [1024, 1024, 452]),
        ((3, 2), 1.5, 1024, [3]),
        ((3, 2), -2.0, 0, [1, 1, 1]),
        ((3, 2), 0.0, -5, [1, 1, 1]),
    ],
)
def test_constant_matrix_streams_in_slices(gp, tmp_path, monkeypatch, shape, fill, chunk_rows, slices):
    writes = []
    real = zstandard.ZstdCompressor

    class Counting:
        def __init__(self, **kw):
            self._inner = real(**kw)

        def stream_writer(self, sink, **kw):
            inner = self._inner.stream_writer(sink, **kw)

            class W:
                def write(self, data):
                    writes.append(len(data) // (8 * shape[1]))
                    return inner.write(data)

                def close(self):
                    return inner.close()

            return W()

    monkeypatch.setattr(gp.zstd, "ZstdCompressor", Counting)
    rec = gp.write_constant_matrix(str(tmp_path), "c", shape, fill, chunk_rows=chunk_rows)
    monkeypatch.undo()
    assert writes == slices
    assert rec["shape"] == list(shape)
    stored = gp.read_bundle_bytes(gp._matrix_path(str(tmp_path), "c", "matrices"))
    assert rec["sha256"] == hashlib.sha256(stored).hexdigest()
    np.testing.assert_array_equal(gp.read_matrix(str(tmp_path), "c", shape), np.full(shape, fill))


@pytest.mark.parametrize("bundle", ["local", "cloud"])
def test_constant_matrix_edge_shapes(gp, cloud, tmp_path, bundle):
    root = str(tmp_path / "b") if bundle == "local" else "gs://bkt/c"
    assert gp.write_constant_matrix(root, "e", (0, 4))["shape"] == [0, 4]
    assert gp.read_matrix(root, "e", (0, 4)).shape == (0, 4)
    gp.write_constant_matrix(root, "n", (2, 2), float("nan"))
    assert np.isnan(gp.read_matrix(root, "n", (2, 2))).all()
    gp.write_constant_matrix(root, "z", [2, 2])
    assert (gp.read_matrix(root, "z", (2, 2)) == 0.0).all()


@pytest.mark.parametrize(
    "values, arrow_type, read_dtype",
    [
        ([], pa.float64(), np.float64),
        (np.array([], dtype=object), pa.utf8(), object),
        (np.array([None, None], dtype=object), pa.utf8(), object),
        (np.array(["2020-01-01T00:00:00.123456789"], dtype="datetime64[ns]"), pa.timestamp("us"), "datetime64[us]"),
        (np.array(["2020-01-01"], dtype="datetime64[D]"), pa.date32(), "datetime64[D]"),
        ([datetime.date(2020, 1, 2)], pa.date32(), "datetime64[D]"),
        ([datetime.datetime(2020, 1, 2, 3, tzinfo=datetime.timezone.utc)], pa.timestamp("us"), "datetime64[us]"),
        (np.array([1, 2], dtype=np.uint8), pa.int64(), np.int64),
        (np.array([True, False]), pa.bool_(), np.bool_),
        (["a", "bb"], pa.utf8(), object),
    ],
)
def test_axis_types_round_trip(gp, tmp_path, values, arrow_type, read_dtype):
    assert gp._detect_arrow_type(np.asarray(values)) == arrow_type
    gp.write_axis(str(tmp_path), "ax", values)
    back = gp.read_axis(str(tmp_path), "ax")
    assert back.dtype == np.dtype(read_dtype)
    assert len(back) == len(values)
    table = pa.ipc.open_file(pa.memory_map(str(tmp_path / "axes" / "ax.arrow"))).read_all()
    assert table.schema.field(0).type == arrow_type and table.column_names == ["ax"]


def test_axis_detection_refusals_and_explicit_types(gp, tmp_path):
    for values, dtype in (([1, None, 2], "object"), (np.array([1j]), "complex128")):
        with pytest.raises(ValueError) as info:
            gp.write_axis(str(tmp_path), "bad", values)
        assert str(info.value) == "Unsupported axis dtype for auto-detection: " + dtype
    gp.write_axis(str(tmp_path), "f", np.array([1, None, 2], dtype=object), arrow_type=pa.float64())
    back = gp.read_axis(str(tmp_path), "f")
    assert back[0] == 1.0 and np.isnan(back[1])
    assert not (tmp_path / "axes" / "bad.arrow").exists()


def test_axis_file_shape_checks_and_cloud_branch(gp, cloud, tmp_path):
    path = tmp_path / "axes" / "two.arrow"
    path.parent.mkdir()
    table = pa.table({"a": [1], "b": [2]})
    with pa.OSFile(str(path), "wb") as sink, pa.ipc.new_file(sink, table.schema) as w:
        w.write_table(table)
    with pytest.raises(ValueError) as info:
        gp.read_axis(str(tmp_path), "two")
    assert str(info.value) == f"Axis file '{path}' must contain exactly one column"
    with pytest.raises(FileNotFoundError):
        gp.read_axis(str(tmp_path), "absent")

    assert gp.write_axis("gs://bkt/b", "ids", ["x", "y"]) is None
    assert ("b/axes/ids.arrow", "application/vnd.apache.arrow.file") in cloud.uploads
    assert list(gp.read_axis("gs://bkt/b", "ids")) == ["x", "y"]


def test_rewriting_an_axis_keeps_earlier_reads_valid(gp, tmp_path):
    gp.write_axis(str(tmp_path), "v", np.arange(1000.0))
    first = gp.read_axis(str(tmp_path), "v")
    gp.write_axis(str(tmp_path), "v", np.zeros(3))
    assert first.sum() == np.arange(1000.0).sum()
    assert list(gp.read_axis(str(tmp_path), "v")) == [0.0, 0.0, 0.0]
