"""The 60-byte runtime seed envelope: sealed for one wallet and era, opened
through the exported opener."""

import pytest

from brindlecap.veilfaults import DecryptionError, EncryptionError

SEED = bytes(range(7, 39))
FAILED = "Failed to decrypt runtime shuffle seed envelope"


def test_seal_then_open(veilmix, capi, wallet_secret):
    envelope = veilmix.encrypt_runtime_seed_envelope(SEED, wallet_secret, 3, 11)
    assert type(envelope) is bytes and len(envelope) == 60
    opened = capi.open(envelope, wallet_secret, 3, 11)
    assert type(opened) is bytes and opened == SEED


def test_every_sealing_takes_a_new_nonce(veilmix, capi, wallet_secret):
    a = veilmix.encrypt_runtime_seed_envelope(SEED, wallet_secret, 1, 1)
    b = veilmix.encrypt_runtime_seed_envelope(SEED, wallet_secret, 1, 1)
    assert a != b and a[:12] != b[:12]
    assert capi.open(a, wallet_secret, 1, 1) == capi.open(b, wallet_secret, 1, 1) == SEED


def test_layout_is_nonce_ciphertext_tag(veilmix, wallet_secret, monkeypatch):
    """The envelope is the nonce followed by exactly the AES-GCM output."""
    nonce = bytes(range(12))
    monkeypatch.setattr(veilmix, "os", type("FixedOs", (), {"urandom": staticmethod(lambda n: nonce)}))
    envelope = veilmix.encrypt_runtime_seed_envelope(SEED, wallet_secret, 2, 5)
    assert envelope[:12] == nonce
    assert envelope[12:44] != SEED

    # The key: HKDF-SHA256 of the wallet secret, salted with the era identity;
    # the associated data: the prefix and the era identity.
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
    from cryptography.hazmat.primitives.hashes import SHA256
    from cryptography.hazmat.primitives.kdf.hkdf import HKDF

    from brindlecap.obfuscation_core import era_salt

    salt = era_salt(2, 5)
    key = HKDF(algorithm=SHA256(), length=32, salt=salt,
               info=veilmix._RUNTIME_SEED_ENVELOPE_INFO).derive(wallet_secret)
    aad = veilmix._RUNTIME_SEED_ENVELOPE_AAD_PREFIX + salt
    assert AESGCM(key).decrypt(nonce, envelope[12:], aad) == SEED


def test_single_number_form(veilmix, capi, wallet_secret):
    envelope = veilmix.encrypt_runtime_seed_envelope(SEED, wallet_secret, 5)
    assert capi.open(envelope, wallet_secret, 1, 5) == SEED


def test_any_flipped_byte_fails(veilmix, capi, wallet_secret):
    envelope = veilmix.encrypt_runtime_seed_envelope(SEED, wallet_secret, 1, 2)
    for i in range(60):
        for bit in (0x01, 0x80):
            damaged = bytearray(envelope)
            damaged[i] ^= bit
            with pytest.raises(DecryptionError) as info:
                capi.open(bytes(damaged), wallet_secret, 1, 2)
            assert str(info.value) == FAILED


@pytest.mark.parametrize("market, era", [(2, 2), (1, 3), (3, 1)])
def test_other_era_identity_fails(veilmix, capi, wallet_secret, market, era):
    envelope = veilmix.encrypt_runtime_seed_envelope(SEED, wallet_secret, 1, 2)
    with pytest.raises(DecryptionError, match=f"^{FAILED}$"):
        capi.open(envelope, wallet_secret, market, era)


def test_other_wallet_secret_fails(veilmix, capi, wallet_secret):
    envelope = veilmix.encrypt_runtime_seed_envelope(SEED, wallet_secret, 1, 2)
    with pytest.raises(DecryptionError, match=f"^{FAILED}$"):
        capi.open(envelope, bytes(32), 1, 2)


class TestOpenerChecks:
    @pytest.mark.parametrize("size", [59, 61, 0])
    def test_envelope_size_comes_first(self, capi, size):
        with pytest.raises(ValueError) as info:
            capi.open(bytes(size), b"bad", 1, 1)
        assert str(info.value) == f"Runtime seed envelope must be 60 bytes, got {size}"

    def test_missing_envelope_has_no_length(self, capi, wallet_secret):
        with pytest.raises(TypeError):
            capi.open(None, wallet_secret, 1, 1)

    @pytest.mark.parametrize(
        "secret, market, era, message",
        [
            (bytes(31), 0, 0, "wallet_secret must be 32 bytes, got 31"),
            (bytes(32), 0, 1, "market_id must be positive, got 0"),
            (bytes(32), 1, -4, "era_number must be positive, got -4"),
        ],
    )
    def test_plain_value_errors_before_any_key(self, capi, secret, market, era, message):
        with pytest.raises(ValueError) as info:
            capi.open(bytes(60), secret, market, era)
        assert not isinstance(info.value, DecryptionError)
        assert str(info.value) == message


class TestSealingChecks:
    @pytest.mark.parametrize(
        "seed, secret, args, message",
        [
            (bytes(31), bytes(32), (1, 1), "Seed must be 32 bytes, got 31"),
            (bytes(32), bytes(33), (1, 1), "wallet_secret must be 32 bytes, got 33"),
            (bytes(31), bytes(33), (0,), "Seed must be 32 bytes, got 31"),
            (bytes(32), bytes(32), (0,), "era_id must be positive, got 0"),
            (bytes(32), bytes(32), (1, 0), "era_number must be positive, got 0"),
            (bytes(32), bytes(32), (0, 1), "market_id must be positive, got 0"),
        ],
    )
    def test_value_errors(self, veilmix, seed, secret, args, message):
        with pytest.raises(ValueError) as info:
            veilmix.encrypt_runtime_seed_envelope(seed, secret, *args)
        assert str(info.value) == message

    def test_wallet_secret_must_be_exactly_bytes(self, veilmix):
        with pytest.raises(TypeError):
            veilmix.encrypt_runtime_seed_envelope(SEED, bytearray(32), 1, 1)

        class Secret(bytes):
            pass

        with pytest.raises(TypeError):
            veilmix.encrypt_runtime_seed_envelope(SEED, Secret(32), 1, 1)

    def test_identity_beyond_c_int_overflows(self, veilmix, wallet_secret):
        with pytest.raises(OverflowError):
            veilmix.encrypt_runtime_seed_envelope(SEED, wallet_secret, 1, 2147483648)

    def test_seed_may_be_any_bytes_like(self, veilmix, capi, wallet_secret):
        envelope = veilmix.encrypt_runtime_seed_envelope(bytearray(SEED), wallet_secret, 1, 1)
        assert capi.open(envelope, wallet_secret, 1, 1) == SEED

    def test_cipher_value_error_becomes_encryption_error(self, veilmix, wallet_secret, monkeypatch):
        class BrokenCipher:
            def __init__(self, key):
                pass

            def encrypt(self, nonce, data, aad):
                raise ValueError("nonce rejected")

        monkeypatch.setattr(veilmix, "AESGCM", BrokenCipher)
        with pytest.raises(EncryptionError) as info:
            veilmix.encrypt_runtime_seed_envelope(SEED, wallet_secret, 1, 1)
        assert str(info.value) == "AES-GCM runtime envelope encryption failed: nonce rejected"

    def test_other_cipher_errors_pass_unchanged(self, veilmix, wallet_secret, monkeypatch):
        class BrokenCipher:
            def __init__(self, key):
                raise KeyError("boom")

        monkeypatch.setattr(veilmix, "AESGCM", BrokenCipher)
        with pytest.raises(KeyError):
            veilmix.encrypt_runtime_seed_envelope(SEED, wallet_secret, 1, 1)


@pytest.mark.parametrize(
    "name, replacement",
    [
        # Refused already as the key's salt.
        ("era_salt", lambda m, e: bytearray(16)),
        # The key derives; prefix + salt is then a bytearray, not bytes.
        ("_RUNTIME_SEED_ENVELOPE_AAD_PREFIX", bytearray(40)),
    ],
)
def test_associated_data_must_be_bytes(veilmix, capi, wallet_secret, monkeypatch, name, replacement):
    envelope = veilmix.encrypt_runtime_seed_envelope(SEED, wallet_secret, 1, 1)
    monkeypatch.setattr(veilmix, name, replacement)
    with pytest.raises(TypeError):
        capi.open(envelope, wallet_secret, 1, 1)
    with pytest.raises(TypeError):
        veilmix.encrypt_runtime_seed_envelope(SEED, wallet_secret, 1, 1)


def test_platform_and_agent_reach_the_same_hash_key(veilmix, capi, wallet_secret, shuffle_secret):
    """The agent opens its envelope, derives the hash key and decodes what the
    platform published."""
    import numpy as np

    seed = veilmix.derive_shuffle_seed(1, 6)
    platform_key = veilmix.derive_hash_key(seed, 1, 6)
    records = veilmix.matrix_to_long_format(np.arange(6.0).reshape(2, 3), platform_key, 1, 6)

    envelope = veilmix.encrypt_runtime_seed_envelope(seed, wallet_secret, 1, 6)
    agent_key = veilmix.derive_hash_key(capi.open(envelope, wallet_secret, 1, 6), 1, 6)
    rows, cols = capi.decode(agent_key, records["hash_id"])
    np.testing.assert_array_equal(records["value"], rows * 3 + cols)
