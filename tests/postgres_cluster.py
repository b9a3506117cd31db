"""A throwaway PostgreSQL cluster on loopback for the tests that run against
a real server. The fixtures are made available to every test directory by
tests/conftest.py."""

import contextlib
import fcntl
import glob
import os
import pwd
import secrets
import shutil
import socket
import subprocess
import tempfile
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


# Where the run keeps its template data directory: a folder all its workers
# share, named by the fixture below. A cluster started where it is not set
# (a process of a test's own) makes its data directory by initdb. Not a
# BRINDLECAP_ name: the package warns of every such name it does not read.
_TEMPLATE_HOME = "TESTS_POSTGRES_TEMPLATE"


@pytest.fixture(scope="session", autouse=True)
def _postgres_template_home(tmp_path_factory):
    """The run's folder for the template data directory (the parent of a
    worker's own temporary folder), named in the environment for the
    clusters of the run, its test processes' children among them."""
    base = tmp_path_factory.getbasetemp()
    shared = (base.parent if os.environ.get("PYTEST_XDIST_WORKER") else base) / "postgres-template"
    before = os.environ.get(_TEMPLATE_HOME)
    os.environ[_TEMPLATE_HOME] = str(shared)
    yield
    if before is None:
        os.environ.pop(_TEMPLATE_HOME, None)
    else:
        os.environ[_TEMPLATE_HOME] = before


class _Account:
    """Who runs the server's tools, and how: this process's account, or the
    unprivileged "postgres" account where this process is root (the server
    refuses to run as root). Skips the test where neither can."""

    def __init__(self):
        self.prefix, self.owner = [], None
        if os.geteuid() == 0:
            try:
                self.owner = pwd.getpwnam("postgres")
            except KeyError:
                pytest.skip("running as root and no unprivileged 'postgres' account exists")
            runuser = shutil.which("runuser")
            if runuser is None:
                pytest.skip("running as root and runuser is not available")
            self.prefix = [runuser, "-u", self.owner.pw_name, "--"]
        # Under the sanitizer build the interpreter runs with the sanitizer
        # runtime preloaded; the server's own tools must not inherit it
        # (initdb hangs).
        self.env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}

    def run(self, *cmd, as_server=True):
        """`cmd` run to its end (as the server's account unless `as_server`
        is false); its completed process."""
        from wait_support import DEADLINE

        return subprocess.run((self.prefix if as_server else []) + list(cmd), capture_output=True, text=True,
                              timeout=DEADLINE + 60, env=self.env)

    def give(self, *paths):
        if self.owner is not None:
            for path in paths:
                os.chown(path, self.owner.pw_uid, self.owner.pw_gid)

    def initdb(self, bindir, data, password, folder):
        """A new data directory `data` whose superuser "postgres" logs in
        with `password`; the password's file made in `folder`."""
        pwfile = os.path.join(folder, "pw")
        Path(pwfile).write_text(password + "\n")
        os.chmod(pwfile, 0o600)
        self.give(pwfile)
        try:
            done = self.run(os.path.join(bindir, "initdb"), "-D", data, "-U", "postgres", "--auth=scram-sha-256",
                            f"--pwfile={pwfile}", "--no-sync", "-E", "UTF8")
        finally:
            os.unlink(pwfile)
        if done.returncode != 0:
            raise _NotStarted(f"initdb failed: {done.stderr.strip()[-1000:]}")


class _NotStarted(Exception):
    pass


def _template(bindir, account):
    """(the run's template data directory, its superuser's password), made
    by initdb once for every cluster of the run, under a lock its workers
    share; None where the run names no folder for it. Every cluster of a run
    is started from a copy: initdb took most of a cluster's start, some
    twenty times a run."""
    home = os.environ.get(_TEMPLATE_HOME)
    if not home:
        return None
    home = Path(home)
    home.mkdir(parents=True, exist_ok=True)
    data, said = home / "data", home / "password"
    with open(home / "lock", "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        # The password's file is written last: a template without it is one
        # whose making did not end (its worker killed), made again.
        if not said.exists():
            shutil.rmtree(data, ignore_errors=True)
            password = secrets.token_hex(16)
            # Made where the server's account reaches, and copied (its owner
            # kept) into the run's folder, which may be this account's own.
            work = tempfile.mkdtemp(prefix="brindlecap-pg-template-", dir=_folder_for_the_server(account.prefix))
            try:
                account.give(work)
                account.initdb(bindir, os.path.join(work, "data"), password, work)
                copied = account.run("cp", "-a", os.path.join(work, "data"), str(data), as_server=False)
                if copied.returncode != 0:
                    raise _NotStarted(f"the template data directory could not be copied: {copied.stderr.strip()}")
            finally:
                shutil.rmtree(work, ignore_errors=True)
            partial = home / "password.partial"
            partial.write_text(password)
            os.chmod(partial, 0o600)
            os.replace(partial, said)
        return data, said.read_text().strip()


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


def _start(account, bindir, data, log, settings):
    """The server of a new data directory `data` started, logging to `log`,
    with `settings` besides the tests' own; (its DSN, the options it was
    started with). Raises _NotStarted, saying why, where it does not start."""
    import psycopg2

    from wait_support import DEADLINE, wait

    password = secrets.token_hex(16)
    template = _template(bindir, account)
    if template is None:
        account.initdb(bindir, data, password, os.path.dirname(data))
        first = password
    else:
        # A copy keeps the template's owner and modes.
        copied = account.run("cp", "-a", str(template[0]), data, as_server=False)
        if copied.returncode != 0:
            raise _NotStarted(f"the template data directory could not be copied: {copied.stderr.strip()}")
        first = template[1]
    options = "".join(f" -c {setting}" for setting in (*_SERVER_SETTINGS, *settings))
    # Test processes running side by side each start clusters: a free port
    # found here can be taken by another before this server binds it, so a
    # port already in use means trying another. The tests connect over
    # loopback TCP, so the server makes no Unix-domain socket: its path (at
    # most 107 bytes) under a long TMPDIR would not fit.
    for _ in range(5):
        port = _free_port()
        started = f"-p {port} -c unix_socket_directories='' -c listen_addresses=127.0.0.1{options}"
        done = account.run(os.path.join(bindir, "pg_ctl"), "-D", data, "-l", log, "-w", "-t", f"{DEADLINE:g}",
                           "start", "-o", started)
        if done.returncode == 0:
            break
        said = Path(log).read_text(errors="replace") if os.path.exists(log) else ""
        if "Address already in use" not in said:
            raise _NotStarted(f"{done.stderr.strip()[-1000:]}\n{said[-2000:]}")
        os.unlink(log)
    else:
        raise _NotStarted("every port tried was taken")
    dsn = f"host=127.0.0.1 port={port} user=postgres password={{}} dbname=postgres"

    def answers():
        try:
            return psycopg2.connect(dsn.format(first))
        except psycopg2.OperationalError:
            return None

    admin = wait(answers, step=0.2)
    if not admin:
        raise _NotStarted("the server started but does not answer")
    try:
        if first != password:
            # A copy of the template: a password of its own.
            admin.autocommit = True
            with admin.cursor() as cur:
                cur.execute("ALTER ROLE postgres PASSWORD %s", (password,))
    finally:
        admin.close()
    return dsn.format(password), started


@contextlib.contextmanager
def _cluster(settings=()):
    """A throwaway cluster on loopback with password login, its server
    started with `settings` besides the tests' own; yields its
    StartedCluster. It ends with the block, or with the test process however
    that ends."""
    pytest.importorskip("psycopg2")
    from wait_support import DEADLINE

    bindir = _server_bin_dir()
    if bindir is None:
        pytest.skip("PostgreSQL server binaries (initdb, pg_ctl) are not installed")
    account = _Account()
    pg_ctl = os.path.join(bindir, "pg_ctl")
    root = tempfile.mkdtemp(prefix="brindlecap-pg-", dir=_folder_for_the_server(account.prefix))
    data, log = os.path.join(root, "data"), os.path.join(root, "log")
    # The server ends with the test process however that ends: pg_ctl puts
    # it in a session of its own, so a run killed from outside (a timeout, a
    # cancelled CI job, a Ctrl-C to its process group) would leave it
    # running, and a test process killed outright runs no teardown. The
    # watchdog, in a session of its own too, waits for the end of a pipe
    # that only this process holds, then stops the server and removes the
    # cluster's folder; the end of the block ends it the same way, by
    # closing the pipe.
    watchdog = subprocess.Popen(["/bin/sh", "-c", _WATCHDOG, root, *account.prefix, pg_ctl, "-D", data, "-m",
                                 "immediate", "stop"], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, start_new_session=True, env=account.env)
    try:
        account.give(root)
        try:
            dsn, started = _start(account, bindir, data, log, settings)
        except _NotStarted as exc:
            # The binaries are there, so a cluster that will not start is a
            # failure, not a skip.
            raise RuntimeError(f"could not start a PostgreSQL cluster: {exc}") from None

        def control(action, *args):
            if action in ("start", "restart"):
                args = (*args, "-o", started)
            return account.run(pg_ctl, "-D", data, "-l", log, "-w", "-t", f"{DEADLINE:g}", action,
                               *args).returncode == 0

        yield StartedCluster(dsn, log, control)
    finally:
        watchdog.stdin.close()
        watchdog.wait(timeout=DEADLINE)


@pytest.fixture(scope="session")
def postgres_dsn():
    """DSN of a throwaway PostgreSQL cluster on loopback, with password login,
    started for this test session and removed after it."""
    with _cluster() as cluster:
        yield cluster.dsn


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


def started_cluster(*settings):
    """A throwaway cluster of a test's own, beside the session's, its server
    started with `settings` (each "name=value", such as "wal_level=logical")
    for a test that needs what the session's cluster does not run with.
    Yields a StartedCluster: (its DSN, the path of its server log), and the
    server's controls. It ends with the block, or with the test process
    however that ends, by the same watchdog as the session's cluster."""
    return _cluster(settings)
