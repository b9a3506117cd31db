"""Whole-run reference of the equal-weight reduction, recomputed with numpy."""

import numpy as np


def weighting_uniform_97b611_batch_reference(all_filtration_data, all_output_data, all_signal_pnl_data):
    """Rows of the combined output for a run: every signal weighted 1/A.

    ``all_filtration_data`` has shape (T, A, N); non-finite entries count as 0.
    The result is written into ``all_output_data`` (shape (T, N)) and returned.
    """
    data = np.asarray(all_filtration_data, dtype=np.float64)
    out = np.asarray(all_output_data)
    if data.shape[1] == 0:
        out[...] = 0.0
        return out
    clean = np.where(np.isfinite(data), data, 0.0)
    out[...] = clean.sum(axis=1) * (1.0 / data.shape[1])
    return out
