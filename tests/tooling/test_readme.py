"""The README's "Use it from Python" section, run as a reader pastes it, and
what `import brindlecap` tells a reader."""

import os
import re
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]

# Feeds the snippet to an interactive console line by line, as a paste into
# the interpreter's prompt does (a blank line inside a block would end it
# there), and fails on the first error.
CONSOLE = textwrap.dedent("""\
    import code, sys
    class Console(code.InteractiveConsole):
        failed = False
        def showtraceback(self):
            Console.failed = True
            super().showtraceback()
        showsyntaxerror = showtraceback
    console = Console()
    more = False
    for line in sys.stdin.read().splitlines():
        more = console.push(line)
        if Console.failed:
            sys.exit(1)
    if more:
        console.push("")
    sys.exit(1 if Console.failed else 0)
""")


def readme_python_section():
    text = (REPO / "README.md").read_text()
    section = text.split("\n## Use it from Python\n", 1)[1].split("\n## ", 1)[0]
    blocks = re.findall(r"^```python\n(.*?)^```$", section, flags=re.S | re.M)
    assert len(blocks) == 1, "the section holds one Python block"
    return blocks[0]


def checkout_state():
    return subprocess.run(["git", "status", "--porcelain", "--untracked-files=all"],
                          cwd=REPO, capture_output=True, text=True, check=True).stdout


@pytest.mark.slow
def test_the_readme_python_section_runs_as_printed(tmp_path):
    code = readme_python_section()
    home = tmp_path / "home"
    home.mkdir()
    # A reader's environment: nothing of the test run's own settings.
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("BRINDLECAP_DB", "BRINDLECAP_INVITE", "BRINDLECAP_ERAGEN",
                                "BRINDLECAP_TEST", "XDG_", "PYTEST"))}
    env.update(HOME=str(home), TMPDIR=str(tmp_path))
    before = checkout_state()
    done = subprocess.run([sys.executable, "-c", CONSOLE], input=code, cwd=REPO, env=env,
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stdout + done.stderr
    lines = done.stdout.splitlines()
    assert re.fullmatch(r"registered 0x[0-9a-f]{40}", lines[0]), done.stdout
    assert lines[1].startswith("SearchStatus(running=True,"), done.stdout
    assert "Traceback" not in done.stderr, done.stderr
    # The session's temporary folder is gone; nothing was written to the home folder
    # but the era generator's compiler cache.
    assert list(tmp_path.iterdir()) == [home]
    assert not (home / ".brindlecap").exists()
    assert checkout_state() == before


def test_the_package_says_where_to_start_and_its_version():
    pyproject = (REPO / "pyproject.toml").read_text()
    version = re.search(r'^version = "([^"]+)"', pyproject, flags=re.M).group(1)
    done = subprocess.run(
        [sys.executable, "-c", "import brindlecap; print(brindlecap.__version__); print(brindlecap.__doc__)"],
        capture_output=True, text=True, timeout=60, cwd="/")
    assert done.returncode == 0, done.stderr
    printed_version, doc = done.stdout.split("\n", 1)
    assert printed_version == version
    for name in ("brindlecap.joinflow", "brindlecap.search_templates", "configure", "register", "search",
                 "README.md"):
        assert name in doc


def test_the_readme_template_is_the_demos_and_its_canonical_string_as_printed():
    from brindlecap.gui.services.canonical import canonical_graph_string

    sys.path.insert(0, str(REPO))
    try:
        from devtools import session_template
    finally:
        sys.path.remove(str(REPO))
    text = (REPO / "README.md").read_text()
    section = text.split("\n## Write your own template\n", 1)[1].split("\n## ", 1)[0]
    blocks = re.findall(r"^```python\n(.*?)^```$", section, flags=re.S | re.M)
    assert len(blocks) == 1, "the section holds one Python block"
    namespace = {}
    exec(blocks[0], namespace)
    graphs = list(namespace["template"](None))
    # Every graph it shows is one the demo's template yields, as it yields it.
    demo = [g for label, g in session_template.CANDIDATES.items() if label != "rank(alpha_b)"]
    assert graphs == demo
    shown = re.search(r"`(latitudinal_rank_688068\(longitudinal_accumulators_25c7fb[^`]*)`", section)
    assert shown and shown.group(1) == canonical_graph_string(graphs[1])
