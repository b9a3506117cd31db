"""The search settings file: every value checked when it is read, refused by
name with the file's path, and a file that is not text or not YAML named as
such instead of a bare decoding error."""

import pytest

from brindlecap.search_settings import SearchSettings, load_search_settings


@pytest.fixture
def settings_file(tmp_path):
    def write(text: str | bytes):
        path = tmp_path / "settings.yaml"
        if isinstance(text, bytes):
            path.write_bytes(text)
        else:
            path.write_text(text)
        return path

    return write


def test_a_sound_file_is_read_with_the_defaults_filling_gaps(settings_file):
    path = settings_file("search:\n  n_jobs: 3\n  batch_size: 64\n  elite_fraction: 0.5\n"
                         "  operator_rates: {mutate: 1, crossover: 0}\n")
    settings = load_search_settings(path)
    assert settings.n_jobs == 3 and settings.batch_size == 64 and settings.elite_fraction == 0.5
    assert settings.operator_rates == {"mutate": 1, "crossover": 0}
    assert settings.process_timeout_seconds == SearchSettings().process_timeout_seconds


@pytest.mark.parametrize("line, message", [
    ("batch_size: 0", "search setting batch_size must be from 1 to 1000000, got 0"),
    ("batch_size: 1.0e+400", "search setting batch_size must be an integer, got float inf"),
    ("batch_size: 2.0", "search setting batch_size must be an integer, got float 2.0"),
    ("batch_size: '32'", "search setting batch_size must be an integer, got str '32'"),
    ("batch_size: true", "search setting batch_size must be an integer, got bool True"),
    ("process_timeout_seconds: -1", "search setting process_timeout_seconds must be above 0, got -1"),
    ("process_timeout_seconds: 0", "search setting process_timeout_seconds must be above 0, got 0"),
    ("process_timeout_seconds: .nan",
     "search setting process_timeout_seconds must be a finite number, got float nan"),
    ("elite_fraction: 7", "search setting elite_fraction must be above 0 and below 1, got 7"),
    ("elite_fraction: 0", "search setting elite_fraction must be above 0 and below 1, got 0"),
    ("diversity_weight: -0.5", "search setting diversity_weight must be at least 0, got -0.5"),
    ("parsimony_weight: .inf", "search setting parsimony_weight must be a finite number, got float inf"),
    ("seed: -1", f"search setting seed must be from 0 to {2 ** 64 - 1}, got -1"),
    ("restart_threshold: 0", "search setting restart_threshold must be at least 1, got 0"),
    ("operator_rates: 5", "search setting operator_rates must be a mapping of mutate, crossover, "
                          "fresh to rates, got int 5"),
    ("operator_rates: {mutate: -1}", "search setting operator_rates.mutate must be at least 0, got -1"),
    ("operator_rates: {mutate: 0, fresh: 0}",
     "search setting operator_rates must give at least one operator a rate above 0"),
    ("operator_rates: {leap: 1}",
     "search setting operator_rates names unknown operators: leap; known: mutate, crossover, fresh"),
    ("n_jobs: 0", "search setting n_jobs must be >= 1, got 0: give the number of worker threads, a "
                  "whole number of 1 or more"),
    ("n_jobs: '2'", "search setting n_jobs must be an integer, got str '2'"),
    ("n_jobs: 100000", "search setting n_jobs must be at most 4096, got 100000"),
    ("default_algorithm: ''", "search setting default_algorithm must be a template name or a "
                              "template file, got str ''"),
])
def test_a_bad_value_is_refused_by_name_with_the_file(settings_file, line, message):
    path = settings_file(f"search:\n  {line}\n")
    with pytest.raises(ValueError) as caught:
        load_search_settings(path)
    assert str(caught.value) == f"{path}: {message}"


@pytest.mark.parametrize("content, message", [
    (b"\x89PNG\r\n\x1a\n\x00\x00\xff\xfe", "is not UTF-8 text"),
    (b"search:\n  n_jobs: \x00\n", "is not valid YAML: unacceptable character #x0000"),
    (b"search: [1, 2", "is not valid YAML: "),
])
def test_a_file_that_is_not_yaml_text_is_named(settings_file, content, message):
    path = settings_file(content)
    with pytest.raises(ValueError) as caught:
        load_search_settings(path)
    assert str(caught.value).startswith(f"search settings file {path} {message}")
    assert "\n" not in str(caught.value)


@pytest.mark.parametrize("content, account", [
    (b"search:\n  n_jobs: 2\n    seed: 3\n", "mapping values are not allowed here at line 3, column 9"),
    (b"search: [1, 2\nother: 3\n", "expected ',' or ']', but got ':' at line 2, column 6 "
     "(while parsing a flow sequence that begins at line 1, column 9)"),
    (b'search:\n  default_algorithm: "genetic\n', "found unexpected end of stream at line 3, "
     "column 1 (while scanning a quoted scalar that begins at line 2, column 22)"),
])
def test_a_yaml_error_keeps_its_line_and_column(settings_file, content, account):
    path = settings_file(content)
    with pytest.raises(ValueError) as caught:
        load_search_settings(path)
    assert str(caught.value) == f"search settings file {path} is not valid YAML: {account}"


@pytest.mark.parametrize("text", ["search: 5\n", "- 1\n"])
def test_a_file_whose_settings_are_not_a_mapping_is_named(settings_file, text):
    path = settings_file(text)
    with pytest.raises(ValueError, match=f"^search settings in {path} must be a mapping$"):
        load_search_settings(path)


@pytest.mark.parametrize("text, unknown, near", [
    ("search:\n  n_job: 2\n  populaton_size: 8\n", "n_job, populaton_size",
     " (did you mean n_jobs for n_job, population_size for populaton_size?)"),
    ("N_JOBS: 2\n", "N_JOBS", " (did you mean n_jobs for N_JOBS?)"),
    ("colour: blue\n", "colour", ""),
])
def test_an_unknown_key_is_named_with_the_file_the_nearest_known_key_and_every_key(
        settings_file, text, unknown, near):
    path = settings_file(text)
    with pytest.raises(ValueError) as caught:
        load_search_settings(path)
    keys = ", ".join(sorted(f.name for f in __import__("dataclasses").fields(SearchSettings)))
    assert str(caught.value) == (f"search settings file {path}: unknown search settings: {unknown}{near}; "
                                 f"the keys a settings file takes: {keys} (docs/python.md, \"Search settings\")")


def test_every_key_a_settings_file_takes_is_listed_on_the_page():
    import re
    import sys
    from pathlib import Path

    sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tooling"))
    from doc_pages import section

    text, _ = section("Search settings")
    listed = re.findall(r"`([a-z_]+)` \(", text)
    assert sorted(listed) == sorted(f.name for f in __import__("dataclasses").fields(SearchSettings))


@pytest.mark.parametrize("make, error, said", [
    (lambda tmp: tmp / "no-such.yaml", FileNotFoundError, "does not exist"),
    (lambda tmp: tmp, IsADirectoryError, "is a folder, not a file"),
])
def test_a_settings_path_with_no_file_is_named_as_a_settings_file(tmp_path, make, error, said):
    path = make(tmp_path)
    with pytest.raises(error) as caught:
        load_search_settings(path)
    assert str(caught.value) == f"search settings file {path} {said}"
