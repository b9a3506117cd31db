"""A newcomer's mistakes, as the user meets them in a fresh process against
the loopback platform: each line names what was done, the object (the
platform's address and the wallet, the data directory, the refused call
with its path or module and the template's line, what was given in place of
a template, the graph's node) and the fix, and nothing is made or lost."""

import json
import os
import re
import subprocess
import sys
import textwrap

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from child_support import new_users_environment  # noqa: E402
from entry_support import REFUSAL_FIX  # noqa: E402
from test_a_newcomers_search import session  # noqa: E402

# Its sessions are new users' processes, each running a search of its own
# (some 170 MB).
pytestmark = pytest.mark.search_processes

# ------------------------------------------------------------ a wallet at a platform that does not know it


COMING_BACK = """
    from brindlecap.joinflow import login

    def answered(call):
        # What code that branches on the refusal reads of it, and of its cause.
        try:
            call()
        except Exception as e:
            cause = e.__cause__
            return [type(e).__name__, e.reason, e.status_code,
                    type(cause).__name__, cause.reason, cause.status_code]

    data_dir = os.path.realpath(work + "/agent")
    key = open(data_dir + "/wallet.key").read()
    said["address"] = register().address
    said["data_dir"] = data_dir
    # The same data directory at another platform (or this one started anew):
    # it knows no wallet of it.
    with running_platform(platform_root(work + "/other-era", profile="tiny")) as other:
        said["other"] = other.url
        configure(server_url=other.url)
        said["register"] = attempt(register)
        said["register invite"] = attempt(lambda: register(invite_code="BRINDLE-DEMO-INVITE"))
        said["answered"] = {
            "register": answered(register),
            "register invite": answered(lambda: register(invite_code="BRINDLE-DEMO-INVITE")),
            "login": answered(lambda: login(key)),
        }
        # A data directory of a wallet that only the other platform knows.
        other_dir = os.path.realpath(work + "/other-agent")
        register(invite_code="BRINDLE-DEMO-INVITE", data_dir=other_dir)
        configure(data_dir=data_dir)
    said["key kept"] = open(data_dir + "/wallet.key").read() == key
    # The way out it names: back to the platform the wallet was registered at.
    configure(server_url=platform.url)
    said["back"] = attempt(lambda: register().address)
    # register(data_dir=...) of that data directory here: the process's data
    # directory is moved there, said with the way back, which works.
    said["other_dir"] = other_dir
    said["moved"] = attempt(lambda: register(data_dir=other_dir))
    configure(data_dir=data_dir)
    said["moved back"] = attempt(lambda: register().address)
"""


@pytest.fixture(scope="module")
def coming_back(tmp_path_factory):
    said, _ = session(tmp_path_factory.mktemp("coming-back"), COMING_BACK)
    return said


@pytest.mark.parametrize("call, unused_code", [("register", False), ("register invite", True)])
def test_a_wallet_the_platform_does_not_know_names_the_platform_the_wallet_and_the_ways_out(
        coming_back, call, unused_code):
    said = coming_back
    assert said[call] == ["AuthError", (
        f"no wallet with this address: the platform at {said['other']!r} does not know the wallet "
        f"{said['address']!r} of the data directory {said['data_dir']!r} (its wallet.key): it was "
        "registered at another platform, or at one started anew that kept no wallets (the loopback "
        "platform keeps them in memory only). To come back to it, call configure(server_url=...) "
        "with the address of the platform it was registered at, then register(); for a new wallet "
        "at this platform, use a new data directory: register(invite_code=..., data_dir=...)."
        + (" The invite code given was not used: a data directory with a wallet.key registers no "
           "other wallet." if unused_code else "")
        + " Nothing was changed.")]


@pytest.mark.parametrize("call", ["register", "register invite", "login"])
def test_a_wallet_the_platform_does_not_know_keeps_the_platforms_reason_and_status(
        coming_back, call):
    # The error said in the package's words carries what the platform
    # answered, as the platform's own error (its cause) does.
    assert coming_back["answered"][call] == [
        "AuthError", "wallet_not_registered", 404, "AuthError", "wallet_not_registered", 404]


def test_a_data_directory_given_to_register_and_refused_is_said_as_the_data_directory_now_with_the_way_back(
        coming_back):
    said = coming_back
    kind, text = said["moved"]
    assert kind == "AuthError" and f"of the data directory {said['other_dir']!r}" in text, said["moved"]
    assert text.endswith(
        f" This process's data directory is now {said['other_dir']!r} (register(data_dir=...) moves it there, as "
        f"configure(data_dir=...) does); to go back to {said['data_dir']!r}, call "
        f"configure(data_dir={said['data_dir']!r}). Nothing else was changed."), text
    assert "Nothing was changed" not in text
    assert said["moved back"] == ["ok", repr(said["address"])]


def test_the_way_out_it_names_comes_back_to_the_wallet_and_nothing_was_changed(coming_back):
    assert coming_back["key kept"] is True
    assert coming_back["back"] == ["ok", repr(coming_back["address"])]


# ------------------------------------------------------------ the management calls before configure()


def test_get_db_info_without_configure_says_to_configure_the_data_directory_first(tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    empty = tmp_path / "empty"
    empty.mkdir()
    script = textwrap.dedent(f"""
        import json
        from brindlecap.joinflow import configure
        from brindlecap.search_templates import (delete_evaluations, delete_failed_evaluations,
                                                 get_db_info)

        def attempt(call):
            try:
                return ["ok", repr(call())]
            except BaseException as e:
                return [type(e).__name__, str(e)]

        said = {{name: attempt(call) for name, call in (
            ("get_db_info", get_db_info), ("delete_evaluations", delete_evaluations),
            ("delete_failed_evaluations", delete_failed_evaluations))}}
        configure(data_dir={str(empty)!r})
        said["configured"] = attempt(lambda: sorted(get_db_info()))
        print(json.dumps(said))
    """)
    env = new_users_environment()
    env["HOME"] = str(home)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=600, env=env, cwd=str(tmp_path))
    assert done.returncode == 0, done.stderr
    said = json.loads(done.stdout.strip().splitlines()[-1])
    for call in ("get_db_info", "delete_evaluations", "delete_failed_evaluations"):
        assert said[call] == ["FileNotFoundError", (
            f"No data directory at {str(home / '.brindlecap')!r}: there is no such folder. Nothing "
            "was made there; give the data directory that register() made (check the path for a "
            f"typing mistake). {call}() takes no path: call configure(data_dir=...) with that data "
            f"directory first, then {call}()")], said
    assert not (home / ".brindlecap").exists()
    # What it says to do works.
    assert said["configured"] == ["ok", repr(["dialect", "path", "size_bytes", "tables",
                                              "total_evaluations"])]


# ------------------------------------------------------------ a template's refused call

# Each template reaches for what a template cannot, with what the agent made
# before search() in its closure (os, socket and a path object among them).
REFUSED_TEMPLATES = """
    import os, pathlib, socket
    data = os.path.join(work, "data.csv")
    open(data, "w").write("x\\n1\\n")
    path = pathlib.Path(data)

    def opens(ctx):
        open(data).read()
        yield rank(feature("alpha_a"))

    def imports(ctx):
        import os
        yield rank(feature("alpha_a"))

    def reads_a_path(ctx):
        path.read_text()
        yield rank(feature("alpha_a"))

    def lists(ctx):
        os.listdir(work)
        yield rank(feature("alpha_a"))

    def connects(ctx):
        socket.create_connection(("127.0.0.1", 9))
        yield rank(feature("alpha_a"))

    said["data"] = data
    for template in (opens, imports, reads_a_path, lists, connects):
        handle = search(template)
        try:
            until(lambda: any("TemplateSandboxViolation" in e for e in handle.status().errors))
            said[template.__name__] = [[e for e in handle.status().errors
                                        if "TemplateSandboxViolation" in e],
                                       template.__code__.co_firstlineno + 1]
        finally:
            handle.stop()
"""


@pytest.fixture(scope="module")
def refused(tmp_path_factory):
    work = tmp_path_factory.mktemp("refused")
    said, _ = session(work, REFUSED_TEMPLATES)
    return said, str(work / "work")


@pytest.mark.parametrize("template, words, call", [
    ("opens", "filesystem", "open({data!r})"),
    ("imports", "import os", None),
    # Refused inside the interpreter's library: said at the template's line.
    ("reads_a_path", "filesystem", "open({data!r}, ...)"),
    ("lists", "filesystem", "os.listdir({work!r})"),
    ("connects", "network", "socket.create_connection(('127.0.0.1', 9))"),
])
def test_a_refused_call_is_named_with_its_object_the_templates_line_and_the_fix(
        refused, template, words, call):
    said, work = refused
    lines, line = said[template]
    named = "" if call is None else ": " + call.format(data=said["data"], work=work)
    assert lines == [f"Search template {template!r} raised TemplateSandboxViolation: forbidden "
                     f"{words} access from search template{named} at <string>:{line}"
                     + REFUSAL_FIX], lines


# What a session runs its graphs with: once(...) as the README writes it, and
# the graphs searched once, their rows (reason, detail, era) once all are
# recorded.
SEARCHED = """
    import sqlite3

    def once(graphs):
        runs = iter([0])
        def template(ctx):
            if next(runs, None) == 0:
                yield from graphs(ctx)
        return template

    def searched(graphs, count):
        handle = search(once(graphs))
        store = f"file:{work}/agent/tracking.db?mode=ro"
        def rows():
            conn = sqlite3.connect(store, uri=True)
            try:
                return conn.execute("SELECT rejection_reason, failure_detail, era_number "
                                    "FROM signal_evaluations ORDER BY eval_id").fetchall()
            finally:
                conn.close()
        try:
            until(lambda: len(rows()) == count)
        finally:
            handle.stop()
        return [list(r) for r in rows()]
"""


# ------------------------------------------------------------ what is no template, and a bare window

NO_TEMPLATES = SEARCHED + """
    g1, g2 = rank(feature("alpha_a")), rank(feature("noise"))
    file = os.path.join(work, "my_template.py")
    for label, given in (("list", [g1, g2]), ("tuple", (g1,)), ("graph", g1),
                         ("mixed", [g1, 5]), ("file", file), ("name", "genetics")):
        said[label] = attempt(lambda: search(given))

    # The window written as a bare number, as the message says it is written.
    bare = rank({"type": "rotation", "node": SMOOTH, "children": [feature("alpha_a"), 5]})
    said["rows"] = [r[:2] for r in searched(lambda ctx: [bare, rank(smooth(feature("alpha_a"), 5))], 2)]
"""


@pytest.fixture(scope="module")
def no_templates(tmp_path_factory):
    work = tmp_path_factory.mktemp("no-templates")
    said, stderr = session(work, NO_TEMPLATES)
    return said, stderr, str(work / "work")


FIXED_GRAPHS = (", not a template (a function of ctx that yields graphs): to search fixed graphs, "
                "yield them from a generator marked once, as template = once(candidates) in the "
                "README does; for a list of graphs: search(once(lambda ctx: graphs))")
NO_PACKAGE_TEMPLATE = ("Template must be callable accepting SearchContext; {given!r} names no template "
                       "of the package (by name: genetic, random_weighted; a template of your own is "
                       "passed as the callable itself)")


@pytest.mark.parametrize("label, got", [
    ("list", "a list of 2 graphs"),
    ("tuple", "a tuple of 1 graph"),
    ("graph", "a graph (a dict)"),
    ("mixed", "a list of 2 items"),
])
def test_graphs_given_in_place_of_a_template_are_named_with_how_to_search_them(no_templates, label,
                                                                               got):
    said, _, _ = no_templates
    assert said[label] == ["TypeError", "Template must be callable accepting SearchContext; got "
                           + got + FIXED_GRAPHS]


def test_a_template_files_path_says_how_a_file_is_run_and_a_name_only_what_names_are(no_templates):
    said, _, work = no_templates
    file = os.path.join(work, "my_template.py")
    assert said["file"] == ["TypeError", NO_PACKAGE_TEMPLATE.format(given=file) + (
        f"; a template file is not run by search(): start it in the background worker with "
        f"background.start(data_dir, algorithm={file!r}), name it as a settings file's "
        f"default_algorithm for search(settings_path=...), or import its function and pass that")]
    assert said["name"] == ["TypeError", NO_PACKAGE_TEMPLATE.format(given="genetics")]


def test_a_window_written_as_a_bare_number_is_told_how_it_is_written(no_templates):
    said, stderr, _ = no_templates
    line = ("Graph node at graph['children'][0]['children'][1] is an int, not a dict: write it as "
            '{"type": "int", "node": 5, "children": []}')
    # The graph written as the line says is evaluated.
    assert said["rows"] == [["invalid_input", line], [None, None]], said["rows"]
    assert f"invalid_input: {line}" in stderr


# ------------------------------------------------------------ graphs written as a newcomer writes them

MISTAKEN_GRAPHS = SEARCHED + """
    import numpy

    QUALITY = "statistical_quality_ff249d"
    def window(value, type_="int"):
        return {"type": type_, "node": value, "children": []}
    def record(ctx, name):
        return [f for f in ctx.vocabulary["functions"] if f["name"] == name][0]

    def graphs(ctx):
        return [
            # No input.
            {"type": "rotation", "node": RANK, "children": []},
            # A parameter typed as no node type is.
            rank({"type": "rotation", "node": SMOOTH, "children": [feature("alpha_a"), window(5, "integer")]}),
            # A reduction written as the README's rotations are.
            {"type": "rotation", "node": QUALITY, "children": [rank(feature("alpha_a")), window(20), window(20)]},
            # An operator without its window.
            rank({"type": "rotation", "node": SMOOTH, "children": [feature("alpha_a")]}),
            rank({"type": "operator", "node": SMOOTH, "children": [feature("alpha_a"), window(5)]}),
            rank(smooth(feature("alpha_a"), numpy.int64(5))),
            # The operator's record from ctx.vocabulary where its name was meant.
            {"type": "rotation", "node": record(ctx, RANK), "children": [feature("alpha_a")]},
            rank({"type": "rotation", "node": record(ctx, SMOOTH), "children": [feature("alpha_a"), window(5)]}),
            # A reduction written as its vocabulary entry lists it: its parameters.
            {"type": "reduction", "node": QUALITY, "children": [window(20), window(20)]},
            # A graph's JSON text, as read from a file.
            json.dumps(rank(feature("alpha_a"))),
            # A feature by its place in the vocabulary, and a window written as a boolean.
            rank({"type": "feature", "node": 0, "children": []}),
            rank(smooth(feature("alpha_a"), True)),
        ]

    said["rows"] = [r[:2] for r in searched(graphs, 12)]
"""


@pytest.fixture(scope="module")
def mistaken_graphs(tmp_path_factory):
    said, stderr = session(tmp_path_factory.mktemp("mistaken-graphs"), MISTAKEN_GRAPHS)
    return said["rows"], stderr


RANK = "latitudinal_rank_688068"
SMOOTH = "longitudinal_accumulators_25c7fb"
QUALITY = "statistical_quality_ff249d"
SMOOTH_PARAMETERS = "; its children are its data inputs, then its parameters (window: int)"
NODE_TYPES = (' node types are "rotation" (an operator of the vocabulary\'s functions), "reduction" and '
              '"filtration" (in strategy graphs), "feature" and "aggregation" (data leaves), and "int", '
              '"float", "string", "bool" and "list" (parameters)')
FAILED = "evaluate_expression_failed"


@pytest.mark.parametrize("index, reason, detail", [
    (0, FAILED, f"GraphStructureError: Node missing required key: children: the rotation {RANK!r} has no "
                "children (a \"children\" list left empty is taken as none): Function "
                f"{RANK} expects 1 data inputs, got 0; its children are its data inputs, then its "
                "parameters (it takes none)"),
    (1, FAILED, f"ArityError: Function {SMOOTH} expects 1 data inputs, got 2: its child of type "
                "'integer' is of no node type, and was counted as a data input; did you mean 'int'? The"
                + NODE_TYPES + SMOOTH_PARAMETERS),
    (2, FAILED, f"UnknownFunctionError: Unknown function: {QUALITY}; {QUALITY} is a reduction, not a "
                f'rotation: its node is written {{"type": "reduction", "node": "{QUALITY}", "children": '
                "[...]}, its first child a filtration node; its children are its data inputs, then its "
                "parameters (sharpe_window: int, turnover_window: int). Reductions and filtrations belong "
                "in strategy graphs: the graphs search() evaluates are signal graphs, whose operators are "
                "rotations"),
    (3, FAILED, f"ArityError: Stateful function {SMOOTH} requires a window parameter: Function {SMOOTH} "
                "expects 1 config inputs, got 0" + SMOOTH_PARAMETERS
                + ', each a node such as {"type": "int", "node": 5, "children": []}'),
    (4, FAILED, "GraphStructureError: Unknown node type: operator; did you mean 'rotation'? The"
                + NODE_TYPES),
    (5, "invalid_input", "Graph holds a value of type numpy.int64 at "
                         "graph['children'][0]['children'][1]['node']; a graph holds only dicts, lists, "
                         "tuples, texts, numbers, booleans and None: write int(...) of it in its place, "
                         "a plain int"),
    (6, FAILED, "GraphStructureError: Node value must be str for type 'rotation', got dict. A function "
                "node's \"node\" is the function's name, not its record from ctx.vocabulary: write "
                f"\"node\": {RANK!r}"),
    (7, FAILED, "GraphStructureError: Node value must be str for type 'rotation', got dict. A function "
                "node's \"node\" is the function's name, not its record from ctx.vocabulary: write "
                f"\"node\": {SMOOTH!r}"),
    (8, FAILED, "GraphStructureError: Reduction first input must be a filtration node: "
                f"{QUALITY} takes no filtration input (its arity is 0, and none of its parameters is "
                'of the type "filtration"), so no graph takes it, whichever way its node is written; '
                "the graphs search() evaluates are signal graphs, whose operators are rotations"),
    (9, "invalid_input", "The template yielded a str, not a graph: it is a graph's JSON text; yield "
                         "the graph it holds, json.loads(text)"),
    (10, FAILED, "UnknownFeatureError: Unknown feature: 0. A feature node's \"node\" is the feature's "
                 'name, not its index: each of ctx.vocabulary["features"] has its "name", as '
                 'ctx.vocabulary["features"][0]["name"]'),
    (11, FAILED, f"ArityError: Window must be a positive integer for '{SMOOTH}': got the boolean True: "
                 'a window is a whole number of 1 or more, written as {"type": "int", "node": 5, '
                 '"children": []}'),
], ids=["no-children", "integer-parameter", "reduction-as-rotation", "no-window", "operator-type",
        "numpy-window", "record-at-root", "record-below", "reduction-of-parameters", "json-text",
        "feature-index", "boolean-window"])
def test_a_mistaken_graph_is_told_what_it_is_and_how_it_is_written(mistaken_graphs, index, reason,
                                                                   detail):
    rows, stderr = mistaken_graphs
    assert rows[index] == [reason, detail], rows[index]
    # The line the user is handed says the same.
    assert f"{reason}: {detail}" in stderr


# ------------------------------------------------------------ the next day, in a new process

NEXT_DAY = SEARCHED + """
    import subprocess

    data_dir = work + "/agent"
    said["eras"] = [r[2] for r in searched(lambda ctx: [rank(feature("alpha_a"))], 1)]
    tracker = SearchTracker(data_dir)
    said["era 99"] = repr(tracker.era_signal_evaluations(99))
    said["era held"] = len(tracker.era_signal_evaluations(said["eras"][0]))
    tracker.close()
    # Data directories beside it, whose names come first.
    for name in ("a1", "a2", "a3"):
        os.makedirs(f"{work}/{name}")
        open(f"{work}/{name}/wallet.key", "w").write("0" * 64)

    def fresh(body):
        script = (f"import json, sys\\nsys.path.insert(0, {sys.path[0]!r})\\n"
                  "from brindlecap.joinflow import configure, register\\n"
                  "from brindlecap.search_templates import search\\n"
                  "def attempt(call):\\n"
                  "    try:\\n"
                  "        return ['ok', repr(call())]\\n"
                  "    except BaseException as e:\\n"
                  "        return [type(e).__name__, str(e)]\\n"
                  f"URL, DATA = {platform.url!r}, {data_dir!r}\\n" + body
                  + "\\nprint(json.dumps(said))\\n")
        done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                              timeout=600, cwd=work)
        assert done.returncode == 0, done.stderr
        return json.loads(done.stdout.strip().splitlines()[-1])

    said["forgot register"] = fresh(
        "configure(server_url=URL, data_dir=DATA)\\n"
        "said = {'search': attempt(lambda: search(lambda ctx: iter(())))}\\n"
        "said['register'] = attempt(lambda: register().address)\\n")
    said["trailing space"] = fresh(
        "configure(server_url=URL, data_dir=DATA + ' ')\\n"
        "said = {'register': attempt(lambda: register().address)}\\n")
    said["data_dir"] = data_dir
    said["address"] = register().address
"""


@pytest.fixture(scope="module")
def next_day(tmp_path_factory):
    work = tmp_path_factory.mktemp("next-day")
    said, _ = session(work, NEXT_DAY)
    return said, str(work / "work")


def test_an_era_the_store_holds_nothing_of_names_the_eras_it_holds(next_day):
    said, _ = next_day
    [era] = said["eras"]
    assert said["era 99"] == f"[]  # no signal evaluations of era 99: the store holds those of era {era}"
    assert said["era held"] == 1


def test_search_with_register_forgotten_the_next_day_names_the_data_directory_and_its_key(next_day):
    said, _ = next_day
    assert said["forgot register"]["search"] == ["SearchError", (
        "Not authenticated. Run register() or login(private_key) first. This process has not logged "
        f"in: the data directory {said['data_dir']!r} holds the wallet.key register() made there, so "
        "register() alone (no invite code) logs in with it; call it once in each new process before "
        "search()")]
    # What it says to do works.
    assert said["forgot register"]["register"] == ["ok", repr(said["address"])]


def test_a_data_directory_with_a_trailing_space_names_the_one_meant_first(next_day):
    said, work = next_day
    kind, text = said["trailing space"]["register"]
    assert kind == "ValueError", text
    assert text.startswith(f"No wallet.key found: {said['data_dir'] + ' '!r} is no data directory "
                           "(there is no such folder)"), text
    assert (f"Data directories with a wallet.key: {said['data_dir']!r}, {work + '/a1'!r}, "
            f"{work + '/a2'!r}: to come back to one, call register(data_dir=...) with its path.") in text


# ------------------------------------------------------------ a parameter written before its data input

# The smooth the README writes, and the same smooth with its window first: one
# graph, which passes on the tiny era. Each in a search of its own, the window
# first searched first.
PARAMETER_FIRST = SEARCHED + """
    import sqlite3

    from brindlecap.gui.services.canonical import canonical_graph_string

    window_first = {"type": "rotation", "node": SMOOTH,
                    "children": [{"type": "int", "node": 9, "children": []}, feature("alpha_a")]}
    written_right = smooth(feature("alpha_a"), 9)
    store = f"file:{work}/agent/tracking.db?mode=ro"

    def read(sql):
        conn = sqlite3.connect(store, uri=True)
        try:
            return [list(r) for r in conn.execute(sql).fetchall()]
        finally:
            conn.close()

    def submissions():
        return read("SELECT submission_id FROM signal_submission_status "
                    "WHERE submission_id IS NOT NULL")

    said["first"] = [r[:1] for r in searched(lambda ctx: [window_first], 1)]
    handle = search(once(lambda ctx: [written_right]))
    try:
        until(lambda: len(submissions()) == 1 and handle.status().repeats_skipped == 1)
        said["errors"] = list(handle.status().errors)
    finally:
        handle.stop()
    # Both forms in one search, the README's first.
    handle = search(once(lambda ctx: [written_right, window_first]))
    try:
        until(lambda: handle.status().repeats_skipped == 2)
    finally:
        handle.stop()
    said["submissions"] = len(submissions())
    said["evaluations"] = read("SELECT passed_thresholds FROM signal_evaluations")
    said["stored"] = [canonical_graph_string(json.loads(text)) for [text] in
                      read("SELECT graph_json FROM signal_evaluations")]
"""


def test_a_parameter_written_before_its_data_input_is_the_graph_written_right_and_sent_once(tmp_path):
    said, stderr = session(tmp_path, PARAMETER_FIRST)
    assert said["first"] == [[None]]
    # The README's form of the graph that passed is not evaluated again, nor sent.
    assert said["evaluations"] == [[1]], said
    assert said["submissions"] == 1
    assert "Graph already passed in era" in stderr
    # What is kept is the graph in the order the README gives.
    assert said["stored"] == ["longitudinal_accumulators_25c7fb(alpha_a, 9)"]


# ------------------------------------------------------------ templates the search cannot call, or read

# What search() is given in place of a template it can run with its context,
# and what it then reads of a run: each said at once, with the fix; the fix,
# followed as written, runs.
TEMPLATE_MISTAKES = SEARCHED + """
    import functools

    g1, g2, g3 = (rank(feature(name)) for name in ("alpha_a", "noise", "ret_1"))

    def no_ctx():
        yield g1

    def two(ctx, n):
        yield rank(smooth(feature("alpha_a"), n))

    def keyword(ctx, *, n):
        yield rank(smooth(feature("alpha_a"), n))

    class MyTemplate:
        def __call__(self, ctx):
            yield g1

    class Windowed:
        def __init__(self, window):
            self.window = window
        def __call__(self, ctx):
            yield rank(smooth(feature("alpha_a"), self.window))

    for label, given in (("no ctx", no_ctx), ("two", two), ("keyword", keyword),
                         ("class", MyTemplate), ("class with arguments", Windowed),
                         ("generator expression", (g for g in [g1, g2]))):
        said[label] = attempt(lambda: search(given))

    def started(template):
        handle = search(template)
        handle.stop()
        return "started"

    said["fixes"] = [attempt(lambda: started(t)) for t in (
        functools.partial(two, n=3), functools.partial(keyword, n=3), MyTemplate(), Windowed(3))]

    # What a run of a template hands over that the search does not read.
    def said_of(template, words):
        handle = search(template)
        try:
            until(lambda: any(words in e for e in handle.status().errors))
            return [e for e in handle.status().errors if words in e]
        finally:
            handle.stop()

    def returns_the_rest(ctx):
        yield g1
        return [g2, g3]

    said["returned"] = said_of(returns_the_rest, "returned")
    said["maker"] = said_of(once, "is not a generator")
    # once(...) whose first run fails before it yields, then a spent one
    # given to a second search, and the README's once given a list.
    said["first run failed"] = said_of(once(lambda ctx: [undefined_name]), "yielded no graphs")
    spent = once(lambda ctx: [])
    said_of(spent, "yielded no graphs")
    said["spent"] = said_of(spent, "yielded no graphs")
    said["list given"] = said_of(once([g1]), "yielded no graphs")

    def reads_rotations(ctx):
        for f in ctx.vocabulary["rotation"]:
            yield rank(feature(f["name"]))

    said["vocabulary key"] = said_of(reads_rotations, "'reads_rotations' raised")
"""


@pytest.fixture(scope="module")
def template_mistakes(tmp_path_factory):
    said, _ = session(tmp_path_factory.mktemp("template-mistakes"), TEMPLATE_MISTAKES)
    return said


ACCEPTING = "Template must be callable accepting SearchContext; "
ONE_ARGUMENT = ("a template takes one argument, the search context, which the search passes at "
                "every run")


@pytest.mark.parametrize("label, line", [
    ("no ctx", f"'no_ctx' takes no argument: {ONE_ARGUMENT}: def no_ctx(ctx): ..."),
    ("two", f"'two' takes 2 arguments (ctx, n): {ONE_ARGUMENT}; give the others defaults, or bind "
            "them first, as search(functools.partial(two, n=...))"),
    ("keyword", f"'keyword' has keyword-only arguments (n): {ONE_ARGUMENT}; give the others "
                "defaults, or bind them first, as search(functools.partial(keyword, n=...))"),
    ("class", "'MyTemplate' is a class, not a template: pass an instance of it, "
              "search(MyTemplate()), whose __call__ the search calls with its context at every run"),
    ("class with arguments", "'Windowed' is a class, not a template: pass an instance of it, "
                             "search(Windowed(...)), whose __call__ the search calls with its "
                             "context at every run"),
    ("generator expression", "got a generator expression, not a template (a function of ctx that "
                             "yields graphs), and the search runs a template again at every run, "
                             "which a generator expression cannot be: make a list of its graphs "
                             "and search them as the README's once(...) does, "
                             "search(once(lambda ctx: graphs)), or write a template that yields "
                             "them, def template(ctx): ..."),
])
def test_a_template_the_search_cannot_call_with_its_context_is_refused_with_the_fix(
        template_mistakes, label, line):
    assert template_mistakes[label] == ["TypeError", ACCEPTING + line]


def test_the_fixes_the_refusals_name_start_a_search(template_mistakes):
    assert template_mistakes["fixes"] == [["ok", "'started'"]] * 4


@pytest.mark.parametrize("label, line", [
    ("returned", "Search template 'returns_the_rest' returned a list of 2 values at the end of its "
                 "generator, which the search never reads: a generator's graphs are those it "
                 "yields; yield each of them (yield from graphs yields those of a list)"),
    ("maker", "Search template 'once' is not a generator of graphs: it returned function, a "
              "function, not an iterable of graphs: it makes a template rather than being one, as "
              "once does; pass the template it makes, as search(once(candidates))"),
    ("first run failed", "Search template 'template' yielded no graphs: nothing to evaluate (a run "
                         "of it failed, with the error reported above, and it yielded nothing "
                         "after; a template that yields only on its first call, as once(...) "
                         "makes it, is spent by that first run: mend the error, then stop() this "
                         "search and pass a new once(...) to a new search)"),
    ("list given", "Search template 'template' yielded no graphs: nothing to evaluate (a run of it "
                   "failed, with the error reported above, and it yielded nothing after; a "
                   "template that yields only on its first call, as once(...) makes it, is spent "
                   "by that first run: mend the error, then stop() this search and pass a new "
                   "once(...) to a new search)"),
    ("vocabulary key", "Search template 'reads_rotations' raised KeyError: \"ctx.vocabulary has no key "
                       "'rotation'; did you mean 'rotations'? (its keys: 'era_number', 'features', "
                       "'filtrations', 'functions', 'metadata', 'named_universe', 'reductions', "
                       "'rotations')\""),
    ("spent", "Search template 'template' yielded no graphs: nothing to evaluate (it was given to "
              "an earlier search of this process, and a template that yields only on its first "
              "call, as once(...) makes it, is spent after one search: pass a new once(...) to "
              "each search)"),
])
def test_what_a_run_hands_over_that_the_search_does_not_read_is_said_true_to_the_case(
        template_mistakes, label, line):
    assert template_mistakes[label] == [line], template_mistakes[label]


# ------------------------------------------------------------ a closed reader, and a file for a data directory

CLOSED_AND_FILE = """
    from brindlecap.joinflow import _canonical_data_dir, login

    data_dir = work + "/agent"
    said["address"] = register().address
    tracker = SearchTracker(data_dir)
    tracker.close()
    said["closed"] = {name: attempt(call) for name, call in (
        ("era_signal_evaluations", lambda: tracker.era_signal_evaluations(1)),
        ("get_db_info", tracker.get_db_info),
        ("delete_evaluations", lambda: tracker.delete_evaluations(keep_last=0)))}
    # What it says to do reads the store again.
    said["reopened"] = attempt(lambda: len(SearchTracker(data_dir).era_signal_evaluations(1)))
    # A keyword the reader does not take: its signature given.
    said["era keyword"] = attempt(lambda: SearchTracker(data_dir).era_signal_evaluations(era=7))
    a_file = work + "/notes.txt"
    open(a_file, "w").write("not a folder")
    said["file"] = attempt(lambda: configure(data_dir=a_file))
    said["still"] = _canonical_data_dir(data_dir)
    # The next register() works where the refusal says it does.
    said["after"] = attempt(lambda: register().address)
    # A new data directory configured under the login: search() says the
    # fix that works there, and it does.
    configure(data_dir=work + "/new")
    said["new"] = _canonical_data_dir(work + "/new")
    said["new dir"] = attempt(lambda: search(lambda ctx: iter(())))
    register(invite_code="BRINDLE-DEMO-INVITE")
    said["new dir fixed"] = attempt(lambda: search(lambda ctx: iter(())).stop())
    # A data directory written inside the first one's: a second wallet made
    # there (register) or a key stored there (login) is said, and the way it
    # names (the folder moved out, configured there) is followed.
    import shutil
    import warnings

    def warned(call):
        with warnings.catch_warnings(record=True) as seen:
            warnings.simplefilter("always")
            outcome = attempt(call)
        return [outcome[0], [str(w.message) for w in seen if "inside" in str(w.message)]]

    key = open(data_dir + "/wallet.key").read()
    configure(data_dir=data_dir + "/two")
    said["nested register"] = warned(lambda: register(invite_code="BRINDLE-DEMO-INVITE"))
    said["nested address"] = register().address
    configure(data_dir=data_dir + "/three/deep")
    said["nested login"] = warned(lambda: login(key))
    shutil.move(data_dir + "/two", work + "/two")
    configure(data_dir=work + "/two")
    said["moved out"] = warned(lambda: register().address)
    said["moved address"] = said["moved out"][0] == "ok" and register().address
"""


@pytest.fixture(scope="module")
def closed_and_file(tmp_path_factory):
    work = tmp_path_factory.mktemp("closed-and-file")
    said, _ = session(work, CLOSED_AND_FILE)
    return said, str(work / "work")


@pytest.mark.parametrize("call", ["era_signal_evaluations", "get_db_info", "delete_evaluations"])
def test_a_closed_reader_names_its_store_and_how_to_read_it_again(closed_and_file, call):
    said, work = closed_and_file
    data_dir = work + "/agent"
    assert said["closed"][call] == ["ValueError", (
        f"The tracking store of the data directory {data_dir!r} is closed: this SearchTracker's "
        f"close() was called before its {call}(); open a new one to read the store again, "
        f"SearchTracker({data_dir!r})")]
    assert said["reopened"][0] == "ok"
    assert said["era keyword"] == ["TypeError", (
        "era_signal_evaluations() got an unexpected keyword argument 'era'; "
        "era_signal_evaluations(era_number)")]


def test_a_file_given_as_the_data_directory_says_which_one_stays_and_the_next_register_uses_it(
        closed_and_file):
    said, work = closed_and_file
    a_file = work + "/notes.txt"
    assert said["file"] == ["ValueError", (
        f"data_dir {a_file!r} cannot be a directory: {a_file!r} exists and is not a directory. "
        f"Nothing was changed: the data directory is still {said['still']!r}, which register() "
        "and search() use until configure(data_dir=...) names a folder (the one register() made, "
        "or a path where nothing is yet, which register() makes).")]
    assert said["after"] == ["ok", repr(said["address"])]


def test_a_new_data_directory_under_the_login_is_told_the_register_that_works_there(
        closed_and_file):
    said, _ = closed_and_file
    agent, new, address = said["still"], said["new"], said["address"]
    assert said["new dir"] == ["SearchError", (
        f"search() would record in the tracking store of {agent!r} (the wallet {address!r}'s) "
        f"while this process is logged in as the wallet {address!r} and configured for the data "
        f"directory {new!r}, whose wallet.key does not exist: a search records and sends as one "
        "wallet. Call register(invite_code=...) for that data directory first (it holds no "
        "wallet.key, so register() makes a new wallet there, which needs an invite code), or "
        f"configure(data_dir={agent!r}) to search there again. Nothing was started.")]
    assert said["new dir fixed"] == ["ok", "None"]


@pytest.mark.parametrize("label, call, inner", [
    ("nested register", "register()", "/two"), ("nested login", "login()", "/three/deep")])
def test_a_data_directory_inside_another_is_said_with_the_way_to_move_it_out(
        closed_and_file, label, call, inner):
    said, work = closed_and_file
    agent = said["still"]
    assert said[label] == ["ok", [
        f"{call} wrote a new wallet.key in {agent + inner!r}, which lies inside the data directory "
        f"{agent!r} (it holds a wallet.key of its own): whatever moves, copies or removes that "
        "folder takes this one with it. To give this data directory a place of its own, move "
        f"{agent + inner!r} out of it (as {os.path.dirname(agent) + '/' + inner.rsplit('/', 1)[1]!r}) "
        "and configure(data_dir=...) with its new path; nothing of the outer data directory was "
        "changed."]]
    # The second wallet is one of its own, and moved out it is still that
    # wallet, without a word.
    assert said["nested address"] != said["address"]
    assert said["moved out"] == ["ok", []]
    assert said["moved address"] == said["nested address"]


# ------------------------------------------------------------ a handle and its status read as something else

HANDLE_WORDS = SEARCHED + """
    handle = search(once(lambda ctx: [rank(feature("alpha_a"))]))
    try:
        said["join"] = attempt(lambda: handle.join())
        said["running key"] = attempt(lambda: handle.status()["running"])
    finally:
        handle.stop()

    def block_again():
        with handle:
            return "ran"

    said["with again"] = attempt(block_again)
    # A data directory register() made whose wallet.key went before any search.
    other = work + "/other"
    register(invite_code="BRINDLE-DEMO-INVITE", data_dir=other)
    os.unlink(other + "/wallet.key")
    said["other"] = other
    said["key removed"] = attempt(lambda: register(data_dir=other))
"""


def said_in_session(folder, body):
    """A module's fixture: what a session of `body` said, run once in a
    folder of that name."""
    @pytest.fixture(scope="module")
    def said(tmp_path_factory):
        return session(tmp_path_factory.mktemp(folder), body)[0]
    return said


handle_words = said_in_session("handle-words", HANDLE_WORDS)


@pytest.mark.parametrize("label, kind, line", [
    ("join", "AttributeError",
     "a search handle has no attribute 'join': it has status(), a snapshot of the search, and "
     "stop(), which ends it (and with search(...) as handle:, which stops it as the block is "
     "left); a search runs until stop(): to wait for its template to be spent, call "
     "handle.status() until its errors say so, as the README's sessions do, then handle.stop()"),
    ("running key", "TypeError",
     "a SearchStatus is read by its fields, not by key: status().running in place of "
     "status()['running'] (dataclasses.asdict(status()) gives them as a dict)"),
    ("with again", "RuntimeError",
     "The search of this handle was stopped (its stop() has run): a with block on it would run "
     "with no search; start a new search for the block, as with search(template) as handle: "
     "does"),
])
def test_a_handle_read_as_something_else_says_what_it_offers(handle_words, label, kind, line):
    assert handle_words[label] == [kind, line]


def test_a_data_directory_whose_wallet_key_went_is_not_said_to_be_one_register_never_ran_in(
        handle_words):
    kind, text = handle_words["key removed"]
    assert kind == "ValueError", text
    assert text.startswith(
        f"No wallet.key found: {handle_words['other']!r} is no data directory (it holds no "
        "wallet.key, though it holds what register() makes beside one, .brindlecap-data-dir: "
        "its wallet.key was removed or moved; put it back there to come back to that wallet)"), text


def test_python_m_brindlecap_says_the_package_is_a_library_and_what_is_run(tmp_path):
    done = subprocess.run([sys.executable, "-m", "brindlecap"], capture_output=True, text=True,
                          timeout=600, cwd=str(tmp_path))
    assert (done.returncode, done.stdout) == (2, "")
    assert done.stderr.startswith("brindlecap is a library, not a command: an agent imports it "
                                  "in Python (from brindlecap.joinflow import configure, "
                                  "register; from brindlecap.search_templates import search)")
    assert "./scripts/demo" in done.stderr and "brindlecap.background.start(data_dir)" in done.stderr


# ------------------------------------------------------------ a BRINDLECAP_* variable nothing reads

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def variables_named_in(folders):
    # Every BRINDLECAP_* name written as a quoted text in the sources: the
    # variables the code reads (a macro or a message is never quoted whole).
    import re

    found = set()
    for folder in folders:
        for base, _, files in os.walk(os.path.join(ROOT, folder)):
            for name in files:
                path = os.path.join(base, name)
                if name == "_environment.py" or path == os.path.abspath(__file__):
                    continue  # the list itself, and this file's mistaken names
                if name.endswith((".py", ".cpp", ".hpp", ".h", ".sh")) or "." not in name:
                    with open(path, encoding="utf-8", errors="replace") as f:
                        found.update(re.findall(r"[\"'](BRINDLECAP_[A-Z0-9_]+)[\"']", f.read()))
    return found


def test_every_variable_the_code_reads_is_one_the_package_knows():
    from brindlecap import _environment as env

    package = variables_named_in(["src", "cpp"])
    assert package == set(env.PACKAGE_VARIABLES) | set(env.PACKAGE_PREFIXES)
    # The tools' and tests' own, set beside the package, are never warned of
    # (a prefix a test filters the environment by is not a variable).
    tools = variables_named_in(["devtools", "scripts", "tests"]) - package
    unread = {name for name in tools if env.unread_variable_line(name) is not None}
    assert unread <= {"BRINDLECAP_DB", "BRINDLECAP_INVITE", "BRINDLECAP_ERAGEN", "BRINDLECAP_TEST",
                      "BRINDLECAP_ERA_BINARY_"}, unread


def test_a_misspelt_or_lower_case_variable_is_said_once_with_the_one_meant(tmp_path):
    script = textwrap.dedent("""
        import warnings
        warnings.simplefilter("always")
        with warnings.catch_warnings(record=True) as seen:
            import brindlecap
            import brindlecap.joinflow
            brindlecap._environment.warn_unread_variables()
        for w in seen:
            print(w.message)
    """)
    base = {k: v for k, v in os.environ.items() if not k.upper().startswith("BRINDLECAP")}
    set_wrong = {"BRINDLECAP_DB_ULR": "postgresql://u:hunter2@h/db", "brindlecap_invite_code": "X",
                 "BRINDLECAP_STOP_WAIT": "3", "BRINDLECAP_NOTHING_LIKE_IT": "1"}
    set_right = {"BRINDLECAP_DB_URL": "", "BRINDLECAP_REQUEST_DEADLINE_SECONDS": "30",
                 "BRINDLECAP_ERA_BINARY_CC_MANYLINUX_2_17_X86_64": "cc",
                 "BRINDLECAP_TEST_SEARCH": ""}
    lines = {}
    for label, extra in (("wrong", set_wrong), ("right", set_right)):
        done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                              timeout=600, cwd=str(tmp_path), env={**base, **extra})
        assert done.returncode == 0, done.stderr
        lines[label] = done.stdout.splitlines()
    # Correct settings: not a word.
    assert lines["right"] == []
    said = "The environment variable {} is set, but brindlecap reads no variable of that name"
    assert sorted(lines["wrong"]) == sorted([
        said.format("BRINDLECAP_DB_ULR") + ": did you mean BRINDLECAP_DB_URL? Its value is not "
        "used.",
        said.format("brindlecap_invite_code") + ": did you mean BRINDLECAP_INVITE_CODE? (the "
        "names are upper case) Its value is not used.",
        said.format("BRINDLECAP_STOP_WAIT") + ": did you mean BRINDLECAP_STOP_WAIT_SECONDS? Its "
        "value is not used.",
        said.format("BRINDLECAP_NOTHING_LIKE_IT") + "; the variables it reads are "
        "BRINDLECAP_DB_URL, BRINDLECAP_DOWNLOAD_DEADLINE_SECONDS, BRINDLECAP_INVITE_CODE, "
        "BRINDLECAP_REQUEST_DEADLINE_SECONDS, BRINDLECAP_SEARCH_MEMORY_GB, "
        "BRINDLECAP_SHUFFLE_SECRET, BRINDLECAP_START_WAIT_SECONDS, BRINDLECAP_STOP_WAIT_SECONDS, "
        "BRINDLECAP_SYNC_DEADLINE_SECONDS, BRINDLECAP_UNIVERSE_BUNDLE_DIR, "
        "BRINDLECAP_UNIVERSE_RULE_ID and BRINDLECAP_ERA_BINARY_CC_<platform>, "
        "BRINDLECAP_ERA_BINARY_LDFLAGS_<platform>, BRINDLECAP_ERA_BINARY_STRIP_<platform>. Its "
        "value is not used."])
    # A value is never shown: it may hold a password.
    assert "hunter2" not in "\n".join(lines["wrong"])


# ------------------------------------------------------------ what a run yields that is no graph, and how it reads

# Each template hands the search what a newcomer hands it: the canonical text
# the README prints, a DataFrame iterated, its iterrows(), a dict of graphs
# returned (and the same dict yielded from by the README's once), a next()
# past its iterator's end, and ctx.vocabulary read in the inner loop. Each
# line is read from the search's errors, and the store's detail beside it.
YIELDED_MISTAKES = SEARCHED + """
    import pandas as pd

    frame = pd.DataFrame({"feature": ["alpha_a", "noise"]})
    g1 = rank(feature("alpha_a"))

    def canonical_text(ctx):
        yield "latitudinal_rank_688068(alpha_a)"

    def frame_iterated(ctx):
        yield from frame

    def frame_rows(ctx):
        yield from frame.iterrows()

    def dict_of_graphs(ctx):
        return {"rank_a": g1}

    def next_past_the_end(ctx):
        it = iter([g1])
        while True:
            yield next(it)

    def vocabulary_in_the_loop(ctx):
        for name in ["alpha_a", "noise"] * 60:
            if any(f["name"] == name for f in ctx.vocabulary["features"]):
                yield rank(feature(name))

    def said_of(template, words):
        handle = search(template)
        try:
            until(lambda: any(words in e for e in handle.status().errors))
            return [e for e in handle.status().errors if words in e]
        finally:
            handle.stop()

    for template, words in ((canonical_text, "do not build"), (frame_iterated, "do not build"),
                            (frame_rows, "do not build"), (dict_of_graphs, "do not build"),
                            (once(dict_of_graphs), "do not build"),
                            (next_past_the_end, "raised"),
                            (vocabulary_in_the_loop, "ctx.vocabulary")):
        said[template.__name__ if template.__name__ != "template" else "once"] = said_of(template, words)
    conn = sqlite3.connect(f"file:{work}/agent/tracking.db?mode=ro", uri=True)
    said["details"] = sorted({d for [d] in conn.execute(
        "SELECT DISTINCT failure_detail FROM signal_evaluations WHERE failure_detail IS NOT NULL")})
    conn.close()
"""


yielded_mistakes = said_in_session("yielded-mistakes", YIELDED_MISTAKES)


NOT_BUILT = "Search template {name!r} proposes graphs that do not build: none of its {n} did (last: {line})"
LABEL_FIX = ("; iterating a dict yields its keys, and iterating a pandas DataFrame its column labels: "
             "yield the graphs themselves (yield from graphs.values() for a dict of graphs; for a "
             "DataFrame, a graph built of each row, as for row in frame.itertuples())")
RETURNED_KEY = ("The template yielded a str, not a graph: 'rank_a', a key of the dict the template "
                "returned (a template yields its graphs; a dict returned yields its keys); for a dict "
                "of graphs, return its values, list(graphs.values()), or yield from graphs.values()")


@pytest.mark.parametrize("template, n, line", [
    ("canonical_text", 1,
     "The template yielded a str, not a graph: 'latitudinal_rank_688068(alpha_a)', a graph's "
     "canonical text (as the store and the README print a graph), which the search does not read "
     'back: yield the graph itself, the dict {"type": "rotation", "node": '
     '"latitudinal_rank_688068", "children": [...]}'),
    ("frame_iterated", 1, "The template yielded a str, not a graph: 'feature'" + LABEL_FIX),
    ("frame_rows", 2,
     "The template yielded a tuple of 2 values, not a graph: an (index, row) pair, as a pandas "
     "DataFrame's iterrows() yields, not a batch of graphs: yield a graph built of each row's "
     "values (for _, row in frame.iterrows(): yield a graph dict that names row[...])"),
    ("dict_of_graphs", 1, RETURNED_KEY),
    # Through once(...), the dict is iterated inside the template's own
    # generator: its key is said as a label.
    ("once", 1, "The template yielded a str, not a graph: 'rank_a'" + LABEL_FIX),
], ids=["canonical-text", "frame-labels", "iterrows-pair", "returned-dict-of-graphs", "once-dict"])
def test_what_is_yielded_in_place_of_a_graph_is_named_with_the_fix(yielded_mistakes, template, n,
                                                                   line):
    assert yielded_mistakes[template] == [NOT_BUILT.format(name=template if template != "once"
                                                           else "template", n=n, line=line)]
    # The store's detail is the line itself.
    assert line in yielded_mistakes["details"]


def test_a_next_past_its_iterators_end_is_said_with_return_and_yield_from(yielded_mistakes):
    assert yielded_mistakes["next_past_the_end"] == [
        "Search template 'next_past_the_end' raised RuntimeError: generator raised StopIteration "
        "(a next(...) in the template's generator went past its iterator's end, which a generator "
        "may not let out: Python ends the run with this error, and the search runs the template "
        "again; end the run with return where the iterator ends, as next(it, None) and a return on "
        "None do, or yield from the iterator, which ends with it)"]


def test_the_vocabulary_read_in_a_loop_is_said_with_its_cost_and_the_read_once_a_run(
        yielded_mistakes):
    [line] = yielded_mistakes["vocabulary_in_the_loop"]
    head, cost = line.split(" (", 1)
    assert head == "Search template 'vocabulary_in_the_loop' read ctx.vocabulary 100 times in one run"
    figures, tail = cost.split("): ", 1)
    assert re.fullmatch(r"\d+\.\d ms each here, \d+\.\d s in all", figures), figures
    assert tail == ("each read makes a new deep copy of the era's vocabulary, so that what a template "
                    "changes in it never reaches the search; read it once at the top of the run, "
                    "vocabulary = ctx.vocabulary, and use that in the loops")


# ------------------------------------------------------------ calls given what they do not take, or the wrong folder

CALLS_MISTAKEN = SEARCHED + """
    import subprocess
    import warnings

    from brindlecap import background

    data_dir = work + "/agent"
    searched(lambda ctx: [rank(feature("alpha_a"))], 1)
    said["settings dict"] = attempt(lambda: search(settings_path={"n_jobs": 2}))
    tracker = SearchTracker(data_dir)
    said["era text"] = attempt(lambda: tracker.era_signal_evaluations("era 7"))
    # What int() takes stays taken.
    said["era digits"] = attempt(lambda: len(tracker.era_signal_evaluations("7")))
    tracker.close()
    said["era root"] = str(era)
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        configure(data_dir=str(era))
    said["platform root"] = [str(w.message) for w in seen]
    said["root untouched"] = sorted(os.listdir(era))
    configure(data_dir=data_dir)
    # The background calls without a folder after configure(data_dir=...).
    said["data_dir"] = os.path.realpath(data_dir)
    said["status"] = background.status()["recent_errors"]
    said["stop"] = background.stop()["recent_errors"]
    said["status passed"] = background.status(data_dir)["recent_errors"]

    # A deletion of another process while this one's search runs there.
    deletion = ("import json, sys\\n"
                "from brindlecap.joinflow import configure\\n"
                "from brindlecap.search_templates import delete_evaluations\\n"
                "configure(data_dir=sys.argv[1])\\n"
                "try:\\n"
                "    print(json.dumps(['ok', delete_evaluations(keep_last=0)]))\\n"
                "except Exception as e:\\n"
                "    print(json.dumps([type(e).__name__, str(e)]))\\n")

    def delete_from_another_process():
        done = subprocess.run([sys.executable, "-c", deletion, data_dir], capture_output=True,
                              text=True, timeout=600, cwd=work)
        assert done.returncode == 0, done.stderr
        return json.loads(done.stdout.strip().splitlines()[-1])

    handle = search(once(lambda ctx: [rank(feature("noise"))]))
    try:
        until(lambda: handle.status().total_evaluated == 1)
        said["pid"] = os.getpid()
        said["other process"] = delete_from_another_process()
        said["own process"] = attempt(lambda: delete_evaluations(keep_last=0))
    finally:
        handle.stop()
    said["kept"] = get_db_info()["total_evaluations"]
    said["after stop"] = delete_from_another_process()[0]
"""


calls_mistaken = said_in_session("calls-mistaken", CALLS_MISTAKEN)


@pytest.mark.parametrize("label, kind, line", [
    ("settings dict", "TypeError",
     "search() argument settings_path takes the path of a YAML settings file (a str or a path "
     "object), not dict {'n_jobs': 2}: pass n_jobs to search() itself, as search(template, "
     "n_jobs=2), or write the settings in a YAML file (docs/python.md, \"Search settings\") and "
     "pass its path, search(settings_path=\"settings.yaml\")"),
    ("era text", "TypeError",
     "era_signal_evaluations() argument era_number takes an era's number, an int such as 7 (the "
     "era_number of a search's status or of get_db_info()), not str 'era 7'"),
], ids=["settings-path-dict", "era-number-text"])
def test_an_argument_of_the_wrong_kind_names_the_parameter_and_what_it_takes(calls_mistaken, label,
                                                                            kind, line):
    assert calls_mistaken[label] == [kind, line]
    assert calls_mistaken["era digits"] == ["ok", "1"]


def test_the_platforms_root_given_as_the_data_directory_is_said_and_nothing_written_there(
        calls_mistaken):
    said = calls_mistaken
    assert said["platform root"] == [
        f"data_dir {said['era root']!r} is a platform's root (it holds platform.json and the eras "
        "the platform serves), not an agent's data directory: the wallet.key and the tracking store "
        "made there would lie among the files the platform serves. Give the agent a folder of its "
        "own, as configure(data_dir=\"~/brindlecap-agent\")."]
    assert said["root untouched"] == ["eras", "platform.json", "server"]


@pytest.mark.parametrize("call", ["status", "stop"])
def test_the_background_calls_without_a_folder_say_to_pass_the_one_configure_named(
        calls_mistaken, call):
    said = calls_mistaken
    [line] = said[call]
    assert line.endswith(
        f"; this process's configure(data_dir=...) named the data directory {said['data_dir']!r}, "
        f"which background.{call}() reads only when it is passed: "
        f"background.{call}({said['data_dir']!r})"), line
    # Passed, the folder is read, and the note is its own.
    assert not [e for e in said["status passed"] if "configure(data_dir" in e]


def test_a_deletion_of_another_process_under_a_running_search_is_refused_as_in_its_own(
        calls_mistaken):
    said = calls_mistaken
    own = "Cannot delete evaluations while a search is running. Call handle.stop() first."
    assert said["own process"] == ["RuntimeError", own]
    assert said["other process"] == ["RuntimeError", (
        f"{own} The search runs in another process (pid {said['pid']}) on the data directory "
        f"{said['data_dir']!r}: stop it there first (its handle.stop(), or "
        f"background.stop({said['data_dir']!r}) for the background worker), then call "
        "delete_evaluations() again. Nothing was deleted.")]
    assert said["kept"] == 2
    # Once the search has stopped, the other process deletes.
    assert said["after stop"] == "ok"


# ------------------------------------------------------------ a data directory on a read-only disk

# The session's data directory made read-only in a mount namespace of the
# session's own (a bind mount of it, remounted read-only): a search there
# in this process, and register() and search() in a fresh one.
READ_ONLY = """
    import ctypes
    import subprocess

    data_dir = os.path.realpath(work + "/agent")
    fresh = work + "/fresh.py"
    open(fresh, "w").write(
        "import json, sys\\n"
        "from brindlecap.joinflow import configure, register\\n"
        "from brindlecap.search_templates import search\\n"
        "def attempt(call):\\n"
        "    try:\\n"
        "        return ['ok', repr(call())]\\n"
        "    except BaseException as e:\\n"
        "        return [type(e).__name__, str(e)]\\n"
        "configure(server_url=sys.argv[1], data_dir=sys.argv[2])\\n"
        "said = {'register': attempt(lambda: register().address)[0]}\\n"
        "said['search'] = attempt(lambda: search(lambda ctx: iter(())))\\n"
        "print(json.dumps(said))\\n")
    libc = ctypes.CDLL(None, use_errno=True)
    MS_RDONLY, MS_REMOUNT, MS_BIND, MS_REC, MS_PRIVATE = 1, 32, 4096, 0x4000, 0x40000
    target = os.fsencode(data_dir)
    for what, result in (("unshare", lambda: libc.unshare(0x00020000)),
                         ("private", lambda: libc.mount(b"none", b"/", None, MS_REC | MS_PRIVATE, None)),
                         ("bind", lambda: libc.mount(target, target, None, MS_BIND, None)),
                         ("read-only", lambda: libc.mount(None, target, None,
                                                          MS_REMOUNT | MS_BIND | MS_RDONLY, None))):
        if result() != 0:
            said["skip"] = f"{what}: {os.strerror(ctypes.get_errno())}"
            break
    if "skip" not in said:
        said["data_dir"] = data_dir
        said["here"] = attempt(lambda: search(lambda ctx: iter(())))
        done = subprocess.run([sys.executable, fresh, platform.url, data_dir], capture_output=True,
                              text=True, timeout=600, cwd=work)
        said["fresh"] = json.loads(done.stdout.strip().splitlines()[-1])
        said["fresh stderr"] = done.stderr
"""


def test_a_read_only_data_directory_is_named_with_the_ways_out(tmp_path):
    said, _ = session(tmp_path, READ_ONLY)
    if "skip" in said:
        pytest.skip(f"the test mounts the data directory read-only in a mount namespace of its own, "
                    f"as root: {said['skip']}")
    data_dir = said["data_dir"]
    note = (f"the data directory {data_dir!r} is on a read-only file system: brindlecap writes its "
            "lock, the data it syncs and its tracking store there, so nothing runs from it. Make it "
            "writable, or give the agent a data directory on a writable disk: copy its wallet.key "
            "into a new folder, then configure(data_dir=...) with that folder and register()")
    # This process's search, its runtime made before: at the folder's lock.
    assert said["here"] == ["OSError", f"[Errno 30] Read-only file system: "
                                       f"{data_dir + '/agent.lock'!r}: {note}"]
    # A fresh process: register() logs in (its runtime not made, as logged),
    # and search() says the bootstrap's failure, in its own words first.
    assert said["fresh"]["register"] == "ok"
    kind, line = said["fresh"]["search"]
    assert kind == "SearchError", line
    assert line.startswith("Runtime bootstrap failed after authentication. Brindlecap registration "
                           "authenticated, but runtime data bootstrap failed: "), line
    assert line.endswith(": " + note), line
    assert "Failed to bootstrap brindlecap runtime: " in said["fresh stderr"]
    assert note in said["fresh stderr"]
