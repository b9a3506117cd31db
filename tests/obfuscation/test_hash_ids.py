"""Hashed cell identifiers: the Feistel cipher, one at a time and in bulk."""

import hashlib
import hmac
import threading

import numpy as np
import pytest

U32 = 2**32


def reference_hash_id(key, t, n):
    """The scheme written out with the standard library's HMAC."""

    def f(r, x):
        mac = hmac.new(key, bytes([r]) + x.to_bytes(4, "big"), hashlib.sha256).digest()
        return int.from_bytes(mac[:4], "big")

    left, right = t, n
    left ^= f(0, right)
    right ^= f(1, left)
    left ^= f(2, right)
    right ^= f(3, left)
    return (right << 32) | left


def test_pinned_identifier(veilmix):
    key = bytes.fromhex("e58c1826aaf67ef822ccb12a229291507a59b7f4c1383fb4824c6f438023b81e")
    assert veilmix.compute_hash_id(key, 3, 5) == 17012114646820454713


def test_matches_the_standard_library_scheme(veilmix):
    rng = np.random.default_rng(1)
    for _ in range(50):
        key = rng.bytes(32)
        t, n = (int(v) for v in rng.integers(0, U32, size=2))
        assert veilmix.compute_hash_id(key, t, n) == reference_hash_id(key, t, n)


@pytest.mark.parametrize("t, n", [(0, 0), (U32 - 1, U32 - 1), (0, U32 - 1), (12345, 7)])
def test_round_trip(veilmix, capi, hash_key, t, n):
    hid = veilmix.compute_hash_id(hash_key, t, n)
    assert 0 <= hid < 2**64
    rows, cols = veilmix.coordinate_arrays_from_hash_ids([hid], hash_key)
    assert (rows.tolist(), cols.tolist()) == ([t], [n])
    assert rows.dtype == np.int64 and cols.dtype == np.int64
    assert [a.tolist() for a in capi.decode(hash_key, [hid])] == [[t], [n]]


def test_distinct_cells_get_distinct_identifiers(veilmix, hash_key):
    ids = {veilmix.compute_hash_id(hash_key, t, n) for t in range(40) for n in range(40)}
    assert len(ids) == 1600


def test_every_64_bit_value_decodes_and_re_encodes(veilmix, hash_key):
    values = np.array([0, 1, 2**32, 2**63, 2**64 - 1], dtype=np.uint64)
    rows, cols = veilmix.coordinate_arrays_from_hash_ids(values, hash_key)
    assert ((rows >= 0) & (rows < U32) & (cols >= 0) & (cols < U32)).all()
    again = [veilmix.compute_hash_id(hash_key, int(t), int(n)) for t, n in zip(rows, cols)]
    assert again == [int(v) for v in values]


def test_bytearray_key_is_the_same_key(veilmix, hash_key):
    hid = veilmix.compute_hash_id(hash_key, 9, 4)
    assert veilmix.compute_hash_id(bytearray(hash_key), 9, 4) == hid
    rows, cols = veilmix.coordinate_arrays_from_hash_ids([hid], bytearray(hash_key))
    assert (rows[0], cols[0]) == (9, 4)


@pytest.mark.parametrize(
    "t, n, message",
    [
        (U32, 0, "t must fit in uint32 (< 2^32), got 4294967296"),
        (-1, 0, "t must be non-negative, got -1"),
        (0, -5, "n must be non-negative, got -5"),
        (0, U32, "n must fit in uint32 (< 2^32), got 4294967296"),
        (-1, U32, "t must be non-negative, got -1"),
        (U32, -1, "t must fit in uint32 (< 2^32), got 4294967296"),
    ],
)
def test_coordinate_range_messages(veilmix, hash_key, t, n, message):
    with pytest.raises(ValueError) as info:
        veilmix.compute_hash_id(hash_key, t, n)
    assert str(info.value) == message


def test_key_is_checked_first(veilmix):
    with pytest.raises(ValueError) as info:
        veilmix.compute_hash_id(bytes(16), -1, -1)
    assert str(info.value) == "hash_key must be 32 bytes, got 16"
    with pytest.raises(ValueError, match="^hash_key must be 32 bytes, got 31$"):
        veilmix.coordinate_arrays_from_hash_ids([], bytes(31))


def test_text_key_of_32_characters_is_a_type_error(veilmix):
    with pytest.raises(TypeError):
        veilmix.compute_hash_id("k" * 32, 1, 1)
    with pytest.raises(TypeError):
        veilmix.coordinate_arrays_from_hash_ids([1], "k" * 32)


class TestBulkDecoding:
    def test_order_and_values(self, veilmix, hash_key):
        cells = [(t, n) for t in range(7) for n in range(5)][::-1]
        ids = [veilmix.compute_hash_id(hash_key, t, n) for t, n in cells]
        rows, cols = veilmix.coordinate_arrays_from_hash_ids(np.array(ids, dtype=np.uint64), hash_key)
        assert list(zip(rows.tolist(), cols.tolist())) == cells

    def test_unaligned_identifiers_decode(self, veilmix, hash_key):
        cells = [(t, n) for t in range(4) for n in range(3)]
        ids = np.array([veilmix.compute_hash_id(hash_key, t, n) for t, n in cells], dtype=np.uint64)
        raw = bytearray(1 + ids.nbytes)
        raw[1:] = ids.tobytes()
        unaligned = np.frombuffer(raw, dtype=np.uint64, offset=1)
        assert not unaligned.flags.aligned
        rows, cols = veilmix.coordinate_arrays_from_hash_ids(unaligned, hash_key)
        assert list(zip(rows.tolist(), cols.tolist())) == cells

    def test_empty_input_gives_empty_int64_arrays(self, veilmix, hash_key):
        rows, cols = veilmix.coordinate_arrays_from_hash_ids(np.array([], dtype=np.uint64), hash_key)
        assert rows.shape == cols.shape == (0,)
        assert rows.dtype == cols.dtype == np.int64

    def test_two_dimensional_input_is_refused(self, veilmix, hash_key):
        with pytest.raises(ValueError) as info:
            veilmix.coordinate_arrays_from_hash_ids(np.zeros((2, 2), dtype=np.uint64), hash_key)
        assert str(info.value) == "Buffer has wrong number of dimensions (expected 1, got 2)"

    def test_values_that_are_no_uint64_fail_in_conversion(self, veilmix, hash_key):
        with pytest.raises((OverflowError, ValueError, TypeError)):
            veilmix.coordinate_arrays_from_hash_ids([-1], hash_key)

    def test_threads_decode_alike(self, veilmix, hash_key):
        ids = np.arange(20000, dtype=np.uint64) * np.uint64(0x9E3779B97F4A7C15)
        expected = veilmix.coordinate_arrays_from_hash_ids(ids, hash_key)
        results = [None] * 4

        def work(i):
            results[i] = veilmix.coordinate_arrays_from_hash_ids(ids, hash_key)

        threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
        for th in threads:
            th.start()
        for th in threads:
            th.join()
        for rows, cols in results:
            np.testing.assert_array_equal(rows, expected[0])
            np.testing.assert_array_equal(cols, expected[1])


class TestExportedFiller:
    @pytest.mark.parametrize("locked", [False, True], ids=["lock-released", "lock-held"])
    def test_decodes_with_or_without_the_lock(self, veilmix, capi, hash_key, locked):
        ids = [veilmix.compute_hash_id(hash_key, t, 2 * t + 1) for t in range(11)]
        rows, cols = capi.decode(hash_key, ids, locked=locked)
        assert rows.tolist() == list(range(11))
        assert cols.tolist() == [2 * t + 1 for t in range(11)]

    @pytest.mark.parametrize("count", [0, -3])
    def test_no_positive_count_writes_nothing(self, capi, hash_key, count):
        rows, cols = capi.decode(hash_key, [1, 2, 3], count=count)
        assert rows.tolist() == cols.tolist() == [-7, -7, -7]

    def test_count_bounds_the_writes(self, veilmix, capi, hash_key):
        ids = [veilmix.compute_hash_id(hash_key, 5, 6)] * 3
        rows, cols = capi.decode(hash_key, ids, count=2)
        assert rows.tolist() == [5, 5, -7] and cols.tolist() == [6, 6, -7]

    def test_key_length_is_honoured(self, veilmix, capi, hash_key):
        """Only key_len bytes are keyed; HMAC pads a short key with zeros, so
        the first 16 bytes act as that key padded to 32."""
        hid = veilmix.compute_hash_id(hash_key, 1, 1)
        rows, cols = capi.decode(hash_key, [hid], key_len=16)
        padded = hash_key[:16] + bytes(16)
        expected = veilmix.coordinate_arrays_from_hash_ids([hid], padded)
        assert (rows.tolist(), cols.tolist()) == (expected[0].tolist(), expected[1].tolist())

    @pytest.mark.parametrize(
        "key, key_len, equivalent",
        [
            # Keys longer than a block are hashed first, as HMAC specifies.
            (bytes(range(100)), 100, hashlib.sha256(bytes(range(100))).digest()),
            # A negative length keys nothing: the empty key, zero-padded.
            (bytes(range(32)), -4, bytes(32)),
        ],
    )
    def test_key_lengths_outside_one_block(self, veilmix, capi, key, key_len, equivalent):
        ids = [veilmix.compute_hash_id(equivalent, t, 3 * t) for t in range(5)]
        rows, cols = capi.decode(key, ids, key_len=key_len)
        assert rows.tolist() == list(range(5))
        assert cols.tolist() == [3 * t for t in range(5)]
