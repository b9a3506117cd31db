"""Staging allow-listed modules into a scratch tree, translating the staged
sources with the translator's command line, and the compile and strip
commands, over a small sample checkout."""

import ctypes
import logging
import os
import subprocess
import sys
from pathlib import Path

import pytest

BACKTEST = "brindlecap.simulator_engine.backtest"
DIRECTIVES_ARG = "binding=False,emit_code_comments=False,embedsignature=False,boundscheck=False,cdivision=True"


def write(path, text=""):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)
    return path


@pytest.fixture
def checkout(tmp_path, monkeypatch):
    """A sample checkout, the working directory of the steps."""
    root = tmp_path / "checkout"
    engine = root / "src" / "simulator_engine"
    write(engine / "evaluators" / "backtest.pyx", "def run():\n    return 1\n")
    write(engine / "evaluators" / "backtest.pxd", "cdef int helper()\n")
    write(engine / "evaluators" / "own.pxi", "# own\n")
    write(engine / "evaluators" / "shared.pxi", "# evaluators' copy\n")
    write(engine / "shared.pxi", "# parent's copy\n")
    write(engine / "parent_only.pxi", "# parent\n")
    write(engine / "evaluators" / "unrelated.py", "")
    (engine / "evaluators" / "folder.pxi").mkdir()
    write(root / "src" / "data_platform" / "era_data_vault" / "era_data.pxd", "# era data\n")
    write(root / "functions" / "rotations" / "kernels.pyx", "x = 1\n")
    write(root / "functions" / "rotations" / "deep" / "notes.txt", "kept")
    write(root / "src" / "brindlecap" / "auth.py", "TOKEN = None\n")
    write(root / "src" / "brindlecap" / "auth.pxd", "")
    write(root / "brindlecap" / "src" / "brindlecap" / "sync.pyx", "")
    write(root / "src" / "brindlecap" / "simulator_engine" / "formulacalc.py", "")
    write(root / "brindlecap" / "simulator_engine" / "statistic_engines" / "__init__.py", "")
    write(root / "src" / "brindlecap" / "simulator_engine" / "statistic_engines" / "__init__.py", "")
    monkeypatch.chdir(root)
    return root


def staged(staging):
    return sorted(p.relative_to(staging).as_posix() for p in staging.rglob("*") if p.is_file())


def test_allowlist_and_source_overrides(dep):
    library = ["auth", "sync", "obfuscation", "submit", "search_tracking", "search_analytics",
               "search_templates", "joinflow", "deployment"]
    assert dep.WHEEL_ALLOWLIST[:5] == ["functions.rotations", "functions.filtrations", "functions.reductions",
                                       "functions.aggregators", "brindlecap.simulator_engine.dagaudit"]
    assert len(dep.WHEEL_ALLOWLIST) == 23 and dep.WHEEL_ALLOWLIST[13] == "brindlecap.simulator_engine.hostsensing"
    assert dep.WHEEL_ALLOWLIST[14:] == ["brindlecap." + leaf for leaf in library]
    overrides = dep._SIMULATOR_ENGINE_ALLOWLIST_SOURCE_OVERRIDES
    assert [k for k in dep.WHEEL_ALLOWLIST if k in overrides] == list(overrides)
    assert len(overrides) == 9
    assert Path(overrides[BACKTEST]) == Path("src/simulator_engine/evaluators/backtest.pyx")
    assert Path(overrides["brindlecap.simulator_engine.hostsensing"]) == Path("src/simulator_engine/hostsensing.pyx")
    # What a built wheel must carry is a list of its own.
    assert "brindlecap._gridparcel" in dep._WHEEL_REQUIRED_MODULES


@pytest.mark.parametrize("module, expected", [
    (BACKTEST, "src/simulator_engine/evaluators/backtest.pyx"),                  # override
    ("brindlecap.simulator_engine.formulacalc", "src/brindlecap/simulator_engine/formulacalc.py"),  # override missing
    ("brindlecap.simulator_engine.statistic_engines", "brindlecap/simulator_engine/statistic_engines"),  # root first
    ("functions.rotations", "functions/rotations"),
    ("brindlecap.auth", "src/brindlecap/auth.py"),
    ("brindlecap.sync", "brindlecap/src/brindlecap/sync.pyx"),                   # library source tree
    ("brindlecap.search_tracking", None),
    ("functions.aggregators", None),
])
def test_sources_resolve_to_the_first_that_exists(dep, checkout, module, expected):
    got = dep._resolve_allowlist_source(module)
    assert (None if got is None else Path(got)) == (None if expected is None else Path(expected))


def test_a_short_form_override_key_is_found(dep, checkout, monkeypatch):
    monkeypatch.setattr(dep, "_SIMULATOR_ENGINE_ALLOWLIST_SOURCE_OVERRIDES",
                        {"simulator_engine.lotrunner": "src/simulator_engine/evaluators/unrelated.py"})
    assert Path(dep._resolve_allowlist_source("brindlecap.simulator_engine.lotrunner")) == Path(
        "src/simulator_engine/evaluators/unrelated.py")


def test_a_file_entry_brings_its_declarations_and_include_files(dep, checkout, tmp_path):
    staging = tmp_path / "staging"
    staging.mkdir()
    dep._stage_allowlisted_module(BACKTEST, staging)
    assert staged(staging) == [f"brindlecap/simulator_engine/{n}" for n in (
        "backtest.pxd", "backtest.pyx", "era_data.pxd", "own.pxi", "parent_only.pxi", "shared.pxi")]
    engine = staging / "brindlecap" / "simulator_engine"
    assert (engine / "shared.pxi").read_text() == "# evaluators' copy\n"     # the module's own folder wins
    source = checkout / "src" / "simulator_engine" / "evaluators" / "backtest.pyx"
    assert os.stat(engine / "backtest.pyx").st_mtime == os.stat(source).st_mtime
    dep._stage_allowlisted_module(BACKTEST, staging)                         # a file entry again replaces

    dep._stage_allowlisted_module("brindlecap.auth", staging)                # a plain module source
    assert {"brindlecap/auth.py", "brindlecap/auth.pxd"} <= set(staged(staging))
    assert not (staging / "brindlecap" / "era_data.pxd").exists()

    (checkout / "src" / "data_platform" / "era_data_vault" / "era_data.pxd").unlink()
    again = tmp_path / "again"
    again.mkdir()
    dep._stage_allowlisted_module(BACKTEST, again)
    assert "brindlecap/simulator_engine/era_data.pxd" not in staged(again)


def test_a_directory_entry_is_copied_whole_once(dep, checkout, tmp_path):
    staging = tmp_path / "staging"
    staging.mkdir()
    dep._stage_allowlisted_module("functions.rotations", staging)
    assert staged(staging) == ["functions/rotations/deep/notes.txt", "functions/rotations/kernels.pyx"]
    with pytest.raises(dep.BuildError) as info:
        dep._stage_allowlisted_module("functions.rotations", staging)
    assert str(info.value).startswith(
        f"Failed to stage required module functions.rotations from {Path('functions/rotations')}: [Errno 17] ")
    assert isinstance(info.value.__context__, FileExistsError)


def test_unresolved_and_unreadable_sources_fail_the_entry(dep, checkout, tmp_path):
    staging = tmp_path / "staging"
    staging.mkdir()
    with pytest.raises(dep.BuildError, match="^Required allowlisted module source not found: brindlecap.joinflow$"):
        dep._stage_allowlisted_module("brindlecap.joinflow", staging)
    assert staged(staging) == []
    (staging / "brindlecap").write_text("a file where the folder must go")
    with pytest.raises(dep.BuildError, match=r"^Failed to stage required module brindlecap\.auth from "):
        dep._stage_allowlisted_module("brindlecap.auth", staging)


def test_the_pattern_of_staged_sources(dep, tmp_path):
    deep = write(tmp_path / "a" / "b" / "c" / "mod.pyx")
    assert dep._ensure_staged_pyx(tmp_path) == str(tmp_path / "**" / "*.pyx")
    deep.unlink()
    write(tmp_path / "a" / "plain.py")
    with pytest.raises(dep.BuildError) as info:
        dep._ensure_staged_pyx(tmp_path)
    assert str(info.value) == f"No Cython .pyx sources were staged under {tmp_path}"


class Spy:
    """subprocess.run recording each command; runs it unless told what to answer."""

    def __init__(self, monkeypatch, answers=None):
        self.calls, self.answers, self.real = [], answers or {}, subprocess.run
        monkeypatch.setattr(subprocess, "run", self)

    def __call__(self, argv, *a, **k):
        self.calls.append(list(argv))
        if argv[0] in self.answers:
            return subprocess.CompletedProcess(argv, self.answers[argv[0]])
        return self.real(argv, *a, **k)


def test_translation_without_the_translator_starts_nothing(dep, monkeypatch):
    spy = Spy(monkeypatch)
    missing = ImportError("No module named 'Cython'")
    monkeypatch.setattr(dep, "cythonize", None)
    monkeypatch.setattr(dep, "_CYTHON_IMPORT_ERROR", missing)
    with pytest.raises(dep.BuildError) as info:
        dep._cythonize_wheel_sources("x/**/*.pyx", dep.CYTHON_DIRECTIVES)
    assert str(info.value) == "Cython is required to build Brindlecap wheels: No module named 'Cython'"
    assert spy.calls == []


def test_a_translator_of_another_origin_is_called_in_process(dep, monkeypatch):
    spy = Spy(monkeypatch)
    seen = []
    monkeypatch.setattr(dep, "cythonize", lambda *a, **k: seen.append((a, k)) or ["ignored"])
    assert dep._cythonize_wheel_sources("x/**/*.pyx", {"a": 1}) is None
    assert seen == [(("x/**/*.pyx",), {"compiler_directives": {"a": 1}})] and spy.calls == []


@pytest.mark.search_processes
def test_translation_runs_the_translators_command_line(dep, checkout, tmp_path, monkeypatch):
    assert dep._CYTHON_IMPORT_ERROR is None and dep.cythonize.__module__.startswith("Cython.")
    staging = tmp_path / "staging"
    staging.mkdir()
    dep._stage_allowlisted_module("functions.rotations", staging)
    pattern = dep._ensure_staged_pyx(staging)
    spy = Spy(monkeypatch)
    dep._cythonize_wheel_sources(pattern, dep.CYTHON_DIRECTIVES)
    assert spy.calls == [[sys.executable, "-m", "Cython.Build.Cythonize", "-j", "1", "-X", DIRECTIVES_ARG,
                          pattern]]
    assert "__pyx_" in (staging / "functions" / "rotations" / "kernels.c").read_text()

    write(staging / "functions" / "broken.pyx", "def f(:\n")
    with pytest.raises(dep.BuildError,
                       match="^Cython wheel source compilation failed with return code [1-9][0-9]*$"):
        dep._cythonize_wheel_sources(pattern, dep.CYTHON_DIRECTIVES)

    answered = Spy(monkeypatch, {sys.executable: 0})
    dep._cythonize_wheel_sources("p", {})
    dep._cythonize_wheel_sources("p", {"flag": True, "level": 3})
    assert [c[-2] for c in answered.calls] == ["", "flag=True,level=3"]


SAMPLE_C = '__attribute__((visibility("default"))) int answer(void) { return 42; }\n'


def test_compile_and_strip_build_the_shared_object(dep, tmp_path, monkeypatch):
    write(tmp_path / "pkg" / "b.c", SAMPLE_C)
    write(tmp_path / "a.c", "static int unused(void) { return 0; }\n")
    spy = Spy(monkeypatch)
    dep._compile_c(str(tmp_path))
    out = str(tmp_path / "output.so")
    assert spy.calls == [["gcc", *dep.C_FLAGS_UNIX, str(tmp_path / "a.c"), str(tmp_path / "pkg" / "b.c"),
                          "-shared", "-o", out], ["strip", out]]
    assert ctypes.CDLL(out).answer() == 42
    spy.calls.clear()
    dep._compile_c(tmp_path)                      # a path gives the same commands
    assert [c[-1] for c in spy.calls] == [out, out]


def test_a_failed_compile_fails_the_step_and_a_failed_strip_warns(dep, tmp_path, monkeypatch, caplog):
    write(tmp_path / "bad.c", "int f( { return 0; }\n")
    spy = Spy(monkeypatch)
    with pytest.raises(dep.BuildError, match="^C compilation failed with return code 1$"):
        dep._compile_c(tmp_path)
    assert [c[0] for c in spy.calls] == ["gcc"]                 # nothing left to strip
    assert not (tmp_path / "output.so").exists()

    (tmp_path / "bad.c").write_text(SAMPLE_C)
    Spy(monkeypatch, {"strip": 1})
    with caplog.at_level(logging.WARNING, logger="brindlecap.deployment"):
        dep._compile_c(tmp_path)
    assert [r.getMessage() for r in caplog.records] == ["Symbol stripping returned non-zero: 1"]
    assert (tmp_path / "output.so").exists()
