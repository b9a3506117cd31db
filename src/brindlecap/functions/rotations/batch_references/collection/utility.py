"""Whole-matrix references of the group-id utilities."""

import math

import numpy as np


def _bin(row):
    return [math.floor(v) if math.isfinite(v) else float("nan") for v in row.tolist()]


def _renumber(row):
    ids = {}
    out = []
    for g in row.tolist():
        if g != g:
            out.append(float("nan"))
            continue
        out.append(float(ids.setdefault(g + 0.0, len(ids))))
    return out


def _batch_ref_1(op, matrices):
    data = np.asarray(matrices[0], dtype=np.float64)
    fn = _renumber if op._name == "collection_utility_fc6b7a" else _bin
    return np.array([fn(r) for r in data], dtype=np.float64).reshape(data.shape)
