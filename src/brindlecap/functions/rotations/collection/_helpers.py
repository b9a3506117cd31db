"""Group extraction from a row of group ids."""

import numpy as np


def extract_groups(groups):
    """Map each group id (equal float64 ids, NaN ids excluded) to the sorted
    positions of its members, in the order of first appearance."""
    g = np.asarray(groups, dtype=np.float64)
    out = {}
    for i, gid in enumerate(g.tolist()):
        if gid != gid:
            continue
        out.setdefault(gid + 0.0, []).append(i)
    return {k: np.asarray(v, dtype=np.int64) for k, v in out.items()}


def extract_groups_with_nan_data(data, groups):
    """As extract_groups, keeping only the members whose data are not NaN."""
    x = np.asarray(data, dtype=np.float64)
    return {k: v[~np.isnan(x[v])] for k, v in extract_groups(groups).items()}
