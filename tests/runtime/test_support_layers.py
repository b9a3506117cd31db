import logging

import pytest

from brindlecap import logging_style
from brindlecap.obfuscation import load_vocabulary


def test_surface_events_are_logged_with_their_fields(caplog):
    caplog.set_level(logging.DEBUG, logger=logging_style.LIBRARY_SURFACE_LOGGER_NAME)
    logging_style.log_library_surface_events(
        "Vault initialization",
        logging_style.LIBRARY_SURFACE_SUCCESS_EVENTS,
        sub_service="vault",
        component="init",
        metadata={"initialized": True},
    )
    logging_style.log_library_surface_event("Background daemon", "error", sub_service="background", reason="x")
    records = caplog.records
    assert [r.surface_event for r in records] == [*logging_style.LIBRARY_SURFACE_SUCCESS_EVENTS, "error"]
    assert records[0].surface_fields == {"sub_service": "vault", "component": "init", "metadata": {"initialized": True}}
    assert records[-1].levelno == logging.WARNING
    assert records[-1].surface_fields == {"sub_service": "background", "reason": "x"}


def test_vocabulary_reader(tmp_path):
    folder = tmp_path / "features" / "core"
    folder.mkdir(parents=True)
    (folder / "vocabulary.json").write_text('{"era_number": 3}')
    assert load_vocabulary(tmp_path, "core") == {"era_number": 3}
    with pytest.raises(FileNotFoundError):
        load_vocabulary(tmp_path, "other")
    (folder / "vocabulary.json").write_text("[1, 2]")
    with pytest.raises(ValueError, match="JSON object"):
        load_vocabulary(tmp_path, "core")


@pytest.mark.parametrize("name", ["", "..", ".", "a/b", "a\\b", "nul\x00", None, 5])
def test_vocabulary_reader_refuses_names_that_leave_the_features_folder(tmp_path, name):
    with pytest.raises(ValueError):
        load_vocabulary(tmp_path, name)
