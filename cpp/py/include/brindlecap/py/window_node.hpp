#pragma once
// How a window (an operator's whole-number argument) is written in a graph,
// said the same way by every message that meets one written otherwise: as a
// bare number among a node's children, as a text, as a float.

#include <string_view>

#include "brindlecap/py/toolkit.hpp"

namespace brindlecap::py {

// ": write it as {"type": "int", "node": 5, "children": []}", for `window`.
inline void say_window_node(Message& m, long long window) {
    m.lit(": write it as {\"type\": \"int\", \"node\": ").num(window).lit(", \"children\": []}");
}

// The same node for a window whose number is not known (a text of no digits).
inline constexpr std::string_view kWindowNodeExample =
    "{\"type\": \"int\", \"node\": 5, \"children\": []}";

}  // namespace brindlecap::py
