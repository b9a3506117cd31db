"""Loads the installed operator catalogue."""

from __future__ import annotations

import importlib


def load_opcodex():
    """Return the operator catalogue (name -> entry record).

    Raises RuntimeError when the catalogue module is not installed.
    """
    try:
        module = importlib.import_module("brindlecap._opcodex")
    except ImportError as exc:
        raise RuntimeError("operator catalogue module brindlecap._opcodex is not installed") from exc
    return module.FUNCTION_CATALOG
