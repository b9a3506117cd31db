"""The memory scripts/test and the build count as available (the system's,
or a control group's limit less what the group uses), read from a fake
tree laid out as /proc and /sys/fs/cgroup are, through bash as the scripts
run it: a group's file cache that the kernel takes back on demand (its
inactive part) is memory the group can still have, and does not cut the
tests down to one worker."""

import os
import shutil
import subprocess
from pathlib import Path

import pytest
from wait_support import DEADLINE  # noqa: E402

REPO = Path(__file__).resolve().parents[2]
INSTALL_SH = REPO / "scripts" / "_install.sh"
GIB, MIB = 1 << 30, 1 << 20


def fake_tree(root, cgroup, groups, mem_available_mb=16384, unified=False):
    """/proc (meminfo, self/cgroup holding `cgroup`'s lines) and
    /sys/fs/cgroup under `root`; `groups` maps a folder of the cgroup tree
    to its files (name to text)."""
    proc, fs = root / "proc", root / "cgroup"
    (proc / "self").mkdir(parents=True)
    (proc / "meminfo").write_text(f"MemTotal:       {4 * mem_available_mb * 1024} kB\n"
                                  f"MemFree:        1024 kB\n"
                                  f"MemAvailable:   {mem_available_mb * 1024} kB\n")
    (proc / "self" / "cgroup").write_text("".join(line + "\n" for line in cgroup))
    fs.mkdir()
    if unified:
        (fs / "unified").mkdir()
        (fs / "unified" / "cgroup.procs").write_text("")
    for folder, files in groups.items():
        (fs / folder).mkdir(parents=True, exist_ok=True)
        for name, text in files.items():
            (fs / folder / name).write_text(text)
    return {"BRINDLECAP_PROC_ROOT": str(proc), "BRINDLECAP_CGROUP_ROOT": str(fs)}


def v2_stat(inactive_file, active_file=0):
    return (f"anon 1024\nfile {inactive_file + active_file}\nactive_file {active_file}\n"
            f"inactive_file {inactive_file}\nshmem 0\n")


def v1_stat(total_inactive_file, inactive_file=0):
    # The group's own counts first, then the hierarchy's (its children too).
    return (f"cache 0\nrss 0\ninactive_file {inactive_file}\nactive_file 0\n"
            f"total_cache {total_inactive_file}\ntotal_inactive_file {total_inactive_file}\n"
            f"total_active_file 0\n")


# The container of the fault: a 4 GiB limit, 3.5 GiB in memory.current of
# which 3 GiB is file cache the kernel has not touched lately.
CONTAINER = dict(cgroup=["0::/"], groups={".": {
    "memory.max": f"{4 * GIB}\n", "memory.current": f"{7 * GIB // 2}\n",
    "memory.stat": v2_stat(3 * GIB, active_file=100 * MIB)}})

CASES = {
    "v2 container whose files filled the cache": (CONTAINER, 3584),
    # Active file cache is counted as used: the kernel takes it back last.
    "v2 group whose cache is mostly active": (dict(cgroup=["0::/"], groups={".": {
        "memory.max": f"{4 * GIB}\n", "memory.current": f"{7 * GIB // 2}\n",
        "memory.stat": v2_stat(512 * MIB, active_file=2560 * MIB)}}), 1024),
    "v2 group that says nothing of its cache": (dict(cgroup=["0::/"], groups={".": {
        "memory.max": f"{4 * GIB}\n", "memory.current": f"{7 * GIB // 2}\n"}}), 512),
    # The limit is a parent's; the parent's own use and cache count.
    "v2 nested group limited by its parent": (dict(cgroup=["0::/job/step"], groups={
        "job/step": {"memory.max": "max\n", "memory.current": f"{3 * GIB}\n",
                     "memory.stat": v2_stat(2 * GIB)},
        "job": {"memory.max": f"{4 * GIB}\n", "memory.current": f"{7 * GIB // 2}\n",
                "memory.stat": v2_stat(3 * GIB)}}), 3584),
    # A cache counted a moment apart from memory.current: never below none used.
    "v2 group whose inactive cache reads above its use": (dict(cgroup=["0::/"], groups={".": {
        "memory.max": f"{4 * GIB}\n", "memory.current": f"{GIB}\n",
        "memory.stat": v2_stat(2 * GIB)}}), 4096),
    "v2 in the unified folder of a hybrid tree": (dict(
        cgroup=["1:name=systemd:/", "0::/"], unified=True, groups={"unified": {
            "memory.max": f"{4 * GIB}\n", "memory.current": f"{7 * GIB // 2}\n",
            "memory.stat": v2_stat(3 * GIB)}}), 3584),
    # v1 counts the hierarchy's inactive cache (total_), not the group's own.
    "v1 group whose files filled the cache": (dict(
        cgroup=["5:cpu:/", "4:memory:/docker/abc", "0::/"], groups={"memory/docker/abc": {
            "memory.limit_in_bytes": f"{4 * GIB}\n", "memory.usage_in_bytes": f"{7 * GIB // 2}\n",
            "memory.stat": v1_stat(3 * GIB)}}), 3584),
    "v1 group without a limit": (dict(cgroup=["4:memory:/docker/abc"], groups={
        "memory/docker/abc": {"memory.limit_in_bytes": "9223372036854771712\n",
                              "memory.usage_in_bytes": f"{GIB}\n", "memory.stat": v1_stat(0)}}),
        16384),
    # The system has less than the group may still take.
    "system with less available than the group's room": (dict(CONTAINER, mem_available_mb=2048),
                                                         2048),
    "no control group": (dict(cgroup=[], groups={}), 16384),
}


def available_mb(env):
    done = subprocess.run(["bash", "-c", f"source {str(INSTALL_SH)!r} && memory_available_mb"],
                          env={**os.environ, **env}, capture_output=True, text=True,
                          timeout=DEADLINE)
    assert done.returncode == 0 and done.stderr == "", done.stdout + done.stderr
    return done.stdout


@pytest.mark.parametrize("case", list(CASES))
def test_the_memory_available_counts_a_groups_inactive_file_cache_as_available(tmp_path, case):
    tree, expected = CASES[case]
    assert available_mb(fake_tree(tmp_path, **tree)) == f"{expected}\n"


def test_the_systems_own_tree_is_read_when_no_other_is_named():
    # Whatever this machine has: a whole number of MB, no more than the
    # system's memory in all (what is available moves with the other work
    # of the machine between this read and the command's own).
    with open("/proc/meminfo") as meminfo:
        system = next(int(line.split()[1]) // 1024 for line in meminfo
                      if line.startswith("MemTotal:"))
    said = available_mb({})
    assert said.strip().isdigit() and int(said) <= system, said


def scripts_test_copy(tmp_path):
    """scripts/test and _install.sh as they are, beside a scripts/format
    whose check fails: the command says its workers, then ends at that
    check, before anything is built."""
    copy = tmp_path / "checkout"
    (copy / "scripts").mkdir(parents=True)
    for name in ("test", "_install.sh"):
        shutil.copy2(REPO / "scripts" / name, copy / "scripts" / name)
    (copy / "scripts" / "format").write_text("#!/bin/sh\necho 'format check stands in' >&2\nexit 1\n")
    (copy / "scripts" / "format").chmod(0o755)
    return copy


@pytest.mark.parametrize("usage_gib, inactive_gib, limited", [
    # The fault's container: 3 GiB of the 3.5 in use is inactive file cache.
    (3.5, 3.0, False),
    # The same use with little of it cache: 1 GB left, room for one worker.
    (3.5, 0.5, True),
])
def test_scripts_test_chooses_its_workers_by_what_the_group_can_still_have(
        tmp_path, usage_gib, inactive_gib, limited):
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("PYTEST", "BRINDLECAP", "OMP_"))}
    env.update(fake_tree(tmp_path / "tree", ["0::/"], {".": {
        "memory.max": f"{4 * GIB}\n", "memory.current": f"{int(usage_gib * GIB)}\n",
        "memory.stat": v2_stat(int(inactive_gib * GIB))}}))
    copy = scripts_test_copy(tmp_path)
    done = subprocess.run(["./scripts/test", "tests"], cwd=copy, env=env, capture_output=True,
                          text=True, timeout=DEADLINE)
    assert (done.returncode, done.stderr) == (1, "format check stands in\n"), done.stdout + done.stderr
    cores = int(subprocess.run(["nproc"], env=env, capture_output=True, text=True, check=True,
                               timeout=DEADLINE).stdout)
    unit = "core" if cores == 1 else "cores"
    workers = min(3 * cores, 6)
    available = 4096 - int((usage_gib - inactive_gib) * 1024)
    if limited:
        assert done.stdout == (
            f"running the tests in 1 worker process: {available / 1024:.1f} GB of memory "
            f"available, room for 1 at 450 MB a worker beside 256 MB of its own (the {cores} "
            f"{unit} would take {workers})\n")
    else:
        assert done.stdout == (
            f"running the tests in {workers} worker processes: {cores} {unit}, three workers a "
            f"core up to six; {available / 1024:.1f} GB of memory available holds them at 450 MB "
            f"a worker\n")
