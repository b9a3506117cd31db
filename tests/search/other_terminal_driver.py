"""A second terminal on a data directory that a search of another process
runs in: each call that would give the folder another wallet, another key
or another runtime, made as a user would make it, and the calls that leave
the folder as it is. Prints what each call answered, as JSON.

    python other_terminal_driver.py URL DATA_DIR OTHER_KEY INVITE MODE

MODE "under_search": every call, the search of the other process running;
"after_stop": the way out, once that search has stopped.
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


configure(server_url=url, data_dir=data_dir)
said = {}
key_file = os.path.join(data_dir, "wallet.key")
if mode == "after_stop":
    said["register_bootstrap"] = attempt(lambda: register(bootstrap_runtime=True).address)
    said["search"] = attempt(lambda: type(search(nothing)).__name__)
else:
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
