"""The tests' throwaway PostgreSQL cluster when test processes run side by
side: a port found free can be taken by another process before the server
binds it; and its server ends with the test process however that ends."""

import importlib.util
import os
import signal
import socket
import subprocess
import sys
from pathlib import Path

import pytest
from wait_support import DEADLINE, wait  # noqa: E402


def test_a_cluster_whose_port_is_taken_starts_on_another():
    spec = importlib.util.spec_from_file_location(
        "postgres_cluster_under_test", Path(__file__).resolve().parents[1] / "postgres_cluster.py")
    cluster = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(cluster)

    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        busy = taken.getsockname()[1]
        offered = [busy]
        real_free_port = cluster._free_port

        def free_port():
            return offered.pop(0) if offered else real_free_port()

        cluster._free_port = free_port
        started = cluster.postgres_dsn.__wrapped__()
        dsn = next(started)  # skips as the fixture does without a server
        try:
            assert f"port={busy} " not in dsn
            import psycopg2

            with psycopg2.connect(dsn) as conn, conn.cursor() as cur:
                cur.execute("SELECT 1")
                assert cur.fetchone() == (1,)
        finally:
            started.close()


# A test process that starts the cluster, says where its server is, and then
# waits to be ended. It closes the fixture itself only when told to (a line
# on its input), as a run's teardown does.
_HOLDER = r"""
import importlib.util, os, signal, sys
tests = sys.argv[1]
sys.path.insert(0, tests)
spec = importlib.util.spec_from_file_location("postgres_cluster_held", os.path.join(tests, "postgres_cluster.py"))
cluster = importlib.util.module_from_spec(spec)
spec.loader.exec_module(cluster)
import psycopg2
started = cluster.postgres_dsn.__wrapped__()
dsn = next(started)
with psycopg2.connect(dsn) as conn, conn.cursor() as cur:
    cur.execute("SHOW data_directory")
    data = cur.fetchone()[0]
print(dsn, flush=True)
print(data, flush=True)
sys.stdin.readline()
started.close()
print("closed", flush=True)
"""


@pytest.mark.parametrize("ending", ["torn down", "killed", "its process group terminated"])
def test_the_cluster_s_server_ends_with_the_test_process_however_it_ends(tmp_path, ending):
    import psycopg2

    holder = subprocess.Popen([sys.executable, "-c", _HOLDER, str(Path(__file__).resolve().parents[1])],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, start_new_session=True)
    try:
        dsn = holder.stdout.readline().strip()
        data = Path(holder.stdout.readline().strip())
        assert dsn and data.is_dir(), holder.communicate(timeout=60)
        server = int((data / "postmaster.pid").read_text().split()[0])
        if ending == "torn down":
            holder.stdin.write("\n")
            holder.stdin.flush()
            assert holder.stdout.readline() == "closed\n"
        elif ending == "killed":
            holder.kill()
        else:
            # As `timeout` or a cancelled CI job ends a run: every process of its group.
            os.killpg(holder.pid, signal.SIGTERM)
        holder.wait(timeout=DEADLINE)

        def ended():
            try:
                os.kill(server, 0)
            except ProcessLookupError:
                return True
            # Ended, and not yet reaped by the process that adopted it (an
            # init that reaps now and then, or never).
            try:
                return Path(f"/proc/{server}/stat").read_text().rsplit(")", 1)[1].split()[0] == "Z"
            except (OSError, IndexError):
                return False

        assert wait(ended), f"the server {server} of {data} outlived its test process ({ending})"
        assert wait(lambda: not data.parent.exists()), sorted(data.parent.iterdir())
        with pytest.raises(psycopg2.OperationalError):
            psycopg2.connect(dsn, connect_timeout=10).close()
    finally:
        if holder.poll() is None:
            holder.kill()
            holder.wait()


def test_a_cluster_copied_from_the_run_s_template_logs_in_with_a_password_of_its_own(tmp_path, monkeypatch):
    # A template whose making did not end (its worker killed before the
    # password's file) is made again; a copy then takes a password of its
    # own, and the template's logs in to it no more.
    import psycopg2

    cluster = sys.modules["brindlecap_tests_postgres_cluster"]
    home = tmp_path / "template"
    (home / "data").mkdir(parents=True)
    (home / "data" / "left-half-made").write_text("")
    monkeypatch.setenv(cluster._TEMPLATE_HOME, str(home))
    with cluster.started_cluster() as server:
        assert not (home / "data" / "left-half-made").exists()
        template_password = (home / "password").read_text().strip()
        password = server.dsn.split("password=")[1].split()[0]
        assert password != template_password
        with psycopg2.connect(server.dsn) as conn, conn.cursor() as cur:
            cur.execute("SELECT 1")
        with pytest.raises(psycopg2.OperationalError, match="password authentication failed"):
            psycopg2.connect(server.dsn.replace(password, template_password)).close()
