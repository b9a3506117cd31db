"""Generates a complete, deterministic synthetic era.

    python -m devtools.eragen --profile tiny --seed 7 --out ROOT

writes a platform root:

    ROOT/platform.json                 what was generated (profile, seed, eras)
    ROOT/server/secrets.json           server-side secrets (0600): master key, era secret
    ROOT/server/eras/<e>.json          era configuration records (6 closed, 7 active;
                                       the "full" profile adds era 8, upcoming, with data)
    ROOT/eras/<e>/golden.json          reference verdicts of the demo candidates
    ROOT/eras/<e>/data/                the tree a data sync materialises:
        manifest.json, signals_index.json,
        features/<U>/vocabulary.json, features/<U>/signal_is/<f>.arrow (long format),
        universe_masks/<U>/signal_is/mask.arrow (dense, or long-format on request),
        found_signals/alpha/<sid>/signal_is/pnl.arrow (long format),
        runtime/era_data-<platform>.so (the era-data vault),
        shuffle_seed.enc (sealed for the demo wallet)

Everything comes from numpy's PCG64 seeded with the given seed, so two runs
give the same bytes; only `shuffle_seed.enc` differs, because each sealing
draws a fresh nonce. The manifest does not list that file: the platform adds
the wallet's own entry when it serves the manifest (`manifest_for_wallet`).

The returns carry planted signal: r[t,n] = market[t] + kA*zA[t-1,n]
+ kB*zB[t-1,n] + g*u[t-1,n] + noise, with zA, zB persistent AR(1) carriers
that the features `alpha_a` and `alpha_b` observe with noise, and u the
previous idiosyncratic return (seen by `ret_1`). A numpy reference backtest
checks that rank(alpha_a) clears the Sharpe gate by a wide margin, that
rank(noise) stays well below it and that rank(ret_1) is correlated above the
pool threshold with a found signal; generation fails when a margin is missed.
"""

from __future__ import annotations

import hashlib
import hmac
import json
import os
import platform as host
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from . import integrity, reference, vault

SCHEMA_VERSION = 1
MARKET_ID = 1
ERA_NUMBER = 7
CLOSED_ERA = 6
SIGNAL_SHIFT = 1
BUFFER_MINUTES = 60
EPOCH_START_ROW = 60
ANNUALIZATION = 525600
LATE_ROW = 200
POOL = "alpha"
LIQUIDITY_FEATURE = "all_dollar_volume"
PNL_ENGINE = {"name": "lw", "registered_name": "liquidity_weighted_pnl_gross",
              "params": {"liquidity_feature": LIQUIDITY_FEATURE}}
LONG_SCHEMA = "hash_id: uint64, value: float64"
DENSE_SCHEMA = "value: float64"
DEMO_WALLET_ADDRESS = "0x" + "de" * 20
CORRELATION_THRESHOLD = 0.7
GENERATOR_FILES = ("era.py", "reference.py", "vault.py", "vault/era_data.cpp")

FEATURE_FAMILIES = {
    "close": ("market", "price"),
    "ret_1": ("market", "returns"),
    "volume": ("market", "activity"),
    "spread": ("market", "activity"),
    "alpha_a": ("alpha", "carrier"),
    "alpha_b": ("alpha", "carrier"),
    "noise": ("noise", "gaussian"),
}


@dataclass(frozen=True)
class Profile:
    name: str
    T: int
    N: int
    universes: dict  # named universe -> feature names (the first is the default)
    wide_only: int   # instruments in the wide universe only
    kappa_a: float
    kappa_b: float
    gamma: float
    sharpe_min: float
    eras: tuple = (ERA_NUMBER,)  # eras with data; the first is active
    found_signals: tuple = ()  # found signals besides FOUND_SIGNALS
    cost_engines: tuple = ()


PROFILES = {
    "tiny": Profile("tiny", 240, 12, {"core": ("alpha_a", "ret_1", "volume", "noise"),
                                      "wide": ("ret_1", "noise")},
                    wide_only=2, kappa_a=0.25, kappa_b=0.0, gamma=0.05, sharpe_min=100.0),
    "demo": Profile("demo", 2000, 50, {"core": ("close", "ret_1", "volume", "spread", "alpha_a",
                                                "alpha_b", "noise"),
                                       "wide": ("close", "ret_1", "noise")},
                    wide_only=5, kappa_a=0.06, kappa_b=0.04, gamma=0.03, sharpe_min=60.0),
    # Two eras with data, so an era advance can be exercised, a third found
    # signal and a flat fee cost engine.
    "full": Profile("full", 2000, 50, {"core": ("close", "ret_1", "volume", "spread", "alpha_a",
                                                "alpha_b", "noise"),
                                       "wide": ("close", "ret_1", "noise")},
                    wide_only=5, kappa_a=0.06, kappa_b=0.04, gamma=0.03, sharpe_min=60.0,
                    eras=(ERA_NUMBER, ERA_NUMBER + 1), found_signals=(("fs_spread", "spread"),),
                    cost_engines=({"name": "fees", "registered_name": "fee_rate",
                                   "params": {"rate": 0.0001}},)),
}

# Found signals of the pool: (signal id, feature whose rank it is).
FOUND_SIGNALS = (("fs_momentum", "ret_1"), ("fs_volume", "volume"))


def current_platform() -> str:
    try:
        from brindlecap.sync import CURRENT_PLATFORM  # the sync layer's key, once it exists

        return str(CURRENT_PLATFORM)
    except ImportError:
        pass
    machine = host.machine().lower()
    arch = {"amd64": "x86_64", "arm64": "aarch64"}.get(machine, machine)
    system = host.system()
    if system == "Darwin":
        return f"macosx_11_0_{'arm64' if arch == 'aarch64' else arch}"
    if system == "Windows":
        return "win_amd64"
    return f"manylinux_2_17_{arch}"


def wallet_secret(master_key: bytes, address: str) -> bytes:
    """The 32-byte wallet secret the platform issues to `address` at login."""
    return hmac.new(master_key, address.encode(), hashlib.sha256).digest()


def sha256_file(path: Path) -> str:
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def fsync_dir(path: Path) -> None:
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def _write_bytes(path: Path, data: bytes, mode: int | None = None) -> None:
    """Atomic write: temporary file, fsync, rename, directory fsync."""
    path.parent.mkdir(parents=True, exist_ok=True)
    tmp = path.with_name(f".{path.name}.tmp")
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode if mode is not None else 0o644)
    try:
        os.write(fd, data)
        os.fsync(fd)
    finally:
        os.close(fd)
    os.replace(tmp, path)
    fsync_dir(path.parent)


def _json_bytes(value) -> bytes:
    return (json.dumps(value, indent=2, sort_keys=True, allow_nan=False) + "\n").encode()


def _write_json(path: Path, value, mode: int | None = None) -> None:
    _write_bytes(path, _json_bytes(value), mode)


# ---------------------------------------------------------------- market data


def simulate(profile: Profile, rng: np.random.Generator) -> dict:
    """Returns, features, liquidity and universe masks of one era."""
    T, N = profile.T, profile.N
    sigma = 1e-3
    phi = 0.97
    market = rng.normal(0.0, 0.5 * sigma, size=T)
    carriers = {}
    for name in ("a", "b"):
        z = np.empty((T, N))
        z[0] = rng.normal(size=N)
        shocks = rng.normal(size=(T, N)) * np.sqrt(1 - phi * phi)
        for t in range(1, T):
            z[t] = phi * z[t - 1] + shocks[t]
        carriers[name] = z
    idio = rng.normal(0.0, sigma, size=(T, N))
    returns = np.empty((T, N))
    u_prev = np.zeros(N)
    for t in range(T):
        planted = np.zeros(N)
        if t > 0:
            planted = sigma * (profile.kappa_a * carriers["a"][t - 1]
                               + profile.kappa_b * carriers["b"][t - 1]) + profile.gamma * u_prev
        returns[t] = market[t] + planted + idio[t]
        u_prev = returns[t] - market[t]

    late = rng.choice(N - profile.wide_only, size=3, replace=False)
    listed = np.ones((T, N), dtype=bool)
    listed[:LATE_ROW, late] = False
    returns[~listed] = np.nan

    level = np.exp(rng.normal(np.log(1e5), 0.8, size=N))
    volume = level * np.exp(rng.normal(0.0, 0.3, size=(T, N)))
    spread = 1e-4 * np.exp(rng.normal(0.0, 0.2, size=(T, N))) * np.sqrt(level.mean() / level)
    close = 100.0 * np.exp(np.nancumsum(np.where(listed, returns, 0.0), axis=0))
    ret_1 = returns.copy()
    features = {
        "close": close,
        "ret_1": ret_1,
        "volume": volume,
        "spread": spread,
        "alpha_a": carriers["a"] + 0.5 * rng.normal(size=(T, N)),
        "alpha_b": carriers["b"] + 0.5 * rng.normal(size=(T, N)),
        "noise": rng.normal(size=(T, N)),
    }
    for name, matrix in features.items():
        matrix[~listed] = np.nan
        holes = rng.uniform(size=(T, N)) < 0.002
        matrix[holes] = np.nan
    # One infinite volume cell, inside the core universe and after listing.
    t_inf = int(rng.integers(LATE_ROW, T))
    n_inf = int(rng.choice(np.setdiff1d(np.arange(N - profile.wide_only), late)))
    features["volume"][t_inf, n_inf] = np.inf

    wide = listed.astype(float)
    core = wide.copy()
    core[:, N - profile.wide_only :] = 0.0
    dollar_volume = np.where(listed, close * volume, np.nan)
    dollar_volume[~np.isfinite(dollar_volume)] = np.nan
    return {
        "returns": returns,
        "features": features,
        "masks": {"core": core, "wide": wide},
        "liquidity": {LIQUIDITY_FEATURE: dollar_volume},
        "auxiliary": {"dollar_volume": dollar_volume.copy(), "bid_ask_spread":
                      np.where(listed, spread, np.nan)},
        "late": sorted(int(i) for i in late),
    }


# ---------------------------------------------------------------- era record


def _gates(profile: Profile) -> dict:
    return {
        "sharpe_min": profile.sharpe_min,
        "turnover_max": 2.0,
        "max_weight_max": 0.5,
        "delta_exposure_max": 0.25,
        "abs_weight_sum_mean_min": 0.4,
    }


def era_record(profile: Profile, era_number: int, state: str, column_labels: list) -> dict:
    gates = _gates(profile)
    universe = {key: dict(gates) for key in ("signal_is_thresholds", "signal_os_thresholds",
                                             "strategy_is_thresholds", "strategy_os_thresholds")}
    # Each era spans six months; era 6 starts in March 2024.
    month = 3 + 6 * (era_number - CLOSED_ERA)
    year = 2024 + (month - 1) // 12
    month = (month - 1) % 12 + 1

    def date(offset_months: int) -> str:
        m = month - 1 + offset_months
        return f"{year + m // 12:04d}-{m % 12 + 1:02d}-01T00:00:00Z"

    return {
        "era_number": era_number,
        "state": state,
        "market_id": MARKET_ID,
        "frequency": "1m",
        "signal_is_start": date(0),
        "signal_os_start": date(2),
        "strategy_is_start": date(3),
        "strategy_os_start": date(4),
        "strategy_os_end": date(6),
        "base_rate": 0.0,
        "factor_model_version_ids": [],
        "pnl_engines": [json.loads(json.dumps(PNL_ENGINE))],
        "liquidity_features": [{"feature_name": LIQUIDITY_FEATURE,
                                "feature_hash": _feature_hash(LIQUIDITY_FEATURE, era_number)}],
        "allowed_pnl_engines": [{"name": PNL_ENGINE["registered_name"]}],
        "signal_pools": [{
            "name": POOL,
            "universes": {1: universe, 2: {k: dict(v) for k, v in universe.items()}},
            "is_correlation_threshold": CORRELATION_THRESHOLD,
            "os_correlation_threshold": CORRELATION_THRESHOLD,
            "is_pnl_mi_threshold": 0.01,
            "os_mi_threshold": 0.01,
            "is_weights_mi_threshold": 0.02,
            "allowed_named_universes": ["core", "wide"],
        }],
        "strategy_pools": [{
            "name": "blend",
            "signal_pool_name": POOL,
            "universes": {1: {k: dict(v) for k, v in universe.items()}},
            "is_correlation_threshold": 0.8,
            "os_correlation_threshold": 0.8,
            "strategy_is_pnl_mi_threshold": 0.01,
            "strategy_is_weights_mi_threshold": 0.01,
            "strategy_os_weights_mi_threshold": 0.01,
        }],
        "quality_score_preset": "sharpe_turnover",
        "max_depth": 6,
        "max_node_count": 24,
        "max_feature_depth": 3,
        "max_features_per_signal": 4,
        "max_signals_per_strategy": 8,
        "buffer_duration_minutes": BUFFER_MINUTES,
        "signal_shift": SIGNAL_SHIFT,
        "strategy_shift": SIGNAL_SHIFT,
        "annualization_factor": ANNUALIZATION,
        "transform_pipeline": [
            {"name": "normalization", "options": ["rescale", "rank"], "default": "rank"}
        ],
        "max_expression_generation_seconds": 30.0,
        "column_labels": list(column_labels),
        "returns_feature_hash": _feature_hash("ret_1", era_number),
        "useful_multiplier": 1.5,
        "strategy_useful_multiplier": 2.0,
        "cost_engines": [dict(e, params=dict(e["params"])) for e in profile.cost_engines],
        "allowed_cost_engines": [e["registered_name"] for e in profile.cost_engines],
    }


def column_labels(profile: Profile | None = None) -> list:
    """The result columns of the era's backtest: "gross_returns", then the
    liquidity-weighted gross engine's column prefixed with its entry name;
    with cost engines, each of those again suffixed with each engine's name."""
    base = ["gross_returns", f"{PNL_ENGINE['name']}_depthscaled_gross"]
    costs = [e["name"] for e in profile.cost_engines] if profile is not None else []
    return base + [f"{label}_{cost}" for cost in costs for label in base]


# ---------------------------------------------------------------- files


def _write_arrow(path: Path, columns: dict) -> None:
    import pyarrow as pa

    table = pa.table(columns)
    path.parent.mkdir(parents=True, exist_ok=True)
    tmp = path.with_name(f".{path.name}.tmp")
    with pa.OSFile(str(tmp), "wb") as sink:
        with pa.ipc.new_file(sink, table.schema) as writer:
            writer.write_table(table)
    with open(tmp, "rb+") as f:
        os.fsync(f.fileno())
    os.replace(tmp, path)
    fsync_dir(path.parent)


def _write_long(path: Path, matrix: np.ndarray, hash_key: bytes,
                era_number: int = ERA_NUMBER) -> None:
    import pyarrow as pa
    from brindlecap.veilmix import matrix_to_long_format

    long = matrix_to_long_format(np.ascontiguousarray(matrix, dtype=np.float64), hash_key,
                                 MARKET_ID, era_number)
    _write_arrow(path, {"hash_id": pa.array(long["hash_id"], type=pa.uint64()),
                        "value": pa.array(long["value"], type=pa.float64())})


def _write_dense(path: Path, matrix: np.ndarray) -> None:
    import pyarrow as pa

    flat = np.ascontiguousarray(matrix, dtype=np.float64).ravel()
    _write_arrow(path, {"value": pa.array(flat, type=pa.float64())})


def _feature_hash(name: str, era_number: int = ERA_NUMBER) -> str:
    return "f_" + hashlib.sha256(f"{MARKET_ID}:{era_number}:{name}".encode()).hexdigest()[:16]


def _feature_stats(matrix: np.ndarray) -> dict:
    finite = matrix[np.isfinite(matrix)]
    return {
        "mean": float(finite.mean()) if finite.size else 0.0,
        "std": float(finite.std()) if finite.size else 0.0,
        "pct_nan": float(np.isnan(matrix).mean() * 100.0),
    }


def vocabulary(profile: Profile, universe: str, features: dict,
               era_number: int = ERA_NUMBER) -> dict:
    from brindlecap._opcodex import FUNCTION_CATALOG

    keep = ("name", "function_type", "function_family", "function_subfamily", "param_schema",
            "arity", "stateful")
    sections = {"rotation": [], "reduction": [], "filtration": []}
    for entry in FUNCTION_CATALOG.values():
        section = sections.get(entry["function_type"])
        if section is not None:
            section.append({k: entry[k] for k in keep})
    families = sorted({e["function_family"] for e in sections["rotation"]})
    entries = []
    for name in profile.universes[universe]:
        family, subfamily = FEATURE_FAMILIES[name]
        entries.append({
            "name": name,
            "feature_family": family,
            "feature_subfamily": subfamily,
            "rotation_families": families,
            "feature_hash": _feature_hash(name, era_number),
            "stats": _feature_stats(features[name]),
        })
    return {
        "era_number": era_number,
        "named_universe": universe,
        "metadata": {"named_universe": universe, "market_id": MARKET_ID, "T": profile.T,
                     "N_alloc": profile.N, "A": profile.N},
        "rotations": sections["rotation"],
        "filtrations": sections["filtration"],
        "reductions": sections["reduction"],
        "features": entries,
    }


def manifest_for_wallet(manifest: dict, envelope: bytes) -> dict:
    """The manifest as served to one wallet: with its `shuffle_seed.enc` entry."""
    served = json.loads(json.dumps(manifest))
    files = dict(served["files"])
    files["shuffle_seed.enc"] = {"kind": "shuffle_seed", "sha256": hashlib.sha256(envelope).hexdigest(),
                                 "size": len(envelope)}
    served["files"] = {k: files[k] for k in sorted(files)}
    return served


def seal_envelope(root: Path, address: str = DEMO_WALLET_ADDRESS,
                  era_number: int = ERA_NUMBER) -> tuple[bytes, bytes]:
    """(wallet secret, fresh 60-byte seed envelope) for `address`."""
    from brindlecap.veilmix import derive_shuffle_seed_core, encrypt_runtime_seed_envelope

    secrets = json.loads((Path(root) / "server" / "secrets.json").read_text())
    master = bytes.fromhex(secrets["server_master_key"])
    era_secret = bytes.fromhex(secrets["eras"][f"{MARKET_ID}/{era_number}"]["era_secret"])
    seed = derive_shuffle_seed_core(era_secret, MARKET_ID, era_number)
    secret = wallet_secret(master, address)
    return secret, encrypt_runtime_seed_envelope(seed, secret, MARKET_ID, era_number)


def source_digest() -> str:
    here = Path(__file__).parent
    h = hashlib.sha256()
    for name in GENERATOR_FILES:
        h.update(name.encode() + b"\0" + (here / name).read_bytes())
    return h.hexdigest()


# ---------------------------------------------------------------- calibration


class CalibrationError(RuntimeError):
    pass


def calibrate(profile: Profile, data: dict) -> dict:
    """Reference verdicts of the demo candidates, with the margins checked."""
    returns, mask = data["returns"], data["masks"]["core"]
    features = data["features"]
    gates = _gates(profile)

    def run(signal):
        w = reference.rank_weights(signal, mask)
        pnl = reference.gross_pnl(w, returns, SIGNAL_SHIFT)
        return w, pnl

    found = {}
    for sid, feature in FOUND_SIGNALS + profile.found_signals:
        found[sid] = run(features[feature])[1]

    candidates = {"rank(alpha_a)": features["alpha_a"],
                  "rank(smooth(alpha_a))": reference.smooth(features["alpha_a"], 5),
                  "rank(ret_1)": features["ret_1"],
                  "rank(noise)": features["noise"]}
    if "alpha_b" in profile.universes["core"]:
        candidates["rank(alpha_b)"] = features["alpha_b"]
    out = {}
    for label, signal in candidates.items():
        w, pnl = run(signal)
        s = reference.stats(w, pnl, start=EPOCH_START_ROW, ann=ANNUALIZATION)
        corr = {sid: reference.correlation(pnl, f, start=EPOCH_START_ROW) for sid, f in found.items()}
        failed = []
        if s["sharpe"] < gates["sharpe_min"]:
            failed.append("sharpe_min")
        if s["avg_turnover"] > gates["turnover_max"]:
            failed.append("turnover_max")
        if s["max_weight"] > gates["max_weight_max"]:
            failed.append("max_weight_max")
        if s["abs_weight_sum_mean"] < gates["abs_weight_sum_mean_min"]:
            failed.append("abs_weight_sum_mean_min")
        if s["delta_exposure"] > gates["delta_exposure_max"]:
            failed.append("delta_exposure_max")
        correlated = sorted(sid for sid, c in corr.items() if c > CORRELATION_THRESHOLD)
        out[label] = {**s, "correlation": corr, "failed_gates": failed,
                      "correlated_with": correlated,
                      "verdict": "pass" if not failed and not correlated else
                      ("correlated" if not failed else "fail")}

    margins = {
        "alpha_a_sharpe_over_min": out["rank(alpha_a)"]["sharpe"] / gates["sharpe_min"],
        "noise_sharpe_over_min": out["rank(noise)"]["sharpe"] / gates["sharpe_min"],
        "ret_1_correlation": out["rank(ret_1)"]["correlation"]["fs_momentum"],
    }
    problems = []
    if margins["alpha_a_sharpe_over_min"] < 1.5:
        problems.append("rank(alpha_a) is not clearly above sharpe_min")
    if margins["noise_sharpe_over_min"] > 0.6:
        problems.append("rank(noise) is not clearly below sharpe_min")
    if margins["ret_1_correlation"] < CORRELATION_THRESHOLD + 0.1:
        problems.append("rank(ret_1) is not clearly correlated with fs_momentum")
    if out["rank(alpha_a)"]["verdict"] != "pass":
        problems.append(f"rank(alpha_a) fails {out['rank(alpha_a)']['failed_gates']}")
    if problems:
        raise CalibrationError("; ".join(problems) + f" (margins {margins})")
    return {"candidates": out, "margins": margins, "gates": gates,
            "correlation_threshold": CORRELATION_THRESHOLD, "found_signal_pnl": found}


# ---------------------------------------------------------------- the era


def era_matrices(profile: str, seed: int, era_number: int = ERA_NUMBER) -> tuple[bytes, bytes, dict]:
    """(server master key, era secret, simulated data) of a profile and seed:
    everything the files of an era are made from. Later eras draw from a
    stream of their own, so adding one leaves the first era's bytes as they were."""
    if era_number == ERA_NUMBER:
        rng = np.random.Generator(np.random.PCG64(seed))
        master_key = rng.bytes(32)
    else:
        master_key = era_matrices(profile, seed)[0]
        rng = np.random.Generator(np.random.PCG64([seed, era_number]))
    era_secret = rng.bytes(32)
    return master_key, era_secret, simulate(PROFILES[profile], rng)


def generate(out, *, profile: str = "tiny", seed: int = 7, vault_flavor: str = "sealed",
             mask_format: str = "dense", cache_dir=None, progress=None) -> Path:
    """Write the platform root for `profile` at `out` and return its path.

    Universe masks are dense (one `value` column, row-major) or, with
    `mask_format="long"`, in the long format of the features.
    `progress(done, total)`, when given, is called as the era's files are written.
    """
    if profile not in PROFILES:
        raise ValueError(f"unknown profile {profile!r}; choose one of {sorted(PROFILES)}")
    if mask_format not in ("dense", "long"):
        raise ValueError(f"mask_format must be 'dense' or 'long', got {mask_format!r}")
    prof = PROFILES[profile]
    root = Path(out)
    eras = {number: era_matrices(profile, seed, number) for number in prof.eras}
    master_key = eras[ERA_NUMBER][0]
    labels = column_labels(prof)
    # An era of another profile may be here: what it had and this one lacks
    # goes. Its platform.json goes first, so an interrupted run leaves no era
    # that looks complete (platform.json is written last).
    earlier = integrity.generated_files(root)
    (root / "platform.json").unlink(missing_ok=True)

    _write_json(root / "server" / "secrets.json", {
        "server_master_key": master_key.hex(),
        "eras": {f"{MARKET_ID}/{number}": {"era_secret": secret.hex()}
                 for number, (_, secret, _) in eras.items()},
    }, mode=0o600)
    os.chmod(root / "server" / "secrets.json", 0o600)
    states = [(CLOSED_ERA, "closed"), (ERA_NUMBER, "active")]
    states += [(number, "upcoming") for number in prof.eras if number > ERA_NUMBER]
    for number, state in states:
        _write_json(root / "server" / "eras" / f"{number}.json", era_record(prof, number, state, labels))
    for number, (_, era_secret, data) in eras.items():
        _generate_era(root, prof, number, era_secret, data, labels, seed=seed,
                      vault_flavor=vault_flavor, mask_format=mask_format, cache_dir=cache_dir,
                      progress=progress if number == ERA_NUMBER else None)

    _write_json(root / "platform.json", {
        "schema_version": SCHEMA_VERSION,
        "profile": prof.name,
        "seed": seed,
        "market_id": MARKET_ID,
        "active_era": ERA_NUMBER,
        "eras": [CLOSED_ERA, *prof.eras],
        "platform": current_platform(),
        "vault_flavor": vault_flavor,
        "demo_wallet_address": DEMO_WALLET_ADDRESS,
        "generator": source_digest(),
    })
    integrity.remove_stale(root, earlier)
    return root


def _generate_era(root: Path, prof: Profile, era_number: int, era_secret: bytes, data: dict,
                  labels: list, *, seed: int, vault_flavor: str, mask_format: str, cache_dir,
                  progress) -> None:
    """The data tree, golden verdicts and demo envelope of one era."""
    golden = calibrate(prof, data)

    from brindlecap.veilmix import derive_hash_key, derive_shuffle_seed_core

    seed_bytes = derive_shuffle_seed_core(era_secret, MARKET_ID, era_number)
    hash_key = derive_hash_key(seed_bytes, MARKET_ID, era_number)
    T, N, P = prof.T, prof.N, len(labels)
    found_signal_features = FOUND_SIGNALS + prof.found_signals

    data_dir = root / "eras" / str(era_number) / "data"
    files = {}
    total = sum(len(names) + 2 for names in prof.universes.values()) + len(found_signal_features) + 2

    def entry(rel: str, kind: str, **extra) -> None:
        path = data_dir / rel
        files[rel] = {"kind": kind, "sha256": sha256_file(path), "size": path.stat().st_size,
                      **extra}
        if progress is not None:
            progress(len(files), total)

    for universe, names in prof.universes.items():
        for name in names:
            rel = f"features/{universe}/signal_is/{name}.arrow"
            _write_long(data_dir / rel, data["features"][name], hash_key, era_number)
            entry(rel, "feature", format="long", schema=LONG_SCHEMA, logical_shape=[T, N],
                  named_universe=universe, epoch="signal_is", feature=name)
        voc = f"features/{universe}/vocabulary.json"
        _write_json(data_dir / voc, vocabulary(prof, universe, data["features"], era_number))
        entry(voc, "vocabulary", named_universe=universe)
        rel = f"universe_masks/{universe}/signal_is/mask.arrow"
        if mask_format == "long":
            _write_long(data_dir / rel, data["masks"][universe], hash_key, era_number)
            schema = LONG_SCHEMA
        else:
            _write_dense(data_dir / rel, data["masks"][universe])
            schema = DENSE_SCHEMA
        entry(rel, "universe_mask", format=mask_format, schema=schema, logical_shape=[T, N],
              named_universe=universe, epoch="signal_is")

    found_signals = {}
    for sid, feature in found_signal_features:
        rel = f"found_signals/{POOL}/{sid}/signal_is/pnl.arrow"
        gross = golden["found_signal_pnl"][sid]
        # Every result column carries the signal's gross PnL; the pool gates
        # read the "gross_returns" column.
        pnl = np.repeat(gross[:, None], P, axis=1)
        _write_long(data_dir / rel, pnl, hash_key, era_number)
        entry(rel, "found_signal_is_pnl", format="long", schema=LONG_SCHEMA, logical_shape=[T, P],
              signal_id=sid, signal_pool_name=POOL, epoch="signal_is", column_labels=labels)
        found_signals[sid] = {
            "signal_id": sid,
            "signal_pool_name": POOL,
            "files": [rel],
            "graph": {"type": "function", "node": "rank", "children": [
                {"type": "feature", "node": feature, "children": []}]},
        }
    signals_index = {"era_number": era_number, "market_id": MARKET_ID,
                     "found_signals": found_signals, "found_strategies": {}, "useful_signals": {}}
    _write_json(data_dir / "signals_index.json", signals_index)
    entry("signals_index.json", "signals_index")

    plat = current_platform()
    rel = f"runtime/era_data-{plat}.so"
    vault.seal(data_dir / rel, seed=seed_bytes, market_id=MARKET_ID, era_number=era_number,
               returns=data["returns"], liquidity=data["liquidity"], auxiliary=data["auxiliary"],
               universe_masks=data["masks"], flavor=vault_flavor, cache_dir=cache_dir)
    entry(rel, "runtime_module", module_name="era_data", platform=plat)

    manifest = {
        "schema_version": SCHEMA_VERSION,
        "market_id": MARKET_ID,
        "era_number": era_number,
        "version": 1,
        "T": T,
        "N_alloc": N,
        "P": P,
        "column_labels": labels,
        "evaluated_pnl_columns": ["gross_returns"],
        "selected_aggregate_pnl_column": "gross_returns",
        "named_universes": list(prof.universes),
        "signals_index": "signals_index.json",
        "pools": {"signal_pools": [{"signal_pool_name": POOL,
                                    "found_signal_ids": [sid for sid, _ in found_signal_features]}]},
        "platform": plat,
        "files": {k: files[k] for k in sorted(files)},
    }
    _write_json(data_dir / "manifest.json", manifest)

    golden_out = {k: v for k, v in golden.items() if k != "found_signal_pnl"}
    golden_out.update({"profile": prof.name, "seed": seed, "late_listed": data["late"]})
    _write_json(root / "eras" / str(era_number) / "golden.json", golden_out)

    _, envelope = seal_envelope(root, era_number=era_number)
    _write_bytes(data_dir / "shuffle_seed.enc", envelope, mode=0o600)
