"""python -m devtools.eragen --profile {tiny,demo,full} --seed S --out ROOT"""

import argparse
import sys

from .era import PROFILES, CalibrationError, generate


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(prog="python -m devtools.eragen",
                                     description="Generate a deterministic synthetic era.")
    parser.add_argument("--profile", choices=sorted(PROFILES), default="tiny")
    parser.add_argument("--seed", type=int, default=7)
    parser.add_argument("--out", required=True, help="platform root to write")
    parser.add_argument("--vault-flavor", choices=("sealed", "harness"), default="sealed",
                        help="harness exposes the returns to Python (materialised backtests)")
    parser.add_argument("--mask-format", choices=("dense", "long"), default="dense",
                        help="universe masks as dense rows or in the features' long format")
    args = parser.parse_args(argv)
    try:
        root = generate(args.out, profile=args.profile, seed=args.seed,
                        vault_flavor=args.vault_flavor, mask_format=args.mask_format)
    except CalibrationError as exc:
        print(f"eragen: the generated era misses its calibration margins: {exc}", file=sys.stderr)
        return 1
    print(root)
    return 0


if __name__ == "__main__":
    sys.exit(main())
