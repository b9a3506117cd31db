"""The README's sessions, run as a reader pastes them, what `import
brindlecap` tells a reader, and the README and its pages under docs/ as a
reader finds them: every line within 120 columns, every path and link they
name there."""

import os
import re
import signal
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest
from child_support import interruptible

from tests.tooling.doc_pages import REPO, first_template, pages, section
from wait_support import DEADLINE, without_stop_waits  # noqa: E402

pytestmark = pytest.mark.search_processes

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
    _, blocks = section("Use it from Python")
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


# The line of a search that went through the tiny era's graphs within the
# session's wait and ended by itself: how far it gets is the machine's pace.
EXHAUSTED = re.compile(r"^Search template 'genetic' is exhausted: [^\n]*the search has ended\n",
                       re.M)


def unquiet(stderr: str) -> str:
    """What the session wrote to its error output but stop()'s lines of the
    waits a busy machine makes it take (a worker still evaluating a graph
    as it returns among them), and the end a fast one reaches."""
    return EXHAUSTED.sub("", without_stop_waits(stderr))


def searched(line: str) -> bool:
    """The session's status after its wait: the search still running, or
    ended by itself because its template had nothing new to propose (a fast
    machine goes through the tiny era's graphs within the wait)."""
    if line.startswith("SearchStatus(running=True,"):
        return True
    return (line.startswith("SearchStatus(running=False,")
            and "Search template 'genetic' is exhausted: " in line
            and "the search has ended" in line)


# Runs of the section: what it leaves running after its search shows on
# some runs only (its threads against the platform it shuts down).
RUNS = 4


@pytest.mark.slow
def test_the_readme_python_section_runs_as_printed_and_ends_quiet(tmp_path):
    code = readme_python_section()
    before = checkout_state()

    def paste(work):
        work.mkdir()
        env, home = readers_env(work)
        return home, pasted(code, env)

    # One after another: each is a session of some 170 MB with a compiler
    # beside it, and two side by side made the height of a whole run.
    works = [tmp_path / f"run{i}" for i in range(RUNS)]
    runs = [paste(work) for work in works]
    for work, (home, done) in zip(works, runs):
        assert done.returncode == 0, done.stdout + done.stderr
        lines = done.stdout.splitlines()
        assert re.fullmatch(r"registered 0x[0-9a-f]{40}", lines[0]), done.stdout
        assert searched(lines[1]), done.stdout
        # Nothing it started goes on after it: no thread of its search is
        # left to fail against the platform the session has shut down.
        assert unquiet(done.stderr) == "", done.stderr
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
    # The section's search as printed, but for its wait: what the hook
    # answers needs the search in its stride (a graph evaluated, or the
    # search ended by itself with nothing new to propose), not ten seconds
    # of it.
    assert code.count("            time.sleep(10)\n") == 1, code
    code = code.replace("            time.sleep(10)\n", textwrap.indent(textwrap.dedent(f"""\
        deadline = time.monotonic() + {DEADLINE:g}
        while time.monotonic() < deadline:
            now = handle.status()
            if now.total_evaluated or not now.running:
                break
            time.sleep(0.1)
        """), " " * 12))
    env, _home = readers_env(tmp_path)
    env["BRINDLECAP_SEARCH_MEMORY_GB"] = "0"  # the session needs no free memory of this machine
    # Run as a script from the checkout (the loopback platform is in its
    # devtools/), so that the interpreter's own exit runs the hooks.
    done = subprocess.run([sys.executable, "-c", code], cwd=REPO, env=env, capture_output=True,
                          text=True, timeout=600)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "Traceback" not in done.stderr and "AttributeError" not in done.stderr, done.stderr
    lines = done.stdout.splitlines()
    assert searched(lines[1]), done.stdout
    # The hook's line is the last: the final status of the stopped search,
    # with the counts its status gave while it ran.
    final = lines[-1].removeprefix("None ") if "stop" in hook else lines[-1]
    assert final.startswith("SearchStatus(running=False, n_jobs=1, total_evaluated="), done.stdout
    running = int(re.search(r"total_evaluated=(\d+)", lines[1]).group(1))
    assert int(re.search(r"total_evaluated=(\d+)", final).group(1)) >= running, done.stdout
    assert unquiet(done.stderr) == "", done.stderr


def test_the_package_says_where_to_start_and_its_version():
    pyproject = (REPO / "pyproject.toml").read_text()
    version = re.search(r'^version = "([^"]+)"', pyproject, flags=re.M).group(1)
    done = subprocess.run(
        [sys.executable, "-c", "import brindlecap; print(brindlecap.__version__); print(brindlecap.__doc__)"],
        capture_output=True, text=True, timeout=DEADLINE, cwd="/")
    assert done.returncode == 0, done.stderr
    printed_version, doc = done.stdout.split("\n", 1)
    assert printed_version == version
    for name in ("brindlecap.joinflow", "brindlecap.search_templates", "configure", "register", "search",
                 "README.md"):
        assert name in doc


def test_the_readme_template_is_the_demos_once_and_its_canonical_string_as_printed(tmp_path):
    from brindlecap.gui.services.canonical import canonical_graph_string

    sys.path.insert(0, str(REPO))
    try:
        from devtools import session_template
    finally:
        sys.path.remove(str(REPO))
    text, namespace = first_template()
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
    path.write_text(section("A first template")[1][0])
    for _ in range(2):
        loaded = _template_from_file(str(path))
        assert list(loaded(None)) == graphs and list(loaded(None)) == []
    shown = re.search(r"`(latitudinal_rank_688068\(longitudinal_accumulators_25c7fb[^`]*)`", text)
    assert shown and shown.group(1) == canonical_graph_string(graphs[1])


def _verdicts_session(tmp_path, extra=""):
    """The README's verdicts session run as pasted, with `extra` pasted
    between its template and its reading; what it printed and what the
    README says it prints."""
    text, blocks = section("A first template")
    printed = text.split("\nIt prints", 1)[1].split(":\n\n", 1)[1]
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


# ------------------------------------------------------------ the README and its pages

def _slug(heading):
    """The anchor a heading gets: lower case, its punctuation dropped but for
    hyphens, each space a hyphen."""
    return re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")


def _headings(page):
    return [line.lstrip("#").strip() for line in page.read_text().splitlines()
            if re.match(r"#{1,6} ", line)]


def _prose(page):
    """A page's lines outside its fenced code blocks, with their numbers."""
    fenced = False
    for number, line in enumerate(page.read_text().splitlines(), 1):
        if line.startswith("```"):
            fenced = not fenced
        elif not fenced:
            yield number, line


def test_every_line_of_the_readme_and_its_pages_is_within_120_columns():
    long = [f"{page.relative_to(REPO)}:{number} ({len(line)})"
            for page in pages() for number, line in enumerate(page.read_text().splitlines(), 1)
            if len(line) > 120]
    assert long == []


def _tracked_tops():
    listed = subprocess.run(["git", "ls-files", "-co", "--exclude-standard"], cwd=REPO,
                            capture_output=True, text=True, check=True).stdout.split()
    return {name.split("/", 1)[0] for name in listed if "/" in name}


def test_every_path_of_the_checkout_the_pages_name_exists():
    # A path in backticks whose first part is a folder of the checkout (the
    # agent's own files, `features/...` in a data directory, are not), or a
    # command run from the checkout (`./scripts/demo --help`).
    tops = _tracked_tops()
    assert {"devtools", "docs", "scripts", "src", "tests"} <= tops
    named, missing = 0, []
    for page in pages():
        for number, line in _prose(page):
            for code in re.findall(r"`([^`]+)`", line):
                path = code.split()[0].removeprefix("./")
                if "/" not in path or path.split("/", 1)[0] not in tops:
                    continue
                if re.search(r"[<>*]|\.\.\.|\{", path):
                    continue
                named += 1
                if not (REPO / path).exists():
                    missing.append(f"{page.relative_to(REPO)}:{number}: {code}")
    assert named >= 20, named
    assert missing == []


def test_every_link_of_the_pages_leads_to_a_page_and_a_heading_there():
    links, broken = 0, []
    for page in pages():
        text = "\n".join(line for _, line in _prose(page))
        for target in re.findall(r"\]\(([^)\s]+)\)", text):
            if re.match(r"[a-z]+://", target):
                continue
            links += 1
            where, _, anchor = target.partition("#")
            to = (page.parent / where).resolve() if where else page
            if not to.is_file():
                broken.append(f"{page.relative_to(REPO)}: {target} (no such file)")
            elif anchor and anchor not in map(_slug, _headings(to)):
                broken.append(f"{page.relative_to(REPO)}: {target} (no such heading)")
    assert links >= 30, links
    assert broken == []


def test_the_readme_links_every_page_and_each_page_names_its_headings_by_links():
    readme, *docs = pages()
    assert docs, "the reference is in pages under docs/"
    linked = {(REPO / target.split("#")[0]).resolve()
              for target in re.findall(r"\]\((docs/[^)\s]+)\)", readme.read_text())}
    assert set(docs) <= linked, sorted(p.name for p in set(docs) - linked)
    # A heading named in quotes on a page that does not hold it ('see
    # "Install"') is a reference left without its link.
    headings = {h: page for page in pages() for h in _headings(page) if len(h.split()) > 1
                or h in ("Install", "Tests", "Sanitizers", "Benchmarks", "Demo", "Formatting")}
    stale = [f"{page.relative_to(REPO)}: {quoted!r}"
             for page in pages()
             for quoted in re.findall(r'"([^"]+)"', " ".join(line.strip() for _, line in _prose(page)))
             if quoted in headings and quoted not in _headings(page)]
    assert stale == []


def _evaluations_recorded(work):
    import sqlite3

    for db in work.glob("tmp*/agent/tracking.db"):
        try:
            conn = sqlite3.connect(f"file:{db}?mode=ro", uri=True, timeout=5.0)
            try:
                return conn.execute("SELECT COUNT(*) FROM signal_evaluations").fetchone()[0]
            finally:
                conn.close()
        except sqlite3.Error:  # the store is being made
            return 0
    return 0


@pytest.mark.slow
def test_the_readme_python_section_interrupted_stops_its_search_before_its_blocks_close(tmp_path):
    import signal
    import time

    env, home = readers_env(tmp_path)
    env["BRINDLECAP_SEARCH_MEMORY_GB"] = "0"
    from child_support import interruptible

    # Ctrl-C as a terminal gives it, however the suite was started (a
    # background job's children inherit SIGINT ignored).
    # The section's search as printed, but for its wait: however slowly a
    # busy machine records the first evaluation, the search still runs when
    # the Ctrl-C comes. The wait is made of short sleeps, as the printed one
    # is short: a Ctrl-C the system hands to another of the process's threads
    # is acted on in the main thread only once its sleep returns.
    code = readme_python_section()
    assert code.count("time.sleep(10)") == 1, code
    code = code.replace("time.sleep(10)",
                        f"for _ in range({int(DEADLINE * 10)}): time.sleep(0.1)")
    session = subprocess.Popen([sys.executable, "-c", code], cwd=REPO, env=env,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               preexec_fn=interruptible)
    try:
        # Ctrl-C while the search runs: its first evaluation recorded says it
        # does.
        deadline = time.monotonic() + DEADLINE
        while _evaluations_recorded(tmp_path) < 1 and session.poll() is None \
                and time.monotonic() < deadline:
            time.sleep(0.05)
        assert session.poll() is None, session.communicate()
        session.send_signal(signal.SIGINT)
        out, err = session.communicate(timeout=DEADLINE)
    finally:
        if session.poll() is None:
            session.kill()
            session.wait()
    assert session.returncode == -signal.SIGINT, out + err
    assert err.rstrip().endswith("KeyboardInterrupt"), err
    # The search ended before the platform and the folder went: no poll or
    # send met the platform gone, no write met the folder removed.
    assert "DATABASE_WRITE_FAILED" not in err and "failed" not in err.lower(), err
    assert list(tmp_path.iterdir()) == [home]


def _sigint_pending(pid):
    """Whether a SIGINT sent to the process is still pending, not yet taken
    by any of its threads."""
    status = Path(f"/proc/{pid}/status").read_text()
    masks = [int(line.split()[1], 16) for line in status.splitlines()
             if line.startswith(("SigPnd:", "ShdPnd:"))]
    return any(mask & (1 << (signal.SIGINT - 1)) for mask in masks)


def _with_a_step_held_until_told(code):
    """The README's session with a template whose step waits until a line
    comes on stdin (so that stop() waits on it), and a word, as the
    interruption leaves its stop(), of whether the step had returned by then."""
    head, rest = code.split("\nwith tempfile.TemporaryDirectory()", 1)
    template = textwrap.dedent("""\
        import sys, threading
        told, returned = threading.Event(), threading.Event()
        threading.Thread(target=lambda: (sys.stdin.readline(), told.set()), daemon=True).start()


        def held(ctx):
            told.wait(300)
            returned.set()
            yield {"type": "feature", "node": "alpha_a", "children": []}
        """)
    session = "with tempfile.TemporaryDirectory()" + rest
    # The line that says the search runs is said inside the session's try:
    # a Ctrl-C that lands as it is printed is still the session's own, its
    # finally the one that stops the search.
    assert "        handle = search()\n        try:\n" in session
    session = session.replace("        handle = search()\n        try:\n",
                              "        handle = search(held)\n        try:\n"
                              "            print('searching', flush=True)\n")
    stop = "            handle.stop()"
    assert stop in session
    head_of, tail_of = session.split(stop, 1)
    tail_of = tail_of.split("\n", 1)[1]
    session = head_of + textwrap.indent(textwrap.dedent("""\
        try:
            handle.stop()
        except KeyboardInterrupt:
            print("interrupted; the step had returned:", returned.is_set(), flush=True)
            raise
        """), "            ") + tail_of
    return head + "\n" + template + "\n" + session


@pytest.mark.slow
@pytest.mark.parametrize("in_stop", [1, 2], ids=["once", "twice"])
def test_a_ctrl_c_in_the_readme_sessions_stop_lets_the_stop_finish_first(tmp_path, in_stop):
    # Ctrl-C, then Ctrl-C again while stop() waits on the template's step:
    # stop() does all of its work first (the step returns, its worker ends)
    # and raises the KeyboardInterrupt then, so that the blocks close with
    # no thread of the search left writing into the folder they remove.
    # Ctrl-C twice more in stop() is the way out of a stop that waits too
    # long: it raises at once.
    import signal
    import threading
    import time

    env, home = readers_env(tmp_path)
    env.update(BRINDLECAP_SEARCH_MEMORY_GB="0", PYTHONPATH=str(REPO))
    script = tmp_path / "session.py"
    script.write_text(_with_a_step_held_until_told(readme_python_section()))
    session = subprocess.Popen([sys.executable, str(script)], cwd=REPO, env=env,
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, preexec_fn=interruptible)
    err_lines = []
    try:
        for wanted in ("registered", "searching"):
            line = session.stdout.readline()
            assert line.startswith(wanted), (line, session.poll())
        session.send_signal(signal.SIGINT)
        # stop() says what it waits for once it has waited a second.
        for line in session.stderr:
            err_lines.append(line)
            if line.startswith("stop(): waiting for the template 'held'"):
                break
        else:
            raise AssertionError("".join(err_lines))
        for _ in range(in_stop):
            session.send_signal(signal.SIGINT)
            # The next step is taken only once the signal has reached the
            # session (the kernel holds it pending no more): a stop() it
            # broke off would have raised by then.
            deadline = time.monotonic() + DEADLINE
            while _sigint_pending(session.pid):
                assert time.monotonic() < deadline and session.poll() is None
                time.sleep(0.01)
        said = []
        if in_stop == 2:
            # Twice raises at once, the step still held: its line is awaited
            # before the step is let go, however late the session acts on the
            # signal, so that the step has not returned when it is said.
            reader = threading.Thread(target=lambda: said.append(session.stdout.readline()),
                                      daemon=True)
            reader.start()
            reader.join(DEADLINE)
            assert said and said[0].startswith("interrupted; "), (said, session.poll())
        session.stdin.write("return from the step\n")
        session.stdin.flush()
        out, err = session.communicate(timeout=DEADLINE)
        out = "".join(said) + out
    finally:
        if session.poll() is None:
            session.kill()
            session.wait()
    err = "".join(err_lines) + err
    assert session.returncode == -signal.SIGINT, out + err
    assert out.splitlines()[-1:] == [f"interrupted; the step had returned: {in_stop == 1}"], out + err
    assert err.rstrip().endswith("KeyboardInterrupt"), err
    if in_stop == 1:
        assert "DATABASE_WRITE_FAILED" not in err and "failed" not in err.lower(), err
        assert "stop() returned after" not in err, err
        # The folder went whole, its wallet key with it.
        assert list(tmp_path.iterdir()) == [home, script]
