"""Era keys: the shuffle seed from the platform's secret, the hash key from the seed."""

import pytest

from brindlecap.obfuscation_core import era_salt

SECRET = bytes(range(32))
# Pinned outputs for (secret 00..1f, market 1, era 7): published eras were
# derived with these labels, so they may never change.
SEED_1_7 = "2c78b6e4c9741c10e2b466046bb7963e693a76173cb3c535c4ea8fc4c528b196"
HASH_KEY_1_7 = "e58c1826aaf67ef822ccb12a229291507a59b7f4c1383fb4824c6f438023b81e"


def test_pinned_derivations(veilmix, shuffle_secret):
    seed = veilmix.derive_shuffle_seed(1, 7)
    assert seed.hex() == SEED_1_7
    assert veilmix.derive_shuffle_seed_core(SECRET, 1, 7).hex() == SEED_1_7
    assert veilmix.derive_hash_key(seed, 1, 7).hex() == HASH_KEY_1_7


def test_keys_are_bound_to_the_era_identity(veilmix, shuffle_secret):
    seeds = {veilmix.derive_shuffle_seed(m, e) for m, e in [(1, 1), (1, 2), (2, 1), (2, 2)]}
    assert len(seeds) == 4
    seed = veilmix.derive_shuffle_seed(1, 1)
    assert veilmix.derive_hash_key(seed, 1, 1) != veilmix.derive_hash_key(seed, 1, 2)
    assert veilmix.derive_hash_key(seed, 1, 1) != seed


def test_single_number_form_names_an_era_of_market_one(veilmix, shuffle_secret):
    assert veilmix.derive_shuffle_seed(7) == veilmix.derive_shuffle_seed(1, 7)
    assert veilmix.derive_shuffle_seed(7, None) == veilmix.derive_shuffle_seed(1, 7)
    seed = veilmix.derive_shuffle_seed(1, 3)
    assert veilmix.derive_hash_key(seed, 3) == veilmix.derive_hash_key(seed, 1, 3)


def test_era_identity_is_converted_like_int(veilmix):
    seed = bytes(32)
    assert veilmix.derive_hash_key(seed, 1, 2.9) == veilmix.derive_hash_key(seed, 1, 2)
    assert veilmix.derive_hash_key(seed, "1", "2") == veilmix.derive_hash_key(seed, 1, 2)
    with pytest.raises(ValueError):
        veilmix.derive_hash_key(seed, 1, "two")
    with pytest.raises(TypeError):
        veilmix.derive_hash_key(seed, 1, object())


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda v: v.derive_shuffle_seed(0), "era_number must be positive, got 0"),
        (lambda v: v.derive_shuffle_seed(-1, 0), "market_id must be positive, got -1"),
        (lambda v: v.derive_hash_key(bytes(31), 1, 1), "Seed must be 32 bytes, got 31"),
        (lambda v: v.derive_hash_key(bytes(31), -1, 0), "Seed must be 32 bytes, got 31"),
        (lambda v: v.derive_hash_key(bytes(32), -1, 0), "market_id must be positive, got -1"),
        (lambda v: v._validate_era_identity(1, 0), "era_number must be positive, got 0"),
        (lambda v: v._validate_key32(b"abc", "thing"), "thing must be 32 bytes, got 3"),
    ],
)
def test_check_messages(veilmix, monkeypatch, call, message):
    # A bad era identity is reported before the environment is looked at.
    monkeypatch.delenv("BRINDLECAP_SHUFFLE_SECRET", raising=False)
    with pytest.raises(ValueError) as info:
        call(veilmix)
    assert str(info.value) == message


def test_validators_pass_good_values_and_refuse_uncomparable(veilmix):
    assert veilmix._validate_era_identity(1, 1) is None
    assert veilmix._validate_key32("x" * 32, "any") is None  # only the length counts
    with pytest.raises(TypeError):
        veilmix._validate_era_identity("1", 1)
    with pytest.raises(TypeError):
        veilmix._validate_key32(5, "key")


class TestShuffleSecret:
    def test_missing_variable(self, veilmix, monkeypatch):
        monkeypatch.delenv("BRINDLECAP_SHUFFLE_SECRET", raising=False)
        with pytest.raises(veilmix.ConfigError) as info:
            veilmix.derive_shuffle_seed(1, 1)
        assert str(info.value) == "BRINDLECAP_SHUFFLE_SECRET environment variable not set"

    @pytest.mark.parametrize("text, length", [("ab" * 31, 31), ("", 0), ("ab" * 33, 33)])
    def test_wrong_length(self, veilmix, monkeypatch, text, length):
        monkeypatch.setenv("BRINDLECAP_SHUFFLE_SECRET", text)
        with pytest.raises(veilmix.ConfigError) as info:
            veilmix._read_shuffle_secret()
        assert str(info.value) == (
            f"BRINDLECAP_SHUFFLE_SECRET must be exactly 32 bytes, got {length}"
        )

    def test_not_hexadecimal_is_the_decoders_own_error(self, veilmix, monkeypatch):
        monkeypatch.setenv("BRINDLECAP_SHUFFLE_SECRET", "zz" * 32)
        with pytest.raises(ValueError) as info:
            veilmix._read_shuffle_secret()
        assert not isinstance(info.value, veilmix.ConfigError)

    def test_spaced_pairs_and_upper_case_are_accepted(self, veilmix, monkeypatch):
        spaced = " ".join(f"{b:02X}" for b in SECRET)
        monkeypatch.setenv("BRINDLECAP_SHUFFLE_SECRET", f"  {spaced}\n")
        assert veilmix._read_shuffle_secret() == SECRET

    def test_read_at_every_call(self, veilmix, monkeypatch, shuffle_secret):
        first = veilmix.derive_shuffle_seed(1, 1)
        monkeypatch.setenv("BRINDLECAP_SHUFFLE_SECRET", bytes(32).hex())
        assert veilmix.derive_shuffle_seed(1, 1) != first


def test_core_derivation_checks_nothing_of_its_own(veilmix):
    assert len(veilmix.derive_shuffle_seed_core(b"short", 1, 1)) == 32
    assert len(veilmix.derive_shuffle_seed_core(bytes(100), 1, 1)) == 32
    # The era identity goes to the salt as given; the salt refuses era 0.
    with pytest.raises(ValueError, match="era_number must be positive, got 0"):
        veilmix.derive_shuffle_seed_core(SECRET, 1, 0)


def test_seed_derivation_logs_identity_but_no_key_material(veilmix, shuffle_secret, monkeypatch):
    events = []

    class Recorder:
        def info(self, event, **fields):
            events.append((event, fields))

    monkeypatch.setattr(veilmix, "log", Recorder())
    seed = veilmix.derive_shuffle_seed("2", 3.0)
    assert events == [
        ("shuffle_seed_derived", {"context": "export", "market_id": 2, "era_number": 3})
    ]
    assert seed.hex() not in repr(events) and SECRET.hex() not in repr(events)


class TestEraSalt:
    def test_layout(self):
        assert era_salt(1, 7) == (1).to_bytes(8, "big") + (7).to_bytes(8, "big")
        assert era_salt(2**31 - 1, 2) == bytes.fromhex("000000007fffffff0000000000000002")

    @pytest.mark.parametrize(
        "args, message",
        [((0, 1), "market_id must be positive, got 0"), ((1, -3), "era_number must be positive, got -3")],
    )
    def test_refuses_non_positive(self, args, message):
        with pytest.raises(ValueError) as info:
            era_salt(*args)
        assert str(info.value) == message
