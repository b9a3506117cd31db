"""What the evaluator reads through raw pointers is sized by the arrays that
the caller's objects convert to, never by what the objects say of
themselves (their shape, ndim or length), and float64 data that is not
8-byte aligned is read from an aligned copy. A shape that claims more than
the array holds is refused with the shape check's errors; one that claims
less is the converted array's."""

import numpy as np
import pytest

from brindlecap.opshelf import FunctionEntry
from brindlecap.functions.rotations._boilerplate import RotationBase
from brindlecap.simulator_engine import formulacalc as fc
from brindlecap.simulator_engine._types import EvaluationError, EvaluationShapeError

from numeric_support import misaligned

from .conftest import OPERATOR_MODULE, feat, lit, random_data, random_universe, rot
from .test_fast_paths import StubRegistry, acc


class Claims:
    """A matrix-like value whose shape attribute says `shape` while it
    converts to `array`."""

    def __init__(self, array, shape):
        self._array = np.asarray(array, dtype=np.float64)
        self.shape = shape

    def __array__(self, dtype=None, copy=None):
        return self._array if dtype is None else self._array.astype(dtype)


def masked(x, u):
    return np.where(np.isfinite(u) & (u != 0.0), x, np.nan)


def test_a_universe_converting_to_more_cells_than_its_shape_claims(make_context, generic_only):
    x = np.ones((2, 4))
    lying = Claims(np.ones((6, 4)), (2, 4))
    ctx = make_context({"x": x}, universe=lying)
    with pytest.raises(EvaluationError) as info:
        fc.evaluate(feat("x"), ctx)
    assert str(info.value) == ("Feature dimension mismatch: features shape (2, 4) vs universe shape "
                               "(6, 4)")
    assert ctx.universe_mask is None
    # Without the shape check the mask is the universe's as converted, one
    # byte for each of its cells.
    ctx = make_context({"x": x}, universe=lying, validate_inputs=False)
    weights = fc.evaluate(rot("numerical_scale_3108bd", feat("x")), ctx).weights
    np.testing.assert_array_equal(weights, x)
    assert ctx.universe_mask.shape == (6, 4)
    assert (ctx.universe_mask == 1).all()


@pytest.mark.parametrize("validate", [True, False], ids=["validated", "unvalidated"])
def test_a_feature_holding_fewer_rows_than_its_shape_claims_is_refused(make_context, generic_only,
                                                                       validate):
    x = np.ones((64, 8))
    y = Claims(np.ones((2, 8)), (64, 8))
    ctx = make_context({"x": x, "y": y}, universe=np.ones((64, 8)), validate_inputs=validate)
    with pytest.raises(EvaluationShapeError) as info:
        fc.evaluate(rot("numerical_combine_d65e04", feat("x"), feat("y")), ctx)
    assert str(info.value) == ("Function 'numerical_combine_d65e04' input feature 'y' has shape "
                               "(2, 8), expected (64, 8)")


@pytest.mark.parametrize("claimed", [(64, 8), (1, 8), (2, 9)])
def test_the_first_feature_gives_its_converted_rows_and_columns(make_context, generic_only, rng,
                                                                  claimed):
    data = random_data(rng, 2, 8)
    ctx = make_context({"x": Claims(data, claimed)}, universe=np.ones((2, 8)),
                       validate_inputs=False)
    weights = fc.evaluate(rot("numerical_scale_3108bd", feat("x"), lit(1.0)), ctx).weights
    np.testing.assert_array_equal(weights, data + 1.0)


def test_a_first_feature_that_is_no_matrix_is_refused(make_context):
    ctx = make_context({"x": np.ones(5)}, universe=None, universe_mask=np.ones((1, 5)))
    with pytest.raises(EvaluationShapeError) as info:
        fc.evaluate(feat("x"), ctx)
    assert str(info.value) == "Feature 'feature_0' has shape (5,), expected two dimensions (T, N_alloc)"


@pytest.mark.parametrize("index", [-1, 1, 2**62])
def test_a_feature_index_outside_the_features_is_refused_without_validation(store, generic_only,
                                                                            index):
    x = np.ones((3, 4))
    ctx = fc.EvaluationContext((x,), {"x": index}, registry=store, universe=np.ones((3, 4)),
                               validate_inputs=False)
    with pytest.raises((EvaluationError, IndexError)) as info:
        fc.evaluate(rot("numerical_scale_3108bd", feat("x")), ctx)
    if info.type is not IndexError:  # the feature list's own refusal, where it comes first
        assert str(info.value) == f"feature_index['x'] = {index} is out of bounds for 1 features"


class ShortRow(np.ndarray):
    """A row that answers ndim, shape and len() as a row of the context's
    width would, while it holds three values."""

    ndim = 1
    width = 8

    @property
    def shape(self):
        return (self.width,)

    def __len__(self):
        return self.width


class ShortRowOperator(RotationBase):
    _name = "short_row"
    arity = 1

    def __init__(self, N_alloc=None):
        super().__init__()

    def __call__(self, x, context=None):
        return np.full(3, 7.0).view(ShortRow)


def test_an_operator_row_is_written_by_the_array_s_own_length(make_context, store, operator_module):
    operator_module.ShortRowOperator = ShortRowOperator
    store.add(FunctionEntry(name="short_row", function_type="rotation", module_path=OPERATOR_MODULE,
                            class_name="ShortRowOperator",
                            param_schema=[{"name": "data_0", "type": "data"}]))
    ctx = make_context({"x": np.ones((2, 8))}, universe=np.ones((2, 8)))
    # numpy's own assignment of three values to a row of eight refuses them.
    with pytest.raises(ValueError, match="could not broadcast"):
        fc.evaluate(rot("short_row", feat("x")), ctx)


# ---------------------------------------------------------------- alignment

T, N = 30, 5


@pytest.mark.parametrize("which", ["feature", "universe", "both"])
@pytest.mark.parametrize("graph", [
    feat("x"),
    rot("latitudinal_rank_688068", feat("x")),
    rot("numerical_combine_d65e04", rot("latitudinal_rank_688068", feat("x")),
        rot("latitudinal_rank_688068", feat("x"))),
    rot("numerical_scale_3108bd", feat("x"), lit(2.0)),
], ids=["leaf", "rank", "rank_product", "row_loop"])
def test_misaligned_float64_inputs_give_the_aligned_result(make_context, rng, which, graph):
    x, u = random_data(rng, T, N), random_universe(rng, T, N)
    expected = fc.evaluate(graph, make_context({"x": x.copy()}, universe=u.copy())).weights
    xs = misaligned(x) if which != "universe" else x
    us = misaligned(u) if which != "feature" else u
    got = fc.evaluate(graph, make_context({"x": xs}, universe=us)).weights
    np.testing.assert_array_equal(got, expected)


@pytest.mark.parametrize("which", ["feature", "universe"])
def test_misaligned_inputs_through_the_row_loop(make_context, generic_only, rng, which):
    x, u = random_data(rng, T, N), random_universe(rng, T, N)
    graph = rot("numerical_combine_d65e04", rot("numerical_scale_3108bd", feat("x"), lit(1.5)),
                feat("x"))
    expected = fc.evaluate(graph, make_context({"x": x}, universe=u)).weights
    xs, us = (misaligned(x), u) if which == "feature" else (x, misaligned(u))
    got = fc.evaluate(graph, make_context({"x": xs}, universe=us)).weights
    np.testing.assert_array_equal(got, expected)
    np.testing.assert_array_equal(got, masked((masked(x, u) + 1.5) * masked(x, u), u))


def test_misaligned_inputs_on_the_long_run_path(monkeypatch, rng):
    monkeypatch.setattr(fc, "_LONGITUDINAL_FAST_MIN_ROWS", 20)
    x, u = random_data(rng, T, N, nan=0.0), random_universe(rng, T, N)
    graph = rot(acc("mean"), feat("x"), lit(4))

    def run(xv, uv):
        ctx = fc.EvaluationContext((xv,), {"x": 0}, registry=StubRegistry(), universe=uv)
        assert fc._can_use_longitudinal_fast_path(graph, ctx, None, T)
        return fc.evaluate(graph, ctx).weights

    np.testing.assert_array_equal(run(misaligned(x), misaligned(u)), run(x, u))
    data = misaligned(masked(x, u))
    np.testing.assert_array_equal(fc._rolling_longitudinal_fast(data, 4, acc("mean")),
                                  fc._rolling_longitudinal_fast(masked(x, u), 4, acc("mean")))
    np.testing.assert_array_equal(fc._apply_universe_mask(misaligned(x), misaligned(u)), masked(x, u))


class LongerThanItSays(list):
    def __len__(self):
        return 1


def test_passing_ids_longer_than_their_length_fill_no_more_than_it(make_context, monkeypatch):
    # The PnL vector of a warm-up pre-roll holds one value per passing signal
    # as len() counted them; the ids beyond are never written into it.
    from brindlecap.functions._typed_shapes import FunctionState

    from .conftest import node
    from .test_strategies import filtration, signals

    class Passing:
        def __init__(self, tree, registry):
            pass

        def __call__(self, pool):
            return LongerThanItSays(sorted(pool))

    monkeypatch.setattr(fc, "FiltrationInstance", Passing)
    T, N = 10, 2
    graph = node("reduction", "rolling_pool", filtration(), lit(20))
    ctx = make_context({"x": np.zeros((T, N))}, universe=np.ones((T, N)),
                       useful_signals=signals(T, N, k=6), column_labels=["gross_returns", "net"])
    states = {"root": FunctionState("rolling_pool", 1, {"count": 15, "window": 20})}
    # numpy's own refusal of the second weight row for a matrix of one
    with pytest.raises(IndexError):
        fc.evaluate(graph, ctx, states, True)
