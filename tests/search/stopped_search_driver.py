"""A search stopped while its worker is still busy, then left as scripts
leave it.

    python stopped_search_driver.py URL WORKDIR WHERE HOW

The driver onboards an agent in WORKDIR/agent against the loopback platform
at URL and starts a search with one worker, which is held either inside the
search's own evaluation of a graph (WHERE "evaluation": the runtime's
evaluation of the expression waits, then reads a file of the data
directory, as the vault reads the era's files) or inside the template's
step (WHERE "step"). It prints "holding" once the worker is held.

HOW "removed": the driver calls stop(), prints "stopped", removes the whole
data directory (as the README's TemporaryDirectory block does once the
search has stopped), lets the worker go on, waits until it has ended and
prints one JSON line with what the stopped search says of itself.

HOW "exit-stopped" / "exit-running": the script ends right after stop() (or
without it), the worker still held; it is let go only once the exit says
that it waits for it (a log line that begins "At exit: waiting"), so the
exit waits exactly as long as the worker's work takes.
"""

from __future__ import annotations

import json
import logging
import os
import shutil
import sys
import threading
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parents[1]))


class _ExitWaitSaid(logging.Handler):
    def __init__(self, release):
        super().__init__(logging.WARNING)
        self.go_on = release

    # Said on stderr as the logging module's last resort would have said it,
    # had the logger no handler of its own.
    def emit(self, record):
        sys.stderr.write(record.getMessage() + "\n")
        if record.getMessage().startswith("At exit: waiting"):
            self.go_on.set()


def main(url, workdir, where, how):
    import search_run_support as run
    from search_run_support import wait_until

    import brindlecap._runtime as runtime
    import brindlecap.search_templates as templates
    from brindlecap.search_templates import _legacy

    os.environ.pop("BRINDLECAP_DB_URL", None)
    # stop() waits 2 s on the held worker rather than 5: it still returns
    # with the worker inside.
    _legacy.STOP_WORKER_JOIN_SECONDS = 2.0
    inside, release = threading.Event(), threading.Event()
    agent_dir = str(Path(workdir) / "agent")
    adapter = runtime.RuntimeEvaluationAdapter
    original = adapter.evaluate_expression
    held = []

    def evaluate_expression(self, *args, **kwargs):
        if where == "evaluation" and not held:
            held.append(1)
            inside.set()
            release.wait(600)
            # The evaluation goes on to read the era's files, as the vault does.
            with open(os.path.join(agent_dir, "manifest.json"), "rb"):
                pass
        return original(self, *args, **kwargs)

    adapter.evaluate_expression = evaluate_expression

    def template(ctx):
        i = 0
        while True:
            i += 1
            if where == "step" and i == 2:
                inside.set()
                release.wait(600)
            yield run.passing(i % 600)

    import brindlecap.joinflow as joinflow
    from devtools.platform.testing import DEFAULT_INVITE_CODE

    joinflow.configure(server_url=url, data_dir=agent_dir)
    joinflow.register(invite_code=DEFAULT_INVITE_CODE, bootstrap_runtime=True)
    handle = templates.search(template, n_jobs=1)
    print("holding", inside.wait(600), flush=True)
    if how.startswith("exit-"):
        _legacy.logger.addHandler(_ExitWaitSaid(release))
        if how == "exit-stopped":
            handle.stop()
        print("leaving", flush=True)
        return
    handle.stop()
    print("stopped", flush=True)
    shutil.rmtree(agent_dir)
    release.set()
    workers = list(handle._worker_threads)
    ended = wait_until(lambda: not any(t.is_alive() for t in workers))
    try:
        status = handle.status()
        said = {"running": status.running, "error_code": status.error_code,
                "errors": status.errors}
    except _legacy.SearchError as exc:
        said = {"raised": exc.error_code, "message": exc.message}
    said.update(ended=ended, fatal=handle._fatal_error is not None,
                remade=os.path.lexists(agent_dir))
    print(json.dumps(said), flush=True)

if __name__ == "__main__":
    main(*sys.argv[1:5])
