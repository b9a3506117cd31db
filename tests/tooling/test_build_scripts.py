"""The build steps of scripts/demo and scripts/test (scripts/_install.sh) as a
newcomer sees them: a line at least every 10 s with the time taken so far,
and Ctrl-C at any point ending the command with one line and status 130.

The steps run for real in bash; only the interpreter of the virtual
environment is a stand-in, whose `pip install` prints what the build prints
and then takes long, so the test can interrupt it where it wants."""

import os
import re
import selectors
import shlex
import shutil
import signal
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

from child_support import interruptible
from tests.tooling.stand_in_venv import ctrl_c_ends_it_in_one_line, slow_python_step, stand_in_venv
from wait_support import DEADLINE  # noqa: E402

REPO = Path(__file__).resolve().parents[2]
INSTALL_SH = REPO / "scripts" / "_install.sh"

# What pip -v shows of a build: the backend's lines come indented.
BUILD_OUTPUT = [
    "Processing ./.",
    "  Building wheel for brindlecap (pyproject.toml): started",
    "  *** Configuring CMake...",
    "  -- Configuring done (2.1s)",
    "  -- Generating done (0.6s)",
    "  *** Building project with Ninja...",
    "  [1/3] Building CXX object CMakeFiles/a.dir/a.cpp.o",
]


def fake_venv(tmp_path, slow_step):
    """A virtual environment whose python runs the real interpreter, except
    for pip: installing the build tools, or the build, takes 60 s when it is
    `slow_step` (pip answers Ctrl-C as pip does, and marks that it does:
    see slow_step_answers_ctrl_c); every other step succeeds at once."""
    return stand_in_venv(tmp_path, BUILD_OUTPUT, slow_python_step(slow_step, f"""
        import sys, time
        try:
            open("{tmp_path / "slow-step-running"}", "w").close()
            time.sleep(60)
        except KeyboardInterrupt:
            print("ERROR: Operation cancelled by user")
            sys.exit(1)
        sys.exit(3)"""))


def slow_step_answers_ctrl_c(tmp_path, timeout=DEADLINE):
    """Waits until the fake's slow step runs with its Ctrl-C handler in
    place: a Ctrl-C sent before that reaches a process that is still
    starting."""
    deadline = time.monotonic() + timeout
    while not (tmp_path / "slow-step-running").exists():
        assert time.monotonic() < deadline, "the slow step never began"
        time.sleep(0.01)


def start_install(tmp_path, venv):
    script = f'cd {str(tmp_path)!r} && source {str(INSTALL_SH)!r} && install_package {str(venv)!r} "" build/'
    return subprocess.Popen(
        ["bash", "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        start_new_session=True, preexec_fn=interruptible)


def read_until(proc, wanted, timeout):
    """Stdout lines up to and including the first one containing `wanted`
    (one text, or a tuple of texts: any of them) (read from the descriptor
    itself: a buffered reader would hide lines it has already taken from
    select)."""
    wanted = (wanted,) if isinstance(wanted, str) else tuple(wanted)
    fd = proc.stdout.fileno()
    sel = selectors.DefaultSelector()
    sel.register(fd, selectors.EVENT_READ)
    text, deadline = "", time.monotonic() + timeout
    while time.monotonic() < deadline:
        if sel.select(timeout=0.5):
            chunk = os.read(fd, 65536).decode()
            if not chunk:
                break
            text += chunk
            lines = text.split("\n")
            for i, line in enumerate(lines[:-1]):
                if any(w in line for w in wanted):
                    return lines[:i + 1]
    proc.kill()
    raise AssertionError(f"no line with {wanted!r} within {timeout} s; got {text!r}")


@pytest.mark.parametrize("slow_step, still_line", [
    ("tools", "  still installing the build tools into "),
    ("build", "still compiling (last step [1/3])"),
])
def test_a_long_step_says_every_10_s_it_is_running_and_ctrl_c_ends_it_in_one_line(
        tmp_path, slow_step, still_line):
    proc = start_install(tmp_path, fake_venv(tmp_path, slow_step))
    try:
        started = time.monotonic()
        shown = read_until(proc, still_line, timeout=DEADLINE)
        waited = time.monotonic() - started
        # The first such line comes after ten silent seconds, with the time
        # taken: ten seconds at least, no more than the test has waited (the
        # upper bound far above what a busy machine adds to the ten).
        assert 9 <= waited < 60, (shown, waited)
        taken = re.search(r"\((\d+)s\)$|^  (\d+)m(\d\d)s ", shown[-1])
        assert taken, shown
        seconds = int(taken[1]) if taken[1] else 60 * int(taken[2]) + int(taken[3])
        assert 10 <= seconds <= waited + 1, (shown, waited)
        if slow_step == "build":
            # Each with the time it came at, whatever the machine's pace.
            assert any(re.fullmatch(r"  \d+m\d\ds configured", line) for line in shown), shown
            assert any(re.match(r"  \d+m\d\ds \[1/3\] Building CXX object", line)
                       for line in shown), shown
        os.killpg(proc.pid, signal.SIGINT)
        out, err = (part.decode() for part in proc.communicate(timeout=DEADLINE))
    finally:
        if proc.poll() is None:
            # The whole group, waited for: nothing of it outlives the test.
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
    assert proc.returncode == 130
    assert err == "interrupted (Ctrl-C)\n"
    assert "Operation cancelled" not in out and "error" not in out.lower()


def test_ctrl_c_while_the_venv_is_made_leaves_no_temporary_folder(tmp_path):
    # The real `python -m venv`, interrupted once it has put pip's wheels in
    # its temporary folder; the command is given a TMPDIR of the test's own,
    # so that anything left there or in build/ is seen.
    temp = tmp_path / "tmp"
    temp.mkdir()
    env = dict(os.environ, TMPDIR=str(temp), PYTHON=sys.executable)
    script = f'cd {str(tmp_path)!r} && source {str(INSTALL_SH)!r} && make_venv venv'
    proc = subprocess.Popen(
        ["bash", "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
        start_new_session=True, preexec_fn=interruptible)
    try:
        deadline = time.monotonic() + DEADLINE
        while not any(tmp_path.glob("**/tmp*/*.whl")):
            assert proc.poll() is None and time.monotonic() < deadline, proc.communicate()
            time.sleep(0.005)
        os.killpg(proc.pid, signal.SIGINT)
        out, err = (part.decode() for part in proc.communicate(timeout=DEADLINE))
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
    assert proc.returncode == 130, out + err
    assert err == "interrupted (Ctrl-C)\n"
    assert list((tmp_path / "build").glob("venv-tmp.*")) == []
    assert list(temp.iterdir()) == []


def test_a_venv_whose_interpreter_is_gone_is_named_with_what_to_do(tmp_path):
    # Made by a Python since removed: its links point nowhere.
    venv = tmp_path / "venv"
    (venv / "bin").mkdir(parents=True)
    (venv / "bin" / "pip").write_text("#!/bin/sh\nexit 0\n")
    (venv / "bin" / "pip").chmod(0o755)
    gone = tmp_path / "removed-python" / "python3.99"
    (venv / "bin" / "python").symlink_to(gone)
    (venv / "bin" / "python3").symlink_to("python")
    proc = start_install(tmp_path, venv)
    out, err = (part.decode() for part in proc.communicate(timeout=DEADLINE))
    assert proc.returncode == 1, out + err
    assert err == (f"error: {venv} cannot be used: its interpreter {venv}/bin/python (-> {gone}) "
                   f"does not run; remove {venv} (rm -rf {venv}) and run this again to make it "
                   f"anew\n")
    # Left as it was: it is the user's to remove.
    assert os.path.islink(venv / "bin" / "python") and (venv / "bin" / "pip").exists()


def test_a_build_that_ends_ends_the_command_at_once(tmp_path):
    proc = start_install(tmp_path, fake_venv(tmp_path, slow_step=None))
    try:
        started = time.monotonic()
        out, err = (part.decode() for part in proc.communicate(timeout=DEADLINE))
    finally:
        if proc.poll() is None:
            # The whole group, waited for: nothing of it outlives the test.
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
    assert proc.returncode == 0, out + err
    assert time.monotonic() - started < 8
    assert "  built and installed in " in out
    assert (tmp_path / "venv" / ".brindlecap-installed").exists()


def test_the_build_log_keeps_every_line_of_the_build(tmp_path):
    proc = start_install(tmp_path, fake_venv(tmp_path, "build"))
    try:
        read_until(proc, "[1/3]", timeout=DEADLINE)
        slow_step_answers_ctrl_c(tmp_path)
        os.killpg(proc.pid, signal.SIGINT)
        proc.communicate(timeout=DEADLINE)
    finally:
        if proc.poll() is None:
            # The whole group, waited for: nothing of it outlives the test.
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
    logs = list((tmp_path / "build").glob("*/install.log"))
    assert len(logs) == 1
    kept = logs[0].read_text().splitlines()
    assert kept[:len(BUILD_OUTPUT)] == BUILD_OUTPUT
    assert not any("\x01" in line for line in kept)


@pytest.mark.parametrize("case", ["a folder in its place", "an older log, read-only"])
def test_a_step_whose_log_cannot_be_written_says_so_and_shows_no_older_log(tmp_path, case):
    from tests.era.test_demo import without_permission_override

    log = tmp_path / "build" / "setup.log"
    if case == "a folder in its place":
        log.mkdir(parents=True)
        reason = "Is a directory"
    else:
        log.parent.mkdir()
        log.write_text("an older run's last line\n")
        log.chmod(0o444)
        reason = "Permission denied"
    proc = subprocess.Popen(
        ["bash", "-c", f'cd {str(tmp_path)!r} && source {str(INSTALL_SH)!r} && '
                       f'run_step "installing the tools" build/setup.log true'],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        preexec_fn=without_permission_override)
    out, err = proc.communicate(timeout=DEADLINE)
    assert proc.returncode == 1
    assert err == f"error: installing the tools: cannot write its log build/setup.log ({reason})\n"
    assert out == ""


def bare_clone(tmp_path):
    """A fresh clone, and the environment of a fresh machine for it: the
    interpreter that would make .venv has the standard library and nothing
    installed (no numpy)."""
    from tests.era.test_demo import checkout_copy

    clone = checkout_copy(tmp_path / "clone")
    bare = tmp_path / "bare"
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(bare)], check=True,
                   timeout=DEADLINE)
    env = {k: v for k, v in os.environ.items() if not k.startswith(("PYTEST", "BRINDLECAP"))}
    env.update(PYTHON=str(bare / "bin" / "python"), HOME=str(tmp_path))
    return clone, env


def run_briefly(clone, env, argv):
    """Runs `argv` in `clone` in a session of its own, killed whole if it
    has not ended within a minute; returns its exit status, stdout, stderr."""
    proc = subprocess.Popen(argv, cwd=clone, env=env, text=True, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, start_new_session=True)
    try:
        out, err = proc.communicate(timeout=DEADLINE)
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
    return proc.returncode, out, err


@pytest.mark.parametrize("command, usage", [
    (["demo", "--help"], "usage: ./scripts/demo [-h] [--profile {tiny,demo}]"),
    (["demo", "--profile", "tiny", "-h"], "usage: ./scripts/demo [-h] [--profile {tiny,demo}]"),
    (["test", "--help"], "  scripts/test --sanitize [pytest args]"),
    (["test", "--sanitize", "--help"], "  scripts/test --sanitize [pytest args]"),
])
def test_help_answers_on_a_fresh_clone_without_building(tmp_path, command, usage):
    clone, env = bare_clone(tmp_path)
    # A build would take minutes; the usage comes within seconds.
    returncode, out, err = run_briefly(clone, env, [f"./scripts/{command[0]}", *command[1:]])
    assert returncode == 0, out + err
    assert usage in out and err == "", out + err
    assert not any((clone / made).exists() for made in (".venv", ".venv-sanitize", "build"))


@pytest.mark.parametrize("args, refusal", [
    (["--evaluations", "0"], "./scripts/demo: argument --evaluations: must be a whole number above 0, "
                             "got 0 (see --help)"),
    (["--timeout", "0"], "./scripts/demo: argument --timeout: must be a number of seconds above 0, "
                         "got 0 (see --help)"),
    (["--data-dir", ""], "./scripts/demo: argument --data-dir: must name a directory, got '' "
                         "(see --help)"),
    (["--seed", "-1"], "./scripts/demo: argument --seed: must be a non-negative integer, got -1 "
                       "(see --help)"),
    (["--template", "genetics"], "./scripts/demo: argument --template: invalid choice: 'genetics' "
                                 "(choose from 'session', 'genetic', 'random_weighted') (see --help)"),
    (["--simulate-only", "--seed", "-1"], "./scripts/demo --simulate-only: argument --seed: must be "
                                          "a non-negative integer, got -1 (see --help)"),
    (["--simulate-only", "--profile", "huge"], "./scripts/demo --simulate-only: argument --profile: "
                                               "invalid choice: 'huge' (choose from 'demo', 'full', "
                                               "'tiny') (see --help)"),
])
def test_a_bad_option_is_refused_on_a_fresh_clone_before_anything_is_made(tmp_path, args, refusal):
    clone, env = bare_clone(tmp_path)
    # A build would take minutes; the refusal comes within seconds.
    returncode, out, err = run_briefly(clone, env, ["./scripts/demo", *args])
    assert (returncode, out, err) == (2, "", refusal + "\n")
    assert not any((clone / made).exists() for made in (".venv", ".venv-sanitize", "build"))


def older_python():
    """An interpreter older than requires-python admits (pyenv's, or one on
    PATH), or None where the machine has none."""
    floor = tuple(map(int, re.search(r'^requires-python = ">=(\d+)\.(\d+)"',
                                     (REPO / "pyproject.toml").read_text(), re.M).groups()))
    root = Path(os.environ.get("PYENV_ROOT", Path.home() / ".pyenv")) / "versions"
    found = sorted(root.glob("3.*/bin/python3.*")) + [
        Path(p) for p in map(shutil.which, (f"python3.{minor}" for minor in range(6, floor[1])))
        if p]
    for path in found:
        probe = subprocess.run([str(path), "-c", "import sys; print(*sys.version_info[:2])"],
                               capture_output=True, text=True, timeout=DEADLINE)
        if probe.returncode == 0 and tuple(map(int, probe.stdout.split())) < floor:
            return path, "%s.%s" % tuple(probe.stdout.split())
    return None


@pytest.mark.parametrize("command", [["demo"], ["demo", "--profile", "tiny"], ["test"],
                                     ["test", "--sanitize", "tests/framework"]])
def test_a_python_the_package_does_not_admit_is_refused_in_one_line_before_anything_is_made(
        tmp_path, command):
    old = older_python()
    if old is None:
        pytest.skip("no Python older than requires-python on this machine")
    path, version = old
    clone, env = bare_clone(tmp_path)
    for python, refusal in [
            (str(path), f"error: PYTHON={path} is Python {version}; brindlecap needs Python 3.11 or "
                        "newer (requires-python): set PYTHON to one"),
            (str(tmp_path / "no" / "python3"), f"error: PYTHON={tmp_path}/no/python3: no such "
                                               "interpreter; brindlecap needs Python 3.11 or newer "
                                               "(set PYTHON to one)")]:
        env["PYTHON"] = python
        returncode, out, err = run_briefly(clone, env, [f"./scripts/{command[0]}", *command[1:]])
        assert (returncode, out, err) == (1, "", refusal + "\n")
        assert not any((clone / made).exists() for made in (".venv", ".venv-sanitize", "build"))


def test_a_venv_made_with_a_python_no_longer_admitted_is_named_with_what_to_do(tmp_path):
    old = older_python()
    if old is None:
        pytest.skip("no Python older than requires-python on this machine")
    path, version = old
    clone, env = bare_clone(tmp_path)
    (clone / ".venv" / "bin").mkdir(parents=True)
    (clone / ".venv" / "bin" / "python").symlink_to(path)
    del env["PYTHON"]
    returncode, out, err = run_briefly(clone, env, ["./scripts/demo"])
    assert (returncode, out, err) == (
        1, "", f"error: .venv/bin/python is Python {version}; brindlecap needs Python 3.11 or newer "
               "(requires-python); remove .venv (rm -rf .venv) and run this again "
               "with PYTHON set to one\n")
    assert not (clone / "build").exists()


def test_the_other_pythons_check_says_a_version_it_cannot_check():
    # Named versions only: nothing is built for either.
    done = subprocess.run(["./scripts/check-pythons", "3.10", "3.99"], cwd=REPO, capture_output=True,
                          text=True, timeout=DEADLINE)
    assert done.returncode == 1, done.stdout + done.stderr
    assert done.stdout.splitlines()[:2] == [
        "== Python 3.10: older than requires-python (3.11 or newer); not checked",
        f"== Python 3.99: NOT FOUND (looked in {pyenv_root()}/versions and for python3.99 on PATH); "
        "not checked"]
    assert "not found on this machine, so not checked: 3.99" in done.stdout


def pyenv_root():
    found = shutil.which("pyenv")
    if found:
        return subprocess.run([found, "root"], capture_output=True, text=True,
                              timeout=DEADLINE).stdout.strip()
    return os.environ.get("PYENV_ROOT", str(Path.home() / ".pyenv"))


def test_the_simulate_only_options_read_before_the_build_are_the_demos_own():
    # scripts/demo reads them with the standard library alone; the demo
    # itself with the generator's profiles.
    from devtools.eragen import era as eragen
    from devtools.eragen.cli import ERA_PROFILES

    assert sorted(ERA_PROFILES) == sorted(eragen.PROFILES)


def commands_env(home):
    """The environment the README's commands run in: the user's, with none
    of the tests' own settings, HOME and TMPDIR at `home`."""
    env = {k: v for k, v in os.environ.items() if not k.startswith(("PYTEST", "BRINDLECAP"))}
    env.update(HOME=str(home), TMPDIR=str(home))
    return env


@pytest.fixture(scope="module")
def built_checkout(tmp_path_factory):
    """A copy of the checkout whose .venv has the package built, as a
    checkout that has run its commands once has it, without a build: the
    copy's .venv lends the interpreter, the package and the packages of the
    environment the tests run in (whatever made it: this checkout's .venv or
    a developer's own), and its pip does nothing, so that the commands' first
    run in the copy writes what a build writes and builds nothing. The
    commands then find the copy's package up to date, as a built checkout's
    are, and nothing they do reaches the checkout the tests run from."""
    import site
    import sysconfig

    import brindlecap
    from tests.era.test_demo import checkout_copy

    tmp_path = tmp_path_factory.mktemp("built")
    env = commands_env(tmp_path)
    copy = checkout_copy(tmp_path / "checkout")
    venv = copy / ".venv"
    (venv / "bin").mkdir(parents=True)
    interpreter = Path(os.path.realpath(sys.executable))
    (venv / "pyvenv.cfg").write_text(f"home = {interpreter.parent}\n"
                                    "include-system-site-packages = false\n"
                                    f"version = {'.'.join(map(str, sys.version_info[:3]))}\n")
    (venv / "bin" / "python").symlink_to(interpreter)
    (venv / "bin" / "pip").write_text("#!/bin/sh\nexit 0\n")
    (venv / "bin" / "pip").chmod(0o755)
    # scripts/test checks the C++ formatting first, with the pinned
    # clang-format of .venv, on the files git lists.
    formatter = shutil.which("clang-format", path=str(Path(sys.executable).parent))
    if formatter is not None:
        (venv / "bin" / "clang-format").symlink_to(formatter)
    subprocess.run(["git", "init", "-q"], cwd=copy, check=True, timeout=DEADLINE)
    # The copy's own site folder, as a venv made here would have it.
    lib = Path(sysconfig.get_path("platlib", vars={"base": str(venv), "platbase": str(venv)}))
    (lib / "pip").mkdir(parents=True)
    (lib / "pip" / "__init__.py").write_text("")
    (lib / "pip" / "__main__.py").write_text("import sys\nsys.exit(0)\n")
    (lib / "brindlecap").symlink_to(Path(brindlecap.__file__).parent, target_is_directory=True)
    lent = [path for path in site.getsitepackages() + [site.getusersitepackages()]
            if os.path.isdir(path)]
    (lib / "lent.pth").write_text("".join(f"import site; site.addsitedir({path!r})\n"
                                          for path in lent))
    prepared = subprocess.run(["bash", "-c", 'source scripts/_install.sh && install_package .venv test build/'],
                              cwd=copy, env=env, capture_output=True, text=True, timeout=DEADLINE)
    assert prepared.returncode == 0, prepared.stdout + prepared.stderr
    return copy


@pytest.mark.parametrize("command", [
    # The session starts at once after the line that says the package is
    # built, and Ctrl-C then lands in the interpreter's start-up or just
    # after it.
    ["./scripts/demo", "--profile", "tiny"],
    # pytest starts at once after that line, and Ctrl-C then lands in the
    # interpreter's start-up, in pytest's import or in its collection.
    ["./scripts/test", "-p", "no:xdist", "--co", "-q", "tests"],
], ids=["demo", "test"])
def test_ctrl_c_as_the_command_starts_ends_it_in_one_line(tmp_path, built_checkout, command):
    # In a copy of the checkout: run in the checkout itself, a command that
    # found its .venv missing or out of date (the tests run from another
    # environment, or its sources edited meanwhile) would start a build
    # there, under every other test that uses it, and leave it half made.
    env = commands_env(tmp_path)
    checkout = built_checkout
    if command[0] == "./scripts/test" and not (checkout / ".venv" / "bin" / "clang-format").exists():
        pytest.skip("the environment the tests run in has no clang-format beside its interpreter "
                    "(scripts/format installs it into .venv) for scripts/test's format check")
    proc = subprocess.Popen(command, cwd=checkout, env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, start_new_session=True,
                            preexec_fn=interruptible)
    try:
        said = read_until(proc, ("is up to date", "building brindlecap"), timeout=DEADLINE)
        assert "is up to date" in said[-1], said
        out = ctrl_c_ends_it_in_one_line(proc)
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
    assert "Traceback" not in out, out


@pytest.mark.parametrize("jobs", ["1", "2", "4"])
def test_the_first_build_says_what_it_takes_on_the_cores_it_has(tmp_path, jobs):
    env = dict(os.environ, CMAKE_BUILD_PARALLEL_LEVEL=jobs)
    script = (f'cd {str(tmp_path)!r} && source {str(INSTALL_SH)!r} && '
              f'install_package {str(fake_venv(tmp_path, None))!r} "" build/')
    done = subprocess.run(["bash", "-c", script], env=env, capture_output=True, text=True,
                          timeout=DEADLINE)
    assert done.returncode == 0, done.stdout + done.stderr
    cores = min(int(jobs), len(os.sched_getaffinity(0)))
    low, high = -(-4 // cores), -(-8 // cores)
    high = max(high, low + 1)
    unit = "core" if cores == 1 else "cores"
    assert (f"  first run: a full build, about {low} to {high} minutes on {cores} {unit} without "
            f"a compiler cache (4 to 8 minutes of one core's work, shared among the cores; "
            f"longer on a busy machine)\n") in done.stdout, done.stdout


