import json
import struct
import threading
import zlib

import numpy as np
import pytest

from brindlecap._strongboxstart import vault_already_initialized_is_ready

from .conftest import ERA, MARKET, SEED, WALLET, era_arrays, vault_file

FOOTER = 28


def trailer(data):
    """(ciphertext offset, ciphertext size, header offset, header size)."""
    csize, hsize, _ = struct.unpack("<QQI", bytes(data[-FOOTER + 8 :]))
    hstart = len(data) - FOOTER - hsize
    return hstart - csize, csize, hstart, hsize


def refresh_crc(data):
    coff, csize, hstart, hsize = trailer(data)
    crc = zlib.crc32(bytes(data[hstart : hstart + hsize]), zlib.crc32(bytes(data[coff:hstart])))
    data[-4:] = struct.pack("<I", crc & 0xFFFFFFFF)
    return data


def flip_ciphertext_byte(data):
    coff, csize, _, _ = trailer(data)
    data[coff + csize // 2] ^= 0x01
    return refresh_crc(data)


def flip_ciphertext_byte_keep_crc(data):
    coff, csize, _, _ = trailer(data)
    data[coff + 5] ^= 0x80
    return data


def header_of(path):
    data = bytearray(path.read_bytes())
    _, _, hstart, hsize = trailer(data)
    return json.loads(bytes(data[hstart : hstart + hsize]))


def resize_ciphertext(delta):
    """Cut or extend the ciphertext by `delta` bytes and keep the footer consistent."""

    def mutate(data):
        coff, csize, hstart, hsize = trailer(data)
        header = bytes(data[hstart : hstart + hsize])
        ciphertext = bytes(data[coff:hstart])
        ciphertext = ciphertext[:delta] if delta < 0 else ciphertext + bytes(delta)
        crc = zlib.crc32(header, zlib.crc32(ciphertext)) & 0xFFFFFFFF
        footer = vault_file.MAGIC + struct.pack("<QQI", len(ciphertext), hsize, crc)
        return bytearray(bytes(data[:coff]) + ciphertext + header + footer)

    return mutate


def test_closed_vault_offers_names_but_no_data(vault_files, load_vault, arrays):
    vault = load_vault(vault_files["sealed"])
    assert vault.is_initialized() is False
    assert vault._is_populated() is False
    assert vault.universe_mask is None
    assert vault.liquidity_matrices is None
    assert vault._LIQUIDITY_FEATURE_NAMES == ("all_dollar_volume",)
    assert vault.get_liquidity_feature_names() == ["all_dollar_volume"]
    assert (vault.market_id, vault.era_number, vault.T, vault.N_alloc) == (MARKET, ERA, 6, 4)
    with pytest.raises(RuntimeError, match="era_data vault is not initialized"):
        vault.get_signal_is_liquidity("all_dollar_volume")
    with pytest.raises(RuntimeError, match="era_data vault is not initialized"):
        vault.init_if_needed(ERA)


@pytest.mark.parametrize("with_market", [True, False])
def test_right_secret_opens_read_only_arrays(vault_files, load_vault, arrays, envelope, with_market):
    vault = load_vault(vault_files["sealed"])
    args = (envelope, WALLET, MARKET, ERA) if with_market else (envelope, WALLET, ERA)
    assert vault.initialize(*args) is None
    assert vault.is_initialized() is True and vault._is_populated() is True
    np.testing.assert_array_equal(vault.universe_mask, arrays["universe_masks"]["core"])
    assert list(vault.universe_masks) == ["core", "wide"]
    assert list(vault.liquidity_matrices) == ["all_dollar_volume"]
    for name, matrix in {**arrays["liquidity"], **arrays["auxiliary"]}.items():
        got = vault.get_signal_is_liquidity(name)
        np.testing.assert_array_equal(got, matrix)
        assert got.dtype == np.float64 and got.shape == (6, 4)
        assert not got.flags.writeable
        with pytest.raises(ValueError):
            got.flags.writeable = True
    with pytest.raises(KeyError):
        vault.get_signal_is_liquidity("returns")
    with pytest.raises(TypeError):
        vault.liquidity_matrices["x"] = 1
    assert vault.init_if_needed(ERA) is None
    with pytest.raises(RuntimeError, match="era mismatch"):
        vault.init_if_needed(ERA + 1)
    assert vault.refresh_data_artifact("features/core/signal_is/x.arrow", "0" * 64) is None


def test_sealed_flavor_keeps_returns_from_python(vault_files, load_vault, arrays, envelope):
    sealed = load_vault(vault_files["sealed"])
    harness = load_vault(vault_files["harness"])
    for vault in (sealed, harness):
        vault.initialize(envelope, WALLET, MARKET, ERA)
    assert not hasattr(sealed, "returns")
    assert not hasattr(sealed, "get_signal_is_returns")
    np.testing.assert_array_equal(harness.returns, arrays["returns"])
    np.testing.assert_array_equal(harness.get_signal_is_returns(), arrays["returns"])


@pytest.mark.parametrize(
    "make_args, error, message",
    [
        (lambda env: (env, bytes(32), ERA), RuntimeError,
         "invalid credentials: runtime seed envelope did not open"),
        (lambda env: (bytes([env[0] ^ 1]) + env[1:], WALLET, ERA), RuntimeError,
         "invalid credentials: runtime seed envelope did not open"),
        (lambda env: (env, WALLET, MARKET + 1, ERA), RuntimeError,
         "era mismatch: vault holds market 3 era 9, asked for market 4 era 9"),
        (lambda env: (env, WALLET, ERA + 1), RuntimeError, "era mismatch"),
        (lambda env: (env[:59], WALLET, ERA), ValueError, "shuffle_blob must be 60 bytes, got 59"),
        (lambda env: (env, WALLET + b"x", ERA), ValueError, "wallet_secret must be 32 bytes, got 33"),
        (lambda env: (env.hex(), WALLET, ERA), TypeError, "shuffle_blob must be bytes"),
        (lambda env: (env, WALLET, "9"), TypeError, "era_number must be an integer"),
        (lambda env: (env, WALLET), TypeError, "takes 3 or 4 positional arguments"),
        (lambda env: (env, WALLET, MARKET, ERA, 0), TypeError, "but 5 were given"),
    ],
)
def test_refused_initialisation_leaves_vault_closed(
    vault_files, load_vault, envelope, make_args, error, message
):
    vault = load_vault(vault_files["sealed"])
    with pytest.raises(error, match=message):
        vault.initialize(*make_args(envelope))
    assert vault.is_initialized() is False and vault.universe_mask is None
    vault.initialize(envelope, WALLET, MARKET, ERA)
    assert vault.is_initialized() is True


def test_envelope_of_another_era_does_not_open(vault_files, load_vault):
    from brindlecap.veilmix import encrypt_runtime_seed_envelope

    # The right seed sealed for era 8 cannot be replayed against era 9's vault.
    other = encrypt_runtime_seed_envelope(SEED, WALLET, MARKET, ERA - 1)
    vault = load_vault(vault_files["sealed"])
    with pytest.raises(RuntimeError, match="invalid credentials"):
        vault.initialize(other, WALLET, MARKET, ERA)


def test_wrong_seed_behind_a_valid_envelope_fails_integrity(vault_files, load_vault):
    from brindlecap.veilmix import encrypt_runtime_seed_envelope

    vault = load_vault(vault_files["sealed"])
    forged = encrypt_runtime_seed_envelope(bytes(32), WALLET, MARKET, ERA)
    with pytest.raises(RuntimeError, match="era_data payload failed integrity check"):
        vault.initialize(forged, WALLET, MARKET, ERA)


@pytest.mark.parametrize(
    "mutate",
    [flip_ciphertext_byte, flip_ciphertext_byte_keep_crc, resize_ciphertext(3)],
    ids=["tampered", "tampered-crc-stale", "extended"],
)
def test_damaged_payload_is_refused(vault_files, load_vault, envelope, mutate):
    vault = load_vault(vault_files["sealed"], mutate)
    with pytest.raises(RuntimeError, match="^era_data payload failed integrity check$"):
        vault.initialize(envelope, WALLET, MARKET, ERA)
    assert vault.is_initialized() is False


def test_altered_header_is_refused(vault_files, load_vault, envelope):
    def unknown_flavor(data):
        _, _, hstart, hsize = trailer(data)
        header = bytes(data[hstart : hstart + hsize])
        assert b'"flavor":"sealed"' in header
        data[hstart : hstart + hsize] = header.replace(b'"flavor":"sealed"', b'"flavor":"harnes"')
        return refresh_crc(data)

    with pytest.raises(ImportError, match="header is invalid: flavor"):
        load_vault(vault_files["sealed"], unknown_flavor)

    def harness_header(data):
        coff, csize, hstart, hsize = trailer(data)
        header = json.loads(bytes(data[hstart : hstart + hsize]))
        header["flavor"] = "harness"
        raw = json.dumps(header, sort_keys=True, separators=(",", ":")).encode()
        ciphertext = bytes(data[coff:hstart])
        crc = zlib.crc32(raw, zlib.crc32(ciphertext)) & 0xFFFFFFFF
        footer = vault_file.MAGIC + struct.pack("<QQI", csize, len(raw), crc)
        return bytearray(bytes(data[:coff]) + ciphertext + raw + footer)

    vault = load_vault(vault_files["sealed"], harness_header)
    assert vault.flavor == "harness"
    with pytest.raises(RuntimeError, match="era_data payload failed integrity check"):
        vault.initialize(envelope, WALLET, MARKET, ERA)
    assert vault.returns is None


@pytest.mark.parametrize(
    "mutate, message",
    [
        (lambda d: d[:-1], "no vault footer"),
        (lambda d: d[: len(d) - 1000], "no vault footer"),
        (resize_ciphertext(-1), "arrays entry outside the payload"),
        (lambda d: d[:-FOOTER] + b"BRCVLT01" + struct.pack("<QQI", 1 << 62, 10, 0), "inconsistent"),
        (lambda d: d[:-FOOTER] + b"BRCVLT01" + struct.pack("<QQI", 100, 1 << 62, 0), "inconsistent"),
    ],
    ids=["cut-one-byte", "cut-into-payload", "short-payload", "huge-ciphertext-length", "huge-header-length"],
)
def test_damaged_file_does_not_import(vault_files, load_vault, mutate, message):
    with pytest.raises(ImportError, match=message):
        load_vault(vault_files["sealed"], mutate)


def test_second_initialisation_is_refused_and_recognised(vault_files, load_vault, envelope):
    vault = load_vault(vault_files["sealed"])
    vault.initialize(envelope, WALLET, MARKET, ERA)
    with pytest.raises(RuntimeError, match="vault already initialized") as caught:
        vault.initialize(envelope, WALLET, MARKET, ERA)
    # Even with wrong credentials the answer is the same, and the open vault
    # is left as it was.
    with pytest.raises(RuntimeError, match="vault already initialized"):
        vault.initialize(envelope, bytes(32), ERA)
    assert vault.is_initialized() is True
    assert vault_already_initialized_is_ready(vault, caught.value) is True


def test_concurrent_initialisation_opens_once(vault_files, load_vault, envelope):
    vault = load_vault(vault_files["sealed"])
    results = []
    barrier = threading.Barrier(6)

    def worker():
        barrier.wait()
        try:
            vault.initialize(envelope, WALLET, MARKET, ERA)
            results.append("ok")
        except RuntimeError as exc:
            results.append(str(exc))

    threads = [threading.Thread(target=worker) for _ in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(results) == ["ok"] + ["vault already initialized"] * 5


def test_two_eras_load_side_by_side(tmp_path, load_vault, envelope):
    from brindlecap.veilmix import encrypt_runtime_seed_envelope

    other_arrays = era_arrays(T=5, N=2, seed=1)
    other_seed = bytes(range(2, 34))
    other_path = vault_file.seal(
        tmp_path / "era10.so", seed=other_seed, market_id=MARKET, era_number=ERA + 1,
        **other_arrays,
    )
    first = load_vault(vault_file.seal(tmp_path / "era9.so", seed=SEED, market_id=MARKET,
                                       era_number=ERA, **era_arrays()))
    second = load_vault(other_path)
    assert first is not second and second.T == 5
    second.initialize(encrypt_runtime_seed_envelope(other_seed, WALLET, MARKET, ERA + 1),
                      WALLET, ERA + 1)
    assert second.is_initialized() and not first.is_initialized()
    first.initialize(envelope, WALLET, ERA)
    np.testing.assert_array_equal(
        second.get_signal_is_liquidity("dollar_volume"), other_arrays["auxiliary"]["dollar_volume"]
    )


def test_regenerated_vault_is_byte_identical(tmp_path, arrays):
    a = vault_file.seal(tmp_path / "a.so", seed=SEED, market_id=MARKET, era_number=ERA, **arrays)
    b = vault_file.seal(tmp_path / "b.so", seed=SEED, market_id=MARKET, era_number=ERA, **arrays)
    assert a.read_bytes() == b.read_bytes()
    changed = dict(arrays, returns=arrays["returns"] + 1.0)
    c = vault_file.seal(tmp_path / "c.so", seed=SEED, market_id=MARKET, era_number=ERA, **changed)
    # Other data under the same seed never reuses the payload nonce.
    assert header_of(a)["nonce"] != header_of(c)["nonce"]
