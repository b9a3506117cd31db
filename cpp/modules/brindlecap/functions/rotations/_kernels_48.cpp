// Group-id utilities: binning a data vector into whole-numbered ids, and
// renumbering sparse ids 0, 1, 2, ... by first appearance.
#include "_group_common.hpp"

using namespace group_common;

namespace {

struct Bin : ops::RowOperator<1> {
    static void run(const Params&, const ops::KernelIO& io) noexcept {
        xs::bin_row(io.args[0], io.out, (std::int64_t)io.n);
    }
};

struct Renumber : ops::RowOperator<1> {
    static int run(const Params&, const ops::KernelIO& io) noexcept {
        return xs::renumber_row(io.args[0], io.out, (std::int64_t)io.n);
    }
};

int select(const double* const* in, double* out, std::int64_t n, int which, double, double) {
    if (which != 0) return -1;
    xs::bin_row(in[0], out, n);
    return 0;
}

constexpr const char* kUtility =
    "brindlecap.functions.rotations.batch_references.collection.utility";

}  // namespace

BRINDLECAP_MODULE(_kernels_48, m) {
    ew::begin_module(m, "Collection utility subfamily (2 rotations): group-id making.");
    pyx::define_group_selector(m, "_compute_inner_1", 1, &select,
                               "Common helper for arity-1 collection utility rotations.");
    {
        ew::OperatorClass c(m, "collection_utility_de7f48", 1);
        c.kernel_compute(rot::native<Bin>(), false);
        c.set("batch_reference",
              pyx::group_reference(m, "collection_utility_de7f48", kUtility, "_batch_ref_1"));
        c.define();
    }
    {
        ew::OperatorClass c(m, "collection_utility_fc6b7a", 1,
                            "Remap sparse group IDs to contiguous integers starting at 0.");
        c.kernel_compute(rot::native<Renumber>(), false);
        c.set("batch_reference",
              pyx::group_reference(m, "collection_utility_fc6b7a", kUtility, "_batch_ref_1"));
        c.define();
    }
}
