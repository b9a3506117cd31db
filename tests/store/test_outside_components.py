"""Modules that take names from outside components fail to load with an
import error when a component, or one of the names taken from it, is missing;
the component's own import error is kept in the chain."""

import subprocess
import sys

import pytest
from wait_support import DEADLINE  # noqa: E402

CASES = [
    ("brindlecap._questlogform", "brindlecap._identity_schema", "INSTANCES_DDL_SQLITE"),
    ("brindlecap._questlogform", "brindlecap._identity_schema", "AUTHORS_DDL_SQLITE"),
    ("brindlecap.search_templates.eliteness", "brindlecap._graph_complexity", "measure_graph_complexity"),
    ("brindlecap.opshelf", "brindlecap.functions._typed_shapes", "validate_function_state"),
    ("brindlecap.opshelf", "brindlecap._function_token_safety", "is_retired_source_runtime_transform_module"),
    ("brindlecap.opshelf", "brindlecap.functions._state_restore_observability",
     "log_function_state_restore_rejected"),
    ("brindlecap._spinprefs", "brindlecap._artifact_rotation", "FULL_DOWNLOAD"),
    ("brindlecap.simulate_primitives.metaparameters", "brindlecap.simulate_primitives.errors",
     "MetaparameterError"),
]

# Prints the raised error and every error chained to it, one "Type: text" a line.
SCRIPT = """
import importlib, sys
{setup}
try:
    importlib.import_module({module!r})
except ImportError as exc:
    seen = []
    while exc is not None and exc not in seen:
        seen.append(exc)
        print(f"{{type(exc).__name__}}: {{exc}}")
        exc = exc.__cause__ or exc.__context__
else:
    print("loaded")
"""


def load(module, setup):
    code = SCRIPT.format(module=module, setup=setup)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=DEADLINE)
    assert out.stdout.startswith(("ImportError", "ModuleNotFoundError")), out.stdout + out.stderr
    return out.stdout.splitlines()


@pytest.mark.parametrize("module, component, name", CASES)
def test_a_missing_name_of_a_component_is_an_import_error(module, component, name):
    chain = load(module, f"delattr(importlib.import_module({component!r}), {name!r})")
    assert any(line.startswith(f"ImportError: cannot import name '{name}' from '{component}'")
               for line in chain), chain


@pytest.mark.parametrize(
    "module, component",
    [
        ("brindlecap.search_templates.eliteness", "brindlecap._graph_complexity"),
        ("brindlecap._questlogform", "brindlecap._identity_schema"),
        ("brindlecap._spinprefs", "brindlecap._artifact_rotation"),
    ],
)
def test_a_missing_component_is_a_module_not_found_error(module, component):
    # Imported once first, so the package holds it as an attribute: a lookup
    # through the package would still find it.
    chain = load(module, f"importlib.import_module({component!r}); sys.modules[{component!r}] = None")
    assert any(line.startswith("ModuleNotFoundError:") for line in chain), chain
