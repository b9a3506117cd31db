"""The era-data vault file: a compiled template module with the era's sealed
payload appended.

    template | AES-256-GCM ciphertext | header JSON | footer
    footer = b"BRCVLT01" | u64 LE ciphertext length | u64 LE header length
             | u32 LE CRC-32 of (ciphertext | header)

The template is ``vault/era_data.cpp`` compiled once per source digest,
interpreter and build flavour, and cached. The payload key is HKDF-SHA256 of
the era's shuffle seed (salt: the era-identity salt); the GCM nonce is taken
from an HMAC of the plaintext under that key, so regenerating the same era
gives the same bytes while different data under the same seed never shares a
nonce. The header is the AEAD's associated data.
"""

from __future__ import annotations

import fcntl
import hashlib
import hmac
import json
import os
import shutil
import struct
import subprocess
import sys
import sysconfig
import tempfile
import zlib
from pathlib import Path

import numpy as np

FORMAT = "brindlecap-era-vault/1"
MAGIC = b"BRCVLT01"
PAYLOAD_INFO = b"brindlecap/devtools/era-vault/v1"
SOURCE = Path(__file__).with_name("vault") / "era_data.cpp"
FLAVORS = ("sealed", "harness")


def _sanitize() -> bool:
    return os.environ.get("BRINDLECAP_SANITIZE") == "1"


def _compile_flags() -> list[str]:
    flags = ["-std=c++20", "-O2", "-fPIC", "-shared", "-fvisibility=hidden", "-Wall", "-Wextra"]
    if _sanitize():
        # The test command's sanitizer run preloads the runtime; the vault is
        # instrumented like the package so its reads are checked too.
        flags += ["-fsanitize=address,undefined", "-fno-sanitize-recover=undefined",
                  "-fno-omit-frame-pointer", "-g"]
    return flags


def default_cache_dir() -> Path:
    env = os.environ.get("BRINDLECAP_ERAGEN_CACHE")
    if env:
        return Path(env)
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return Path(base) / "brindlecap" / "eragen"


def template_files(cache_dir: Path | None = None) -> tuple[Path, Path]:
    """(the cached build of the vault template, the lock its compiling
    holds) for this interpreter, compiler and flags."""
    cache = Path(cache_dir) if cache_dir is not None else default_cache_dir()
    compiler = os.environ.get("CXX", "c++")
    flags = _compile_flags()
    include = sysconfig.get_paths()["include"]
    key = hashlib.sha256()
    key.update(SOURCE.read_bytes())
    key.update(json.dumps([compiler, flags, include, sys.implementation.cache_tag]).encode())
    soabi = sysconfig.get_config_var("SOABI") or sys.implementation.cache_tag
    target = cache / f"era_data-{key.hexdigest()[:16]}.{soabi}.so"
    return target, cache / f".{target.name}.lock"


def template_path(cache_dir: Path | None = None) -> Path:
    """Compile the vault template when no cached build matches, and return it."""
    target, lock_path = template_files(cache_dir)
    if target.exists():
        return target
    cache = target.parent
    compiler = os.environ.get("CXX", "c++")
    flags = _compile_flags()
    include = sysconfig.get_paths()["include"]
    cache.mkdir(parents=True, exist_ok=True)
    # Several generators starting at once (test workers, demos) compile it
    # once: the others wait on the lock and find it there.
    with open(lock_path, "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if target.exists():
            return target
        fd, tmp = tempfile.mkstemp(prefix=".era_data-", suffix=".so", dir=cache)
        os.close(fd)
        try:
            cmd = [compiler, *flags, f"-I{include}", str(SOURCE), "-o", tmp]
            done = subprocess.run(cmd, capture_output=True, text=True)
            if done.returncode != 0:
                raise RuntimeError(f"compiling the era-data vault template failed:\n{done.stderr}")
            os.replace(tmp, target)
        finally:
            if os.path.exists(tmp):
                os.unlink(tmp)
    return target


def era_salt(market_id: int, era_number: int) -> bytes:
    return int(market_id).to_bytes(8, "big") + int(era_number).to_bytes(8, "big")


def payload_key(seed: bytes, market_id: int, era_number: int) -> bytes:
    from cryptography.hazmat.primitives.hashes import SHA256
    from cryptography.hazmat.primitives.kdf.hkdf import HKDF

    return HKDF(algorithm=SHA256(), length=32, salt=era_salt(market_id, era_number),
                info=PAYLOAD_INFO).derive(seed)


def _matrix(value, shape) -> np.ndarray:
    a = np.ascontiguousarray(value, dtype="<f8")
    if a.shape != shape:
        raise ValueError(f"vault array has shape {a.shape}, expected {shape}")
    return a


def seal(path, *, seed: bytes, market_id: int, era_number: int, returns, liquidity: dict,
         auxiliary: dict, universe_masks: dict, flavor: str = "sealed",
         cache_dir=None) -> Path:
    """Write a vault file for one era at ``path`` (atomically).

    ``universe_masks`` is ordered: its first universe is the vault's default
    ``universe_mask``. Every array is a T x N_alloc float64 matrix.
    """
    if flavor not in FLAVORS:
        raise ValueError(f"vault flavor must be one of {FLAVORS}, got {flavor!r}")
    if len(seed) != 32:
        raise ValueError("seed must be 32 bytes")
    returns = np.asarray(returns)
    if returns.ndim != 2:
        raise ValueError("returns must be a T x N_alloc matrix")
    shape = returns.shape
    blocks = [("returns", _matrix(returns, shape))]
    blocks += [(f"liquidity/{k}", _matrix(v, shape)) for k, v in liquidity.items()]
    blocks += [(f"auxiliary/{k}", _matrix(v, shape)) for k, v in auxiliary.items()]
    blocks += [(f"universe_mask/{k}", _matrix(v, shape)) for k, v in universe_masks.items()]
    table, offset = {}, 0
    for name, block in blocks:
        table[name] = offset
        offset += block.nbytes
    plaintext = b"".join(block.tobytes() for _, block in blocks)

    key = payload_key(bytes(seed), market_id, era_number)
    nonce = hmac.new(key, plaintext, hashlib.sha256).digest()[:12]
    header = {
        "format": FORMAT,
        "market_id": int(market_id),
        "era_number": int(era_number),
        "T": int(shape[0]),
        "N_alloc": int(shape[1]),
        "flavor": flavor,
        "named_universes": list(universe_masks),
        "liquidity_features": list(liquidity),
        "auxiliary_features": list(auxiliary),
        "arrays": table,
        "nonce": nonce.hex(),
    }
    header_bytes = json.dumps(header, sort_keys=True, separators=(",", ":")).encode()

    from cryptography.hazmat.primitives.ciphers.aead import AESGCM

    ciphertext = AESGCM(key).encrypt(nonce, plaintext, header_bytes)
    crc = zlib.crc32(header_bytes, zlib.crc32(ciphertext)) & 0xFFFFFFFF
    footer = MAGIC + struct.pack("<QQI", len(ciphertext), len(header_bytes), crc)

    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    tmp = path.with_name(f".{path.name}.tmp")
    with open(template_path(cache_dir), "rb") as src, open(tmp, "wb") as out:
        shutil.copyfileobj(src, out)
        out.write(ciphertext)
        out.write(header_bytes)
        out.write(footer)
        out.flush()
        os.fsync(out.fileno())
    os.chmod(tmp, 0o755)
    os.replace(tmp, path)
    fd = os.open(path.parent, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)
    return path


def load(path, name: str = "era_data"):
    """Import a vault file as a module (not registered in ``sys.modules``)."""
    import importlib.machinery
    import importlib.util

    loader = importlib.machinery.ExtensionFileLoader(name, str(path))
    spec = importlib.util.spec_from_file_location(name, str(path), loader=loader)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module
