"""A virtual environment for the build scripts' steps, whose python runs the
real interpreter but for pip: installing the build tools (the step `tools`)
and the build (the step `build`, which prints the build's output first) run
the bash lines a test gives, with `$step` set; every other pip call succeeds
at once."""

import shlex
import sys
import textwrap


def stand_in_venv(tmp_path, build_output, on_step):
    venv = tmp_path / "venv"
    (venv / "bin").mkdir(parents=True)
    (venv / "bin" / "pip").write_text("#!/bin/sh\nexit 0\n")
    build = "step=build"
    if build_output:
        build += "; printf '%s\\n' " + " ".join(shlex.quote(line) for line in build_output)
    (venv / "bin" / "python").write_text(
        "#!/usr/bin/env bash\n"
        'if [ "$1" = -m ] && [ "$2" = pip ]; then\n'
        '    case " $* " in\n'
        '        *" -U pip "*) step=tools ;;\n'
        f'        *" install -v "*) {build} ;;\n'
        "        *) exit 0 ;;\n"
        "    esac\n"
        f"{textwrap.dedent(on_step).strip()}\n"
        "    exit 0\n"
        "fi\n"
        f'exec {shlex.quote(sys.executable)} "$@"\n')
    for name in ("python", "pip"):
        (venv / "bin" / name).chmod(0o755)
    return venv


def slow_python_step(slow_step, code):
    """The bash lines of a step that runs `code` (Python, without single
    quotes) when it is `slow_step`, and succeeds at once otherwise."""
    return (f'[ "$step" = {shlex.quote(str(slow_step))} ] || exit 0\n'
            f"exec {shlex.quote(sys.executable)} -c '\n{textwrap.dedent(code).strip()}'\n")


def ctrl_c_ends_it_in_one_line(proc, then=None):
    """Sends the group of `proc` (started in a session of its own) a Ctrl-C,
    runs `then()` if given, and waits for the command's end: status 130 and
    its one line on stderr. Returns its stdout. Nothing of the group
    outlives the call."""
    import os
    import signal

    from wait_support import DEADLINE
    try:
        os.killpg(proc.pid, signal.SIGINT)
        if then is not None:
            then()
        out, err = (part.decode() for part in proc.communicate(timeout=DEADLINE))
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
    assert (proc.returncode, err) == (130, "interrupted (Ctrl-C)\n"), out + err
    return out
