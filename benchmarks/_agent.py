"""What the benchmarks share: the loopback platform they run against, and a
fresh agent of a benchmark's own in the child process that times it."""

from __future__ import annotations

import json
import logging
import os
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]


class Platform:
    """The loopback platform serving `root` in a process of its own, its
    log appended to `log`."""

    def __init__(self, root: Path, log: Path):
        self.log = open(log, "ab")
        env = dict(os.environ, PYTHONPATH=str(ROOT))
        self.process = subprocess.Popen([sys.executable, "-m", "devtools.platform", "serve", "--root", str(root),
                                         "--port", "0"], stdout=subprocess.PIPE, stderr=self.log,
                                        stdin=subprocess.DEVNULL, env=env, cwd=str(ROOT))
        self.url = json.loads(self.process.stdout.readline().decode())["url"]

    def close(self):
        self.process.terminate()
        self.process.wait(10)
        self.process.stdout.close()
        self.log.close()


def registered_agent(work, log, url: str, invite_code: str) -> Path:
    """Logs warnings to `log`, registers a new agent at `url` with its data
    directory in `work`, and returns that directory. Onboarding writes its
    checklist into the current folder, so the child works in a folder of
    its own."""
    logging.basicConfig(filename=str(log), level=logging.WARNING)
    work = Path(work)
    (work / "workspace").mkdir(parents=True, exist_ok=True)
    os.chdir(work / "workspace")
    import brindlecap.joinflow as joinflow

    data_dir = work / "agent"
    joinflow.configure(server_url=url, data_dir=str(data_dir))
    joinflow.register(invite_code=invite_code, bootstrap_runtime=True)
    return data_dir


def child(script, args, log, python=None) -> dict:
    """Runs benchmark `script` as a child (its interpreter `python`, this
    one by default) with `args`, its errors appended to `log`; its result,
    the last line it printed, as JSON. A failed child stops the run with the
    tail of the log."""
    env = dict(os.environ, PYTHONPATH=str(ROOT))
    # Each child names its own store, when it has a PostgreSQL one.
    env.pop("BRINDLECAP_DB_URL", None)
    with open(log, "ab") as err:
        out = subprocess.run([python or sys.executable, str(Path(script).resolve()), *map(str, args)], env=env,
                             stdout=subprocess.PIPE, stderr=err, stdin=subprocess.DEVNULL, cwd=str(ROOT))
    if out.returncode != 0:
        tail = "".join(Path(log).read_text(errors="replace").splitlines(keepends=True)[-30:])
        raise SystemExit(f"child ended with status {out.returncode}:\n{tail}")
    return json.loads(out.stdout.decode().strip().splitlines()[-1])


def agent_or_main(agent_main, parse_child, main) -> None:
    """A benchmark's entry: as its child (`_agent` first), one contender's
    result as a line of JSON, then out at once (the search's daemon threads
    are done with: their teardown is not waited for); else its main."""
    if len(sys.argv) > 1 and sys.argv[1] == "_agent":
        print(json.dumps(agent_main(parse_child(sys.argv[1:]))))
        sys.stdout.flush()
        os._exit(0)
    main()
