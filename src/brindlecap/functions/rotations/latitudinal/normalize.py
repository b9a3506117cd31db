"""Cross-sectional normalisation operators and the whole-matrix demean under their public path."""

from brindlecap.functions.rotations._kernels_27 import (
    batch_apply_99c9fb1ae216,
    latitudinal_normalize_8370d0,
    latitudinal_normalize_092871,
    latitudinal_normalize_40e9e7,
    latitudinal_normalize_45413b,
    latitudinal_normalize_a546d0,
    latitudinal_normalize_c7714e,
    latitudinal_normalize_c23251,
)

__all__ = [
    "batch_apply_99c9fb1ae216",
    "latitudinal_normalize_092871",
    "latitudinal_normalize_8370d0",
    "latitudinal_normalize_c7714e",
    "latitudinal_normalize_a546d0",
    "latitudinal_normalize_c23251",
    "latitudinal_normalize_45413b",
    "latitudinal_normalize_40e9e7",
]
