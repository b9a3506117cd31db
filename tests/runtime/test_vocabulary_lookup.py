import json
import os
import subprocess
import sys
import types

import pytest

from brindlecap import _liveterms as lt
from brindlecap._liveterms import loaded_liveterms_for_scope


def vocab(era, universe, **extra):
    return {"era_number": era, "named_universe": universe, **extra}


# ---------------------------------------------------------------- scope match


@pytest.mark.parametrize(
    "vocabulary, era, universe, expected",
    [
        (vocab(12, "u"), 12, "u", True),
        (vocab("12", "u"), 12, "u", True),
        (vocab(" +12 ", "u"), 12, "u", True),
        (vocab("12.0", "u"), 12, "u", False),
        (vocab(None, "u"), 12, "u", False),
        ({"named_universe": "u"}, 12, "u", False),
        (vocab(12.9, "u"), 12, "u", True),
        (vocab(True, "u"), 1, "u", True),
        (vocab(12, "u"), None, "u", False),
        (vocab(12, "u"), "twelve", "u", False),
        (vocab(12, "u"), "12", "u", True),
        (vocab(11, "u"), 12, "u", False),
        (vocab(12, "B", metadata={"named_universe": "A"}), 12, "A", True),
        (vocab(12, "B", metadata={"named_universe": "A"}), 12, "B", False),
        (vocab(12, "B", metadata={"named_universe": None}), 12, "B", True),
        (vocab(12, "B", metadata=["named_universe", "A"]), 12, "B", True),
        ({"era_number": 12, "metadata": {}}, 12, "u", False),
        ({"era_number": 12}, 12, "u", False),
        (vocab(12, "5"), 12, 5, True),
        (vocab(12, "Core"), 12, "core", False),
        (vocab(12, " u"), 12, "u", False),
        ([12, "u"], 12, "u", False),
        ("vocabulary", 12, "u", False),
        (None, 12, "u", False),
    ],
)
def test_scope_match(vocabulary, era, universe, expected):
    assert lt._vocabulary_scope_matches(vocabulary, era, universe) is expected


def test_scope_match_accepts_dict_subtypes_and_propagates_odd_failures():
    class Vocab(dict):
        pass

    assert lt._vocabulary_scope_matches(Vocab(vocab(3, "u")), 3, "u")
    with pytest.raises(OverflowError):
        lt._vocabulary_scope_matches(vocab(float("inf"), "u"), 3, "u")


# ---------------------------------------------------------------- sources


class Runtime:
    def __init__(self, vocabulary=None, error=None):
        self.vocabulary = vocabulary
        self.error = error
        self.calls = []

    def load_vocabulary(self, *args, **kwargs):
        assert not args
        self.calls.append(kwargs)
        if self.error is not None:
            raise self.error
        return dict(self.vocabulary)


@pytest.fixture
def sources(fake_module, tmp_path, monkeypatch):
    """No runtime, empty local-simulation caches, onboarding pointing at an empty data directory."""
    state = types.SimpleNamespace()
    state.runtime = None
    fake_module("brindlecap._runtime", get_runtime=lambda: state.runtime)
    state.simulate = fake_module("brindlecap.simulate_signal", _vocabulary_raw=None, _vocabulary=None)
    state.config = {"data_dir": str(tmp_path)}
    fake_module("brindlecap.joinflow", _config=state.config)
    state.data_dir = tmp_path
    return state


def write_vocabulary(data_dir, universe, vocabulary):
    folder = data_dir / "features" / universe
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "vocabulary.json").write_text(json.dumps(vocabulary))


def test_runtime_answers_first(sources):
    sources.runtime = Runtime(vocab(12, "core"))
    write_vocabulary(sources.data_dir, "core", vocab(12, "core", source="disk"))
    found = loaded_liveterms_for_scope(12, "core")
    assert found == vocab(12, "core")
    assert sources.runtime.calls == [{"era_number": 12, "named_universe": "core"}]


def test_runtime_is_called_with_converted_keywords(sources):
    sources.runtime = Runtime(vocab(7, "5"))
    assert lt._liveterms_for_scope("7", 5) == vocab(7, "5")
    assert sources.runtime.calls == [{"era_number": 7, "named_universe": "5"}]
    # an era that does not convert never reaches the runtime
    assert lt._liveterms_for_scope("seven", 5) is None
    assert len(sources.runtime.calls) == 1


@pytest.mark.parametrize(
    "runtime",
    [
        None,
        types.SimpleNamespace(load_vocabulary=None),
        types.SimpleNamespace(load_vocabulary={"era_number": 12}),
        Runtime(error=LookupError("universe not held")),
    ],
)
def test_runtime_source_absorbs_absence_and_errors(sources, runtime):
    sources.runtime = runtime
    assert lt._liveterms_for_scope(12, "core") is None


def test_missing_runtime_module_counts_as_absent(monkeypatch):
    monkeypatch.setitem(sys.modules, "brindlecap._runtime", None)
    assert lt._liveterms_for_scope(12, "core") is None


def test_interrupt_in_runtime_is_not_absorbed(sources):
    sources.runtime = Runtime(error=KeyboardInterrupt())
    with pytest.raises(KeyboardInterrupt):
        loaded_liveterms_for_scope(12, "core")


def test_runtime_of_another_era_falls_through(sources):
    sources.runtime = Runtime(vocab(11, "core"))
    write_vocabulary(sources.data_dir, "core", vocab(12, "core", source="disk"))
    assert loaded_liveterms_for_scope(12, "core") == vocab(12, "core", source="disk")


def test_local_simulation_caches(sources):
    raw = vocab(11, "core")
    view = vocab(12, "core")
    sources.simulate._vocabulary_raw = raw
    sources.simulate._vocabulary = view
    assert loaded_liveterms_for_scope(12, "core") is view
    sources.simulate._vocabulary_raw = vocab(12, "core")
    assert loaded_liveterms_for_scope(12, "core") is sources.simulate._vocabulary_raw


def test_local_simulation_source_absorbs_match_failures(sources):
    sources.simulate._vocabulary_raw = vocab(float("inf"), "core")
    assert lt._simulate_module_vocabulary_for_scope(12, "core") is None
    del sources.simulate._vocabulary_raw
    del sources.simulate._vocabulary
    assert lt._simulate_module_vocabulary_for_scope(12, "core") is None


def test_file_in_configured_data_directory(sources):
    write_vocabulary(sources.data_dir, "core", vocab(12, "core", functions=[]))
    assert loaded_liveterms_for_scope(12, "core") == vocab(12, "core", functions=[])
    assert loaded_liveterms_for_scope(13, "core") is None
    assert loaded_liveterms_for_scope(12, "other") is None


def test_runtime_result_that_fails_to_match_reaches_the_caller(sources):
    sources.runtime = Runtime(vocab(float("inf"), "core"))
    with pytest.raises(OverflowError):
        loaded_liveterms_for_scope(12, "core")


def test_explicit_data_dir_is_passed_as_given(sources, fake_module):
    seen = []

    def load_vocabulary(data_dir, named_universe):
        seen.append((data_dir, named_universe))
        return vocab(12, "5")

    fake_module("brindlecap.obfuscation", load_vocabulary=load_vocabulary)
    assert loaded_liveterms_for_scope(12, 5, data_dir="~/brindle") == vocab(12, "5")
    assert seen == [("~/brindle", 5)]


def test_configured_data_dir_is_expanded_and_resolved(sources, tmp_path, monkeypatch):
    home = tmp_path / "home"
    (home / "real").mkdir(parents=True)
    os.symlink(home / "real", home / "link")
    monkeypatch.setenv("HOME", str(home))
    sources.config["data_dir"] = "~/link/"
    assert lt._configured_data_dir() == str((home / "real").resolve())
    write_vocabulary(home / "real", "core", vocab(12, "core"))
    assert loaded_liveterms_for_scope(12, "core") == vocab(12, "core")


@pytest.mark.parametrize("config", [{"data_dir": ""}, {"data_dir": None}, {}])
def test_no_configured_data_dir_reads_nothing(sources, fake_module, config):
    sources.config.clear()
    sources.config.update(config)
    fake_module("brindlecap.obfuscation", load_vocabulary=pytest.fail)
    assert lt._configured_data_dir() is None
    assert loaded_liveterms_for_scope(12, "core") is None


def test_missing_onboarding_module_means_no_configured_directory(monkeypatch):
    monkeypatch.setitem(sys.modules, "brindlecap.joinflow", None)
    assert lt._configured_data_dir() is None


def test_configured_path_failure_reaches_the_caller(sources):
    sources.config["data_dir"] = "bad\x00path"
    with pytest.raises(ValueError):
        loaded_liveterms_for_scope(12, "core")


def test_unreadable_file_counts_as_absent(sources):
    folder = sources.data_dir / "features" / "core"
    folder.mkdir(parents=True)
    (folder / "vocabulary.json").write_text("{not json")
    assert lt._disk_vocabulary_for_scope(12, "core") is None
    assert lt._disk_vocabulary_for_scope(12, "../escape") is None


def test_loading_the_module_loads_none_of_its_sources():
    code = (
        "import sys, brindlecap._liveterms\n"
        "names = ['brindlecap._runtime', 'brindlecap.joinflow', 'brindlecap.simulate_signal', 'brindlecap.obfuscation']\n"
        "print([n for n in names if n in sys.modules])\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "[]"
