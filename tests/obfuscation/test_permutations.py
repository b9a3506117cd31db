"""Seeded row permutations of PnL matrices."""

import numpy as np
import pytest

LENGTHS = (13, 7, 11, 5)


def test_four_uint32_permutations_in_epoch_order(veilmix):
    seed = bytes(range(32))
    perms = veilmix.generate_permutations(seed, *LENGTHS)
    assert isinstance(perms, tuple) and len(perms) == 4
    for perm, length in zip(perms, LENGTHS):
        assert perm.dtype == np.uint32
        assert sorted(perm.tolist()) == list(range(length))


def test_drawn_from_one_pcg64_generator_seeded_by_the_last_16_bytes(veilmix):
    seed = bytes(range(50, 82))
    rng = np.random.Generator(np.random.PCG64(int.from_bytes(seed[16:], "big")))
    expected = [rng.permutation(n) for n in LENGTHS]
    got = veilmix.generate_permutations(seed, *LENGTHS)
    for a, b in zip(got, expected):
        np.testing.assert_array_equal(a, b)


def test_deterministic_and_keyed_by_the_last_16_bytes_only(veilmix):
    seed = bytes(range(32))
    a = veilmix.generate_permutations(seed, *LENGTHS)
    b = veilmix.generate_permutations(bytearray(b"\xff" * 16 + seed[16:]), *LENGTHS)
    c = veilmix.generate_permutations(seed[:16] + b"\x01" * 16, *LENGTHS)
    assert all(np.array_equal(x, y) for x, y in zip(a, b))
    assert not all(np.array_equal(x, y) for x, y in zip(a, c))


def test_later_lengths_do_not_change_earlier_draws(veilmix):
    seed = bytes(32)
    a = veilmix.generate_permutations(seed, 20, 20, 20, 20)
    b = veilmix.generate_permutations(seed, 20, 20, 20, 3)
    c = veilmix.generate_permutations(seed, 19, 20, 20, 20)
    assert all(np.array_equal(x, y) for x, y in zip(a[:3], b[:3]))
    assert not np.array_equal(a[1], c[1])


def test_single_rows(veilmix):
    assert [p.tolist() for p in veilmix.generate_permutations(bytes(32), 1, 1, 1, 1)] == [[0]] * 4


@pytest.mark.parametrize(
    "seed, lengths, message",
    [
        (bytes(32), (0, 1, 1, 1), "t_signal_is must be positive, got 0"),
        (bytes(32), (1, 1, 1, -1), "t_strategy_os must be positive, got -1"),
        (bytes(32), (1, -2, 0, 1), "t_signal_os must be positive, got -2"),
        (bytes(16), (0, 0, 0, 0), "Seed must be 32 bytes, got 16"),
    ],
)
def test_checks(veilmix, seed, lengths, message):
    with pytest.raises(ValueError) as info:
        veilmix.generate_permutations(seed, *lengths)
    assert str(info.value) == message


def test_length_that_is_not_a_number(veilmix):
    with pytest.raises(TypeError):
        veilmix.generate_permutations(bytes(32), 1, "2", 1, 1)


class TestShufflePnlRows:
    def test_identity_gives_an_equal_copy(self, veilmix):
        pnl = np.arange(12.0).reshape(4, 3)
        out = veilmix.shuffle_pnl_rows(pnl, np.arange(4))
        np.testing.assert_array_equal(out, pnl)
        assert not np.shares_memory(out, pnl)

    def test_inverse_permutation_restores(self, veilmix):
        pnl = np.random.default_rng(3).normal(size=(10, 4))
        (perm, *_rest) = veilmix.generate_permutations(bytes(32), 10, 1, 1, 1)
        shuffled = veilmix.shuffle_pnl_rows(pnl, perm)
        np.testing.assert_array_equal(shuffled, pnl[perm])
        np.testing.assert_array_equal(veilmix.shuffle_pnl_rows(shuffled, np.argsort(perm)), pnl)

    @pytest.mark.parametrize("shape", [(6,), (6, 2, 3)])
    def test_moves_along_the_first_axis(self, veilmix, shape):
        pnl = np.arange(np.prod(shape), dtype=float).reshape(shape)
        perm = [5, 4, 3, 2, 1, 0]
        np.testing.assert_array_equal(veilmix.shuffle_pnl_rows(pnl, perm), pnl[::-1])

    def test_row_count_mismatch(self, veilmix):
        with pytest.raises(ValueError) as info:
            veilmix.shuffle_pnl_rows(np.zeros((10, 2)), np.arange(9))
        assert str(info.value) == "Row count mismatch: pnl has 10, row_perm has 9"

    def test_entries_are_a_plain_index(self, veilmix):
        pnl = np.arange(3.0)
        np.testing.assert_array_equal(veilmix.shuffle_pnl_rows(pnl, [0, 0, 2]), [0.0, 0.0, 2.0])
        with pytest.raises(IndexError):
            veilmix.shuffle_pnl_rows(pnl, [0, 1, 3])

    def test_empty(self, veilmix):
        assert veilmix.shuffle_pnl_rows(np.zeros((0, 3)), []).shape == (0, 3)
