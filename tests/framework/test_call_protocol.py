import warnings

import numpy as np
import pytest

from brindlecap.functions._rotation_errors import RotationArityError, RotationShapeError
from brindlecap.functions.rotations._boilerplate import RotationBase

from .conftest import Add, Context, Recorder, full_universe


def test_arity_is_checked_before_any_shape():
    with pytest.raises(RotationArityError) as err:
        Add(5)(np.zeros((2, 2)))
    assert str(err.value) == "Rotation 'add' expects 2 data args, got 1"


def test_missing_name_or_arity_is_an_attribute_error():
    class Nameless(RotationBase):
        arity = 1

    class NoArity(RotationBase):
        _name = "x"

    for cls in (Nameless, NoArity):
        with pytest.raises(AttributeError):
            cls(3)(np.zeros(3), context=Context(full_universe(1, 3)))


def test_first_call_fixes_the_capacity():
    op = Recorder()
    out = op(np.arange(7.0), context=Context(full_universe(1, 7)))
    assert op._n_alloc == 7 and op._output_buf.shape == (7,)
    assert op._output_buf.dtype == np.float64 and op._combined_nan_buf.shape == (7,)
    assert out.tolist() == list(range(7))


def test_first_call_with_a_matrix_names_the_literal_shape():
    with pytest.raises(RotationShapeError) as err:
        Recorder()(np.zeros((3, 7)), context=None)
    assert str(err.value) == "Rotation 'recorder' expects input shape (N,), got (3, 7)"


@pytest.mark.parametrize(
    "arg, shown",
    [(np.zeros(6), "(6,)"), (np.zeros((5, 1)), "(5, 1)"), (np.zeros(()), "()")],
)
def test_inputs_must_have_the_capacity(arg, shown):
    with pytest.raises(RotationShapeError) as err:
        Recorder(5)(arg, context=Context(full_universe(1, 5)))
    assert str(err.value) == f"Rotation 'recorder' expects input shape (5,), got {shown}"


def test_every_argument_is_shape_checked_before_context():
    with pytest.raises(RotationShapeError):
        Add(3)(np.zeros(3), np.zeros(4), context=None)


@pytest.mark.parametrize(
    "make",
    [
        lambda: np.arange(5, dtype=np.int64),
        lambda: np.arange(10.0)[::2],
        lambda: np.arange(5.0).astype(">f8"),
        lambda: np.arange(5.0, dtype=np.float32),
        lambda: np.arange(5).astype(object),
        lambda: np.array(["0", "1", "2", "3", "4"]),
        lambda: np.ma.masked_array(np.arange(5, dtype=np.int64)),
    ],
    ids=["int64", "strided", "big-endian", "float32", "object", "text", "masked-int"],
)
def test_inputs_are_converted_without_touching_the_caller(make):
    arg = make()
    before = arg.copy()
    op = Recorder(5)
    op(arg, context=Context(full_universe(1, 5)))
    seen = op.seen[0][0]
    assert type(seen) is np.ndarray
    assert seen.dtype == np.float64 and seen.flags.c_contiguous and seen.flags.writeable
    assert seen is not arg
    np.testing.assert_array_equal(seen, np.asarray(before).astype(np.float64))
    np.testing.assert_array_equal(arg, before)


def test_read_only_input_is_copied():
    arg = np.arange(5.0)
    arg.setflags(write=False)
    op = Recorder(5)
    op(arg, context=Context(full_universe(1, 5)))
    assert op.seen[0][0] is not arg and op.seen[0][0].flags.writeable


def test_clean_input_reaches_compute_without_a_copy():
    arg = np.arange(5.0)
    op = Recorder(5)
    op(arg, context=Context(full_universe(1, 5)))
    assert op.seen[0][0] is arg


def test_infinities_are_missing_values_and_the_caller_keeps_them():
    arg = np.array([1.0, np.inf, -np.inf, np.nan])
    op = Recorder(4)
    out = op(arg, context=Context(full_universe(1, 4)))
    args, masks, combined, output_buf, n = op.seen
    assert np.isnan(args[0][1:]).all() and args[0][0] == 1.0
    assert masks[0].dtype == np.uint8 and masks[0].tolist() == [0, 1, 1, 1]
    assert np.isinf(arg[1]) and np.isinf(arg[2])
    assert n == 4 and output_buf is op._output_buf and combined is op._combined_nan_buf
    assert out[0] == 1.0 and np.isnan(out[1:]).all()


@pytest.mark.parametrize("context", [None, Context(None)], ids=["no-context", "no-mask"])
def test_context_with_a_universe_mask_is_required(context):
    with pytest.raises(ValueError) as err:
        Recorder(3)(np.zeros(3), context=context)
    assert str(err.value) == "Rotation 'recorder' requires context with universe_mask, got None"


def test_context_without_universe_mask_attribute():
    with pytest.raises(AttributeError):
        Recorder(3)(np.zeros(3), context=object())


@pytest.mark.parametrize(
    "mask, day, error, message",
    [
        (np.ones(3, bool), 0, RotationShapeError,
         "Rotation 'recorder' expects universe_mask shape (T, N), got (3,)"),
        (np.ones((4, 2), bool), 0, RotationShapeError,
         "Rotation 'recorder' universe_mask columns 2 are smaller than N=3"),
        (np.ones((4, 3), bool), 4, IndexError,
         "Rotation 'recorder': current_day_index 4 is out of bounds for universe_mask with 4 rows"),
        (np.ones((4, 3), bool), -1, IndexError,
         "Rotation 'recorder': current_day_index -1 is out of bounds for universe_mask with 4 rows"),
    ],
)
def test_universe_mask_errors(mask, day, error, message):
    with pytest.raises(error) as err:
        Recorder(3)(np.zeros(3), context=Context(mask, day))
    assert str(err.value) == message


def test_last_row_and_surplus_columns_are_accepted():
    mask = np.ones((4, 6), bool)
    mask[3, 0] = False
    mask[3, 5] = False  # beyond N: ignored
    out = Recorder(3)(np.arange(3.0), context=Context(mask, 3))
    assert np.isnan(out[0]) and out[1:].tolist() == [1.0, 2.0]


@pytest.mark.parametrize(
    "dtype", [bool, np.uint8, np.int8, np.int64, np.float64], ids=lambda d: np.dtype(d).name
)
def test_outside_the_universe_is_blank_whatever_compute_wrote(dtype):
    mask = np.array([[1, 0, 1, 0]], dtype=dtype)
    op = Recorder(4)
    out = op(np.arange(4.0), context=Context(mask, 0))
    assert op._combined_nan_buf.tolist() == [0, 1, 0, 1]
    assert out[0] == 0.0 and out[2] == 2.0 and np.isnan(out[[1, 3]]).all()


def test_missing_input_inside_the_universe_keeps_what_compute_wrote():
    class Fill(RotationBase):
        _name = "fill"
        arity = 1

        def compute(self, args, nan_masks, combined_nan_mask, output_buf, N):
            output_buf[:] = np.where(nan_masks[0] == 1, -1.0, args[0])
            return 0

    out = Fill(3)(np.array([np.nan, 1.0, np.inf]), context=Context(full_universe(1, 3)))
    assert out.tolist() == [-1.0, 1.0, -1.0]


def test_mask_entries_set_by_compute_are_blanked_too():
    class Marks(RotationBase):
        _name = "marks"
        arity = 1

        def compute(self, args, nan_masks, combined_nan_mask, output_buf, N):
            output_buf[:] = 1.0
            combined_nan_mask[0] = 1
            return 0

    out = Marks(2)(np.zeros(2), context=Context(full_universe(1, 2)))
    assert np.isnan(out[0]) and out[1] == 1.0


def test_non_finite_outputs_become_nan_without_warning():
    class Inf(RotationBase):
        _name = "inf"
        arity = 1

        def compute(self, args, nan_masks, combined_nan_mask, output_buf, N):
            output_buf[:] = [np.inf, -np.inf, 2.0]
            return 0

    with warnings.catch_warnings():
        warnings.simplefilter("error")
        out = Inf(3)(np.zeros(3), context=Context(full_universe(1, 3)))
    assert np.isnan(out[:2]).all() and out[2] == 2.0


def test_non_zero_status_blanks_the_row_with_one_warning():
    class Failing(RotationBase):
        _name = "failing"
        arity = 1

        def compute(self, args, nan_masks, combined_nan_mask, output_buf, N):
            output_buf[:] = 1.0
            return 1

    with pytest.warns(UserWarning) as record:
        out = Failing(3)(np.zeros(3), context=Context(full_universe(1, 3)))
    assert np.isnan(out).all()
    assert [str(w.message) for w in record] == ["Rotation 'failing' internal error, outputting NaN"]


@pytest.mark.parametrize("status", [None, 0.0, "0"])
def test_status_must_be_an_integer(status):
    class Odd(RotationBase):
        _name = "odd"
        arity = 1

        def compute(self, args, nan_masks, combined_nan_mask, output_buf, N):
            return status

    with pytest.raises(TypeError):
        Odd(2)(np.zeros(2), context=Context(full_universe(1, 2)))


def test_status_accepts_numpy_integers():
    class NpStatus(Recorder):
        def compute(self, *args):
            super().compute(*args)
            return np.int64(0)

    out = NpStatus(2)(np.ones(2), context=Context(full_universe(1, 2)))
    assert out.tolist() == [1.0, 1.0]


def test_each_call_returns_a_fresh_array():
    op = Recorder(3)
    ctx = Context(full_universe(1, 3))
    first = op(np.ones(3), context=ctx)
    second = op(np.ones(3), context=ctx)
    assert first is not second and first is not op._output_buf
    first[:] = 5.0
    assert second.tolist() == [1.0, 1.0, 1.0]


def test_context_is_keyword_only():
    with pytest.raises(TypeError):
        Recorder(3)(np.zeros(3), foo=1)


def test_mismatched_buffers_are_replaced():
    op = Recorder(3)
    op._output_buf = np.zeros(2, dtype=np.float32)
    op._combined_nan_buf = None
    op(np.ones(3), context=Context(full_universe(1, 3)))
    assert op._output_buf.dtype == np.float64 and op._output_buf.shape == (3,)
    assert op._combined_nan_buf.dtype == np.uint8 and op._combined_nan_buf.shape == (3,)


def test_failed_checks_keep_what_earlier_steps_set():
    op = Recorder()
    with pytest.raises(ValueError):
        op(np.zeros(4), context=None)
    assert op._n_alloc == 4 and op._output_buf.shape == (4,)


def test_capacity_that_is_not_an_integer_fails_with_type_error():
    op = Recorder(3)
    op._n_alloc = 3.0
    with pytest.raises(TypeError):
        op(np.zeros(3), context=Context(full_universe(1, 3)))


@pytest.mark.parametrize("day", [2, np.int64(2), np.int32(2), np.uint8(2)], ids=repr)
def test_integer_day_indexes_select_their_row(day):
    mask = np.ones((3, 2), bool)
    mask[2, 0] = False
    out = Recorder(2)(np.ones(2), context=Context(mask, day))
    assert np.isnan(out[0]) and out[1] == 1.0


def test_a_bool_day_index_is_not_an_integer_row():
    # numpy reads mask[True] as a new axis, so the row has the wrong shape.
    with pytest.raises(RotationShapeError) as err:
        Recorder(2)(np.ones(2), context=Context(np.ones((3, 2), bool), True))
    assert str(err.value) == "Rotation 'recorder' expects universe row shape (2,), got (1, 3, 2)"


def test_complex_inputs_keep_their_real_part_as_numpy_casts_them():
    op = Recorder(2)
    with pytest.warns(np.exceptions.ComplexWarning):
        out = op(np.array([1 + 2j, 3 - 1j]), context=Context(full_universe(1, 2)))
    assert out.tolist() == [1.0, 3.0]


class _ArrayLike:
    """Claims one shape through ndim/shape and converts to another."""

    ndim = 1

    def __init__(self, shape, values):
        self.shape = shape
        self._values = values

    def __array__(self, dtype=None, copy=None):
        return np.asarray(self._values, dtype=dtype)


@pytest.mark.parametrize(
    "values, shown", [([1.0, 2.0], "(2,)"), ([[1.0, 2.0], [3.0, 4.0]], "(2, 2)")]
)
def test_array_like_that_converts_to_another_shape_is_refused(values, shown):
    op = Recorder(4)
    with pytest.raises(RotationShapeError) as err:
        op(_ArrayLike((4,), values), context=Context(full_universe(1, 4)))
    assert str(err.value) == f"Rotation 'recorder' expects input shape (4,), got {shown}"


def test_instance_that_skipped_the_base_constructor():
    class NoInit(Recorder):
        def __init__(self):
            pass

    op = NoInit()
    with pytest.raises(AttributeError, match="'NoInit' object has no attribute '_n_alloc'"):
        op(np.zeros(3), context=Context(full_universe(1, 3)))
    with pytest.raises(AttributeError, match="_output_buf"):
        op._output_buf


def test_unbound_call_on_a_foreign_object_is_refused():
    impostor = type("Impostor", (), {"_name": "x", "arity": 1})()
    with pytest.raises(TypeError):
        RotationBase.__call__(impostor, np.zeros(3), context=Context(full_universe(1, 3)))


class _MaskLike:
    """A universe mask that is not an ndarray: ndim, shape and row indexing only."""

    ndim = 2

    def __init__(self, rows, shape):
        self._rows = np.asarray(rows)
        self.shape = shape

    def __getitem__(self, i):
        return self._rows[i]


@pytest.mark.parametrize(
    "shape", [(2, 3), (np.int64(2), np.int64(3))], ids=["int", "numpy-int"]
)
def test_universe_mask_may_be_an_array_like(shape):
    mask = _MaskLike([[1, 1, 1], [1, 0, 1]], shape)
    op = Recorder(3)
    out = op(np.arange(3.0), context=Context(mask, 1))
    assert out[0] == 0.0 and np.isnan(out[1]) and out[2] == 2.0
    with pytest.raises(IndexError) as err:
        op(np.arange(3.0), context=Context(mask, 2))
    assert str(err.value) == (
        "Rotation 'recorder': current_day_index 2 is out of bounds for universe_mask with 2 rows"
    )


def _native_binary():
    from brindlecap.functions.rotations import _kernels_49

    return _kernels_49.comparison_boolean_374486


@pytest.mark.parametrize(
    "make, args",
    [
        (lambda: type("Nullary", (_native_binary(),), {"arity": 0})(3), ()),
        (lambda: type("Unary", (_native_binary(),), {"arity": 1})(3), (np.ones(3),)),
    ],
    ids=["class-arity-0", "class-arity-1"],
)
def test_native_compute_under_a_changed_arity_checks_its_inputs(make, args):
    # The kernel reads two inputs; with fewer it must fail as compute does,
    # never read past the argument list.
    with pytest.raises(IndexError):
        make()(*args, context=Context(full_universe(1, 3)))


def test_native_compute_with_an_instance_arity_checks_its_inputs():
    op = _native_binary()(3)
    op.arity = 1
    with pytest.raises(IndexError):
        op(np.ones(3), context=Context(full_universe(1, 3)))
    del op.arity
    out = op(np.ones(3), np.zeros(3), context=Context(full_universe(1, 3)))
    assert out.shape == (3,)
