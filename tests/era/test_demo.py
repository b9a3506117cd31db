import ctypes
import json
import os
import shutil
import subprocess
import sys

import pytest

from child_support import interrupt_when, template_being_compiled

from .conftest import ROOT
from tests.tooling.doc_pages import line_block

from devtools.eragen import era as eragen  # noqa: E402
from devtools.eragen import integrity  # noqa: E402

pytestmark = pytest.mark.search_processes


def checkout_copy(dest):
    """The repository's files at `dest` as a fresh checkout has them (tracked
    and new, nothing ignored: no build tree, no virtual environment, no cached
    era)."""
    listed = subprocess.run(["git", "ls-files", "-co", "--exclude-standard", "-z"], cwd=ROOT,
                            capture_output=True, check=True).stdout.decode().split("\0")
    for rel in filter(None, listed):
        src = ROOT / rel
        if src.is_file():
            (dest / rel).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(src, dest / rel)
    return dest


@pytest.fixture(scope="module")
def checkout(tmp_path_factory):
    return checkout_copy(tmp_path_factory.mktemp("checkout"))


@pytest.fixture(scope="module")
def tiny_era(tmp_path_factory):
    return eragen.generate(tmp_path_factory.mktemp("tiny") / "era", profile="tiny", seed=7)


def demo_command(*args):
    return [sys.executable, "-m", "devtools.demo", *map(str, args)]


def demo(checkout, *args, **kwargs):
    return subprocess.run(demo_command(*args), cwd=checkout, capture_output=True, text=True,
                          timeout=600, **kwargs)


def assert_one_line_error(done, code, *fragments):
    """A refusal: the exit status, and one line on stderr saying why (no traceback)."""
    assert done.returncode == code, done.stdout + done.stderr
    assert "Traceback" not in done.stderr, done.stderr
    last = done.stderr.strip().splitlines()[-1]
    for fragment in fragments:
        assert fragment in last, done.stderr


def leftovers(root):
    return sorted(p.name for p in root.parent.glob(f".{root.name}.*") if not p.name.endswith(".lock"))


def test_demo_runs_from_a_checkout_and_prints_its_table(checkout, tmp_path):
    root = tmp_path / "era"
    done = demo(checkout, "--profile", "tiny", "--root", root)
    assert done.returncode == 0, done.stdout + done.stderr
    out = done.stdout
    assert "offline" in out.splitlines()[0] and "submits nothing" in out.splitlines()[0]
    assert "candidate" in out and "Sharpe" in out and "failing gates" in out
    lines = {line.split()[0]: line for line in out.splitlines() if line.startswith("rank(")}
    assert set(lines) == {"rank(alpha_a)", "rank(smooth(alpha_a))", "rank(ret_1)", "rank(noise)"}
    assert " pass " in lines["rank(alpha_a)"]
    assert "sharpe_below_min" in lines["rank(noise)"]
    assert "correlation>0.7 with fs_momentum" in lines["rank(ret_1)"]
    assert "verdicts match golden.json" in out
    # A second run reuses the generated era; --fresh makes a new one in its place.
    again = demo(checkout, "--profile", "tiny", "--root", root)
    assert again.returncode == 0 and "era cached at" in again.stdout
    fresh = demo(checkout, "--profile", "tiny", "--root", root, "--fresh")
    assert fresh.returncode == 0 and "generating tiny era" in fresh.stdout, fresh.stderr
    assert "era cached at" not in fresh.stdout
    assert leftovers(root) == []


def test_demo_prints_the_table_its_page_shows(checkout, tmp_path):
    # The simulator-only table (the session's table has no "weights" column).
    table = line_block(lambda line: line.startswith("candidate ") and "weights" in line, checkout)
    done = demo(checkout, "--root", tmp_path / "era")
    assert done.returncode == 0, done.stdout + done.stderr
    assert table in done.stdout


def test_demo_reports_a_verdict_that_differs_from_golden(checkout, tmp_path, tiny_era):
    root = tmp_path / "era"
    shutil.copytree(tiny_era, root)
    golden_path = root / "eras" / "7" / "golden.json"
    golden = json.loads(golden_path.read_text())
    golden["candidates"]["rank(noise)"]["verdict"] = "pass"
    golden_path.write_text(json.dumps(golden))
    done = demo(checkout, "--profile", "tiny", "--root", root)
    assert done.returncode == 1
    assert "rank(noise): fail, golden.json says pass" in done.stdout


def test_two_demos_started_at_once_share_one_era(checkout, tmp_path):
    root = tmp_path / "era"
    runs = [subprocess.Popen(demo_command("--profile", "tiny", "--root", root), cwd=checkout,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            for _ in range(2)]
    outs = [run.communicate(timeout=600) for run in runs]
    for run, (out, err) in zip(runs, outs):
        assert run.returncode == 0, out + err
        assert "verdicts match golden.json" in out
    generated = [out for out, _ in outs if "generating tiny era" in out]
    assert len(generated) == 1, outs
    assert sum("era cached at" in out for out, _ in outs) == 1
    assert leftovers(root) == []


def test_interrupted_fresh_run_keeps_the_old_era(checkout, tmp_path, tiny_era):
    root = tmp_path / "era"
    shutil.copytree(tiny_era, root)
    before = {p.relative_to(root): p.read_bytes() for p in root.rglob("*") if p.is_file()}
    cache = tmp_path / "template"
    # Interrupted once the new era is being written beside the old one (and
    # still is, its template being compiled by another generator meanwhile).
    with template_being_compiled(cache) as compiled:
        done = interrupt_when(demo_command("--profile", "demo", "--root", root, "--fresh"),
                              lambda _: list(tmp_path.glob(".era.new-*/server/secrets.json")),
                              signalled=compiled, cwd=checkout,
                              env=dict(os.environ, BRINDLECAP_ERAGEN_CACHE=str(cache)))
    assert_one_line_error(done, 130, "interrupted (Ctrl-C)")
    after = {p.relative_to(root): p.read_bytes() for p in root.rglob("*") if p.is_file()}
    assert after == before
    assert leftovers(root) == []
    # The old era is still whole and usable.
    assert demo(checkout, "--profile", "tiny", "--root", root).returncode == 0


def flip_last_byte(path):
    data = bytearray(path.read_bytes())
    data[-2] ^= 0x01
    path.write_bytes(bytes(data))


DATA = "eras/7/data"


@pytest.mark.parametrize("rel, damage, reason", [
    (f"{DATA}/universe_masks/core/signal_is/mask.arrow", flip_last_byte, "does not match its manifest digest"),
    (f"{DATA}/features/core/vocabulary.json", flip_last_byte, "does not match its manifest digest"),
    (f"{DATA}/signals_index.json", flip_last_byte, "does not match its manifest digest"),
    (f"{DATA}/runtime/era_data-{eragen.current_platform()}.so", flip_last_byte,
     "does not match its manifest digest"),
    (f"{DATA}/features/core/signal_is/alpha_a.arrow", lambda p: p.write_bytes(p.read_bytes()[:-8]),
     "has "),
    (f"{DATA}/found_signals/alpha/fs_momentum/signal_is/pnl.arrow", lambda p: p.unlink(), "missing"),
    (f"{DATA}/manifest.json", lambda p: p.write_text("{"), "not valid JSON"),
    ("platform.json", lambda p: p.write_bytes(b"\xff"), "not valid JSON"),
])
def test_every_damaged_era_file_is_named(tiny_era, tmp_path, rel, damage, reason):
    root = tmp_path / "era"
    shutil.copytree(tiny_era, root)
    damage(root / rel)
    with pytest.raises(integrity.DamagedEra) as caught:
        integrity.verify(root, eragen.ERA_NUMBER)
    assert caught.value.path == root / rel
    assert caught.value.reason.startswith(reason)


def test_demo_names_the_damaged_file_and_suggests_fresh(checkout, tmp_path, tiny_era):
    root = tmp_path / "era"
    shutil.copytree(tiny_era, root)
    mask = root / DATA / "universe_masks" / "core" / "signal_is" / "mask.arrow"
    flip_last_byte(mask)
    done = demo(checkout, "--profile", "tiny", "--root", root)
    assert_one_line_error(done, 1, str(mask), "does not match its manifest digest", "--fresh")


def test_demo_refuses_ordinary_mistakes_in_one_line(checkout, tmp_path, tiny_era):
    a_file = tmp_path / "notes.txt"
    a_file.write_text("mine\n")
    # Exit status 2 for each, as the loopback platform refuses a --root that
    # cannot serve.
    cases = [
        (["--seed", "-1"], ["--seed", "must be a non-negative integer, got -1"]),
        (["--seed", "x"], ["must be a non-negative integer, got 'x'"]),
        (["--root", a_file], [f"{a_file} is a file, not a directory"]),
        (["--root", a_file / "era"], [f"{a_file} is a file, not a directory"]),
        (["--profile", "demo", "--root", tiny_era],
         ["profile tiny, seed 7, not profile demo, seed 7", "--fresh"]),
        (["--profile", "tiny", "--seed", "8", "--root", tiny_era],
         ["profile tiny, seed 7, not profile tiny, seed 8"]),
    ]
    for args, fragments in cases:
        done = demo(checkout, *args)
        assert_one_line_error(done, 2, *fragments)
        assert len(done.stderr.splitlines()) == 1, done.stderr
    assert a_file.read_text() == "mine\n"


def test_demo_refuses_a_directory_of_other_files(checkout, tmp_path):
    # --fresh replaces an era, never a directory the user keeps other things in.
    mine = tmp_path / "mine"
    mine.mkdir()
    (mine / "notes.txt").write_text("keep\n")
    done = demo(checkout, "--profile", "tiny", "--root", mine, "--fresh")
    assert_one_line_error(done, 2, f"{mine} holds files but no era")
    assert (mine / "notes.txt").read_text() == "keep\n"


def without_permission_override():
    """In the child before it runs the demo: as root, give up the capability
    that lets root write where the permission bits forbid it."""
    if os.geteuid() == 0:
        libc = ctypes.CDLL(None, use_errno=True)
        pr_capbset_drop, cap_dac_override, cap_dac_read_search = 24, 1, 2
        for cap in (cap_dac_override, cap_dac_read_search):
            if libc.prctl(pr_capbset_drop, cap, 0, 0, 0) != 0:
                raise OSError(ctypes.get_errno(), "prctl(PR_CAPBSET_DROP)")


def test_demo_refuses_an_unwritable_directory(checkout, tmp_path):
    locked = tmp_path / "locked"
    locked.mkdir()
    locked.chmod(0o555)
    try:
        done = demo(checkout, "--profile", "tiny", "--root", locked / "era",
                    preexec_fn=without_permission_override)
    finally:
        locked.chmod(0o755)
    assert_one_line_error(done, 2, f"cannot write the era to {locked / 'era'}",
                          "Permission denied")
    assert list(locked.iterdir()) == []


# A --root that is itself a folder the user may not write, new or holding an
# era, through the offline demo and through the session's --simulate-only:
# generating there is refused in one line as a mistake in the command (the
# folder above would let the demo rename it away and put its own in its
# place); an era already there is read as it is.
@pytest.mark.parametrize("command", [
    ["-m", "devtools.demo"],
    ["-m", "devtools.session", "--simulate-only"],
], ids=["demo", "session-simulate-only"])
@pytest.mark.parametrize("holding, code", [("nothing", 2), ("an era", 0), ("an era, --fresh", 2)])
def test_demo_refuses_to_generate_into_an_unwritable_root(checkout, tmp_path, tiny_era, command,
                                                         holding, code):
    locked = tmp_path / "locked"
    if holding == "nothing":
        locked.mkdir()
    else:
        shutil.copytree(tiny_era, locked)
    before = sorted(p.relative_to(locked) for p in locked.rglob("*"))
    locked.chmod(0o555)
    fresh = ["--fresh"] if "--fresh" in holding else []
    try:
        done = subprocess.run([sys.executable, *command, "--profile", "tiny", "--root", str(locked),
                               *fresh], cwd=checkout, capture_output=True, text=True, timeout=600,
                              preexec_fn=without_permission_override)
    finally:
        locked.chmod(0o755)
    if code:
        assert_one_line_error(done, 2, f"cannot write the era to {locked}: it is not writable")
        assert len(done.stderr.splitlines()) == 1, done.stderr
    else:
        assert done.returncode == 0, done.stdout + done.stderr
    # The folder is the user's still: nothing in it added, removed or replaced.
    assert sorted(p.relative_to(locked) for p in locked.rglob("*")) == before
    assert leftovers(locked) == []
