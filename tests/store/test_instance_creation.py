import logging

import pytest

from brindlecap import opshelf
from brindlecap.functions._typed_shapes import FunctionState, InvalidFunctionStateError
from brindlecap.functions.rotations._boilerplate import RotationBase
from brindlecap.opshelf import FunctionEntry, FunctionStore
from wait_support import DEADLINE  # noqa: E402

OPERATOR_MODULE = "brindlecap_store_test_operators"


def test_rotation_receives_the_stores_column_count(store):
    op = store.create_instance("scaled", factor=2.0)
    assert isinstance(op, RotationBase)
    assert (op.factor, op.given_n_alloc) == (2.0, 500)
    assert store.get_entry("scaled").factory is type(op)


def test_callers_column_count_is_never_replaced(store):
    assert store.create_instance("scaled", N_alloc=7).given_n_alloc == 7


def test_rotation_without_n_alloc_is_built_again_without_it(store):
    op = store.create_instance("fixed", window=5)
    assert op.window == 5


def test_callers_n_alloc_for_a_rotation_that_refuses_it_is_not_retried(store):
    with pytest.raises(TypeError):
        store.create_instance("fixed", window=5, N_alloc=9)


def test_a_type_error_of_a_keyword_collecting_constructor_propagates(store):
    with pytest.raises(TypeError, match="window too large"):
        store.create_instance("picky", window=500)
    assert store.create_instance("picky", window=5).extra == {"N_alloc": 500}


def test_reduction_receives_both_shape_values(store):
    op = store.create_instance("pool")
    assert (op.window, op.N_alloc, op.A) == (20, 500, 3)
    op = store.create_instance("pool", A=9)
    assert op.A == 9


def test_reduction_on_a_store_with_only_a(store):
    only_a = store.with_shape(N_alloc=None)
    bare = FunctionStore(A=4)
    bare._entries, bare._by_type = only_a._entries, only_a._by_type
    op = bare.create_instance("pool")
    assert (op.N_alloc, op.A) == (None, 4)
    assert bare.create_instance("scaled").given_n_alloc is None


def test_aggregation_never_receives_shape_keywords(store):
    assert store.create_instance("gather", k=1).kwargs == {"k": 1}


def test_store_without_shape_values_passes_the_checked_keywords_only(operator_module):
    s = FunctionStore()
    s.add(FunctionEntry(name="pool", function_type="reduction", module_path=OPERATOR_MODULE,
                        class_name="Pool"))
    op = s.create_instance("pool", window=3)
    assert (op.window, op.N_alloc, op.A, op.extra) == (3, None, None, {})


def test_filtration_is_refused_before_the_check(store):
    with pytest.raises(TypeError) as info:
        store.create_instance("filter")  # its required "k" is missing
    assert str(info.value) == ("Cannot create instance for filtration function 'filter' -- "
                               "use FiltrationOperator dispatch instead")
    assert store.get_entry("filter").factory is None


def test_failed_parameter_check_constructs_nothing(store):
    with pytest.raises(ValueError, match="Missing required parameter 'window'"):
        store.create_instance("fixed")
    assert store.get_entry("fixed").factory is None


def test_unknown_name(store):
    with pytest.raises(KeyError):
        store.create_instance("nope")


def test_entry_without_factory_metadata(store):
    store.add(FunctionEntry(name="bare", function_type="rotation", module_path="x.y", class_name=""))
    with pytest.raises(RuntimeError) as info:
        store.create_instance("bare")
    assert str(info.value) == "Function 'bare' has no SDK-local factory metadata"


def test_missing_module_or_class_caches_nothing(store):
    store.add(FunctionEntry(name="gone", function_type="rotation", module_path="brindlecap.no_such_module",
                            class_name="X"))
    store.add(FunctionEntry(name="noclass", function_type="rotation", module_path=OPERATOR_MODULE,
                            class_name="Missing"))
    with pytest.raises(ImportError):
        store.create_instance("gone")
    with pytest.raises(AttributeError):
        store.create_instance("noclass")
    assert store.get_entry("gone").factory is None and store.get_entry("noclass").factory is None


def test_retired_source_tree_module_is_refused_without_import(store, monkeypatch):
    tried = []
    monkeypatch.setattr("importlib.import_module", lambda name: tried.append(name))
    with pytest.raises(ModuleNotFoundError) as info:
        opshelf._import_catalog_module("runtime_transforms.zscore")
    assert str(info.value) == ("SDK packaged runtime-transform module is required; source-tree "
                               "runtime-transform metadata is not executable by the SDK")
    store.add(FunctionEntry(name="old", function_type="rotation", module_path="runtime_transforms.zscore",
                            class_name="Z"))
    with pytest.raises(ModuleNotFoundError):
        store.create_instance("old")
    assert tried == [] and store.get_entry("old").factory is None


def test_factory_resolution_is_cached_and_shared_with_shaped_stores(store):
    derived = store.with_shape(N_alloc=11)
    op = derived.create_instance("scaled")
    assert op.given_n_alloc == 11
    assert store.get_entry("scaled").factory is type(op)


def test_factory_accepts_kwarg():
    class Explicit:
        def __init__(self, window, N_alloc=None):
            pass

    class Collecting:
        def __init__(self, **kwargs):
            pass

    class Plain:
        def __init__(self, window):
            pass

    assert opshelf._factory_accepts_kwarg(Explicit, "N_alloc")
    assert opshelf._factory_accepts_kwarg(Collecting, "N_alloc")
    assert not opshelf._factory_accepts_kwarg(Plain, "N_alloc")
    assert opshelf._factory_accepts_kwarg(RotationBase, "N_alloc")  # no readable parameter list
    assert opshelf._factory_accepts_kwarg(42, "N_alloc")


# ---------------------------------------------------------------- state restore


@pytest.fixture
def rejections(caplog):
    caplog.set_level(logging.WARNING, logger="brindlecap.function_state_restore")
    return lambda: [r for r in caplog.records if r.getMessage() == "function_state_restore_rejected"]


def test_state_is_checked_then_restored(store, rejections):
    op = store.create_instance_from_state("running", FunctionState("running", 2, {"total": 4.5}), window=3)
    assert (op.total, op.window, op._n_alloc) == (4.5, 3, 500)
    assert rejections() == []


def test_stateless_entry_refuses_a_state_and_logs_it(store, rejections):
    with pytest.raises(InvalidFunctionStateError) as info:
        store.create_instance_from_state("scaled", {"total": 1})
    err = info.value
    assert str(err) == "Function 'scaled' is stateless"
    assert (err.function_name, err.expected_function_version, err.state_type, err.reason) == (
        "scaled", 1, "dict", "stateless_function")
    [record] = rejections()
    assert (record.reason, record.state_type, record.function_name) == ("stateless_function", "dict", "scaled")
    assert record.error_message == "Function 'scaled' is stateless"
    assert store.get_entry("scaled").factory is None


@pytest.mark.parametrize(
    "state",
    [FunctionState("other", 2, {}), FunctionState("running", 1, {}), {"total": 1}],
)
def test_refused_state_is_logged_once_and_reraised_unchanged(store, rejections, state, monkeypatch):
    seen = []
    original = opshelf.validate_function_state

    def spy(*args, **kwargs):
        try:
            return original(*args, **kwargs)
        except InvalidFunctionStateError as exc:
            seen.append(exc)
            raise

    monkeypatch.setattr(opshelf, "validate_function_state", spy)
    with pytest.raises(InvalidFunctionStateError) as info:
        store.create_instance_from_state("running", state, window=3)
    assert info.value is seen[0]
    assert len(rejections()) == 1
    assert store.get_entry("running").factory is None


def test_failing_set_state_is_wrapped_with_its_error_as_context(store, rejections):
    with pytest.raises(InvalidFunctionStateError) as info:
        store.create_instance_from_state("running", FunctionState("running", 2, {}), window=3)
    assert str(info.value) == "Failed to restore state for function 'running': 'total'"
    assert isinstance(info.value.__context__, KeyError)
    assert rejections() == []


def test_parameter_errors_of_a_restore_propagate_unlogged(store, rejections):
    with pytest.raises(ValueError, match="above maximum 50"):
        store.create_instance_from_state("running", FunctionState("running", 2, {"total": 1}), window=99)
    assert rejections() == []


def test_restore_goes_through_an_overridden_create_instance(store):
    class Counting(FunctionStore):
        calls = 0

        def create_instance(self, name, **kwargs):
            Counting.calls += 1
            return super().create_instance(name, **kwargs)

    s = Counting(N_alloc=3)
    s._entries, s._by_type = store._entries, store._by_type
    s.create_instance_from_state("running", FunctionState("running", 2, {"total": 0}), window=1)
    assert Counting.calls == 1


def test_without_the_observability_component_a_local_logger_records_rejections():
    import subprocess
    import sys

    code = """
import logging, sys
sys.modules["brindlecap.functions._state_restore_observability"] = None
records = []
class Keep(logging.Handler):
    def emit(self, record):
        records.append(record)
logging.getLogger("brindlecap.function_state_restore").addHandler(Keep())
from brindlecap import opshelf
s = opshelf.FunctionStore()
s.add(opshelf.FunctionEntry(name="f", function_type="rotation"))
try:
    s.create_instance_from_state("f", [])
except opshelf.InvalidFunctionStateError:
    pass
[r] = records
assert r.levelno == logging.WARNING and r.getMessage() == "function_state_restore_rejected", r
assert (r.function_name, r.expected_function_version, r.state_type, r.reason) == ("f", 1, "list", "stateless_function")
assert r.error_message == "Function 'f' is stateless"
print("ok")
"""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=DEADLINE)
    assert out.stdout.strip() == "ok", out.stderr


def test_an_interrupt_during_set_state_is_not_turned_into_a_refused_restore(store, operator_module):
    class Interrupted(operator_module.Running):
        def set_state(self, state):
            raise KeyboardInterrupt

    operator_module.Interrupted = Interrupted
    store.add(FunctionEntry(name="interrupted", function_type="rotation", module_path=OPERATOR_MODULE,
                            class_name="Interrupted", stateful=True,
                            param_schema=[{"name": "window", "type": "int"}]))
    with pytest.raises(KeyboardInterrupt):
        store.create_instance_from_state("interrupted", FunctionState("interrupted", 1, {}), window=1)



class _Recorded:
    calls = []


class _PlainReduction(_Recorded):
    def __init__(self, window=1):
        self.calls.append("built")


class _RefusingRotation(_Recorded):
    def __init__(self, window=1, N_alloc=None):
        self.calls.append(N_alloc)
        raise ValueError("bad window")


class _AlwaysTypeError(_Recorded):
    def __init__(self, window=1):
        self.calls.append("built")
        raise TypeError("always")


@pytest.mark.parametrize(
    "function_type, cls, error, calls",
    [
        # A reduction that takes no shape keywords is never built again without them.
        ("reduction", _PlainReduction, TypeError, []),
        # Only a type error leads to the retry.
        ("rotation", _RefusingRotation, ValueError, [500]),
        # The retry's own error reaches the caller unchanged.
        ("rotation", _AlwaysTypeError, TypeError, ["built"]),
    ],
)
def test_constructor_errors_that_are_not_retried_away(operator_module, function_type, cls, error, calls):
    cls.calls = []
    operator_module.Built = cls
    s = FunctionStore(N_alloc=500, A=3)
    s.add(FunctionEntry(name="built", function_type=function_type, module_path=OPERATOR_MODULE,
                        class_name="Built"))
    with pytest.raises(error) as info:
        s.create_instance("built")
    assert cls.calls == calls
    if cls is _AlwaysTypeError:
        assert str(info.value) == "always"


# ---------------------------------------------------------------- overridden steps


class _Steps(FunctionStore):
    """Overrides each step create_instance looks up on the store, recording the calls
    (written to serve as instance attributes of a plain store too)."""

    def get_entry(self, name):
        self.seen.append(("get_entry", name))
        return FunctionStore.get_entry(self, name.lower())

    def _validate_and_apply_defaults(self, entry, kwargs):
        self.seen.append(("validate", entry.name, dict(kwargs)))
        return {**FunctionStore._validate_and_apply_defaults(self, entry, kwargs), "factor": 3.0}

    def _iter_param_constraints(self, schema):
        self.seen.append(("pairs",))
        # lists, not tuples: an override may yield any two-item iterable
        return iter([list(p) for p in FunctionStore._iter_param_constraints(self, schema)])

    def _inject_shape_kwargs(self, entry, factory, kwargs):
        self.seen.append(("inject", entry.name, factory.__name__, dict(kwargs)))
        return {**kwargs, "N_alloc": 11}


def _steps_store(store, on_instance):
    if on_instance:
        s = FunctionStore(N_alloc=500)
        s.seen = []
        for name in ("get_entry", "_validate_and_apply_defaults", "_iter_param_constraints",
                     "_inject_shape_kwargs"):
            setattr(s, name, getattr(_Steps, name).__get__(s))
    else:
        s = _Steps(N_alloc=500)
        s.seen = []
    s._entries, s._by_type = store._entries, store._by_type
    return s


@pytest.mark.parametrize("on_instance", [False, True], ids=["subclass", "instance"])
def test_create_instance_goes_through_every_overridden_step(store, on_instance):
    s = _steps_store(store, on_instance)
    op = s.create_instance("SCALED", factor=2.0)
    assert (op.factor, op.given_n_alloc) == (3.0, 11)
    assert s.seen == [
        ("get_entry", "SCALED"),
        ("validate", "scaled", {"factor": 2.0}),
        ("pairs",), ("pairs",),
        ("inject", "scaled", type(op).__name__, {"factor": 3.0}),
    ]


def test_create_instance_goes_through_steps_replaced_on_the_class_itself(store, monkeypatch):
    # The store's own steps are taken directly only while the class still holds them.
    s = FunctionStore(N_alloc=500)
    s.seen = []
    s._entries, s._by_type = store._entries, store._by_type
    for name in ("get_entry", "_validate_and_apply_defaults", "_iter_param_constraints",
                 "_inject_shape_kwargs"):
        own = getattr(FunctionStore, name)

        def step(self, *args, own=own, name=name):
            self.seen.append(name)
            return own(self, *args)

        monkeypatch.setattr(FunctionStore, name, step)
    op = s.create_instance("scaled", factor=2.0)
    assert (op.factor, op.given_n_alloc) == (2.0, 500)
    assert s.seen == ["get_entry", "_validate_and_apply_defaults", "_iter_param_constraints",
                      "_iter_param_constraints", "_inject_shape_kwargs"]


def test_the_constructor_gets_keywords_of_its_own_each_time(store, operator_module):
    seen = []

    class Keeping(RotationBase):
        arity = 1

        def __init__(self, **kwargs):
            kwargs["touched"] = True
            seen.append(kwargs)
            super().__init__()

    store.add(FunctionEntry(name="keeping", function_type="rotation", factory=Keeping,
                            param_schema=[{"name": "w", "type": "int", "default": 1}]))
    given = {"w": 2}
    store.create_instance("keeping", **given)
    store.create_instance("keeping")
    assert given == {"w": 2}
    assert seen == [{"w": 2, "N_alloc": 500, "touched": True}, {"w": 1, "N_alloc": 500, "touched": True}]
    assert seen[0] is not seen[1]


def test_overridden_constraint_pairs_may_be_any_two_item_iterable(store):
    s = _steps_store(store, on_instance=False)
    e = FunctionEntry(name="w", function_type="rotation", family="virtualization", stateful=True,
                      param_schema=[{"name": "window", "type": "int", "min": 2, "max": 9, "default": 4}])
    s.add(e)
    # the store's own check, reading the pairs through the override
    assert FunctionStore._validate_and_apply_defaults(s, e, {}) == {"window": 4}
    with pytest.raises(ValueError, match="Unknown parameter"):
        FunctionStore._validate_and_apply_defaults(s, e, {"lag": 1})
    assert s.get_window_range("w") == (2, 9)


@pytest.mark.parametrize("pair, message", [(("window",), "not enough values"),
                                           (("window", {}, 1), "too many values")])
def test_overridden_constraint_pairs_of_the_wrong_length_are_refused(pair, message):
    class Odd(FunctionStore):
        def _iter_param_constraints(self, schema):
            return iter([pair])

    e = FunctionEntry(name="w", function_type="rotation", param_schema=[{"name": "window", "type": "int"}])
    with pytest.raises(ValueError, match=message):
        Odd()._validate_and_apply_defaults(e, {"window": 3})
