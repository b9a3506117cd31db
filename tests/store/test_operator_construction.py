"""Operators as the default store builds them: the buffers and state arrays a
constructor makes, the capacity and window forms it takes, and what it calls
when numpy's own functions have been replaced."""

from types import SimpleNamespace

import numpy as np
import pytest

from brindlecap.opshelf import build_default_store

RANK = "latitudinal_rank_688068"  # RotationBase alone
ADD = "numerical_combine_d65e04"
MEAN = "longitudinal_accumulators_25c7fb"  # window base over the state component
ZSCORE = "longitudinal_accumulators_7e8468"
FAMILIES = [(RANK, {}), (ADD, {}), (MEAN, {"window": 5}), (ZSCORE, {"window": 5})]
WINDOWED = [MEAN, ZSCORE]


@pytest.fixture(scope="module")
def default_store():
    return build_default_store()


def _class_of(store, name, kw):
    return type(store.with_shape(N_alloc=3).create_instance(name, **kw))


def _outcome(make):
    try:
        return ("ok", make())
    except Exception as e:  # noqa: BLE001 -- the outcome itself is compared
        return (type(e), str(e))


@pytest.mark.parametrize("name, kw", FAMILIES, ids=[n for n, _ in FAMILIES])
def test_created_buffers_are_those_numpy_makes(default_store, name, kw):
    op = default_store.with_shape(N_alloc=7).create_instance(name, **kw)
    out, mask = op._output_buf, op._combined_nan_buf
    assert type(out) is np.ndarray and type(mask) is np.ndarray
    assert (out.dtype, out.shape, mask.dtype, mask.shape) == (np.float64, (7,), np.uint8, (7,))
    assert mask.tolist() == [0] * 7
    for a in (out, mask):
        assert a.flags.c_contiguous and a.flags.owndata and a.flags.writeable and a.flags.aligned
    assert op._n_alloc == 7 and op.warnings == []


# Capacities that are not a plain non-negative int, or too large for any
# buffer, are numpy's to take or refuse: the instance gets what numpy.empty
# gives for them, or the very error numpy raises.
@pytest.mark.parametrize("capacity", [0, 1, np.int64(4), True, 2.5, -1, 2**59, 2**63 - 1, 2**70],
                         ids=repr)
@pytest.mark.parametrize("name, kw", FAMILIES, ids=[n for n, _ in FAMILIES])
def test_capacity_forms_are_taken_or_refused_as_numpy_does(default_store, name, kw, capacity):
    cls = _class_of(default_store, name, kw)
    want = _outcome(lambda: np.empty(capacity, dtype=np.float64).shape)
    got = _outcome(lambda: cls(N_alloc=capacity, **kw))
    if want[0] == "ok":
        assert got[0] == "ok", got
        op = got[1]
        assert op._n_alloc is capacity
        assert op._output_buf.shape == want[1] == op._combined_nan_buf.shape
        assert not op._combined_nan_buf.any()
    else:
        assert got == want


@pytest.mark.parametrize("name, kw", FAMILIES, ids=[n for n, _ in FAMILIES])
def test_replaced_numpy_allocators_are_the_ones_called(default_store, name, kw, monkeypatch):
    cls = _class_of(default_store, name, kw)
    calls = []

    def recording(fn):
        def wrapper(*args, **kwargs):
            calls.append((fn.__name__, args, kwargs))
            return fn(*args, **kwargs)
        return wrapper

    monkeypatch.setattr(np, "empty", recording(np.empty))
    monkeypatch.setattr(np, "zeros", recording(np.zeros))
    op = cls(N_alloc=6, **kw)
    assert ("empty", (6,), {"dtype": np.float64}) in calls
    assert ("zeros", (6,), {"dtype": np.uint8}) in calls
    assert op._output_buf.shape == (6,) and op._combined_nan_buf.tolist() == [0] * 6
    monkeypatch.undo()
    calls.clear()
    assert cls(N_alloc=6, **kw)._output_buf.shape == (6,) and calls == []


def test_a_replaced_dtype_is_the_one_passed(default_store, monkeypatch):
    cls = _class_of(default_store, RANK, {})
    monkeypatch.setattr(np, "float64", np.float32)
    assert cls(N_alloc=4)._output_buf.dtype == np.float32


@pytest.mark.parametrize("window", [0, -1, 10081, 2**64, -(2**64)], ids=repr)
@pytest.mark.parametrize("name", WINDOWED)
def test_windows_outside_the_range_are_refused(default_store, name, window):
    cls = _class_of(default_store, name, {"window": 5})
    with pytest.raises(ValueError, match=rf"^Window {window} out of valid range \[1, 10080\]$"):
        cls(window=window, N_alloc=3)


@pytest.mark.parametrize("window", [1, 10080, np.int64(7)], ids=repr)
@pytest.mark.parametrize("name", WINDOWED)
def test_windows_at_the_range_ends_are_kept_as_given(default_store, name, window):
    op = _class_of(default_store, name, {"window": 5})(window=window, N_alloc=3)
    assert op.window is window


@pytest.mark.parametrize("name", WINDOWED)
def test_get_state_copies_every_array_and_keeps_other_values(default_store, name):
    op = default_store.with_shape(N_alloc=4).create_instance(name, window=3)
    ctx = SimpleNamespace(universe_mask=np.ones((3, 4), dtype=np.uint8), current_day_index=0)
    for t, row in enumerate(([1.0, 2.0, np.nan, 4.0], [5.0, 6.0, 7.0, 8.0])):
        ctx.current_day_index = t
        op(np.array(row), context=ctx)
    state = op.get_state()
    assert list(state) == list(op._STATE_KEYS)
    for key, value in state.items():
        held = getattr(op, "_" + key)
        if isinstance(held, np.ndarray):
            assert type(value) is np.ndarray and value is not held
            assert not np.shares_memory(value, held) and value.flags.c_contiguous
            assert value.dtype == held.dtype and np.array_equal(value, held, equal_nan=True)
        else:
            assert value is held
    assert state["count"] == 2
    # The copy outlives the instance's next row unchanged.
    before = {k: v.copy() if isinstance(v, np.ndarray) else v for k, v in state.items()}
    ctx.current_day_index = 2
    op(np.array([9.0, 9.0, 9.0, 9.0]), context=ctx)
    for key, value in before.items():
        assert np.array_equal(state[key], value, equal_nan=True) if isinstance(value, np.ndarray) \
            else state[key] == value


def test_get_state_calls_the_copy_of_an_array_subclass(default_store):
    class Tracked(np.ndarray):
        copies = 0

        def copy(self, *args, **kwargs):
            type(self).copies += 1
            return super().copy(*args, **kwargs)

    op = default_store.with_shape(N_alloc=4).create_instance(MEAN, window=3)
    op._running_sum = op._running_sum.view(Tracked)
    state = op.get_state()
    assert Tracked.copies == 1 and isinstance(state["running_sum"], Tracked)


def test_get_state_reads_state_keys_an_instance_or_subclass_declares(default_store):
    cls = _class_of(default_store, MEAN, {"window": 5})
    sub = type("WithExtra", (cls,), {"_STATE_KEYS": cls._STATE_KEYS + ("extra",)})
    op = sub(window=3, N_alloc=2)
    op._extra = [1, 2]
    assert op.get_state()["extra"] is op._extra
    op._STATE_KEYS = ("count",)
    assert op.get_state() == {"count": 0}


# Operators whose constructors allocate per-instrument state: window by column
# rings, column vectors, a run of window + 1, int64 and int32 counts, and a
# ring that starts as NaN rather than zero.
STATEFUL = [MEAN, ZSCORE, "longitudinal_deques_b8b74c", "longitudinal_quantile_eb2103",
            "longitudinal_tandemscan_c293b0", "longitudinal_regression_34666d"]


def _recording(calls, fn):
    def wrapper(*args, **kwargs):
        made = fn(*args, **kwargs)
        calls.append((fn.__name__, args, kwargs, made))
        return made
    return wrapper


def _instance_fields(op):
    return {k: v for k, v in vars(op).items() if k not in ("_output_buf", "_combined_nan_buf")}


def _assert_same_fields(got, want):
    assert list(got) == list(want)
    for key, w in want.items():
        g = got[key]
        assert type(g) is type(w), key
        if isinstance(w, np.ndarray):
            assert (g.dtype, g.dtype.char, g.shape, g.strides) == (w.dtype, w.dtype.char, w.shape,
                                                                   w.strides), key
            for flag in ("C_CONTIGUOUS", "OWNDATA", "WRITEABLE", "ALIGNED"):
                assert g.flags[flag] == w.flags[flag], (key, flag)
            assert np.array_equal(g, w, equal_nan=True), key
        else:
            assert g == w, key


# The state arrays are the ones numpy's own calls make for the window and
# capacity as given: compared with an instance built while numpy.zeros and
# numpy.full are replaced by recording wrappers, which then made every one.
@pytest.mark.parametrize("window, capacity", [(4, 3), (1, 0), (np.int64(3), 2), (3, np.int64(2)),
                                              (True, True), (2, 1.5)], ids=repr)
@pytest.mark.parametrize("name", STATEFUL)
def test_state_arrays_are_those_numpys_module_calls_make(default_store, monkeypatch, name,
                                                         window, capacity):
    cls = _class_of(default_store, name, {"window": 4})
    got = _outcome(lambda: _instance_fields(cls(window=window, N_alloc=capacity)))
    calls = []
    monkeypatch.setattr(np, "zeros", _recording(calls, np.zeros))
    monkeypatch.setattr(np, "full", _recording(calls, np.full))
    want = _outcome(lambda: _instance_fields(cls(window=window, N_alloc=capacity)))
    monkeypatch.undo()
    assert got[0] == want[0], (got, want)
    if want[0] != "ok":
        assert got == want
        return
    _assert_same_fields(got[1], want[1])
    made = [c[3] for c in calls]
    arrays = [v for v in want[1].values() if isinstance(v, np.ndarray)]
    assert arrays and all(any(a is m for m in made) for a in arrays)


@pytest.mark.parametrize("attr, replacement, key", [("int64", np.int32, "_nobs"),
                                                    ("uint8", np.int8, "_valid_ring"),
                                                    ("float64", np.float32, "_ring")])
def test_state_arrays_take_a_replaced_dtype(default_store, monkeypatch, attr, replacement, key):
    cls = _class_of(default_store, MEAN, {"window": 5})
    monkeypatch.setattr(np, attr, replacement)
    op = cls(window=3, N_alloc=4)
    assert getattr(op, key).dtype == replacement
    assert {k: v.dtype for k, v in _instance_fields(op).items()
            if isinstance(v, np.ndarray) and k != key} == \
        {k: v.dtype for k, v in _instance_fields(cls(window=3, N_alloc=4)).items()
         if isinstance(v, np.ndarray) and k != key}


def test_numpy_replaced_while_the_state_is_made_is_called_for_the_arrays_after(default_store,
                                                                               monkeypatch):
    cls = _class_of(default_store, MEAN, {"window": 5})
    calls = []

    def set_ring(self, value):
        # Whatever a subclass runs while the constructor sets an attribute,
        # the arrays made after it see.
        self.__dict__["_held_ring"] = value
        monkeypatch.setattr(np, "zeros", _recording(calls, np.zeros))

    sub = type("ReplacesOnRing", (cls,), {"_ring": property(lambda self: self._held_ring,
                                                            set_ring)})
    op = sub(window=3, N_alloc=4)
    made = [c[3] for c in calls]
    after = list(op._STATE_KEYS)[list(op._STATE_KEYS).index("ring") + 1:]
    arrays = [getattr(op, "_" + k) for k in after if isinstance(getattr(op, "_" + k), np.ndarray)]
    assert arrays and all(any(a is m for m in made) for a in arrays)
    assert not any(op._ring is m for m in made)
