"""A search sends and polls as the wallet of its own store, at the platform
it began with, whatever the process or another process does while it runs,
and a store stays its wallet's: fresh processes against the loopback
platform, whose record of submissions by wallet is the witness. Every call
that changes the process's platform, wallet or data directory
(configure(server_url=...), configure(data_dir=...), register(), login()) is
refused under a running search of another platform, wallet or folder, with
the search and both ways to stop it named, and changes nothing; another
process gives the folder no other wallet, key or runtime; a search whose
handle was dropped is stopped through the module; a data directory whose
wallet.key is gone is said as the store of its wallet; no other wallet is made
the author of a store; a search polls and sends its own wallet's submissions
alone."""

import json
import os
import sqlite3
import sys
import textwrap
from pathlib import Path

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from session_support import run_session  # noqa: E402

# Each test's session is a process of its own that runs a search (some
# 170 MB), two of them beside a second terminal's.
pytestmark = pytest.mark.search_processes

ROOT = Path(__file__).resolve().parents[2]
HERE = Path(__file__).resolve().parent

PRELUDE = textwrap.dedent("""
    import json, os, sys
    sys.path[:0] = [{root!r}, {root!r} + "/tests", {here!r}]
    from devtools.platform.testing import new_wallet_key, platform_root, running_platform
    from brindlecap.joinflow import configure, ensure_runtime_bootstrapped, login, register
    from brindlecap.search_templates import search
    from search_kill_driver import candidate
    from wait_support import wait

    INVITE = "BRINDLE-DEMO-INVITE"

    def attempt(call):
        try:
            return ["ok", repr(call())]
        except BaseException as e:
            return [type(e).__name__, str(e)]

    def until(test):
        assert wait(test), "never happened"

    def passes(start, count=400):
        # Distinct passing graphs, a new one at each step.
        def template(ctx):
            for index in range(start, start + count):
                yield candidate(index)
        return template

    def sent_by(address):
        return [s for s in platform.state.submissions.values() if s.address == address]

    def key_hash(folder):
        # What a folder's wallet.key holds, to tell it was not replaced.
        import hashlib
        with open(folder + "/wallet.key", "rb") as f:
            return hashlib.sha256(f.read()).hexdigest()

    def platform_wallet_key():
        # The key of a wallet the platform knows, for the other terminal.
        from devtools.platform.testing import register_wallet
        key = new_wallet_key()
        register_wallet(platform, key)
        return key

    work, here = {work!r}, {here!r}
    said = {{}}
    era = {era}
    with running_platform(era) as platform:
""")


# The way out every refusal under a running search names, for a handle in
# hand and for a search whose handle was dropped.
STOP_FIRST = ("Stop that search first (handle.stop(); a search whose handle was dropped: "
              "brindlecap.search_templates.stop())")


# The platform's root: one era, or (for a test that moves the platform's era)
# the same era with the next one's data beside it.
ONE_ERA = 'platform_root(work + "/era", profile="tiny")'
TWO_ERAS = '__import__("search_run_support").two_era_root(work + "/era")'


def session(tmp_path, body, settings=None, era=ONE_ERA):
    work = tmp_path / "work"
    work.mkdir()
    script = (PRELUDE.format(root=str(ROOT), here=str(HERE), work=str(work), era=era)
              + textwrap.indent(textwrap.dedent(body), "        ")
              + "\nprint(json.dumps(said))\n")
    return run_session(script, tmp_path, work, timeout=1200, settings=settings)[0], work


def store_rows(data_dir):
    """The status rows of a data directory's store: submission id -> author."""
    conn = sqlite3.connect(f"file:{data_dir}/tracking.db?mode=ro", uri=True)
    try:
        return dict(conn.execute(
            "SELECT s.submission_id, a.wallet FROM signal_submission_status s "
            "JOIN authors a ON a.id = s.author_id").fetchall())
    finally:
        conn.close()


def store_keys(data_dir):
    """The idempotency keys of a store's passes: every one it sent or holds
    ("all"), and those it holds still to be sent ("held")."""
    conn = sqlite3.connect(f"file:{data_dir}/tracking.db?mode=ro", uri=True)
    try:
        held = {json.loads(text).get("idempotency_key") for (text,) in conn.execute(
            "SELECT payload_json FROM signal_submission_queue UNION ALL "
            "SELECT payload_json FROM signal_submission_retry")}
        sent = {key for (key,) in conn.execute(
            "SELECT idempotency_key FROM signal_submission_attempts")}
    finally:
        conn.close()
    return {"all": held | sent, "held": held}


def test_calls_that_would_move_a_running_search_are_refused_and_each_wallet_keeps_its_passes(
        tmp_path):
    said, work = session(tmp_path, """
        first_dir, second_dir = work + "/first", work + "/second"
        configure(server_url=platform.url, data_dir=first_dir)
        first = register(invite_code=INVITE, bootstrap_runtime=True).address
        handle = search(passes(0))
        until(lambda: len(sent_by(first)) >= 2)
        key = open(first_dir + "/wallet.key").read()
        # Each call that changes the process's wallet or data directory, as
        # a notebook switching agents makes them mid-search.
        said["moves"] = {
            "configure": attempt(lambda: configure(data_dir=second_dir)),
            "register_second_dir": attempt(
                lambda: register(invite_code=INVITE, data_dir=second_dir)),
            "register_bootstrap_second_dir": attempt(
                lambda: register(invite_code=INVITE, data_dir=second_dir, bootstrap_runtime=True)),
            "login_other_key": attempt(lambda: login(private_key=new_wallet_key())),
        }
        # A new wallet in the search's own folder, its key file taken away.
        os.rename(first_dir + "/wallet.key", work + "/kept.key")
        said["moves"]["register_new_wallet_here"] = attempt(lambda: register(invite_code=INVITE))
        os.rename(work + "/kept.key", first_dir + "/wallet.key")
        said["second_dir_made"] = os.path.exists(second_dir)
        said["key_after"] = open(first_dir + "/wallet.key").read() == key
        # What leaves the search's wallet and folder as they are goes on.
        said["stays"] = {
            "configure_same": attempt(lambda: configure(data_dir=first_dir + "/../first")),
            "register_again": attempt(lambda: register().address),
            "login_same_key": attempt(lambda: type(login(private_key=key)).__name__),
            # The runtime already made is the one handed back, not another.
            "ensure_runtime_bootstrapped": attempt(
                lambda: ensure_runtime_bootstrapped()
                is sys.modules["brindlecap.search_templates"]._library_runtime),
        }
        sent = len(sent_by(first))
        until(lambda: len(sent_by(first)) >= sent + 2)
        said["running"] = handle.status().running
        handle.stop()
        # The way out the refusal names: stop() first, then the other agent.
        configure(data_dir=second_dir)
        second = register(invite_code=INVITE, bootstrap_runtime=True).address
        other = search(passes(1000))
        until(lambda: len(sent_by(second)) >= 2)
        other.stop()
        said["wallets"] = [first, second]
        said["platform"] = {s.submission_id: s.address
                            for s in platform.state.submissions.values()}
        said["keys"] = [[address, key, sub_id] for (address, _, key), (_, sub_id)
                        in platform.state.idempotency.items()]
        said["not_found_polls"] = [e for e in platform.state.log if e["method"] == "GET"
                                   and e["path"].startswith("/signals/") and e["status"] == 404]
    """)
    first, second = said["wallets"]
    running = "while a search of this process runs (template 'template', n_jobs=1, on the data " \
              f"directory {str(work / 'first')!r} as the wallet {first!r})"
    for name, (kind, text) in said["moves"].items():
        assert kind == "RuntimeError", (name, kind, text)
        assert running in text and STOP_FIRST in text, (name, text)
        assert text.endswith("again. Nothing was changed."), (name, text)
    assert "would move this process to the data directory " \
           f"{str(work / 'second')!r}" in said["moves"]["configure"][1]
    assert " would log this process in as the wallet '0x" in said["moves"]["login_other_key"][1]
    assert f"would register a new wallet in {str(work / 'first')!r}" in \
        said["moves"]["register_new_wallet_here"][1]
    assert said["key_after"] and not said["second_dir_made"], said
    assert said["stays"]["configure_same"] == ["ok", "None"], said
    assert said["stays"]["register_again"] == ["ok", repr(first)], said
    assert said["stays"]["login_same_key"] == ["ok", "'AuthToken'"], said
    assert said["stays"]["ensure_runtime_bootstrapped"] == ["ok", "True"], said
    assert said["running"] is True
    # The platform's submissions by wallet are each store's own: every pass
    # the platform holds under a wallet came from that wallet's store (by
    # its idempotency key), and every submission a store records is its
    # wallet's there. A pass whose send stop() ended is sent again, as the
    # same submission, by the store's next search: at the platform, not
    # recorded yet, its payload still held in the store.
    keys = {"first": store_keys(work / "first"), "second": store_keys(work / "second")}
    for address, folder, other in ((first, "first", "second"), (second, "second", "first")):
        rows = store_rows(work / folder)
        assert rows and set(rows.values()) == {address}, rows
        assert all(said["platform"][i] == address for i in rows), (folder, rows)
        sent = {key: sub_id for a, key, sub_id in said["keys"] if a == address}
        assert set(sent) <= keys[folder]["all"] and not set(sent) & keys[other]["all"], folder
        unrecorded = {sub_id for key, sub_id in sent.items() if sub_id not in rows}
        assert unrecorded <= {sent[k] for k in keys[folder]["held"] if k in sent}, unrecorded
    assert said["not_found_polls"] == [], said["not_found_polls"][:3]


def test_a_store_whose_wallet_key_is_gone_is_said_as_its_wallets_and_takes_no_other_wallet(
        tmp_path):
    said, work = session(tmp_path, """
        agent = work + "/agent"
        configure(server_url=platform.url, data_dir=agent)
        first = register(invite_code=INVITE, bootstrap_runtime=True).address
        handle = search(passes(0))
        until(lambda: len(sent_by(first)) >= 2)
        handle.stop()
        key = open(agent + "/wallet.key").read()
        os.unlink(agent + "/wallet.key")  # a clean-up of keys, the store kept
        wallets = len(platform.state.wallets)
        said["first"] = first
        said["calls"] = {
            "register": attempt(lambda: register()),
            "register_new_wallet": attempt(lambda: register(invite_code=INVITE)),
            "login_other_key": attempt(lambda: login(private_key=new_wallet_key())),
        }
        # Another wallet's key file put in its place.
        with open(agent + "/wallet.key", "w") as f:
            f.write(new_wallet_key())
        said["calls"]["register_other_key_file"] = attempt(lambda: register())
        os.unlink(agent + "/wallet.key")
        said["key_made"] = os.path.exists(agent + "/wallet.key")
        said["wallets_made"] = len(platform.state.wallets) - wallets
        # The ways out it names: the key given back by login(), or the file.
        said["login_own_key"] = attempt(lambda: type(login(private_key=key)).__name__)
        said["register_after"] = attempt(lambda: register().address)
    """)
    agent, first = str(work / "agent"), said["first"]
    register_text = said["calls"]["register"][1]
    assert said["calls"]["register"][0] == "ValueError", said
    assert register_text.startswith(
        f"No wallet.key found: {agent!r} holds the tracking store ({agent + '/tracking.db'!r}) "
        f"of the wallet {first!r} ("), register_text
    assert "register() has not run there" not in register_text
    assert "; its wallet.key is the wallet '0x" in said["calls"]["register_other_key_file"][1]
    for name in ("register_new_wallet", "login_other_key", "register_other_key_file"):
        kind, text = said["calls"][name]
        assert kind == "ValueError", (name, kind, text)
        assert f"makes no other wallet the author of {agent!r}'s tracking store" in text, text
        assert f"it is the store of the wallet {first!r} (" in text, text
        assert "use a new data directory: register(invite_code=..., data_dir=...)" in text, text
    for name, text in ((n, t) for n, (_, t) in said["calls"].items()):
        assert f"put its key file back at {agent + '/wallet.key'!r}" in text, (name, text)
        assert "login(private_key=...)" in text and text.endswith("Nothing was made or changed.")
    assert not said["key_made"] and said["wallets_made"] == 0, said
    assert said["login_own_key"] == ["ok", "'AuthToken'"], said
    assert said["register_after"] == ["ok", repr(first)], said
    conn = sqlite3.connect(f"file:{agent}/tracking.db?mode=ro", uri=True)
    try:
        authors = [w for (w,) in conn.execute("SELECT wallet FROM authors") if w.startswith("0x")]
    finally:
        conn.close()
    assert authors == [first]


def test_a_search_polls_and_sends_only_its_own_wallets_submissions(tmp_path):
    # A store that two wallets wrote, as a store made before the rule: the
    # first wallet's passes still at the platform's validation, and its
    # queue, when the second wallet's search runs on the store.
    said, work = session(tmp_path, """
        from brindlecap.identity import resolve_identity_for_data_dir
        from brindlecap.search_tracking import SearchTracker

        agent = work + "/agent"
        configure(server_url=platform.url, data_dir=agent)
        first = register(invite_code=INVITE, bootstrap_runtime=True).address
        import sqlite3
        store = agent + "/tracking.db"

        def held(wallet):
            # The wallet's passes in the store's queue and retry table.
            conn = sqlite3.connect(store, timeout=30)
            try:
                return sum(conn.execute(
                    f"SELECT COUNT(*) FROM {table} t JOIN authors a ON a.id = t.author_id "
                    "WHERE a.wallet = ?", (wallet,)).fetchone()[0]
                    for table in ("signal_submission_queue", "signal_submission_retry"))
            finally:
                conn.close()

        handle = search(passes(0))
        until(lambda: len(sent_by(first)) >= 3)
        # Its later passes refused for now, held in the store to be sent.
        platform.state.add_fault({"action": "status", "status": 503, "times": 100000,
                                  "match": {"method": "POST", "path": "/signals"}})
        with platform.state.lock:  # its verdicts not given yet
            for sub in sent_by(first):
                sub.forced = ["signal_is_validating"] * 100000
        until(lambda: held(first) >= 2)
        handle.stop()
        with platform.state.lock:
            platform.state.faults.clear()
        conn = sqlite3.connect(store, timeout=30)
        with conn:  # each due to be sent now
            conn.execute("UPDATE signal_submission_retry SET retry_after = NULL")
        conn.close()
        said["held"] = [held(first)]
        second_key = new_wallet_key()
        from brindlecap.auth import _wallet_address_of_key
        second = _wallet_address_of_key(second_key)
        from brindlecap.search_tracking import BacktestStats
        written = SearchTracker(agent, identity=resolve_identity_for_data_dir(agent, second))
        written.record_signal_evaluation(candidate(5000), BacktestStats(), 7, False, "default", {})
        written.close()
        from devtools.platform.testing import register_wallet
        register_wallet(platform, second_key)
        polls = {s.submission_id: s.polls for s in sent_by(first)}
        log_start = len(platform.state.log)
        login(private_key=second_key, bootstrap_runtime=True)
        other = search(passes(1000, 3))
        until(lambda: len(sent_by(second)) >= 3)
        # Its own passes judged, the search has nothing left to send or
        # poll: the first wallet's are not its own.
        def idle():
            status = other.status()
            return (status.submission_queued, status.submission_retrying,
                    status.submission_pending) == (0, 0, 0)
        until(idle)
        said["polled_own"] = all(s.polls >= 3 for s in sent_by(second))
        other.stop()
        said["held"].append(held(first))
        said["wallets"] = [first, second]
        said["first_polls"] = [polls, {s.submission_id: s.polls for s in sent_by(first)}]
        said["platform"] = {s.submission_id: [s.address, (s.final or {}).get("status")]
                            for s in platform.state.submissions.values()}
        said["not_found_polls"] = [e for e in platform.state.log[log_start:] if e["method"] == "GET"
                                   and e["path"].startswith("/signals/") and e["status"] == 404]
    """)
    first, second = said["wallets"]
    before, after = said["first_polls"]
    # The first wallet's held passes wait for its own search: none was sent
    # under the second wallet.
    assert said["held"][0] >= 1 and said["held"][1] == said["held"][0], said["held"]
    assert before == after, "the first wallet's submissions were polled by the second's search"
    assert said["not_found_polls"] == [], said["not_found_polls"][:3]
    assert said["polled_own"], said
    conn = sqlite3.connect(f"file:{work / 'agent'}/tracking.db?mode=ro", uri=True)
    try:
        rows = conn.execute(
            "SELECT s.submission_id, a.wallet, s.status, s.finalized_at FROM "
            "signal_submission_status s JOIN authors a ON a.id = s.author_id").fetchall()
    finally:
        conn.close()
    for submission_id, wallet, status, finalized in rows:
        address, verdict = said["platform"][submission_id]
        assert wallet == address, (submission_id, wallet, address)
        # No verdict the platform did not give.
        assert (finalized is None) or status == verdict, (submission_id, status, verdict)
    assert {r[0] for r in rows if r[1] == first} == set(before)
    assert [r for r in rows if r[1] == first and r[3] is not None] == []
    assert {i for i, (a, _) in said["platform"].items() if a == second} == \
        {r[0] for r in rows if r[1] == second}


def test_a_search_started_after_another_agents_login_runs_as_that_agent_or_is_refused(tmp_path):
    # The runtime handed out at the first agent's register() is another
    # agent's once the process moves: a search on it would record in the
    # first store what it sends under the new login.
    said, work = session(tmp_path, """
        first_dir, second_dir = work + "/first", work + "/second"
        configure(server_url=platform.url, data_dir=second_dir)
        second = register(invite_code=INVITE, bootstrap_runtime=True).address
        configure(data_dir=first_dir)
        first = register(invite_code=INVITE, bootstrap_runtime=True).address
        said["wallets"] = [first, second]
        # The data directory moved, the login not.
        configure(data_dir=second_dir)
        said["configured_only"] = attempt(lambda: search(passes(0)))
        # The login moved too, without bootstrap_runtime.
        register()
        handle = search(passes(0))
        until(lambda: len(sent_by(second)) >= 3)
        handle.stop()
        said["platform"] = {s.submission_id: s.address
                            for s in platform.state.submissions.values()}
        said["keys"] = [[address, key, sub_id] for (address, _, key), (_, sub_id)
                        in platform.state.idempotency.items()]
    """)
    first, second = said["wallets"]
    kind, text = said["configured_only"]
    assert kind == "SearchError", said
    assert text.startswith(
        f"search() would record in the tracking store of {str(work / 'first')!r} (the wallet "
        f"{first!r}'s) while this process is logged in as the wallet {first!r} and configured "
        f"for the data directory {str(work / 'second')!r}, whose wallet.key is the wallet "
        f"{second!r}'s"), text
    assert "Call register() for that data directory first" in text, text
    assert set(said["platform"].values()) == {second}, said["platform"]
    assert store_rows(work / "first") == {}
    rows = store_rows(work / "second")
    assert rows and set(rows.values()) == {second}
    keys = store_keys(work / "second")["all"]
    assert {key for _, key, _ in said["keys"]} <= keys


def test_a_running_search_keeps_its_platform_and_a_refused_configure_changes_nothing(tmp_path):
    # A second platform on the loopback, where a configure() would move the
    # process: its record stays empty while the search goes on at its own.
    said, work = session(tmp_path, """
        from brindlecap.joinflow import _config
        agent, second_dir = work + "/agent", work + "/second"
        with running_platform(era) as elsewhere:
            configure(server_url=platform.url, data_dir=agent)
            first = register(invite_code=INVITE, bootstrap_runtime=True).address
            handle = search(passes(0))
            until(lambda: len(sent_by(first)) >= 2)
            before = dict(_config)

            def exchanges():
                return sum(e["path"].startswith("/signals") for e in platform.state.log)

            moves = {
                "server_url": lambda: configure(server_url=elsewhere.url),
                "server_url_universe_data_dir": lambda: configure(
                    server_url=elsewhere.url, named_universe="other", data_dir=second_dir),
                "universe_then_server_url": lambda: configure(
                    named_universe="other", server_url=elsewhere.url),
                "market_then_data_dir": lambda: configure(market_id=7, data_dir=second_dir),
                "server_url_then_faulty_option": lambda: configure(
                    server_url=elsewhere.url, market_id="7"),
            }
            said["moves"], said["config_kept"] = {}, {}
            for name, move in moves.items():
                said["moves"][name] = attempt(move)
                said["config_kept"][name] = dict(_config) == before
                # The search's next exchanges are at its own platform.
                seen = exchanges()
                until(lambda: exchanges() > seen)
            # Its own address written with a slash moves nothing; a faulty
            # option first is its own error, with nothing stored.
            said["same_platform"] = attempt(lambda: configure(server_url=platform.url + "/"))
            said["faulty_first"] = attempt(
                lambda: configure(market_id="7", server_url=elsewhere.url))
            said["config_after"] = dict(_config) == dict(before, server_url=platform.url + "/")
            status = handle.status()
            said["status"] = [status.running, status.errors]
            handle.stop()
            said["elsewhere_log"] = list(elsewhere.state.log)
            # The way out: once stopped, the process moves.
            said["after_stop"] = attempt(
                lambda: configure(server_url=elsewhere.url, data_dir=second_dir))
            said["moved_to"] = [_config["server_url"] == elsewhere.url, _config["data_dir"]]
            said["urls"] = [platform.url, elsewhere.url]
            said["wallet"] = first
            said["platform"] = sorted({s.address for s in platform.state.submissions.values()})
    """)
    own, other = said["urls"]
    agent = str(work / "agent")
    running = ("while a search of this process runs (template 'template', n_jobs=1, on the data "
               f"directory {agent!r} as the wallet {said['wallet']!r})")
    to_platform = (f"configure(server_url=...) would move this process to the platform at "
                   f"{other!r} from the platform at {own!r}, where the search sends and polls, "
                   + running)
    to_folder = ("configure(data_dir=...) would move this process to the data directory "
                 f"{str(work / 'second')!r} " + running)
    wanted = {"server_url": to_platform, "server_url_universe_data_dir": to_platform,
              "universe_then_server_url": to_platform, "market_then_data_dir": to_folder,
              "server_url_then_faulty_option": to_platform}
    for name, (kind, text) in said["moves"].items():
        assert kind == "RuntimeError" and text.startswith(wanted[name]), (name, kind, text)
        assert STOP_FIRST in text and text.endswith("again. Nothing was changed."), (name, text)
        assert said["config_kept"][name], name
    assert said["same_platform"] == ["ok", "None"], said
    assert said["faulty_first"] == ["ValueError", "Option 'market_id' expects int, got str."]
    assert said["config_after"], said
    assert said["status"] == [True, []], said["status"]
    assert said["elsewhere_log"] == [], said["elsewhere_log"][:3]
    assert said["platform"] == [said["wallet"]]
    assert said["after_stop"] == ["ok", "None"]
    assert said["moved_to"] == [True, str(work / "second")], said["moved_to"]


def test_a_search_whose_handle_was_dropped_is_reached_and_stopped_through_the_module(tmp_path):
    said, work = session(tmp_path, """
        import gc, subprocess
        import brindlecap.search_templates as templates
        agent, second_dir = work + "/agent", work + "/second"
        configure(server_url=platform.url, data_dir=agent)
        first = register(invite_code=INVITE, bootstrap_runtime=True).address
        search(passes(0))  # as a notebook cell run again: the handle is not kept
        gc.collect()
        until(lambda: len(sent_by(first)) >= 2)
        said["refused"] = attempt(lambda: configure(data_dir=second_dir))
        said["status"] = templates.status().running
        said["stop"] = attempt(templates.stop)
        said["status_after"] = attempt(templates.status)
        said["moved"] = attempt(lambda: configure(data_dir=second_dir))
        # Its folder is free for a search of another process.
        done = subprocess.run(
            [sys.executable, "-c", "import sys; from brindlecap._data_dir_lock import "
             "hold_data_directory; hold_data_directory(sys.argv[1]); print('held')", agent],
            capture_output=True, text=True, timeout=600)
        said["other_process"] = done.stdout.strip() or done.stderr
        said["stop_again"] = attempt(templates.stop)
    """)
    kind, text = said["refused"]
    assert kind == "RuntimeError" and STOP_FIRST in text, said["refused"]
    assert said["status"] is True and said["stop"] == ["ok", "None"], said
    assert said["status_after"][0] == "SearchError" and "No active search." in \
        said["status_after"][1], said["status_after"]
    assert said["moved"] == ["ok", "None"] and said["other_process"] == "held", said
    assert said["stop_again"] == ["ok", "None"]


@pytest.mark.many_children
def test_a_folder_a_search_of_another_process_runs_in_takes_no_other_wallet_key_or_runtime(
        tmp_path, backend):
    # Two terminals: this session searches in the folder, a second process
    # tries there every call that would give it another wallet, key or
    # runtime, first while the search's store has no row yet, then with rows.
    settings = ({"BRINDLECAP_DB_URL": os.environ["BRINDLECAP_DB_URL"]}
                if backend == "postgres" else None)
    said, work = session(tmp_path, """
        import subprocess, threading
        from brindlecap.auth import _wallet_address_of_key
        agent = work + "/agent"
        configure(server_url=platform.url, data_dir=agent)
        first = register(invite_code=INVITE, bootstrap_runtime=True).address
        other_key = platform_wallet_key()
        go = threading.Event()

        def gated(ctx):
            # Nothing evaluated, so no row in the store, until the other
            # terminal has tried its calls once.
            while not go.wait(0.05):
                pass
            yield from passes(0)(ctx)

        def other_terminal(mode):
            done = subprocess.run(
                [sys.executable, here + "/other_terminal_driver.py", platform.url, agent,
                 other_key, INVITE, mode], capture_output=True, text=True, timeout=900, cwd=work)
            assert done.returncode == 0, done.stdout + done.stderr
            return json.loads(done.stdout.strip().splitlines()[-1])

        key_before = key_hash(agent)
        handle = search(gated)
        said["no_rows"] = other_terminal("under_search")
        said["evaluated_then"] = handle.status().total_evaluated
        go.set()
        until(lambda: len(sent_by(first)) >= 2)
        said["rows"] = other_terminal("under_search")
        said["key_kept"] = key_hash(agent) == key_before
        sent = len(sent_by(first))
        until(lambda: len(sent_by(first)) >= sent + 2)
        status = handle.status()
        said["status"] = [status.running, status.errors]
        handle.stop()
        said["after_stop"] = other_terminal("after_stop")
        said["pid"] = os.getpid()
        said["wallets"] = [first, _wallet_address_of_key(other_key)]
        said["platform"] = sorted({s.address for s in platform.state.submissions.values()})
    """, settings=settings)
    first, other = said["wallets"]
    agent = os.path.realpath(work / "agent")
    in_use = (f"data directory {agent!r} is in use by another searching agent "
              f"(pid {said['pid']}); stop it first, or give this agent its own data directory")
    changes = {
        "login_other_key_bootstrap": "login() would put another wallet.key there",
        "login_other_key": "login() would put another wallet.key there",
        "login_own_key_bootstrap": "login(bootstrap_runtime=True) would make its runtime there",
        "register_bootstrap": "register(bootstrap_runtime=True) would make its runtime there",
        "configure_register_bootstrap":
            "register(bootstrap_runtime=True) would make its runtime there",
        "register_new_wallet": "register() would register a new wallet there",
        "login_key_where_none": "login() would put another wallet.key there",
        "ensure_runtime_bootstrapped":
            "this process's runtime bootstrap would make its runtime there",
        "search": "this process's runtime bootstrap would make its runtime there",
    }
    assert said["evaluated_then"] == 0
    for when in ("no_rows", "rows"):
        terminal = said[when]
        assert set(terminal["refused"]) == set(changes), terminal["refused"]
        for name, (kind, text) in terminal["refused"].items():
            assert kind == "DataDirectoryInUseError", (when, name, kind, text)
            assert text.startswith(in_use + ": " + changes[name]), (when, name, text)
            assert text.endswith("under its search. Nothing was changed."), (when, name, text)
        assert terminal["key_made"] is False, when
        assert terminal["allowed"] == {"register": ["ok", repr(first)],
                                       "login_own_key": ["ok", "'AuthToken'"]}, terminal
    assert said["key_kept"], "the searching folder's wallet.key was replaced"
    assert said["status"] == [True, []], said["status"]
    # Nothing was sent under the other wallet; once the search stopped, the
    # folder is the other terminal's to search in.
    assert said["platform"] == [first], said["platform"]
    assert said["after_stop"]["register_bootstrap"] == ["ok", repr(first)], said["after_stop"]
    assert said["after_stop"]["search"] == ["ok", "'_SearchHandleImpl'"], said["after_stop"]


@pytest.mark.many_children
def test_another_process_whose_era_rebuild_would_make_its_runtime_in_a_searching_folder_is_refused(
        tmp_path):
    # The second terminal searches as another wallet in a folder of its own;
    # the platform's era moves, and that search is stopped and the terminal
    # configured for this session's searching folder while its rebuild of the
    # runtime for the new era waits for another bootstrap of its process.
    # The rebuild makes its runtime in the folder configured then, where this
    # session searches: it is refused there in search()'s words, and the
    # folder keeps its key, its wallet's seed envelope and its store.
    said, work = session(tmp_path, """
        import sqlite3, subprocess
        from brindlecap.auth import _wallet_address_of_key
        import brindlecap.search_templates as templates
        agent = work + "/agent"
        configure(server_url=platform.url, data_dir=agent)
        first = register(invite_code=INVITE, bootstrap_runtime=True).address
        other_key = platform_wallet_key()
        other = _wallet_address_of_key(other_key)

        handle = search(passes(0))
        until(lambda: len(sent_by(first)) >= 2)
        key_before, era_before = key_hash(agent), platform.state.active_era
        terminal = subprocess.Popen(
            [sys.executable, here + "/other_terminal_driver.py", platform.url, agent, other_key,
             INVITE, "era_rebuild"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            text=True, cwd=work)
        said["ready"] = terminal.stdout.readline().strip()
        era_after = platform.state.advance_era()["active_era"]
        out, err = terminal.communicate(timeout=900)
        assert terminal.returncode == 0, out + err
        said["err"] = err[-3000:]
        said["terminal"] = json.loads(out.strip().splitlines()[-1])
        # This session's own search takes the new era in its folder, as its
        # wallet, and goes on sending there.
        runtime = lambda: templates._library_runtime
        until(lambda: runtime().era_number == era_after)
        until(lambda: any(s.era_number == era_after for s in sent_by(first)))
        status = handle.status()
        said["status"] = [status.running, status.errors]
        said["runtime"] = [os.path.realpath(runtime().data_dir),
                           runtime().search_tracker._identity.wallet_address]
        handle.stop()
        said["key_kept"] = key_hash(agent) == key_before
        with open(agent + "/shuffle_seed.enc", "rb") as f:
            envelope = f.read()
        said["envelope"] = [envelope == platform.state.envelope(first, era_after),
                            envelope == platform.state.envelope(other, era_after)]
        conn = sqlite3.connect(f"file:{agent}/tracking.db?mode=ro", uri=True)
        said["authors"] = sorted(w for (w,) in conn.execute("SELECT wallet FROM authors")
                                 if w.startswith("0x"))
        conn.close()
        said["eras"] = [era_before, era_after]
        said["wallets"] = [first, other]
        said["pid"] = os.getpid()
    """, era=TWO_ERAS)
    first, other = said["wallets"]
    before, after = said["eras"]
    agent = os.path.realpath(work / "agent")
    assert said["ready"] == "ready" and after == before + 1, said
    # The searching folder keeps its wallet.key, its wallet's seed envelope
    # for the new era (not the other wallet's), a store of its wallet alone,
    # and a runtime of its own, rebuilt by its own search.
    assert said["key_kept"], "the searching folder's wallet.key was replaced"
    assert said["envelope"] == [True, False], said["envelope"]
    assert said["authors"] == [first], said["authors"]
    assert said["runtime"] == [agent, first], said["runtime"]
    # The search goes on; what its own era change says (its last era's
    # passes answered "resync_required") is its own, nothing of the other
    # terminal's.
    running, errors = said["status"]
    assert running and not [e for e in errors if other in e or "in use" in e], said["status"]
    terminal = said["terminal"]
    assert terminal["answered"], (terminal, said["err"])
    # The rebuild is refused in the words search() gives there: the holder's
    # pid and the way out, then what the rebuild would have done.
    refusal = (f"runtime not rebuilt for era {after} after the transition: data directory "
               f"{agent!r} is in use by another searching agent (pid {said['pid']}); stop it "
               "first, or give this agent its own data directory: this process's runtime "
               "bootstrap would make its runtime there again under its search. Nothing was "
               "changed.")
    assert terminal["rebuilds"] and set(terminal["rebuilds"]) == {refusal}, terminal["rebuilds"]
    assert terminal["configure"] == ["ok", "None"] and terminal["own_key"], terminal
