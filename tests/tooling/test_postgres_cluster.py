"""The tests' throwaway PostgreSQL cluster when test processes run side by
side: a port found free can be taken by another process before the server
binds it."""

import importlib.util
import socket
from pathlib import Path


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
