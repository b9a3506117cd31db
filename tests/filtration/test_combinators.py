"""The built-in combinators and, for reference, their De Morgan identities."""
import itertools

import pytest

from brindlecap.functions.filtrations.combinators import (
    _builtin_and_, _builtin_filtration, _builtin_not_, _builtin_or_)

POOL = {"a", "b", "c", "d"}


@pytest.mark.parametrize("params", [{}, {"field": "x", "value": 1}, None])
def test_no_children(params):
    r = _builtin_and_(POOL, params, [])
    assert r == POOL and r is not POOL
    assert _builtin_and_(POOL, params, None) == POOL
    assert _builtin_or_(POOL, params, []) == set()
    assert _builtin_filtration(POOL, params) == POOL
    assert _builtin_filtration(POOL, params, []) == POOL
    assert _builtin_filtration(POOL, params, None) is not POOL
    with pytest.raises(ValueError, match="^NOT requires exactly one child$"):
        _builtin_not_(POOL, params, [])


def test_single_child_is_handed_back():
    child = {"a"}
    assert _builtin_and_(POOL, {}, [child]) is child
    assert _builtin_filtration(POOL, {}, [child, {"b"}]) is child
    assert _builtin_or_(POOL, {}, [child]) is not child
    assert _builtin_not_(POOL, {}, [child]) == {"b", "c", "d"}


def test_set_algebra():
    assert _builtin_and_(POOL, {}, [{"a", "b"}, {"c"}]) == set()
    assert _builtin_and_(POOL, {}, [{"a", "b"}, {"b", "c"}, frozenset({"b", "d"})]) == {"b"}
    assert _builtin_or_(POOL, {}, [{"a"}, set()]) == {"a"}
    assert _builtin_not_(POOL, {}, [set(POOL)]) == set()
    assert _builtin_not_(POOL, {}, [set()]) == POOL
    # the pool may be any iterable of ids
    assert _builtin_not_(["a", "b"], {}, [{"a"}]) == {"b"}


def test_not_refuses_more_than_one_child():
    # Two child results under not_ mean a malformed tree: refusing it beats
    # silently complementing only the first.
    with pytest.raises(ValueError, match="NOT requires exactly one child"):
        _builtin_not_(POOL, {}, [{"a"}, {"b"}])
    with pytest.raises(ValueError):
        _builtin_not_(POOL, {}, None)


def test_child_lists_are_refused_by_the_set_operators():
    with pytest.raises(TypeError):
        _builtin_and_(POOL, {}, [{"a"}, ["a"]])
    with pytest.raises(TypeError):
        _builtin_or_(POOL, {}, [["a"]])
    with pytest.raises(TypeError):
        _builtin_and_(POOL, {})


def test_de_morgan_over_all_subset_pairs():
    subsets = [set(c) for k in range(len(POOL) + 1) for c in itertools.combinations(sorted(POOL), k)]
    for a, b in itertools.product(subsets, repeat=2):
        n = lambda s: _builtin_not_(POOL, {}, [s])
        assert n(_builtin_and_(POOL, {}, [a, b])) == _builtin_or_(POOL, {}, [n(a), n(b)])
        assert n(_builtin_or_(POOL, {}, [a, b])) == _builtin_and_(POOL, {}, [n(a), n(b)])
