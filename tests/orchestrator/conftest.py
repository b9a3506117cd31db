"""A synthetic era made by devtools/eragen, with the small stand-ins the
orchestrator is handed in the running system: a manifest that answers
digests from the synced manifest.json, and a reconstruction port that
rebuilds long-format files with the era's hash key."""

import json
import shutil
import sys
from pathlib import Path

import numpy as np
import pyarrow as pa
import pyarrow.ipc
import pytest

ROOT = Path(__file__).resolve().parents[2]
if str(ROOT) not in sys.path:
    sys.path.insert(0, str(ROOT))

from devtools.eragen import era as eragen  # noqa: E402

from brindlecap.functions._typed_shapes import FunctionGraphNode  # noqa: E402

SEED = 7
RANK = "latitudinal_rank_688068"
MEAN = "longitudinal_accumulators_25c7fb"  # rolling mean: keeps a window of rows as state
ADD = "numerical_combine_d65e04"
SCALE = "numerical_scale_3108bd"


def node(type_, value, *children, config=None):
    return FunctionGraphNode(type=type_, node=value, children=list(children), config=config)


def feat(name):
    return node("feature", name)


def rot(name, *children, config=None):
    return node("rotation", name, *children, config=config)


def read_long(path, hash_key):
    from brindlecap.veilmix import long_format_to_matrix

    with pa.OSFile(str(path), "rb") as source:
        table = pa.ipc.open_file(source).read_all()
    long = np.empty(table.num_rows, dtype=[("hash_id", "<u8"), ("value", "<f8")])
    long["hash_id"] = table["hash_id"].to_numpy()
    long["value"] = table["value"].to_numpy()
    return long_format_to_matrix(long, hash_key)


def write_long(path, matrix, hash_key):
    from brindlecap.veilmix import matrix_to_long_format

    long = matrix_to_long_format(np.ascontiguousarray(matrix, dtype=np.float64), hash_key,
                                 eragen.MARKET_ID, eragen.ERA_NUMBER)
    table = pa.table({"hash_id": pa.array(long["hash_id"], type=pa.uint64()),
                      "value": pa.array(long["value"], type=pa.float64())})
    with pa.OSFile(str(path), "wb") as sink:
        with pa.ipc.new_file(sink, table.schema) as writer:
            writer.write_table(table)
    return eragen.sha256_file(Path(path))


class Manifest:
    """Digests by feature or signal name, as the runtime's manifest adapter
    answers them; None for a name it records nothing for."""

    def __init__(self, digests):
        self.digests = dict(digests)
        self.asked = []

    def get_checksum(self, name):
        self.asked.append(name)
        return self.digests.get(name)


class Port:
    """The reconstruction port: rebuilds a long-format file by its path."""

    def __init__(self, hash_key):
        self.hash_key = hash_key
        self.calls = []

    def reconstruct_feature(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        (path,) = args
        return read_long(path, self.hash_key)


class Era:
    def __init__(self, root):
        self.root = root
        self.data_dir = root / "eras" / str(eragen.ERA_NUMBER) / "data"
        self.manifest_json = json.loads((self.data_dir / "manifest.json").read_text())
        _, era_secret, self.data = eragen.era_matrices("tiny", SEED)
        from brindlecap.veilmix import derive_hash_key, derive_shuffle_seed_core

        seed = derive_shuffle_seed_core(era_secret, eragen.MARKET_ID, eragen.ERA_NUMBER)
        self.hash_key = derive_hash_key(seed, eragen.MARKET_ID, eragen.ERA_NUMBER)
        self.T, self.N = self.data["masks"]["core"].shape

    def feature_dir(self, universe="core"):
        return self.data_dir / "features" / universe / "signal_is"

    def digests(self, universe="core"):
        out = {}
        for entry in self.manifest_json["files"].values():
            if entry.get("kind") == "feature" and entry.get("named_universe") == universe:
                out[entry["feature"]] = entry["sha256"]
        return out

    def universe(self, universe="core"):
        return np.ascontiguousarray(self.data["masks"][universe], dtype=np.float64)

    def copy_features(self, dest, universe="core"):
        """A private copy of a universe's feature directory, for tests that alter files."""
        shutil.copytree(self.feature_dir(universe), dest)
        return dest


@pytest.fixture(scope="session")
def era(tmp_path_factory):
    return Era(eragen.generate(tmp_path_factory.mktemp("era"), profile="tiny", seed=SEED))


@pytest.fixture(scope="session")
def store(era):
    """The operators the tests use, from their built kernel modules."""
    from brindlecap.opshelf import FunctionEntry, FunctionStore

    s = FunctionStore(N_alloc=era.N)
    kernels = "brindlecap.functions.rotations."
    data = [{"name": "data_0", "type": "data"}]
    for name, module, schema, stateful in [
        (RANK, "_kernels_36", data, False),
        (MEAN, "_kernels_09", data + [{"name": "window", "type": "int"}], True),
        (ADD, "_kernels_44", data + [{"name": "data_1", "type": "data"}], False),
        (SCALE, "_kernels_29", data + [{"name": "scalar", "type": "float", "default": 0.0}], False),
    ]:
        s.add(FunctionEntry(name=name, function_type="rotation", module_path=kernels + module,
                            class_name=name, param_schema=schema, stateful=stateful))
    return s


@pytest.fixture
def manifest(era):
    return Manifest(era.digests())


@pytest.fixture
def port(era):
    return Port(era.hash_key)


def plan_with(t_batch, T, N, expression_type=None):
    from brindlecap.simulator_engine._types import ExpressionType
    from brindlecap.simulator_engine.lotrunner import SearchPlan

    return SearchPlan(n_workers=1, t_batch=t_batch, num_batches=-(-T // t_batch) if t_batch else 0,
                      full_batch_bytes=0, tier_level=0,
                      expression_type=expression_type or ExpressionType.SIGNAL, T=T, P=2, N_alloc=N)
