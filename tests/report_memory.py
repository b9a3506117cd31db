"""What the process that reports keeps of each test's reports.

The process that reports for the workers keeps every test's reports to the
run's end, for the summary, with what each captured (a search's log lines)
and its keywords (its marks and names, most of a report's weight). A passed
test's are let go once every other plugin has had them, as the summary names
no passed test unless asked to (-rP, -rA); so are the passed setup and
teardown reports themselves (two of a test's three: the process ended a
whole suite at 74 MB where it had ended at 138 MB): the summary reads them only for what a teardown captured, which it
shows beside a failure or a pass it names. A failed test's teardown report
is kept whole, and with -rP or -rA every report is.
"""

import pytest

_NO_KEYWORDS = {}
_state = {"summarised": True, "reporter": None}
_failed = set()


def pytest_configure(config):
    chars = getattr(config.option, "reportchars", "") or ""
    _state["summarised"] = any(c in chars for c in "PA")


def pytest_sessionstart(session):
    _state["reporter"] = session.config.pluginmanager.get_plugin("terminalreporter")


# Run last: after the terminal's own reporter and every other plugin.
@pytest.hookimpl(trylast=True)
def pytest_runtest_logreport(report):
    if not report.passed:
        _failed.add(report.nodeid)
        return
    if _state["summarised"]:
        return
    if report.when == "teardown" and report.nodeid in _failed:
        _failed.discard(report.nodeid)
        return
    report.sections = []
    report.keywords = _NO_KEYWORDS
    if report.when in ("setup", "teardown"):
        reporter = _state["reporter"]
        kept = reporter.stats.get("") if reporter is not None else None
        if kept and kept[-1] is report:
            kept.pop()
