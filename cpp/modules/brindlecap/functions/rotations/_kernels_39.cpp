// Group spreads: each value minus a group statistic, or one range between
// group statistics given to every member.
#include "_group_common.hpp"
#include "brindlecap/core/xsec/sort.hpp"

using namespace group_common;

namespace {

// Computes eleven group spreads through one row routine chosen by index. This guard returns -1 for
// an index outside 0 to 10 without touching the output, and it stands behind both _compute_inner_2
// and the fixed-index kernels given to the class factory. A separate Python function,
// _median_group_stat_py, calls the row routine directly for four of the indexes. The classes are
// added last, because they are made through the factory defined just before.
int select(const double* const* in, double* out, std::int64_t n, int which, double, double) {
    if (which < 0 || which > 10) return -1;
    return xs::group_spread_row(in[0], in[1], out, n, which);
}

}  // namespace

BRINDLECAP_MODULE(_kernels_39, m) {
    ew::begin_module(m,
                     "Collection spread subfamily (11 rotations). Output pre-initialised to NaN; "
                     "median_delta, min_median_range, mean_median_range and median_max_range use "
                     "the group median.");
    m.attr("np") = bp::import("numpy");
    m.attr("make_collection_rotation") = bp::module_attr(
        "brindlecap.functions.rotations.collection._factory", "make_collection_rotation");
    m.def(
        "_median_group_stat_py",
        [](nb::handle x_view, nb::handle g_view, nb::handle out_view, nb::handle n_obj,
           nb::handle which_obj) {
            ew::Buffer x = ew::f64(x_view, "x_view");
            ew::Buffer g = ew::f64(g_view, "g_view");
            ew::Buffer out = ew::f64(out_view, "out_view");
            const Py_ssize_t n = ew::ssize_of(n_obj);
            const int which = ew::int32_of(which_obj);
            // A count below 1 returns before the length checks, though the three buffers and both
            // integers have already been converted by then.
            if (n < 1) return;
            // group_spread_row gets bare pointers and one count, so it cannot see how long the
            // buffers are; the lengths have to be checked first.
            for (const ew::Buffer* b : {&x, &g, &out}) ew::require_length(*b, n, "buffer");
            // The median-based statistics; any other index leaves every position NaN.
            if (which == 0 || (which >= 6 && which <= 8)) {
                if (xs::group_spread_row(x.f64(), g.f64(), out.f64(), n, which) != 0) {
                    bp::raise(PyExc_MemoryError, "group scratch allocation failed");
                }
            } else {
                xs::fill_qnan(out.f64(), n);
            }
        },
        nb::arg("x_view").none(), nb::arg("g_view").none(), nb::arg("out_view").none(),
        nb::arg("N").none(), nb::arg("which").none());
    pyx::define_group_selector(m, "_compute_inner_2", 2, &select,
                               "Common helper for all arity-2 collection spread rotations.");
    // The sequence yields one kernel for each index from 0 to 10. Its length has to stay in step
    // with the bound in select, the list of names and the loop count.
    define_factory(m, "_batch_reference_2", "_batch_ref_2", "_make_collection_spread_rotation", 2,
                   "_compute_inner_2",
                   fixed_kernels<2, &select>(std::make_integer_sequence<int, 11>()));
    const char* names[] = {
        "collection_spread_6e7cd9", "collection_spread_cffa89", "collection_spread_974680",
        "collection_spread_f71118", "collection_spread_11f267", "collection_spread_e8185d",
        "collection_spread_bae9fd", "collection_spread_9282b8", "collection_spread_1bb256",
        "collection_spread_9f3af2", "collection_spread_b39e83"};
    for (int i = 0; i < 11; ++i) add_member(m, "_make_collection_spread_rotation", names[i], i);
}
