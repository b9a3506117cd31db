import os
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


@pytest.fixture(scope="session")
def built_release(tmp_path_factory):
    """One real release build of this checkout for the host platform, shared by the tests."""
    from brindlecap import deployment

    host = deployment._host_era_binary_platform()
    if host != "manylinux_2_17_x86_64":
        pytest.skip("release builds are exercised on Linux x86-64 hosts")
    root = tmp_path_factory.mktemp("release")
    saved_cwd, saved_tempdir = os.getcwd(), tempfile.tempdir
    saved_tmpdir_variable = os.environ.get("TMPDIR")
    saved_record = deployment._LAST_BUILT_WHEELS
    os.chdir(REPO)
    # The build's own temporary folders, and those of the processes it starts.
    tempfile.tempdir = os.environ["TMPDIR"] = str(root)
    try:
        paths = deployment.build_wheel("0.2.18", [host])
        recorded = list(deployment._LAST_BUILT_WHEELS)
    finally:
        os.chdir(saved_cwd)
        tempfile.tempdir = saved_tempdir
        if saved_tmpdir_variable is None:
            os.environ.pop("TMPDIR", None)
        else:
            os.environ["TMPDIR"] = saved_tmpdir_variable
        deployment._LAST_BUILT_WHEELS = saved_record
    return paths, recorded
