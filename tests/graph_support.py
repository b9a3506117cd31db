"""Expression graphs the tests build in more than one area.

The root conftest.py loads this file as the module ``graph_support``, so a
test imports from it by that name wherever it sits.
"""


def chain(depth):
    """A graph of plain mappings `depth` nodes deep: a feature under a line of
    one-child rotations."""
    graph = node = {"type": "feature", "node": "x"}
    for _ in range(depth - 1):
        node["children"] = [{"type": "rotation", "node": "f"}]
        node = node["children"][0]
    return graph
