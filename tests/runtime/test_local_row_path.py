"""The adapter's local row path (one rotation over one feature with no
whole-matrix helper): whatever road it takes, its weights, warnings and the
instances it leaves behind are those of calling the rotation and every
pipeline step row by row, with the row's universe mask as context."""

from __future__ import annotations

import sys
import types
import warnings
from pathlib import Path

import numpy as np
import pytest

import brindlecap._runtime as rt
from brindlecap.opshelf import build_default_store

sys.path.insert(0, str(Path(__file__).resolve().parent))  # the era fixtures beside this file
from synced_era_support import (  # noqa: F401  (fixtures)
    RANK, era_vault, feat, make_adapter, registry, rot, synced_era,
)

STORE = build_default_store()
FACTORY_FROM_ENTRY = rt._sdk_local_transform_factory_from_token_entry  # the tests replace it


def factory_of(name):
    return FACTORY_FROM_ENTRY(name, STORE.get_entry(name))


def reference(matrix, universe, make_rotation, steps):
    """The row path written out: instances made once, each row's context the
    row's (1, N) uint8 mask, the outputs stacked."""
    rotation = make_rotation()
    instances = [f(**dict(kw)) for f, kw in steps]
    rows = []
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        for r in range(matrix.shape[0]):
            u = universe[r:r + 1]
            ctx = types.SimpleNamespace(
                universe_mask=np.ascontiguousarray(np.isfinite(u) & (u != 0.0), dtype=np.uint8),
                current_day_index=0)
            out = np.asarray(rotation(matrix[r], context=ctx), dtype=np.float64)
            for inst in instances:
                out = np.asarray(inst(out, context=ctx), dtype=np.float64)
            rows.append(out)
    return np.vstack(rows), [(w.category, str(w.message)) for w in seen], [rotation, *instances]


def state_of(inst):
    """What a call leaves on an instance: its capacity, its two buffers as
    the last row left them and its operator state."""
    st = {k: np.array(v, copy=True) for k, v in inst.get_state().items()} if inst.stateful else {}
    return (inst._n_alloc, np.asarray(inst._output_buf).tobytes(), np.asarray(inst._combined_nan_buf).tobytes(),
            {k: (v.dtype.str, v.shape, v.tobytes()) for k, v in st.items()})


@pytest.fixture
def row_path(synced_era, era_vault, registry, monkeypatch):
    """evaluate_graph of a one-rotation graph through the row path, with the
    rotation and the pipeline steps given; returns the weights, warnings and
    instances, and the reference's."""
    adapter = make_adapter(synced_era, era_vault, registry)
    SHAPE["N"] = synced_era.N
    captured = {}

    def no_batch(factory, steps, matrix, universe):
        captured.update(matrix=np.array(matrix, copy=True), universe=np.array(universe, copy=True))
        return None

    monkeypatch.setattr(rt, "_apply_sdk_local_transform_batch", no_batch)

    def run(make_rotation, steps=(), *, edit=None):
        made = []

        def recording(f):
            def make(**kw):
                inst = f(**kw)
                made.append(inst)
                return inst
            return make

        if edit is not None:
            load, default = type(adapter)._load_fast_runtime_feature, type(adapter)._default_universe
            monkeypatch.setattr(type(adapter), "_load_fast_runtime_feature",
                                lambda self, *a: edit("matrix", np.array(load(self, *a), dtype=np.float64)))
            monkeypatch.setattr(type(adapter), "_default_universe",
                                lambda self: edit("universe", np.array(default(self), dtype=np.float64)))
        monkeypatch.setattr(rt, "_sdk_local_transform_factory_from_token_entry",
                            lambda *a: recording(make_rotation))
        monkeypatch.setattr(rt, "_sdk_local_transform_pipeline_steps",
                            lambda *a, **k: [(recording(f), dict(kw)) for f, kw in steps])
        with warnings.catch_warnings(record=True) as seen:
            warnings.simplefilter("always")
            result = adapter.evaluate_graph(rot(RANK, feat("alpha_a")))
        expected, expected_warnings, expected_instances = reference(
            captured["matrix"], captured["universe"], make_rotation, steps)
        return (result.weights, [(w.category, str(w.message)) for w in seen], made,
                expected, expected_warnings, expected_instances)

    return run


def holes(kind, a):
    """NaN and infinite feature rows, rows with no instrument in the universe."""
    a = a.copy()
    if kind == "matrix":
        a[3] = np.nan
        a[4, ::2] = np.inf
        a[5, 1::3] = -np.inf
        a[6, :4] = [np.nan, np.inf, -np.inf, 0.0]
    else:
        a[7] = 0.0
        a[8] = np.nan
        a[9, ::2] = np.inf
        a[10, :-1] = 0.0
    return a


SHAPE = {}  # the era's N, which window operators are built with


def with_window(name, window):
    f = factory_of(name)
    return lambda **kw: f(window=window, N_alloc=SHAPE["N"], **kw)


CASES = {
    # elementwise, stateless
    "transcendental": (lambda: factory_of("numerical_transcendental_0ff980")(), []),
    "scale": (lambda: factory_of("numerical_scale_086e81")(), []),
    # cross-sectional
    "rank": (lambda: factory_of("latitudinal_rank_57d03e")(), []),
    "moments": (lambda: factory_of("latitudinal_moments_058f8c")(), []),
    "one-sided clip": (lambda: factory_of("latitudinal_clip_1e83f0")(), []),
    # pipeline steps after the rotation, stateful ones among them
    "rank then clip": (lambda: factory_of("latitudinal_rank_57d03e")(),
                       [(factory_of("numerical_clip_2a1140"), {})]),
    "rolling steps": (lambda: factory_of("numerical_transcendental_0ff980")(),
                      [(with_window("longitudinal_accumulators_a5b1f0", 3), {}),
                       (with_window("longitudinal_higher_moments_aefbea", 4), {}),
                       (factory_of("latitudinal_rank_57d03e"), {})]),
    "rolling steps, one stepped by Python": (
        lambda: factory_of("numerical_transcendental_0ff980")(),
        [(with_window("longitudinal_accumulators_a5b1f0", 3), {}),
         (with_window("longitudinal_ewma_8850e4", 4), {})]),
    # stateful rotations (their windows given by the factory)
    "rolling rotation": (with_window("longitudinal_accumulators_25c7fb", 5), []),
    "deque rotation": (with_window("longitudinal_deques_065543", 5), []),
}


def fortran(kind, a):
    """A feature matrix in column order (its rows are strided views)."""
    return np.asfortranarray(a) if kind == "matrix" else a


@pytest.mark.parametrize("edit", [None, holes, fortran], ids=["plain", "nan-inf-and-empty-rows", "column-order"])
@pytest.mark.parametrize("case", list(CASES))
def test_row_path_matches_the_row_by_row_calls(row_path, case, edit):
    make_rotation, steps = CASES[case]
    weights, seen, made, expected, expected_seen, expected_made = row_path(make_rotation, steps, edit=edit)
    assert weights.dtype == np.float64 and weights.shape == expected.shape
    assert weights.flags.c_contiguous and weights.flags.writeable and weights.flags.owndata
    assert weights.tobytes() == expected.tobytes()
    assert seen == expected_seen
    assert [type(i) for i in made] == [type(i) for i in expected_made]
    assert [state_of(i) for i in made] == [state_of(i) for i in expected_made]


def counting_subclass(base, method):
    calls = []
    if method == "__call__":
        def __call__(self, *args, context=None):
            calls.append(1)
            return super(cls, self).__call__(*args, context=context)
        ns = {"__call__": __call__}
    else:
        def compute(self, *args):
            calls.append(1)
            return super(cls, self).compute(*args)
        ns = {"compute": compute}
    cls = type("Counting", (base,), ns)
    return cls, calls


@pytest.mark.parametrize("where", ["rotation", "step"])
@pytest.mark.parametrize("override", ["class __call__", "class compute", "instance compute"])
def test_overrides_are_called_on_every_row(row_path, override, where):
    # A call or compute of a class's or an instance's own is Python's to run,
    # on every row, wherever it stands in the chain.
    name = "latitudinal_rank_57d03e"
    base = type(factory_of(name)())
    calls = []
    if override == "instance compute":
        def make():
            inst = base()
            bound = inst.compute

            def compute(*args):
                calls.append(1)
                return bound(*args)
            inst.compute = compute
            return inst
    else:
        cls, calls = counting_subclass(base, "__call__" if override == "class __call__" else "compute")
        make = cls
    plain = lambda: base()  # noqa: E731
    if where == "rotation":
        weights, seen, made, expected, expected_seen, _ = row_path(make, [])
    else:
        weights, seen, made, expected, expected_seen, _ = row_path(plain, [(lambda **kw: make(), {})])
    rows = expected.shape[0]
    # the reference ran the overrides once a row too
    assert len(calls) == 2 * rows
    assert weights.tobytes() == expected.tobytes() and seen == expected_seen


def test_a_replaced_base_call_is_called_on_every_row(row_path, monkeypatch):
    from brindlecap.functions.rotations._boilerplate import RotationBase

    calls = []
    original = RotationBase.__call__

    def spy(self, *args, context=None):
        calls.append(1)
        return original(self, *args, context=context)

    monkeypatch.setattr(RotationBase, "__call__", spy)
    weights, seen, made, expected, expected_seen, _ = row_path(
        lambda: factory_of("numerical_transcendental_0ff980")(), [(factory_of("latitudinal_rank_57d03e"), {})])
    assert len(calls) == 2 * 2 * expected.shape[0]
    assert weights.tobytes() == expected.tobytes()

