import ctypes
from pathlib import Path

import numpy as np
import pytest

import brindlecap

FILL_SIGNATURE = (
    "void (unsigned char const *, int, uint64_t const *, Py_ssize_t, int64_t *, int64_t *)"
)
OPEN_SIGNATURE = "PyObject *(PyObject *, PyObject *, int, int)"

_FILL_ARGS = (
    ctypes.c_char_p,
    ctypes.c_int,
    ctypes.POINTER(ctypes.c_uint64),
    ctypes.c_ssize_t,
    ctypes.POINTER(ctypes.c_int64),
    ctypes.POINTER(ctypes.c_int64),
)


@pytest.fixture(scope="session")
def veilmix():
    import brindlecap.veilmix as module

    return module


@pytest.fixture(scope="session")
def veilfaults():
    import brindlecap.veilfaults as module

    return module


@pytest.fixture
def hash_key():
    return bytes(range(100, 132))


@pytest.fixture
def wallet_secret():
    return bytes(range(200, 232))


@pytest.fixture
def shuffle_secret(monkeypatch):
    secret = bytes(range(32))
    monkeypatch.setenv("BRINDLECAP_SHUFFLE_SECRET", secret.hex())
    return secret


def capsule_pointer(capsule, name):
    get = ctypes.pythonapi.PyCapsule_GetPointer
    get.restype = ctypes.c_void_p
    get.argtypes = [ctypes.py_object, ctypes.c_char_p]
    return get(capsule, name.encode())


class CApi:
    """Binds the exported C functions the way an importing module does: by
    name, accepted only under the exact signature text."""

    def __init__(self, table):
        fill = capsule_pointer(table["fill_coordinate_arrays_c"], FILL_SIGNATURE)
        opener = capsule_pointer(table["_decrypt_runtime_seed_envelope"], OPEN_SIGNATURE)
        # ctypes lets go of the interpreter lock for CFUNCTYPE calls and keeps
        # it for PYFUNCTYPE calls: both ways the filler may be entered.
        self.fill_unlocked = ctypes.CFUNCTYPE(None, *_FILL_ARGS)(fill)
        self.fill_locked = ctypes.PYFUNCTYPE(None, *_FILL_ARGS)(fill)
        self.open = ctypes.PYFUNCTYPE(
            ctypes.py_object, ctypes.py_object, ctypes.py_object, ctypes.c_int, ctypes.c_int
        )(opener)

    def decode(self, key, ids, *, locked=False, count=None, key_len=None):
        ids = np.ascontiguousarray(ids, dtype=np.uint64)
        rows = np.full(len(ids), -7, dtype=np.int64)
        cols = np.full(len(ids), -7, dtype=np.int64)
        fn = self.fill_locked if locked else self.fill_unlocked
        fn(
            key,
            len(key) if key_len is None else key_len,
            ids.ctypes.data_as(ctypes.POINTER(ctypes.c_uint64)),
            len(ids) if count is None else count,
            rows.ctypes.data_as(ctypes.POINTER(ctypes.c_int64)),
            cols.ctypes.data_as(ctypes.POINTER(ctypes.c_int64)),
        )
        return rows, cols


@pytest.fixture(scope="session")
def capi(veilmix):
    return CApi(veilmix._c_api)


@pytest.fixture(scope="session")
def core_lib():
    libs = Path(brindlecap.__file__).parent / "_libs"
    path = next(libs.glob("libbrindlecap_core*.so*"))
    lib = ctypes.CDLL(str(path))
    lib.brindlecap_sha256.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_char_p]
    lib.brindlecap_sha256.restype = None
    lib.brindlecap_hmac_sha256.argtypes = [
        ctypes.c_char_p,
        ctypes.c_size_t,
        ctypes.c_char_p,
        ctypes.c_size_t,
        ctypes.c_char_p,
    ]
    lib.brindlecap_hmac_sha256.restype = None
    lib.brindlecap_sha256_uses_hardware.restype = ctypes.c_int
    lib.brindlecap_sha256_compress_portable.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
    lib.brindlecap_sha256_compress_portable.restype = None
    lib.brindlecap_sha256_compress_lanes.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    lib.brindlecap_sha256_compress_lanes.restype = None
    return lib
