#pragma once
// One walk for the graphs and trees that callers build in-process: its own
// stack, each distinct node once, and a node that contains itself refused.

#include <nanobind/nanobind.h>

#include <cstddef>
#include <unordered_map>
#include <utility>
#include <vector>

namespace brindlecap::py {

namespace nb = nanobind;

// Walks the graph under `root` depth first with an explicit stack, so a graph
// of any depth costs heap, never C stack. Nodes are told apart by identity: a
// node that several parents share is entered and left once, so the walk costs
// the distinct nodes and their edges, never the paths through them.
//
// For each distinct node, in this order: `enter(node)`; `children(node)`,
// which returns its children as a std::vector<nb::object> (read once); the
// children's walks, left to right; `leave(node, kids)` with that vector. A
// child met again while it is still being walked (its own ancestor) goes to
// `contains_itself(child)`, which raises where a loop is an error (when it
// returns, the child is not walked again). Every node met is held until the
// walk returns, so no address is reused while it is a key.
template <class Enter, class Children, class Leave, class Cycle>
void walk_distinct(nb::handle root, Enter&& enter, Children&& children, Leave&& leave,
                   Cycle&& contains_itself) {
    struct Frame {
        nb::object node;
        std::vector<nb::object> kids;
        std::size_t next = 0;
    };
    std::unordered_map<PyObject*, bool> open;  // true while on the stack
    std::vector<nb::object> held;
    std::vector<Frame> stack;
    auto push = [&](nb::handle node) {
        held.push_back(nb::borrow(node));
        open.emplace(node.ptr(), true);
        enter(node);
        std::vector<nb::object> kids = children(node);
        stack.push_back(Frame{nb::borrow(node), std::move(kids)});
    };
    push(root);
    while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.next < top.kids.size()) {
            nb::object child = top.kids[top.next++];
            auto seen = open.find(child.ptr());
            if (seen == open.end())
                push(child);
            else if (seen->second)
                contains_itself(nb::handle(child));
            continue;
        }
        Frame done = std::move(top);
        stack.pop_back();
        open[done.node.ptr()] = false;
        leave(nb::handle(done.node), done.kids);
    }
}

}  // namespace brindlecap::py
