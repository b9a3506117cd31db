"""A search whose engine registry lacks the era's PnL engine: the backtest
cannot run for any candidate, so the search fails with its own error, and no
candidate is recorded as rejected for it. A real child process onboards
against the loopback platform and searches with two workers."""

import os
import subprocess
import sys
import textwrap

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
if ROOT not in sys.path:
    sys.path.insert(0, ROOT)

from tests.platform.conftest import era_root, platform  # noqa: E402,F401
from wait_support import DEADLINE  # noqa: E402

DRIVER = textwrap.dedent("""
    import faulthandler, json, sys, time
    # Should the child ever hang, its threads' stacks end up in the failure.
    faulthandler.dump_traceback_later(170, exit=True)
    url, data_dir = sys.argv[1:3]
    import brindlecap.joinflow as joinflow
    from devtools import demo
    from devtools.platform.testing import DEFAULT_INVITE_CODE
    joinflow.configure(server_url=url, data_dir=data_dir)
    joinflow.register(invite_code=DEFAULT_INVITE_CODE, bootstrap_runtime=True)
    import brindlecap.search_templates as package
    from brindlecap.search_templates import _legacy
    from brindlecap.simulator_engine._engine_support import ensure_builtin_engines
    from brindlecap.simulator_engine.pnl_engines.registry import PNL_ENGINE_REGISTRY

    ensure_builtin_engines()
    dict.pop(PNL_ENGINE_REGISTRY, "liquidity_weighted_pnl_gross")

    def template(ctx):
        yield demo.rank(demo.feature("alpha_a"))

    handle = _legacy.search(template, n_jobs=2)
    deadline = time.monotonic() + 600
    while time.monotonic() < deadline:
        try:
            handle.status()
        except _legacy.SearchError as err:
            print(json.dumps({"code": err.error_code, "errors": list(err.status.errors),
                              "rows": package._library_runtime.search_tracker.get_evaluation_count()}))
            break
        time.sleep(0.1)
    handle.stop()
""")


def test_an_engine_missing_from_the_registry_fails_the_search_and_rejects_nothing(platform,
                                                                                 tmp_path):
    import json

    env = {k: v for k, v in os.environ.items() if k != "BRINDLECAP_DB_URL"}
    env["PYTHONPATH"] = ROOT + os.pathsep + env.get("PYTHONPATH", "")
    done = subprocess.run([sys.executable, "-c", DRIVER, platform.url, str(tmp_path / "data")],
                          cwd=tmp_path, env=env, capture_output=True, text=True, timeout=DEADLINE)
    assert done.returncode == 0, done.stderr[-3000:]
    outcome = json.loads(done.stdout.strip().splitlines()[-1])
    assert outcome["code"] == "BACKGROUND_TASK_FAILED"
    assert any("backtest engines unavailable: Unknown PnL engine 'liquidity_weighted_pnl_gross'"
               in e for e in outcome["errors"]), outcome["errors"]
    assert outcome["rows"] == 0
