import subprocess
import sys
import time
import types

import pytest

from brindlecap.simulator_engine import hostsensing
from brindlecap.simulator_engine.hostsensing import get_available_memory_bytes, get_cpu_count


class FakeOs:
    def __init__(self, answer):
        self.answer = answer

    def cpu_count(self):
        if isinstance(self.answer, BaseException):
            raise self.answer
        return self.answer


def fake_psutil(available):
    def virtual_memory():
        if isinstance(available, BaseException):
            raise available
        return types.SimpleNamespace(available=available)

    return types.SimpleNamespace(virtual_memory=virtual_memory)


def test_real_host_figures():
    import os

    import psutil

    assert get_cpu_count() == os.cpu_count()
    assert isinstance(get_cpu_count(), int) and get_cpu_count() >= 1
    memory = get_available_memory_bytes()
    assert isinstance(memory, int) and memory >= 0
    assert abs(memory - psutil.virtual_memory().available) < psutil.virtual_memory().total // 4


@pytest.mark.parametrize(
    "answer, message",
    [
        (None, "os.cpu_count() returned None"),
        (0, "os.cpu_count() returned invalid value: 0"),
        (-3, "os.cpu_count() returned invalid value: -3"),
    ],
)
def test_implausible_processor_counts_raise(monkeypatch, answer, message):
    monkeypatch.setattr(hostsensing, "os", FakeOs(answer))
    with pytest.raises(RuntimeError) as info:
        get_cpu_count()
    assert str(info.value) == message
    assert info.value.__cause__ is None


def test_processor_query_failure_keeps_its_cause(monkeypatch):
    failure = OSError("sysconf failed")
    monkeypatch.setattr(hostsensing, "os", FakeOs(failure))
    with pytest.raises(RuntimeError) as info:
        get_cpu_count()
    assert str(info.value) == "os.cpu_count() failed"
    assert info.value.__cause__ is failure


def test_processor_count_ignores_affinity(monkeypatch):
    import os

    if not hasattr(os, "sched_setaffinity") or (os.cpu_count() or 1) < 2:
        pytest.skip("needs processor affinity and two processors")
    code = (
        "import os\n"
        "os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})\n"
        "from brindlecap.simulator_engine.hostsensing import get_cpu_count\n"
        "print(get_cpu_count(), len(os.sched_getaffinity(0)))\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.split() == [str(os.cpu_count()), "1"]


@pytest.mark.parametrize("available", [0, 1, 2**40])
def test_memory_figure_is_returned_unchanged(monkeypatch, available):
    monkeypatch.setattr(hostsensing, "psutil", fake_psutil(available))
    assert get_available_memory_bytes() == available


def test_memory_is_not_cached(monkeypatch):
    figures = iter([100, 50])
    monkeypatch.setattr(
        hostsensing,
        "psutil",
        types.SimpleNamespace(virtual_memory=lambda: types.SimpleNamespace(available=next(figures))),
    )
    assert (get_available_memory_bytes(), get_available_memory_bytes()) == (100, 50)


def test_negative_memory_is_refused(monkeypatch):
    monkeypatch.setattr(hostsensing, "psutil", fake_psutil(-1))
    with pytest.raises(RuntimeError) as info:
        get_available_memory_bytes()
    assert str(info.value) == "psutil.virtual_memory().available returned negative value: -1"


def test_memory_query_failure_keeps_its_cause(monkeypatch):
    failure = PermissionError("/proc/meminfo")
    monkeypatch.setattr(hostsensing, "psutil", fake_psutil(failure))
    with pytest.raises(RuntimeError) as info:
        get_available_memory_bytes()
    assert str(info.value) == "psutil.virtual_memory() failed"
    assert info.value.__cause__ is failure


def test_interrupts_pass_through(monkeypatch):
    monkeypatch.setattr(hostsensing, "os", FakeOs(KeyboardInterrupt()))
    monkeypatch.setattr(hostsensing, "psutil", fake_psutil(KeyboardInterrupt()))
    with pytest.raises(KeyboardInterrupt):
        get_cpu_count()
    with pytest.raises(KeyboardInterrupt):
        get_available_memory_bytes()


def run_without_psutil(body):
    # A None entry in sys.modules makes `import psutil` raise ImportError.
    code = "import sys\nsys.modules['psutil'] = None\n" + body
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)


def test_without_psutil_the_module_loads_and_only_memory_fails():
    out = run_without_psutil(
        "import os\n"
        "from brindlecap.simulator_engine import hostsensing as h\n"
        "assert h.get_cpu_count() == os.cpu_count()\n"
        "for _ in range(2):\n"
        "    try:\n"
        "        h.get_available_memory_bytes()\n"
        "    except RuntimeError as e:\n"
        "        print(e)\n"
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["psutil is not installed"] * 2


def test_other_psutil_load_failures_fail_the_module(tmp_path):
    (tmp_path / "psutil.py").write_text("raise OSError('broken install')\n")
    code = (
        f"import sys\nsys.path.insert(0, {str(tmp_path)!r})\n"
        "import brindlecap.simulator_engine.hostsensing\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert out.returncode != 0
    assert "OSError: broken install" in out.stderr


def test_documentation_lines():
    assert get_cpu_count.__doc__.endswith("Return the number of CPU cores available for parallel computation.")
    assert get_available_memory_bytes.__doc__.endswith(
        "Return the number of bytes of RAM currently available for allocation."
    )


def _meminfo_available():
    with open("/proc/meminfo", "rb") as f:
        for line in f:
            if line.startswith(b"MemAvailable:"):
                return int(line.split()[1]) * 1024
    return None


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc/meminfo")
def test_real_memory_figure_is_what_psutil_reports(monkeypatch):
    import psutil

    # The figure moves with the host (a build beside the tests moves it
    # every few microseconds): look, for up to ten seconds, for a reading
    # that psutil gave both right before and right after it.
    monkeypatch.setattr(psutil, "_TOTAL_PHYMEM", None)
    deadline = time.monotonic() + 10.0
    still = []
    while time.monotonic() < deadline:
        before = psutil.virtual_memory().available
        got = get_available_memory_bytes()
        after = psutil.virtual_memory().available
        if before == after:
            still.append((before, got))
            if got == before:
                break
    if not still:
        pytest.skip("the host's available memory never held still for ten seconds")
    assert still[-1][1] == still[-1][0], still[-5:]
    assert type(got) is int
    monkeypatch.setattr(psutil, "_TOTAL_PHYMEM", None)
    get_available_memory_bytes()
    # As psutil.virtual_memory() does, the total is kept for psutil's own use.
    assert psutil._TOTAL_PHYMEM == psutil.virtual_memory().total


MEMINFO = (
    "MemTotal:        1000 kB\nMemFree:          300 kB\nMemAvailable:    {avail} kB\n"
    "Buffers:           10 kB\nCached:            20 kB\nShmem:              1 kB\n"
    "Active:            40 kB\nInactive:          50 kB\n"
)


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="psutil's Linux report")
@pytest.mark.parametrize(
    "replace, expected",
    [
        # Replaced parts of psutil are what the query goes through.
        (lambda mp, ps, tmp: mp.setattr(ps, "virtual_memory", lambda: types.SimpleNamespace(available=7)), 7),
        (lambda mp, ps, tmp: mp.setattr(ps._psplatform, "virtual_memory",
                                        lambda: types.SimpleNamespace(available=8, total=9)), 8),
        # Another procfs root: psutil's own figures from it (an available
        # figure above the total counts as the free memory).
        (lambda mp, ps, tmp: mp.setattr(ps, "PROCFS_PATH", str(tmp)), 400 * 1024),
        (lambda mp, ps, tmp: (tmp.joinpath("meminfo").write_text(MEMINFO.format(avail=5000)),
                              mp.setattr(ps, "PROCFS_PATH", str(tmp))), 300 * 1024),
        (lambda mp, ps, tmp: mp.setattr(ps._psplatform, "open_binary",
                                        lambda name: open(tmp / "meminfo", "rb")), 400 * 1024),
        (lambda mp, ps, tmp: mp.setattr(ps._psplatform, "get_procfs_path", lambda: str(tmp)), 400 * 1024),
    ],
    ids=["virtual_memory", "platform-virtual_memory", "procfs-root", "procfs-above-total", "open_binary",
         "get_procfs_path"],
)
def test_memory_query_follows_replaced_psutil_parts(monkeypatch, tmp_path, replace, expected):
    import psutil

    (tmp_path / "meminfo").write_text(MEMINFO.format(avail=400))
    replace(monkeypatch, psutil, tmp_path)
    assert get_available_memory_bytes() == expected


def test_processor_query_follows_a_replaced_os_cpu_count(monkeypatch):
    import os

    monkeypatch.setattr(os, "cpu_count", lambda: 3)
    assert get_cpu_count() == 3
    monkeypatch.setattr(os, "cpu_count", lambda: None)
    with pytest.raises(RuntimeError, match=r"os.cpu_count\(\) returned None"):
        get_cpu_count()
