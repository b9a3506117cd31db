"""The universe-bundle fallback of the valid-instrument query, its resolvers
and the conversion of time-axis values."""
import datetime as dt
import os

import numpy as np
import pandas as pd
import pyarrow as pa
import pytest

from brindlecap.functions import trialkit as tk

from .bundles import install_reader, write_bundle

UTC = dt.timezone.utc
DAYS = [dt.datetime(2024, 3, d, 23, 59) for d in range(1, 6)]
NAN = np.nan


@pytest.fixture(autouse=True)
def reader(monkeypatch):
    monkeypatch.delenv("BRINDLECAP_UNIVERSE_BUNDLE_DIR", raising=False)
    monkeypatch.delenv("BRINDLECAP_UNIVERSE_RULE_ID", raising=False)
    return install_reader(monkeypatch)


def window(first, last):
    return (dt.datetime(2024, 3, first, tzinfo=UTC), dt.datetime(2024, 3, last, tzinfo=UTC))


MASK = np.array([[1.0, 0.0, 0.5, 0.0],
                 [0.0, 0.0, NAN, 0.0],
                 [0.0, 1.0, 0.0, 0.0],
                 [0.0, 0.0, 0.0, 0.0],
                 [0.0, 0.0, 0.0, 1.0]])


def test_lookup_over_per_epoch_bundles(tmp_path):
    root = tmp_path / "root"
    write_bundle(str(root / "b_epoch"), ["7", "BTC", "007", "9"], DAYS[:5],
                 {"top": (MASK, {"universe_rule_id": 3})})
    write_bundle(str(root / "a_epoch"), [11, 12], DAYS[:2],
                 {"top": (np.array([[0.0, 1.0], [0.0, 0.0]]), {"universe_rule_id": 3})})
    os.makedirs(root / "not_a_bundle")
    (root / "plain_file").write_text("x")
    # end at midnight of the 3rd: the row stamped 23:59 on the 3rd still counts
    assert tk._query_valid_instruments_from_universe_bundle(window(2, 3), str(root), None) == [
        "BTC"]
    with pytest.raises(TypeError):
        # ids mixing integers and texts cannot be ordered
        tk._query_valid_instruments_from_universe_bundle(window(1, 3), str(root), None)
    assert tk._query_valid_instruments_from_universe_bundle(window(4, 5), str(root), "3") == [9]
    assert tk._candidate_universe_bundle_dirs(str(root)) == [str(root / "a_epoch"),
                                                            str(root / "b_epoch")]


def test_only_exact_ones_are_members_and_ids_convert(tmp_path):
    b = write_bundle(str(tmp_path / "b"), ["7", "x7", "007", "9"], DAYS,
                     {"u": (MASK, {})})
    with pytest.raises(TypeError):
        tk._query_valid_instruments_from_universe_bundle(window(1, 3), b, None)
    b2 = write_bundle(str(tmp_path / "b2"), ["7", "8", "007", "9"], DAYS, {"u": (MASK, {})})
    # rows 1-3: column 0 (1.0) and column 1 (1.0); 0.5 and NaN are not members
    assert tk._query_valid_instruments_from_universe_bundle(window(1, 3), b2, None) == [7, 8]
    assert tk._query_valid_instruments_from_universe_bundle(window(1, 5), b2, None) == [7, 8, 9]


def test_text_ids_stay_text(tmp_path):
    b = write_bundle(str(tmp_path / "b"), ["ETH", "BTC", "SOL", "ADA"], DAYS, {"u": (MASK, {})})
    assert tk._query_valid_instruments_from_universe_bundle(window(1, 5), b, None) == [
        "ADA", "BTC", "ETH"]


def test_root_bundle_wins_and_windows_without_rows_skip_the_matrix(tmp_path):
    root = write_bundle(str(tmp_path / "root"), ["1", "2", "3", "4"], DAYS, {"u": (MASK, {})})
    write_bundle(os.path.join(root, "inner"), ["99"], DAYS[:1],
                 {"u": (np.ones((1, 1)), {})})
    assert tk._candidate_universe_bundle_dirs(root) == [root]
    missing = write_bundle(str(tmp_path / "nomatrix"), ["1"], DAYS[:1],
                           {"u": (np.ones((1, 1)), {})}, write_matrices=False)
    far = (dt.datetime(2025, 1, 1, tzinfo=UTC), dt.datetime(2025, 1, 2, tzinfo=UTC))
    assert tk._query_valid_instruments_from_universe_bundle(far, missing, None) == []
    with pytest.raises(FileNotFoundError):
        tk._query_valid_instruments_from_universe_bundle(window(1, 1), missing, None)


def test_axis_width_mismatch(tmp_path):
    b = write_bundle(str(tmp_path / "b"), ["1", "2", "3"], DAYS, {"u": (MASK, {})})
    with pytest.raises(ValueError) as err:
        tk._query_valid_instruments_from_universe_bundle(window(1, 2), b, None)
    assert str(err.value) == ("Universe bundle axis width mismatch for u: matrix has 4 columns "
                              "but instrument axis has 3 entries")


def test_settings_from_environment(tmp_path, monkeypatch):
    b = write_bundle(str(tmp_path / "b"), ["1", "2", "3", "4"], DAYS,
                     {"canon": (MASK, {"universe_rule_id": 3}),
                      "rule_7": (np.zeros((5, 4)), {"universe_rule_id": "7"})})
    with pytest.raises(RuntimeError, match="^No valid instruments found in raw_data_objects"):
        tk._query_valid_instruments_from_universe_bundle(window(1, 5), "", None)
    monkeypatch.setenv("BRINDLECAP_UNIVERSE_BUNDLE_DIR", b)
    monkeypatch.setenv("BRINDLECAP_UNIVERSE_RULE_ID", "7")
    assert tk._query_valid_instruments_from_universe_bundle(window(1, 5), None, None) == []
    assert tk._query_valid_instruments_from_universe_bundle(window(1, 5), None, 9) == [1, 2, 4]
    monkeypatch.setenv("BRINDLECAP_UNIVERSE_RULE_ID", "abc")
    with pytest.raises(ValueError):
        tk._query_valid_instruments_from_universe_bundle(window(1, 5), None, None)


def test_missing_directories(tmp_path):
    with pytest.raises(FileNotFoundError) as err:
        tk._candidate_universe_bundle_dirs(str(tmp_path / "nope"))
    assert str(err.value) == str(tmp_path / "nope")
    with pytest.raises(FileNotFoundError, match="^No per-epoch universe bundle manifests found "
                                                "under "):
        tk._candidate_universe_bundle_dirs(str(tmp_path))


NU = "named_universes"


@pytest.mark.parametrize("files, rule, result", [
    ({"canon": {"subdir": NU, "universe_rule_id": 3}, "rule_7": {"subdir": NU,
                                                                 "universe_rule_id": "7"}}, 7,
     "rule_7"),
    ({"canon": {"subdir": NU, "universe_rule_id": 3}, "rule_7": {"subdir": NU,
                                                                 "universe_rule_id": "7"}}, 9,
     "canon"),
    ({"canon": {"subdir": NU}, "rule_1": {"subdir": NU}}, None, "canon"),
    ({"a": {"subdir": NU, "universe_rule_id": "x"}, "b": {"subdir": NU, "universe_rule_id": 5}},
     "5", "b"),
    ({"m": {"subdir": "matrices", "universe_rule_id": 5}, "c": {"subdir": NU}}, 5, "c"),
])
def test_named_universe_file_key(files, rule, result):
    assert tk._named_universe_file_key({"files": files}, rule) == result


@pytest.mark.parametrize("files, rule, error, message", [
    ({"a": {"subdir": NU}, "b": {"subdir": NU}}, None, RuntimeError,
     "universe_rule_id is required when the universe bundle contains zero or multiple canonical "
     "named-universe matrices"),
    ({}, None, RuntimeError, "universe_rule_id is required"),
    ({"a": {"subdir": NU, "universe_rule_id": 2}, "b": {"subdir": NU, "universe_rule_id": "2"}},
     2, FileNotFoundError, "Universe bundle has multiple named-universe files for "
                           "universe_rule_id=2"),
    ({"a": {"subdir": NU, "universe_rule_id": 2}, "b": {"subdir": NU, "universe_rule_id": 3}},
     4, FileNotFoundError, "Universe bundle does not contain a canonical named-universe file for "
                           "universe_rule_id=4"),
])
def test_named_universe_file_key_errors(files, rule, error, message):
    with pytest.raises(error) as err:
        tk._named_universe_file_key({"files": files}, rule)
    assert str(err.value).startswith(message)


def test_resolvers(monkeypatch):
    assert tk._configured_universe_bundle_dir("") is None
    monkeypatch.setenv("BRINDLECAP_UNIVERSE_BUNDLE_DIR", "")
    assert tk._configured_universe_bundle_dir(None) == ""
    assert tk._configured_universe_bundle_dir("/given") == "/given"
    monkeypatch.setenv("BRINDLECAP_UNIVERSE_RULE_ID", " 12 ")
    assert tk._configured_universe_rule_id(None) == 12
    assert tk._configured_universe_rule_id(0) == 0 and tk._configured_universe_rule_id(4.7) == 4
    monkeypatch.setenv("BRINDLECAP_UNIVERSE_RULE_ID", "")
    assert tk._configured_universe_rule_id(None) is None
    monkeypatch.setenv("BRINDLECAP_UNIVERSE_RULE_ID", "abc")
    with pytest.raises(ValueError):
        tk._configured_universe_rule_id(None)


@pytest.mark.parametrize("value", [
    dt.datetime(2024, 3, 1, 23, 30), dt.date(2024, 3, 1), np.datetime64("2024-03-01T10:00"),
    "2024-03-01", pd.Timestamp("2024-03-01 05:00"), np.datetime64("2024-03-01", "D"),
])
def test_date_from_axis_value(value):
    assert tk._date_from_axis_value(value) == dt.date(2024, 3, 1)
