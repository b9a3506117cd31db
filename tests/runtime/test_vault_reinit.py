import pytest

from brindlecap import _strongboxstart
from brindlecap._strongboxstart import _initialized_checker, vault_already_initialized_is_ready
from brindlecap.logging_style import LIBRARY_SURFACE_SUCCESS_EVENTS

SURFACE = "Vault initialization"
KEYWORDS = {"sub_service": "vault", "component": "init"}
SECOND_INIT = RuntimeError("Vault already initialized for this era")


def error_event(reason):
    return ("event", (SURFACE, "error"), {**KEYWORDS, "metadata": {"reason": reason}})


class Vault:
    def __init__(self, answer=True):
        self.answer = answer
        self.calls = 0

    def is_initialized(self):
        self.calls += 1
        if isinstance(self.answer, BaseException):
            raise self.answer
        return self.answer


class Wrapper:
    def __init__(self, **attrs):
        self.__dict__.update(attrs)


def test_marker_constant():
    assert _strongboxstart._VAULT_ALREADY_INITIALIZED == "vault already initialized"


@pytest.mark.parametrize(
    "message",
    ["boom", "vault is already initialized", "vault already  initialized", ""],
)
def test_other_errors_return_false_without_checker_or_event(message, surface_events):
    vault = Vault()
    assert vault_already_initialized_is_ready(vault, ValueError(message)) is False
    assert vault.calls == 0
    assert surface_events.calls == []


@pytest.mark.parametrize(
    "message",
    ["vault already initialized", "VAULT ALREADY INITIALIZED", "era 12: Vault Already Initialized (seed)"],
)
def test_ready_vault_accepts_the_second_init(message, surface_events):
    vault = Vault(True)
    assert vault_already_initialized_is_ready(target=vault, exc=RuntimeError(message)) is True
    assert vault.calls == 1
    assert surface_events.calls == [
        ("events", (SURFACE, LIBRARY_SURFACE_SUCCESS_EVENTS), {**KEYWORDS, "metadata": {"initialized": True}})
    ]


@pytest.mark.parametrize("answer", [False, [], 0, None])
def test_vault_that_is_not_ready_refuses(answer, surface_events):
    with pytest.raises(RuntimeError) as info:
        vault_already_initialized_is_ready(Vault(answer), SECOND_INIT)
    assert str(info.value) == (
        "vault second-init guard saw an already-initialized error, but is_initialized() returned false"
    )
    assert info.value.__cause__ is SECOND_INIT
    assert surface_events.calls == [error_event("not_initialized")]


@pytest.mark.parametrize(
    "target",
    [object(), Wrapper(is_initialized=True), Wrapper(_vault=Wrapper(is_initialized="yes")), None],
)
def test_no_callable_checker(target, surface_events):
    with pytest.raises(RuntimeError) as info:
        vault_already_initialized_is_ready(target, SECOND_INIT)
    assert str(info.value) == (
        "vault second-init guard needs is_initialized() before it can treat the "
        "initialization error as idempotent"
    )
    assert info.value.__cause__ is SECOND_INIT
    assert surface_events.calls == [error_event("missing_initialized_checker")]


def test_checker_failure_is_reported_with_its_cause(surface_events):
    failure = OSError("vault handle closed")
    with pytest.raises(RuntimeError) as info:
        vault_already_initialized_is_ready(Vault(failure), SECOND_INIT)
    assert str(info.value) == "vault second-init guard could not verify initialized state"
    assert info.value.__cause__ is failure
    assert surface_events.calls == [error_event("checker_failed")]


def test_truth_test_failure_counts_as_checker_failure(surface_events):
    class Ambiguous:
        def __bool__(self):
            raise ValueError("ambiguous")

    with pytest.raises(RuntimeError, match="could not verify") as info:
        vault_already_initialized_is_ready(Vault(Ambiguous()), SECOND_INIT)
    assert isinstance(info.value.__cause__, ValueError)


def test_interrupt_from_checker_passes_through(surface_events):
    with pytest.raises(KeyboardInterrupt):
        vault_already_initialized_is_ready(Vault(KeyboardInterrupt()), SECOND_INIT)
    assert surface_events.calls == []


def test_checker_search_order():
    inner, outer, other = Vault(), Vault(), Vault()
    # the wrapped vault is asked when the wrapper has no checker
    assert _initialized_checker(Wrapper(_vault=inner)) == inner.is_initialized
    # the wrapper's own checker wins
    assert _initialized_checker(Wrapper(_vault=inner, is_initialized=outer.is_initialized)) == outer.is_initialized
    # `_vault` before `vault`
    assert _initialized_checker(Wrapper(_vault=inner, vault=other)) == inner.is_initialized
    assert _initialized_checker(Wrapper(_vault=None, vault=other)) == other.is_initialized
    assert _initialized_checker(Wrapper()) is None


def test_wrapped_vault_decides(surface_events):
    vault = Vault(True)
    assert vault_already_initialized_is_ready(Wrapper(_vault=vault, vault=vault), SECOND_INIT) is True
    assert vault.calls == 1


def test_failing_vault_attribute_counts_as_absent():
    other = Vault()

    class Adapter:
        vault = other

        @property
        def _vault(self):
            raise RuntimeError("not loaded")

    assert _initialized_checker(Adapter()) == other.is_initialized


def test_same_vault_under_both_names_is_examined_once():
    seen = []

    class Probe:
        def __getattr__(self, name):
            seen.append(name)
            raise AttributeError(name)

    probe = Probe()
    assert _initialized_checker(Wrapper(_vault=probe, vault=probe)) is None
    assert seen.count("is_initialized") == 1


def test_checker_lookup_errors_other_than_missing_propagate():
    class Broken:
        @property
        def is_initialized(self):
            raise OSError("driver gone")

    with pytest.raises(OSError, match="driver gone"):
        _initialized_checker(Broken())


def test_failing_event_call_propagates(monkeypatch):
    import brindlecap.logging_style as style

    def broken(*args, **kwargs):
        raise OSError("log sink down")

    monkeypatch.setattr(style, "log_library_surface_event", broken)
    with pytest.raises(OSError, match="log sink down"):
        vault_already_initialized_is_ready(Vault(False), SECOND_INIT)


def test_documentation_line():
    assert vault_already_initialized_is_ready.__doc__.endswith(
        "Return True only when a second-init error is backed by ready state."
    )
