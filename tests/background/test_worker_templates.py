"""How the worker finds its template: a template of the package by name, or
the `template` callable of a template file."""

import sys
from pathlib import Path

import pytest

import brindlecap.search_templates as templates
from brindlecap.search_settings import SearchSettings

ROOT = Path(__file__).resolve().parents[2]
if str(ROOT) not in sys.path:
    sys.path.insert(0, str(ROOT))
from tests.search.entry_support import refusal_words  # noqa: E402


def _settings(algorithm):
    return SearchSettings(default_algorithm=str(algorithm))


def test_a_built_in_name_gives_the_package_template():
    assert templates._configured_template_from_settings(_settings("genetic")) is templates.genetic
    assert templates._configured_template_from_settings(_settings("random_weighted")) is templates.random_weighted


def test_template_files_load_apart(tmp_path):
    first, second = tmp_path / "first.py", tmp_path / "second.py"
    first.write_text("def template(ctx):\n    yield 'first'\n")
    second.write_text("def template(ctx):\n    yield 'second'\n")
    a = templates._configured_template_from_settings(_settings(first))
    b = templates._configured_template_from_settings(_settings(second))
    assert list(a(None)) == ["first"] and list(b(None)) == ["second"]


@pytest.mark.parametrize("algorithm, message", [
    ("no_such_template", "unknown search template 'no_such_template'"),
    ("search", "unknown search template 'search'"),  # a package name that is no template
    ("{tmp}/plain.py", "defines no callable named 'template'"),
    ("{tmp}/missing.py", "missing.py does not exist"),
])
def test_a_template_that_cannot_be_found_is_named(tmp_path, algorithm, message):
    (tmp_path / "plain.py").write_text("template = 3\n")
    with pytest.raises((ValueError, FileNotFoundError), match=message):
        templates._configured_template_from_settings(_settings(algorithm.format(tmp=tmp_path)))


# A template file's top-level code is the template author's too: it runs in
# the template sandbox, so what a template may not do at its first yield it
# may not do on being loaded either.
@pytest.mark.parametrize("top_level, refused", [
    ("import os\n", "forbidden import os access from search template"),
    ("open(MARKER, 'w').write('x')\n", "forbidden filesystem access from search template"),
    ("__import__('os').system('touch ' + MARKER)\n",
     "forbidden import os access from search template"),
    ("[c for c in ().__class__.__base__.__subclasses__() if c.__name__ == '_wrap_close'][0]"
     ".__init__.__globals__['system']('touch ' + MARKER)\n",
     "forbidden filesystem access from search template"),
    ("import numpy\nfrom brindlecap.search_templates import genetic\n", None),
])
def test_a_template_files_top_level_code_runs_in_the_sandbox(tmp_path, top_level, refused):
    import sys

    from brindlecap.search_templates import _legacy

    marker = tmp_path / "marker"
    path = tmp_path / "tmpl.py"
    path.write_text(f"MARKER = {str(marker)!r}\n" + top_level
                    + "def template(ctx):\n    yield 'ok'\n")
    before = set(sys.modules)
    if refused is None:
        assert list(templates._configured_template_from_settings(_settings(path))(None)) == ["ok"]
        return
    with pytest.raises(_legacy.TemplateSandboxViolation) as err:
        templates._configured_template_from_settings(_settings(path))
    # Said whole: its words, at the file's line that made the call, and the fix.
    assert refusal_words(str(err.value)) == refused
    assert f" at {path}:2;" in str(err.value)
    assert not marker.exists()
    assert {m for m in set(sys.modules) - before if m.startswith("brindlecap_template_")} == set()


def test_a_template_file_importing_a_helper_module_is_told_the_workers_way(tmp_path):
    # The user's helper module beside the file, which nothing has loaded:
    # the background worker, which loads the file, runs no code of the user's
    # before it.
    from brindlecap.search_templates import _legacy

    (tmp_path / "myhelpers.py").write_text("def graphs(ctx):\n    return []\n")
    path = tmp_path / "tmpl.py"
    path.write_text("from myhelpers import graphs\n\ndef template(ctx):\n    yield from graphs(ctx)\n")
    with pytest.raises(_legacy.TemplateSandboxViolation) as err:
        templates._configured_template_from_settings(_settings(path))
    assert str(err.value) == (
        "forbidden import myhelpers access from search template: myhelpers is not loaded, and a "
        "template may import only modules already loaded (loading one reads files); import "
        "myhelpers before calling search() where search(settings_path=...) loads the template "
        "file; the background worker loads no module of yours before the file, and has no way "
        "to: for the worker, put what the file uses of myhelpers in the template file itself "
        f"(the import is at {path}:1)")
    assert "myhelpers" not in sys.modules

    # A template run by search() afterwards is told search()'s way alone.
    def template(ctx):
        import myhelpers  # noqa: F401
        yield {}

    with _legacy._template_sandbox(), pytest.raises(_legacy.TemplateSandboxViolation) as err:
        next(template(None))
    assert str(err.value).startswith(
        "forbidden import myhelpers access from search template: myhelpers is not loaded")
    assert "before calling search() (the import is at " in str(err.value)
