import pytest

from brindlecap.gui.services.canonical import canonical_graph_string as text


def leaf(t, v):
    return {"type": t, "node": v}


def fn(name, *children, t="rotation"):
    return {"type": t, "node": name, "children": list(children)}


@pytest.mark.parametrize(
    "node, expected",
    [
        (fn("zscore", leaf("feature", "close_1h"), leaf("int", 60)), "zscore(close_1h, 60)"),
        (fn("r", fn("a", leaf("feature", "x")), fn("b", leaf("feature", "y"), leaf("int", 3)), t="reduction"),
         "r(a(x), b(y, 3))"),
        (leaf("string", "ab"), '"ab"'),
        (leaf("string", 'a"b'), '"a"b"'),
        (leaf("bool", True), "true"),
        (leaf("bool", "TRUE"), "true"),
        (leaf("bool", 1), "1"),
        (leaf("float", 0.1), "0.1"),
        (leaf("float", 1e-05), "1e-05"),
        (leaf("float", 1e16), "1e+16"),
        (leaf("float", 100.0), "100.0"),
        (leaf("float", -0.0), "-0.0"),
        (leaf("float", float("nan")), "nan"),
        (leaf("int", 0), "0"),
        (leaf("int", 60.0), "60.0"),
        (leaf("float", 60), "60"),
        ({"node": "close_1h"}, "close_1h"),
        ({"node": ""}, "?"),
        ({}, "?"),
        ({"node": "f", "children": [leaf("int", 1)]}, "f(1)"),
        ({"type": "aggregation", "node": "agg"}, "agg"),
        ({"type": "str", "node": "plain"}, "plain"),
        ({"type": "list", "node": 0}, "?"),
        ({"type": "function", "node": "g"}, "g()"),
        (fn("g"), "g()"),
        ({"type": "int", "node": 5, "children": None}, "5"),
    ],
)
def test_canonical_text(node, expected):
    assert text(node) == expected
    assert text(graph_node=node) == expected


@pytest.mark.parametrize(
    "node, error",
    [
        ("not a node", AttributeError),
        ({"type": "rotation", "node": "f", "children": None}, TypeError),
        ({"type": ["rotation"], "node": "f"}, TypeError),
    ],
)
def test_interpreter_errors_pass_through(node, error):
    with pytest.raises(error):
        text(node)


def test_deep_graph_raises_recursion_error():
    node = leaf("feature", "x")
    for _ in range(50000):
        node = fn("f", node)
    with pytest.raises(RecursionError):
        text(node)
