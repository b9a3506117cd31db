"""Cross-sectional fill, resize and shift operators and the whole-matrix resize under their public path."""

from brindlecap.functions.rotations._kernels_25 import (
    batch_apply_76f7d1aed2fd,
    latitudinal_fill_8d7a96,
    latitudinal_fill_88f164,
    latitudinal_fill_83a0e3,
    latitudinal_fill_098511,
    latitudinal_fill_c3d683,
    latitudinal_fill_de4583,
    latitudinal_fill_f01ef2,
)

__all__ = [
    "batch_apply_76f7d1aed2fd",
    "latitudinal_fill_f01ef2",
    "latitudinal_fill_8d7a96",
    "latitudinal_fill_c3d683",
    "latitudinal_fill_88f164",
    "latitudinal_fill_83a0e3",
    "latitudinal_fill_098511",
    "latitudinal_fill_de4583",
]
