"""The whole per-row call of an element-wise operator against the plain numpy a
user would write for the same row: the ufunc, then the universe blanking.

For each N, in one run on the same data (5% NaN, 1% infinities, 5% of the
universe out):
  - native: `op(x, context=ctx)` through RotationBase.__call__ (checks,
    conversion, masks, universe row, kernel without the GIL, blanking of the
    universe complement and non-finite values, the returned copy);
  - numpy: `r = ufunc(x, s); r[~universe_row] = nan` (a fresh result, as the
    call returns one).
The ratio native / numpy is printed; at N = 100 the absolute time is the
call's fixed cost.

Run:  .venv/bin/python benchmarks/bench_call_protocol.py [--repeat R]
"""

import argparse
import platform
import time

import numpy as np

from brindlecap.functions.rotations import _kernels_29, _kernels_32, _kernels_44

SIZES = (100, 1_000, 100_000, 1_000_000)


class Context:
    def __init__(self, universe_mask, current_day_index):
        self.universe_mask = universe_mask
        self.current_day_index = current_day_index


def best_per_call(fn, repeat, min_time=0.05):
    loops = 1
    while True:
        t0 = time.perf_counter()
        for _ in range(loops):
            fn()
        if time.perf_counter() - t0 >= min_time:
            break
        loops *= 2
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        for _ in range(loops):
            fn()
        best = min(best, (time.perf_counter() - t0) / loops)
    return best


def data(rng, n):
    x = rng.standard_normal(n)
    x[rng.random(n) < 0.05] = np.nan
    x[rng.random(n) < 0.01] = np.inf
    return x


def cases(rng, n):
    x, y = data(rng, n), data(rng, n)
    nan = np.nan

    def numpy_add_scalar(row):
        r = np.add(x, 0.5)
        r[~row] = nan
        return r

    def numpy_add(row):
        r = np.add(x, y)
        r[~row] = nan
        return r

    def numpy_less(row):
        r = np.less(x, 0.5).astype(np.float64)
        r[~row] = nan
        return r

    return [
        ("add 0.5", _kernels_29.numerical_scale_3108bd(scalar=0.5, N_alloc=n), (x,),
         numpy_add_scalar),
        ("add (two inputs)", _kernels_44.numerical_combine_c6128d(N_alloc=n), (x, y), numpy_add),
        ("less than 0.5", _kernels_32.comparison_relational_scalar_92fbe4(value=0.5, N_alloc=n),
         (x,), numpy_less),
    ]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=7)
    opts = ap.parse_args()
    rng = np.random.default_rng(7)
    print(f"# {platform.machine()} {platform.python_version()} numpy {np.__version__}")
    print("| operator | N | native call (us) | ufunc + blanking (us) | ratio |")
    print("|---|---:|---:|---:|---:|")
    for n in SIZES:
        universe = rng.random((4, n)) >= 0.05
        ctx = Context(universe, 2)
        row = universe[2]
        for name, op, args, numpy_fn in cases(rng, n):
            t_native = best_per_call(lambda: op(*args, context=ctx), opts.repeat)
            t_numpy = best_per_call(lambda: numpy_fn(row), opts.repeat)
            print(f"| {name} | {n:,} | {t_native * 1e6:.2f} | {t_numpy * 1e6:.2f} | "
                  f"{t_native / t_numpy:.2f} |")
    # The fixed cost: a short row of ordinary finite values, the whole
    # universe in.
    print()
    print("| operator (N = 100, finite inputs) | native call (us) | ufunc + blanking (us) | ratio |")
    print("|---|---:|---:|---:|")
    n = 100
    universe = np.ones((4, n), dtype=bool)
    ctx = Context(universe, 2)
    finite = np.random.default_rng(3)
    for name, op, args, numpy_fn in cases(finite, n):
        args = tuple(np.nan_to_num(a, nan=0.5, posinf=1.0) for a in args)
        t_native = best_per_call(lambda: op(*args, context=ctx), opts.repeat * 2)
        t_numpy = best_per_call(lambda: numpy_fn(universe[2]), opts.repeat * 2)
        print(f"| {name} | {t_native * 1e6:.2f} | {t_numpy * 1e6:.2f} | "
              f"{t_native / t_numpy:.2f} |")


if __name__ == "__main__":
    main()
