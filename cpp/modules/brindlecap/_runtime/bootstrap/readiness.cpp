// The runtime's not-ready error with a one-line diagnostic: the message and
// the explicit cause chain of what went wrong, carried as text so that the
// caller sees one error of the runtime's own class and nothing chained to it.

#include "areas.hpp"

namespace brindlecap::runtime::boot {

namespace {

constexpr std::size_t kMaxParts = 4;

nb::str stripped(nb::handle v) { return nb::borrow<nb::str>(text(v).attr("strip")()); }

nb::str diagnostic_detail(nb::handle message, nb::handle exc) {
    nb::list parts;
    nb::str first = stripped(message);
    if (PyUnicode_GET_LENGTH(first.ptr()) > 0) parts.append(first);
    // Only explicit causes are followed. A chain that loops back adds no new
    // part, so the walk also ends once it meets an exception it has visited.
    nb::list seen;
    nb::object current = nb::borrow(exc.is_valid() ? exc : nb::none());
    while (!current.is_none() && (std::size_t)nb::len(parts) < kMaxParts) {
        bool visited = false;
        for (nb::handle s : seen)
            if (s.ptr() == current.ptr()) visited = true;
        if (visited) break;
        seen.append(current);
        nb::str body = stripped(current);
        bp::Message item;
        item.str(bp::type_name_of(current));
        if (PyUnicode_GET_LENGTH(body.ptr()) > 0) item.lit(": ").str(body);
        nb::str part = item.build();
        if (!bp::contains(parts, part)) parts.append(part);
        current = attr_or(current, "__cause__");
    }
    return nb::borrow<nb::str>(nb::str(": ").attr("join")(parts));
}

void raise_runtime_not_ready(nb::handle message, nb::handle exc) {
    nb::object error = not_ready_error();
    nb::object detail = g("_runtime_not_ready_diagnostic_detail")(message, exc);
    if (bp::truthy(detail)) nb::setattr(error, "diagnostic_detail", detail);
    raise_from_none(error);
}

}  // namespace

void init_readiness(nb::module_& m) {
    m.def(
        "_runtime_not_ready_diagnostic_detail",
        [](nb::handle message, nb::handle exc) { return diagnostic_detail(message, exc); },
        nb::arg("message").none(), nb::arg("exc").none() = nb::none());
    m.def(
        "_raise_runtime_not_ready",
        [](nb::handle message, nb::handle exc) { raise_runtime_not_ready(message, exc); },
        nb::arg("message").none(), nb::arg("exc").none() = nb::none());
}

}  // namespace brindlecap::runtime::boot
