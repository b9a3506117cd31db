import pytest

from brindlecap.simulator_engine import ledgeraid
from brindlecap.simulator_engine.ledgeraid import (
    RegistryView,
    make_contract_validator,
    make_instance_decorator,
    make_single_registry_register,
    require_method_arity,
)


class Engine:
    name = "engine"
    labels = ("a",)

    def compute(self, x, y=1):
        return x

    def run(self, *args):
        return args


class CallableEngine(Engine):
    def __call__(self):
        return 1


def test_registry_view_is_a_mutable_mapping_over_a_private_store():
    view = RegistryView()
    assert len(view) == 0 and list(view) == [] and view.copy() == {}
    with pytest.raises(KeyError):
        view["missing"]
    view["a"] = 1
    view["a"] = 2
    view["b"] = 3
    assert view["a"] == 2 and list(view) == ["a", "b"] and "a" in view
    snapshot = view.copy()
    assert type(snapshot) is dict
    view["c"] = 4
    snapshot["d"] = 5
    assert "c" not in snapshot and "d" not in view
    del view["a"]
    with pytest.raises(KeyError):
        del view["a"]
    assert view.get("zz", 9) == 9 and dict(view.items()) == {"b": 3, "c": 4}
    assert ledgeraid.__doc__ == "Shared simulator-engine registry and contract helpers."


def _validator(**kw):
    return make_contract_validator(label="Engine", base_class=Engine, **kw)


@pytest.mark.parametrize(
    "kwargs, name, instance, error, message",
    [
        ({}, "", object(), ValueError, "registered_name must be a non-empty string"),
        ({}, "e", object(), TypeError, "Engine 'e' must inherit Engine"),
        ({}, "e", type("Nameless", (Engine,), {"name": ""})(), ValueError,
         "Engine 'e' must define name"),
        ({"required_attrs": ("a", "b")}, "e", type("A0", (Engine,), {"a": 0})(), ValueError,
         "Engine 'e' must define non-empty a"),
        ({"required_methods": ["missing"]}, "e", Engine(), TypeError,
         "Engine 'e' must define missing()"),
        ({"required_methods": ["labels"]}, "e", Engine(), TypeError,
         "Engine 'e' must define labels()"),
        ({"expected_signatures": {"compute": 1}}, "e", Engine(), TypeError,
         "Engine 'e' compute signature arity must be 1, got 2"),
        ({"require_callable_instance": True}, "e", Engine(), TypeError,
         "Engine 'e' must be callable"),
    ],
)
def test_validator_refusals_in_order(kwargs, name, instance, error, message):
    with pytest.raises(error) as err:
        _validator(**kwargs)(name, instance)
    assert str(err.value) == message


def test_missing_name_attribute_counts_as_empty():
    class NoName(Engine):
        pass

    del Engine.name
    try:
        with pytest.raises(ValueError, match="must define name"):
            _validator()("e", NoName())
    finally:
        Engine.name = "engine"


def test_validator_passes_and_copies_the_signature_mapping():
    sigs = {"compute": 2, "run": 0}
    validate = _validator(required_attrs=["labels"], required_methods=("compute",),
                          expected_signatures=sigs)
    sigs["compute"] = 5
    assert validate("e", Engine()) is None
    assert validate(registered_name="e", instance=Engine()) is None
    assert _validator(require_callable_instance=True)("e", CallableEngine()) is None
    assert _validator(expected_signatures={})("e", Engine()) is None


def test_method_arity_check():
    assert require_method_arity(label="L", registered_name="n", instance=Engine(),
                                method_name="compute", arity=2) is None
    with pytest.raises(TypeError) as err:
        require_method_arity(label="L", registered_name="n", instance=Engine(),
                             method_name="nothing", arity=0)
    assert str(err.value) == "L 'n' must define nothing()"
    with pytest.raises(TypeError):
        require_method_arity("L", "n", Engine(), "compute", 2)


def test_register_validates_then_refuses_duplicates():
    view = RegistryView()
    register = make_single_registry_register(
        registry=view, validator=_validator(), duplicate_label="Engine registry"
    )
    first, second = Engine(), Engine()
    assert register("e", first) is first
    with pytest.raises(ValueError) as err:
        register("e", second)
    assert str(err.value) == "Engine registry 'e' is already registered"
    assert view["e"] is first
    assert register("e", second, replace=True) is second and view["e"] is second
    with pytest.raises(TypeError, match="must inherit"):
        register("e", object())
    with pytest.raises(TypeError):
        register("f", first, True)


def test_instance_decorator_registers_one_instance_and_keeps_the_class():
    calls = []

    def register_func(name, instance, **kw):
        calls.append((name, type(instance).__name__, kw))

    register = make_instance_decorator(register_func)

    @register(name="plain")
    class Plain:
        pass

    @register(name="roled", roles=["x", "y"])
    class Roled:
        pass

    @register(name="empty", roles=())
    class Empty:
        pass

    assert isinstance(Plain, type) and Plain.__name__ == "Plain"
    assert calls == [("plain", "Plain", {}), ("roled", "Roled", {"roles": ("x", "y")}),
                     ("empty", "Empty", {"roles": ()})]


def test_instance_decorator_errors():
    register = make_instance_decorator(lambda *a, **k: None)
    with pytest.raises(ValueError) as err:
        register(name="")
    assert str(err.value) == "register(name=...) requires a non-empty name"
    with pytest.raises(TypeError):
        register("positional")

    class NeedsArgs:
        def __init__(self, x):
            pass

    seen = []
    with pytest.raises(TypeError):
        make_instance_decorator(lambda *a: seen.append(a))(name="n")(NeedsArgs)
    assert seen == []


def test_decorator_works_with_a_register_function():
    view = RegistryView()
    register = make_single_registry_register(
        registry=view, validator=_validator(), duplicate_label="Engines"
    )

    @make_instance_decorator(register)(name="made")
    class Made(Engine):
        pass

    assert isinstance(view["made"], Made)
