"""The loopback platform as a command and as a test helper, at its edges:
its help as a newcomer reads it, its mistakes refused in one line, and a
server nobody stopped."""

import contextlib
import os
import socket
import struct
import subprocess
import sys
import textwrap
import threading
import time
import urllib.request

import pytest

from devtools.platform.server import DEFAULT_INVITE_CODE

from child_support import (interrupt_when, interruptible, started_as_a_background_job,
                           template_being_compiled)

from .conftest import ROOT
from wait_support import DEADLINE  # noqa: E402


@pytest.mark.parametrize("columns", ["60", "80", "120"])
def test_the_serve_help_keeps_the_invite_code_whole(columns):
    done = subprocess.run([sys.executable, "-m", "devtools.platform", "serve", "--help"],
                          cwd=ROOT, env=dict(os.environ, COLUMNS=columns, PYTHONPATH=str(ROOT)),
                          capture_output=True, text=True, timeout=DEADLINE)
    assert done.returncode == 0, done.stderr
    assert DEFAULT_INVITE_CODE in done.stdout, done.stdout


def test_a_platform_block_entered_and_never_left_lets_the_interpreter_exit(era_root):
    program = textwrap.dedent("""\
        import sys
        from devtools.platform.testing import running_platform
        block = running_platform(sys.argv[1])
        server = block.__enter__()
        print(server.url, flush=True)
        """)
    done = subprocess.run([sys.executable, "-c", program, str(era_root)], cwd=ROOT,
                          env=dict(os.environ, PYTHONPATH=str(ROOT)), capture_output=True,
                          text=True, timeout=DEADLINE)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("http://127.0.0.1:") and done.stderr == ""


PROG = "python -m devtools.platform serve"


@pytest.fixture
def serve_mistakes(tmp_path, era_root):
    """Each mistake's arguments and the one line that refuses it."""
    a_file = tmp_path / "a-file"
    a_file.write_text("")
    broken = tmp_path / "broken"
    broken.mkdir()
    (broken / "platform.json").write_text("{}")
    half = tmp_path / "half"
    half.mkdir()
    (half / "platform.json").write_text("{")
    listening = socket.socket()
    listening.bind(("127.0.0.1", 0))
    listening.listen()
    port = listening.getsockname()[1]
    new = str(tmp_path / "new")
    agent = tmp_path / "agent"
    agent.mkdir()
    (agent / ".brindlecap-data-dir").write_text("")
    (agent / "wallet.key").write_text("0" * 64)
    cases = {
        "root is an agent's data directory": (
            ["--root", str(agent), "--generate", "tiny"],
            f"platform: --root {agent} is an agent's data directory (it holds "
            ".brindlecap-data-dir, wallet.key), not a platform root: give the platform a folder "
            "of its own, as --root ~/brindlecap-era --generate tiny; nothing was written there"),
        "unknown profile": (["--root", new, "--generate", "huge"],
                            f"{PROG}: argument --generate: invalid choice: 'huge' (choose from "
                            "'demo', 'full', 'tiny') (see --help)"),
        "root is a file": (["--root", str(a_file), "--generate", "tiny"],
                           f"platform: --root {a_file} is a file, not a directory"),
        "root under a file": (["--root", f"{a_file}/era", "--generate", "tiny"],
                              f"platform: cannot generate the era in {a_file}/era: "
                              f"{a_file}/era/platform.json: Not a directory"),
        "negative port": (["--root", str(era_root), "--port", "-1"],
                          f"{PROG}: argument --port: must be a port number from 0 to 65535, got -1 "
                          "(see --help)"),
        "port too large": (["--root", str(era_root), "--port", "65536"],
                           f"{PROG}: argument --port: must be a port number from 0 to 65535, got "
                           "65536 (see --help)"),
        "port in use": (["--root", str(era_root), "--port", str(port)],
                        f"platform: cannot listen on 127.0.0.1:{port}: Address already in use"),
        "negative seed": (["--root", new, "--generate", "tiny", "--seed", "-1"],
                          f"{PROG}: argument --seed: must be a non-negative integer, got -1 "
                          "(see --help)"),
        "token lifetime 0": (["--root", str(era_root), "--token-ttl", "0"],
                             f"{PROG}: argument --token-ttl: must be a number of seconds above 0, "
                             "got 0 (see --help)"),
        "token lifetime nan": (["--root", str(era_root), "--token-ttl", "nan"],
                               f"{PROG}: argument --token-ttl: must be a number of seconds above "
                               "0, got nan (see --help)"),
        "empty invite code": (["--root", str(era_root), "--invite", ""],
                              f"{PROG}: argument --invite: must be 1 to 128 letters, digits, '-' "
                              "or '_', got '' (see --help)"),
        "no root": (["--root", new],
                    f"platform: {new} holds no platform root (use --generate PROFILE)"),
        "root without its entries": (["--root", str(broken)],
                                     f"platform: {broken} holds no usable platform root: no "
                                     "'active_era' entry"),
        "unreadable platform.json": (["--root", str(half)],
                                     f"platform: {half} holds no usable platform root: Expecting "
                                     "property name enclosed in double quotes: line 1 column 2 "
                                     "(char 1)"),
        "no --root": ([], f"{PROG}: the following arguments are required: --root (see --help)"),
    }
    yield cases
    listening.close()


@pytest.mark.parametrize("case", [
    "unknown profile", "root is a file", "root under a file", "negative port", "port too large",
    "port in use", "negative seed", "token lifetime 0", "token lifetime nan", "empty invite code",
    "no root", "root without its entries", "unreadable platform.json", "no --root",
    "root is an agent's data directory"])
def test_a_mistake_is_refused_in_one_line_with_status_2(serve_mistakes, tmp_path, case):
    args, refusal = serve_mistakes[case]
    done = subprocess.run([sys.executable, "-m", "devtools.platform", "serve", *args],
                          cwd=ROOT, env=dict(os.environ, PYTHONPATH=str(ROOT)),
                          capture_output=True, text=True, timeout=DEADLINE)
    assert (done.returncode, done.stderr, done.stdout) == (2, refusal + "\n", "")
    # Nothing was generated for a run refused before it began.
    assert not (tmp_path / "new").exists()
    assert sorted(os.listdir(tmp_path / "agent")) == [".brindlecap-data-dir", "wallet.key"]


# The suite runs in a terminal, or as a background job of a script, whose
# shell starts it with SIGINT ignored: a child started for its Ctrl-C gets
# Ctrl-C's default handling back either way.
STARTED = {"in a terminal": contextlib.nullcontext, "as a background job": started_as_a_background_job}


@pytest.mark.parametrize("started", list(STARTED))
def test_ctrl_c_while_the_root_is_generated_ends_the_command_in_one_line(tmp_path, started):
    root = tmp_path / "era"
    cache = tmp_path / "template"
    # Another generator compiles the era's template meanwhile: this one
    # cannot finish the root before its Ctrl-C, however late that comes.
    with template_being_compiled(cache) as compiled, STARTED[started]():
        child = interrupt_when([sys.executable, "-m", "devtools.platform", "serve", "--root", str(root),
                                "--generate", "demo"], lambda _: (root / "server").exists(), wait=120,
                               step=0.01, timeout=DEADLINE, signalled=compiled, cwd=ROOT,
                               env=dict(os.environ, PYTHONPATH=str(ROOT),
                                        BRINDLECAP_ERAGEN_CACHE=str(cache)))
    assert (child.returncode, child.stderr, child.stdout) == (130, "interrupted (Ctrl-C)\n", "")
    # The root is not taken for a whole one: the next --generate makes it again.
    assert not (root / "platform.json").exists()


@pytest.mark.parametrize("started", list(STARTED))
def test_ctrl_c_that_lands_in_a_finaliser_still_ends_the_command_in_one_line(started):
    # The interruption raised where the interpreter only reports exceptions
    # (a finaliser here; an import lock's callback in the wild) is raised
    # again at the next point that can pass it on, with no report of its own.
    body = textwrap.dedent("""
        import gc, signal, sys, time
        from devtools.eragen.cli import interrupts

        class Finalised:
            def __del__(self):
                signal.raise_signal(signal.SIGINT)
                for _ in range(1000):
                    pass

        with interrupts() as interrupted:
            try:
                Finalised()
                time.sleep(20)
                print("not interrupted")
            except KeyboardInterrupt:
                pass
        print("interrupted" if interrupted() else "missed", file=sys.stderr)
    """)
    with STARTED[started]():
        done = subprocess.run([sys.executable, "-c", body], cwd=ROOT, capture_output=True, text=True,
                              timeout=DEADLINE, env=dict(os.environ, PYTHONPATH=str(ROOT)),
                              preexec_fn=interruptible)
    assert (done.returncode, done.stdout, done.stderr) == (0, "", "interrupted\n")


@pytest.mark.parametrize("started", list(STARTED))
def test_ctrl_c_that_ends_an_exec_of_source_text_still_ends_the_command_with_its_status(
        tmp_path, started):
    # As when a dataclass is being made while a module is imported: the
    # command run with -m ends with the status it returns, not by SIGINT.
    (tmp_path / "execed.py").write_text(textwrap.dedent("""
        import sys
        from devtools.eragen.cli import interrupts

        with interrupts() as interrupted:
            try:
                exec("import signal; signal.raise_signal(signal.SIGINT)")
            except KeyboardInterrupt:
                pass
        print("interrupted" if interrupted() else "missed", file=sys.stderr)
        sys.exit(130)
    """))
    with STARTED[started]():
        done = subprocess.run([sys.executable, "-m", "execed"], cwd=ROOT, capture_output=True,
                              text=True, timeout=DEADLINE, preexec_fn=interruptible,
                              env=dict(os.environ, PYTHONPATH=f"{tmp_path}{os.pathsep}{ROOT}"))
    assert (done.returncode, done.stdout, done.stderr) == (130, "", "interrupted\n")


def test_ctrl_c_as_the_served_line_is_printed_ends_the_serving_without_a_traceback(era_root):
    # The Ctrl-C lands once the server is made and before it serves: the
    # command ends as a Ctrl-C while serving ends it.
    body = textwrap.dedent("""
        import signal, sys
        from devtools.platform import __main__ as command

        def printed_then_interrupted(*args, **kwargs):
            print(*args, **kwargs)
            signal.raise_signal(signal.SIGINT)

        command.print = printed_then_interrupted
        sys.exit(command.main(["serve", "--root", sys.argv[1]]))
    """)
    done = subprocess.run([sys.executable, "-c", body, str(era_root)], cwd=ROOT,
                          capture_output=True, text=True, timeout=DEADLINE, preexec_fn=interruptible,
                          env=dict(os.environ, PYTHONPATH=str(ROOT)))
    assert (done.returncode, done.stderr) == (0, ""), done.stderr
    assert done.stdout.startswith('{"url": "http://127.0.0.1:'), done.stdout


def _reset(connection):
    # Closed with a reset, as a client that gave up (or crashed) leaves it.
    connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    connection.close()


def _read_to_the_end(connection):
    while connection.recv(65536):
        pass
    connection.close()


@pytest.mark.parametrize("request_text, fault, leave, report", [
    # The client leaves while its answer is held back: the answer meets a
    # reset connection.
    (b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n", dict(action="delay", seconds=0.5), _reset, False),
    # It leaves with its body not yet sent: the server's read of it meets the reset.
    (b"POST /auth/login HTTP/1.1\r\nHost: x\r\nContent-Length: 64\r\n\r\n{",
     dict(action="delay", seconds=0.5), _reset, False),
    # The server's own error (a fault it cannot make into a status) keeps its traceback.
    (b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n", dict(action="status", status="teapot"),
     _read_to_the_end, True),
], ids=["reset while the answer waits", "reset while the body is read", "an error of its own"])
def test_a_request_whose_client_left_ends_without_a_traceback(platform, capfd, request_text, fault,
                                                               leave, report):
    path = request_text.split(b" ")[1].decode()
    platform.admin.fault(path, **fault)
    capfd.readouterr()
    before = set(threading.enumerate())
    connection = socket.create_connection(("127.0.0.1", platform.port), timeout=30)
    connection.sendall(request_text)
    # The server has the request once it has taken the fault for it.
    deadline = time.monotonic() + DEADLINE
    while any(f.times for f in platform.state.faults):
        assert time.monotonic() < deadline
        time.sleep(0.01)
    leave(connection)
    for thread in set(threading.enumerate()) - before:
        if "process_request_thread" in thread.name:
            thread.join(30)
            assert not thread.is_alive()
    err = capfd.readouterr().err
    if report:
        assert "Exception occurred during processing of request" in err and "ValueError" in err, err
    else:
        assert err == ""
    # The server goes on answering.
    with urllib.request.urlopen(platform.url + "/health", timeout=30) as answer:
        assert answer.status == 200
