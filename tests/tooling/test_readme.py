"""The README's "Use it from Python" section, run as a reader pastes it, and
what `import brindlecap` tells a reader."""

import concurrent.futures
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


def readme_section(title):
    """The text of the README's section `title` and its Python blocks."""
    text = (REPO / "README.md").read_text()
    section = text.split(f"\n## {title}\n", 1)[1].split("\n## ", 1)[0]
    return section, re.findall(r"^```python\n(.*?)^```$", section, flags=re.S | re.M)


def readme_python_section():
    _, blocks = readme_section("Use it from Python")
    assert len(blocks) == 1, "the section holds one Python block"
    return blocks[0]


def readers_env(tmp_path):
    """A reader's environment: nothing of the test run's own settings, and a
    home folder of its own under `tmp_path`."""
    home = tmp_path / "home"
    home.mkdir()
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("BRINDLECAP_DB", "BRINDLECAP_INVITE", "BRINDLECAP_ERAGEN",
                                "BRINDLECAP_TEST", "XDG_", "PYTEST"))}
    env.update(HOME=str(home), TMPDIR=str(tmp_path))
    return env, home


def pasted(code, env):
    """`code` fed to the interpreter's prompt in the checkout, as a reader
    pastes it."""
    return subprocess.run([sys.executable, "-c", CONSOLE], input=code, cwd=REPO, env=env,
                          capture_output=True, text=True, timeout=600)


def checkout_state():
    return subprocess.run(["git", "status", "--porcelain", "--untracked-files=all"],
                          cwd=REPO, capture_output=True, text=True, check=True).stdout


# Runs of the section, side by side: what it leaves running after its search
# shows on some runs only (its threads against the platform it shuts down).
RUNS = 4


@pytest.mark.slow
def test_the_readme_python_section_runs_as_printed_and_ends_quiet(tmp_path):
    code = readme_python_section()
    before = checkout_state()

    def paste(work):
        work.mkdir()
        env, home = readers_env(work)
        return home, pasted(code, env)

    with concurrent.futures.ThreadPoolExecutor(RUNS) as pool:
        works = [tmp_path / f"run{i}" for i in range(RUNS)]
        runs = list(pool.map(paste, works))
    for work, (home, done) in zip(works, runs):
        assert done.returncode == 0, done.stdout + done.stderr
        lines = done.stdout.splitlines()
        assert re.fullmatch(r"registered 0x[0-9a-f]{40}", lines[0]), done.stdout
        assert lines[1].startswith("SearchStatus(running=True,"), done.stdout
        # Nothing it started goes on after it: no thread of its search is
        # left to fail against the platform the session has shut down.
        assert done.stderr == "", done.stderr
        # The session's temporary folder is gone; nothing was written to the
        # home folder but the era generator's compiler cache.
        assert list(work.iterdir()) == [home]
        assert not (home / ".brindlecap").exists()
    assert checkout_state() == before


def _with_exit_hook(code, hook, after):
    """The README's session with an exit hook of the agent's own: `hook`
    registered after its imports, or after `search()` (`after`), and the
    handle kept in `final` once `search()` has returned it."""
    head, rest = code.split("\nwith tempfile.TemporaryDirectory()", 1)
    register = f"atexit.register({hook})\n"
    session = "with tempfile.TemporaryDirectory()" + rest
    assert "        handle = search()\n" in session
    keep = "        handle = search()\n        final.append(handle)\n"
    if after:
        keep += "        " + register
        register = ""
    session = session.replace("        handle = search()\n", keep)
    return head + "\nimport atexit\nfinal = []\n" + register + "\n" + session


@pytest.mark.slow
@pytest.mark.parametrize("hook, after", [
    # A hook registered before the first search(), so it runs
    # after the exit step that lets the stopped search go.
    ("lambda: print(final[0].status())", False),
    # A hook that stops the search itself and then asks, before and after
    # that exit step.
    ("lambda: print(final[0].stop(), final[0].status())", False),
    ("lambda: print(final[0].stop(), final[0].status())", True),
], ids=["status-after-exit-step", "stop-status-after-exit-step", "stop-status-before-exit-step"])
def test_a_handle_answers_from_the_agents_exit_hook(tmp_path, hook, after):
    code = _with_exit_hook(readme_python_section(), hook, after)
    env, _home = readers_env(tmp_path)
    env["BRINDLECAP_SEARCH_MEMORY_GB"] = "0"  # the session needs no free memory of this machine
    # Run as a script from the checkout (the loopback platform is in its
    # devtools/), so that the interpreter's own exit runs the hooks.
    done = subprocess.run([sys.executable, "-c", code], cwd=REPO, env=env, capture_output=True,
                          text=True, timeout=600)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "Traceback" not in done.stderr and "AttributeError" not in done.stderr, done.stderr
    lines = done.stdout.splitlines()
    assert lines[1].startswith("SearchStatus(running=True,"), done.stdout
    # The hook's line is the last: the final status of the stopped search,
    # with the counts its status gave while it ran.
    final = lines[-1].removeprefix("None ") if "stop" in hook else lines[-1]
    assert final.startswith("SearchStatus(running=False, n_jobs=1, total_evaluated="), done.stdout
    running = int(re.search(r"total_evaluated=(\d+)", lines[1]).group(1))
    assert int(re.search(r"total_evaluated=(\d+)", final).group(1)) >= running, done.stdout
    assert done.stderr == "", done.stderr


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


def readme_template():
    """The README's template block, run: its names."""
    section, blocks = readme_section("Write your own template")
    assert len(blocks) == 2, "the section holds the template and the session that runs it"
    namespace = {}
    exec(blocks[0], namespace)
    return section, namespace


def test_the_readme_template_is_the_demos_once_and_its_canonical_string_as_printed(tmp_path):
    from brindlecap.gui.services.canonical import canonical_graph_string

    sys.path.insert(0, str(REPO))
    try:
        from devtools import session_template
    finally:
        sys.path.remove(str(REPO))
    section, namespace = readme_template()
    graphs = list(namespace["candidates"](None))
    # Every graph it shows is one the demo's template yields, as it yields it.
    demo = [g for label, g in session_template.CANDIDATES.items() if label != "rank(alpha_b)"]
    assert graphs == demo
    # Its template yields them on its first run only; each `once` has its own.
    template = namespace["template"]
    assert list(template(None)) == graphs and list(template(None)) == []
    assert list(namespace["once"](namespace["candidates"])(None)) == graphs
    # As a template file, loaded inside the sandbox, each load has its own.
    from brindlecap.search_templates import _template_from_file

    path = tmp_path / "my_template.py"
    path.write_text(readme_section("Write your own template")[1][0])
    for _ in range(2):
        loaded = _template_from_file(str(path))
        assert list(loaded(None)) == graphs and list(loaded(None)) == []
    shown = re.search(r"`(latitudinal_rank_688068\(longitudinal_accumulators_25c7fb[^`]*)`", section)
    assert shown and shown.group(1) == canonical_graph_string(graphs[1])


def _verdicts_session(tmp_path, extra=""):
    """The README's verdicts session run as pasted, with `extra` pasted
    between its template and its reading; what it printed and what the
    README says it prints."""
    section, blocks = readme_section("Write your own template")
    printed = section.split("\nIt prints", 1)[1].split(":\n\n", 1)[1]
    printed = [line[4:] for line in printed.split("\n\n", 1)[0].splitlines()]
    env, _ = readers_env(tmp_path)
    done = pasted(blocks[0] + extra + blocks[1], env)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "Traceback" not in done.stderr, done.stderr
    return done, printed


@pytest.mark.slow
def test_the_readme_verdicts_session_runs_as_pasted_and_prints_what_it_says(tmp_path):
    before = checkout_state()
    done, printed = _verdicts_session(tmp_path)
    # The wait ended at the template's error, with each of its five graphs
    # evaluated once and its verdict read back from the tracking store.
    assert done.stdout.splitlines() == printed, done.stdout
    assert checkout_state() == before


# What a template may yield beside its graphs, each of which the store keeps
# as a row: a text and None (recorded with a null graph) and a mapping that is
# no graph the canonical form reads.
NOT_GRAPHS = textwrap.dedent("""\
    readme_candidates = candidates

    def candidates(ctx):
        yield from readme_candidates(ctx)
        yield "rank(alpha_a)"
        yield None
        yield {"type": "rotation", "node": "latitudinal_rank_688068", "children": "alpha_a"}

""")


@pytest.mark.slow
def test_the_readme_verdicts_session_reads_every_row_the_store_can_hold(tmp_path):
    done, printed = _verdicts_session(tmp_path, NOT_GRAPHS)
    lines = done.stdout.splitlines()
    # The README's five rows, then one row for each of the three, its graph
    # as stored.
    assert lines[:5] == printed[:5], done.stdout
    assert [line.split()[0] for line in lines[5:8]] == ["rejected"] * 3, done.stdout
    assert [line.split(None, 2)[2] for line in lines[5:8]] == [
        "null", "null",
        '{"children": "alpha_a", "node": "latitudinal_rank_688068", "type": "rotation"}'], \
        done.stdout
    assert lines[8].startswith("8 evaluated; "), done.stdout
