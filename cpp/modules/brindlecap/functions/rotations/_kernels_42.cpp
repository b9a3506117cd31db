// Group moments: mean, deviations, skewness, kurtosis, sums, extremes,
// counts, sign balance and norms of each group, given to every member.
#include "_group_common.hpp"

using namespace group_common;

namespace {

// Computes fourteen group moments through one row routine chosen by index. This guard returns -1
// for an index outside 0 to 13 and leaves the output untouched; otherwise it passes on the
// routine's own code. It is used both as the selector behind _compute_inner_2 and as the target of
// the fixed-index kernels handed to the class factory.
int select(const double* const* in, double* out, std::int64_t n, int which, double, double) {
    if (which < 0 || which > 13) return -1;
    return xs::group_moment_row(in[0], in[1], out, n, which);
}

}  // namespace

BRINDLECAP_MODULE(_kernels_42, m) {
    ew::begin_module(m,
                     "Collection moments subfamily (14 rotations). Each computes over the group "
                     "partitions into an output pre-initialised to NaN.");
    m.attr("np") = bp::import("numpy");
    m.attr("make_collection_rotation") = bp::module_attr(
        "brindlecap.functions.rotations.collection._factory", "make_collection_rotation");
    pyx::define_group_selector(m, "_compute_inner_2", 2, &select,
                               "Common helper for all arity-2 collection rotations.");
    // The sequence covers indexes 0 to 13. A new moment needs the bound in select, this length,
    // the names and the loop count changed together.
    define_factory(m, "_batch_reference_2", "_batch_ref_2", "_make_collection_moment_rotation", 2,
                   "_compute_inner_2",
                   fixed_kernels<2, &select>(std::make_integer_sequence<int, 14>()));
    const char* names[] = {
        "collection_moments_0a61bb", "collection_moments_f1f128", "collection_moments_03941b",
        "collection_moments_ef85c2", "collection_moments_089678", "collection_moments_19888e",
        "collection_moments_7659bb", "collection_moments_db1930", "collection_moments_ef38b7",
        "collection_moments_79e635", "collection_moments_77cddf", "collection_moments_990260",
        "collection_moments_df1cf0", "collection_moments_e61294"};
    // The position in names becomes the index, so the order of the list decides which moment each
    // class computes.
    for (int i = 0; i < 14; ++i) add_member(m, "_make_collection_moment_rotation", names[i], i);
}
