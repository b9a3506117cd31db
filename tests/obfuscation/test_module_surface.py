"""What the two obfuscation modules define at import, and who can bind them."""

import subprocess
import sys

import pytest

from .conftest import FILL_SIGNATURE, OPEN_SIGNATURE, capsule_pointer


@pytest.mark.parametrize(
    "name, base, doc",
    [
        ("ConfigError", Exception, "Raised for configuration errors (e.g., missing env vars)."),
        ("DecryptionError", Exception, "Raised when AES-GCM decryption fails."),
        ("EncryptionError", Exception, "Raised when AES-GCM encryption fails."),
        (
            "ObfuscationNotInitializedError",
            RuntimeError,
            "Raised when an obfuscation lookup table is accessed before initialization.",
        ),
    ],
)
def test_error_classes(veilfaults, name, base, doc):
    cls = getattr(veilfaults, name)
    assert cls.__bases__ == (base,)
    assert cls.__doc__ == doc
    assert cls.__module__ == "brindlecap.veilfaults"
    error = cls("some message")
    assert str(error) == "some message"
    assert isinstance(error, RuntimeError) == (base is RuntimeError)


def test_faults_module_help(veilfaults):
    assert veilfaults.__doc__ == "Shared exception classes for the obfuscation package."


def test_veilmix_takes_its_errors_and_salt_from_the_outside_modules(veilmix, veilfaults):
    import brindlecap.obfuscation_core as core

    assert veilmix.ConfigError is veilfaults.ConfigError
    assert veilmix.DecryptionError is veilfaults.DecryptionError
    assert veilmix.EncryptionError is veilfaults.EncryptionError
    assert not hasattr(veilmix, "ObfuscationNotInitializedError")
    assert veilmix.era_salt is core.era_salt


def test_constants(veilmix):
    assert veilmix._MASK_128 == 2**128 - 1
    assert type(veilmix._RUNTIME_SEED_ENVELOPE_INFO) is bytes
    assert len(veilmix._RUNTIME_SEED_ENVELOPE_INFO) == 43
    assert type(veilmix._RUNTIME_SEED_ENVELOPE_AAD_PREFIX) is bytes
    assert len(veilmix._RUNTIME_SEED_ENVELOPE_AAD_PREFIX) == 40
    assert veilmix._RUNTIME_SEED_ENVELOPE_INFO.isascii()
    assert veilmix._RUNTIME_SEED_ENVELOPE_AAD_PREFIX.isascii()
    assert veilmix._RUNTIME_SEED_ENVELOPE_INFO != veilmix._RUNTIME_SEED_ENVELOPE_AAD_PREFIX


@pytest.mark.parametrize(
    "name, first_line",
    [
        ("_read_shuffle_secret", "Read and validate BRINDLECAP_SHUFFLE_SECRET from environment."),
        ("derive_shuffle_seed_core", "Core HKDF derivation for shuffle seed (no I/O, no metrics)."),
        ("derive_hash_key", "Derive hash key from seed plus market/era identity via HKDF-SHA256."),
        ("compute_hash_id", "Encrypt (t, n) pair to opaque uint64 hash_id via 4-round Feistel cipher."),
        ("matrix_to_long_format", "Convert TxN_era matrix to shuffled long-format structured array."),
        ("generate_permutations", "Generate row permutation arrays from seed via PCG64 PRNG."),
        ("encrypt_runtime_seed_envelope", "Encrypt the runtime shuffle seed for one authenticated wallet."),
    ],
)
def test_function_help_names_signature_then_description(veilmix, name, first_line):
    lines = getattr(veilmix, name).__doc__.splitlines()
    assert lines[0].startswith(name + "(")
    assert first_line in lines


def test_module_help_describes_the_scheme(veilmix):
    doc = veilmix.__doc__
    for phrase in ("HKDF-SHA256", "Feistel", "HMAC-SHA256", "AES-256-GCM", "PCG64",
                   "without the interpreter lock"):
        assert phrase in doc


def test_exported_table_has_exactly_the_two_entries(veilmix):
    table = veilmix._c_api
    assert set(table) == {"fill_coordinate_arrays_c", "_decrypt_runtime_seed_envelope"}
    assert capsule_pointer(table["fill_coordinate_arrays_c"], FILL_SIGNATURE)
    assert capsule_pointer(table["_decrypt_runtime_seed_envelope"], OPEN_SIGNATURE)


def test_importer_with_another_signature_text_is_refused(veilmix):
    wrong = FILL_SIGNATURE.replace("int64_t *", "long *")
    with pytest.raises(ValueError):
        capsule_pointer(veilmix._c_api["fill_coordinate_arrays_c"], wrong)


def test_opener_is_reachable_only_through_the_table(veilmix):
    assert not hasattr(veilmix, "_decrypt_runtime_seed_envelope")
    assert not hasattr(veilmix, "_restore_long_values_with_hash_key")
    assert not hasattr(veilmix, "_derive_runtime_seed_envelope_key")


def test_import_fails_without_the_cryptography_library():
    code = (
        "import sys\n"
        "sys.modules['cryptography'] = None\n"
        "try:\n"
        "    import brindlecap.veilmix\n"
        "except ImportError:\n"
        "    print('import refused')\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "import refused"


def test_calls_read_the_module_namespace(veilmix, monkeypatch, hash_key):
    """A replaced module attribute is what later calls use."""
    calls = []

    def spy(key, name):
        calls.append(name)

    monkeypatch.setattr(veilmix, "_validate_key32", spy)
    veilmix.compute_hash_id(hash_key, 1, 2)
    assert calls == ["hash_key"]
