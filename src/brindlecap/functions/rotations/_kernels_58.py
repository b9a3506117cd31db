"""Engine-only short-dated volatility-premium rotation (cross-sectional, four inputs)."""

import numpy as np

from brindlecap.functions.rotations._boilerplate import RotationBase


class latitudinal_derive_short_dated_vrp_f842ec(RotationBase):
    """Short-dated volatility premium: implied minus realised variance, scaled by
    the option's time weight; NaN where any input is missing."""

    _name = "latitudinal_derive_short_dated_vrp_f842ec"
    arity = 4
    _engine_only = True

    def compute(self, args, nan_masks, combined_nan_mask, output_buf, N):
        implied, realised, tenor, weight = (np.asarray(a[:N], dtype=np.float64) for a in args)
        with np.errstate(all="ignore"):
            out = (implied * implied - realised * realised) * weight / np.where(tenor > 0, tenor, np.nan)
        out[np.asarray(combined_nan_mask[:N], dtype=bool)] = np.nan
        output_buf[:N] = out
        return 0
