"""Whole-matrix references of the group operators.

Independent recomputations in plain Python over numpy rows: each row is split
into its groups (equal float64 ids, NaN ids in none) and each statistic is
computed from its definition, with sums taken in position order. They share no
code with the operators' kernels and serve to check them.
"""

import math

import numpy as np

_NAN = float("nan")


def _isnan(v):
    return v != v


def _lsum(values):
    s = 0.0
    for v in values:
        s += v
    return s


def _median(values):
    s = sorted(values)
    m = len(s)
    return s[m // 2] if m % 2 else (s[m // 2 - 1] + s[m // 2]) * 0.5


def _groups(ids, exclude_negative=False):
    """Member positions (ascending) of each group of one row of ids."""
    out = {}
    for i, g in enumerate(ids):
        if _isnan(g) or (exclude_negative and g < 0):
            continue
        out.setdefault(g + 0.0, []).append(i)
    return list(out.values())


def _present_groups(x, ids, exclude_negative=False):
    """(members, present values in member order) of each group with a value."""
    for mem in _groups(ids, exclude_negative):
        vals = [x[j] for j in mem if not _isnan(x[j])]
        if vals:
            yield mem, vals


def _give(out, x, mem, v):
    """The group value to every member whose input is present."""
    for j in mem:
        if not _isnan(x[j]):
            out[j] = v


def _ranks(pairs):
    """Average rank / count of (value, position) pairs, keyed by position."""
    pairs = sorted(pairs)
    k = len(pairs)
    out = {}
    l = 0
    while l < k:
        e = l + 1
        while e < k and pairs[e][0] == pairs[l][0]:
            e += 1
        r = ((l + 1) + e) * 0.5 / k
        for u in range(l, e):
            out[pairs[u][1]] = r
        l = e
    return out


def _as26223(p):
    if p == 0.5:
        return 0.0
    q = p if p < 0.5 else 1.0 - p
    t = math.sqrt(-2.0 * math.log(q))
    z = t - (2.515517 + 0.802853 * t + 0.010328 * t * t) / (
        1.0 + 1.432788 * t + 0.189269 * t * t + 0.001308 * t * t * t)
    return -z if p < 0.5 else z


def _fill(kind, x, ids, op):
    out = [_NAN] * len(x)
    exclude = kind in ("resize", "by_side", "long_short", "median")
    for mem, vals in _present_groups(x, ids, exclude):
        if kind in ("mean", "median"):
            fillv = _lsum(vals) / len(vals) if kind == "mean" else _median(vals)
            for j in mem:
                out[j] = fillv if _isnan(x[j]) else x[j]
            continue
        G = _lsum([abs(v) for v in vals])
        P = _lsum([v for v in vals if v > 0])
        Q = _lsum([abs(v) for v in vals if v < 0])
        for j in mem:
            v = x[j]
            if _isnan(v):
                continue
            if kind == "resize":
                out[j] = _NAN if G == 0 else v / G * op._scaledsize
            elif kind == "by_side":
                h = op._scaledsize * 0.5
                out[j] = ((v / P * h if P else _NAN) if v > 0 else
                          (v / Q * h if Q else _NAN) if v < 0 else (0.0 if P and Q else _NAN))
            elif kind == "long_short":
                out[j] = ((v / P * op._scaledsize_long if P else _NAN) if v > 0 else
                          (-(abs(v) / Q) * op._scaledsize_short if Q else _NAN) if v < 0 else
                          (0.0 if P and Q else _NAN))
            elif kind == "long_only":
                out[j] = v / P if v > 0 and P else 0.0
            else:
                out[j] = -(abs(v) / Q) if v < 0 and Q else 0.0
    return out


def _norm(which, x, ids, op):
    out = [_NAN] * len(x)
    for mem in _groups(ids):
        valid = [j for j in mem if not _isnan(x[j])]
        vals = [x[j] for j in valid]
        k = len(vals)
        if k == 0:
            continue
        if which == "demean":
            mean = _lsum(vals) / k
            for j in valid:
                out[j] = x[j] - mean
            continue
        if which in ("zscore", "minmax", "bounded") and k < 2:
            continue
        if which == "zscore":
            mean = _lsum(vals) / k
            sd = math.sqrt(_lsum([(v - mean) * (v - mean) for v in vals]) / (k - 1))
            for j in valid:
                out[j] = 0.0 if sd == 0 else (x[j] - mean) / sd
        elif which in ("minmax", "bounded"):
            lo, hi = min(vals), max(vals)
            rng = hi - lo
            for j in valid:
                if rng == 0:
                    out[j] = 0.0
                    continue
                d = x[j] - lo
                r = (d + d) / rng - 1
                if which == "bounded":
                    r = -1.0 if r < -1 else 1.0 if r > 1 else r
                out[j] = r
        else:  # cdf
            j_ = k
            if j_ < 2:
                continue
            pairs = sorted((x[j], j) for j in valid)
            l = 0
            while l < j_:
                e = l + 1
                while e < j_ and pairs[e][0] == pairs[l][0]:
                    e += 1
                p = (((e - 1) + l) * 0.5 * (j_ - 2) + (j_ - 1)) / float(j_ * (j_ - 1))
                if op._which == 0:
                    v = op._sigma * _as26223(p)
                elif op._which == 1:
                    v = p
                else:
                    v = math.tan((p - 0.5) * math.pi)
                for u in range(l, e):
                    out[pairs[u][1]] = v
                l = e
    return out


def _rank(which, rows, ids):
    x = rows[0]
    out = [_NAN] * len(x)
    for mem in _groups(ids, exclude_negative=True):
        if which == "rank":
            r = _ranks([(x[j], j) for j in mem if not _isnan(x[j])])
            for j, v in r.items():
                out[j] = v
        elif which == "posneg":
            r = _ranks([(x[j], j) for j in mem if not _isnan(x[j]) and x[j] > 0])
            for j, v in r.items():
                out[j] = v
            r = _ranks([(abs(x[j]), j) for j in mem if not _isnan(x[j]) and not x[j] > 0])
            for j, v in r.items():
                out[j] = v * -1.0
        else:
            y = rows[1]
            rx = _ranks([(x[j], j) for j in mem if not _isnan(x[j])])
            ry = _ranks([(y[j], j) for j in mem if not _isnan(y[j])])
            for j in mem:
                if j in rx and j in ry:
                    out[j] = math.sqrt(rx[j] * ry[j]) - (rx[j] + ry[j]) * 0.5
    return out


def _ratio(which, x, ids):
    out = [_NAN] * len(x)
    for mem in _groups(ids):
        valid = [j for j in mem if not _isnan(x[j])]
        vals = [x[j] for j in valid]
        m = len(vals)
        if m == 0:
            continue
        total = _lsum(vals)
        mean = total / m
        mn, mx = min(vals), max(vals)
        pos = [v for v in vals if v > 0]
        neg = [v for v in vals if v < 0]
        med = _median(vals)
        per = {0: mean, 1: total, 2: mn, 3: mx, 4: med}
        if which in per or which == 5:
            if which == 5:
                if m < 2:
                    continue
                d = math.sqrt(_lsum([(v - mean) ** 2 for v in vals]) / (m - 1))
            else:
                d = per[which]
            for j in valid:
                out[j] = _NAN if d == 0 else x[j] / d
            continue
        num_den = {6: (mean, mx), 7: (mn, mx), 8: (mn, mean), 9: (mean, med), 10: (med, mx),
                   11: (mn, med), 12: (_lsum(pos), abs(_lsum(neg)))}
        if which in num_den:
            a, b = num_den[which]
            r = _NAN if b == 0 else a / b
        elif which == 13:
            if not neg or _lsum(neg) / len(neg) == 0:
                r = _NAN
            else:
                pm = _lsum(pos) / len(pos) if pos else 0.0
                r = pm / abs(_lsum(neg) / len(neg))
        else:
            r = _NAN
        for j in valid:
            out[j] = r
    return out


def _quantile(which, x, ids, q):
    out = [_NAN] * len(x)
    for mem, vals in _present_groups(x, ids):
        vals.sort()
        n = len(vals)
        if which == 0:
            c = _median(vals)
        else:
            d = (n - 1) * q
            if which == 1:
                lo = min(max(math.floor(d), 0), n - 1)
                f = d - lo if 0 < d < n - 1 else 0.0
                hi = min(lo + 1, n - 1)
                c = (1 - f) * vals[lo] + f * vals[hi]
            else:
                m = math.floor(d)
                f = d - m
                if f > 0.5 or (f == 0.5 and m % 2 == 1):
                    m += 1
                c = vals[0] if m < 0 else vals[min(m, n - 1)]
        _give(out, x, mem, c)
    return out


def _spread(which, x, ids):
    out = [_NAN] * len(x)
    for mem, vals in _present_groups(x, ids):
        n = len(vals)
        mn, mx, s = min(vals), max(vals), _lsum(vals)
        mean = s / n
        med = _median(vals)
        rng = mx - mn
        c = {3: rng, 4: mx - mean, 5: mean - mn, 6: med - mn, 7: mean - med, 8: mx - med,
             9: _NAN if mean == 0 else rng / mean, 10: _NAN if s == 0 else rng / s}.get(which)
        for j in mem:
            v = x[j]
            if _isnan(v):
                continue
            out[j] = v - med if which == 0 else v - mn if which == 1 else v - mx if which == 2 else c
    return out


def _moment(which, x, ids):
    out = [_NAN] * len(x)
    for mem, vals in _present_groups(x, ids):
        n = len(vals)
        mean = _lsum(vals) / n
        v = None
        if which == 0:
            v = mean
        elif which == 1:
            v = math.sqrt(_lsum([(a - mean) ** 2 for a in vals]) / (n - 1)) if n >= 2 else None
        elif which in (2, 3):
            if n >= 2:
                d2 = _lsum([(a - mean) * (a - mean) for a in vals])
                if which == 2:
                    dk = _lsum([(a - mean) * (a - mean) * (a - mean) for a in vals])
                else:
                    dk = _lsum([((a - mean) * (a - mean)) * ((a - mean) * (a - mean)) for a in vals])
                s = math.sqrt(d2 / n)
                if s != 0 and math.isfinite(dk):
                    v = (dk / n) / (s * s * s) if which == 2 else (dk / n) / (s * s * s * s) - 3.0
        elif which == 4:
            v = _lsum(vals)
        elif which == 5:
            v = max(vals)
        elif which == 6:
            v = min(vals)
        elif which == 7:
            v = float(n)
        elif which == 8:
            v = float(sum(1 for a in vals if a != 0))
        elif which == 9:
            p, q = sum(1 for a in vals if a > 0), sum(1 for a in vals if a < 0)
            v = (p - q) / (p + q) if p + q else None
        elif which in (10, 12):
            v = _lsum([abs(a) for a in vals])
        elif which == 11:
            v = math.sqrt(_lsum([a * a for a in vals]))
        elif which == 13:
            v = _lsum([a * a for a in vals])
        if v is None:
            continue
        _give(out, x, mem, v)
    return out


def _regression(which, y, x, ids):
    out = [_NAN] * len(x)
    for mem in _groups(ids):
        valid = [j for j in mem if not _isnan(y[j]) and not _isnan(x[j])]
        n = len(valid)
        if n < 2:
            continue
        if which in (7, 8):
            sxy = _lsum([x[j] * y[j] for j in valid])
            sxx = _lsum([x[j] * x[j] for j in valid])
            s = _NAN if sxx == 0 else sxy / sxx
            for j in valid:
                if _isnan(s):
                    out[j] = y[j] if which == 7 else 0.0
                else:
                    out[j] = y[j] - s * x[j] if which == 7 else s * x[j]
            continue
        my = _lsum([y[j] for j in valid]) / n
        mx = _lsum([x[j] for j in valid]) / n
        syy = _lsum([(y[j] - my) * (y[j] - my) for j in valid])
        sxy = _lsum([(y[j] - my) * (x[j] - mx) for j in valid])
        sxx = _lsum([(x[j] - mx) * (x[j] - mx) for j in valid])
        b = a = _NAN
        if sxx / n != 0:
            b = (sxy / n) / (sxx / n)
            a = my - b * mx
        if which == 0:
            val = sxy / (n - 1)
        elif which == 1:
            d = math.sqrt(syy / n) * math.sqrt(sxx / n)
            val = _NAN if d == 0 else (sxy / n) / d
        elif which == 2:
            val = b
        elif which == 3:
            val = a
        elif which == 6:
            if _isnan(b) or syy / n == 0:
                val = _NAN
            else:
                ssr = _lsum([(y[j] - (b * x[j] + a)) ** 2 for j in valid])
                val = 1 - (ssr / n) / (syy / n)
        for j in valid:
            if which == 4:
                out[j] = b * x[j] + a
            elif which == 5:
                out[j] = y[j] - (b * x[j] + a)
            else:
                out[j] = val
    return out


def _group_percentile(vals, q, nearest):
    n = len(vals)
    r = (n - 1) * q
    if r != r:
        return _NAN
    r = min(max(r, 0.0), float(n - 1))
    i = math.floor(r)
    f = r - i
    if nearest:
        if f > 0.5 or (f == 0.5 and i % 2 == 1):
            i += 1
        return vals[min(max(i, 0), n - 1)]
    return (1 - f) * vals[i] + f * vals[min(i + 1, n - 1)]


def _clip(op, x, ids):
    out = [_NAN] * len(x)
    name = op._name
    for mem in _groups(ids, exclude_negative=True):
        valid = [j for j in mem if not _isnan(x[j])]
        if not valid:
            continue
        vals = [x[j] for j in valid]
        if name in ("collection_clip_d87f3e", "collection_clip_6fc7bd", "collection_clip_51a7c8"):
            if name == "collection_clip_d87f3e":
                if len(vals) == 1:
                    lo = hi = _NAN
                else:
                    mean = _lsum(vals) / len(vals)
                    sd = math.sqrt(_lsum([(v - mean) * (v - mean) for v in vals]) / (len(vals) - 1))
                    d = sd * float(op._k)
                    lo, hi = mean - d, mean + d
            else:
                short = _lsum([v for v in vals if v < 0])
                long_ = _lsum([v for v in vals if v > 0])
                if name == "collection_clip_6fc7bd":
                    lo, hi = short * float(op._max_percent), long_ * float(op._max_percent)
                else:
                    lo = short * float(op._max_limit_short)
                    hi = long_ * float(op._max_limit_long)
            for j in valid:
                v = x[j]
                out[j] = lo if lo > v else hi if v > hi else v
            continue
        srt = sorted(vals)
        p = float(op._p)
        nearest = op._method != "linear"
        if not hasattr(op, "_side"):
            lo = _group_percentile(srt, p, nearest)
            hi = _group_percentile(srt, 1.0 - p, nearest)
            for j in valid:
                v = x[j]
                if op._mode == "clip":
                    out[j] = lo if lo > v else hi if v > hi else v
                else:
                    out[j] = v if lo <= v <= hi else _NAN
            continue
        b = _group_percentile(srt, p, nearest)
        greater = op._side == "greater"
        for j in valid:
            v = x[j]
            if op._mode == "remove":
                out[j] = v if (v <= b if greater else v >= b) else _NAN
            elif op._mode == "clip":
                out[j] = b if (v > b if greater else v < b) else v
            else:
                out[j] = v if (v >= b if greater else v <= b) else _NAN
    return out


_FILL = {"collection_fill_481c46": "mean", "collection_fill_c530f3": "median",
         "collection_fill_bd2085": "resize", "collection_fill_44cb17": "by_side",
         "collection_fill_813da7": "long_short", "collection_fill_a8afab": "long_only",
         "collection_fill_62cbad": "short_only"}
_NORM = {"collection_normalize_750435": "zscore", "collection_normalize_7a2b44": "demean",
         "collection_normalize_5d23a3": "minmax", "collection_normalize_042c2f": "bounded",
         "collection_normalize_d4aed1": "cdf", "collection_normalize_fb79bb": "cdf",
         "collection_normalize_00d79d": "cdf"}
_RANK = {"collection_rank_47970d": "rank", "collection_rank_89d9ef": "posneg",
         "collection_rank_e5da80": "amgm"}


def reference_row(op, rows):
    """The operator's result for one row: `rows` holds its inputs, groups last."""
    name = op._name
    rows = [np.asarray(r, dtype=np.float64).tolist() for r in rows]
    ids = rows[-1]
    if name in _FILL:
        return _fill(_FILL[name], rows[0], ids, op)
    if name in _NORM:
        return _norm(_NORM[name], rows[0], ids, op)
    if name in _RANK:
        return _rank(_RANK[name], rows[:-1], ids)
    if name.startswith("collection_clip_"):
        return _clip(op, rows[0], ids)
    which = op._which
    if name.startswith("collection_ratio_"):
        return _ratio(which, rows[0], ids)
    if name.startswith("collection_quantile_"):
        return _quantile(which, rows[0], ids, float(op._q))
    if name.startswith("collection_spread_"):
        return _spread(which, rows[0], ids)
    if name.startswith("collection_moments_"):
        return _moment(which, rows[0], ids)
    if name.startswith("collection_regression_"):
        return _regression(which, rows[0], rows[1], ids)
    raise ValueError(f"no reference for {name!r}")


def _run(op, matrices):
    mats = [np.asarray(m, dtype=np.float64) for m in matrices]
    T, N = mats[0].shape
    out = np.full((T, N), np.nan)
    for t in range(T):
        out[t] = reference_row(op, [m[t] for m in mats])
    return out


def _batch_ref_2(op, matrices):
    """Whole-matrix result of an arity-2 group operator (values, groups)."""
    return _run(op, matrices)


def _batch_ref_3(op, matrices):
    """Whole-matrix result of an arity-3 group operator (two inputs, groups)."""
    return _run(op, matrices)


def _fill_from_second_ref(op, matrices):
    """Missing data taken from the second matrix plus an offset: `max_group`
    when given, else each row's own largest value (0.0 for a row without any),
    as the row operator computes it."""
    data = np.asarray(matrices[0], dtype=np.float64)
    second = np.asarray(matrices[1], dtype=np.float64)
    T, N = data.shape
    out = np.full((T, N), np.nan)
    for t in range(T):
        if op._max_group is not None:
            offset = float(op._max_group)
        else:
            present = data[t][~np.isnan(data[t])]
            offset = float(present.max()) if present.size else 0.0
        row = np.where(np.isnan(data[t]), second[t] + offset, data[t])
        out[t] = row
    return out
