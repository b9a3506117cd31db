"""What a test run leaves in the temporary folder, under the suite's own
pytest settings."""

import os
import subprocess
import sys
import textwrap
from pathlib import Path
from wait_support import DEADLINE  # noqa: E402

REPO = Path(__file__).resolve().parents[2]

TESTS = textwrap.dedent("""\
    import pytest

    @pytest.fixture(scope="module")
    def shared(tmp_path_factory):
        path = tmp_path_factory.mktemp("shared")
        (path / "era").write_bytes(b"x" * 1000)
        return path

    def test_passes(tmp_path, shared):
        (tmp_path / "passed.txt").write_text("a passing test's file")

    def test_fails(tmp_path, shared):
        (tmp_path / "failed.txt").write_text("a failing test's file")
        assert {fail}
""")


def run_tests(tmp_path, fail):
    tests = tmp_path / "suite" / "test_leftovers.py"
    tests.parent.mkdir(exist_ok=True)
    tests.write_text(TESTS.format(fail="False" if fail else "True"))
    temp = tmp_path / "tmp"
    temp.mkdir(exist_ok=True)
    env = {k: v for k, v in os.environ.items() if not k.startswith(("PYTEST", "TMP"))}
    env["TMPDIR"] = str(temp)
    done = subprocess.run([sys.executable, "-m", "pytest", "-c", str(REPO / "pyproject.toml"),
                           "--rootdir", str(tests.parent), "-p", "no:cacheprovider", "-p",
                           "no:xdist", "-q", str(tests)],
                          cwd=tests.parent, env=env, capture_output=True, text=True, timeout=DEADLINE)
    assert done.returncode == (1 if fail else 0), done.stdout + done.stderr
    return sorted(p.name for p in temp.rglob("*") if p.is_file())


def test_a_run_keeps_the_temporary_folders_of_failed_tests_only(tmp_path):
    # A run that passes leaves no files behind; one with a failure keeps the
    # failed test's folder and the folders its tests shared, not the
    # passing tests' own.
    assert run_tests(tmp_path, fail=False) == []
    assert run_tests(tmp_path, fail=True) == ["era", "failed.txt"]
