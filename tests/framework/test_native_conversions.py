"""Caller and platform values that do not fit a native conversion.

An integer past 64 bits and a text holding a lone surrogate (which
`json.loads` accepts) reach native code from synced files, state files and
the platform's answers. Each raises an error naming the field, or is read as
the function reads any other unusable value; none ends as a bare C++ error.
"""

import json
import os
import sys
import types

import pytest

import brindlecap._runtime as rt
import brindlecap.background as background
from brindlecap import epochspec as es
from brindlecap import opshelf
from brindlecap.data_platform.reference_mapping import entityform as ef
from brindlecap.errors import SdkRuntimeNotReadyError
from brindlecap.simulator_engine._types import ExpressionType

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "search"))
from entry_support import load_legacy  # noqa: E402

L = load_legacy()

HUGE = 2**70
LONE = "\ud800"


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
], ids=["local_path", "signal_id", "config_depth", "param_schema_arity", "catalog_arity"])
def test_unfit_values_raise_errors_naming_the_field(tmp_path, call, error, message):
    with pytest.raises(error, match=message):
        call(str(tmp_path))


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
