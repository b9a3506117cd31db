// Group regressions of y on x: covariance, correlation, slope, intercept,
// fitted value, residual and coefficient of determination, and the line
// through the origin.
#include "_group_common.hpp"

using namespace group_common;

namespace {

int select(const double* const* in, double* out, std::int64_t n, int which, double, double) {
    if (which < 0 || which > 8) return -1;
    return xs::group_regression_row(in[0], in[1], in[2], out, n, which);
}

}  // namespace

BRINDLECAP_MODULE(_kernels_47, m) {
    ew::begin_module(m,
                     "Collection regression subfamily (9 rotations): (y, x, groups), arity 3, "
                     "statistics over group partitions on an output pre-initialised to NaN. "
                     "Requires BOTH y[i] and x[i] non-NaN.");
    m.attr("np") = bp::import("numpy");
    m.attr("make_collection_rotation") = bp::module_attr(
        "brindlecap.functions.rotations.collection._factory", "make_collection_rotation");
    pyx::define_group_selector(m, "_compute_inner_3", 3, &select,
                               "Common helper for all arity-3 collection regression rotations.\n"
                               "which selects the inner function by index.");
    define_factory(m, "_batch_reference_3", "_batch_ref_3", "_make_collection_regression_rotation",
                   3, "_compute_inner_3",
                   fixed_kernels<3, &select>(std::make_integer_sequence<int, 9>()));
    const char* names[] = {"collection_regression_910fab", "collection_regression_25748c",
                           "collection_regression_8b57b3", "collection_regression_f31a39",
                           "collection_regression_aedaa3", "collection_regression_94fa64",
                           "collection_regression_13c92f", "collection_regression_4e6ec7",
                           "collection_regression_b08548"};
    for (int i = 0; i < 9; ++i) {
        add_member(m, "_make_collection_regression_rotation", names[i], i);
    }
}
