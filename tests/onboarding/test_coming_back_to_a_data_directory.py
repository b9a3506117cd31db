"""Coming back to a data directory the next day, as a user does it: a fresh
process, the real calls against the loopback platform, the text the user is
handed. A mistyped or relative folder, a wallet.key that holds no key and a
key given to login() in another form are each said as what they are, and
nothing is made where the user did not mean it."""

import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest
from child_support import new_users_environment

ROOT = Path(__file__).resolve().parents[2]

PRELUDE = textwrap.dedent("""
    import json, os, sys
    sys.path.insert(0, {root!r})
    from devtools.platform.testing import platform_root, running_platform
    from brindlecap.joinflow import configure, login, register

    work = {work!r}
    said = {{}}

    def attempt(label, call):
        try:
            said[label] = ["ok", repr(call())]
        except BaseException as e:
            said[label] = [type(e).__name__, str(e)]

    era = platform_root(work + "/era", profile="tiny")
    with running_platform(era) as platform:
        configure(server_url=platform.url, data_dir=work + "/agent")
        address = register(invite_code="BRINDLE-DEMO-INVITE").address
        key = open(work + "/agent/wallet.key").read()
        said["address"] = address
""")


def session(tmp_path, body, cwd=None):
    """Registers a wallet in `work/agent` in a fresh process, then runs
    `body` (inside the platform's block) and returns what it noted."""
    work = tmp_path / "work"
    work.mkdir(exist_ok=True)
    script = (PRELUDE.format(root=str(ROOT), work=str(work))
              + textwrap.indent(textwrap.dedent(body), "    ")
              + "\nprint(json.dumps(said))\n")
    env = new_users_environment()
    (tmp_path / "home").mkdir(exist_ok=True)
    env["HOME"] = str(tmp_path / "home")
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=600, env=env, cwd=str(cwd or work))
    assert done.returncode == 0, done.stdout + done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1]), work


def test_a_mistyped_data_directory_names_where_it_looked_and_the_one_with_a_wallet(tmp_path):
    said, work = session(tmp_path, """
        configure(data_dir=work + "/agnet")
        attempt("register", lambda: register(bootstrap_runtime=True))
        said["made"] = os.path.lexists(work + "/agnet")
        # The advice, followed: back in the data directory, as the same wallet.
        attempt("back", lambda: register(data_dir=work + "/agent").address)
    """)
    typo, agent = str(work / "agnet"), str(work / "agent")
    assert said["register"] == ["ValueError", (
        f"No wallet.key found: {typo!r} is no data directory (there is no such folder). "
        "register() without an invite code logs in with a data directory's wallet.key; here it "
        "would register a new wallet, another identity, which needs an invite code. The data "
        f"directory with a wallet.key is {agent!r}: to come back to it, call "
        f"register(data_dir={agent!r}). To register a new wallet in {typo!r}, call "
        "register(invite_code=...) or set BRINDLECAP_INVITE_CODE. Nothing was made there.")]
    assert said["made"] is False
    assert said["back"] == ["ok", repr(said["address"])]


def test_a_relative_data_directory_run_from_another_folder_is_said_as_relative(tmp_path):
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    said, work = session(tmp_path, """
        configure(data_dir="agent")
        attempt("register", lambda: register())
    """, cwd=elsewhere)
    message = said["register"][1]
    assert message.startswith(f"No wallet.key found: {str(elsewhere / 'agent')!r} is no data "
                              "directory (there is no such folder); 'agent' is a relative path, "
                              f"read from the current directory {str(elsewhere)!r}. "), message
    assert "Nothing was made there." in message
    assert os.listdir(elsewhere) == []


@pytest.mark.parametrize("content, holds", [
    ("not a key at all\n", "a text of 16 characters, not all hexadecimal digits, where a key has 64"),
    ("{cut}", "a text of 40 hexadecimal characters, where a key has 64 (a cut copy?)"),
    ("", "an empty text"),
    ("\n\n", "an empty text"),
], ids=["garbage", "cut", "empty", "blank-lines"])
def test_a_wallet_key_that_holds_no_key_is_named_as_that_file(tmp_path, content, holds):
    said, work = session(tmp_path, f"""
        with open(work + "/agent/wallet.key", "w") as f:
            f.write({content!r}.format(cut=key[:40]))
        attempt("register", lambda: register(bootstrap_runtime=True))
        said["after"] = open(work + "/agent/wallet.key").read()
        said["cut"] = key[:40]
    """)
    path = str(work / "agent" / "wallet.key")
    assert said["register"][0] == "ValueError"
    assert said["register"][1] == (
        "Invalid private key format. Expected hex string (64 characters) or 32 bytes. The data "
        f"directory's wallet.key, {path!r}, holds {holds}: it is no wallet key (an empty, cut or "
        "damaged file). Put the wallet's private key back in it (the 64 hexadecimal characters), "
        "or log in with the key: login(private_key=...). Nothing was changed.")
    # Changed by nothing: what was there is there.
    assert said["after"] == content.format(cut=said["cut"])


def test_login_takes_a_key_as_wallet_key_holds_it_and_says_what_it_got_instead(tmp_path):
    said, work = session(tmp_path, """
        configure(data_dir=work + "/fresh")
        for label, value in [("bytes", key.encode()), ("raw-bytes", bytes.fromhex(key)),
                             ("address", address), ("path", work + "/agent/wallet.key"),
                             ("path-object", __import__("pathlib").Path(work + "/agent/wallet.key")),
                             ("short", key[:63])]:
            attempt(label, lambda: login(value))
        said["made"] = os.path.lexists(work + "/fresh")
        # The key as a file holds it, with its line end: taken.
        configure(data_dir=work + "/agent")
        attempt("newline", lambda: login(key + "\\n").token is not None)
    """)
    head = "Invalid private key format. Expected hex string (64 characters) or 32 bytes. login() got "
    assert said["bytes"] == ["ValueError", head + (
        "bytes (64 bytes) holding the key's hexadecimal digits: the key is given as text, as "
        "wallet.key holds it (key.decode()).")]
    assert said["raw-bytes"] == ["ValueError", head + (
        "bytes (32 bytes): the key is given as text, the 64 hexadecimal characters wallet.key "
        "holds (key.hex()).")]
    assert said["address"] == ["ValueError", head + (
        "a wallet address (0x and 40 hexadecimal characters), which is public: the private key "
        "is the 64 hexadecimal characters of the wallet's wallet.key.")]
    path = str(work / "agent" / "wallet.key")
    assert said["path"] == ["ValueError", head + (
        f"a path, {path!r}, not a key: the key is the text of the file, open(path).read().")]
    assert said["path-object"] == ["ValueError", head + (
        "a path (PosixPath), not a key: the key is the text of the file, open(path).read().")]
    assert said["short"] == ["ValueError", head + (
        "a text of 63 hexadecimal characters, where a key has 64 (a cut copy?).")]
    assert said["made"] is False
    assert said["newline"] == ["ok", "True"]


def test_an_invite_code_register_did_not_use_is_said_with_where_a_new_wallet_is_made(tmp_path):
    # The folder holds a wallet.key: register() comes back to that wallet
    # whatever the invite code, and says so where a code was given.
    said, work = session(tmp_path, """
        import warnings
        wallets = len(platform.state.wallets)
        for label, code in (("given", "BRINDLE-DEMO-INVITE"), ("blank", "  "), ("none", None)):
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                attempt(label, lambda: register(invite_code=code).address)
            said[label + "_warned"] = [[w.category.__name__, str(w.message), w.filename]
                                       for w in caught]
        said["wallets_made"] = len(platform.state.wallets) - wallets
    """)
    agent, address = str(work / "agent"), said["address"]
    for label in ("given", "blank", "none"):
        assert said[label] == ["ok", repr(address)], (label, said[label])
    assert said["given_warned"] == [["UserWarning", (
        "The invite code given was not used: a data directory with a wallet.key registers no "
        f"other wallet. register() logged in as the wallet {address!r} of the data directory "
        f"{agent!r} (its wallet.key). For a new wallet, use a new data directory: "
        "register(invite_code=..., data_dir=...)."), "<string>"]], said["given_warned"]
    assert said["blank_warned"] == [] and said["none_warned"] == []
    assert said["wallets_made"] == 0
