"""What a search logs of a template that fails again and again: real child
processes onboard against the loopback platform, search with such a template
on two workers, stop, and print the search's counts; their stderr is the log
a user reads. Each kind of failure (its type and its text) shows its
traceback once; the failures after it are counted in one line, said at the
latest when the search stops, so that the counts in the log add up to the
search's own count of failed runs."""

import json
import os
import re
import subprocess
import sys
import textwrap

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
if ROOT not in sys.path:
    sys.path.insert(0, ROOT)

from tests.platform.conftest import era_root, platform  # noqa: E402,F401

DRIVER = textwrap.dedent("""
    import itertools, json, sys, time
    url, data_dir, name = sys.argv[1:4]
    import brindlecap.joinflow as joinflow
    from devtools.platform.testing import DEFAULT_INVITE_CODE
    joinflow.configure(server_url=url, data_dir=data_dir)
    joinflow.register(invite_code=DEFAULT_INVITE_CODE, bootstrap_runtime=True)
    from brindlecap.search_templates import _legacy

    runs = itertools.count()

    def same(ctx):
        raise ValueError("boom")
        yield

    def alternating(ctx):
        if next(runs) % 2:
            raise KeyError("odd")
        raise ValueError("even")
        yield

    def changing(ctx):
        n = next(runs)
        raise ValueError(f"run {n}" if n < 5 else "settled")
        yield

    def forbidden(ctx):
        open("/etc/hostname")
        yield

    handle = _legacy.search({"same": same, "alternating": alternating, "changing": changing,
                             "forbidden": forbidden}[name], n_jobs=2)
    deadline = time.monotonic() + 90
    while handle.status().crash_count < 30 and time.monotonic() < deadline:
        time.sleep(0.1)
    handle.stop()
    status = handle.status()
    print(json.dumps({"crash_count": status.crash_count, "errors": status.errors}), flush=True)
""")

TRACEBACK = "Traceback (most recent call last)"
SANDBOX = "Template sandbox violation in worker"
AGAIN = re.compile(r"^Search template '(\w+)' raised (\w+) again, (\d+) times?: (.*)$", re.M)

# (template, failures logged in full as (type, text), whether in full means
# with a traceback)
CASES = [
    ("same", [("ValueError", "boom")], True),
    ("alternating", [("ValueError", "even"), ("KeyError", "'odd'")], True),
    # A changing text is a failure of another kind each time.
    ("changing", [("ValueError", f"run {n}") for n in range(5)] + [("ValueError", "settled")],
     True),
    ("forbidden", [("TemplateSandboxViolation", "forbidden filesystem access from search template")],
     False),
]


@pytest.mark.slow
def test_a_template_failing_again_and_again_logs_each_kind_once_and_then_counts(platform,
                                                                               tmp_path):
    env = {k: v for k, v in os.environ.items() if k != "BRINDLECAP_DB_URL"}
    env["PYTHONPATH"] = ROOT + os.pathsep + env.get("PYTHONPATH", "")
    procs = []
    for name, _, _ in CASES:
        folder = tmp_path / name
        folder.mkdir()
        procs.append(subprocess.Popen(
            [sys.executable, "-c", DRIVER, platform.url, str(folder / "data"), name],
            cwd=folder, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True))
    for proc, (name, kinds, traced) in zip(procs, CASES):
        try:
            out, err = proc.communicate(timeout=240)
        except subprocess.TimeoutExpired:
            proc.kill()
            out, err = proc.communicate()
        assert proc.returncode == 0, (name, err[-3000:])
        crashes = json.loads(out.splitlines()[-1])["crash_count"]
        assert crashes >= 30, (name, out, err[-3000:])
        full = err.count(TRACEBACK) if traced else err.count(SANDBOX)
        assert full == len(kinds), (name, full, err[-5000:])
        if not traced:
            assert TRACEBACK not in err, (name, err[-3000:])
        for kind, text in kinds:
            if traced:
                assert f"\n{kind}: {text}\n" in err, (name, kind, err[-3000:])
            else:
                assert f"{SANDBOX} 0: {text}" in err or f"{SANDBOX} 1: {text}" in err, (name, err)
        counted = {}
        for template, kind, times, text in AGAIN.findall(err):
            assert template == name, (name, err[-3000:])
            counted[(kind, text)] = counted.get((kind, text), 0) + int(times)
        # Every failure after the first of its kind is in a count, and only
        # those: the counts and the full ones make up the search's own count.
        assert set(counted) <= set(kinds), (name, counted)
        assert sum(counted.values()) + len(kinds) == crashes, (name, counted, crashes, err[-3000:])
