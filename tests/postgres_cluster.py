"""A throwaway PostgreSQL cluster on loopback for the tests that run against
a real server. The fixtures are made available to every test directory by
tests/conftest.py."""

import contextlib
import glob
import os
import pwd
import secrets
import shutil
import socket
import subprocess
import tempfile
import time
from pathlib import Path

import pytest


def _server_bin_dir():
    """Directory holding initdb and pg_ctl, newest version first; None when absent."""
    def version(path):
        try:
            return float(Path(path).parent.name)
        except ValueError:
            return 0.0

    for bindir in sorted(glob.glob("/usr/lib/postgresql/*/bin"), key=version, reverse=True):
        if os.access(os.path.join(bindir, "initdb"), os.X_OK) and os.access(
            os.path.join(bindir, "pg_ctl"), os.X_OK
        ):
            return bindir
    initdb, pg_ctl = shutil.which("initdb"), shutil.which("pg_ctl")
    if initdb and pg_ctl and os.path.dirname(initdb) == os.path.dirname(pg_ctl):
        return os.path.dirname(initdb)
    return None


def _free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# The watchdog of a cluster, a shell (a few hundred KB where an interpreter
# took 12 MB in each worker): it reads its standard input to the end, which
# comes once every holder of the pipe's other end has closed it or ended,
# then runs the command that stops the server ("$@") and removes the
# cluster's folder ($0).
_WATCHDOG = 'while read -r _; do :; done; "$@" < /dev/null > /dev/null 2>&1; exec rm -rf -- "$0"'


# What every cluster of the tests runs with: no fsync (a throwaway cluster),
# and shared buffers of 16 MB rather than the default 128 MB. The tests'
# databases are small and short-lived, but the buffers fill with their pages
# over a run, and each backend has resident what it touched of them: a whole
# run's clusters held some 600 MB at their height, 90 to 100 MB each.
_SERVER_SETTINGS = ("fsync=off", "shared_buffers=16MB")


def _folder_for_the_server(prefix):
    """The temporary folder to hold the cluster: TMPDIR's, unless the server
    runs as another account that cannot reach it (a job's own folder made by
    `mktemp -d`, owner-only, on the way), then the system's /tmp."""
    folder = tempfile.gettempdir()
    if not prefix:
        return folder
    # Without the sanitizer runtime, which the server's own tools must not load.
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    if subprocess.run(prefix + ["test", "-x", folder], env=env, timeout=60).returncode == 0:
        return folder
    return "/tmp"


@pytest.fixture(scope="session")
def postgres_dsn():
    """DSN of a throwaway PostgreSQL cluster on loopback, with password login,
    started for this test session and removed after it."""
    pytest.importorskip("psycopg2")
    bindir = _server_bin_dir()
    if bindir is None:
        pytest.skip("PostgreSQL server binaries (initdb, pg_ctl) are not installed")

    prefix = []
    owner = None
    if os.geteuid() == 0:
        # The server refuses to run as root: run it as an unprivileged account.
        try:
            owner = pwd.getpwnam("postgres")
        except KeyError:
            pytest.skip("running as root and no unprivileged 'postgres' account exists")
        runuser = shutil.which("runuser")
        if runuser is None:
            pytest.skip("running as root and runuser is not available")
        prefix = [runuser, "-u", owner.pw_name, "--"]

    # Under the sanitizer build the interpreter runs with the sanitizer runtime
    # preloaded; the server's own tools must not inherit it (initdb hangs).
    server_env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    # The tests' deadline for an event (loaded by the root conftest.py after
    # this file): the server's start on a machine whose every core is busy.
    from wait_support import DEADLINE

    def run(*cmd):
        return subprocess.run(prefix + list(cmd), check=True, capture_output=True, text=True, timeout=DEADLINE + 60,
                              env=server_env)

    root = tempfile.mkdtemp(prefix="brindlecap-pg-", dir=_folder_for_the_server(prefix))
    data, log = os.path.join(root, "data"), os.path.join(root, "log")
    # The server ends with the test process however that ends: pg_ctl puts
    # it in a session of its own, so a run killed from outside (a timeout, a
    # cancelled CI job, a Ctrl-C to its process group) would leave it
    # running, and a test process killed outright runs no teardown. The
    # watchdog, in a session of its own too, waits for the end of a pipe
    # that only this process holds, then stops the server and removes the
    # cluster's folder; the teardown below ends it the same way, by closing
    # the pipe.
    watchdog = subprocess.Popen(
        ["/bin/sh", "-c", _WATCHDOG, root,
         *prefix, os.path.join(bindir, "pg_ctl"), "-D", data, "-m", "immediate", "stop"],
        stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
        start_new_session=True, env=server_env)
    try:
        password = secrets.token_hex(16)
        pwfile = os.path.join(root, "pw")
        with open(pwfile, "w") as fh:
            fh.write(password + "\n")
        os.chmod(pwfile, 0o600)
        if owner is not None:
            for path in (root, pwfile):
                os.chown(path, owner.pw_uid, owner.pw_gid)
        run(os.path.join(bindir, "initdb"), "-D", data, "-U", "postgres", "--auth=scram-sha-256",
            f"--pwfile={pwfile}", "--no-sync", "-E", "UTF8")
        # Test processes running side by side each start a cluster: a free port
        # found here can be taken by another before this server binds it, so a
        # port already in use means trying another. The tests connect over
        # loopback TCP, so the server makes no Unix-domain socket: its path
        # (at most 107 bytes) under a long TMPDIR would not fit.
        for attempt in range(5):
            port = _free_port()
            try:
                run(os.path.join(bindir, "pg_ctl"), "-D", data, "-l", log, "-w", "-t", f"{DEADLINE:g}", "start",
                    "-o", f"-p {port} -c unix_socket_directories='' -c listen_addresses=127.0.0.1"
                    + "".join(f" -c {setting}" for setting in _SERVER_SETTINGS))
                break
            except subprocess.CalledProcessError:
                in_use = os.path.exists(log) and "Address already in use" in Path(log).read_text(errors="replace")
                if attempt == 4 or not in_use:
                    raise
                os.unlink(log)
        import psycopg2

        dsn = f"host=127.0.0.1 port={port} user=postgres password={password} dbname=postgres"
        deadline = time.monotonic() + DEADLINE
        while True:
            try:
                psycopg2.connect(dsn).close()
                break
            except psycopg2.OperationalError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.2)
        yield dsn
    except subprocess.CalledProcessError as exc:
        # The binaries are there, so a cluster that will not start is a failure, not a skip.
        server_log = Path(log).read_text(errors="replace")[-2000:] if os.path.exists(log) else ""
        raise RuntimeError(f"could not start a PostgreSQL cluster: {exc.stderr.strip()[-1000:]}\n{server_log}") from exc
    finally:
        watchdog.stdin.close()
        watchdog.wait(timeout=DEADLINE)


@pytest.fixture
def postgres_db(postgres_dsn):
    """A fresh, empty database of the session cluster; yields its DSN."""
    import psycopg2

    name = "t_" + secrets.token_hex(6)
    admin = psycopg2.connect(postgres_dsn)
    admin.autocommit = True
    try:
        with admin.cursor() as cur:
            cur.execute(f"CREATE DATABASE {name}")
        yield postgres_dsn.replace("dbname=postgres", f"dbname={name}")
        with admin.cursor() as cur:
            cur.execute(f"DROP DATABASE IF EXISTS {name} WITH (FORCE)")
    finally:
        admin.close()



class StartedCluster(tuple):
    """(its DSN, the path of its server log) of a cluster of a test's own,
    with its server's controls: what an operator does to a server under a
    client (stop it, start it again, restart it)."""

    def __new__(cls, dsn, log, control):
        made = super().__new__(cls, (dsn, log))
        made._control = control
        return made

    @property
    def dsn(self):
        return self[0]

    def stop(self, mode="fast"):
        """pg_ctl stop -m `mode`, waited for."""
        assert self._control("stop", "-m", mode), "pg_ctl stop failed"

    def start(self):
        """pg_ctl start on the same port, waited for."""
        assert self._control("start"), "pg_ctl start failed"

    def restart(self, mode="fast"):
        """pg_ctl restart -m `mode`, waited for."""
        assert self._control("restart", "-m", mode), "pg_ctl restart failed"


@contextlib.contextmanager
def started_cluster(*settings):
    """A throwaway cluster of a test's own, beside the session's, its server
    started with `settings` (each "name=value", such as "wal_level=logical")
    for a test that needs what the session's cluster does not run with.
    Yields a StartedCluster: (its DSN, the path of its server log), and the
    server's controls. It ends with the block, or with the test process
    however that ends, by the same watchdog as the session's cluster."""
    pytest.importorskip("psycopg2")
    import psycopg2

    from wait_support import DEADLINE, wait

    bindir = _server_bin_dir()
    if bindir is None:
        pytest.skip("PostgreSQL server binaries (initdb, pg_ctl) are not installed")
    prefix, owner = [], None
    if os.geteuid() == 0:
        # As for the session's cluster: the server refuses to run as root.
        try:
            owner = pwd.getpwnam("postgres")
        except KeyError:
            pytest.skip("running as root and no unprivileged 'postgres' account exists")
        if shutil.which("runuser") is None:
            pytest.skip("running as root and runuser is not available")
        prefix = [shutil.which("runuser"), "-u", owner.pw_name, "--"]
    server_env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    pg_ctl = os.path.join(bindir, "pg_ctl")

    def run(*cmd):
        done = subprocess.run(prefix + list(cmd), capture_output=True, text=True, timeout=DEADLINE + 60,
                              env=server_env)
        return done.returncode == 0

    root = tempfile.mkdtemp(prefix="brindlecap-pg-", dir=_folder_for_the_server(prefix))
    data, log = os.path.join(root, "data"), os.path.join(root, "log")
    watchdog = subprocess.Popen(["/bin/sh", "-c", _WATCHDOG, root, *prefix, pg_ctl, "-D", data, "-m", "immediate",
                                 "stop"], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, start_new_session=True, env=server_env)
    try:
        password = secrets.token_hex(16)
        pwfile = os.path.join(root, "pw")
        Path(pwfile).write_text(password + "\n")
        os.chmod(pwfile, 0o600)
        if owner is not None:
            for path in (root, pwfile):
                os.chown(path, owner.pw_uid, owner.pw_gid)
        assert run(os.path.join(bindir, "initdb"), "-D", data, "-U", "postgres", "--auth=scram-sha-256",
                   f"--pwfile={pwfile}", "--no-sync", "-E", "UTF8"), "initdb failed"
        options = "".join(f" -c {setting}" for setting in (*_SERVER_SETTINGS, *settings))
        # A port found free can be taken by another test process before the
        # server binds it: then another.
        for _ in range(5):
            port = _free_port()
            if run(pg_ctl, "-D", data, "-l", log, "-w", "-t", f"{DEADLINE:g}", "start", "-o",
                   f"-p {port} -c unix_socket_directories='' -c listen_addresses=127.0.0.1{options}"):
                break
            said = Path(log).read_text(errors="replace") if os.path.exists(log) else ""
            assert "Address already in use" in said, f"could not start a PostgreSQL cluster: {said[-2000:]}"
            os.unlink(log)
        else:
            raise AssertionError("could not start a PostgreSQL cluster: every port tried was taken")
        dsn = f"host=127.0.0.1 port={port} user=postgres password={password} dbname=postgres"

        def answers():
            try:
                psycopg2.connect(dsn).close()
                return True
            except psycopg2.OperationalError:
                return False

        assert wait(answers, step=0.2), "the PostgreSQL cluster started but does not answer"
        started = f"-p {port} -c unix_socket_directories='' -c listen_addresses=127.0.0.1{options}"

        def control(action, *args):
            if action in ("start", "restart"):
                args = (*args, "-o", started)
            return run(pg_ctl, "-D", data, "-l", log, "-w", "-t", f"{DEADLINE:g}", action, *args)

        yield StartedCluster(dsn, log, control)
    finally:
        watchdog.stdin.close()
        watchdog.wait(timeout=DEADLINE)
