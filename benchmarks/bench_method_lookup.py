"""Reading `compute` and calling `super().compute` on operator instances.

A factory-made operator (its class made by `_make_numerical_unary_rotation`,
whose `compute` is a function object with bound defaults) against a plain one
of the same module (the signed power, whose `compute` is a native method), on
the same buffers:
  - `op.compute`: the attribute read alone (a bound method is made);
  - `super().compute(...)`: a Python subclass whose compute defers to the
    operator's own, called with prepared buffers of N elements (N = 1 by
    default, so that the call's own cost is what is compared).

Run:  .venv/bin/python benchmarks/bench_method_lookup.py [--repeat R] [--number K]
"""

import argparse
import timeit

import numpy as np

from brindlecap.functions.rotations import _kernels_34


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=7)
    ap.add_argument("--number", type=int, default=20_000)
    ap.add_argument("--n", type=int, default=1)
    args = ap.parse_args()
    n = args.n

    factory_cls = _kernels_34.numerical_transcendental_b54657
    plain_cls = _kernels_34.numerical_transcendental_f78429

    class FactorySub(factory_cls):
        def compute(self, *a):
            return super().compute(*a)

    class PlainSub(plain_cls):
        def compute(self, *a):
            return super().compute(*a)

    x = np.linspace(0.1, 1.0, n)
    masks = [np.zeros(n, np.uint8)]
    combined = np.zeros(n, np.uint8)
    out = np.empty(n)
    ops = {"factory-made": (factory_cls(N_alloc=n), FactorySub(N_alloc=n)),
           "plain": (plain_cls(N_alloc=n), PlainSub(N_alloc=n))}

    def best(stmt):
        return min(timeit.repeat(stmt, repeat=args.repeat, number=args.number)) / args.number

    results = {}
    for name, (op, sub) in ops.items():
        read = best(lambda: op.compute)
        call = best(lambda: sub.compute([x], masks, combined, out, n))
        results[name] = (read, call)
    print(f"best of {args.repeat} x {args.number} calls, N = {n}")
    print(f"{'operator':14s} {'read .compute us':>18s} {'super().compute us':>20s}")
    for name, (read, call) in results.items():
        print(f"{name:14s} {read * 1e6:18.3f} {call * 1e6:20.3f}")
    fr, fc = results["factory-made"]
    pr, pc = results["plain"]
    print(f"ratio factory-made / plain: read {fr / pr:.2f}x, super().compute {fc / pc:.2f}x")


if __name__ == "__main__":
    main()
