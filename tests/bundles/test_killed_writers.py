"""Temporary files left by a writer killed mid-write are cleared by the next
write of the same file; those of live writers and of other files are not."""
import fcntl
import os
import signal
import subprocess
import sys
import time

import pytest

from brindlecap._spinprefs import settings_path_for_data_dir, write_spinprefs
from wait_support import DEADLINE  # noqa: E402

SETTINGS = {"subfamily": "s", "family": "f", "rotation_seed": 3, "feature_budget_gb": 5,
            "named_universes": ["a"], "algorithm": "specific_subfamily"}


def write_bundle_file(gp, directory):
    path = directory / "blob.bin"
    gp.write_bundle_bytes(str(path), b"new")
    return path


def write_settings_file(gp, directory):
    return write_spinprefs(directory, SETTINGS)


@pytest.mark.parametrize("write, target_name", [
    (write_bundle_file, "blob.bin"),
    (write_settings_file, settings_path_for_data_dir("/x").name),
])
def test_abandoned_temporaries_go_and_held_ones_stay(gp, tmp_path, write, target_name):
    def plant(name, locked=False):
        path = tmp_path / name
        path.write_bytes(b"partial")
        if not locked:
            return None
        fd = os.open(path, os.O_RDONLY)
        fcntl.flock(fd, fcntl.LOCK_EX)  # a writer still at work holds its lock
        return fd

    plant(f".{target_name}.4194301.0.tmp")
    plant(f".{target_name}.4194302.17.tmp")
    held = plant(f".{target_name}.{os.getpid()}.99999.tmp", locked=True)
    others = [f".{target_name}.bak.1.2.tmp",  # the temporary of another file
              f".{target_name}.x.tmp", f"{target_name}.1.2.tmp"]
    for name in others:
        plant(name)
    try:
        path = write(gp, tmp_path)
        assert path.name == target_name
        left = sorted(p.name for p in tmp_path.iterdir())
        assert left == sorted([target_name, f".{target_name}.{os.getpid()}.99999.tmp", *others])
    finally:
        os.close(held)


CHILD = """
import sys
from brindlecap import _gridparcel as gp
data = b"x" * (64 << 20)
while True:
    gp.write_bundle_bytes(sys.argv[1], data)
"""


def test_a_writer_killed_mid_write_leaves_nothing_after_the_next_write(gp, tmp_path):
    target = tmp_path / "blob.bin"
    for _ in range(20):  # the kill may land between two writes; then try again
        child = subprocess.Popen([sys.executable, "-c", CHILD, str(target)])
        try:
            deadline = time.monotonic() + DEADLINE
            while time.monotonic() < deadline:
                if any(p.name != "blob.bin" for p in tmp_path.iterdir()):
                    break
                time.sleep(0.001)
        finally:
            child.send_signal(signal.SIGKILL)
            child.wait()
        if any(p.name != "blob.bin" for p in tmp_path.iterdir()):
            break
    else:
        pytest.fail("the writer was never caught mid-write")
    gp.write_bundle_bytes(str(target), b"new")
    assert [p.name for p in tmp_path.iterdir()] == ["blob.bin"]
    assert target.read_bytes() == b"new"
