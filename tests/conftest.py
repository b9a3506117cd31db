"""Fixtures shared by every test area."""

import importlib.util
import pathlib
import sys

# The throwaway PostgreSQL cluster (postgres_dsn, postgres_db). Loaded by
# path, once: the tests are not a package (pytest runs in importlib mode).
_NAME = "brindlecap_tests_postgres_cluster"
if _NAME not in sys.modules:
    _spec = importlib.util.spec_from_file_location(_NAME, pathlib.Path(__file__).with_name("postgres_cluster.py"))
    sys.modules[_NAME] = importlib.util.module_from_spec(_spec)
    _spec.loader.exec_module(sys.modules[_NAME])

postgres_dsn = sys.modules[_NAME].postgres_dsn
postgres_db = sys.modules[_NAME].postgres_db

# The numeric areas' shared helpers (Context, same, close, random_matrix),
# importable as numeric_support from any test file.
if "numeric_support" not in sys.modules:
    _spec = importlib.util.spec_from_file_location("numeric_support", pathlib.Path(__file__).with_name("numeric_support.py"))
    sys.modules["numeric_support"] = importlib.util.module_from_spec(_spec)
    _spec.loader.exec_module(sys.modules["numeric_support"])
