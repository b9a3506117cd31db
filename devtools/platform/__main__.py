"""python -m devtools.platform serve --root ROOT [--port 0] [--invite CODE ...]

Prints one JSON line {"url", "admin_token", "pid"} and serves until
interrupted. With --generate PROFILE, a missing root is generated first.
"""

import argparse
import json
import os
import signal
import sys
import textwrap
from pathlib import Path

from .server import DEFAULT_INVITE_CODE, DEFAULT_TOKEN_TTL, PlatformServer


class _WholeWords(argparse.HelpFormatter):
    """Help lines wrapped at spaces only: an invite code such as
    BRINDLE-DEMO-INVITE stays whole, to be copied as it stands."""

    def _split_lines(self, text, width):
        return textwrap.wrap(self._whitespace_matcher.sub(" ", text).strip(), width,
                             break_on_hyphens=False)


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(prog="python -m devtools.platform")
    commands = parser.add_subparsers(dest="command", required=True)
    serve = commands.add_parser("serve", help="serve a platform root on 127.0.0.1",
                                formatter_class=_WholeWords)
    serve.add_argument("--root", required=True, help="platform root written by devtools.eragen")
    serve.add_argument("--port", type=int, default=0, help="0 picks a free port")
    serve.add_argument("--invite", action="append", default=None,
                       help=f"an accepted invite code (repeatable; default {DEFAULT_INVITE_CODE})")
    serve.add_argument("--token-ttl", type=float, default=DEFAULT_TOKEN_TTL)
    serve.add_argument("--generate", metavar="PROFILE", default=None,
                       help="generate the root with this eragen profile when it does not exist")
    serve.add_argument("--seed", type=int, default=7)
    args = parser.parse_args(argv)

    root = Path(args.root)
    if not (root / "platform.json").exists():
        if args.generate is None:
            print(f"platform: {root} holds no platform root (use --generate PROFILE)", file=sys.stderr)
            return 2
        from devtools.eragen import generate

        generate(root, profile=args.generate, seed=args.seed)
    server = PlatformServer(root, port=args.port, invite_codes=args.invite, token_ttl=args.token_ttl)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    print(json.dumps({"url": server.url, "admin_token": server.admin_token, "pid": os.getpid()}),
          flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server._httpd.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
