"""python -m devtools.platform serve --root ROOT [--port 0] [--invite CODE ...]

Prints one JSON line {"url", "admin_token", "pid"} and serves until
interrupted. With --generate PROFILE, a missing root is generated first.
A mistake (an option, a root that cannot be served, a port that cannot be
listened on) is refused in one line on stderr with exit status 2.
"""

import argparse
import json
import os
import signal
import sys
import textwrap
from pathlib import Path

from brindlecap.auth import _normalize_invite_code

from devtools.eragen import era as eragen
from devtools.eragen.cli import INTERRUPTED, OneLineParser, interrupts, positive_seconds, seed_value

from .server import DEFAULT_INVITE_CODE, DEFAULT_TOKEN_TTL, PlatformServer

PROG = "python -m devtools.platform"


class _WholeWords(argparse.HelpFormatter):
    """Help lines wrapped at spaces only: an invite code such as
    BRINDLE-DEMO-INVITE stays whole, to be copied as it stands."""

    def _split_lines(self, text, width):
        return textwrap.wrap(self._whitespace_matcher.sub(" ", text).strip(), width,
                             break_on_hyphens=False)


class Refused(Exception):
    """A mistake the command names in one line."""


def port_number(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"must be a port number from 0 to 65535, got {text!r}") from None
    if not 0 <= value <= 65535:
        raise argparse.ArgumentTypeError(f"must be a port number from 0 to 65535, got {value}")
    return value


def invite_code(text: str) -> str:
    # The platform accepts a code as agents send it (trimmed, upper case); one
    # it could never accept would leave it refusing every registration.
    if _normalize_invite_code(text) is None:
        raise argparse.ArgumentTypeError(
            f"must be 1 to 128 letters, digits, '-' or '_', got {text!r}")
    return text


def _reason(exc: BaseException) -> str:
    if isinstance(exc, OSError):
        where = f"{exc.filename}: " if exc.filename else ""
        return where + (exc.strerror or str(exc))
    if isinstance(exc, KeyError):
        return f"no {exc.args[0]!r} entry"
    return str(exc)


def _generated(root: Path, profile: str, seed: int) -> None:
    from devtools.eragen import generate

    try:
        generate(root, profile=profile, seed=seed)
    except OSError as exc:
        raise Refused(f"cannot generate the era in {root}: {_reason(exc)}") from None


def _server(args) -> PlatformServer:
    root = Path(args.root)
    if root.exists() and not root.is_dir():
        raise Refused(f"--root {root} is a file, not a directory")
    # An agent's data directory (its wallet, its store) is no place for a
    # platform's files: refused before anything is written there.
    signs = [name for name in (".brindlecap-data-dir", "wallet.key", "tracking.db")
             if (root / name).exists()]
    if signs and not (root / "platform.json").exists():
        raise Refused(f"--root {root} is an agent's data directory (it holds {', '.join(signs)}), "
                      "not a platform root: give the platform a folder of its own, as --root "
                      "~/brindlecap-era --generate tiny; nothing was written there")
    if not (root / "platform.json").exists():
        if args.generate is None:
            raise Refused(f"{root} holds no platform root (use --generate PROFILE)")
        _generated(root, args.generate, args.seed)
    try:
        return PlatformServer(root, port=args.port, invite_codes=args.invite,
                              token_ttl=args.token_ttl)
    except OSError as exc:
        # The root's files name themselves; the listening socket does not.
        if exc.filename is None:
            raise Refused(f"cannot listen on 127.0.0.1:{args.port}: {_reason(exc)}") from None
        raise Refused(f"{root} holds no usable platform root: {_reason(exc)}") from None
    except (ValueError, KeyError, TypeError) as exc:
        raise Refused(f"{root} holds no usable platform root: {_reason(exc)}") from None


def main(argv=None) -> int:
    parser = OneLineParser(prog=PROG)
    commands = parser.add_subparsers(dest="command", required=True)
    serve = commands.add_parser("serve", help="serve a platform root on 127.0.0.1",
                                formatter_class=_WholeWords)
    serve.add_argument("--root", required=True, help="platform root written by devtools.eragen")
    serve.add_argument("--port", type=port_number, default=0, help="0 picks a free port")
    serve.add_argument("--invite", type=invite_code, action="append", default=None,
                       help=f"an accepted invite code (repeatable; default {DEFAULT_INVITE_CODE})")
    serve.add_argument("--token-ttl", type=positive_seconds, default=DEFAULT_TOKEN_TTL,
                       help=f"seconds a login token stays valid (default {DEFAULT_TOKEN_TTL:g})")
    serve.add_argument("--generate", metavar="PROFILE", choices=sorted(eragen.PROFILES), default=None,
                       help="generate the root with this eragen profile when it does not exist "
                            f"({', '.join(sorted(eragen.PROFILES))})")
    serve.add_argument("--seed", type=seed_value, default=7,
                       help="the era generator's seed for --generate (default 7)")
    args = parser.parse_args(argv)

    with interrupts() as interrupted:
        try:
            server = _server(args)
        except Refused as exc:
            print(f"platform: {exc}", file=sys.stderr)
            return 2
        except BaseException:
            if not interrupted():
                raise
    if interrupted():
        # platform.json, which marks a root complete, is written last: an
        # interrupted generation leaves a root that --generate makes again.
        print(INTERRUPTED, file=sys.stderr)
        return 130
    # From here Ctrl-C ends the serving, its line printed or not: one that
    # lands before serve_forever() is the same Ctrl-C.
    try:
        signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
        print(json.dumps({"url": server.url, "admin_token": server.admin_token,
                          "pid": os.getpid()}), flush=True)
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server._httpd.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
