#!/usr/bin/env python3
"""Generate the operator catalogue table compiled into ``brindlecap._opcodex``.

The catalogue is reviewed as markdown tables, one table per subfamily, each
row ``| `name` | arity | yes/no | parameters |`` and each parameter written as
``\\`name\\` type, default V, required true, min V, max V`` (semicolon
separated, ``none`` for no parameter). The line just above a table may state
``\\`engine_only\\` true`` or ``\\`filtration_source_subfamily\\` "rank"`` for the
rows of that table.

Usage:
    python devtools/opcodex/generate.py TABLE.md [TABLE.md ...]

writes cpp/modules/brindlecap/_opcodex/catalogue_table.inc. The output is
sorted by name and checked against the catalogue's known totals before it is
written, so a mistyped row fails here instead of in the package.
"""

from __future__ import annotations

import re
import sys
from collections import Counter
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
OUT = ROOT / "cpp/modules/brindlecap/_opcodex/catalogue_table.inc"

FAMILIES = {
    "collection": "rotation",
    "comparison": "rotation",
    "event": "rotation",
    "latitudinal": "rotation",
    "longitudinal": "rotation",
    "numerical": "rotation",
    "statistical": "reduction",
    "virtualization": "rotation",
    "weighting": "reduction",
}

ROW = re.compile(r"^\|\s*`([a-z0-9_]+)`\s*\|\s*(\d+)\s*\|\s*(yes|no)\s*\|\s*(.*?)\s*\|\s*$")
PARAM = re.compile(r"^`([A-Za-z_][A-Za-z0-9_]*)`\s+([a-z]+)(.*)$")
TIERS = "a list of a record with `percent` 1.0 and `weight` 1.0"


def parse_value(text: str):
    text = text.strip()
    if text == TIERS:
        return ("tiers", None)
    if text == "null":
        return ("null", None)
    if text in ("true", "false"):
        return ("bool", text == "true")
    if text.startswith('"') and text.endswith('"'):
        return ("str", text[1:-1])
    if re.fullmatch(r"-?\d+\.\d+", text):
        return ("float", float(text))
    if re.fullmatch(r"-?\d+", text):
        return ("int", int(text))
    raise ValueError(f"cannot read value {text!r}")


def parse_params(text: str):
    if text.strip() == "none":
        return []
    params = []
    for piece in text.split(";"):
        m = PARAM.match(piece.strip())
        if not m:
            raise ValueError(f"cannot read parameter {piece!r}")
        name, ptype, rest = m.groups()
        rec = {"name": name, "type": ptype}
        rest = rest.strip()
        if rest:
            if not rest.startswith(","):
                raise ValueError(f"cannot read parameter {piece!r}")
            rest = rest[1:].strip()
            if rest.startswith("default ") and TIERS in rest:
                rec["default"] = ("tiers", None)
                rest = ""
            for item in filter(None, (s.strip() for s in rest.split(","))):
                key, _, value = item.partition(" ")
                if key not in ("default", "required", "min", "max"):
                    raise ValueError(f"unknown key {key!r} in {piece!r}")
                rec[key] = parse_value(value)
        params.append(rec)
    return params


def read_rows(paths):
    rows = {}
    for path in paths:
        heading = ""
        for line in Path(path).read_text(encoding="utf-8").splitlines():
            m = ROW.match(line)
            if not m:
                if line.strip() and not line.startswith("|"):
                    heading = line
                continue
            name, arity, stateful, params = m.groups()
            family = name.split("_", 1)[0]
            if family not in FAMILIES or not re.fullmatch(r".+_[0-9a-f]{6}", name):
                continue
            if name in rows:
                raise ValueError(f"duplicate row {name}")
            subfamily = name[len(family) + 1 : -7]
            rows[name] = {
                "name": name,
                "family": family,
                "subfamily": subfamily,
                "function_type": FAMILIES[family],
                "arity": int(arity),
                "stateful": stateful == "yes",
                "engine_only": "`engine_only` true" in heading,
                "fss": subfamily if "`filtration_source_subfamily` \"rank\"" in heading else None,
                "params": parse_params(params),
            }
    return [rows[k] for k in sorted(rows)]


def check(entries):
    params = [p for e in entries for p in e["params"]]
    expect = {
        "entries": (len(entries), 447),
        "rotations": (sum(e["function_type"] == "rotation" for e in entries), 442),
        "stateful": (sum(e["stateful"] for e in entries), 157),
        "engine_only": (sum(e["engine_only"] for e in entries), 2),
        "rank keys": (sum(e["fss"] is not None for e in entries), 6),
        "no params": (sum(not e["params"] for e in entries), 186),
        "param records": (len(params), 410),
        "null defaults": (sum(p.get("default") == ("null", None) for p in params), 87),
    }
    bad = {k: v for k, v in expect.items() if v[0] != v[1]}
    if bad:
        raise SystemExit(f"catalogue totals differ: {bad}")
    arities = Counter(e["arity"] for e in entries)
    if arities != Counter({0: 5, 1: 277, 2: 150, 3: 14, 4: 1}):
        raise SystemExit(f"arity profile differs: {dict(arities)}")


def c_str(s: str) -> str:
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'


def c_val(v) -> str:
    if v is None:
        return "V{}"
    kind, x = v
    if kind == "null":
        return "V{K::Null}"
    if kind == "tiers":
        return "V{K::Tiers}"
    if kind == "bool":
        return f"V{{K::Bool, {1 if x else 0}}}"
    if kind == "int":
        return f"V{{K::Int, {x}LL}}"
    if kind == "float":
        return f"V{{K::Float, 0, {x!r}}}"
    if kind == "str":
        return f"V{{K::Str, 0, 0.0, {c_str(x)}}}"
    raise ValueError(kind)


def render(entries) -> str:
    out = [
        "// Generated by devtools/opcodex/generate.py; do not edit by hand.",
        "// Parameter records: name, type, default, required, min, max.",
        "static const Param kParams[] = {",
    ]
    offset = 0
    spans = []
    for e in entries:
        spans.append((offset, len(e["params"])))
        for p in e["params"]:
            req = p.get("required")
            out.append(
                f"    {{{c_str(p['name'])}, {c_str(p['type'])}, {c_val(p.get('default'))}, "
                f"{c_val(req)}, {c_val(p.get('min'))}, {c_val(p.get('max'))}}},"
            )
            offset += 1
    out.append("};")
    out.append("")
    out.append("// Entries in ascending name order: name, family, subfamily, function type,")
    out.append("// arity, stateful, engine-only, filtration source subfamily, params.")
    out.append("static const Entry kEntries[] = {")
    for e, (first, count) in zip(entries, spans):
        fss = c_str(e["fss"]) if e["fss"] else "nullptr"
        out.append(
            f"    {{{c_str(e['name'])}, {c_str(e['family'])}, {c_str(e['subfamily'])}, "
            f"{c_str(e['function_type'])}, {e['arity']}, {str(e['stateful']).lower()}, "
            f"{str(e['engine_only']).lower()}, {fss}, {first}, {count}}},"
        )
    out.append("};")
    return "\n".join(out) + "\n"


def main(argv):
    if not argv:
        print(__doc__, file=sys.stderr)
        return 2
    entries = read_rows(argv)
    check(entries)
    OUT.parent.mkdir(parents=True, exist_ok=True)
    OUT.write_text(render(entries), encoding="utf-8")
    print(f"wrote {len(entries)} entries to {OUT.relative_to(ROOT)}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
