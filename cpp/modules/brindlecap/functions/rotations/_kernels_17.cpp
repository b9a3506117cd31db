// Pair spreads of the most correlated column pairs over a rolling window.
#include "_virtual_common.hpp"
#include "brindlecap/py/streaming.hpp"

namespace nb = nanobind;
namespace bp = brindlecap::py;
namespace vp = brindlecap::virt::py;
namespace virt = brindlecap::virt;

namespace {

// One constant names the class, the module attribute, the method scope and the error messages, so
// a rename here keeps them in step.
constexpr const char* kName = "virtualization_pairs_spread_correlation_2e26e9";
// Handed by address to add_history_methods below. It lives at namespace scope, so the pointer
// stays valid after module setup returns.
const vp::Family kFamily{kName, "brindlecap.functions.rotations._kernels_17",
                         "correlation_threshold"};

// Checks its own arguments, then runs the base constructor, then sets up the rolling history. The
// policy, window and threshold are checked before the first attribute is written, so a bad one
// leaves self untouched by this function.
void init(nb::handle self, nb::handle max_structures, nb::handle transformation_expression,
          nb::handle corr_window, nb::handle correlation_threshold, nb::handle N_alloc,
          nb::handle unmap_policy, nb::handle child_factories, nb::handle child_rotations,
          nb::kwargs kwargs) {
    // The type test comes first, so None or a number gets the same message as a wrong string.
    if (!PyUnicode_Check(unmap_policy.ptr()) || !unmap_policy.equal(nb::str("proportional")))
        vp::fail(kName, "unmap_policy must be proportional");
    const std::int64_t cw = vp::checked_corr_window(kFamily, corr_window);
    const double threshold = PyFloat_AsDouble(correlation_threshold.ptr());
    // -1.0 is both the error return of PyFloat_AsDouble and a possible input. Without a pending
    // error it is a real -1.0 and goes on to fail the range check.
    if (threshold == -1.0 && PyErr_Occurred()) throw nb::python_error();
    // Both ends are allowed. The finite test is needed for NaN, which is neither below 0 nor above
    // 1 and would pass the two comparisons.
    if (!std::isfinite(threshold) || threshold < 0.0 || threshold > 1.0)
        vp::fail(kName, "correlation_threshold must be finite and between 0.0 and 1.0");
    nb::setattr(self, "corr_window", nb::int_(cw));
    nb::setattr(self, "correlation_threshold", nb::float_(threshold));
    const std::int64_t n_cols = vp::n_cols_of(N_alloc);
    vp::check_allocation(kFamily, cw, n_cols);
    nb::dict kw = vp::base_kwargs(max_structures, transformation_expression, N_alloc, unmap_policy,
                                  child_factories, child_rotations, kwargs);
    // Calls the base constructor explicitly with self, as a Python subclass would.
    bp::module_attr(vp::kBaseModule, "VirtualizationBase").attr("__init__")(self, **kw);
    vp::init_history(kFamily, self, cw, n_cols);
}

// Advances the history, finds the pairs that meet the threshold and returns one structure for each
// pair that holds a slot or can still get one. When the history reports that it is not ready, the
// result is an empty list.
nb::list refresh(nb::handle self, nb::handle space_input, nb::handle structure_inputs,
                 nb::handle nan_masks, nb::handle combined, nb::handle N) {
    nb::object values_obj = structure_inputs[0];
    vp::View2 keep;
    virt::Window w;
    std::vector<std::int64_t> valid;
    if (!vp::advance_history(kFamily, self, space_input, nan_masks, combined, N, valid, keep, w))
        return nb::list();
    const double threshold = nb::cast<double>(self.attr("correlation_threshold"));
    std::vector<virt::Candidate> eligible =
        virt::eligible_pairs(w, valid.data(), valid.size(), threshold);
    nb::object max_obj = self.attr("max_structures");
    const std::int64_t max_structures = vp::as_int(max_obj);
    // Ranking matters only when some pairs must be dropped. With 3 eligible pairs and room for 5
    // they keep the order they were found in; with 8 they are ranked and the first 5 considered.
    if (static_cast<std::int64_t>(eligible.size()) > max_structures)
        virt::rank_by_score(w, eligible);
    nb::object slots = self.attr("slot_by_key");
    // Counts the slots still free for new pairs. With max_structures 5 and 4 keys held, one new
    // pair can enter, however many new ones rank high.
    std::int64_t remaining = max_structures - static_cast<std::int64_t>(nb::len(slots));
    vp::In1 values = vp::as_values(values_obj);
    nb::list out;
    // A negative maximum is raised to 0 before the cast, as it would otherwise become a huge
    // unsigned count.
    const std::size_t take = std::min<std::size_t>(
        eligible.size(), static_cast<std::size_t>(std::max<std::int64_t>(max_structures, 0)));
    for (std::size_t i = 0; i < take; ++i) {
        const virt::Candidate& c = eligible[i];
        nb::tuple key = nb::make_tuple(c.left, c.right);
        if (!vp::holds_key(slots, key)) {
            // Skips this pair but keeps looping, because a later pair may already hold a slot and
            // must still be returned.
            if (remaining <= 0) continue;
            --remaining;
        }
        // The right leg hedges the left one: short a positively correlated
        // partner, long a negatively correlated one.
        const double right_weight = c.corr >= 0.0 ? -1.0 : 1.0;
        // With values 3.0 and 2.0, a correlation of 0.8 gives 3.0 - 2.0 = 1.0 and one of -0.8
        // gives 3.0 + 2.0 = 5.0. A correlation of exactly 0 counts as positive.
        const double value =
            vp::value_at(values, c.left) + right_weight * vp::value_at(values, c.right);
        nb::dict meta;
        meta["key"] = key;
        meta["score"] = nb::float_(c.score);
        meta["corr"] = nb::float_(c.corr);
        // These weights must match the ones used for value above, so that the legs add up to the
        // reported spread.
        nb::tuple legs =
            nb::make_tuple(nb::make_tuple(c.left, 1.0), nb::make_tuple(c.right, right_weight));
        out.append(vp::structure(key, legs, value, meta));
    }
    return out;
}

}  // namespace

BRINDLECAP_MODULE(_kernels_17, m) {
    m.doc() = "Correlation-selected pair-spread virtualization rotation.";
    nb::object base = vp::bind_correlation_names(m);
    m.def(
        "_validate_candidate_scan_size",
        [](nb::handle valid_count) { vp::check_scan_size(kFamily, valid_count, true); },
        nb::arg("valid_count").none());
    m.def(
        "_pair_correlation",
        [](nb::handle window, nb::handle left, nb::handle right) {
            vp::View2 keep;
            virt::Window w = vp::window_of(window, &keep);
            const std::int64_t l = vp::as_int(left), r = vp::as_int(right);
            // Indices are checked while still signed; after the cast to size_t a negative one
            // would look like a very large column.
            if (l < 0 || r < 0 || l >= static_cast<std::int64_t>(w.stride) ||
                r >= static_cast<std::int64_t>(w.stride))
                bp::raise(PyExc_IndexError, "column outside the window");
            return virt::pair_correlation(w, static_cast<std::size_t>(l),
                                          static_cast<std::size_t>(r));
        },
        nb::arg("window"), nb::arg("left"), nb::arg("right"));
    nb::handle scope = bp::scope_named(m, kName);
    nb::dict ns = bp::streaming::operator_ns(kName, 2);
    ns["__init__"] = bp::method_in(
        scope, "__init__", &init, nb::kw_only(), nb::arg("max_structures").none() = nb::none(),
        nb::arg("transformation_expression").none() = nb::none(),
        nb::arg("corr_window").none() = 60, nb::arg("correlation_threshold").none() = 0.7,
        nb::arg("N_alloc").none() = nb::none(), nb::arg("unmap_policy").none() = "proportional",
        nb::arg("child_factories").none() = nb::none(),
        nb::arg("child_rotations").none() = nb::none(), nb::arg("kwargs"));
    ns["_refresh_active_structures"] =
        bp::method_in(scope, "_refresh_active_structures", &refresh, nb::arg("space_input").none(),
                      nb::arg("structure_inputs").none(), nb::arg("nan_masks").none(),
                      nb::arg("combined_nan_mask").none(), nb::arg("N").none());
    // Works on a window and a column without an instance, and returns the fingerprint as a plain
    // tuple in a fixed order: count, first, mean, last, sum of squares.
    ns["_column_fingerprint"] = bp::resolve("builtins.staticmethod")(nb::cpp_function(
        [](nb::handle window, nb::handle col) {
            vp::View2 keep;
            virt::Window w = vp::window_of(window, &keep);
            const std::int64_t c = vp::as_int(col);
            if (c < 0 || c >= static_cast<std::int64_t>(w.stride))
                bp::raise(PyExc_IndexError, "column outside the window");
            virt::Fingerprint f = virt::column_fingerprint(w, static_cast<std::size_t>(c));
            return nb::make_tuple(f.count, f.first, f.mean, f.last, f.sum_sq);
        },
        nb::arg("window"), nb::arg("col")));
    // Adds to ns, so it has to run before make_class builds the class from it.
    vp::add_history_methods(m, scope, ns, &kFamily);
    m.attr(kName) =
        bp::make_class(m, kName, nb::make_tuple(base.attr("VirtualizationBase")), ns,
                       "Select high-correlation pairs from a rolling space-input window.");
}
