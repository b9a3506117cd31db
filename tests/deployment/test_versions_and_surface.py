import logging

import pytest


def test_module_surface(dep):
    assert dep.PLATFORMS == ["manylinux_2_17_x86_64", "manylinux_2_17_aarch64", "macosx_11_0_x86_64",
                             "macosx_11_0_arm64", "win_amd64"]
    assert dep.PYTHON_VERSIONS == ["cp310", "cp311", "cp312", "cp313"]
    assert dep._CURRENT_VERSION == "0.2.17"
    assert list(dep.CYTHON_DIRECTIVES.items()) == [("binding", False), ("emit_code_comments", False),
                                                   ("embedsignature", False), ("boundscheck", False),
                                                   ("cdivision", True)]
    assert dep.C_FLAGS_UNIX == ["-O3", "-s", "-DNDEBUG", "-fvisibility=hidden"]
    assert dep.logger is logging.getLogger("brindlecap.deployment")
    assert dep.cythonize is not None and dep._CYTHON_IMPORT_ERROR is None


def test_error_classes(dep):
    assert issubclass(dep.LocalWheelOnlyError, dep.PublishError)
    for cls in (dep.BuildError, dep.LibraryUpdateRequired):
        assert not issubclass(cls, dep.PublishError) and issubclass(cls, Exception)
    with pytest.raises(dep.PublishError, match="^Publishing brindlecap wheels to PyPI is disabled. "):
        dep.publish_wheel([])


def test_update_result_and_vault_data(dep, tmp_path):
    r = dep.UpdateResult(True, "0.2.18", None)
    assert (r.success, r.new_version, r.warning) == (True, "0.2.18", None)
    with pytest.raises(TypeError):
        dep.UpdateResult(True)
    v = dep.VaultData(str(tmp_path / "era.pyx"), "bt.pyx")
    assert v.era_data_source == tmp_path / "era.pyx" and v.compiled_vault_result is None


@pytest.mark.parametrize("version, parsed", [("0.2.17", (0, 2, 17)), ("01.002.0003", (1, 2, 3))])
def test_semver_parses(dep, version, parsed):
    assert dep._validate_semver(version) == parsed


@pytest.mark.parametrize("version", ["1.2", "", "1.2.3.4", "1.2.3-rc1", "1.2.3+build", "v1.2.3", "+1.2.3",
                                     " 1.2.3", "1.2.3 ", "1..3", "1.2.", "\u0661.2.3", "\u00b9.2.3"])
def test_semver_refusals_name_the_whole_string(dep, version):
    with pytest.raises(ValueError) as info:
        dep._validate_semver(version)
    assert str(info.value) == f"Invalid version: {version}. Must be MAJOR.MINOR.PATCH"


def test_compare_versions(dep):
    assert dep._compare_versions("0.2.9", "0.2.10") == -1
    assert dep._compare_versions("1.10.0", "1.9.9") == 1
    assert dep._compare_versions("1.02.3", "1.2.3") == 0
    with pytest.raises(ValueError, match="Invalid version: x. "):
        dep._compare_versions("x", "y")
    with pytest.raises(ValueError, match="Invalid version: y. "):
        dep._compare_versions("1.0.0", "y")


@pytest.mark.parametrize(
    "name, version",
    [
        ("brindlecap-0.2.17-cp310-cp310-manylinux_2_17_x86_64.whl", "0.2.17"),
        ("other-1.0.0-py3-none-any.whl", "1.0.0"),
        ("/some/dir/a-01.2.3-x.whl", "01.2.3"),
        ("brindlecap-0.2.17.whl", None),
        ("brindlecap.whl", None),
        ("brindlecap-dev-cp310-cp310-win_amd64.whl", None),
        ("brindlecap-0.2.17-cp310-cp310-win_amd64.WHL", None),
        ("brindlecap-0.2.17.tar.gz", None),
    ],
)
def test_version_from_wheel_name(dep, name, version):
    assert dep._extract_version_from_wheel_path(name) == version
