"""The record order of the long format, bit for bit.

The long format's order is numpy's in-place Generator.shuffle of the
row-major records. The conversion reaches the same order by shuffling an
index array with the same generator and gathering the records by it, which
holds only if numpy draws the same swaps whatever the element type. These
tests pin that down against numpy itself, then compare the conversion with
the records built and shuffled the plain way.
"""

import numpy as np
import pytest

RECORD = np.dtype([("hash_id", "<u8"), ("value", "<f8")])
MASK_128 = 2**128 - 1

# Every size up to a few hundred (empty, single, pairs, the small sizes), then
# sizes around powers of two, where the bounded draws change their mask.
SIZES = list(range(0, 300)) + [511, 512, 513, 1023, 1024, 1025, 4095, 4096, 4097, 65535, 65536, 65537, 100_003]
SEEDS = [0, 1, 2**64 - 1, 2**64, 0x0123456789ABCDEF0123456789ABCDEF, MASK_128]


def generator(seed):
    return np.random.Generator(np.random.PCG64(seed))


def numbered_records(n):
    records = np.empty(n, dtype=RECORD)
    records["hash_id"] = np.arange(n, dtype=np.uint64) * np.uint64(0x9E3779B97F4A7C15)  # wraps
    records["value"] = np.arange(n, dtype=np.float64) / 3 - 7
    return records


@pytest.mark.parametrize("seed", SEEDS)
def test_numpy_shuffle_of_records_is_a_gather_by_a_shuffled_index(seed):
    for n in SIZES:
        records = numbered_records(n)
        shuffled = records.copy()
        generator(seed).shuffle(shuffled)
        by_permutation = records[generator(seed).permutation(n)]
        index = np.arange(n, dtype=np.uint64)
        generator(seed).shuffle(index)
        by_index = records[index.astype(np.intp)]
        assert shuffled.tobytes() == by_permutation.tobytes(), n
        assert shuffled.tobytes() == by_index.tobytes(), n


def reference_long_format(veilmix, matrix, key):
    """The records in row-major order, shuffled in place by numpy."""
    rows, cols = matrix.shape
    records = np.empty(rows * cols, dtype=RECORD)
    records["hash_id"] = [veilmix.compute_hash_id(bytes(key), t, n) for t in range(rows) for n in range(cols)]
    records["value"] = matrix.ravel()
    generator(int.from_bytes(key, "big") & MASK_128).shuffle(records)
    return records


KEYS = [bytes(range(100, 132)), bytes(32), b"\xff" * 32, bytes(range(7, 39))[::-1]]


@pytest.mark.parametrize("key", KEYS)
@pytest.mark.parametrize("shape", [(0, 0), (0, 3), (4, 0), (1, 1), (1, 2), (2, 1), (1, 3), (3, 5), (17, 13), (40, 57)])
def test_conversion_order_matches_numpy_shuffle_of_the_records(veilmix, key, shape):
    matrix = np.random.default_rng(sum(shape)).normal(size=shape)
    got = veilmix.matrix_to_long_format(matrix, key, 1, 1)
    expected = reference_long_format(veilmix, matrix, key)
    assert got.dtype == RECORD and got.shape == expected.shape
    assert got.tobytes() == expected.tobytes()


@pytest.mark.parametrize(
    "matrix",
    [
        np.asfortranarray(np.arange(35, dtype=np.float64).reshape(5, 7)),
        np.arange(48, dtype=np.float64).reshape(6, 8)[::2, 1::3],
        np.arange(-10, 14, dtype=np.int16).reshape(4, 6),
        np.array([[True, False, True], [False, True, False]]),
        np.array([[0.0, -0.0, np.nan], [np.inf, -np.inf, 5e-324]], dtype=np.float32),
        np.array([[np.float64(-0.0), np.nan], [np.nan, 1.0]]).view(np.uint64).__or__(np.uint64(1)).view(np.float64),
        np.array([[1, 2.5], [3, 4]], dtype=object),
    ],
    ids=["fortran", "strided", "int16", "bool", "float32", "nan-payloads", "object"],
)
def test_conversion_of_any_layout_and_dtype_matches_the_reference(veilmix, matrix):
    key = bytes(range(100, 132))
    got = veilmix.matrix_to_long_format(matrix, key, 1, 1)
    assert got.tobytes() == reference_long_format(veilmix, matrix, key).tobytes()


def test_bytearray_key_gives_the_bytes_key_order(veilmix):
    key = bytes(range(50, 82))
    matrix = np.arange(99.0).reshape(9, 11)
    a = veilmix.matrix_to_long_format(matrix, bytearray(key), 1, 1)
    b = veilmix.matrix_to_long_format(matrix, key, 1, 1)
    assert a.tobytes() == b.tobytes() == reference_long_format(veilmix, matrix, key).tobytes()
