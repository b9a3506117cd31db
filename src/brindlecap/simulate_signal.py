"""Local simulation entry of the contributor surface.

Onboarding fills the vocabulary caches below when it initialises the local
simulation with a bootstrapped runtime; until then they are empty.
"""

from __future__ import annotations

from typing import Any

# The raw vocabulary the local simulation was initialised with, and the
# template-friendly view of it; None until onboarding sets them.
_vocabulary_raw: dict[str, Any] | None = None
_vocabulary: dict[str, Any] | None = None

# The runtime's pieces onboarding hands over once a runtime is bootstrapped
# (sync manager, vault, evaluator, tracker, registry, ...), by keyword.
_singletons: dict[str, Any] = {}


def init_simulate_signal(**singletons: Any) -> None:
    """Keep the bootstrapped runtime's pieces for the local simulation."""
    global _vocabulary_raw, _vocabulary
    _singletons.clear()
    _singletons.update(singletons)
    _vocabulary_raw = singletons.get("vocabulary_raw")
    _vocabulary = singletons.get("vocabulary")
