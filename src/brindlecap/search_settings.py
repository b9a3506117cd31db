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


# Far above any host's processor count (the search caps the count at that):
# a larger request is a mistake, not a wish for more workers.
MAX_N_JOBS = 4096
MAX_BATCH_SIZE = 1_000_000


def default_n_jobs() -> int:
    """One worker per available core, leaving one for the session."""
    return max(1, (_os.cpu_count() or 1) - 1)


def _shown(value) -> str:
    import reprlib

    return f"{type(value).__name__} {reprlib.repr(value)}"


def checked_n_jobs(value, *, minimum: int = 1) -> int:
    """`value` as a job count, refused with an error naming `n_jobs` unless it
    is a whole number from `minimum` to `MAX_N_JOBS` (a bool is not one)."""
    import operator

    if isinstance(value, bool):
        raise TypeError(f"n_jobs must be an integer, got {_shown(value)}")
    try:
        count = operator.index(value)
    except TypeError:
        raise TypeError(f"n_jobs must be an integer, got {_shown(value)}") from None
    if count < minimum:
        # Other libraries read -1 as "every core"; this count is the number
        # of worker threads itself.
        raise ValueError(f"n_jobs must be >= {minimum}, got {count}: give the number of worker "
                         f"threads, a whole number of {minimum} or more"
                         + (" (a negative one does not mean one per core here: for that, give "
                            "os.cpu_count())" if count < 0 else ""))
    if count > MAX_N_JOBS:
        raise ValueError(f"n_jobs must be at most {MAX_N_JOBS}, got {count}")
    return count


def _integer(name, value, low, high=None, *, what="search setting"):
    if isinstance(value, bool) or not isinstance(value, int):
        raise ValueError(f"{what} {name} must be an integer, got {_shown(value)}")
    # Checked and kept as a plain int: a subclass's own methods never run again.
    value = int(value)
    if value < low or (high is not None and value > high):
        bound = f"from {low} to {high}" if high is not None else f"at least {low}"
        raise ValueError(f"{what} {name} must be {bound}, got {value}")
    return value


def _number(name, value, *, low=0.0, high=None, low_open=False, high_open=False,
            what="search setting"):
    import math

    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise ValueError(f"{what} {name} must be a finite number, got {_shown(value)}")
    # Checked and kept as a plain number: a subclass's own methods never run again.
    value = int(value) if isinstance(value, int) else float(value)
    if not math.isfinite(value):
        raise ValueError(f"{what} {name} must be a finite number, got {_shown(value)}")
    too_low = value <= low if low_open else value < low
    too_high = high is not None and (value >= high if high_open else value > high)
    if too_low or too_high:
        bound = f"above {low:g}" if low_open else f"at least {low:g}"
        if high is not None:
            bound += f" and below {high:g}" if high_open else f" and at most {high:g}"
        raise ValueError(f"{what} {name} must be {bound}, got {value!r}")
    return float(value)


def checked_genetic_knobs(*, population_size, generations, operator_rates, elite_fraction, seed,
                          parsimony_weight, diversity_weight, what="search setting") -> dict:
    """The genetic template's knobs, each checked (one rule, whether they come
    from a settings file or are passed to the template): refused with an error
    naming the knob, prefixed by `what`. Rates missing from `operator_rates`
    are 0."""
    rates = operator_rates
    if not isinstance(rates, dict) or not rates:
        raise ValueError(f"{what} operator_rates must be a mapping of "
                         f"{', '.join(DEFAULT_OPERATOR_RATES)} to rates, got {_shown(rates)}")
    unknown = sorted(map(str, set(rates) - set(DEFAULT_OPERATOR_RATES)))
    if unknown:
        raise ValueError(f"{what} operator_rates names unknown operators: "
                         f"{', '.join(unknown)}; known: {', '.join(DEFAULT_OPERATOR_RATES)}")
    rates = {op: _number(f"operator_rates.{op}", rates.get(op, 0.0), what=what)
             for op in DEFAULT_OPERATOR_RATES}
    if not sum(rates.values()) > 0:
        raise ValueError(f"{what} operator_rates must give at least one operator a rate above 0")
    return {
        "population_size": _integer("population_size", population_size, 2, what=what),
        "generations": _integer("generations", generations, 1, what=what),
        "operator_rates": rates,
        # Every member kept as an elite would leave no room for a child.
        "elite_fraction": _number("elite_fraction", elite_fraction, high=1.0, low_open=True,
                                  high_open=True, what=what),
        "seed": _integer("seed", seed, 0, 2 ** 64 - 1, what=what),
        "parsimony_weight": _number("parsimony_weight", parsimony_weight, what=what),
        "diversity_weight": _number("diversity_weight", diversity_weight, what=what),
    }


@_dataclasses.dataclass(frozen=True)
class SearchSettings:
    """The search's settings, each checked when the record is made, so a bad
    value is refused by name here and never reaches a running search."""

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

    def __post_init__(self):
        if not isinstance(self.default_algorithm, str) or not self.default_algorithm.strip():
            raise ValueError("search setting default_algorithm must be a template name or a "
                             f"template file, got {_shown(self.default_algorithm)}")
        try:
            checked_n_jobs(self.n_jobs)
        except (TypeError, ValueError) as exc:
            raise ValueError(f"search setting {exc}") from None
        _integer("batch_size", self.batch_size, 1, MAX_BATCH_SIZE)
        _number("process_timeout_seconds", self.process_timeout_seconds, low_open=True)
        _integer("restart_threshold", self.restart_threshold, 1)
        checked_genetic_knobs(
            population_size=self.population_size, generations=self.generations,
            operator_rates=self.operator_rates, elite_fraction=self.elite_fraction,
            seed=self.seed, parsimony_weight=self.parsimony_weight,
            diversity_weight=self.diversity_weight)


def _nearest_known(unknown, known) -> str:
    """" (did you mean n_jobs for n_job, ...?)" for the unknown keys near a
    known one, nothing when none is."""
    import difflib

    near = []
    for key in unknown:
        folded = {k.casefold(): k for k in known}
        match = folded.get(key.casefold()) or next(iter(difflib.get_close_matches(key, known, 1)), None)
        if match is not None:
            near.append(f"{match} for {key}")
    return f" (did you mean {', '.join(near)}?)" if near else ""


def _yaml_error_account(exc) -> str:
    """A YAML error on one line, with where in the file it is: the problem
    at its line and column, after what it was reading and where that began."""
    problem, mark = getattr(exc, "problem", None), getattr(exc, "problem_mark", None)
    if not isinstance(problem, str) or mark is None:
        return str(exc).splitlines()[0] if str(exc) else type(exc).__name__
    said = f"{problem} at line {mark.line + 1}, column {mark.column + 1}"
    context, begun = getattr(exc, "context", None), getattr(exc, "context_mark", None)
    if isinstance(context, str) and begun is not None:
        said += f" ({context} that begins at line {begun.line + 1}, column {begun.column + 1})"
    return said


def load_search_settings(path) -> SearchSettings:
    """Read the search keys of a settings file; unknown keys and bad values are
    refused by name, with the file's path."""
    import yaml

    path = _os.fspath(path)
    try:
        with open(path, encoding="utf-8") as fh:
            data = yaml.safe_load(fh) or {}
    except FileNotFoundError:
        raise FileNotFoundError(f"search settings file {path} does not exist") from None
    except IsADirectoryError:
        raise IsADirectoryError(f"search settings file {path} is a folder, not a file") from None
    except UnicodeDecodeError:
        raise ValueError(f"search settings file {path} is not UTF-8 text") from None
    except yaml.YAMLError as exc:
        raise ValueError(f"search settings file {path} is not valid YAML: {_yaml_error_account(exc)}") from None
    if not isinstance(data, dict):
        raise ValueError(f"search settings in {path} must be a mapping")
    section = data.get("search", data)
    if not isinstance(section, dict):
        raise ValueError(f"search settings in {path} must be a mapping")
    known = {f.name for f in _dataclasses.fields(SearchSettings)}
    unknown = sorted(set(map(str, section)) - known)
    if unknown:
        raise ValueError(f"search settings file {path}: unknown search settings: {', '.join(unknown)}"
                         f"{_nearest_known(unknown, known)}; the keys a settings file takes: "
                         f"{', '.join(sorted(known))} (docs/python.md, \"Search settings\")")
    try:
        return SearchSettings(**{str(k): v for k, v in section.items()})
    except ValueError as exc:
        raise ValueError(f"{path}: {exc}") from None
