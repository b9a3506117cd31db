"""The update steps' lines (a strip skipped or failed, a wheel's install
that failed) under a logging handler of the program's that raises: the line
is refused, and the step goes on as it does when the line is written."""

import logging
import subprocess
import sys

import pytest


class Raising(logging.Handler):
    def __init__(self):
        super().__init__()
        self.lines = []

    def emit(self, record):
        self.lines.append(record.getMessage())
        raise RuntimeError("my handler's bug")


@pytest.fixture
def raising():
    handler = Raising()
    logger = logging.getLogger("brindlecap.deployment")
    # setLevel, not the attribute: it clears the loggers' cache of levels
    # enabled, which an earlier test of the run may have filled at WARNING.
    level = logger.level
    logger.setLevel(logging.INFO)
    logger.addHandler(handler)
    try:
        yield handler
    finally:
        logger.removeHandler(handler)
        logger.setLevel(level)


def _answered(monkeypatch, answers):
    """subprocess.run answering each command by its program's name, without
    running it: a code, or an error to raise."""
    def run(argv, *args, **kwargs):
        answer = answers[argv[0]]
        if isinstance(answer, BaseException):
            raise answer
        return subprocess.CompletedProcess(argv, answer)

    monkeypatch.setattr(subprocess, "run", run)


def _strip_skipped(dep, tmp_path, monkeypatch):
    target = tmp_path / "bin.so"
    target.write_bytes(b"x")
    assert dep._strip_era_binary("win_amd64", target, "era_data") is None


def _strip_failed(dep, tmp_path, monkeypatch):
    _answered(monkeypatch, {"gcc": 0, "strip": 1})
    assert dep._compile_c(tmp_path) is None


def _install_failed(dep, tmp_path, monkeypatch):
    wheel = tmp_path / "brindlecap-0.3.1-cp311-cp311-manylinux_2_17_x86_64.whl"
    wheel.write_bytes(b"")
    monkeypatch.setattr(dep, "_LAST_BUILT_WHEELS", [wheel])
    _answered(monkeypatch, {sys.executable: OSError("installer vanished")})
    # Every wheel refused: the update's own outcome, not the handler's error.
    with pytest.raises(dep.LibraryUpdateRequired):
        dep.auto_update("0.3.0")


# (case, the step, the line it logged)
STEPS = [
    ("a strip skipped", _strip_skipped, "Skipping explicit strip for non-host win_amd64 artifact "),
    ("a strip that failed", _strip_failed, "Symbol stripping returned non-zero: 1"),
    ("a wheel's install that failed", _install_failed, "local wheel install failed: installer vanished"),
]


@pytest.mark.parametrize("case, step, line", STEPS, ids=[s[0] for s in STEPS])
def test_an_update_steps_line_the_programs_logging_refuses_ends_no_step(
        dep, clean_toolchain_env, scratch_tmp, tmp_path, monkeypatch, raising, case, step, line):
    step(dep, tmp_path, monkeypatch)
    assert [said for said in raising.lines if said.startswith(line)], raising.lines
