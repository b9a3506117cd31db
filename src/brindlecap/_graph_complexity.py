"""Size measures of an expression graph given as nested node mappings."""

from __future__ import annotations

from dataclasses import dataclass


@dataclass(frozen=True)
class GraphComplexity:
    node_count: int
    depth: int


def measure_graph_complexity(graph) -> GraphComplexity:
    """Count the nodes of a graph (a node mapping whose children sit under
    "children"); walked iteratively so deep graphs cannot exhaust the stack."""
    count = 0
    depth = 0
    stack = [(graph, 1)]
    while stack:
        node, level = stack.pop()
        if node is None:
            continue
        count += 1
        depth = max(depth, level)
        children = node.get("children") if isinstance(node, dict) else None
        if children:
            stack.extend((child, level + 1) for child in children)
    return GraphComplexity(node_count=count, depth=depth)
