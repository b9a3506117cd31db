import importlib.util
import logging
import os
import shutil
import stat
import struct
import sys
from pathlib import Path

import pytest

HOST = "manylinux_2_17_x86_64"


def host_only(dep):
    if dep._host_era_binary_platform() != HOST or shutil.which("gcc") is None:
        pytest.skip("era binaries are built here on Linux x86-64 hosts with gcc")


# ---------------------------------------------------------------- header checks

def elf(machine, order=1, length=64):
    head = bytearray(b"\x7fELF" + bytes([2, order]) + bytes(length - 6))
    head[18:20] = machine.to_bytes(2, "little" if order == 1 else "big")
    return bytes(head)


def macho(cpu, big=False):
    return (b"\xfe\xed\xfa\xcf" + cpu.to_bytes(4, "big")) if big else (b"\xcf\xfa\xed\xfe" + cpu.to_bytes(4, "little"))


def pe(machine, offset=64, length=4096):
    data = bytearray(b"MZ" + bytes(length - 2))
    data[60:64] = struct.pack("<I", offset)
    if offset + 6 <= length:
        data[offset:offset + 4] = b"PE\0\0"
        data[offset + 4:offset + 6] = struct.pack("<H", machine)
    return bytes(data)


@pytest.mark.parametrize(
    "label, content, message",
    [
        (HOST, elf(62), None),
        (HOST, elf(62, order=2), None),
        ("manylinux_2_17_aarch64", elf(183), None),
        ("macosx_11_0_arm64", macho(0x0100000C), None),
        ("macosx_11_0_x86_64", macho(0x01000007, big=True), None),
        ("win_amd64", pe(0x8664), None),
        ("win_amd64", pe(0x8664, offset=4090), None),
        ("manylinux_2_17_aarch64", elf(62), "{p} target mismatch for manylinux_2_17_aarch64: expected ELF machine 183, got 62"),
        (HOST, b"\x7fELF" + bytes(10), "{p} for manylinux_2_17_x86_64 has a truncated ELF header"),
        (HOST, elf(62, order=0), "{p} for manylinux_2_17_x86_64 has unknown ELF byte order 0"),
        (HOST, pe(0x8664), "{p} for manylinux_2_17_x86_64 is not an ELF binary"),
        ("macosx_11_0_x86_64", macho(0x0100000C), "{p} target mismatch for macosx_11_0_x86_64: expected Mach-O CPU 16777223, got 16777228"),
        ("macosx_11_0_arm64", b"\xca\xfe\xba\xbe" + bytes(8), "{p} for macosx_11_0_arm64 is not a 64-bit Mach-O binary"),
        ("macosx_11_0_arm64", b"\xcf\xfa\xed\xfe", "{p} target mismatch for macosx_11_0_arm64: expected Mach-O CPU 16777228, got 0"),
        ("win_amd64", b"MZ" + bytes(20), "{p} for win_amd64 has a truncated DOS header"),
        ("win_amd64", pe(0x8664, offset=4091), "{p} for win_amd64 has an invalid PE header offset"),
        ("win_amd64", pe(0x8664)[:64] + bytes(100), "{p} for win_amd64 is missing the PE signature"),
        ("win_amd64", pe(0xAA64), "{p} target mismatch for win_amd64: expected PE machine 34404, got 43620"),
        ("win_amd64", elf(62), "{p} for win_amd64 is not a PE binary"),
        ("Win_amd64", elf(62), "Unsupported era binary target platform: 'Win_amd64'"),
        ("whatever", b"abc", "Era binary {p} is too small to verify target header"),
    ],
)
def test_header_checks(dep, tmp_path, label, content, message):
    binary = tmp_path / "era.so"
    binary.write_bytes(content)
    if message is None:
        assert dep._verify_era_binary_target(label, str(binary)) is None
        return
    with pytest.raises(dep.BuildError) as info:
        dep._verify_era_binary_target(label, binary)
    assert str(info.value) == message.format(p=binary)


def test_unreadable_binary(dep, tmp_path):
    with pytest.raises(dep.BuildError) as info:
        dep._verify_era_binary_target("no-such-label", tmp_path / "absent.so")
    assert str(info.value).startswith(f"Unable to read era binary {tmp_path / 'absent.so'}: ")
    assert isinstance(info.value.__cause__, FileNotFoundError)


# ---------------------------------------------------------------- toolchain

def test_env_names_and_host_defaults(dep, clean_toolchain_env, monkeypatch):
    host_only(dep)
    assert dep._era_binary_compiler_env_name(HOST) == "BRINDLECAP_ERA_BINARY_CC_MANYLINUX_2_17_X86_64"
    assert dep._era_binary_tool_env_name("pre_", "a-b.c") == "pre_A_B_C"
    assert dep._era_binary_compiler_command(HOST) == ["gcc"]
    assert dep._era_binary_strip_command(HOST) == ["strip"]
    assert dep._era_binary_link_flags(HOST) == []
    assert dep._era_binary_strip_command("win_amd64") is None
    with pytest.raises(dep.BuildError) as info:
        dep._era_binary_compiler_command("win_amd64")
    assert str(info.value) == (
        "No era binary compiler configured for platform 'win_amd64'. Set BRINDLECAP_ERA_BINARY_CC_WIN_AMD64 "
        "to a platform-specific compiler command; refusing to label host compiler output as a different platform.")

    monkeypatch.setenv("BRINDLECAP_ERA_BINARY_CC_MANYLINUX_2_17_X86_64", '"/opt/my cc/gcc" -m64')
    assert dep._era_binary_compiler_command(HOST) == ["/opt/my cc/gcc", "-m64"]
    monkeypatch.setenv("BRINDLECAP_ERA_BINARY_CC_MANYLINUX_2_17_X86_64", "")
    assert dep._era_binary_compiler_command(HOST) == ["gcc"]
    monkeypatch.setenv("BRINDLECAP_ERA_BINARY_CC_MANYLINUX_2_17_X86_64", "   ")
    with pytest.raises(dep.BuildError, match="^BRINDLECAP_ERA_BINARY_CC_MANYLINUX_2_17_X86_64 is set but empty$"):
        dep._era_binary_compiler_command(HOST)
    monkeypatch.setenv("BRINDLECAP_ERA_BINARY_CC_MANYLINUX_2_17_X86_64", '"unclosed')
    with pytest.raises(ValueError):
        dep._era_binary_compiler_command(HOST)
    monkeypatch.setenv("BRINDLECAP_ERA_BINARY_LDFLAGS_WIN_AMD64", "")
    with pytest.raises(dep.BuildError, match="is set but empty$"):
        dep._era_binary_link_flags("win_amd64")
    monkeypatch.setenv("BRINDLECAP_ERA_BINARY_LDFLAGS_WIN_AMD64", "-lm -lz")
    assert dep._era_binary_link_flags("win_amd64") == ["-lm", "-lz"]


def test_strip_step(dep, clean_toolchain_env, monkeypatch, tmp_path, caplog):
    target = tmp_path / "bin.so"
    target.write_bytes(b"x")
    with caplog.at_level(logging.INFO, logger="brindlecap.deployment"):
        dep._strip_era_binary("win_amd64", target, "era_data")
    assert len(caplog.records) == 1 and caplog.records[0].args == ("win_amd64", target)
    failing = tmp_path / "failstrip"
    failing.write_text("#!/bin/sh\necho \"$@\" > \"$0.args\"\nexit 2\n")
    failing.chmod(failing.stat().st_mode | stat.S_IXUSR)
    monkeypatch.setenv("BRINDLECAP_ERA_BINARY_STRIP_MANYLINUX_2_17_AARCH64", str(failing))
    with pytest.raises(dep.BuildError, match="^era_data strip for manylinux_2_17_aarch64 failed with exit code 2$"):
        dep._strip_era_binary("manylinux_2_17_aarch64", target, "era_data")
    assert Path(str(failing) + ".args").read_text().strip() == str(target)


# ---------------------------------------------------------------- era build

ERA_SOURCE = "def answer():\n    return 42\n"


@pytest.fixture
def era_source(tmp_path):
    src = tmp_path / "src" / "era_7.pyx"
    src.parent.mkdir()
    src.write_text(ERA_SOURCE)
    (src.parent / "era_7.pxd").write_text("")
    return src


def build_dirs(root):
    return sorted(p for p in root.iterdir() if p.name.startswith("brindlecap_era_7_"))


def test_host_binary_is_built_and_checked_and_foreign_platforms_are_refused(
        dep, scratch_tmp, clean_toolchain_env, era_source):
    host_only(dep)
    with pytest.raises(dep.BuildError) as info:
        dep.build_era_binaries(7, dep.VaultData(era_source, "never-read.pyx", compiled_vault_result={"k": 1}))
    assert str(info.value).startswith("No era binary compiler configured for platform 'manylinux_2_17_aarch64'.")
    (build_dir,) = build_dirs(scratch_tmp)
    names = {p.name for p in build_dir.iterdir()}
    assert {"era_data.pyx", "era_data.pxd", "era_data.c", "era_data-manylinux_2_17_x86_64.so"} <= names
    binary = build_dir / "era_data-manylinux_2_17_x86_64.so"
    assert not (build_dir / "era_data-manylinux_2_17_aarch64.so").exists()
    dep._verify_era_binary_target(HOST, binary)
    with pytest.raises(dep.BuildError, match="expected ELF machine 183, got 62"):
        dep._verify_era_binary_target("manylinux_2_17_aarch64", binary)
    spec = importlib.util.spec_from_file_location("era_data", binary)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    assert module.answer() == 42


def test_host_compiler_configured_for_another_label_is_caught_by_the_header_check(
        dep, scratch_tmp, clean_toolchain_env, monkeypatch, era_source):
    host_only(dep)
    import sysconfig

    import numpy

    headers = f"-I{sysconfig.get_paths()['include']} -I{numpy.get_include()}"
    monkeypatch.setenv("BRINDLECAP_ERA_BINARY_CC_MANYLINUX_2_17_AARCH64", f"gcc {headers}")
    with pytest.raises(dep.BuildError) as info:
        dep.build_era_binaries(7, dep.VaultData(era_source, "bt.pyx"))
    assert "target mismatch for manylinux_2_17_aarch64: expected ELF machine 183, got 62" in str(info.value)


def test_foreign_platform_compiles_get_no_host_headers(dep, scratch_tmp, clean_toolchain_env, monkeypatch,
                                                       era_source, tmp_path):
    host_only(dep)
    cross = tmp_path / "cross-cc"
    cross.write_text("#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args\"\nexit 1\n")
    cross.chmod(cross.stat().st_mode | stat.S_IXUSR)
    monkeypatch.setenv("BRINDLECAP_ERA_BINARY_CC_MANYLINUX_2_17_AARCH64", f"{cross} --sysroot=/opt/aarch64")
    with pytest.raises(dep.BuildError, match="^era_data compilation for manylinux_2_17_aarch64 failed with exit code 1$"):
        dep.build_era_binaries(7, dep.VaultData(era_source, "bt.pyx"))
    args = Path(str(cross) + ".args").read_text().split("\n")
    assert args[0] == "--sysroot=/opt/aarch64"
    assert not [a for a in args if a.startswith("-I")]
    assert args[1:6] == ["-O3", "-s", "-DNDEBUG", "-fvisibility=hidden", "-fPIC"]


@pytest.mark.parametrize(
    "make_vault, message",
    [
        (lambda src, d: type("V", (), {})(), "vault_data.era_data_source is required for era binary builds"),
        (lambda src, d: d.VaultData(src.with_name("absent.pyx"), "b"), "Required era binary source is missing: {missing}"),
        (lambda src, d: d.VaultData(src.with_suffix(".pxd"), "b"), "vault_data.era_data_source must point to a .pyx source, got {pxd}"),
        (lambda src, d: d.VaultData(src.parent, "b"), "vault_data.era_data_source must point to a .pyx source, got {dir}"),
    ],
)
def test_era_source_checks(dep, scratch_tmp, era_source, make_vault, message):
    with pytest.raises(dep.BuildError) as info:
        dep.build_era_binaries(7, make_vault(era_source, dep))
    assert str(info.value) == message.format(missing=era_source.with_name("absent.pyx"),
                                             pxd=era_source.with_suffix(".pxd"), dir=era_source.parent)
    (build_dir,) = build_dirs(scratch_tmp)
    assert list(build_dir.iterdir()) == []


def test_missing_translator_fails_after_staging(dep, scratch_tmp, era_source, monkeypatch):
    monkeypatch.setattr(dep, "cythonize", None)
    monkeypatch.setattr(dep, "_CYTHON_IMPORT_ERROR", ImportError("No module named 'Cython'"))
    with pytest.raises(dep.BuildError, match="^Cython is required to build era binaries: No module named 'Cython'$"):
        dep.build_era_binaries(7, dep.VaultData(era_source, "b"))
    (build_dir,) = build_dirs(scratch_tmp)
    assert sorted(p.name for p in build_dir.iterdir()) == ["era_data.pxd", "era_data.pyx"]
