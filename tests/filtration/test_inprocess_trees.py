"""Filter trees built in-process: tuples for children, nodes shared by several
parents and trees that contain themselves."""
import pytest

from brindlecap.functions import sievetrial as st
from brindlecap.opshelf import FunctionEntry

N = st.FilterNode


def leaf(name, **params):
    return N(name, params)


def test_tuple_children_resolve_like_a_list(pool, store):
    gt = leaf("gt", field="is_sharpe", value=1.0)
    eq = leaf("eq", field="signal_category", value="value")
    as_tuple = N("filtration", children=(N("or_", children=(gt, eq)),))
    as_list = N("filtration", children=[N("or_", children=[gt, eq])])
    got, want = (st.resolve_filtrations(pool, t, store) for t in (as_tuple, as_list))
    assert got == want and got.passing_ids == ["s1", "s3"]


@pytest.mark.parametrize("children, type_name", [
    ({"a": 1}, "dict"),
    (None, "NoneType"),
    (iter([]), "list_iterator"),
    ("gt", "str"),
])
def test_children_of_another_kind_are_refused_naming_the_node(pool, store, children, type_name):
    tree = N("filtration", children=[N("and_", children=children)])
    with pytest.raises(TypeError, match=f"filter node 'and_': children must be a list of "
                                        f"FilterNode, got {type_name}"):
        st.resolve_filtrations(pool, tree, store)


def test_a_tree_that_contains_itself_is_refused(pool, store):
    direct = N("and_", children=[leaf("gt", field="is_sharpe", value=0.0)])
    direct.children.append(direct)
    outer = N("or_")
    inner = N("not_", children=[outer])
    outer.children.append(inner)
    for tree, name in ((direct, "and_"), (N("filtration", children=[outer]), "or_")):
        with pytest.raises(st.FilterValidationError,
                           match=f"Filter tree contains itself: node '{name}' is its own"):
            st.resolve_filtrations(pool, tree, store)


def test_a_shared_node_twice_on_one_path_is_not_a_cycle(pool, store):
    shared = leaf("gt", field="is_sharpe", value=1.0)
    tree = N("or_", children=[shared, N("not_", children=[shared])])
    assert st.resolve_filtrations(pool, tree, store).passing_ids == ["s1", "s2", "s3", "s4"]


def test_shared_nodes_run_once_each(pool, store, dispatched):
    # Every level names the one below twice: walked path by path this is
    # 2**depth leaf calls; node by node it is one call per distinct node.
    depth = 14
    node = leaf("top_n", field="is_returns", n=3)
    for _ in range(depth):
        node = N("and_", children=[node, node])
    result = st.resolve_filtrations(pool, N("filtration", children=[node]), store)
    assert result.passing_ids == ["s1", "s2", "s4"]
    assert dispatched == ["top_n"] + ["and_"] * depth + ["filtration"]
    assert [d.function_name for d in result.filter_diagnostics] == dispatched


def test_a_parent_changing_its_child_set_leaves_the_other_parent_alone(pool, store):
    def draining(pool_keys, params, children_results):
        out = children_results[0]
        out.clear()  # an operator that consumes the set it was handed
        return out

    store.add(FunctionEntry(name="drain", function_type="filtration", module_path="unused",
                            class_name="unused", factory=draining))
    shared = leaf("gt", field="is_sharpe", value=1.0)
    tree = N("or_", children=[N("drain", children=[shared]), shared])
    assert st.resolve_filtrations(pool, tree, store).passing_ids == ["s1", "s3"]
