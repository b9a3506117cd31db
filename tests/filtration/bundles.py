"""Universe matrix bundles written the way the matrix-bundle module writes
them: schema.json and manifest.json (sorted keys, two-space indent, ASCII,
no trailing newline), axes as Arrow IPC files with one column, matrices as
one zstd frame (level 3) of raw little-endian float64, row-major, no header.

When the bundle reader module is not installed, `reader_module()` supplies a
reader of the same three functions for these files."""
import hashlib
import json
import os
import sys
import types

import numpy as np


def _write_json(path, value):
    text = json.dumps(value, sort_keys=True, indent=2, ensure_ascii=True)
    with open(path, "wb") as fh:
        fh.write(text.encode("utf-8"))


def _write_axis(bundle, name, values, arrow_type=None):
    import pyarrow as pa
    import pyarrow.ipc as ipc

    os.makedirs(os.path.join(bundle, "axes"), exist_ok=True)
    path = os.path.join(bundle, "axes", name + ".arrow")
    array = pa.array(values, type=arrow_type)
    table = pa.table({name: array})
    with pa.OSFile(path, "wb") as sink, ipc.new_file(sink, table.schema) as writer:
        writer.write_table(table)
    return path


def _write_matrix(bundle, subdir, name, matrix):
    import zstandard

    matrix = np.ascontiguousarray(matrix, dtype="<f8")
    os.makedirs(os.path.join(bundle, subdir), exist_ok=True)
    path = os.path.join(bundle, subdir, name + ".npy.zst")
    data = zstandard.ZstdCompressor(level=3, write_checksum=False).compress(matrix.tobytes())
    with open(path, "wb") as fh:
        fh.write(data)
    return path, data


def write_bundle(bundle, instrument_ids, timestamps, masks, write_matrices=True):
    """masks: logical name -> (matrix, extra file-entry keys such as
    universe_rule_id, and "subdir" defaulting to named_universes)."""
    os.makedirs(bundle, exist_ok=True)
    entries = []
    files = {}
    for name, (matrix, extra) in masks.items():
        subdir = extra.get("subdir", "named_universes")
        entry = {"dtype": "float64", "shape": list(np.shape(matrix)), "subdir": subdir}
        for key in ("universe_rule_id", "named_universe"):
            if key in extra:
                entry[key] = extra[key]
        files[name] = entry
        if write_matrices:
            path, data = _write_matrix(bundle, subdir, name, matrix)
            entries.append({"path": f"{subdir}/{name}.npy.zst",
                            "sha256": hashlib.sha256(data).hexdigest(),
                            "size_bytes": len(data), "kind": "matrix",
                            "shape": list(np.shape(matrix)), "dtype": "float64"})
    _write_axis(bundle, "instrument_ids", instrument_ids)
    _write_axis(bundle, "timestamps", timestamps)
    _write_json(os.path.join(bundle, "schema.json"), {
        "axes": {"instrument_axis": "axes/instrument_ids.arrow",
                 "timestamp_axis": "axes/timestamps.arrow"},
        "bundle_kind": "per_universe_bundle", "category": "universes", "files": files})
    _write_json(os.path.join(bundle, "manifest.json"), {"entries": entries})
    return bundle


def reader_module():
    """The installed bundle reader, or a reader of the same files."""
    try:
        import brindlecap._gridparcel as real

        return real
    except ImportError:
        pass
    import pyarrow as pa
    import pyarrow.ipc as ipc
    import zstandard

    def read_schema(bundle_dir):
        path = os.path.join(bundle_dir, "schema.json")
        with open(path, "rb") as fh:
            text = fh.read().decode("utf-8")
        try:
            payload = json.loads(text)
        except ValueError as exc:
            raise ValueError(f"Invalid JSON in '{path}': {exc}") from exc
        missing = [k for k in ("category", "bundle_kind", "files", "axes") if k not in payload]
        if missing:
            raise ValueError("schema.json missing required field(s): " + ", ".join(missing))
        return payload

    def read_axis(bundle_dir, name):
        path = os.path.join(bundle_dir, "axes", name + ".arrow")
        with pa.memory_map(path) as source:
            table = ipc.open_file(source).read_all()
        if table.num_columns != 1:
            raise ValueError(f"Axis file '{path}' must contain exactly one column")
        column = table.column(0)
        if pa.types.is_timestamp(column.type):
            return np.array(column.to_pylist(), dtype=f"datetime64[{column.type.unit}]")
        if pa.types.is_date32(column.type):
            return np.array(column.to_pylist(), dtype="datetime64[D]")
        if pa.types.is_string(column.type) or pa.types.is_large_string(column.type):
            return np.array(column.to_pylist(), dtype=object)
        return np.asarray(column.to_numpy(zero_copy_only=False))

    def read_matrix(bundle_dir, name, shape, subdir="matrices"):
        path = os.path.join(bundle_dir, subdir, name + ".npy.zst")
        with open(path, "rb") as fh:
            data = fh.read()
        try:
            raw = zstandard.ZstdDecompressor().decompressobj().decompress(data)
        except zstandard.ZstdError as exc:
            raise RuntimeError(f"Failed to decompress matrix '{path}': {exc}") from exc
        rows, cols = shape
        if len(raw) != rows * cols * 8:
            raise ValueError(f"Matrix '{path}' byte size mismatch for shape {shape}")
        return np.frombuffer(raw, dtype="<f8").reshape(rows, cols).astype(np.float64)

    module = types.ModuleType("brindlecap._gridparcel")
    module.read_schema, module.read_axis, module.read_matrix = read_schema, read_axis, read_matrix
    return module


def install_reader(monkeypatch):
    module = reader_module()
    if "brindlecap._gridparcel" not in sys.modules or sys.modules["brindlecap._gridparcel"] is not module:
        monkeypatch.setitem(sys.modules, "brindlecap._gridparcel", module)
    return module
