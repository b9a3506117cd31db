"""A search process that ends in one of the ways an agent's process ends.

    python exit_reports_driver.py URL DATA_DIR HOW

Onboards DATA_DIR against the platform at URL and starts a search with one
worker whose template is held inside its first step until the process
exits (by an exit step that runs just before the package's own), then
sleeps STEP_SECONDS more before it proposes a graph, and prints "stepping"
once the worker is inside that step. HOW is "interrupted", "caught", "busy" or "raised", alone or after "fault-"
(the search first ends on a fatal error while the worker sleeps, and the
driver prints "faulted True"):

    interrupted   prints "stopping" and calls stop(), which waits on the
                  held step (and says so after a second); the test sends
                  SIGINT during that wait
    caught        the same, but the script catches the KeyboardInterrupt,
                  prints "interrupted" and whether status() says the search
                  still runs, and leaves
    busy          prints "leaving" and leaves, the search not stopped
    raised        status() raises the search's error out of the script

Last of all at exit, after the package's own exit steps, it prints
"worker at exit: running" or "worker at exit: ended": whether the search's
worker thread is still among the interpreter's threads as it finalises.
"""

from __future__ import annotations

import atexit
import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

# The step's end once the process exits: long enough that the package's exit
# steps find the worker inside it (one taken for ended would still be inside
# it when the interpreter finalises), well inside the exit's wait for it.
STEP_SECONDS = 1.0


def main(url: str, data_dir: str, how: str) -> None:
    workers = []

    # Registered before the package loads, so it runs after the package's
    # own exit steps (they run last registered first).
    @atexit.register
    def report_worker():
        running = any(t in threading.enumerate() for t in workers)
        print("worker at exit:", "running" if running else "ended", flush=True)

    from search_kill_driver import candidate

    import brindlecap.joinflow as joinflow
    from devtools.platform.testing import DEFAULT_INVITE_CODE

    joinflow.configure(server_url=url, data_dir=data_dir)
    joinflow.register(invite_code=DEFAULT_INVITE_CODE, bootstrap_runtime=True)
    from brindlecap.search_templates import _legacy

    inside, exiting = threading.Event(), threading.Event()

    def sleepy(ctx):
        i = 0
        while True:
            inside.set()
            # Held until the exit, whatever the machine's pace: the worker is
            # inside its step when stop() is interrupted and when the exit
            # stops the search.
            exiting.wait()
            time.sleep(STEP_SECONDS)
            i += 1
            yield candidate(i)

    handle = _legacy.search(sleepy, n_jobs=1)
    workers.extend(handle._worker_threads)
    # Registered after the package's exit steps, so it runs before them.
    atexit.register(exiting.set)
    print("stepping", inside.wait(60), flush=True)
    if how.startswith("fault-"):
        how = how[len("fault-"):]
        handle._set_fatal_error("BACKGROUND_TASK_FAILED", "search()", "a fault of the test")
        print("faulted", handle._fatal_error is not None, flush=True)
    if how == "interrupted":
        print("stopping", flush=True)
        handle.stop()
        print("stopped", flush=True)  # not reached: the test interrupts the stop
    elif how == "caught":
        print("stopping", flush=True)
        try:
            handle.stop()
        except KeyboardInterrupt:
            print("interrupted", handle.status().running, flush=True)
    elif how == "raised":
        handle.status()
    print("leaving", flush=True)

if __name__ == "__main__":
    main(*sys.argv[1:4])
