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
