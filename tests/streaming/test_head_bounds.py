"""A window's head set on the instance directly is held to what a row can run
with, as a restored one is: a head the row's advance would carry past 64 bits,
or one below what a restore accepts, is refused before anything is written,
by every operator of the catalogue that keeps a head, on the call protocol and
on a direct compute call alike."""

import importlib
import warnings

import numpy as np
import pytest

from brindlecap._opcodex import FUNCTION_CATALOG

from .conftest import Context

N = 4
KERNEL_HEAD_PREFIX = {"event_trade_4e2e7a": "_head and _count"}  # a lag ring, not a window


def _window_kwargs(entry):
    return {p["name"]: 3 for p in entry["param_schema"]
            if isinstance(p, dict) and "window" in p["name"] and p.get("type") == "int"
            and "default" not in p}


def _headed():
    found = []
    for name, entry in sorted(FUNCTION_CATALOG.items()):
        try:
            cls = getattr(importlib.import_module(entry["module_path"]), entry["class_name"])
            op = cls(N_alloc=N, **_window_kwargs(entry))
        except Exception:
            continue  # operators that need more than a window and a capacity
        if hasattr(op, "_head"):
            found.append(pytest.param(name, id=name))
    return found


HEADED = _headed()


def _make(name):
    entry = FUNCTION_CATALOG[name]
    cls = getattr(importlib.import_module(entry["module_path"]), entry["class_name"])
    return cls(N_alloc=N, **_window_kwargs(entry))


def _rows(op, seed=5):
    rng = np.random.default_rng(seed)
    return [rng.standard_normal(N) for _ in range(op.arity)]


def _call(op, rows, direct):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        if direct:
            masks = [np.isnan(r) for r in rows]
            return op.compute(list(rows), masks, np.zeros(N, bool), np.zeros(N), N)
        return op(*rows, context=Context(np.ones((1, N), dtype=bool)))


def _snapshot(op):
    names = vars(op) if hasattr(op, "__dict__") else [k for k in dir(op) if not k.startswith("__")]
    values = {k: getattr(op, k) for k in names}
    return {k: (v.tobytes() if isinstance(v, np.ndarray) else repr(v))
            for k, v in values.items() if not callable(v)}


def test_every_windowed_operator_of_the_catalogue_is_covered():
    assert len(HEADED) >= 104


@pytest.mark.parametrize("direct", [False, True], ids=["call", "compute"])
@pytest.mark.parametrize("name", HEADED)
def test_a_head_the_advance_would_overflow_is_refused_and_nothing_written(name, direct):
    message = KERNEL_HEAD_PREFIX.get(name, "window counters out of range")
    op = _make(name)
    rows = _rows(op)
    _call(op, rows, direct)
    for head in (2**63 - 1, -2**62 - 1):
        op._head = head
        before = _snapshot(op)
        with pytest.raises(ValueError, match=message):
            _call(op, rows, direct)
        assert _snapshot(op) == before


@pytest.mark.parametrize("name", HEADED)
def test_heads_a_row_can_run_with_run_and_negative_ones_as_a_restore_takes_them(name):
    op = _make(name)
    rows = _rows(op)
    _call(op, rows, False)
    # Rows carry a head past the restore bound; the last one that fits runs.
    op._head = 2**63 - 2
    _call(op, rows, False)
    if name not in KERNEL_HEAD_PREFIX:
        assert op._head == 2**63 - 1
    # A negative head runs exactly where a restore accepts it.
    state = _make(name)
    _call(state, rows, False)
    try:
        state.set_state(dict(state.get_state(), head=-1))
        restores = state._head == -1
    except ValueError:
        restores = False
    op = _make(name)
    _call(op, rows, False)
    op._head = -1
    if restores:
        _call(op, rows, False)
    else:
        with pytest.raises(ValueError):
            _call(op, rows, False)


@pytest.mark.parametrize("direct", [False, True], ids=["call", "compute"])
def test_a_delay_line_head_is_held_to_the_same_bounds(direct):
    op = _make("longitudinal_regression_fb5674")  # a forward window: its second input is delayed
    rows = _rows(op)
    _call(op, rows, direct)
    for head in (2**63 - 1, -2**62 - 1):
        op._delay_head = head
        before = _snapshot(op)
        with pytest.raises(ValueError, match=rf"^delay counters out of range: _delay_head={head}$"):
            _call(op, rows, direct)
        assert _snapshot(op) == before
    op._delay_head = 2**63 - 2
    _call(op, rows, direct)
    assert op._delay_head == 2**63 - 1


def _lookback():
    from brindlecap.functions.rotations._kernels_07 import longitudinal_deltas_d02e4b

    return longitudinal_deltas_d02e4b(3, N_alloc=N)


def _rolling_state():
    from brindlecap.functions.rotations._kernels_03 import _RollingWindowState

    return _RollingWindowState(3, N)


@pytest.mark.parametrize("make, attr, step, message", [
    (_lookback, "_head", lambda op: op._insert(np.ones(N)), "_head must be a non-negative row counter"),
    (_rolling_state, "head", lambda st: st.update(np.ones(N)), "window state counters out of range"),
], ids=["lookback-insert", "rolling-window-state"])
def test_window_helpers_refuse_a_head_they_cannot_step(make, attr, step, message):
    op = make()
    step(op)
    setattr(op, attr, 2**63 - 1)
    before = _snapshot(op)
    with pytest.raises(ValueError, match=f"^{message}$"):
        step(op)
    assert _snapshot(op) == before
    setattr(op, attr, 2**63 - 2)
    step(op)
    assert getattr(op, attr) == 2**63 - 1
