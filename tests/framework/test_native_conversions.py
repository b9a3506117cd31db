"""Caller and platform values that do not fit a native conversion.

An integer past 64 bits and a text holding a lone surrogate (which
`json.loads` accepts) reach native code from synced files, state files and
the platform's answers. Each raises an error naming the field, or is read as
the function reads any other unusable value; none ends as a bare C++ error.
"""

import http.server
import json
import os
import subprocess
import sys
import threading
import types

import numpy as np
import pytest

import brindlecap._runtime as rt
import brindlecap.background as background
from brindlecap import _fieldmeter as fm
from brindlecap import deployment, joinflow
from brindlecap import epochspec as es
from brindlecap import opshelf
from brindlecap.functions import sievetrial
from brindlecap.functions._typed_shapes import StageData
from brindlecap.functions.rotations import _kernels_09, _kernels_15, _kernels_17
from brindlecap.functions.shared_utils import _depthbin
from brindlecap.simulator_engine import _combine, dagaudit
from brindlecap.data_platform.reference_mapping import entityform as ef
from brindlecap.errors import SdkRuntimeNotReadyError
from brindlecap.simulator_engine._types import ExpressionType

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "search"))
from entry_support import load_legacy  # noqa: E402
from wait_support import DEADLINE  # noqa: E402

L = load_legacy()

HUGE = 2**70
LONE = "\ud800"


def lookback_of(window, *outer):
    """The lookback of a rotation of window `window`, inside rotations of the
    `outer` windows."""
    entry = types.SimpleNamespace(function_type="rotation", stateful=True, param_schema=[])
    registry = types.SimpleNamespace(has=lambda name: True, get_entry=lambda name: entry)
    era = types.SimpleNamespace(max_depth=6, max_node_count=12, buffer_duration_minutes=150)
    validator = dagaudit.SimulatorGraphValidator(registry, {"close"}, {"agg"},
                                                 dagaudit.ValidatorConfig(era, {}, ["gross_returns"]))
    graph = {"type": "feature", "node": "close"}
    for w in (window, *outer):
        graph = {"type": "rotation", "node": "op", "children": [graph, {"type": "int", "node": w}]}
    return validator._compute_lookback(graph)


@pytest.mark.parametrize("call, error, message", [
    (lambda d: rt._runtime_local_path(d, LONE + "a/b"), ValueError,
     r"^manifest file path is not valid text: '\\ud800a'$"),
    (lambda d: rt._validate_runtime_signal_id(LONE), ValueError,
     r"^signal id is not valid text: '\\ud800'$"),
    (lambda d: L._random_weighted_plain_config_value(1, HUGE), ValueError,
     r"^depth is out of range: 1180591620717411303424$"),
    (lambda d: rt._build_runtime_param_schema([], function_type="rotation", arity=HUGE),
     SdkRuntimeNotReadyError,
     r"^runtime function arity 1180591620717411303424 must be an integer from 0 to 64$"),
    (lambda d: opshelf._catalog_param_schema([], function_type="rotation", arity=HUGE), ValueError,
     r"^arity is out of range: 1180591620717411303424$"),
    (lambda d: _kernels_17._pair_correlation([], 0, 0), ValueError,
     r"^window must be a two-dimensional array, got 1 dimensions$"),
    (lambda d: _kernels_15._resize_state_array(LONE, 3, 0.0, np.float64), TypeError,
     r"^old must be an array with at least one axis, got str$"),
    (lambda d: _depthbin.make_bucket_target_gross(0.5, HUGE, 0.5, tail_shape="equal"), ValueError,
     r"^bucket_count is out of range: 1180591620717411303424$"),
    (lambda d: fm.TelemetryRuntime(component="c", lanes=HUGE), ValueError,
     r"^lanes is out of range: 1180591620717411303424$"),
    (lambda d: joinflow._prune_runtime_extension_copies("m", os.path.join(d, "m.so"), max_copies="2"),
     TypeError, r"^max_copies must be an integer, got str$"),
    (lambda d: _combine._factor_loadings_features({"k_plus_one": HUGE}, types.SimpleNamespace(
        factor_epoch=None, epoch="strategy_is", stage_data=StageData({}), factor_model=None,
        factor_model_version_id=3)), ValueError, r"^k_plus_one is out of range: 1180591620717411303424$"),
    (lambda d: _kernels_09.longitudinal_accumulators_a5b1f0(3, 2).resize(HUGE), ValueError,
     r"^new_N_alloc is out of range: 1180591620717411303424$"),
    (lambda d: deployment._validate_semver("1." + LONE + ".3"), ValueError,
     r"^Invalid version: 1\.\ud800\.3\. Must be MAJOR\.MINOR\.PATCH$"),
    (lambda d: rt._wrap_synced_vault(types.SimpleNamespace(initialize=print), manifest={},
                                     epochspec=None).initialize(**{LONE: 1}), TypeError,
     r"^initialize\(\) got an unexpected keyword argument '\\ud800'$"),
    (lambda d: L._normalize_portfolio_returns_pnl_matrix([0.1] * 8, {"T": 2**40 + 8, "epoch_start_row": 2**40}),
     ValueError, r"^era epoch_start_row 1099511627776 is more rows than an era holds \(at most 16777216\)$"),
    (lambda d: lookback_of(1.5), TypeError, r"^window must be an integer, got float$"),
    (lambda d: lookback_of(HUGE), ValueError, r"^window is out of range: 1180591620717411303424$"),
], ids=["local_path", "signal_id", "config_depth", "param_schema_arity", "catalog_arity", "pair_window",
        "resize_old", "bucket_count", "lanes", "max_copies", "k_plus_one", "new_N_alloc", "semver_field",
        "vault_keyword", "era_padding", "lookback_float", "lookback_huge"])
def test_unfit_values_raise_errors_naming_the_field(tmp_path, call, error, message):
    with pytest.raises(error, match=message):
        call(str(tmp_path))


def test_a_lone_surrogate_in_a_vault_error_leaves_the_vault_error_as_it_is():
    assert rt._strongboxstartialize_rejected_market_id_arg(LONE) is False
    assert rt._strongboxstartialize_rejected_market_id_arg(TypeError(
        "initialize() takes 3 positional arguments but 4 were given " + LONE)) is True
    own = TypeError("vault refused " + LONE)

    def initialize(*args):
        raise own

    with pytest.raises(TypeError) as caught:
        rt._call_strongboxstartialize(initialize, b"b", b"s", market_id=4, era_number=7)
    assert caught.value is own


def test_host_names_holding_a_lone_surrogate_are_read_in_their_own_text(monkeypatch):
    monkeypatch.setattr(background, "platform", types.SimpleNamespace(
        system=lambda: "Plan" + LONE, machine=lambda: "x86_64"))
    assert background._detect_platform() == "plan" + LONE + "_x86_64"


def test_a_previous_pid_holding_a_lone_surrogate_still_archives_the_log(tmp_path):
    paths = background._paths(str(tmp_path))
    paths["worker_log_path"].parent.mkdir(parents=True, exist_ok=True)
    paths["worker_log_path"].write_text("last run\n")
    background._rotate_worker_log_for_fresh_start(paths, LONE)
    (archived,) = paths["worker_log_path"].parent.glob("worker-pid*.log")
    assert archived.name.startswith("worker-pid\\ud800-") and archived.read_text() == "last run\n"


def ranked(op, params):
    """The ids the reference rank filter `op` keeps of three ranked values."""
    prepared = types.SimpleNamespace(values=[("a", 1.0), ("b", 2.0), ("c", 3.0)])
    return sievetrial._get_reference_operator(op)(prepared, params)


@pytest.mark.parametrize("call, expected", [
    (lambda: background._probe_process(HUGE), "stale"),
    (lambda: background._probe_process(2**31), "stale"),
    (lambda: background._progress_int(HUGE), 0),
    (lambda: background._progress_int(str(HUGE)), 0),
    (lambda: background._safe_relative_path(LONE + "/x"), "path"),
    (lambda: background._safe_relative_path(LONE + "/../x"), None),
    (lambda: rt._build_function_registry(json.loads(
        '{"rotations": [{"name": "op\\ud800", "function_type": "rotation", "arity": 1}]}')).has("op" + LONE),
     True),
    (lambda: getattr(rt._StatsView(types.SimpleNamespace(**{LONE: 5})), LONE), 5),
    (lambda: rt.RuntimeEvaluationAdapter.coerce_expression_type(
        types.SimpleNamespace(expression_type_cls=ExpressionType), LONE), LONE),
    (lambda: rt.RuntimeEvaluationAdapter.string_expression_type(object(), LONE), LONE),
    (lambda: background._base_status(background._paths("/nonexistent"), running=True, existing={
        "data_download_progress": {"phase": LONE}})["data_download_progress"]["phase"], LONE),
    (lambda: rt._looks_like_public_function_token("latitudinal_rank" + LONE + "_688068"), False),
    (lambda: rt._sdk_local_transform_batch_helper(LONE), None),
    (lambda: rt._manifest_universe_mask_has_returns_filter_metadata({LONE: 1}), False),
    (lambda: rt._manifest_universe_mask_has_returns_filter_metadata({"returns_filter_" + LONE + "_id": 1}),
     True),
    (lambda: lookback_of(2**62), 2**62),
    (lambda: lookback_of(2**62, 2**62), 2**63 - 1),
    (lambda: sorted(ranked("top_n", {"n": HUGE})), ["a", "b", "c"]),
    (lambda: sorted(ranked("top_pct", {"pct": 1e300})), ["a", "b", "c"]),
    (lambda: sorted(ranked("top_pct", {"pct": 0.1})), ["c"]),
])
def test_unfit_values_read_as_any_other_unusable_value(call, expected):
    got = call()
    if expected == "path":
        assert str(got) == LONE + "/x"
    else:
        assert got == expected


@pytest.mark.parametrize("call, error, message", [
    (lambda: ef._normalize_option_type(LONE), ValueError, r"^option_type must be call/put, got '\\ud800'$"),
    (lambda: ef._normalize_exercise_style("Am" + LONE), ValueError,
     r"^exercise_style must be european/american, got 'Am\\ud800'$"),
    (lambda: background._process_cmdline(LONE), TypeError, r"^pid must be an integer, got str$"),
    (lambda: rt._runtime_normalized_sha256("sha256:" + LONE), ValueError,
     r"^expected_sha256 must be a 64-character SHA-256 hex digest$"),
], ids=["option_type", "exercise_style", "cmdline_pid", "sha256"])
def test_unfit_text_gets_the_fields_own_error(call, error, message):
    with pytest.raises(error, match=message):
        call()


def test_status_survives_a_pid_file_past_64_bits(tmp_path):
    paths = background._paths(str(tmp_path))
    paths["pid_file"].write_text(str(HUGE))
    snap = background.status(str(tmp_path))
    assert snap["running"] is False
    assert snap["process_health"]["state"] in ("stale", "not_running")


@pytest.mark.parametrize("call", [
    lambda: es._validate_pool_name("signal_pools[0]", 5),
    lambda: es._validate_required_pool_gate_fields("signal_pools[0]", [1], ["sharpe_min"]),
], ids=["pool_name", "pool_gates"])
def test_a_pool_entry_that_is_no_dict_is_refused_before_it_is_read(call):
    with pytest.raises(TypeError, match=r"^expected a dict, got (int|list)$"):
        call()


def test_a_data_directory_with_undecodable_bytes_is_read_as_any_other(tmp_path):
    # A directory name read from the file system keeps bytes that are not
    # UTF-8 as escapes; the file inside it is read by those bytes.
    blob = bytes(range(60))
    results = []
    for name in (b"plain", b"d\xff"):
        folder = os.path.join(os.fsencode(tmp_path), name)
        os.mkdir(folder)
        with open(os.path.join(folder, b"shuffle_seed.enc"), "wb") as fh:
            fh.write(blob)
        try:
            results.append(("value", rt._load_runtime_shuffle_blob(os.fsdecode(folder))))
        except Exception as exc:  # the blob's own verdict, the same for both folders
            results.append((type(exc), str(exc)))
    assert results[0] == results[1]


def test_the_urlopen_guard_passes_calls_on_before_the_sandbox_is_installed(tmp_path):
    # A fresh process: the guard is called before anything installed the
    # sandbox's hooks (and saved the function it guards).
    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Length", "2")
            self.end_headers()
            self.wfile.write(b"ok")

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        code = (
            "import sys; sys.path.insert(0, sys.argv[1])\n"
            "from entry_support import load_legacy\n"
            "L = load_legacy()\n"
            "print(L._sandboxed_urllib_urlopen(sys.argv[2], timeout=10).read().decode())\n"
            "try:\n"
            "    L._sandboxed_urllib_urlopen(sys.argv[2], timeout=2**70)\n"
            "except OverflowError:\n"
            "    print('overflow')\n")
        url = f"http://127.0.0.1:{server.server_address[1]}/"
        done = subprocess.run([sys.executable, "-c", code, os.path.join(os.path.dirname(__file__), "..", "search"),
                               url], capture_output=True, text=True, timeout=DEADLINE, cwd=tmp_path,
                              env=dict(os.environ, HOME=str(tmp_path)))
    finally:
        server.shutdown()
        server.server_close()
    assert (done.returncode, done.stdout.split()) == (0, ["ok", "overflow"]), done.stderr
