"""What a newcomer meets when BRINDLECAP_DB_URL names no PostgreSQL
database the agent can use: the variable named, what was wrong in words,
and the fix; never a part of the password, whatever the address's form.
The lines that may carry the address all come from the store's connection:
its error, which the runtime bootstrap logs and raises as it stands."""

from __future__ import annotations

import logging
import re

import pytest

from brindlecap._tracking_db import PostgresConnection, open_tracking_database

psycopg2 = pytest.importorskip("psycopg2")

SECRET = "s3cr@t:pw"
FIX = ("set BRINDLECAP_DB_URL to a PostgreSQL URL of the form postgresql://user:password@host:port/database")
UNSET = "or leave it unset to keep the tracking store in the data directory's SQLite file"


def _server(dsn):
    fields = dict(field.split("=", 1) for field in dsn.split())
    return fields["host"], fields["port"], fields["password"]


# (name, address made of (host, port, the server's password), what is said)
FORMS = [
    ("one-slash", lambda h, p, pw: f"postgresql:/agent:s3cret@{h}:{p}/brindle", "is not a valid database URL"),
    ("unescaped-at", lambda h, p, pw: f"postgresql://agent:s3cr@tpw@{h}:{p}/brindle",
     "names a host that cannot be resolved"),
    ("reserved-characters", lambda h, p, pw: f"postgresql://agent:{SECRET}@{h}:{p}/brindle", None),
    ("scheme-typo", lambda h, p, pw: f"postgress://agent:s3cret@{h}:{p}/brindle",
     "'postgress', is no PostgreSQL scheme"),
    ("sqlite-url", lambda h, p, pw: "sqlite:///home/me/agent/tracking.db", "is a SQLite URL"),
    ("unresolvable-host", lambda h, p, pw: "postgresql://agent:s3cret@no-such-host.invalid:5432/brindle",
     "names a host that cannot be resolved"),
    ("no-server", lambda h, p, pw: f"postgresql://agent:s3cret@{h}:1/brindle",
     "names an address where no PostgreSQL server answers"),
    ("wrong-password", lambda h, p, pw: f"postgresql://postgres:s3cret@{h}:{p}/postgres",
     "names a user the server refused with the password given"),
    ("wrong-user", lambda h, p, pw: f"postgresql://nobody_here:{pw}@{h}:{p}/postgres",
     "names a user the server refused with the password given"),
    ("wrong-database", lambda h, p, pw: f"postgresql://postgres:{pw}@{h}:{p}/no_such_db",
     "names a database that does not exist on that server"),
    ("keywords-bad-port", lambda h, p, pw: f"host={h} port=notaport user=agent password=s3cret",
     "is not a valid database URL"),
    ("keywords-quoted", lambda h, p, pw: f"host={h} port={p} user=postgres password='s3 cret' dbname=postgres",
     "names a user the server refused with the password given"),
    ("query-password", lambda h, p, pw: f"postgresql://{h}:{p}/postgres?user=postgres&password=s3cret",
     "names a user the server refused with the password given"),
    ("url-bad-option", lambda h, p, pw: f"postgresql://agent:s3cret@{h}:{p}/brindle?sslmode=bogus",
     "is not a valid database URL"),
]


def _parts(url, server_password):
    """Every text of the password the address holds that must not be shown."""
    found = re.search(r"://[^/]*?:(.*)@[^@]*$", url.split("?")[0])
    parts = {"s3cret", "s3 cret", SECRET, server_password, "s3cr@tpw", "s3cr", "tpw"}
    if found:
        parts.add(found.group(1))
    return {p for p in parts if p in url}


@pytest.mark.parametrize("name, form, said", FORMS, ids=[f[0] for f in FORMS])
def test_an_address_that_does_not_connect_is_said_with_the_fix_and_no_part_of_its_password(
        postgres_dsn, monkeypatch, data_dir, caplog, name, form, said):
    host, port, password = _server(postgres_dsn)
    url = form(host, port, password)
    monkeypatch.setenv("BRINDLECAP_DB_URL", url)
    caplog.set_level(logging.DEBUG)
    with pytest.raises((psycopg2.ProgrammingError, psycopg2.OperationalError)) as caught:
        open_tracking_database(data_dir)
    error = caught.value
    text = str(error)
    assert text.startswith("BRINDLECAP_DB_URL "), text
    if said is not None:
        assert said in text, text
    assert FIX in text and UNSET in text, text
    # Nothing of the driver's own error rides along with it.
    assert error.__cause__ is None and error.__context__ is None
    shown = [text, repr(error), caplog.text]
    for part in _parts(url, password):
        for line in shown:
            assert part not in line, (part, line)


def test_the_keyword_and_url_forms_that_connect_still_do(postgres_dsn):
    host, port, password = _server(postgres_dsn)
    for url in (postgres_dsn, f"postgresql://postgres:{password}@{host}:{port}/postgres",
                f"postgres://postgres:{password}@{host}:{port}/postgres"):
        conn = PostgresConnection(url)
        assert conn.execute("SELECT 1").fetchone() == (1,)
        conn.close()


# (name, the variable's value made of (host, port), said) - values as they
# arrive from a .env file, a shell line or a paste: quotes, spaces, a
# trailing newline, the URL inside other text.
WRITTEN = [
    ("double-quotes", lambda h, p: f'"postgresql://agent:s3cret@{h}:{p}/brindle"', "remove the quotes around the URL"),
    ("single-quotes", lambda h, p: f"'postgresql://agent:s3cret@{h}:{p}/brindle'", "remove the quotes around the URL"),
    ("quotes-and-newline", lambda h, p: f'"postgresql://agent:s3cret@{h}:{p}/brindle"\n',
     "remove the quotes around the URL"),
    ("quoted-keywords", lambda h, p: f'"host={h} port={p} user=agent password=s3cret"',
     "remove the quotes around the URL"),
    ("quoted-space-in-password", lambda h, p: f'"postgresql://agent:s3 cret@{h}:{p}/brindle"',
     "remove the quotes around the URL"),
    ("spaces-and-newline", lambda h, p: f"  postgresql://agent:s3cret@{h}:{p}/brindle \n",
     "names a user the server refused with the password given"),
    ("inside-an-assignment", lambda h, p: f"BRINDLECAP_DB_URL=postgresql://agent:s3cret@{h}:{p}/brindle",
     "is not a valid database URL"),
    ("inside-a-shell-line", lambda h, p: f"export BRINDLECAP_DB_URL='postgresql://agent:s3cret@{h}:{p}/brindle'",
     "is not a valid database URL"),
    ("after-a-word", lambda h, p: f"url: postgresql://agent:s3cr@tpw@{h}:{p}/brindle # the agent's",
     "is not a valid database URL"),
]


@pytest.mark.parametrize("name, form, said", WRITTEN, ids=[w[0] for w in WRITTEN])
def test_a_value_written_with_quotes_spaces_or_other_text_shows_no_part_of_its_password(
        postgres_dsn, monkeypatch, data_dir, caplog, name, form, said):
    host, port, _ = _server(postgres_dsn)
    monkeypatch.setenv("BRINDLECAP_DB_URL", form(host, port))
    caplog.set_level(logging.DEBUG)
    with pytest.raises((psycopg2.ProgrammingError, psycopg2.OperationalError)) as caught:
        open_tracking_database(data_dir)
    text = str(caught.value)
    assert text.startswith("BRINDLECAP_DB_URL ") and said in text, text
    for line in (text, repr(caught.value), caplog.text):
        for part in ("s3cret", "s3 cret", "s3cr@tpw", "s3cr", "tpw"):
            assert part not in line, (part, line)


def test_a_server_that_takes_ssl_connections_only_is_said_with_sslmode_as_the_fix(monkeypatch, data_dir):
    import sys

    cluster = sys.modules["brindlecap_tests_postgres_cluster"]
    with cluster.started_cluster() as (dsn, _):
        admin = psycopg2.connect(dsn)
        admin.autocommit = True
        with admin.cursor() as cur:
            cur.execute("SHOW hba_file")
            hba = cur.fetchone()[0]
            # A connection without SSL refused, as a server of SSL only
            # refuses it.
            with open(hba, "w") as fh:
                fh.write("hostnossl all all 127.0.0.1/32 reject\nhost all all 127.0.0.1/32 scram-sha-256\n")
            cur.execute("SELECT pg_reload_conf()")
        admin.close()
        host, port, password = _server(dsn)
        monkeypatch.setenv("BRINDLECAP_DB_URL", f"postgresql://postgres:{password}@{host}:{port}/postgres")
        with pytest.raises(psycopg2.OperationalError) as caught:
            open_tracking_database(data_dir)
    text = str(caught.value)
    assert "names a server that refused a connection without SSL" in text, text
    assert "add sslmode=require to BRINDLECAP_DB_URL" in text and FIX not in text, text
    assert password not in text
