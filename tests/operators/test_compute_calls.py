"""compute called directly, and the two ways a call reaches it.

Every element-wise operator's compute takes its buffers apart before it writes
anything, refuses buffers a kernel would run past, and writes exactly the first
N elements. A call through the protocol runs the native kernel directly unless
a subclass overrides compute, and both ways give the same bits.
"""

import threading

import numpy as np
import pytest

from brindlecap.functions.rotations import (_kernels_23, _kernels_29, _kernels_32, _kernels_33,
                                            _kernels_34, _kernels_41, _kernels_43, _kernels_44,
                                            _kernels_46, _kernels_49, _kernels_50, _kernels_51)

from .conftest import assert_bits_equal, call, sample

# One operator per way of taking compute's arguments apart, with its arity.
REPRESENTATIVES = [
    (_kernels_23.numerical_clip_709305, 1),
    (_kernels_23.numerical_clip_220f22, 1),
    (_kernels_29.numerical_scale_3108bd, 1),
    (_kernels_29.numerical_scale_334756, 1),
    (_kernels_32.comparison_relational_scalar_92fbe4, 1),
    (_kernels_33.numerical_elementary_6377af, 1),
    (_kernels_34.numerical_transcendental_2f4f61, 1),
    (_kernels_34.numerical_transcendental_f78429, 1),
    (_kernels_41.comparison_relational_a9fa35, 2),
    (_kernels_43.numerical_utility_b64840, 1),
    (_kernels_43.numerical_utility_04f2c5, 2),
    (_kernels_44.numerical_combine_9c8466, 2),
    (_kernels_44.numerical_combine_d87fdc, 2),
    (_kernels_46.comparison_predicate_ec261a, 2),
    (_kernels_49.comparison_boolean_52f4a3, 1),
    (_kernels_50.event_conditional_295f5b, 3),
    (_kernels_51.comparison_utility_d9f602, 2),
]
IDS = [cls.__name__ for cls, _ in REPRESENTATIVES]


def make(cls):
    if issubclass(cls, _kernels_29.numerical_scale_334756):
        return cls(scalar=3.0)
    return cls()


def arguments(arity, n=6, size=None):
    size = n if size is None else size
    args = [np.linspace(-2.0, 3.0, size) + i for i in range(arity)]
    masks = [np.zeros(size, np.uint8) for _ in range(arity)]
    return args, masks


@pytest.mark.parametrize("cls,arity", REPRESENTATIVES, ids=IDS)
class TestDirectCompute:
    def test_writes_only_the_first_n_elements(self, cls, arity):
        args, masks = arguments(arity, size=8)
        out = np.full(8, 99.0)
        assert make(cls).compute(args, masks, None, out, 5) == 0
        assert (out[5:] == 99.0).all() and (out[:5] != 99.0).any()

    @pytest.mark.parametrize("n", [0, -3])
    def test_no_elements_for_n_of_zero_or_less(self, cls, arity, n):
        args, masks = arguments(arity)
        out = np.full(6, 99.0)
        assert make(cls).compute(args, masks, None, out, n) == 0
        assert (out == 99.0).all()

    def test_refuses_an_output_shorter_than_n(self, cls, arity):
        args, masks = arguments(arity)
        out = np.full(3, 99.0)
        with pytest.raises(ValueError):
            make(cls).compute(args, masks, None, out, 6)
        assert (out == 99.0).all()

    def test_refuses_an_input_shorter_than_n(self, cls, arity):
        args, masks = arguments(arity)
        args[-1] = args[-1][:2].copy()
        out = np.full(6, 99.0)
        with pytest.raises(ValueError):
            make(cls).compute(args, masks, None, out, 6)
        assert (out == 99.0).all()

    @pytest.mark.parametrize("bad", [
        np.zeros(6, np.float32), np.zeros((2, 3)), np.zeros(12)[::2], "text",
    ], ids=["float32", "2d", "strided", "str"])
    def test_refuses_an_unusable_output(self, cls, arity, bad):
        args, masks = arguments(arity)
        with pytest.raises((ValueError, TypeError)):
            make(cls).compute(args, masks, None, bad, 6)

    def test_refuses_a_read_only_output(self, cls, arity):
        args, masks = arguments(arity)
        out = np.zeros(6)
        out.flags.writeable = False
        with pytest.raises(ValueError):
            make(cls).compute(args, masks, None, out, 6)

    @pytest.mark.parametrize("n", [np.int64(5), np.uint8(5)], ids=["int64", "uint8"])
    def test_takes_an_n_with_an_integer_index(self, cls, arity, n):
        args, masks = arguments(arity, size=8)
        out = np.full(8, 99.0)
        assert make(cls).compute(args, masks, None, out, n) == 0
        assert (out[5:] == 99.0).all() and (out[:5] != 99.0).any()

    def test_refuses_an_n_that_is_no_integer(self, cls, arity):
        args, masks = arguments(arity)
        with pytest.raises(TypeError):
            make(cls).compute(args, masks, None, np.zeros(6), 6.0)

    def test_needs_its_inputs(self, cls, arity):
        _, masks = arguments(arity)
        with pytest.raises(IndexError):
            make(cls).compute([], masks, None, np.zeros(6), 6)


# The representatives whose compute takes the inputs' NaN masks apart.
MASKED = [(cls, arity) for cls, arity in REPRESENTATIVES if cls.__module__.rsplit("_", 1)[-1]
          in ("23", "29", "33", "34", "44")]


def _read_only(a):
    a = a.copy()
    a.flags.writeable = False
    return a


@pytest.mark.parametrize("cls,arity", MASKED, ids=[c.__name__ for c, _ in MASKED])
@pytest.mark.parametrize("spoil", [
    lambda args, masks: masks.__setitem__(-1, masks[-1][:2].copy()),
    lambda args, masks: masks.__setitem__(-1, masks[-1].astype(np.int16)),
    lambda args, masks: masks.__setitem__(-1, _read_only(masks[-1])),
    lambda args, masks: args.__setitem__(0, _read_only(args[0])),
], ids=["short mask", "int16 mask", "read-only mask", "read-only input"])
def test_refuses_unusable_masks_and_read_only_inputs(cls, arity, spoil):
    args, masks = arguments(arity)
    spoil(args, masks)
    out = np.full(6, 99.0)
    with pytest.raises((ValueError, TypeError)):
        make(cls).compute(args, masks, None, out, 6)
    assert (out == 99.0).all()


@pytest.mark.parametrize("cls,arity", REPRESENTATIVES, ids=IDS)
def test_python_override_and_native_call_agree(rng, cls, arity):
    calls = []

    class Traced(cls):
        def compute(self, args, nan_masks, combined_nan_mask, output_buf, N):
            calls.append(N)
            return super().compute(args, nan_masks, combined_nan_mask, output_buf, N)

    xs = [sample(rng) for _ in range(arity)]
    universe = rng.random(xs[0].size) > 0.2
    native = call(make(cls), *xs, universe=universe)
    traced = call(make(Traced), *xs, universe=universe)
    assert calls == [xs[0].size]
    assert_bits_equal(traced, native, cls.__name__)


def test_instance_compute_attribute_takes_the_python_path():
    op = _kernels_29.numerical_scale_3108bd(1.0)
    op.compute = lambda *a: 7
    with pytest.warns(UserWarning, match="internal error"):
        got = call(op, np.array([1.0, 2.0]))
    assert np.isnan(got).all()


def test_parallel_calls_on_distinct_instances(rng):
    x = sample(rng, 20000)
    expected = call(_kernels_34.numerical_transcendental_b54657(), x)
    results = [None] * 4

    def work(i):
        op = _kernels_34.numerical_transcendental_b54657()
        for _ in range(20):
            results[i] = call(op, x)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for r in results:
        assert_bits_equal(r, expected)


# The wide clip and combination loops handle overlaps of their own, so the
# sum joins the representatives here; shifts inside one block of lanes are
# where a wide loop would read an element before the previous one is written.
OVERLAPPING = REPRESENTATIVES + [(_kernels_44.numerical_combine_c6128d, 2)]


@pytest.mark.parametrize("cls,arity", OVERLAPPING, ids=[c.__name__ for c, _ in OVERLAPPING])
@pytest.mark.parametrize("shift", [0, 1, -1, 3, -5])
def test_output_overlapping_an_input(rng, cls, arity, shift):
    # The output may be an input itself, or a view of it shifted by a few
    # elements; the result is that of an element-by-element pass in order.
    size = 300
    s = abs(shift)
    n = size - max(s, 1)
    x = sample(rng)[:size].copy()
    others = [sample(rng)[:n].copy() for _ in range(arity - 1)]
    masks = [np.isnan(a[:n]).astype(np.uint8) for a in [x] + others]

    def views(buf):
        if shift == 0:
            return buf[:n], buf[:n]
        if shift > 0:
            return buf[s:s + n], buf[:n]      # reads ahead of the writes
        return buf[:n], buf[s:s + n]          # reads what earlier elements wrote

    expected_buf = x.copy()
    inp, out = views(expected_buf)
    op = make(cls)
    for i in range(n):
        one = np.zeros(1)
        op.compute([inp[i:i + 1]] + [o[i:i + 1] for o in others],
                   [m[i:i + 1] for m in masks], None, one, 1)
        out[i] = one[0]
    got_buf = x.copy()
    inp, out = views(got_buf)
    assert op.compute([inp] + others, masks, None, out, n) == 0
    assert_bits_equal(got_buf, expected_buf, cls.__name__)


MODULES = [_kernels_23, _kernels_29, _kernels_32, _kernels_33, _kernels_34, _kernels_41,
           _kernels_43, _kernels_44, _kernels_46, _kernels_49, _kernels_50, _kernels_51]
ALL_OPERATORS = [getattr(m, n) for m in MODULES for n in vars(m)
                 if isinstance(getattr(m, n), type) and "_name" in vars(getattr(m, n))]


def test_there_are_95_operators():
    assert len(ALL_OPERATORS) == 95
    assert len({cls._name for cls in ALL_OPERATORS}) == 95


@pytest.mark.parametrize("cls", ALL_OPERATORS, ids=[c.__name__ for c in ALL_OPERATORS])
def test_every_operator_takes_both_paths_alike(rng, cls):
    class Traced(cls):
        def compute(self, *a):
            return super().compute(*a)

    xs = [sample(rng) for _ in range(cls.arity)]
    universe = rng.random(xs[0].size) > 0.2
    assert_bits_equal(call(Traced(), *xs, universe=universe), call(cls(), *xs, universe=universe),
                      cls.__name__)


@pytest.mark.parametrize("cls", ALL_OPERATORS, ids=[c.__name__ for c in ALL_OPERATORS])
def test_any_nonzero_mask_byte_counts_as_one(rng, cls):
    # The wide loops read several mask bytes at a time; a byte other than 1
    # (or one with only its high or low bit set) must still mark the element,
    # over full blocks and the remainder alike.
    size = 45
    xs = [rng.normal(0.0, 2.0, size) for _ in range(cls.arity)]
    ones = [(rng.random(size) < 0.4).astype(np.uint8) for _ in range(cls.arity)]
    odd = [m * rng.choice(np.array([1, 2, 0x7F, 0x80, 0xFF], np.uint8), size) for m in ones]
    expected = np.full(size, 99.0)
    got = np.full(size, 99.0)
    assert cls().compute(xs, ones, None, expected, size) == 0
    assert cls().compute(xs, odd, None, got, size) == 0
    assert_bits_equal(got, expected, cls.__name__)


@pytest.mark.parametrize("cls", ALL_OPERATORS, ids=[c.__name__ for c in ALL_OPERATORS])
def test_every_constructor_takes_an_explicit_none_for_n_alloc(cls):
    op = cls(N_alloc=None)
    assert op._n_alloc is None and op._output_buf is None
    op = cls(N_alloc=3)
    assert op._n_alloc == 3 and op._output_buf.shape == (3,)
