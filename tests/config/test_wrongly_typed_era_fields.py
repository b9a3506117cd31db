"""Era fields of a wrong type, as the platform's /eras answer publishes
them: an agent onboarding against the loopback platform is told which field
is wrong, and the typed era record names it too."""

import contextlib
import copy
import json
import os
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
if ROOT not in sys.path:
    sys.path.insert(0, ROOT)

from tests.platform.conftest import era_root, platform  # noqa: E402,F401

from devtools.platform.testing import DEFAULT_INVITE_CODE  # noqa: E402

# Values the search's era record cannot convert (falsy list and rule fields
# are simply empty, so they are not among them).
WRONG = [("universe_rules", "x"), ("universe_rules", 5), ("transform_pipeline", True),
         ("transform_pipeline", 5)]
for _field in ("buffer_duration_minutes", "max_depth", "max_node_count", "market_id",
               "max_expression_generation_seconds"):
    WRONG += [(_field, []), (_field, {}), (_field, "x")]
WRONG += [("max_expression_generation_seconds", 10 ** 400)]


@contextlib.contextmanager
def agent_settings():
    """The onboarding module's settings and the process-wide runtime, put back afterwards."""
    import brindlecap._runtime as rt
    import brindlecap.auth as auth
    import brindlecap.joinflow as jf
    import brindlecap.search_templates as package

    saved = (copy.deepcopy(jf._config), jf._auth_manager, auth._active_auth_manager,
             rt._runtime, getattr(package, "_library_runtime", None))
    try:
        yield jf
    finally:
        runtime = rt.get_runtime()
        if runtime is not None and runtime is not saved[3]:
            with contextlib.suppress(Exception):
                runtime.search_tracker.close()
        jf._config.clear()
        jf._config.update(saved[0])
        jf._auth_manager = saved[1]
        auth._set_active_auth_manager(saved[2])
        rt._runtime = saved[3]
        package._library_runtime = saved[4]


@pytest.mark.parametrize("field, value", WRONG, ids=[f"{f}={v!r}"[:40] for f, v in WRONG])
def test_onboarding_names_the_era_field_of_a_wrong_type(platform, tmp_path, monkeypatch, field,
                                                        value):
    monkeypatch.delenv("BRINDLECAP_DB_URL", raising=False)
    monkeypatch.delenv("BRINDLECAP_INVITE_CODE", raising=False)
    monkeypatch.chdir(tmp_path)
    with platform.state.lock:
        era = max(platform.state.views)
        platform.state.views[era][field] = value
    with agent_settings() as jf:
        jf.configure(server_url=platform.url, data_dir=str(tmp_path / "agent"))
        with pytest.raises(RuntimeError) as info:
            jf.register(invite_code=DEFAULT_INVITE_CODE, bootstrap_runtime=True)
    # The conversion's own error, as the host raised it, with a note naming
    # the field.
    cause = info.value.__cause__
    assert type(cause) in (TypeError, ValueError, OverflowError)
    assert cause.__notes__ == [f"era config field: {field}"]
    assert str(info.value) == ("Brindlecap registration authenticated, but runtime data bootstrap "
                               f"failed: {type(cause).__name__}: {cause}")


@pytest.mark.parametrize("value", [5, True])
def test_the_typed_era_record_names_a_transform_pipeline_that_is_no_list(era_root, value):
    import brindlecap._runtime as rt

    record = json.loads((era_root / "server" / "eras" / "7.json").read_text())
    record["transform_pipeline"] = value
    with pytest.raises(TypeError) as info:
        rt.sdk_epochspec_from_dict(record)
    assert str(info.value) == ("EraConfig transform_pipeline must be a list of stages; got "
                               + type(value).__name__)
