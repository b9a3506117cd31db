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
