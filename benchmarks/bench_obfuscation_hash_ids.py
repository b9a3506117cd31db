"""Hashed cell identifiers per second.

Compares, on this machine and in one run:
  - brindlecap.veilmix over whole arrays (1e6 cells): encryption inside
    matrix_to_long_format, decryption by coordinate_arrays_from_hash_ids and by
    the exported C filler, and compute_hash_id called once per cell;
  - the same scheme written with Python's hmac/hashlib (timed on a subset);
  - the raw SHA-256 rate of hashlib on a large buffer, per 64-byte compression.

The scheme costs 16 compressions per identifier when each HMAC hashes its key
block again; our context keeps the two key-block states, so 8 are executed.

Run:  .venv/bin/python benchmarks/bench_obfuscation_hash_ids.py [--cells N] [--python-cells N]
"""

import argparse
import ctypes
import hashlib
import hmac
import os
import platform

import numpy as np

import brindlecap.veilmix as veilmix

from _timing import best_of

FILL_SIGNATURE = (
    "void (unsigned char const *, int, uint64_t const *, Py_ssize_t, int64_t *, int64_t *)"
)



def python_scheme(key, cells):
    """The identifier with the standard library: 4 HMAC-SHA256 rounds."""

    def f(r, x):
        return int.from_bytes(
            hmac.new(key, bytes([r]) + x.to_bytes(4, "big"), hashlib.sha256).digest()[:4], "big"
        )

    out = np.empty(len(cells), dtype=np.uint64)
    for i, (t, n) in enumerate(cells):
        left, right = t, n
        left ^= f(0, right)
        right ^= f(1, left)
        left ^= f(2, right)
        right ^= f(3, left)
        out[i] = (right << 32) | left
    return out


def exported_filler():
    get = ctypes.pythonapi.PyCapsule_GetPointer
    get.restype = ctypes.c_void_p
    get.argtypes = [ctypes.py_object, ctypes.c_char_p]
    ptr = get(veilmix._c_api["fill_coordinate_arrays_c"], FILL_SIGNATURE.encode())
    proto = ctypes.CFUNCTYPE(
        None,
        ctypes.c_char_p,
        ctypes.c_int,
        ctypes.POINTER(ctypes.c_uint64),
        ctypes.c_ssize_t,
        ctypes.POINTER(ctypes.c_int64),
        ctypes.POINTER(ctypes.c_int64),
    )
    return proto(ptr)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cells", type=int, default=1_000_000)
    ap.add_argument("--python-cells", type=int, default=50_000)
    ap.add_argument("--repeat", type=int, default=5)
    args = ap.parse_args()

    key = os.urandom(32)
    side = int(round(args.cells**0.5))
    matrix = np.random.default_rng(0).normal(size=(side, args.cells // side))
    cells = matrix.size

    t_long = best_of(lambda: veilmix.matrix_to_long_format(matrix, key, 1, 1), args.repeat)
    records = veilmix.matrix_to_long_format(matrix, key, 1, 1)
    ids = np.ascontiguousarray(records["hash_id"])
    t_decode = best_of(lambda: veilmix.coordinate_arrays_from_hash_ids(ids, key), args.repeat)

    fill = exported_filler()
    rows = np.empty(cells, dtype=np.int64)
    cols = np.empty(cells, dtype=np.int64)
    p64 = ctypes.POINTER(ctypes.c_int64)
    t_fill = best_of(
        lambda: fill(key, 32, ids.ctypes.data_as(ctypes.POINTER(ctypes.c_uint64)), cells,
                     rows.ctypes.data_as(p64), cols.ctypes.data_as(p64)),
        args.repeat,
    )

    scalar_n = min(cells, 200_000)
    coords = [(i // 1000, i % 1000) for i in range(scalar_n)]
    compute = veilmix.compute_hash_id
    t_scalar = best_of(lambda: [compute(key, t, n) for t, n in coords], 3) / scalar_n * cells

    py_n = min(cells, args.python_cells)
    py_cells = [(i // matrix.shape[1], i % matrix.shape[1]) for i in range(py_n)]
    t_python = best_of(lambda: python_scheme(key, py_cells), 1) / py_n * cells
    check = python_scheme(key, [(0, 0), (3, 5)])
    assert [int(x) for x in check] == [compute(key, 0, 0), compute(key, 3, 5)]

    buf = os.urandom(64 << 20)
    t_sha = best_of(lambda: hashlib.sha256(buf).digest(), args.repeat)
    ns_per_compression_hashlib = t_sha / (len(buf) / 64) * 1e9

    def row(name, seconds):
        ns_id = seconds / cells * 1e9
        return (name, cells / seconds, ns_id, t_python / seconds, ns_id / 16, ns_id / 8)

    rows_out = [
        row("veilmix.coordinate_arrays_from_hash_ids (decrypt)", t_decode),
        row("exported fill_coordinate_arrays_c (decrypt kernel)", t_fill),
        row("veilmix.matrix_to_long_format (encrypt + records + shuffle)", t_long),
        row("veilmix.compute_hash_id, one call per cell", t_scalar),
        row(f"Python hmac/hashlib scheme ({py_n} cells timed)", t_python),
    ]

    print(f"machine: {platform.processor() or platform.machine()}, {os.cpu_count()} cores; "
          f"{cells} cells; hashlib raw SHA-256: {ns_per_compression_hashlib:.1f} ns per compression "
          f"({len(buf) / t_sha / 1e6:.0f} MB/s)\n")
    print("| path | ids/s | ns/id | x Python scheme | ns per nominal compression (/16) "
          "| vs hashlib | ns per executed compression (/8) |")
    print("|---|---:|---:|---:|---:|---:|---:|")
    for name, rate, ns_id, speedup, per16, per8 in rows_out:
        print(f"| {name} | {rate:,.0f} | {ns_id:,.0f} | {speedup:,.1f} | {per16:.1f} "
              f"| {per16 / ns_per_compression_hashlib:.2f}x | {per8:.1f} |")


if __name__ == "__main__":
    main()
