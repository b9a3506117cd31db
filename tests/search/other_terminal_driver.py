"""A second terminal on a data directory that a search of another process
runs in: each call that would give the folder another wallet, another key
or another runtime, made as a user would make it, and the calls that leave
the folder as it is. Prints what each call answered, as JSON.

    python other_terminal_driver.py URL DATA_DIR OTHER_KEY INVITE MODE

MODE "under_search": every call, the search of the other process running;
"after_stop": the way out, once that search has stopped; "era_rebuild": this
terminal searches as the wallet of OTHER_KEY in a folder of its own, prints
"ready", and once the platform's era has moved, stops its search while the
runtime's rebuild for the new era waits for a bootstrap of another thread,
and is configured for DATA_DIR before that rebuild goes on: it prints what
the rebuild answered.
"""

import json
import os
import sys

url, data_dir, other_key, invite, mode = sys.argv[1:6]

from brindlecap.joinflow import configure, ensure_runtime_bootstrapped, login, register  # noqa: E402
from brindlecap.search_templates import search  # noqa: E402


def attempt(call):
    try:
        return ["ok", repr(call())]
    except BaseException as e:  # noqa: BLE001 - what the user is handed
        return [type(e).__name__, str(e)]


def nothing(ctx):
    return iter(())


said = {}
key_file = os.path.join(data_dir, "wallet.key")
if mode == "era_rebuild":
    import logging
    import threading

    import brindlecap._runtime
    import brindlecap.joinflow
    from search_kill_driver import candidate
    from wait_support import wait

    own = os.path.join(os.path.dirname(data_dir), "own")
    configure(server_url=url, data_dir=own)
    login(private_key=other_key, bootstrap_runtime=True)
    rebuilds, answered = [], threading.Event()

    class Rebuilds(logging.Handler):
        # What the era's rebuild of this process's runtime answered, as the
        # sync logs it once the era's data has moved.
        def emit(self, record):
            if record.getMessage().startswith("runtime not rebuilt for era"):
                rebuilds.append(record.getMessage())
                answered.set()

    logging.getLogger("brindlecap.sync").addHandler(Rebuilds())

    def passing(ctx):
        for index in range(2000, 2400):
            yield candidate(index)

    def own_era():
        with open(os.path.join(own, "manifest.json")) as f:
            return json.load(f)["era_number"]

    handle = search(passing)
    assert wait(lambda: handle.status().total_evaluated > 0), handle.status()
    era_before = own_era()
    # A bootstrap of another thread of this process holds the runtime lock
    # (this thread stands in for it): the era's rebuild, once the data has
    # moved, waits for it, past the stop and the configure() below.
    runtime_lock = brindlecap._runtime._runtime_lock
    runtime_lock.acquire()
    brindlecap.joinflow._ERA_REBUILD_LOCK_WAIT = 900.0
    print("ready", flush=True)
    assert wait(lambda: own_era() != era_before), "the era never moved here"
    handle.stop()
    # No search of this process runs now: the process may move.
    said["configure"] = attempt(lambda: configure(data_dir=data_dir))
    runtime_lock.release()
    said["answered"] = answered.wait(600)
    said["rebuilds"] = rebuilds
    said["own_key"] = os.path.isfile(own + "/wallet.key")
elif mode == "after_stop":
    configure(server_url=url, data_dir=data_dir)
    said["register_bootstrap"] = attempt(lambda: register(bootstrap_runtime=True).address)
    said["search"] = attempt(lambda: type(search(nothing)).__name__)
else:
    configure(server_url=url, data_dir=data_dir)
    own_key = open(key_file).read()
    refused = said["refused"] = {
        "login_other_key_bootstrap": attempt(
            lambda: login(private_key=other_key, bootstrap_runtime=True)),
        "login_other_key": attempt(lambda: login(private_key=other_key)),
        "login_own_key_bootstrap": attempt(
            lambda: login(private_key=own_key, bootstrap_runtime=True)),
        "register_bootstrap": attempt(lambda: register(bootstrap_runtime=True)),
        "configure_register_bootstrap": attempt(
            lambda: (configure(data_dir=data_dir + "/."), register(bootstrap_runtime=True))),
    }
    # A new wallet where the key file was taken away (a clean-up of keys).
    os.rename(key_file, key_file + ".away")
    try:
        refused["register_new_wallet"] = attempt(lambda: register(invite_code=invite))
        refused["login_key_where_none"] = attempt(lambda: login(private_key=other_key))
        said["key_made"] = os.path.lexists(key_file)
    finally:
        os.rename(key_file + ".away", key_file)
    # What leaves the folder's wallet, key and runtime as they are.
    said["allowed"] = {
        "register": attempt(lambda: register().address),
        "login_own_key": attempt(lambda: type(login(private_key=own_key)).__name__),
    }
    # Logged in as the folder's wallet, with no runtime yet: the calls that
    # would make one there.
    refused["ensure_runtime_bootstrapped"] = attempt(ensure_runtime_bootstrapped)
    refused["search"] = attempt(lambda: search(nothing))
said["pid"] = os.getpid()
print(json.dumps(said))
