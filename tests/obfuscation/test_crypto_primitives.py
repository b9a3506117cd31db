"""The core's own SHA-256 and HMAC-SHA256 against the standards' known answers."""

import ctypes
import hashlib
import hmac
import os

import numpy as np
import pytest


def sha256(lib, message):
    out = ctypes.create_string_buffer(32)
    lib.brindlecap_sha256(message, len(message), out)
    return out.raw.hex()


def hmac_sha256(lib, key, message):
    out = ctypes.create_string_buffer(32)
    lib.brindlecap_hmac_sha256(key, len(key), message, len(message), out)
    return out.raw.hex()


# FIPS 180-4 example messages (one block, two blocks, 896 bits) and the empty
# and million-'a' messages.
@pytest.mark.parametrize(
    "message, digest",
    [
        (b"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"),
        (b"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"),
        (
            b"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
        ),
        (
            b"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmno"
            b"ijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
            "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1",
        ),
        (b"a" * 1_000_000, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"),
    ],
    ids=["abc", "empty", "two-block", "896-bit", "million-a"],
)
def test_sha256_known_answers(core_lib, message, digest):
    assert sha256(core_lib, message) == digest


# RFC 4231 test cases 1 to 7 (case 5 compares the first 128 bits).
@pytest.mark.parametrize(
    "key, message, mac",
    [
        (b"\x0b" * 20, b"Hi There",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"),
        (b"Jefe", b"what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"),
        (b"\xaa" * 20, b"\xdd" * 50,
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"),
        (bytes(range(1, 26)), b"\xcd" * 50,
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"),
        (b"\x0c" * 20, b"Test With Truncation", "a3b6167473100ee06e0c796c2955552b"),
        (b"\xaa" * 131, b"Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"),
        (b"\xaa" * 131,
         b"This is a test using a larger than block-size key and a larger than block-size "
         b"data. The key needs to be hashed before being used by the HMAC algorithm.",
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"),
    ],
    ids=[f"case-{i}" for i in range(1, 8)],
)
def test_hmac_sha256_rfc4231(core_lib, key, message, mac):
    assert hmac_sha256(core_lib, key, message).startswith(mac)


@pytest.mark.parametrize("length", [0, 1, 55, 56, 63, 64, 65, 119, 120, 200])
def test_padding_boundaries_match_hashlib(core_lib, length):
    message = os.urandom(length)
    assert sha256(core_lib, message) == hashlib.sha256(message).hexdigest()
    key = os.urandom(32)
    assert hmac_sha256(core_lib, key, message) == hmac.new(key, message, "sha256").hexdigest()


def test_hardware_and_portable_compressions_agree(core_lib):
    """Whichever compression this processor runs, single or interleaved, it
    gives the portable code's bits."""
    rng = np.random.default_rng(5)
    for lanes in (1, 2, 3, 4, 5, 7):
        states = rng.integers(0, 2**32, size=(lanes, 8), dtype=np.uint64).astype(np.uint32)
        blocks = rng.integers(0, 256, size=(lanes, 64), dtype=np.uint8)
        expected = states.copy()
        for j in range(lanes):
            core_lib.brindlecap_sha256_compress_portable(
                expected[j].ctypes.data, blocks[j].tobytes()
            )
        got = states.copy()
        core_lib.brindlecap_sha256_compress_lanes(got.ctypes.data, blocks.tobytes(), lanes)
        np.testing.assert_array_equal(got, expected)


def test_hmac_lanes_hardware_and_portable_agree_with_hashlib(core_lib):
    """The cipher's round function: HMAC of a padded single block, in lanes."""
    fn = core_lib.brindlecap_hmac_sha256_block_lanes
    fn.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_void_p, ctypes.c_void_p,
                   ctypes.c_int, ctypes.c_int]
    fn.restype = None
    rng = np.random.default_rng(8)
    key = rng.bytes(32)
    for lanes in (1, 2, 3, 4, 7):
        messages = [rng.bytes(int(rng.integers(0, 56))) for _ in range(lanes)]
        blocks = np.zeros((lanes, 16), dtype=np.uint32)
        for j, msg in enumerate(messages):
            raw = bytearray(64)
            raw[: len(msg)] = msg
            raw[len(msg)] = 0x80
            raw[56:] = ((64 + len(msg)) * 8).to_bytes(8, "big")
            blocks[j] = np.frombuffer(bytes(raw), dtype=">u4")
        expected = [hmac.new(key, msg, "sha256").hexdigest() for msg in messages]
        for portable in (0, 1):
            macs = np.zeros((lanes, 8), dtype=np.uint32)
            fn(key, 32, blocks.ctypes.data, macs.ctypes.data, lanes, portable)
            assert [m.astype(">u4").tobytes().hex() for m in macs] == expected


def stream_sha256(lib, message, pieces):
    fn = lib.brindlecap_sha256_stream
    fn.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_void_p, ctypes.c_size_t,
                   ctypes.c_char_p]
    fn.restype = None
    sizes = np.asarray(pieces, dtype=np.uintp)
    out = ctypes.create_string_buffer(32)
    fn(message, len(message), sizes.ctypes.data, sizes.size, out)
    return out.raw.hex()


# Whole blocks of a message are compressed in one run; the lengths around the
# block multiples and the read size of the file hashing decide what is left
# for the padded tail.
LONG_LENGTHS = [255, 256, 257, 4095, 4096, 4097, (1 << 20) - 1, 1 << 20, (1 << 20) + 1,
                (1 << 20) + 55, (1 << 20) + 56, 3_000_001]


def test_every_short_length_matches_hashlib(core_lib):
    message = os.urandom(130)
    for length in range(131):
        assert sha256(core_lib, message[:length]) == hashlib.sha256(message[:length]).hexdigest()


@pytest.mark.parametrize("length", LONG_LENGTHS)
def test_long_messages_match_hashlib(core_lib, length):
    message = os.urandom(length)
    expected = hashlib.sha256(message).hexdigest()
    assert sha256(core_lib, message) == expected
    assert stream_sha256(core_lib, message, [length // 3, 1, 64]) == expected


@pytest.mark.parametrize("pieces", [[1] * 300, [63] * 40, [64] * 40, [65] * 40, [4096] * 3,
                                    [0, 5, 0, 123, 64, 1], "random"])
def test_stream_in_pieces_equals_one_shot(core_lib, pieces):
    rng = np.random.default_rng(11)
    message = rng.bytes(20_000)
    if pieces == "random":
        pieces = rng.choice([0, 1, 2, 55, 56, 63, 64, 65, 127, 128, 129, 4096, 5000], 200)
    assert stream_sha256(core_lib, message, pieces) == sha256(core_lib, message)
    assert sha256(core_lib, message) == hashlib.sha256(message).hexdigest()


def test_block_runs_hardware_and_portable_agree(core_lib):
    """A run of blocks through one state, on whichever code this processor
    takes and on the portable code, equals one portable compression a block."""
    fn = core_lib.brindlecap_sha256_compress_blocks
    fn.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t, ctypes.c_int]
    fn.restype = None
    rng = np.random.default_rng(6)
    for count in (0, 1, 2, 3, 17, 300):
        state = rng.integers(0, 2**32, size=8, dtype=np.uint64).astype(np.uint32)
        data = rng.bytes(64 * count)
        expected = state.copy()
        for b in range(count):
            core_lib.brindlecap_sha256_compress_portable(expected.ctypes.data,
                                                         data[64 * b:64 * b + 64])
        for portable in (0, 1):
            got = state.copy()
            fn(got.ctypes.data, data, count, portable)
            np.testing.assert_array_equal(got, expected, f"count {count} portable {portable}")
