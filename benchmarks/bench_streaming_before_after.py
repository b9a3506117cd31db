"""One operator of each streaming family, row by row, on two installed builds.

Compares the per-row streaming call (`op(row, context=ctx)`, the returned row
stored into a (T, N) result) of two builds of the package, each installed in
its own virtual environment: BEFORE and AFTER are those environments' python
interpreters. The families and their representatives are those of
`bench_streaming.py`.

Two figures per operator:
  - instructions per row, counted by `valgrind --tool=callgrind` (independent
    of the machine's load): one process per build and operator builds its
    operator over N columns, window W, and drives it over `--warm` rows, then
    over `--rows` more rows twice, once with the operator's call and once
    without it (the same loop storing the input row). Callgrind dumps its
    count at each region's boundary (`--dump-before=getppid`, the worker
    calls `os.getppid()` there); the figure is (with call - without call) /
    rows. The cyclic collector is off while counting. A count moves by a
    few hundred instructions with the process's memory layout, so each is
    taken in `--layouts` layouts (an environment variable of a different
    length shifts the stack and what follows) and the median kept; the
    spread column shows how far the layouts were apart.
  - wall-clock microseconds per row, secondary: T rows from a fresh operator
    minus the same loop without the call, over interleaved rounds that
    alternate the two builds (a separate process per build and round, the
    order swapped every round); the median of the rounds. The load average
    is printed with it: on a shared machine these figures move with it.
Each worker also hashes the rows its operator returned; the last column says
whether the two builds returned the same bytes.

    nice -n 10 python benchmarks/bench_streaming_before_after.py BEFORE/.venv/bin/python AFTER/.venv/bin/python
        [--n 2000] [--window 60] [--warm W+20] [--rows 40] [--layouts 3] [--jobs 3]
        [--t 2000] [--rounds 9] [--only mean,min] [--no-callgrind] [--no-wall]

Interpreters must be the binaries themselves (a virtual environment's
bin/python), not wrapper scripts, since valgrind runs the path it is given.
"""

import argparse
import glob
import hashlib
import json
import os
import platform
import statistics
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

from _timing import RowContext

ROTATIONS = "brindlecap.functions.rotations"

# (family, operator as bench_streaming.py names it, module, factory, inputs,
# windowed). inputs: "one" (x), "two" (x, y), "groups" (x, group labels); the
# factory of a windowed operator takes (W, N), a cross-sectional one nothing.
FAMILIES = [
    ("accumulators", "mean", "_kernels_09", "longitudinal_accumulators_25c7fb", "one", True),
    ("EWMA", "EWMA mean (span W)", "_kernels_12", "longitudinal_ewma_67301c", "one", True),
    ("regression", "correlation", "_kernels_01", "longitudinal_regression_6bfc1a", "two", True),
    ("higher moments", "kurtosis", "_kernels_08", "longitudinal_higher_moments_f7ea35", "one", True),
    ("deques", "min", "_kernels_06", "longitudinal_deques_b8b74c", "one", True),
    ("sorted window", "median", "_kernels_10", "longitudinal_quantile_eb2103", "one", True),
    ("cross-sectional", "z-score", "_kernels_27", "latitudinal_normalize_092871", "one", False),
    ("group", "demean (100 groups)", "_kernels_26", "collection_normalize_7a2b44", "groups", False),
]
GROUPS = 100


# ---------------------------------------------------------------- worker side


def make_data(t, n, seed=11):
    import numpy as np

    rng = np.random.default_rng(seed)
    x = rng.standard_normal((t, n))
    y = 0.5 * x + rng.standard_normal((t, n))
    x[rng.random((t, n)) < 0.05] = np.nan
    y[rng.random((t, n)) < 0.05] = np.nan
    g = rng.integers(0, GROUPS, (t, n)).astype(np.float64)
    return x, y, g, RowContext(np.ones((t, n), dtype=bool))


def calls(entry, w, n, data):
    """A fresh operator's row call and the same row's no-call stand-in, each
    a function of the row index."""
    import importlib

    _, _, module, factory, inputs, windowed = entry
    make = getattr(importlib.import_module(f"{ROTATIONS}.{module}"), factory)
    op = make(w, n) if windowed else make()
    x, y, g, ctx = data
    if inputs == "one":
        return (lambda t: op(x[t], context=ctx)), (lambda t: x[t])
    other = y if inputs == "two" else g
    return (lambda t: op(x[t], other[t], context=ctx)), (lambda t: (x[t], other[t])[0])


def drive(call, ctx, out, start, stop):
    for t in range(start, stop):
        ctx.current_day_index = t
        out[t] = call(t)


def digest(a):
    return hashlib.sha256(a.tobytes()).hexdigest()[:16]


def worker_callgrind(o):
    """Regions between os.getppid() calls: [set-up and warm-up] [rows without
    the call] [rows with the call] [exit]."""
    import gc

    import numpy as np

    entry = next(e for e in FAMILIES if e[1] == o.family)
    total = o.warm + o.rows
    data = make_data(total, o.n)
    ctx = data[3]
    call, nocall = calls(entry, o.window, o.n, data)
    out, scratch = np.empty((total, o.n)), np.empty((total, o.n))
    drive(call, ctx, out, 0, o.warm)
    drive(nocall, ctx, scratch, 0, o.warm)
    gc.collect()
    gc.disable()
    os.getppid()
    drive(nocall, ctx, scratch, o.warm, total)
    os.getppid()
    drive(call, ctx, out, o.warm, total)
    os.getppid()
    gc.enable()
    print(json.dumps({"hash": digest(out[o.warm:])}))


def worker_wall(o):
    import gc

    import numpy as np

    data = make_data(o.t, o.n)
    ctx = data[3]
    out = np.empty((o.t, o.n))
    res = {}
    for entry in FAMILIES:
        if entry[1] not in o.family.split("|"):
            continue
        call, nocall = calls(entry, o.window, o.n, data)
        gc.collect()
        gc.disable()
        t0 = time.perf_counter()
        drive(nocall, ctx, out, 0, o.t)
        t1 = time.perf_counter()
        drive(call, ctx, out, 0, o.t)
        t2 = time.perf_counter()
        gc.enable()
        res[entry[1]] = {"us": ((t2 - t1) - (t1 - t0)) / o.t * 1e6, "hash": digest(out)}
    print(json.dumps(res))


# ---------------------------------------------------------------- driver side


def describe(py):
    """The interpreter's own account of itself and of the package it imports."""
    with open(py, "rb") as f:
        if f.read(2) == b"#!":
            sys.exit(f"{py} is a script; pass the interpreter binary (a venv's bin/python)")
    code = ("import json, sys, platform, numpy, brindlecap; print(json.dumps({"
            "'python': platform.python_version(), 'numpy': numpy.__version__, "
            "'package': brindlecap.__file__}))")
    return json.loads(subprocess.run([py, "-c", code], check=True, capture_output=True, text=True).stdout)


# the same string hashes in every worker, so that nothing in a count follows
# the per-process hash seed
WORKER_ENV = {**os.environ, "PYTHONHASHSEED": "0"}
# Counts still move by a few hundred instructions per call with where the
# process's stack and heap fall (alignment of copies, probe sequences), so
# each is taken in several layouts, shifted by an environment variable of
# these lengths, and the median kept
LAYOUT_PADS = [0, 24, 200, 72, 136, 8, 312]


def worker_cmd(py, o, *args):
    return [py, os.path.abspath(__file__), "--n", str(o.n), "--window", str(o.window), *args]


def count(py, family, o, layout):
    """Instructions per row of `family`'s call under `py` in memory layout
    number `layout`, the no-call loop's per row, and the rows' digest."""
    env = {**WORKER_ENV, "BENCH_LAYOUT_PAD": "x" * LAYOUT_PADS[layout]}
    with tempfile.TemporaryDirectory(prefix="cg-") as tmp:
        cmd = ["valgrind", "--tool=callgrind", "--dump-before=getppid", "--dump-instr=no", "--dump-line=no",
               f"--callgrind-out-file={tmp}/cg.out"]
        cmd += worker_cmd(py, o, "--worker", "callgrind", "--family", family,
                          "--warm", str(o.warm), "--rows", str(o.rows))
        run = subprocess.run(cmd, capture_output=True, text=True, env=env)
        if run.returncode != 0:
            sys.exit(f"callgrind run failed ({family}, {py}):\n{run.stderr[-3000:]}")
        parts = {}
        for path in glob.glob(f"{tmp}/cg.out*"):
            part = total = None
            with open(path) as f:
                for line in f:
                    if line.startswith("part:"):
                        part = int(line.split()[1])
                    elif line.startswith("totals:"):
                        total = int(line.split()[1])
            parts[part] = total
        if not {2, 3} <= parts.keys():
            sys.exit(f"callgrind wrote no region counts ({family}, {py}); parts {sorted(parts)}")
        per_row = (parts[3] - parts[2]) / o.rows
        return per_row, parts[2] / o.rows, json.loads(run.stdout.strip().splitlines()[-1])["hash"]


def wall(py, families, o):
    cmd = worker_cmd(py, o, "--worker", "wall", "--family", "|".join(families), "--t", str(o.t))
    return json.loads(subprocess.run(cmd, check=True, capture_output=True, text=True, env=WORKER_ENV).stdout)


def main(o):
    builds = {"before": o.before, "after": o.after}
    about = {k: describe(py) for k, py in builds.items()}
    only = [s.strip() for s in o.only.split(",") if s.strip()]
    families = [e for e in FAMILIES if not only or any(e[1].startswith(s) or e[0].startswith(s) for s in only)]
    names = [e[1] for e in families]
    load0 = os.getloadavg()
    began = time.time()
    for k in builds:
        print(f"# {k}: {builds[k]} (Python {about[k]['python']}, numpy {about[k]['numpy']}, "
              f"package {about[k]['package']})", file=sys.stderr)

    counts = {}
    if not o.no_callgrind:
        jobs = [(k, name, lay) for name in names for k in builds for lay in range(o.layouts)]
        with ThreadPoolExecutor(o.jobs) as pool:
            done = list(pool.map(lambda j: count(builds[j[0]], j[1], o, j[2]), jobs))
        for (k, name, _), r in zip(jobs, done):
            counts.setdefault((k, name), []).append(r)
        for (k, name), rs in counts.items():
            print(f"# counted {name} ({k}): {', '.join(f'{r[0]:,.0f}' for r in rs)} instructions per row",
                  file=sys.stderr)
    counted_at = time.time()

    times = {(k, name): [] for k in builds for name in names}
    hashes = {}
    loads = []
    if not o.no_wall:
        for r in range(o.rounds):
            order = ["before", "after"] if r % 2 == 0 else ["after", "before"]
            for k in order:
                loads.append(os.getloadavg()[0])
                for name, v in wall(builds[k], names, o).items():
                    times[(k, name)].append(v["us"])
                    hashes.setdefault((k, name), set()).add(v["hash"])
            print(f"# wall round {r + 1}/{o.rounds} done", file=sys.stderr)

    cpu = platform.processor() or platform.machine()
    print(f"# {cpu}, {os.cpu_count()} cores; Python {about['after']['python']}, numpy before "
          f"{about['before']['numpy']} / after {about['after']['numpy']}")
    if counts:
        print(f"# callgrind: N={o.n} W={o.window}, {o.warm} warm-up rows then {o.rows} rows counted, "
              f"5% NaN; median of {o.layouts} memory layouts (the spread: their range over the median, the wider "
              f"build's); load average {load0[0]:.1f} at start, {(counted_at - began) / 60:.1f} min")
    if loads:
        print(f"# wall clock: T={o.t} N={o.n} W={o.window}, median of {o.rounds} interleaved rounds; "
              f"load average {min(loads):.1f} to {max(loads):.1f} (1 min) during the rounds")
    print("| family | operator | instructions/row before | after | after / before | layout spread | "
          "wall us/row before | after | after / before | same values |")
    print("|---|---|---:|---:|---:|---:|---:|---:|---:|---|")
    for fam, name, *_ in families:
        cells = [fam, name]
        same = []
        if counts:
            b, a = counts[("before", name)], counts[("after", name)]
            mb, ma = (statistics.median(r[0] for r in rs) for rs in (b, a))
            spread = max((max(r[0] for r in rs) - min(r[0] for r in rs)) / m for rs, m in ((b, mb), (a, ma)))
            cells += [f"{mb:,.0f}", f"{ma:,.0f}", f"{ma / mb:.3f}", f"{spread * 100:.1f}%"]
            same.append(len({r[2] for r in b + a}) == 1)
        else:
            cells += ["-"] * 4
        if loads:
            b, a = statistics.median(times[("before", name)]), statistics.median(times[("after", name)])
            cells += [f"{b:.1f}", f"{a:.1f}", f"{a / b:.2f}"]
            hb, ha = hashes[("before", name)], hashes[("after", name)]
            same.append(len(hb) == 1 and hb == ha)
        else:
            cells += ["-"] * 3
        cells.append("yes" if same and all(same) else "NO")
        print("| " + " | ".join(cells) + " |")
    if counts:
        base = {k: statistics.median(r[1] for name in names for r in counts[(k, name)]) for k in builds}
        print(f"# the no-call loop subtracted (median over operators and layouts): {base['before']:,.0f} (before) and "
              f"{base['after']:,.0f} (after) instructions per row")


def parse():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("before", nargs="?", help="python of the build before")
    ap.add_argument("after", nargs="?", help="python of the build after")
    ap.add_argument("--n", type=int, default=2_000, help="columns (instruments)")
    ap.add_argument("--window", type=int, default=60)
    ap.add_argument("--warm", type=int, help="rows before counting (callgrind; default W + 20)")
    ap.add_argument("--rows", type=int, default=40, help="rows counted (callgrind)")
    ap.add_argument("--layouts", type=int, default=3, choices=range(1, len(LAYOUT_PADS) + 1),
                    metavar="K", help="memory layouts each count is taken in (callgrind)")
    ap.add_argument("--jobs", type=int, default=3, help="callgrind processes at once")
    ap.add_argument("--t", type=int, default=2_000, help="rows per wall-clock round")
    ap.add_argument("--rounds", type=int, default=9, help="wall-clock rounds")
    ap.add_argument("--only", default="", help="comma-separated operator or family name prefixes")
    ap.add_argument("--no-callgrind", action="store_true")
    ap.add_argument("--no-wall", action="store_true")
    ap.add_argument("--worker", choices=["callgrind", "wall"], help=argparse.SUPPRESS)
    ap.add_argument("--family", help=argparse.SUPPRESS)
    o = ap.parse_args()
    if not o.worker and not (o.before and o.after):
        ap.error("the two interpreters, before and after, are required")
    if o.warm is None:
        o.warm = o.window + 20
    return o


if __name__ == "__main__":
    OPTS = parse()
    if OPTS.worker == "callgrind":
        worker_callgrind(OPTS)
    elif OPTS.worker == "wall":
        worker_wall(OPTS)
    else:
        main(OPTS)
