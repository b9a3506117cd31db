import subprocess
import sys
import typing

import numpy as np
import pytest

from brindlecap import _betamodelcontracts as beta
from brindlecap.functions import _objectcontracts as contracts
from brindlecap.functions import _virtualstubs
from brindlecap.simulator_engine import _ledgercontracts as ledger

from .conftest import Add

HOOK_SUFFIX = " must be implemented by a concrete function-domain class"
INSTANCE_SUFFIX = " is a typing-only protocol method; concrete function instances must provide it"


@pytest.mark.parametrize(
    "arg, message",
    [("RotationBase.compute", "RotationBase.compute" + HOOK_SUFFIX), ("", HOOK_SUFFIX),
     (7, "7" + HOOK_SUFFIX), (None, "None" + HOOK_SUFFIX)],
)
def test_abstract_hook_raises_with_the_formatted_name(arg, message):
    with pytest.raises(RuntimeError) as err:
        _virtualstubs.abstract_method_required(arg)
    assert str(err.value) == message and err.value.__cause__ is None
    with pytest.raises(RuntimeError):
        _virtualstubs.abstract_method_required(method_name=arg)


@pytest.mark.parametrize("args", [(), ("a", "b")])
def test_abstract_hook_argument_count(args):
    with pytest.raises(TypeError):
        _virtualstubs.abstract_method_required(*args)


def test_hook_module_surface():
    assert _virtualstubs.__doc__ == (
        "Shared fail-loud hooks for abstract function-domain extension points."
    )
    assert _virtualstubs.NoReturn is typing.NoReturn


class Declared(contracts.RotationInstanceProtocol):
    pass


class Reduction(contracts.ReductionInstanceProtocol):
    pass


@pytest.mark.parametrize(
    "call, protocol, method",
    [
        (lambda o: o.get_state(), "FunctionInstanceProtocol", "get_state"),
        (lambda o: o.set_state(None), "FunctionInstanceProtocol", "set_state"),
        (lambda o: o.checkpoint(None), "FunctionInstanceProtocol", "checkpoint"),
        (lambda o: o.recover({}), "FunctionInstanceProtocol", "recover"),
        (lambda o: o.resize(10), "FunctionInstanceProtocol", "resize"),
        (lambda o: o.recover(None), "FunctionInstanceProtocol", "recover"),
        (lambda o: o.resize(None), "FunctionInstanceProtocol", "resize"),
    ],
)
def test_instance_protocol_bodies_name_the_declaring_protocol(call, protocol, method):
    with pytest.raises(RuntimeError) as err:
        call(Declared())
    assert str(err.value) == f"{protocol}.{method}{INSTANCE_SUFFIX}"


def test_reduction_protocol_reset_state():
    with pytest.raises(RuntimeError) as err:
        Reduction().reset_state()
    assert str(err.value) == "ReductionInstanceProtocol.reset_state" + INSTANCE_SUFFIX


def test_protocol_method_error_is_returned_not_raised():
    err = contracts._protocol_method_error("", "")
    assert isinstance(err, RuntimeError) and str(err) == "." + INSTANCE_SUFFIX


@pytest.mark.parametrize(
    "protocol",
    [contracts.FunctionInstanceProtocol, contracts.RotationInstanceProtocol,
     contracts.ReductionInstanceProtocol, beta.FittedFactorModelProtocol, ledger.ParamProtocol],
    ids=lambda p: p.__name__,
)
def test_protocols_that_are_not_runtime_checkable(protocol):
    with pytest.raises(TypeError):
        isinstance(object(), protocol)
    with pytest.raises(TypeError):
        protocol()


def test_declared_members_and_bases():
    fip = contracts.FunctionInstanceProtocol
    assert list(fip.__annotations__) == ["stateful", "min_periods", "warnings", "window"]
    assert fip.__annotations__["warnings"] == typing.List[str]
    rip = contracts.RotationInstanceProtocol
    assert rip.__bases__ == (fip, typing.Protocol)
    assert rip.__annotations__["batch_reference"] == typing.Optional[typing.Callable[..., typing.Any]]
    assert list(contracts.ReductionInstanceProtocol.__annotations__) == ["A", "N_alloc", "_weights"]
    assert contracts.__doc__.startswith(
        "Typed protocols for function instances created by the static registry."
    )


def test_a_rotation_conforms_through_its_base_defaults():
    op = Add(3)
    for member in ("stateful", "min_periods", "warnings", "window", "arity", "_name",
                   "batch_reference"):
        getattr(op, member)
    for method in ("get_state", "set_state", "checkpoint", "recover", "resize"):
        assert callable(getattr(op, method))


def test_factor_model_protocol():
    class Model(beta.FittedFactorModelProtocol):
        k = 2

    with pytest.raises(RuntimeError) as err:
        Model().get_loading_matrix_at(0)
    assert str(err.value) == (
        "FittedFactorModelProtocol.get_loading_matrix_at must be implemented by a concrete "
        "factor-model adapter"
    )
    with pytest.raises(RuntimeError) as err:
        beta._protocol_method_required("")
    assert str(err.value) == " must be implemented by a concrete factor-model adapter"
    assert beta.FittedFactorModelProtocol.__doc__.startswith(
        "Required surface read from a fitted factor model."
    )


class FullRegistry:
    def has(self, name): return True
    def get_entry(self, name): return None
    def get_function_version(self, name): return 1
    def has_state(self, name): return False
    def has_factory(self, name): return False
    def create_instance(self, name, **kw): return None
    def create_instance_from_state(self, name, state, **kw): return None


def test_registry_protocol_checks_presence_of_all_seven_operations():
    assert isinstance(FullRegistry(), ledger.RegistryProtocol)

    class Lacking(FullRegistry):
        has_factory = None

    assert not isinstance(Lacking(), ledger.RegistryProtocol)
    assert not isinstance(object(), ledger.RegistryProtocol)


def test_registry_protocol_defaults_fail_loudly():
    class OnlyHas(ledger.RegistryProtocol):
        def has(self, name):
            return name == "x"

    reg = OnlyHas()
    assert isinstance(reg, ledger.RegistryProtocol) and reg.has("x")
    suffix = " must be implemented by a concrete registry adapter"
    with pytest.raises(RuntimeError) as err:
        reg.get_entry("x")
    assert str(err.value) == "RegistryProtocol.get_entry" + suffix
    with pytest.raises(RuntimeError) as err:
        reg.create_instance("x", window=3, N_alloc=None)
    assert str(err.value) == "RegistryProtocol.create_instance" + suffix
    with pytest.raises(RuntimeError) as err:
        reg.has_state(name="x")
    assert str(err.value) == "RegistryProtocol.has_state" + suffix
    with pytest.raises(TypeError):
        reg.create_instance_from_state("x", None, "extra")


def test_registry_protocol_module_does_not_load_typed_shapes():
    code = (
        "import sys; import brindlecap.simulator_engine._ledgercontracts; "
        "print('brindlecap.functions._typed_shapes' in sys.modules)"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "False"


def test_param_protocol_members():
    assert list(ledger.ParamProtocol.__annotations__) == [
        "name", "type", "default", "min", "max", "variadic"
    ]
    assert ledger.__doc__.startswith(
        "Typed registry and parameter protocols for simulator_engine consumers."
    )


_MODULE_DUNDERS = {
    "__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__", "__builtins__",
    "__cached__",
}


@pytest.mark.parametrize(
    "module, names",
    [
        ("brindlecap.functions._virtualstubs", ["NoReturn", "abstract_method_required"]),
        ("brindlecap.functions._objectcontracts",
         ["Any", "Callable", "List", "Optional", "Protocol", "_protocol_method_error",
          "FunctionInstanceProtocol", "RotationInstanceProtocol", "ReductionInstanceProtocol"]),
        ("brindlecap._betamodelcontracts",
         ["Any", "NoReturn", "Protocol", "_protocol_method_required",
          "FittedFactorModelProtocol"]),
        ("brindlecap.simulator_engine._ledgercontracts",
         ["Any", "NoReturn", "Protocol", "TYPE_CHECKING", "runtime_checkable",
          "_protocol_method_required", "RegistryProtocol", "ParamProtocol"]),
        ("brindlecap.simulator_engine.ledgeraid",
         ["inspect", "Mapping", "MutableMapping", "Callable", "Iterable", "RegistryView",
          "make_contract_validator", "require_method_arity", "make_single_registry_register",
          "make_instance_decorator"]),
        ("brindlecap.functions.rotations._boilerplate",
         ["warnings", "np", "abstract_method_required", "RotationArityError",
          "RotationShapeError", "NaN", "RotationBase"]),
    ],
)
def test_module_top_level_names_in_order(module, names):
    # Class methods made in C++ must not be left behind as module attributes.
    mod = __import__(module, fromlist=["_"])
    assert [n for n in vars(mod) if n not in _MODULE_DUNDERS] == names


@pytest.mark.parametrize(
    "method, qualname",
    [
        (contracts.FunctionInstanceProtocol.get_state, "FunctionInstanceProtocol.get_state"),
        (contracts.ReductionInstanceProtocol.reset_state, "ReductionInstanceProtocol.reset_state"),
        (beta.FittedFactorModelProtocol.get_loading_matrix_at,
         "FittedFactorModelProtocol.get_loading_matrix_at"),
        (ledger.RegistryProtocol.create_instance, "RegistryProtocol.create_instance"),
    ],
)
def test_protocol_methods_carry_their_class_in_the_qualified_name(method, qualname):
    assert method.__qualname__ == qualname


def test_a_failing_str_in_a_message_propagates_its_own_error():
    class Unprintable:
        def __format__(self, spec):
            raise LookupError("no text")

    with pytest.raises(LookupError, match="no text"):
        _virtualstubs.abstract_method_required(Unprintable())
