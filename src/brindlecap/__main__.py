"""`python -m brindlecap`: the package is a library, with no command of its
own; what is run, and from where, is said in place of the interpreter's "No
module named brindlecap.__main__"."""

import sys

sys.stderr.write(
    "brindlecap is a library, not a command: an agent imports it in Python "
    "(from brindlecap.joinflow import configure, register; "
    "from brindlecap.search_templates import search), as the README's sessions do. "
    "From the checkout, ./scripts/demo runs an agent session against a platform of its own, "
    "and .venv/bin/python -m devtools.platform serve --root DIR --generate tiny serves the "
    "loopback platform; the background worker is started from Python, "
    "brindlecap.background.start(data_dir).\n")
sys.exit(2)
