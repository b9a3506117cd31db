"""Stand-ins for onboarding and the search, loaded into a spawned worker.

Active only when BRINDLECAP_TEST_SEARCH names a behaviour; the worker then
runs its real start-up, heartbeats, signal handling and exit around a search
that behaves as the test asks:

- "progress": writes a partial download that grows at every step;
- "dies": the search records a fatal error after a moment, so its status raises;
- "crash": the process dies of a segmentation fault while the search runs;
- "slow-register": the registration takes a minute (the search then runs as
  for "progress");
- "exit-at-register": the process ends at the registration, with status 3
  and no word.
"""

import os
import sys
import threading
import types

_MODE = os.environ.get("BRINDLECAP_TEST_SEARCH")


class _SearchFailed(RuntimeError):
    pass


class _Handle:
    def __init__(self, data_dir):
        self._data_dir = data_dir
        self._stop = threading.Event()
        self._failed = None
        self.stopped = False
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        step = 0
        while not self._stop.wait(0.2):
            step += 1
            if _MODE == "progress":
                with open(os.path.join(self._data_dir, "features.arrow.tmp"), "ab") as fh:
                    fh.write(b"x" * 1000)
            elif _MODE == "dies" and step == 3:
                self._failed = _SearchFailed("Background infrastructure failed permanently")
            elif _MODE == "crash" and step == 3:
                import ctypes

                ctypes.string_at(0)

    def status(self):
        if self._failed is not None:
            raise self._failed
        return types.SimpleNamespace(running=True)

    def stop(self, join_timeout=2.0):
        self.stopped = True
        self._stop.set()


def _install():
    state = {}
    joinflow = types.ModuleType("brindlecap.joinflow")

    def configure(**options):
        state.update(options)

    def register(invite_code=None, data_dir=None, market_id=None, bootstrap_runtime=False):
        state["data_dir"] = data_dir
        if _MODE == "slow-register":
            import time

            time.sleep(60)
        elif _MODE == "exit-at-register":
            os._exit(3)
        return types.SimpleNamespace(address="0xstandin")

    joinflow.configure = configure
    joinflow.register = register
    templates = types.ModuleType("brindlecap.search_templates")
    templates.genetic = object()

    def search(template=None, n_jobs=1, settings_path=None):
        return _Handle(state["data_dir"])

    templates.search = search
    sys.modules["brindlecap.joinflow"] = joinflow
    sys.modules["brindlecap.search_templates"] = templates


if _MODE:
    _install()
