import shutil
import subprocess
import sys

import pytest

from .conftest import ROOT


@pytest.fixture(scope="module")
def checkout(tmp_path_factory):
    """The repository's files as a fresh checkout has them (tracked and new,
    nothing ignored: no build tree, no virtual environment, no cached era)."""
    listed = subprocess.run(["git", "ls-files", "-co", "--exclude-standard", "-z"], cwd=ROOT,
                            capture_output=True, check=True).stdout.decode().split("\0")
    dest = tmp_path_factory.mktemp("checkout")
    for rel in filter(None, listed):
        src = ROOT / rel
        if src.is_file():
            (dest / rel).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(src, dest / rel)
    return dest


def test_demo_runs_from_a_checkout_and_prints_its_table(checkout, tmp_path):
    done = subprocess.run(
        [sys.executable, "-m", "devtools.demo", "--profile", "tiny", "--root", str(tmp_path / "era")],
        cwd=checkout, capture_output=True, text=True, timeout=600,
    )
    assert done.returncode == 0, done.stdout + done.stderr
    out = done.stdout
    assert "candidate" in out and "Sharpe" in out and "failing gates" in out
    lines = {line.split()[0]: line for line in out.splitlines() if line.startswith("rank(")}
    assert set(lines) == {"rank(alpha_a)", "rank(smooth(alpha_a))", "rank(ret_1)", "rank(noise)"}
    assert " pass " in lines["rank(alpha_a)"]
    assert "sharpe_below_min" in lines["rank(noise)"]
    assert "correlation>0.7 with fs_momentum" in lines["rank(ret_1)"]
    assert "verdicts match golden.json" in out
    # A second run reuses the generated era.
    again = subprocess.run(
        [sys.executable, "-m", "devtools.demo", "--profile", "tiny", "--root", str(tmp_path / "era")],
        cwd=checkout, capture_output=True, text=True, timeout=600,
    )
    assert again.returncode == 0 and "era cached at" in again.stdout


def test_demo_reports_a_verdict_that_differs_from_golden(checkout, tmp_path):
    import json

    root = tmp_path / "era"
    first = subprocess.run(
        [sys.executable, "-m", "devtools.demo", "--profile", "tiny", "--root", str(root)],
        cwd=checkout, capture_output=True, text=True, timeout=600,
    )
    assert first.returncode == 0
    golden_path = root / "eras" / "7" / "golden.json"
    golden = json.loads(golden_path.read_text())
    golden["candidates"]["rank(noise)"]["verdict"] = "pass"
    golden_path.write_text(json.dumps(golden))
    done = subprocess.run(
        [sys.executable, "-m", "devtools.demo", "--profile", "tiny", "--root", str(root)],
        cwd=checkout, capture_output=True, text=True, timeout=600,
    )
    assert done.returncode == 1
    assert "rank(noise): fail, golden.json says pass" in done.stdout
