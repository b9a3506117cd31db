"""Release smoke checks: the package's core modules load and a bundle round-trips.

The release build runs this file in a child process; it stays small and quick.
"""

import numpy as np


def test_core_modules_load():
    import brindlecap.data_platform.reference_mapping.entityform  # noqa: F401
    import brindlecap.functions.rotations._boilerplate  # noqa: F401
    import brindlecap.simulator_engine.passmark  # noqa: F401
    from brindlecap import deployment

    assert deployment.PLATFORMS[0] == "manylinux_2_17_x86_64"


def test_bundle_round_trip(tmp_path):
    from brindlecap import _gridparcel

    matrix = np.arange(6.0).reshape(2, 3)
    _gridparcel.write_matrix(str(tmp_path), "m", matrix)
    np.testing.assert_array_equal(_gridparcel.read_matrix(str(tmp_path), "m", (2, 3)), matrix)
