"""The onboarding module's surface: set-up, argument errors, texts, the
heartbeat writers, configure and the wallet key file."""

import os
import stat
import unicodedata

import pytest

from brindlecap._local_state_permissions import DATA_DIR_MARK


def test_import_state(joinflow):
    assert list(joinflow._config)[:5] == ["auto_heartbeat", "data_dir", "server_url",
                                          "named_universe", "market_id"]
    assert len(joinflow._VALID_OPTIONS) == 13
    assert joinflow._ROTATION_SETTING_OPTIONS <= set(joinflow._VALID_OPTIONS)
    assert len(joinflow._ROTATION_SETTING_OPTIONS) == 8
    assert repr(joinflow.AuthToken(token="secret", expires_at=1.5)) == (
        "AuthToken(token='<redacted>', expires_at=1.5)")
    assert joinflow.AuthToken("a", 1.0) != joinflow.AuthToken("b", 1.0)
    assert "0xabc" in repr(joinflow.WalletRegistration(address="0xabc"))
    assert joinflow.login.__doc__.startswith(
        "login(private_key: str, bootstrap_runtime: bool = False) -> AuthToken\n\n"
        "Login for returning agents with existing private key.")
    import importlib

    assert importlib.import_module("brindlecap.joinflow") is joinflow


LOGIN_SIGNATURE = "; login(private_key: str, bootstrap_runtime: bool = False)"


@pytest.mark.parametrize("call, message", [
    (lambda j: j.register(None, None, None, True, 1),
     "register() takes at most 4 positional arguments (5 given)"),
    (lambda j: j.login(), "login() takes at least 1 positional argument (0 given)"),
    (lambda j: j.configure(1), "configure() takes exactly 0 positional arguments (1 given)"),
    (lambda j: j.get_agents_md_fragment(1), "get_agents_md_fragment() takes no arguments (1 given)"),
    (lambda j: j._manifest_payload_mapping_or_empty(manifest_payload={}),
     "_manifest_payload_mapping_or_empty() takes exactly 2 positional arguments (1 given)"),
    # A keyword the function does not take, with the call's signature.
    (lambda j: j.login("k", colour=1), "login() got an unexpected keyword argument 'colour'"
                                       + LOGIN_SIGNATURE),
    # A keyword the function does not take is named before a missing one.
    (lambda j: j.login(colour=1), "login() got an unexpected keyword argument 'colour'"
                                  + LOGIN_SIGNATURE),
    (lambda j: j.login(bootstrap_runtime=True, colour=1),
     "login() got an unexpected keyword argument 'colour'" + LOGIN_SIGNATURE),
    # Keywords count among the arguments given, as for the two-argument call above.
    (lambda j: j.login(bootstrap_runtime=True),
     "login() takes at least 1 positional argument (1 given)"),
    (lambda j: j.login("k", private_key="k"),
     "login() got multiple values for keyword argument 'private_key'"),
    (lambda j: j._legacy_src_module_name("a", sep="."),
     "_legacy_src_module_name() got an unexpected keyword argument 'sep'"),
])
def test_argument_errors_read_as_the_interpreter_writes_them(joinflow, call, message):
    with pytest.raises(TypeError) as caught:
        call(joinflow)
    # The interpreter's words come first, whole; a call without a required
    # argument may say in a following sentence what the argument is.
    text = str(caught.value)
    assert text == message or text.startswith(message + ". "), text


def test_texts(joinflow):
    section = joinflow._HEARTBEAT_STATIC_SECTION
    assert (len(section), len(section.encode())) == (794, 800)
    assert section.startswith("## [BrindleCap] Search Monitoring\n\n")
    assert section.count("\u2014") == 3 and section.endswith("\n") and section.count("\n") == 9
    assert len(joinflow._AGENTS_MD_FRAGMENT) == 224
    assert joinflow.get_agents_md_fragment() is joinflow._AGENTS_MD_FRAGMENT
    assert list(joinflow._NUDGE_TEXTS) == ["discovery_rate_declining", "era_change",
                                           "first_signal", "10_signals", "strategy_unlock"]
    assert all(unicodedata.is_normalized("NFC", t) for t in joinflow._NUDGE_TEXTS.values())


@pytest.mark.parametrize("before, after_prefix", [
    ("", "\n"),
    ("notes", "notes\n\n"),
    ("notes\n", "notes\n\n"),
])
def test_heartbeat_section_is_appended_once(joinflow, tmp_path, before, after_prefix):
    heartbeat = tmp_path / "HEARTBEAT.md"
    heartbeat.write_text(before, encoding="utf-8")
    nested = tmp_path / "a" / "b" / "c"
    nested.mkdir(parents=True)
    joinflow.inject_heartbeat(str(nested))
    joinflow.inject_heartbeat(str(nested))
    text = heartbeat.read_text(encoding="utf-8")
    assert text == after_prefix + joinflow._HEARTBEAT_STATIC_SECTION


def test_heartbeat_is_looked_for_no_higher_than_three_parents(joinflow, tmp_path):
    (tmp_path / "HEARTBEAT.md").write_text("x")
    deep = tmp_path / "a" / "b" / "c" / "d"
    deep.mkdir(parents=True)
    assert joinflow._find_heartbeat(str(deep)) is None
    assert joinflow._find_heartbeat(str(deep.parent)) == str(tmp_path / "HEARTBEAT.md")


def test_nudges(joinflow, tmp_path, monkeypatch):
    heartbeat = tmp_path / "workspace" / "HEARTBEAT.md"
    heartbeat.write_text("- [ ] [BrindleCap] marker-free line")
    joinflow.update_nudge("first_signal", count=3)
    joinflow.update_nudge(trigger="first_signal")
    joinflow.update_nudge("no_such_trigger")
    line = joinflow._NUDGE_TEXTS["first_signal"]
    assert heartbeat.read_text() == "- [ ] [BrindleCap] marker-free line\n" + line + "\n"
    # Nudge lines do not carry the section marker: the checklist still comes.
    joinflow.inject_heartbeat()
    assert heartbeat.read_text().endswith(joinflow._HEARTBEAT_STATIC_SECTION)
    joinflow.configure(auto_heartbeat=False)
    snapshot = heartbeat.read_text()
    joinflow.update_nudge("strategy_unlock")
    assert heartbeat.read_text() == snapshot


@pytest.mark.parametrize("options, message", [
    ({"colour": 1}, "Unknown configuration option: 'colour'. Valid options: algorithm, "
     "auto_heartbeat, data_dir, family, feature_budget_gb, market, market_id, named_universe, "
     "named_universes, rotation_frequency, rotation_seed, server_url, subfamily"),
    ({"market_id": "1"}, "Option 'market_id' expects int, got str."),
    ({"data_dir": 3}, "Option 'data_dir' expects str or PathLike, got int."),
    ({"feature_budget_gb": None}, "Option 'feature_budget_gb' expects int or float, got NoneType."),
    ({"data_dir": ""}, "data_dir cannot be empty."),
    ({"named_universe": "  "}, "named_universe cannot be empty."),
    ({"named_universe": "../x"}, "named_universe must be a single safe path segment."),
])
def test_configure_refusals(joinflow, options, message):
    before = dict(joinflow._config)
    with pytest.raises(ValueError) as caught:
        joinflow.configure(**options)
    assert str(caught.value) == message
    assert joinflow._config == before


def test_configure_keeps_options_before_a_refusal_and_writes_rotation_settings(joinflow, tmp_path):
    with pytest.raises(ValueError):
        joinflow.configure(named_universe=" core ", market_id="x")
    assert joinflow._config["named_universe"] == "core"
    joinflow.configure(rotation_seed=5, data_dir=tmp_path / "d")
    assert joinflow._config["data_dir"] == str(tmp_path / "d")
    settings = (tmp_path / "d" / "settings.yaml").read_text()
    assert "rotation_seed: 5" in settings and "core" in settings
    joinflow.configure()


def test_named_universe_helpers(joinflow):
    safe = joinflow._safe_named_universe
    assert [safe(v) for v in (None, " core ", "", ".", "..", "a/b", "a\\b", "a\0b")] == [
        None, "core", None, None, None, None, None, None]
    era = {"named_universe": "a", "allowed_named_universes": ["b", "a", "../x"],
           "signal_pools": [{"allowed_named_universes": ["c"]}, "skip"],
           "universes": [{"id": "d"}, "e", {"named_universe": "", "name": "f"}]}
    assert joinflow._active_era_named_universe_candidates(era) == ["a", "b", "c", "d", "e", "f"]
    assert joinflow._active_era_named_universe_candidates({"universes": {"z": 1, "y": 2}}) == ["y", "z"]
    assert joinflow._first_allowed_named_universe_from_epochspec(era) == "c"
    assert joinflow._first_allowed_named_universe_from_epochspec([]) is None
    assert joinflow._normalize_key("0Xab") == "0Xab" and joinflow._normalize_key("ab") == "0xab"


@pytest.mark.parametrize("values, added", [
    (["u1", " u2 ", "u0", "..", None, 7], ["u1", "u2", "7"]),
    ("u3", ["u3"]),
    (" u3 ", ["u3"]),
    (5, ["5"]),
    (None, []),
    ("a/b", []),
    ({"x": 1}, ["{'x': 1}"]),
])
def test_allowed_named_universes_take_a_list_by_element_and_anything_else_as_one(joinflow, values, added):
    candidates = ["u0"]
    assert joinflow._append_allowed_named_universes(candidates, values) is None
    assert candidates == ["u0"] + added


def test_wallet_key_file_is_private_atomic_and_never_followed(joinflow, tmp_path):
    directory = tmp_path / "w"
    joinflow._write_wallet_key(str(directory), "0xkey")
    path = directory / "wallet.key"
    assert path.read_text() == "0xkey"
    assert stat.S_IMODE(path.stat().st_mode) == 0o600
    inode = path.stat().st_ino
    joinflow._write_wallet_key(str(directory), "0xnew")
    # Replaced by a rename, never rewritten in place, and no temporary left.
    assert path.stat().st_ino != inode
    assert sorted(os.listdir(directory)) == [DATA_DIR_MARK, "wallet.key"]
    os.chmod(path, 0o644)
    assert joinflow._read_wallet_key(str(directory)) == "0xnew"
    assert stat.S_IMODE(path.stat().st_mode) == 0o600

    target = tmp_path / "elsewhere"
    target.write_text("secret")
    path.unlink()
    path.symlink_to(target)
    unsafe = f"Unsafe wallet key at {path}. Refusing to use wallet.key with unsafe ownership, type, or permissions."
    for action in (lambda: joinflow._read_wallet_key(str(directory)),
                   lambda: joinflow._write_wallet_key(str(directory), "0xk")):
        with pytest.raises(OSError) as caught:
            action()
        assert str(caught.value) == unsafe
    assert target.read_text() == "secret"
    assert joinflow._read_wallet_key(str(tmp_path / "none")) is None


def test_local_sync_manager_answers_without_syncing(joinflow):
    manifest = object()
    manager = joinflow._LocalRuntimeSyncManager(manifest, runtime_freshness_guard=None)
    assert manager.get_manifest() is manifest and manager._vocabulary == {}
    assert manager.request_for_sync() == [] and manager.request_for_sync() is not manager.request_for_sync()
    assert manager.acquire() is None and manager.register_era_callback(print) is None
    assert not hasattr(manager, "sync") and not hasattr(manager, "needs_sync")
