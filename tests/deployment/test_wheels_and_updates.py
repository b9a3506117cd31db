import base64
import hashlib
import logging
import os
import subprocess
import sys
import tempfile
import zipfile
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]


def test_version_and_allowlist_checks_come_first(dep, scratch_tmp, monkeypatch):
    with pytest.raises(ValueError, match="^Invalid version: 1.2. "):
        dep.build_wheel("1.2", ["x"])
    monkeypatch.setattr(dep, "WHEEL_ALLOWLIST", [])
    with pytest.raises(dep.BuildError, match="^WHEEL_ALLOWLIST is empty \u2014 no modules to build$"):
        dep.build_wheel("1.2.3", [])
    assert list(scratch_tmp.iterdir()) == []


@pytest.mark.parametrize("foreign_only", [False, True])
def test_foreign_platform_wheels_are_refused_before_anything_is_built(dep, scratch_tmp, monkeypatch,
                                                                      foreign_only):
    host = dep._host_era_binary_platform()
    platforms = ["win_amd64"] if foreign_only else [host, "win_amd64"]
    steps = []
    for name in ("_package_root", "_build_wheel_package", "_run_release_tests"):
        monkeypatch.setattr(dep, name, lambda *a, _name=name, **k: steps.append(_name))
    monkeypatch.setattr(dep, "_LAST_BUILT_WHEELS", ["previous.whl"])
    monkeypatch.chdir(scratch_tmp)
    with pytest.raises(dep.BuildError) as info:
        dep.build_wheel("1.2.3", platforms)
    assert str(info.value) == (
        f"Cannot build a wheel for platform 'win_amd64' on this host (host platform {host!r}); "
        "refusing to label host build output as a different platform.")
    # Nothing was packed, tested or recorded, and no file or folder was made.
    assert steps == [] and dep._LAST_BUILT_WHEELS == ["previous.whl"]
    assert list(scratch_tmp.iterdir()) == []


@pytest.mark.parametrize("code, message", [(5, "Release smoke test collected no tests"),
                                           (1, "Release tests failed with return code 1")])
def test_release_smoke_failures_fail_the_build(dep, monkeypatch, code, message):
    calls = []

    def fake_run(argv, *a, **k):
        calls.append(argv)
        return subprocess.CompletedProcess(argv, code)

    monkeypatch.setattr(subprocess, "run", fake_run)
    with pytest.raises(dep.BuildError, match=f"^{message}$"):
        dep._run_release_tests()
    assert calls == [[sys.executable, "-m", "pytest", "-q", "tests/deployment/test_release_smoke.py", "--maxfail=1"]]


def test_step_failures_become_build_errors_and_keep_the_record(dep, scratch_tmp, monkeypatch):
    host = dep._host_era_binary_platform()
    monkeypatch.setattr(dep, "_LAST_BUILT_WHEELS", ["previous.whl"])

    def broken():
        raise FileNotFoundError(2, "No such file or directory", "site-packages")

    monkeypatch.setattr(dep, "_package_root", broken)
    with pytest.raises(dep.BuildError) as info:
        dep.build_wheel("1.2.3", [host])
    assert str(info.value) == "[Errno 2] No such file or directory: 'site-packages'"
    assert isinstance(info.value.__context__, FileNotFoundError)
    assert dep._LAST_BUILT_WHEELS == ["previous.whl"]

    monkeypatch.setattr(dep, "_package_root", lambda: scratch_tmp)
    with pytest.raises(dep.BuildError, match="^Required allowlisted module missing from the compiled package: brindlecap$"):
        dep.build_wheel("1.2.3", [host])
    assert list(scratch_tmp.iterdir()) == [] and dep._LAST_BUILT_WHEELS == ["previous.whl"]


def read_wheel(path):
    with zipfile.ZipFile(path) as z:
        return {n: z.read(n) for n in z.namelist()}, [i.compress_type for i in z.infolist()]


def wheel_digests(path):
    """Each member's RECORD digest and size, read a megabyte at a time (the
    real wheel's libraries are some hundreds of MB), and its compressions."""
    digests = {}
    with zipfile.ZipFile(path) as z:
        for member in z.infolist():
            sha, size = hashlib.sha256(), 0
            with z.open(member) as f:
                for chunk in iter(lambda: f.read(1 << 20), b""):
                    sha.update(chunk)
                    size += len(chunk)
            digests[member.filename] = (
                "sha256=" + base64.urlsafe_b64encode(sha.digest()).rstrip(b"=").decode(), size)
        return digests, [i.compress_type for i in z.infolist()]


def test_real_wheel_is_complete_and_correctly_labelled(dep, built_release):
    paths, recorded = built_release
    tag = f"cp{sys.version_info[0]}{sys.version_info[1]}"
    (wheel,) = paths
    assert recorded == paths
    assert wheel.name == f"brindlecap-0.2.18-{tag}-{tag}-manylinux_2_17_x86_64.whl"
    assert wheel.parent.name.startswith("brindlecap_wheel_")
    digests, kinds = wheel_digests(wheel)
    assert set(kinds) == {zipfile.ZIP_STORED}
    info = "brindlecap-0.2.18.dist-info/"
    with zipfile.ZipFile(wheel) as z:
        files = {n: z.read(n) for n in (info + "METADATA", info + "WHEEL", info + "RECORD")}
    assert files[info + "METADATA"] == b"Metadata-Version: 2.1\nName: brindlecap\nVersion: 0.2.18\nRequires-Python: >=3.10\n"
    assert files[info + "WHEEL"].decode().splitlines() == [
        "Wheel-Version: 1.0", "Generator: brindlecap.deployment", "Root-Is-Purelib: false",
        f"Tag: {tag}-{tag}-manylinux_2_17_x86_64"]
    assert any(n.startswith("brindlecap/_gridparcel.") and n.endswith(".so") for n in digests)
    assert any(n.startswith("brindlecap/deployment.") for n in digests)
    record = [line.split(",") for line in files[info + "RECORD"].decode().splitlines()]
    assert record[-1] == [info + "RECORD", "", ""]
    assert {r[0] for r in record} == set(digests)
    for name, digest, size in record[:-1]:
        assert (digest, int(size)) == digests[name], name


def test_real_update_is_installed_and_confirmed(dep, built_release, scratch_tmp, monkeypatch):
    paths, _ = built_release
    monkeypatch.setattr(dep, "_LAST_BUILT_WHEELS", list(paths) + list(paths))
    assert dep._cached_wheel_candidates() == list(paths)
    assert dep.check_update("0.2.17") == "0.2.18"
    assert dep.check_update("0.2.18") is None

    result = dep.auto_update("0.2.18")
    assert (result.success, result.new_version, result.warning) == (True, "0.2.18", None)
    (target,) = [p for p in scratch_tmp.iterdir() if p.name.startswith("brindlecap_auto_update_")]
    assert dep._installed_brindlecap_version(target) == "0.2.18"
    probe = ("import brindlecap, numpy as np; from brindlecap import _gridparcel as g; "
             "import tempfile; d = tempfile.mkdtemp(); g.write_matrix(d, 'm', np.eye(2)); "
             "print(brindlecap.__file__); print(g.read_matrix(d, 'm', (2, 2)).trace())")
    env = dict(os.environ, PYTHONPATH=str(target))
    out = subprocess.run([sys.executable, "-c", probe], cwd=scratch_tmp, env=env,
                         capture_output=True, text=True, check=True).stdout.splitlines()
    assert out[0].startswith(str(target)) and out[1] == "2.0"


def fake_wheel(directory, version, tags="cp311-cp311-manylinux_2_17_x86_64"):
    path = Path(directory) / f"brindlecap-{version}-{tags}.whl"
    path.write_bytes(b"")
    return path


def test_candidate_order(dep, tmp_path, monkeypatch):
    monkeypatch.setattr(sys, "platform", "linux")
    tag = f"cp{sys.version_info[0]}{sys.version_info[1]}"
    other = "cp39" if tag != "cp39" else "cp38"
    a = fake_wheel(tmp_path, "0.9.0")
    b = fake_wheel(tmp_path, "0.10.0", f"{other}-{other}-manylinux_2_17_x86_64")
    c = fake_wheel(tmp_path, "0.10.0", f"{tag}-{tag}-win_amd64")
    d = fake_wheel(tmp_path, "0.10.0", f"{tag}-{tag}-manylinux_2_17_x86_64")
    junk = tmp_path / "brindlecap-dev-x.whl"
    junk.write_bytes(b"")
    monkeypatch.setattr(dep, "_LAST_BUILT_WHEELS", [a, str(b), c, d, junk, tmp_path / "gone-1.0.0-x.whl", d])
    assert dep._cached_wheel_candidates() == [d, c, b, a]
    assert dep.check_update("0.9.5") == "0.10.0"
    with pytest.raises(ValueError):
        dep.check_update("1.2")


def test_installed_version_from_a_target(dep, tmp_path):
    for name in ("brindlecap-0.2.9.dist-info", "brindlecap-0.2.10.dist-info", "brindlecap-dev.dist-info"):
        (tmp_path / name).mkdir()
    assert dep._installed_brindlecap_version(tmp_path) == "0.2.10"


def test_nothing_read_back_means_no_update(dep, scratch_tmp, monkeypatch, tmp_path, caplog):
    """A successful install whose version cannot be read back is not reported as an update."""
    empty = tmp_path / "empty-target"
    empty.mkdir()
    assert dep._resolve_updated_version("0.3.0", "0.3.1", empty) is None

    wheels = [fake_wheel(tmp_path, "0.3.1"), fake_wheel(tmp_path, "0.3.0")]
    monkeypatch.setattr(dep, "_LAST_BUILT_WHEELS", wheels)
    calls = []

    def installer(argv, *a, **k):
        calls.append(argv)
        if len(calls) == 1:
            raise OSError("installer vanished")
        return subprocess.CompletedProcess(argv, 0)

    monkeypatch.setattr(subprocess, "run", installer)
    with caplog.at_level(logging.WARNING, logger="brindlecap.deployment"):
        with pytest.raises(dep.LibraryUpdateRequired):
            dep.auto_update("0.3.0")
    assert [c[-1] for c in calls] == [str(w) for w in wheels]
    assert calls[0][:8] == [sys.executable, "-m", "pip", "install", "--upgrade", "--ignore-installed", "--target",
                            calls[0][7]]
    assert [r.getMessage() for r in caplog.records] == ["local wheel install failed: installer vanished"]
    result = dep.auto_update("0.2.17")
    assert (result.success, result.new_version) == (False, None)


def test_auto_update_without_candidates(dep, scratch_tmp, monkeypatch):
    monkeypatch.setattr(dep, "_LAST_BUILT_WHEELS", [])
    result = dep.auto_update("0.2.17")
    assert result.warning == "Could not auto-update from a local wheel. Current version acceptable."
    with pytest.raises(dep.LibraryUpdateRequired) as info:
        dep.auto_update("0.2.18")
    assert str(info.value) == ("brindlecap >= 0.2.18 required. Build a local wheel with build_wheel() and "
                               "install it with: pip install --upgrade /path/to/brindlecap-*.whl")
    assert len([p for p in scratch_tmp.iterdir() if p.name.startswith("brindlecap_auto_update_")]) == 2
    with pytest.raises(ValueError):
        dep.auto_update("x")


def test_packaging_takes_the_four_keywords_only_and_finds_the_package(dep, scratch_tmp, monkeypatch):
    import brindlecap

    assert dep._package_root() / "brindlecap" == Path(brindlecap.__file__).resolve().parent
    keywords = dict(name="brindlecap", version="1.0.0", platform="x", python_requires=">=3.10")
    for bad in (lambda: dep._build_wheel_package("brindlecap", "1.0.0", "win_amd64", ">=3.10"),
                lambda: dep._build_wheel_package(**keywords, package_root=scratch_tmp),
                lambda: dep._build_wheel_package(name="brindlecap", version="1.0.0", platform="x")):
        with pytest.raises(TypeError):
            bad()
    assert list(scratch_tmp.iterdir()) == []

    root = scratch_tmp / "root"
    (root / "brindlecap" / "__pycache__").mkdir(parents=True)
    (root / "brindlecap" / "__init__.py").write_text("")
    (root / "brindlecap" / "core.so").write_bytes(b"\x7fELF")
    (root / "brindlecap" / "__pycache__" / "__init__.cpython-311.pyc").write_bytes(b"cache")
    (root / "other").mkdir()
    (root / "other" / "x.py").write_text("")
    monkeypatch.setattr(dep, "_package_root", lambda: root)
    (wheel,) = dep._build_wheel_package(**keywords)
    files, _ = read_wheel(wheel)
    assert sorted(files) == ["brindlecap-1.0.0.dist-info/METADATA", "brindlecap-1.0.0.dist-info/RECORD",
                             "brindlecap-1.0.0.dist-info/WHEEL", "brindlecap/__init__.py", "brindlecap/core.so"]
    monkeypatch.setattr(dep, "_package_root", lambda: scratch_tmp / "absent")
    with pytest.raises(dep.BuildError, match="^No compiled package to pack under "):
        dep._build_wheel_package(**keywords)
