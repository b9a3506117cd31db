"""The demo: a few candidate signals simulated over the synthetic demo era.

    python -m devtools.demo [--profile demo] [--seed 7] [--root DIR] [--fresh]

1. generates the demo era (cached under ~/.cache/brindlecap/demo, keyed by the
   generator's source digest, the profile and the seed; see era_cache) and
   checks every file its manifest lists against its digest;
2. loads the era-data vault as
   `era_data` and opens it with the demo wallet's seed envelope and secret;
3. reads the candidates' features from their long-format Arrow files and
   rebuilds them with the era's hash key, opened from the same envelope;
4. evaluates each candidate graph with the package's expression evaluator and
   backtests the weights in vault mode with the package's backtest; the gates
   are the package's own threshold gates with the era's thresholds;
5. prints a table (Sharpe, turnover, drawdown, verdict, failing gates) and
   compares the verdicts with the era's golden.json.

Where a package component is not built yet, the demo says which one is
missing and stands in with the generator's numpy reference for that step, so
the rest still runs; the table's "weights" and "backtest" columns say which
one produced each row. The exit status is 0 when the verdicts match, 1 when
they differ or the era cannot be used (one line on stderr says why), 2 for a
mistake in the command (a bad option, or a --root that cannot serve), 130
when interrupted. It runs offline and submits nothing.
"""

from __future__ import annotations

import ctypes
import hashlib
import importlib.machinery
import importlib.util
import sys
import textwrap
import time
from pathlib import Path

import numpy as np

from devtools.era_cache import DirectoryMistake, EraError, default_root, era_at
from devtools.eragen import era as eragen
from devtools.eragen import reference
from devtools.eragen.cli import demo_parser, interrupts, program_name, say_interrupted
from devtools.eragen.integrity import DamagedEra, read_json

OPEN_SIGNATURE = b"PyObject *(PyObject *, PyObject *, int, int)"
RANK = "latitudinal_rank_688068"
SMOOTH = ("longitudinal_accumulators_25c7fb", {"window": 5})


def feature(name):
    return {"type": "feature", "node": name, "children": []}


def rank(child):
    return {"type": "rotation", "node": RANK, "children": [child]}


def smooth(child):
    op, config = SMOOTH
    return {"type": "rotation", "node": op, "children": [child], "config": dict(config)}


# label -> (graph, numpy reference of the same graph)
CANDIDATES = {
    "rank(alpha_a)": (rank(feature("alpha_a")), lambda f: f["alpha_a"]),
    "rank(smooth(alpha_a))": (rank(smooth(feature("alpha_a"))),
                              lambda f: reference.smooth(f["alpha_a"], 5)),
    "rank(alpha_b)": (rank(feature("alpha_b")), lambda f: f["alpha_b"]),
    "rank(ret_1)": (rank(feature("ret_1")), lambda f: f["ret_1"]),
    "rank(noise)": (rank(feature("noise")), lambda f: f["noise"]),
}


# ---------------------------------------------------------------- output


class Progress:
    """A one-line progress bar on a terminal; a single summary line otherwise."""

    def __init__(self, label: str, stream=None):
        self.label = label
        self.stream = stream if stream is not None else sys.stdout
        self.tty = self.stream.isatty()
        self.start = time.monotonic()
        self.done = self.total = 0

    def __call__(self, done: int, total: int) -> None:
        self.done, self.total = done, total
        if self.tty:
            width = 30
            filled = int(width * done / max(total, 1))
            self.stream.write(f"\r  {self.label:<28} [{'#' * filled}{'.' * (width - filled)}] "
                              f"{done}/{total}")
            self.stream.flush()

    def finish(self, note: str = "") -> None:
        elapsed = time.monotonic() - self.start
        end = f" {note}" if note else ""
        if self.tty:
            self.stream.write("\r" + " " * 80 + "\r")
        self.stream.write(f"  {self.label:<28} done in {elapsed:.1f}s{end}\n")
        self.stream.flush()


def say(text: str = "") -> None:
    print(text, flush=True)


# ---------------------------------------------------------------- era


def open_vault(data_dir: Path, manifest: dict, envelope: bytes, secret: bytes):
    """Load the era's vault after checking its digest, register it as
    `era_data` (as the runtime's verified loader does) and open it."""
    [(rel, entry)] = [(r, e) for r, e in manifest["files"].items() if e.get("kind") == "runtime_module"
                      and e.get("module_name") == "era_data"
                      and e.get("platform") == eragen.current_platform()]
    path = data_dir / rel
    actual = eragen.sha256_file(path)
    if actual != entry["sha256"]:
        raise DamagedEra(path, "does not match its manifest digest")
    loader = importlib.machinery.ExtensionFileLoader("era_data", str(path))
    spec = importlib.util.spec_from_file_location("era_data", str(path), loader=loader)
    vault = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(vault)
    vault._brindlecap_module_sha256 = actual
    sys.modules["era_data"] = vault
    try:
        vault.initialize(envelope, secret, manifest["market_id"], manifest["era_number"])
    except RuntimeError as exc:
        # The vault's digest matched, so the envelope beside it is what changed.
        raise DamagedEra(data_dir / "shuffle_seed.enc", f"does not open the vault ({exc})") from None
    return vault


def hash_key_from_envelope(envelope: bytes, secret: bytes, market_id: int, era_number: int) -> bytes:
    """Open the seed envelope through veilmix's exported opener, as the
    backtest does, and derive the era's hash key."""
    from brindlecap import veilmix

    get = ctypes.pythonapi.PyCapsule_GetPointer
    get.restype = ctypes.c_void_p
    get.argtypes = [ctypes.py_object, ctypes.c_char_p]
    opener = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object, ctypes.py_object, ctypes.c_int,
                               ctypes.c_int)(
        get(veilmix._c_api["_decrypt_runtime_seed_envelope"], OPEN_SIGNATURE))
    seed = opener(envelope, secret, market_id, era_number)
    return veilmix.derive_hash_key(seed, market_id, era_number)


def read_long(path: Path, shape, hash_key: bytes) -> np.ndarray:
    import pyarrow as pa
    import pyarrow.ipc

    from brindlecap.veilmix import long_format_to_matrix

    with pa.memory_map(str(path)) as source:
        table = pa.ipc.open_file(source).read_all()
    long = np.empty(table.num_rows, dtype=[("hash_id", "<u8"), ("value", "<f8")])
    long["hash_id"] = table["hash_id"].to_numpy()
    long["value"] = table["value"].to_numpy()
    matrix = long_format_to_matrix(long, hash_key)
    if matrix.shape != tuple(shape):
        raise DamagedEra(path, f"holds shape {matrix.shape}, its manifest entry says {shape}")
    return matrix


def read_verified(data_dir: Path, rel: str, entry: dict, hash_key: bytes) -> np.ndarray:
    data = (data_dir / rel).read_bytes()
    if hashlib.sha256(data).hexdigest() != entry["sha256"]:
        raise DamagedEra(data_dir / rel, "does not match its manifest digest")
    return read_long(data_dir / rel, entry["logical_shape"], hash_key)


# ---------------------------------------------------------------- components


class Components:
    """The package's evaluator and backtest when they are built; what is missing otherwise."""

    def __init__(self):
        self.missing = {}
        self.evaluator = self._try("evaluator", "brindlecap.simulator_engine.formulacalc",
                                   "expression evaluator")
        self.backtest = self._try("backtest", "brindlecap.simulator_engine.backtest",
                                  "backtest driver and row kernel")
        self.store = None

    def _try(self, key, module, what):
        try:
            return importlib.import_module(module)
        except ImportError as exc:
            self.missing[key] = f"{what}: {module} is not built ({exc})"
            return None

    def evaluate(self, graph: dict, features: dict, universe: np.ndarray):
        from brindlecap.functions._typed_shapes import FunctionGraphNode
        from brindlecap.opshelf import build_default_store

        names = sorted(features)
        n_alloc = features[names[0]].shape[1]
        if self.store is None or self.store.N_alloc != n_alloc:
            # Stateful operators allocate their windows for the era's columns.
            self.store = build_default_store().with_shape(N_alloc=n_alloc)
        context = self.evaluator.EvaluationContext(
            tuple(features[n] for n in names), {n: i for i, n in enumerate(names)},
            registry=self.store, universe=universe)
        weights, _states = self.evaluator.evaluate(FunctionGraphNode.from_raw(graph), context)
        return np.asarray(weights, dtype=np.float64)

    def run_backtest(self, weights: np.ndarray, universe: np.ndarray, era) -> dict:
        result = self.backtest.backtest(weights, np.empty((0, 0)), universe, epochspec=era,
                                        use_vault=True, return_series=True)
        stats = result.stats
        columns = result.per_column_stats
        return {
            "sharpe": float(columns["gross_returns_sharpe"]),
            "avg_turnover": float(stats.avg_turnover),
            "drawdown": float(columns["gross_returns_drawdown"]),
            "max_weight": float(stats.max_weight),
            "abs_weight_sum_mean": float(stats.abs_weight_sum_mean),
            "delta_exposure": float(stats.delta_exposure),
            "pnl": np.asarray(result.pnl_matrix)[:, 0],
            "passed": bool(result.passed),
        }


def normalise(signal: np.ndarray, universe: np.ndarray) -> np.ndarray:
    """The era's "rank" normalisation stage: cross-sectional ranks inside the
    universe, demeaned, gross 1 per row."""
    return reference.rank_weights(signal, universe)


def gate_failures(stats: dict, thresholds) -> list:
    from brindlecap.simulator_engine.passmark import evaluate_passmark

    metrics = {"sharpe": stats["sharpe"], "turnover": stats["avg_turnover"],
               "max_weight": stats["max_weight"], "delta_exposure": stats["delta_exposure"],
               "abs_weight_sum_mean": stats["abs_weight_sum_mean"]}
    return [f.reason for f in evaluate_passmark(metrics=metrics, threshold_set=thresholds).failures]


# ---------------------------------------------------------------- main


def run(profile: str, seed: int, root: Path | None, fresh: bool) -> int:
    started = time.monotonic()
    say(f"brindlecap demo: profile {profile}, seed {seed} "
        f"(offline: simulates on this machine, submits nothing)")
    with era_at(root or default_root(profile, seed), profile, seed, fresh=fresh,
                progress=Progress, say=say) as (root, records):
        return simulate(root, records["manifest"], started)


def era_record(path: Path):
    from brindlecap import epochspec

    record = read_json(path)
    try:
        return epochspec.EraConfig.from_dict(record)
    except Exception as exc:  # any refusal means the file is not what the generator wrote
        raise DamagedEra(path, f"is not a valid era record ({type(exc).__name__}: {exc})") from None


def simulate(root: Path, manifest: dict, started: float) -> int:
    data_dir = root / "eras" / str(eragen.ERA_NUMBER) / "data"
    golden_path = root / "eras" / str(eragen.ERA_NUMBER) / "golden.json"
    golden = read_json(golden_path)
    if not isinstance(golden.get("candidates"), dict):
        raise DamagedEra(golden_path, "has no candidates")
    era = era_record(root / "server" / "eras" / f"{eragen.ERA_NUMBER}.json")
    pool = era.signal_pools[0]
    thresholds = pool.universes[1].signal_is_thresholds
    correlation_max = pool.is_correlation_threshold

    # Login stand-in: the platform issues the wallet its secret.
    secrets_path = root / "server" / "secrets.json"
    try:
        master_key = bytes.fromhex(read_json(secrets_path)["server_master_key"])
    except (KeyError, TypeError, ValueError):
        raise DamagedEra(secrets_path, "holds no server master key") from None
    secret = eragen.wallet_secret(master_key, eragen.DEMO_WALLET_ADDRESS)
    try:
        envelope = (data_dir / "shuffle_seed.enc").read_bytes()
    except FileNotFoundError:
        raise DamagedEra(data_dir / "shuffle_seed.enc", "missing") from None
    market_id, era_number = manifest["market_id"], manifest["era_number"]

    bar = Progress("opening the era-data vault")
    vault = open_vault(data_dir, manifest, envelope, secret)
    from brindlecap import _era_data_capi

    universe = np.array(vault.universe_mask)
    bar.finish(f"({vault.flavor}; {vault.T} x {vault.N_alloc}; "
               f"liquidity {_era_data_capi.get_liquidity_feature_names()})")

    needed = sorted({"alpha_a", "alpha_b", "ret_1", "noise"} & set(pool_features(manifest)))
    bar = Progress("reading features")
    hash_key = hash_key_from_envelope(envelope, secret, market_id, era_number)
    features = {}
    for i, name in enumerate(needed, 1):
        rel = f"features/core/signal_is/{name}.arrow"
        features[name] = read_verified(data_dir, rel, manifest["files"][rel], hash_key)
        bar(i, len(needed))
    found = {}
    for rel, entry in manifest["files"].items():
        if entry.get("kind") == "found_signal_is_pnl":
            found[entry["signal_id"]] = read_verified(data_dir, rel, entry, hash_key)[:, 0]
    bar.finish(f"({len(features)} features, {len(found)} found signals)")

    parts = Components()
    returns = np.asarray(_era_data_capi.get_signal_is_returns())
    start = era.epoch_start_row
    rows = []
    bar = Progress("evaluating and backtesting")
    candidates = {k: v for k, v in CANDIDATES.items()
                  if all(n in features for n in _leaves(v[0]))}
    for i, (label, (graph, ref_signal)) in enumerate(candidates.items(), 1):
        weights, weights_by = None, "numpy"
        if parts.evaluator is not None:
            try:
                weights = normalise(parts.evaluate(graph, features, universe), universe)
                weights_by = "evaluator"
            except Exception as exc:  # a component of the evaluation path is not built yet
                parts.missing.setdefault("evaluation", f"evaluating {label} failed: "
                                         f"{type(exc).__name__}: {exc}")
        if weights is None:
            weights = normalise(ref_signal(features), universe)
        stats, backtest_by = None, "numpy"
        if parts.backtest is not None:
            try:
                stats = parts.run_backtest(weights, universe, era)
                backtest_by = "vault"
            except Exception as exc:
                parts.missing.setdefault("backtest run", f"backtesting {label} failed: "
                                         f"{type(exc).__name__}: {exc}")
        if stats is None:
            pnl = reference.gross_pnl(weights, returns, era.signal_shift)
            stats = reference.stats(weights, pnl, start=start, ann=era.annualization_factor)
            stats["pnl"] = pnl
        failures = gate_failures(stats, thresholds)
        correlated = sorted(sid for sid, f in found.items()
                            if reference.correlation(stats["pnl"], f, start=start) > correlation_max)
        verdict = "fail" if failures else ("correlated" if correlated else "pass")
        rows.append((label, weights_by, backtest_by, stats, verdict,
                     failures + [f"correlation>{correlation_max} with {s}" for s in correlated]))
        bar(i, len(candidates))
    bar.finish()

    say()
    # Within 116 columns, the correlated row's gate included, so that the
    # demo page (docs/demo.md) shows the table as printed.
    header = f"{'candidate':<23}{'weights':<11}{'backtest':<10}{'Sharpe':>7}{'turnover':>10}" \
             f"{'drawdown':>10}  {'verdict':<11}failing gates"
    say(header)
    say("-" * len(header))
    mismatches = []
    for label, weights_by, backtest_by, stats, verdict, why in rows:
        say(f"{label:<23}{weights_by:<11}{backtest_by:<10}{stats['sharpe']:>7.1f}"
            f"{stats['avg_turnover']:>10.3f}{stats['drawdown']:>10.5f}  {verdict:<11}"
            f"{', '.join(why) or '-'}")
        expected = golden["candidates"].get(label, {}).get("verdict")
        if expected is not None and expected != verdict:
            mismatches.append(f"{label}: {verdict}, golden.json says {expected}")
    say()
    legend = (
        f"Figures cover the epoch, rows {start} to {era_rows(features) - 1} (the rows before "
        f"{start} are the warm-up buffer). Sharpe: annualised with {era.annualization_factor} "
        f"one-minute rows a year. turnover: share of the book traded per row (mean of "
        f"sum |w[t] - w[t-1]| over the epoch, weights of gross 1). drawdown: largest fall of the "
        f"cumulative return from its peak, as a fraction of the book.",
        f"gates: sharpe_min {thresholds.sharpe_min}, turnover_max {thresholds.turnover_max}, "
        f"max_weight_max {thresholds.max_weight_max}; the pool refuses a correlation above "
        f"{correlation_max} with a found signal (one the pool already holds: "
        f"{', '.join(sorted(found))}).",
    )
    for paragraph in legend:
        say(textwrap.fill(paragraph, width=len(header)))
    if parts.missing:
        say()
        say("not run with the package's own code yet (the numpy reference stood in):")
        for text in parts.missing.values():
            say(f"  - {text}")
    say()
    if mismatches:
        say("verdicts differ from golden.json:")
        for m in mismatches:
            say(f"  - {m}")
        return 1
    say(f"verdicts match golden.json; the run took {time.monotonic() - started:.1f}s (the build "
        "before it not counted)")
    return 0


def era_rows(features: dict) -> int:
    return next(iter(features.values())).shape[0]


def pool_features(manifest: dict) -> set:
    return {e["feature"] for e in manifest["files"].values()
            if e.get("kind") == "feature" and e.get("named_universe") == "core"}


def _leaves(graph: dict):
    if graph.get("type") == "feature":
        yield graph["node"]
    for child in graph.get("children") or ():
        yield from _leaves(child)


def main(argv=None, prog=None) -> int:
    parser = demo_parser(prog or program_name("python -m devtools.demo"), eragen.PROFILES)
    args = parser.parse_args(argv)
    return run_guarded("demo", lambda: run(args.profile, args.seed, args.root, args.fresh))


def run_guarded(prog: str, body, *, errors=()) -> int:
    """Run `body()` as a command's work and return its exit status: 130 when
    interrupted; 2 with one line on stderr for a directory named on the
    command line that cannot serve (as for a bad option); 1 with one line for
    a damaged or unusable era or one of `errors`."""
    with interrupts() as interrupted:
        try:
            code = body()
        except BaseException as exc:
            if isinstance(exc, KeyboardInterrupt):
                # Raised where a child of the command ended by the
                # terminal's Ctrl-C, before the command's own signal reached
                # its handler (the system may hand it to another of its
                # threads, a numeric library's, that runs later).
                interrupted.note()
            if interrupted():
                code = 130
            elif isinstance(exc, DirectoryMistake):
                print(f"{prog}: {exc}", file=sys.stderr)
                return 2
            elif isinstance(exc, DamagedEra):
                print(f"{prog}: {exc.path} {exc.reason}; run again with --fresh to regenerate the era",
                      file=sys.stderr)
                return 1
            elif isinstance(exc, (EraError, *errors)):
                print(f"{prog}: {exc}", file=sys.stderr)
                return 1
            else:
                raise
    if interrupted():
        # The era is generated aside and renamed into place whole, so nothing
        # is left half-written. The line is the one the build steps of the
        # scripts print, so that Ctrl-C reads the same wherever it lands.
        say_interrupted()
        return 130
    return code


if __name__ == "__main__":
    sys.exit(main())
