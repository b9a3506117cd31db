import dataclasses
import hashlib
import json
import stat
from pathlib import Path

import numpy as np
import pyarrow as pa
import pyarrow.ipc
import pytest

from brindlecap import epochspec
from brindlecap.veilmix import derive_hash_key, long_format_to_matrix

from .conftest import vault_file  # noqa: F401  (puts the repository on sys.path)

from devtools.eragen import era as eragen  # noqa: E402

SEED = 7


@pytest.fixture(scope="session")
def tiny_roots(tmp_path_factory):
    """Two independent generations of the same profile and seed."""
    return [eragen.generate(tmp_path_factory.mktemp(f"run{i}"), profile="tiny", seed=SEED)
            for i in range(2)]


@pytest.fixture(scope="session")
def tiny(tiny_roots):
    return tiny_roots[0]


@pytest.fixture(scope="session")
def data_dir(tiny):
    return tiny / "eras" / "7" / "data"


@pytest.fixture(scope="session")
def manifest(data_dir):
    return json.loads((data_dir / "manifest.json").read_text())


@pytest.fixture(scope="session")
def matrices():
    return eragen.era_matrices("tiny", SEED)


@pytest.fixture(scope="session")
def wallet(tiny):
    """(wallet secret, seed) of the demo wallet, opened the agent's way."""
    from brindlecap.veilmix import _c_api

    secret, _ = eragen.seal_envelope(tiny)
    envelope = (tiny / "eras" / "7" / "data" / "shuffle_seed.enc").read_bytes()
    import ctypes

    get = ctypes.pythonapi.PyCapsule_GetPointer
    get.restype = ctypes.c_void_p
    get.argtypes = [ctypes.py_object, ctypes.c_char_p]
    opener = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object, ctypes.py_object, ctypes.c_int,
                               ctypes.c_int)(
        get(_c_api["_decrypt_runtime_seed_envelope"], b"PyObject *(PyObject *, PyObject *, int, int)"))
    return secret, opener(envelope, secret, 1, 7)


def tree(root):
    return {p.relative_to(root).as_posix(): p.read_bytes() for p in sorted(root.rglob("*")) if p.is_file()}


def read_arrow(path):
    with pa.memory_map(str(path)) as source:
        return pa.ipc.open_file(source).read_all()


def test_two_runs_are_byte_identical_except_the_envelope(tiny_roots):
    a, b = (tree(r) for r in tiny_roots)
    assert sorted(a) == sorted(b)
    differing = sorted(k for k in a if a[k] != b[k])
    assert differing == ["eras/7/data/shuffle_seed.enc"]
    assert len(a["eras/7/data/shuffle_seed.enc"]) == len(b["eras/7/data/shuffle_seed.enc"]) == 60


def test_tiny_profile_stays_small(tiny):
    # The vault's template is whatever the compiler makes of it (several times
    # larger in a sanitizer build); the era's own data stays under 1 MB.
    files = tree(tiny)
    assert sum(len(v) for k, v in files.items() if "/runtime/" not in k) < 1_000_000


def test_every_manifest_digest_and_size_is_true(data_dir, manifest):
    listed = set(manifest["files"])
    on_disk = {p.relative_to(data_dir).as_posix() for p in data_dir.rglob("*") if p.is_file()}
    # The envelope is per wallet: the platform adds its entry when serving.
    assert on_disk - listed == {"manifest.json", "shuffle_seed.enc"}
    assert listed <= on_disk
    assert list(manifest["files"]) == sorted(manifest["files"])
    for rel, entry in manifest["files"].items():
        data = (data_dir / rel).read_bytes()
        assert entry["sha256"] == hashlib.sha256(data).hexdigest(), rel
        assert entry["size"] == len(data)


def test_manifest_for_a_wallet_lists_its_envelope(data_dir, manifest):
    envelope = (data_dir / "shuffle_seed.enc").read_bytes()
    served = eragen.manifest_for_wallet(manifest, envelope)
    assert served["files"]["shuffle_seed.enc"]["sha256"] == hashlib.sha256(envelope).hexdigest()
    assert "shuffle_seed.enc" not in manifest["files"]
    assert list(served["files"]) == sorted(served["files"])


def test_features_and_found_pnl_reconstruct_through_veilmix(data_dir, manifest, matrices, wallet):
    _, _, data = matrices
    _, seed = wallet
    hash_key = derive_hash_key(seed, 1, 7)
    pnl_files = 0
    for rel, entry in manifest["files"].items():
        if entry.get("format") != "long":
            continue
        table = read_arrow(data_dir / rel)
        assert str(table.schema) == "hash_id: uint64\nvalue: double"
        assert entry["schema"] == "hash_id: uint64, value: float64"
        rows, cols = entry["logical_shape"]
        assert table.num_rows == rows * cols
        long = np.empty(table.num_rows, dtype=[("hash_id", "<u8"), ("value", "<f8")])
        long["hash_id"] = table["hash_id"].to_numpy()
        long["value"] = table["value"].to_numpy()
        got = long_format_to_matrix(long, hash_key)
        assert got.shape == (rows, cols)
        if entry["kind"] == "feature":
            np.testing.assert_array_equal(got, data["features"][entry["feature"]])
        else:
            assert entry["kind"] == "found_signal_is_pnl"
            assert cols == len(manifest["column_labels"]) == manifest["P"]
            pnl_files += 1
    assert pnl_files == 2


def test_masks_are_dense_row_major(data_dir, manifest, matrices):
    _, _, data = matrices
    for universe in ("core", "wide"):
        rel = f"universe_masks/{universe}/signal_is/mask.arrow"
        entry = manifest["files"][rel]
        assert (entry["kind"], entry["format"], entry["schema"]) == ("universe_mask", "dense", "value: float64")
        table = read_arrow(data_dir / rel)
        assert table.column_names == ["value"]
        mask = table["value"].to_numpy().reshape(entry["logical_shape"])
        np.testing.assert_array_equal(mask, data["masks"][universe])
    core = data["masks"]["core"]
    late = json.loads((data_dir.parent / "golden.json").read_text())["late_listed"]
    assert len(late) == 3 and not core[:200, late].any() and core[200:, late].all()


def test_masks_in_long_format(tmp_path, matrices, wallet):
    root = eragen.generate(tmp_path, profile="tiny", seed=SEED, mask_format="long")
    data_dir = root / "eras" / "7" / "data"
    manifest = json.loads((data_dir / "manifest.json").read_text())
    hash_key = derive_hash_key(wallet[1], 1, 7)
    for universe in ("core", "wide"):
        rel = f"universe_masks/{universe}/signal_is/mask.arrow"
        entry = manifest["files"][rel]
        assert (entry["format"], entry["schema"]) == ("long", "hash_id: uint64, value: float64")
        table = read_arrow(data_dir / rel)
        long = np.empty(table.num_rows, dtype=[("hash_id", "<u8"), ("value", "<f8")])
        long["hash_id"] = table["hash_id"].to_numpy()
        long["value"] = table["value"].to_numpy()
        np.testing.assert_array_equal(long_format_to_matrix(long, hash_key), matrices[2]["masks"][universe])
    with pytest.raises(ValueError, match="mask_format must be 'dense' or 'long'"):
        eragen.generate(tmp_path / "x", profile="tiny", mask_format="sparse")


def test_generated_data_has_the_planted_edges(matrices):
    _, _, data = matrices
    volume = data["features"]["volume"]
    assert np.isposinf(volume).sum() == 1
    holes = np.isnan(data["features"]["noise"])
    assert 0.001 < holes[200:].mean() < 0.01


def test_vault_of_the_tree_opens_for_the_demo_wallet(data_dir, manifest, matrices, wallet):
    _, _, data = matrices
    secret, _ = wallet
    [(rel, entry)] = [(r, e) for r, e in manifest["files"].items() if e["kind"] == "runtime_module"]
    assert rel == f"runtime/era_data-{eragen.current_platform()}.so"
    assert (entry["module_name"], entry["platform"]) == ("era_data", eragen.current_platform())
    vault = vault_file.load(data_dir / rel)
    vault.initialize((data_dir / "shuffle_seed.enc").read_bytes(), secret, 1, 7)
    assert vault.flavor == "sealed"
    np.testing.assert_array_equal(vault.universe_mask, data["masks"]["core"])
    np.testing.assert_array_equal(vault.get_signal_is_liquidity("all_dollar_volume"),
                                  data["liquidity"]["all_dollar_volume"])
    np.testing.assert_array_equal(vault.universe_masks["wide"], data["masks"]["wide"])


def test_era_records_are_valid_era_configurations(tiny, manifest):
    for number, state in ((6, "closed"), (7, "active")):
        record = json.loads((tiny / "server" / "eras" / f"{number}.json").read_text())
        era = epochspec.EraConfig.from_dict(record)
        assert (era.era_number, era.state, era.market_id) == (number, state, 1)
    era = epochspec.EraConfig.from_dict(json.loads((tiny / "server" / "eras" / "7.json").read_text()))
    assert era.epoch_start_row == 60 and era.signal_shift == 1
    assert list(era.column_labels) == manifest["column_labels"]


def test_column_labels_match_the_backtest():
    backtest = pytest.importorskip("brindlecap.simulator_engine.backtest")
    era = epochspec.EraConfig.from_dict(eragen.era_record(eragen.PROFILES["tiny"], 7, "active", []))
    assert backtest._build_column_labels(era) == eragen.column_labels()


def test_column_labels_match_the_gross_engine():
    pytest.importorskip("brindlecap.simulator_engine.pnl_engines.liquidity_weighted_gross")
    from brindlecap.simulator_engine.pnl_engines.registry import PNL_ENGINE_REGISTRY

    engine = PNL_ENGINE_REGISTRY[eragen.PNL_ENGINE["registered_name"]]
    expected = ["gross_returns"] + [f"{eragen.PNL_ENGINE['name']}_{label}"
                                    for label in engine.get_column_labels()]
    assert eragen.column_labels() == expected


def test_signal_memberships_agree(data_dir, manifest):
    index = json.loads((data_dir / "signals_index.json").read_text())
    found = index["found_signals"]
    pnl_paths = {e["signal_id"]: r for r, e in manifest["files"].items() if e["kind"] == "found_signal_is_pnl"}
    [pool] = manifest["pools"]["signal_pools"]
    assert sorted(found) == sorted(pnl_paths) == sorted(pool["found_signal_ids"])
    for sid, entry in found.items():
        assert entry["files"] == [pnl_paths[sid]] == [f"found_signals/alpha/{sid}/signal_is/pnl.arrow"]
        assert entry["signal_pool_name"] == pool["signal_pool_name"] == "alpha"
    assert manifest["files"]["signals_index.json"]["kind"] == "signals_index"
    assert manifest["signals_index"] == "signals_index.json"


def test_vocabularies_pass_the_template_schema(data_dir, manifest):
    from brindlecap.search_templates.lexiconform import normalize_template_vocabulary

    for universe in manifest["named_universes"]:
        voc = json.loads((data_dir / "features" / universe / "vocabulary.json").read_text())
        assert voc["era_number"] == 7 and voc["metadata"]["named_universe"] == universe
        for section in ("rotations", "filtrations", "reductions"):
            assert isinstance(voc[section], list)
        assert all("module_path" not in e and "class_name" not in e for e in voc["rotations"])
        view = normalize_template_vocabulary(voc)
        assert [f["name"] for f in view["features"]] == [f["name"] for f in voc["features"]]


def test_secrets_are_owner_only(tiny):
    assert stat.S_IMODE((tiny / "server" / "secrets.json").stat().st_mode) == 0o600
    assert stat.S_IMODE((tiny / "eras" / "7" / "data" / "shuffle_seed.enc").stat().st_mode) == 0o600


def test_golden_verdicts(tiny):
    golden = json.loads((tiny / "eras" / "7" / "golden.json").read_text())
    verdicts = {k: v["verdict"] for k, v in golden["candidates"].items()}
    assert verdicts == {"rank(alpha_a)": "pass", "rank(smooth(alpha_a))": "pass",
                        "rank(ret_1)": "correlated", "rank(noise)": "fail"}
    assert golden["candidates"]["rank(noise)"]["failed_gates"] == ["sharpe_min"]
    assert golden["candidates"]["rank(ret_1)"]["correlated_with"] == ["fs_momentum"]


def test_missed_calibration_margin_fails_generation(tmp_path, monkeypatch):
    weak = dataclasses.replace(eragen.PROFILES["tiny"], kappa_a=0.0)
    monkeypatch.setitem(eragen.PROFILES, "tiny", weak)
    with pytest.raises(eragen.CalibrationError, match="rank\\(alpha_a\\) is not clearly above"):
        eragen.generate(tmp_path, profile="tiny", seed=SEED)
    assert not (tmp_path / "eras").exists()


def test_unknown_profile_is_refused(tmp_path):
    with pytest.raises(ValueError, match="unknown profile 'huge'"):
        eragen.generate(tmp_path, profile="huge")


def test_platform_side_secret_reads_the_same_files(tiny, data_dir, manifest, matrices, monkeypatch):
    # The era secret the server holds is the root of the agent's key chain:
    # the platform's own reconstruction reads the files the agent reads.
    from brindlecap.veilmix import server_era_matrix_from_long_values

    secrets = json.loads((tiny / "server" / "secrets.json").read_text())
    monkeypatch.setenv("BRINDLECAP_SHUFFLE_SECRET", secrets["eras"]["1/7"]["era_secret"])
    rel = "features/core/signal_is/alpha_a.arrow"
    table = read_arrow(data_dir / rel)
    long = np.empty(table.num_rows, dtype=[("hash_id", "<u8"), ("value", "<f8")])
    long["hash_id"] = table["hash_id"].to_numpy()
    long["value"] = table["value"].to_numpy()
    got = server_era_matrix_from_long_values(long, 1, 7)
    np.testing.assert_array_equal(got, matrices[2]["features"]["alpha_a"])
