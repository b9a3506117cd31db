"""The command line of the package: the background worker's entry.

The worker is spawned as ``python -c "...; from brindlecap.cli import main;
raise SystemExit(main(sys.argv[1:]))" _worker --data-dir DIR ...`` and its
exit status is what ``worker_main`` returns.
"""

from __future__ import annotations

import argparse
import sys

__all__ = ["main"]


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="brindlecap")
    commands = parser.add_subparsers(dest="command", required=True)
    worker = commands.add_parser("_worker", help="run the background search worker (spawned by the library)")
    worker.add_argument("--data-dir", required=True)
    worker.add_argument("--algorithm")
    worker.add_argument("--n-jobs", type=int)
    worker.add_argument("--server-url")
    worker.add_argument("--settings-path")
    return parser


def main(argv=None) -> int:
    args = _parser().parse_args(sys.argv[1:] if argv is None else list(argv))
    if args.command == "_worker":
        from brindlecap.background import worker_main

        options = {
            "data_dir": args.data_dir,
            "n_jobs": args.n_jobs,
            "server_url": args.server_url,
            "settings_path": args.settings_path,
        }
        # Without --algorithm the worker's own default applies.
        if args.algorithm is not None:
            options["algorithm"] = args.algorithm
        result = worker_main(**options)
        return 0 if result is None else int(result)
    return 2


if __name__ == "__main__":
    raise SystemExit(main())
