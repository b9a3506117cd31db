"""Per-row cost of element-wise operators.

Compares, on this machine and in one run:
  - the call of a native element-wise operator through RotationBase.__call__
    (arity checks, conversion, masks, universe row, the kernel without the
    GIL, blanking, the returned copy) against the same call protocol written
    as whole-array numpy operations in Python, with the operator's own rule
    as numpy expressions;
  - the bare kernel (the module's kernel function, or compute where the
    operator has no separate kernel, on prepared buffers) against the nearest
    numpy ufunc writing into a preallocated output.

Run:  .venv/bin/python benchmarks/bench_elementwise_call.py [--repeat R]
"""

import argparse
import platform
import time

import numpy as np

from brindlecap.functions.rotations import _kernels_23, _kernels_32, _kernels_34, _kernels_44

SIZES = (100, 1_000, 10_000)
KERNEL_SIZES = (1_000, 10_000, 100_000, 1_000_000)


class Context:
    def __init__(self, universe_mask, current_day_index):
        self.universe_mask = universe_mask
        self.current_day_index = current_day_index


class NumpyProtocol:
    """The call protocol as whole-array numpy operations in Python."""

    def __init__(self, name, arity, rule, n_alloc):
        self._name = name
        self.arity = arity
        self.rule = rule
        self._n_alloc = n_alloc
        self._output_buf = np.empty(n_alloc, dtype=np.float64)
        self._combined_nan_buf = np.zeros(n_alloc, dtype=np.uint8)

    def __call__(self, *args, context=None):
        name, arity = self._name, self.arity
        if len(args) != arity:
            raise ValueError(f"Rotation '{name}' expects {arity} data args, got {len(args)}")
        N = int(self._n_alloc)
        buf = self._output_buf
        if buf is None or buf.ndim != 1 or buf.shape[0] != N or buf.dtype != np.float64:
            self._output_buf = buf = np.empty(N, dtype=np.float64)
        for arg in args:
            if arg.ndim != 1 or arg.shape[0] != N:
                raise ValueError(f"Rotation '{name}' expects input shape ({N},), got {arg.shape}")
        converted = []
        for arg in args:
            needs_convert = arg.dtype != np.float64 or not arg.flags["C_CONTIGUOUS"]
            arr = np.ascontiguousarray(arg, dtype=np.float64) if needs_convert else arg
            if not arr.flags.writeable:
                arr = arr.copy()
                needs_convert = True
            inf_mask = np.isinf(arr)
            if inf_mask.any():
                if not needs_convert:
                    arr = arr.copy()
                arr[inf_mask] = np.nan
            converted.append(arr)
        if context is None or context.universe_mask is None:
            raise ValueError(f"Rotation '{name}' requires context with universe_mask, got None")
        umask = context.universe_mask
        if umask.ndim != 2 or umask.shape[1] < N:
            raise ValueError("universe_mask shape")
        day = context.current_day_index
        if day < 0 or day >= umask.shape[0]:
            raise IndexError("current_day_index")
        row = umask[day]
        combined = self._combined_nan_buf
        combined[:N] = 1 - row[:N]
        nan_masks = [np.isnan(a).astype(np.uint8) for a in converted]
        rc = self.rule(converted, nan_masks, buf)
        if rc != 0:
            buf[:] = np.nan
        buf[combined != 0] = np.nan
        buf[~np.isfinite(buf)] = np.nan
        return buf.copy()


def clip_rule(lo, hi):
    def rule(args, masks, out):
        np.clip(args[0], lo, hi, out=out)
        out[masks[0] != 0] = np.nan
        return 0
    return rule


def add_rule(args, masks, out):
    np.add(args[0], args[1], out=out)
    out[(masks[0] | masks[1]) != 0] = np.nan
    return 0


def exp_rule(args, masks, out):
    np.exp(args[0], out=out)
    out[masks[0] != 0] = np.nan
    return 0


def less_rule(v):
    def rule(args, masks, out):
        out[:] = np.less(args[0], v)
        out[np.isnan(args[0])] = np.nan
        return 0
    return rule


def clip_kernel(xs, masks, out, n):
    return _kernels_23._compute_inner_1(xs, masks, out, 0, n, -1.0, 1.0, 0.0, 0.0, 0.0, 0.0)


def add_kernel(xs, masks, out, n):
    return _kernels_44._compute_inner_2(xs, masks, out, 0, n)


def exp_kernel(xs, masks, out, n):
    return _kernels_34._compute_inner_1(xs, masks, out, 0, n)


LESS = _kernels_32.comparison_relational_scalar_92fbe4(0.5)


def less_kernel(xs, masks, out, n):
    return LESS.compute(xs, masks, None, out, n)


CASES = [
    # label, native operator, numpy rule, arity, bare kernel, nearest ufunc
    ("clip [-1, 1]", lambda: _kernels_23.numerical_clip_709305(), clip_rule(-1.0, 1.0), 1,
     clip_kernel, lambda x, y, o: np.clip(x, -1.0, 1.0, out=o)),
    ("add (two inputs)", lambda: _kernels_44.numerical_combine_c6128d(), add_rule, 2,
     add_kernel, lambda x, y, o: np.add(x, y, out=o)),
    ("less than 0.5", lambda: _kernels_32.comparison_relational_scalar_92fbe4(0.5),
     less_rule(0.5), 1, less_kernel, lambda x, y, o: np.less(x, 0.5, out=o)),
    ("exp", lambda: _kernels_34.numerical_transcendental_b54657(), exp_rule, 1, exp_kernel,
     lambda x, y, o: np.exp(x, out=o)),
]


def best_per_call(fn, calls, repeat):
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        for _ in range(calls):
            fn()
        best = min(best, (time.perf_counter() - t0) / calls)
    return best


def data(rng, n, arity):
    xs = []
    for _ in range(arity):
        x = rng.normal(0.0, 1.0, n)
        x[rng.random(n) < 0.05] = np.nan
        xs.append(x)
    return xs


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=7)
    opts = parser.parse_args()
    rng = np.random.default_rng(7)

    print(f"# {platform.processor() or platform.machine()}, Python {platform.python_version()}, "
          f"numpy {np.__version__}; best of {opts.repeat}")
    print()
    print("## Call through __call__ vs the numpy protocol (microseconds per call)")
    print()
    print("| operator | N | native call | numpy protocol | ratio |")
    print("|---|---:|---:|---:|---:|")
    for label, make, rule, arity, _, _ in CASES:
        for n in SIZES:
            xs = data(rng, n, arity)
            ctx = Context(rng.random((4, n)) > 0.05, 2)
            op = make()
            ref = NumpyProtocol(op._name, arity, rule, n)
            a = op(*xs, context=ctx)
            b = ref(*xs, context=ctx)
            if label != "exp":  # numpy's exp may differ from the C library in the last place
                assert np.array_equal(a, b, equal_nan=True), label
            calls = max(20, 200_000 // n)
            t_native = best_per_call(lambda: op(*xs, context=ctx), calls, opts.repeat)
            t_numpy = best_per_call(lambda: ref(*xs, context=ctx), calls, opts.repeat)
            print(f"| {label} | {n:,} | {t_native * 1e6:.2f} | {t_numpy * 1e6:.2f} | "
                  f"{t_native / t_numpy:.2f} |")
    print()
    print("## Bare kernel vs the nearest numpy ufunc (nanoseconds per element)")
    print()
    print("| operator | N | kernel (compute) | ufunc | ratio |")
    print("|---|---:|---:|---:|---:|")
    for label, _, _, arity, kernel, ufunc in CASES:
        for n in KERNEL_SIZES:
            xs = data(rng, n, arity)
            masks = [np.isnan(x).astype(np.uint8) for x in xs]
            out = np.empty(n)
            out2 = np.empty(n)
            y = xs[1] if arity > 1 else None
            calls = max(5, 2_000_000 // n)
            t_kernel = best_per_call(lambda: kernel(xs, masks, out, n), calls, opts.repeat)
            t_ufunc = best_per_call(lambda: ufunc(xs[0], y, out2), calls, opts.repeat)
            print(f"| {label} | {n:,} | {t_kernel / n * 1e9:.2f} | {t_ufunc / n * 1e9:.2f} | "
                  f"{t_kernel / t_ufunc:.2f} |")


if __name__ == "__main__":
    main()
