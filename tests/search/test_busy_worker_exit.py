"""A search whose workers never leave their template: a template that loops
without yielding, and one that also swallows every exception raised in it.
Real child processes onboard against the loopback platform and start such a
search with two workers; each then stops it (or not) and exits with a code
of its own. `status().running` must say whether a worker still runs, and the
process must end with its own exit code, never a crash of a worker torn down
at interpreter exit, and the interruption must not be put down to the
template."""

import os
import subprocess
import sys
import textwrap

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
if ROOT not in sys.path:
    sys.path.insert(0, ROOT)

from tests.platform.conftest import era_root, platform  # noqa: E402,F401

DRIVER = textwrap.dedent("""
    import json, sys, time
    url, data_dir, template_name, stop, code = sys.argv[1:6]
    import brindlecap.joinflow as joinflow
    from devtools.platform.testing import DEFAULT_INVITE_CODE
    joinflow.configure(server_url=url, data_dir=data_dir)
    joinflow.register(invite_code=DEFAULT_INVITE_CODE, bootstrap_runtime=True)
    from brindlecap.search_templates import _legacy

    def loops(ctx):
        while True:
            pass
        yield None

    def stubborn(ctx):
        while True:
            try:
                while True:
                    pass
            except BaseException:
                pass
        yield None

    handle = _legacy.search({"loops": loops, "stubborn": stubborn}[template_name], n_jobs=2)
    time.sleep(0.5)
    if stop == "stop":
        handle.stop()
    alive = sum(t.is_alive() for t in handle._worker_threads)
    status = handle.status()
    print("status", status.running, alive, flush=True)
    print("errors", json.dumps(status.errors), flush=True)
    sys.exit(int(code))
""")


# (template, stop() called, exit code, what status().running says after it,
# workers still alive then)
CASES = [
    ("loops", "stop", 0, False, 0),  # interrupted: the workers end
    ("loops", "stop", 3, False, 0),
    ("stubborn", "stop", 0, True, 2),  # the workers outlive stop(): still running
    ("stubborn", "stop", 5, True, 2),
    ("loops", "no-stop", 4, True, 2),  # stopped only at exit
    ("stubborn", "no-stop", 0, True, 2),
]


@pytest.mark.slow
def test_busy_workers_are_reported_running_and_the_process_exits_with_its_own_code(platform,
                                                                                   tmp_path):
    env = {k: v for k, v in os.environ.items() if k != "BRINDLECAP_DB_URL"}
    env["PYTHONPATH"] = ROOT + os.pathsep + env.get("PYTHONPATH", "")
    procs = []
    for i, (template, stop, code, _, _) in enumerate(CASES):
        folder = tmp_path / f"case{i}"
        folder.mkdir()
        procs.append(subprocess.Popen(
            [sys.executable, "-c", DRIVER, platform.url, str(folder / "data"), template, stop,
             str(code)], cwd=folder, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            text=True))
    for proc, (template, stop, code, running, alive) in zip(procs, CASES):
        try:
            out, err = proc.communicate(timeout=180)
        except subprocess.TimeoutExpired:
            proc.kill()
            out, err = proc.communicate()
        case = (template, stop, code)
        assert proc.returncode == code, (case, proc.returncode, err[-3000:])
        lines = out.splitlines()
        assert lines[0].split() == ["status", str(running), str(alive)], (case, out, err[-3000:])
        # The interruption is the search's own: nothing is the template's fault,
        # in the errors or in the log.
        assert lines[1] == "errors []", (case, out)
        assert "Search template" not in err and "sys.exit" not in err, (case, err[-3000:])
        # Nothing left behind for the interpreter's teardown to complain of.
        assert "leaked" not in err and "Fatal Python error" not in err, (case, err[-3000:])
