"""The native code's calls whose form differs between the CPython versions
the package admits go through cpp/py/include/brindlecap/py/capi.hpp, which
gives each version its own form. Used anywhere else, such a call builds on
every version and goes wrong on some only (a class's tp_dict is null for the
built-in types from 3.12 on; 3.13 no longer sets the flag of a valid version
tag); and a Python object held in a C++ static with a destructor is released
at the process's exit, after the interpreter's end, which crashes from 3.12
on. This finds either on whichever version the tests run."""

import re
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
CAPI = REPO / "cpp" / "py" / "include" / "brindlecap" / "py" / "capi.hpp"

ONLY_IN_CAPI = {
    "a class's own dictionary (capi::type_dict)": re.compile(r"(->|\.)tp_dict\b"),
    "a class's attribute-cache version (capi::type_version)":
        re.compile(r"\btp_version_tag\b|\bPy_TPFLAGS_VALID_VERSION_TAG\b"),
    "a weak reference's target (capi::weakref_target)": re.compile(r"\bPyWeakref_GetObject\b"),
    "an interpreter internal": re.compile(r"\b_Py[A-Za-z]\w*\s*\("),
}
# A static of a Python object type (not a pointer or a reference to one
# made with new, kept for the process), made empty, assigned or made from a
# text; a static function returning one is no such static.
RELEASED_AT_EXIT = re.compile(
    r"^\s*(static|thread_local)\s+(const\s+)?nb::(object|str|bytes|tuple|list|dict|set|int_|float_)"
    r"\s+\w+\s*(;|=|\{|\(\s*\")", re.M)


def native_sources():
    return sorted(p for p in (REPO / "cpp").rglob("*") if p.suffix in (".cpp", ".hpp"))


def code_of(path):
    """The file's text without its comments (line comments, as the code writes
    them), so that a comment naming a call is not taken for a use."""
    return "\n".join(re.sub(r"//.*$", "", line) for line in path.read_text().splitlines())


@pytest.mark.parametrize("what", sorted(ONLY_IN_CAPI))
def test_a_version_dependent_call_is_made_through_capi_only(what):
    pattern = ONLY_IN_CAPI[what]
    found = [f"{p.relative_to(REPO)}:{n}" for p in native_sources() if p != CAPI
             for n, line in enumerate(code_of(p).splitlines(), 1) if pattern.search(line)]
    assert found == [], f"{what} outside capi.hpp"
    assert pattern.search(code_of(CAPI))


def test_no_python_object_is_held_in_a_static_released_at_exit():
    found = [f"{p.relative_to(REPO)}: {m.group(0).strip()}" for p in native_sources()
             for m in RELEASED_AT_EXIT.finditer(code_of(p))]
    assert found == []
