"""The loopback platform as a command and as a test helper, at its edges:
its help as a newcomer reads it, and a server nobody stopped."""

import os
import subprocess
import sys
import textwrap

import pytest

from devtools.platform.server import DEFAULT_INVITE_CODE

from .conftest import ROOT


@pytest.mark.parametrize("columns", ["60", "80", "120"])
def test_the_serve_help_keeps_the_invite_code_whole(columns):
    done = subprocess.run([sys.executable, "-m", "devtools.platform", "serve", "--help"],
                          cwd=ROOT, env=dict(os.environ, COLUMNS=columns, PYTHONPATH=str(ROOT)),
                          capture_output=True, text=True, timeout=60)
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
                          text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("http://127.0.0.1:") and done.stderr == ""
