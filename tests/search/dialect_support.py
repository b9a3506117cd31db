"""What the modules share whose searches run through a dialect proxy in
front of the loopback platform: the proxy, the agent onboarded through it,
and readers of the lines the search says and of the proxy's log."""

from __future__ import annotations

import os
import re
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))
import search_run_support as run  # noqa: E402

from devtools.platform.testing import DialectProxy  # noqa: E402

COUNT = re.compile(r" \((\d+) times\)$")
CLOCK = re.compile(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d")


@pytest.fixture(scope="module")
def proxy(platform):
    with DialectProxy(platform.url) as running:
        yield running


def proxied_agent(name: str):
    """A module's fixture `agent`: one agent for the module, onboarded
    through the module's `proxy` (its folder named `name`), on SQLite."""
    @pytest.fixture(scope="module")
    def agent(proxy, tmp_path_factory):
        """One agent for the module, onboarded through the proxy (on SQLite)."""
        yield from run.onboarded_on_sqlite(proxy, tmp_path_factory.mktemp(name))

    return agent


@pytest.fixture(autouse=True)
def plain_proxy(proxy, platform):
    """Every test leaves the proxy forwarding as it came, the platform with
    no faults."""
    yield
    proxy.quiet()
    platform.admin.clear_faults()


@pytest.fixture
def quick_passes(monkeypatch):
    """An answered submission polled again, and the pending listed again,
    0.1 s after (in place of the polling interval's 1 s): the platform's
    validating polls before each verdict take less of a case whose waits
    are the platform's, the path's or a submission's own (the interval's
    length is not what such a case looks at)."""
    from brindlecap.search_templates import _legacy as L

    monkeypatch.setattr(L, "POLLING_INTERVAL", 0.1)


# The lines of a request that waited 10 s and more for the platform's answer,
# and of the polls' slow pace: a busy machine's pace alone can make any
# request take that long.
REQUEST_WAITS = ("The submissions wait for the platform's answer to a send since ",
                 "The status polls wait for the platform's answer to a poll since ",
                 "The send that waited for the platform's answer since ",
                 "The status poll that waited for the platform's answer since ",
                 "The status polls are slow since ", "The status polls' slow pace over at ")


def said(errors, waits=False):
    """The lines with their times as T and their counts apart: [(line, count)];
    with `waits`, the lines of the requests that waited long too."""
    out = []
    for e in errors:
        if not waits and e.startswith(REQUEST_WAITS):
            continue
        counted = COUNT.search(e)
        out.append((CLOCK.sub("T", COUNT.sub("", e)), int(counted.group(1)) if counted else 1))
    return out


def by_key(entries):
    """The proxy's log entries of each idempotency key, in order."""
    keyed: dict = {}
    for entry in entries:
        keyed.setdefault(entry["key"], []).append(entry)
    return keyed


def held_over(what):
    return f"The submissions held back by {what} over at T: the platform answers the sends again"


def steps_said(caplog, pattern):
    """Each wait of the whole polling path as the search logged it (its
    held line, said anew at each step): [(when, seconds)], `pattern`
    matching the line with the wait's seconds as its group."""
    return [(r.created, float(m.group(1))) for r in caplog.records
            for m in [re.search(pattern, r.getMessage())] if m]


def each_wait_waited(steps):
    """No step of the whole path was taken before the wait of the step
    before it was over (one step for one refusal)."""
    return all(b - a >= wait - 0.05 for (a, wait), (b, _w) in zip(steps, steps[1:]))
