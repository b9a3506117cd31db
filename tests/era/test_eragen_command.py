import os
import subprocess
import sys

from child_support import interrupt_when, template_being_compiled

from .conftest import ROOT

from devtools.eragen import era as eragen  # noqa: E402
from devtools.eragen import integrity  # noqa: E402
from wait_support import DEADLINE  # noqa: E402


def files_under(root):
    return sorted(str(p.relative_to(root)) for p in root.rglob("*") if p.is_file())


def eragen_command(*args):
    return [sys.executable, "-m", "devtools.eragen", *map(str, args)]


def test_writing_over_another_profile_leaves_no_stale_files(tmp_path):
    over = eragen.generate(tmp_path / "over", profile="demo", seed=7)
    (over / "notes.txt").write_text("not the generator's\n")
    eragen.generate(over, profile="tiny", seed=7)
    clean = eragen.generate(tmp_path / "clean", profile="tiny", seed=7)
    assert files_under(over) == sorted(files_under(clean) + ["notes.txt"])
    # Directories the demo era alone had are gone too.
    assert not (over / "eras/7/data/features/core/signal_is/alpha_b.arrow").exists()
    assert sorted(p.name for p in (over / "eras/7/data/features").iterdir()) == ["core", "wide"]


def test_command_refuses_ordinary_mistakes_in_one_line(tmp_path):
    a_file = tmp_path / "era.txt"
    a_file.write_text("mine\n")
    # Each one line on stderr and exit status 2, as the demo and the loopback
    # platform refuse the same mistakes.
    cases = [
        ([], "the following arguments are required: --out (see --help)"),
        (["--profile", "huge", "--out", tmp_path / "era"], "argument --profile: invalid choice"),
        (["--out", a_file], f"--out {a_file} is a file, not a directory"),
        (["--out", a_file / "era"], f"cannot write the era to {a_file / 'era'}"),
        (["--out", tmp_path / "era", "--seed", "-4"], "must be a non-negative integer, got -4"),
    ]
    for args, fragment in cases:
        done = subprocess.run(eragen_command(*args), cwd=ROOT, capture_output=True, text=True,
                              timeout=DEADLINE)
        assert done.returncode == 2, done.stderr
        assert len(done.stderr.splitlines()) == 1 and fragment in done.stderr, done.stderr
        assert done.stdout == ""
    assert a_file.read_text() == "mine\n"
    assert not (tmp_path / "era").exists()


def test_interrupted_command_leaves_no_era_that_looks_complete(tmp_path):
    root = eragen.generate(tmp_path / "era", profile="tiny", seed=7)
    cache = tmp_path / "template"
    # Once the old era's completion mark is gone, the new one is being
    # written; its template being compiled by another generator, it is still
    # being written when the signal comes, however late.
    with template_being_compiled(cache) as compiled:
        run = interrupt_when(eragen_command("--profile", "demo", "--out", root),
                             lambda _: not (root / "platform.json").exists(), step=0.002,
                             signalled=compiled, cwd=ROOT,
                             env=dict(os.environ, BRINDLECAP_ERAGEN_CACHE=str(cache)))
    err = run.stderr
    assert run.returncode == 130, err
    assert "Traceback" not in err and err.strip().splitlines()[-1] == "eragen: interrupted"
    # Either the era is incomplete and says so, or (the signal landed where a
    # native module let it pass) it was finished whole before the answer.
    if (root / "platform.json").exists():
        assert integrity.verify(root, eragen.ERA_NUMBER)["platform"]["profile"] == "demo"
