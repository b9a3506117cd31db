"""Size measures of an expression graph given as nested node mappings."""

from __future__ import annotations

from dataclasses import dataclass


@dataclass(frozen=True)
class GraphComplexity:
    node_count: int
    depth: int


def measure_graph_complexity(graph) -> GraphComplexity:
    """Count the nodes of a graph (a node mapping whose children sit under
    "children"); walked iteratively so deep graphs cannot exhaust the stack.

    Walked one level at a time: the depth is the number of levels that hold
    a node, so no node carries its level (a search measures every candidate
    three times)."""
    count = 0
    depth = 0
    level = [graph]
    while level:
        below = []
        met = count
        for node in level:
            if node is None:
                continue
            count += 1
            children = node.get("children") if isinstance(node, dict) else None
            if children:
                below.extend(children)
        if count > met:
            depth += 1
        level = below
    return GraphComplexity(node_count=count, depth=depth)
