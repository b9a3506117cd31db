"""A search whose data directory is removed under it, then the search again
as its end advises.

    python removed_data_dir_driver.py URL WORKDIR

The driver onboards an agent in WORKDIR/agent against the loopback platform
at URL and starts `search()` with a template of distinct passes. Once it has
recorded a few it prints "searching" and reads a line from its input: the
test stops this process (SIGSTOP), removes the whole data directory, lets
the process go on and writes the line, so that nothing of the search sees the
folder half removed. The driver then prints one JSON line with the search's
end (its code, message and advice, and whether anything stood at the data
directory's path afterwards), does what the advice says (configure(),
register(..., bootstrap_runtime=True), search()) and prints a second JSON
line with what that new search evaluated.
"""

from __future__ import annotations

import itertools
import json
import os
import sys
import types
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parents[1]))


def main(url, workdir):
    import search_run_support as run
    from search_run_support import wait_until

    import brindlecap.search_templates as templates
    from devtools.platform.testing import DEFAULT_INVITE_CODE

    os.environ.pop("BRINDLECAP_DB_URL", None)

    def passes(ctx):
        for i in itertools.count(1):
            yield run.passing(i % 600)

    with run.onboarded(types.SimpleNamespace(url=url), Path(workdir)) as agent:
        handle = templates.search(passes, n_jobs=1)
        try:
            assert wait_until(lambda: handle.status().total_evaluated >= 3)
            print("searching", flush=True)
            sys.stdin.readline()
            error = run.search_error(handle)
            ended = {"code": getattr(error, "error_code", None),
                     "message": getattr(error, "message", None),
                     "advice": getattr(error, "recovery_advice", None),
                     "remade": os.path.lexists(agent.data_dir)}
        finally:
            handle.stop()
        print(json.dumps(ended), flush=True)

        agent.joinflow.configure(data_dir=agent.data_dir)
        agent.joinflow.register(invite_code=DEFAULT_INVITE_CODE, bootstrap_runtime=True)
        again = templates.search(passes, n_jobs=1)
        try:
            wait_until(lambda: again.status().total_evaluated >= 1)
            status = again.status()
        finally:
            again.stop()
        print(json.dumps({"evaluated": status.total_evaluated, "errors": status.errors,
                          "address": agent.joinflow._auth_manager.get_wallet_address(),
                          "first_address": agent.address}), flush=True)


if __name__ == "__main__":
    main(*sys.argv[1:3])
