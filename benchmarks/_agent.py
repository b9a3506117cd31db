"""A fresh agent of a benchmark's own, in the child process that times it."""

from __future__ import annotations

import logging
import os
from pathlib import Path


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
