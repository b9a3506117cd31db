"""Cross-sectional rank operators and the whole-matrix rank under their public path."""

from brindlecap.functions.rotations._kernels_36 import (
    batch_apply_3aa57128a46b,
    latitudinal_rank_57d03e,
    latitudinal_rank_688068,
    latitudinal_rank_8469e9,
)

__all__ = [
    "batch_apply_3aa57128a46b",
    "latitudinal_rank_688068",
    "latitudinal_rank_57d03e",
    "latitudinal_rank_8469e9",
]
