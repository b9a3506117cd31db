import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]


@pytest.fixture
def dep():
    from brindlecap import deployment

    return deployment


@pytest.fixture
def scratch_tmp(tmp_path, monkeypatch):
    """Temporary directories that the tool makes land under tmp_path, and
    those of the processes it (or the test) starts."""
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    return tmp_path


@pytest.fixture
def clean_toolchain_env(monkeypatch):
    for name in list(os.environ):
        if name.startswith("BRINDLECAP_ERA_BINARY_"):
            monkeypatch.delenv(name)


# Run in a process of its own: the build holds some 150 MB that the worker
# would keep for the rest of the run.
_BUILD = """
import json
from brindlecap import deployment
paths = deployment.build_wheel("0.2.18", [deployment._host_era_binary_platform()])
print(json.dumps([[str(p) for p in paths], [str(p) for p in deployment._LAST_BUILT_WHEELS]]))
"""


@pytest.fixture(scope="session")
def built_release(tmp_path_factory):
    """One real release build of this checkout for the host platform, shared by the tests."""
    from brindlecap import deployment

    host = deployment._host_era_binary_platform()
    if host != "manylinux_2_17_x86_64":
        pytest.skip("release builds are exercised on Linux x86-64 hosts")
    root = tmp_path_factory.mktemp("release")
    # The build's own temporary folders, and those of the processes it starts.
    env = dict(os.environ, TMPDIR=str(root))
    done = subprocess.run([sys.executable, "-c", _BUILD], cwd=REPO, env=env, capture_output=True, text=True)
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-6000:]
    paths, recorded = json.loads(done.stdout.splitlines()[-1])
    return [Path(p) for p in paths], [Path(p) for p in recorded]
