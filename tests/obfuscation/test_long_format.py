"""Matrices to the shuffled long format and back."""

import numpy as np
import pytest


def assert_same_matrix(got, expected):
    assert got.dtype == np.float64 and got.flags["C_CONTIGUOUS"]
    np.testing.assert_array_equal(got, np.asarray(expected, dtype=np.float64))


@pytest.fixture
def matrix():
    m = np.arange(12, dtype=np.float64).reshape(3, 4) / 7
    m[0, 1] = np.nan
    m[1, 2] = np.inf
    m[2, :] = np.nan  # a NaN last row still has its records
    return m


def test_every_cell_once_with_its_value(veilmix, hash_key):
    m = np.array([[1.5, -2.0, 3.25], [4.0, 5.5, -6.0]])
    records = veilmix.matrix_to_long_format(m, hash_key, 1, 1)
    assert records.dtype == np.dtype([("hash_id", "<u8"), ("value", "<f8")])
    assert records.dtype.itemsize == 16 and records.shape == (6,)
    rows, cols = veilmix.coordinate_arrays_from_hash_ids(records["hash_id"], hash_key)
    assert sorted(zip(rows.tolist(), cols.tolist())) == [(t, n) for t in range(2) for n in range(3)]
    np.testing.assert_array_equal(records["value"], m[rows, cols])


def test_round_trip_keeps_nan_and_infinities(veilmix, hash_key, matrix):
    records = veilmix.matrix_to_long_format(matrix, hash_key, 2, 9)
    assert len(records) == matrix.size
    assert_same_matrix(veilmix.long_format_to_matrix(records, hash_key), matrix)


@pytest.mark.parametrize("shape", [(1, 1), (1, 7), (9, 1), (31, 17)])
def test_round_trip_shapes(veilmix, hash_key, shape):
    m = np.random.default_rng(2).normal(size=shape)
    assert_same_matrix(veilmix.long_format_to_matrix(veilmix.matrix_to_long_format(m, hash_key, 1, 1), hash_key), m)


def test_integer_matrix_values_become_float64(veilmix, hash_key):
    m = np.arange(6, dtype=np.int32).reshape(2, 3)
    records = veilmix.matrix_to_long_format(m, hash_key, 1, 1)
    assert records["value"].dtype == np.float64
    assert_same_matrix(veilmix.long_format_to_matrix(records, hash_key), m)


def test_order_is_fixed_by_the_key_alone(veilmix, hash_key):
    a = veilmix.matrix_to_long_format(np.zeros((4, 5)), hash_key, 1, 1)
    b = veilmix.matrix_to_long_format(np.ones((4, 5)), hash_key, 3, 8)
    np.testing.assert_array_equal(a["hash_id"], b["hash_id"])
    # Identity arguments change nothing once they pass the check.
    c = veilmix.matrix_to_long_format(np.zeros((4, 5)), hash_key, 3, 8)
    np.testing.assert_array_equal(a, c)


def test_order_depends_on_the_last_16_key_bytes(veilmix, hash_key):
    m = np.arange(64, dtype=np.float64).reshape(8, 8)
    other_head = bytes(16) + hash_key[16:]
    a = veilmix.matrix_to_long_format(m, hash_key, 1, 1)
    b = veilmix.matrix_to_long_format(m, other_head, 1, 1)
    np.testing.assert_array_equal(a["value"], b["value"])  # same shuffle
    assert not np.array_equal(a["hash_id"], b["hash_id"])  # other identifiers
    c = veilmix.matrix_to_long_format(m, hash_key[:16] + bytes(16), 1, 1)
    assert not np.array_equal(a["value"], c["value"])


def test_order_is_numpy_pcg64_seeded_from_the_key(veilmix, hash_key):
    m = np.arange(20, dtype=np.float64).reshape(4, 5)
    records = veilmix.matrix_to_long_format(m, hash_key, 1, 1)
    expected = m.ravel().copy()
    seed = int.from_bytes(hash_key, "big") & (2**128 - 1)
    np.random.Generator(np.random.PCG64(seed)).shuffle(expected)
    np.testing.assert_array_equal(records["value"], expected)


def test_empty_matrix_gives_no_records_and_cannot_be_restored(veilmix, hash_key):
    records = veilmix.matrix_to_long_format(np.zeros((0, 5)), hash_key, 1, 1)
    assert records.shape == (0,)
    with pytest.raises(ValueError) as info:
        veilmix.long_format_to_matrix(records, hash_key)
    assert str(info.value) == "Long-format array must contain at least one row"


def test_subset_restores_to_the_largest_decoded_cell(veilmix, hash_key, matrix):
    records = veilmix.matrix_to_long_format(np.arange(12.0).reshape(3, 4), hash_key, 1, 1)
    rows, cols = veilmix.coordinate_arrays_from_hash_ids(records["hash_id"], hash_key)
    keep = (rows <= 1) & (cols <= 2) & ~((rows == 0) & (cols == 0))
    restored = veilmix.long_format_to_matrix(records[keep], hash_key)
    expected = np.arange(12.0).reshape(3, 4)[:2, :3].copy()
    expected[0, 0] = np.nan
    assert_same_matrix(restored, expected)


def test_extra_fields_and_signed_identifiers_restore(veilmix, hash_key):
    m = np.arange(6.0).reshape(2, 3)
    records = veilmix.matrix_to_long_format(m, hash_key, 1, 1)
    wide = np.zeros(len(records), dtype=[("flag", "u1"), ("value", "<f8"), ("hash_id", "<i8")])
    wide["value"] = records["value"]
    wide["hash_id"] = records["hash_id"].view(np.int64)
    assert_same_matrix(veilmix.long_format_to_matrix(wide, hash_key), m)


@pytest.mark.parametrize("ndim", [1, 3])
def test_matrix_must_be_two_dimensional(veilmix, hash_key, ndim):
    with pytest.raises(ValueError) as info:
        veilmix.matrix_to_long_format(np.zeros((2,) * ndim), bytes(3), 0, 0)
    assert str(info.value) == f"Matrix must be 2D, got {ndim}D"


@pytest.mark.parametrize(
    "key, market, era, error, message",
    [
        (bytes(31), 1, 1, ValueError, "hash_key must be 32 bytes, got 31"),
        (bytes(32), 0, 1, ValueError, "market_id must be positive, got 0"),
        (bytes(32), 1, -2, ValueError, "era_number must be positive, got -2"),
    ],
)
def test_conversion_checks(veilmix, key, market, era, error, message):
    with pytest.raises(error) as info:
        veilmix.matrix_to_long_format(np.zeros((2, 2)), key, market, era)
    assert str(info.value) == message


def test_key_types(veilmix, hash_key):
    m = np.eye(3)
    records = veilmix.matrix_to_long_format(m, bytearray(hash_key), 1, 1)
    with pytest.raises(TypeError) as info:
        veilmix.long_format_to_matrix(records, bytearray(hash_key))
    assert str(info.value) == "Expected bytes, got bytearray"
    assert_same_matrix(veilmix.long_format_to_matrix(records, bytes(hash_key)), m)
    with pytest.raises(TypeError):
        veilmix.matrix_to_long_format(m, "k" * 32, 1, 1)
    with pytest.raises(TypeError, match="^object of type 'NoneType' has no len"):
        veilmix.long_format_to_matrix(records, None)


STRUCT = [("hash_id", "<u8"), ("value", "<f8")]
NOT_STRUCTURED = "Expected structured array with hash_id and value fields"


# Shape checks come before the key check, the key check before the conversion
# of the identifiers.
@pytest.mark.parametrize(
    "array, key, error, message",
    [
        (np.zeros(3), b"short", TypeError, NOT_STRUCTURED),
        (np.zeros(3, dtype=[("hash_id", "<u8")]), b"short", TypeError, NOT_STRUCTURED),
        (np.zeros(0, dtype=[("value", "<f8")]), b"short", TypeError, NOT_STRUCTURED),
        (np.zeros(0, dtype=STRUCT), b"short", ValueError,
         "Long-format array must contain at least one row"),
        (np.zeros(2, dtype=STRUCT), b"short", ValueError, "hash_key must be 32 bytes, got 5"),
        (np.zeros((2, 2), dtype=STRUCT), bytes(32), ValueError,
         "Buffer has wrong number of dimensions (expected 1, got 2)"),
    ],
)
def test_restore_checks_in_order(veilmix, array, key, error, message):
    with pytest.raises(error) as info:
        veilmix.long_format_to_matrix(array, key)
    assert str(info.value) == message


def test_restore_of_an_object_without_dtype(veilmix, hash_key):
    with pytest.raises(AttributeError):
        veilmix.long_format_to_matrix([1, 2], hash_key)


def test_restore_does_not_change_its_input(veilmix, hash_key, matrix):
    records = veilmix.matrix_to_long_format(matrix, hash_key, 1, 1)
    before = records.copy()
    veilmix.long_format_to_matrix(records, hash_key)
    assert records.tobytes() == before.tobytes()


class TestServerRestore:
    def test_uses_the_era_secret(self, veilmix, shuffle_secret):
        seed = veilmix.derive_shuffle_seed(4, 2)
        key = veilmix.derive_hash_key(seed, 4, 2)
        m = np.arange(10.0).reshape(2, 5)
        records = veilmix.matrix_to_long_format(m, key, 4, 2)
        assert_same_matrix(veilmix.server_era_matrix_from_long_values(records, 4, 2), m)

    def test_identity_checked_before_the_secret(self, veilmix, monkeypatch):
        monkeypatch.delenv("BRINDLECAP_SHUFFLE_SECRET", raising=False)
        with pytest.raises(ValueError, match="^market_id must be positive, got 0$"):
            veilmix.server_era_matrix_from_long_values(None, 0, 1)
        with pytest.raises(veilmix.ConfigError):
            veilmix.server_era_matrix_from_long_values(None, 1, 1)

    def test_derived_key_must_be_bytes(self, veilmix, shuffle_secret, monkeypatch, hash_key):
        records = veilmix.matrix_to_long_format(np.eye(2), hash_key, 1, 1)
        monkeypatch.setattr(veilmix, "derive_hash_key", lambda *a: bytearray(32))
        with pytest.raises(TypeError, match="^Expected bytes, got bytearray$"):
            veilmix.server_era_matrix_from_long_values(records, 1, 1)


def test_more_rows_than_the_cipher_can_name_is_refused(veilmix, hash_key):
    """Row indices are 32-bit cipher halves: past 2^32 rows two cells would
    share an identifier."""
    huge = np.broadcast_to(np.zeros((1, 1)), (2**32 + 1, 1))
    with pytest.raises(ValueError) as info:
        veilmix.matrix_to_long_format(huge, hash_key, 1, 1)
    assert str(info.value) == (
        "Matrix must have at most 2^32 rows and columns, got shape (4294967297, 1)"
    )


@pytest.mark.parametrize(
    "cells",
    [[(60_000, 60_000)],  # one record asking for 3.6e9 cells (29 GB)
     [(0, 0), (2_000_000, 3)]],
)
def test_records_cannot_ask_for_a_huge_matrix(veilmix, hash_key, cells):
    records = np.zeros(len(cells), dtype=[("hash_id", "<u8"), ("value", "<f8")])
    records["hash_id"] = [veilmix.compute_hash_id(hash_key, t, n) for t, n in cells]
    with pytest.raises(ValueError, match=r"Long-format records decode to a matrix of shape \("):
        veilmix.long_format_to_matrix(records, hash_key)


def test_records_restored_with_another_key_are_refused(veilmix, hash_key):
    records = veilmix.matrix_to_long_format(np.ones((2, 3)), hash_key, 1, 1)
    other = bytes(reversed(hash_key))
    with pytest.raises(ValueError, match="do not belong to this hash key"):
        veilmix.long_format_to_matrix(records, other)


def test_sparse_but_proportionate_records_restore(veilmix, hash_key):
    # 2 records naming a 1000 x 1000 matrix: within the floor of small arrays.
    records = np.zeros(2, dtype=[("hash_id", "<u8"), ("value", "<f8")])
    records["hash_id"] = [veilmix.compute_hash_id(hash_key, 0, 0), veilmix.compute_hash_id(hash_key, 999, 999)]
    records["value"] = [1.0, 2.0]
    restored = veilmix.long_format_to_matrix(records, hash_key)
    assert restored.shape == (1000, 1000) and restored[999, 999] == 2.0 and np.isnan(restored[1, 1])
