// The era's budgets for generated graphs (node count, buffer duration, the
// per-node window) and the node-count arithmetic of rotation records. A
// required era value is never defaulted: a missing one stops the search.

#include <algorithm>

#include "common.hpp"

namespace brindlecap::search::rw {

namespace {

// Caps the depth search when the node budget alone would not stop it. With one data input and no
// configuration child, each level adds a single node, so a request of 500 levels under a budget of
// 1000 still ends at 128.
constexpr long long kMaxRecursiveDepth = 128;

[[noreturn]] void not_ready(const char* head, nb::handle name) {
    bp::raise(glob("SdkRuntimeNotReadyError"), bp::Message().lit(head).str(name));
}

// Unlike required_positive_int, this never raises for a value it can't use: a bool, an unreadable
// value, zero or a negative number yields the fallback. The fallback must itself compare with 0,
// since rw_int may hand it back before the comparison.
nb::object positive_int(nb::handle value, nb::handle fallback) {
    nb::object v = rw_int(value, fallback);
    if (bp::compare(v, nb::int_(0), Py_LE)) return nb::borrow(fallback);
    return v;
}

Py_ssize_t count_of(nb::handle spec, const char* key) {
    nb::object v = get(spec, key);
    return v.is_none() ? 0 : length(v);
}

}  // namespace

// Looks at epochspec first and _epochspec second. A record that is None, lacks the field or holds
// None in it passes the question on, so the second record can fill gaps in the first. None is the
// answer when neither has a value.
nb::object era_value(nb::handle ctx, nb::handle name) {
    for (const char* attr : {"epochspec", "_epochspec"}) {
        nb::object rec = bp::getattr_or(ctx, attr, nb::none());
        if (rec.is_none()) continue;
        if (!PyObject_HasAttr(rec.ptr(), name.ptr())) continue;
        nb::object v = rec.attr(name);
        if (!v.is_none()) return v;
    }
    return nb::none();
}

// Only None counts as missing here. Zero, an empty string or False passes through, and
// required_positive_int does the stricter check.
nb::object required_era_value(nb::handle ctx, nb::handle name) {
    nb::object v = era_value(ctx, name);
    if (v.is_none()) not_ready("missing required era config field: ", name);
    return v;
}

nb::object required_positive_int(nb::handle ctx, nb::handle name) {
    nb::object value = required_era_value(ctx, name);
    nb::object v = rw_int(value, nb::none());
    // The None test must come first, because Python cannot order None against 0 and the comparison
    // would raise a TypeError instead of the not-ready error. A fraction is cut before the test,
    // so 0.5 becomes 0 and is refused.
    if (v.is_none() || bp::compare(v, nb::int_(0), Py_LE))
        not_ready("invalid required era config field: ", name);
    return v;
}

// Shares the buffer among the levels of a graph. A buffer of 1000 with depth 3 gives 333 per node;
// a buffer of 5 with depth 8 divides to 0 and is lifted to 1. A depth that is unreadable or not
// positive counts as 1.
nb::object window_limit(nb::handle ctx, nb::handle max_depth) {
    nb::object buffer = required_positive_int(ctx, nb::str("buffer_duration_minutes"));
    nb::object depth = positive_int(max_depth, nb::int_(1));
    nb::object q = nb::steal(PyNumber_FloorDivide(buffer.ptr(), depth.ptr()));
    if (!q.is_valid()) throw nb::python_error();
    if (bp::compare(q, nb::int_(1), Py_LT)) return nb::int_(1);
    return q;
}

// One node for the rotation itself and at least one for each input. Two data inputs and one
// configuration child give 2 + 1 + 1 = 4.
Py_ssize_t min_node_count(nb::handle spec) {
    return count_of(spec, "data_params") + count_of(spec, "config_children") + 1;
}

nb::list within_node_budget(nb::handle rotations, nb::handle node_limit) {
    nb::list out;
    for (nb::handle rec : rotations) {
        nb::int_ m(min_node_count(rec));
        // A rotation whose minimum equals the limit stays; only a larger one is logged and
        // dropped. The order of the others is kept.
        if (bp::compare(m, node_limit, Py_GT)) {
            log_info(
                "random_weighted excluded %s from SIGNAL generation: minimum node count %r "
                "exceeds node budget %r",
                get(rec, "name", nb::str("<unknown>")), m, node_limit);
            continue;
        }
        out.append(rec);
    }
    return out;
}

namespace {

// Takes the largest data count and the largest child count separately, even from different
// rotations, so the result is an upper bound. With counts (2, 0) and (1, 3) it uses d = 2 and c =
// 3: depth 2 gives 1 + 3 + 2 = 6, depth 3 gives 1 + 3 + 12 = 16.
__int128 worst_case(nb::handle rotations, long long depth, long long node_limit) {
    if (depth <= 1) return 1;
    // Real counts are never negative, so -1 left after the loop means there was no record at all.
    Py_ssize_t d = -1, c = -1;
    nb::list recs = nb::list(rotations);
    for (nb::handle rec : recs) {
        d = std::max(d, count_of(rec, "data_params"));
        c = std::max(c, count_of(rec, "config_children"));
    }
    if (d < 0) bp::raise(bp::ValueError(), "max() arg is an empty sequence");
    // Wide arithmetic: n never exceeds node_limit before the step, so one
    // step of 128-bit products cannot overflow.
    __int128 n = 1;
    for (long long level = 2; level <= depth; ++level) {
        n = 1 + static_cast<__int128>(c) + static_cast<__int128>(d) * n;
        // Stops at the first level over budget and returns a marker, not the true count. Callers
        // may only compare it with node_limit.
        if (n > node_limit) return static_cast<__int128>(node_limit) + 1;
    }
    return n;
}

long long max_depth_within(nb::handle rotations, long long requested, long long node_limit) {
    if (node_limit < 2 || length(rotations) == 0) return 1;
    long long max_candidate = std::min({requested, node_limit, kMaxRecursiveDepth});
    long long best = 1;
    for (long long depth = 2; depth <= max_candidate; ++depth) {
        // The count never falls as depth grows, so the first depth over budget ends the search.
        // With two data inputs and no children the counts run 1, 3, 7, 15, and a budget of 10
        // gives depth 3.
        if (worst_case(rotations, depth, node_limit) > node_limit) break;
        best = depth;
    }
    return best;
}

// The count as the module gives it: exact within the budget, the budget plus
// one (as a Python integer, so the largest budget does not wrap) beyond it.
nb::object worst_case_count(nb::handle rotations, long long depth, long long node_limit) {
    __int128 n = worst_case(rotations, depth, node_limit);
    if (n <= node_limit) return nb::int_(static_cast<long long>(n));
    nb::object over = nb::steal(PyNumber_Add(nb::int_(node_limit).ptr(), nb::int_(1).ptr()));
    if (!over.is_valid()) throw nb::python_error();
    return over;
}

}  // namespace

// Arguments marked none() may be None from Python, so the functions themselves must cope with it
// or raise.
void init_era(nb::module_& m) {
    using nb::arg;
    m.def("_random_weighted_era_value", &era_value, arg("ctx").none(), arg("name").none());
    m.def("_random_weighted_required_era_value", &required_era_value, arg("ctx").none(),
          arg("name").none());
    m.def("_random_weighted_required_positive_int", &required_positive_int, arg("ctx").none(),
          arg("name").none());
    m.def(
        "_random_weighted_node_limit",
        [](nb::handle ctx) { return required_positive_int(ctx, nb::str("max_node_count")); },
        arg("ctx").none());
    m.def(
        "_random_weighted_buffer_duration_limit",
        [](nb::handle ctx) {
            return required_positive_int(ctx, nb::str("buffer_duration_minutes"));
        },
        arg("ctx").none());
    m.def("_random_weighted_window_limit", &window_limit, arg("ctx").none(),
          arg("max_depth").none());
    m.def("_random_weighted_min_node_count", &min_node_count, arg("spec").none());
    m.def("_random_weighted_rotations_within_node_budget", &within_node_budget,
          arg("rotations").none(), arg("node_limit").none());
    m.def("_random_weighted_worst_case_node_count", &worst_case_count, arg("rotations").none(),
          arg("depth").none(), arg("node_limit").none());
    m.def("_random_weighted_max_depth_within_node_budget", &max_depth_within,
          arg("rotations").none(), arg("requested_depth").none(), arg("node_limit").none());
}

}  // namespace brindlecap::search::rw
