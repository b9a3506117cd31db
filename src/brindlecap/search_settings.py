"""Search settings that may sit in settings.yaml beside the feature-rotation keys."""

from __future__ import annotations

REQUIRED_SEARCH_KNOBS = frozenset(
    {
        "batch_size",
        "process_count",
        "improvement_rounds",
        "search_time_budget_seconds",
        # The knobs of the genetic template.
        "population_size",
        "generations",
        "operator_rates",
        "elite_fraction",
        "seed",
        "parsimony_weight",
        "diversity_weight",
    }
)

# What the background worker needs to run a search from a template name, a
# template file or a settings file.

import dataclasses as _dataclasses
import os as _os

DEFAULT_ALGORITHM = "genetic"
DEFAULT_BATCH_SIZE = 32
DEFAULT_PROCESS_TIMEOUT_SECONDS = 300.0
DEFAULT_SEED = 0
DEFAULT_RESTART_THRESHOLD = 20
DEFAULT_ELITE_FRACTION = 0.1
DEFAULT_DIVERSITY_WEIGHT = 0.1
DEFAULT_PARSIMONY_WEIGHT = 0.01
DEFAULT_OPERATOR_RATES = {"mutate": 0.6, "crossover": 0.3, "fresh": 0.1}
DEFAULT_POPULATION_SIZE = 32
DEFAULT_GENERATIONS = 30


def default_n_jobs() -> int:
    """One worker per available core, leaving one for the session."""
    return max(1, (_os.cpu_count() or 1) - 1)


@_dataclasses.dataclass(frozen=True)
class SearchSettings:
    default_algorithm: str = DEFAULT_ALGORITHM
    n_jobs: int = 1
    batch_size: int = DEFAULT_BATCH_SIZE
    process_timeout_seconds: float = DEFAULT_PROCESS_TIMEOUT_SECONDS
    seed: int = DEFAULT_SEED
    restart_threshold: int = DEFAULT_RESTART_THRESHOLD
    elite_fraction: float = DEFAULT_ELITE_FRACTION
    diversity_weight: float = DEFAULT_DIVERSITY_WEIGHT
    parsimony_weight: float = DEFAULT_PARSIMONY_WEIGHT
    operator_rates: dict = _dataclasses.field(default_factory=lambda: dict(DEFAULT_OPERATOR_RATES))
    population_size: int = DEFAULT_POPULATION_SIZE
    generations: int = DEFAULT_GENERATIONS


def load_search_settings(path) -> SearchSettings:
    """Read the search keys of a settings file; unknown keys are refused by name."""
    import yaml

    with open(_os.fspath(path), encoding="utf-8") as fh:
        data = yaml.safe_load(fh) or {}
    if not isinstance(data, dict):
        raise ValueError(f"search settings in {path} must be a mapping")
    section = data.get("search", data)
    known = {f.name for f in _dataclasses.fields(SearchSettings)}
    unknown = sorted(set(section) - known)
    if unknown:
        raise ValueError(f"unknown search settings: {', '.join(map(str, unknown))}")
    return SearchSettings(**section)
