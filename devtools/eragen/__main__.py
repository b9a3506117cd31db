"""python -m devtools.eragen --profile {tiny,demo,full} --seed S --out ROOT"""

import sys
from pathlib import Path

from .era import PROFILES, CalibrationError, generate
from .cli import OneLineParser, interrupts, seed_value


def main(argv=None) -> int:
    # A mistake in the command gets one line and exit status 2, as the demo's
    # and the loopback platform's do; the usage is one --help away.
    parser = OneLineParser(prog="python -m devtools.eragen",
                           description="Generate a deterministic synthetic era.")
    parser.add_argument("--profile", choices=sorted(PROFILES), default="tiny")
    parser.add_argument("--seed", type=seed_value, default=7)
    parser.add_argument("--out", required=True, type=Path, help="platform root to write")
    parser.add_argument("--vault-flavor", choices=("sealed", "harness"), default="sealed",
                        help="harness exposes the returns to Python (materialised backtests)")
    parser.add_argument("--mask-format", choices=("dense", "long"), default="dense",
                        help="universe masks as dense rows or in the features' long format")
    args = parser.parse_args(argv)
    if args.out.exists() and not args.out.is_dir():
        print(f"eragen: --out {args.out} is a file, not a directory", file=sys.stderr)
        return 2
    with interrupts() as interrupted:
        try:
            root = generate(args.out, profile=args.profile, seed=args.seed,
                            vault_flavor=args.vault_flavor, mask_format=args.mask_format)
        except BaseException as exc:
            if not interrupted():
                if isinstance(exc, CalibrationError):
                    print(f"eragen: the generated era misses its calibration margins: {exc}",
                          file=sys.stderr)
                    return 1
                if isinstance(exc, OSError):
                    where = exc.filename or args.out
                    print(f"eragen: cannot write the era to {args.out}: {where}: "
                          f"{exc.strerror or exc}", file=sys.stderr)
                    # A place that cannot hold the era (under a file, not
                    # writable) is a mistake in the command; anything else
                    # (a full disk, say) a failure of the run.
                    return 2 if isinstance(exc, (NotADirectoryError, PermissionError)) else 1
                raise
    if interrupted():
        # Every file is written whole, and platform.json, which marks an era
        # complete, is removed first and written last.
        print("eragen: interrupted", file=sys.stderr)
        return 130
    print(root)
    return 0

if __name__ == "__main__":
    sys.exit(main())
