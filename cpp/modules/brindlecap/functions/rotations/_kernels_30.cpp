// Group ranks: the rank of each value within its group, the signed rank by
// side, and the AM-GM delta of two inputs' within-group ranks.
#include "_group_common.hpp"
#include "brindlecap/py/streaming.hpp"

using namespace group_common;

namespace {

// The ranking mode is a template argument, so the plain and the signed rank are separate kernels
// over one routine. The routine's status goes back to the caller unchanged.
template <xs::GroupRank k>
struct Rank : ops::RowOperator<2> {
    static int run(const Params&, const ops::KernelIO& io) noexcept {
        return xs::group_rank_row(io.args[0], io.args[1], io.out, (std::int64_t)io.n, k);
    }
};

struct Amgm : ops::RowOperator<3> {
    static int run(const Params&, const ops::KernelIO& io) noexcept {
        return xs::group_amgm_row(io.args[0], io.args[1], io.args[2], io.out, (std::int64_t)io.n);
    }
};

// One table serves all three classes, so the two-input ranks carry the second value, index and
// rank buffers as well, although those exist in pairs for the two-input delta. The constructor,
// `_ensure_scratch` and `compute` must all use this same table.
constexpr pyx::ScratchVec kScratch[] = {
    {"_scratch_values", "float64"},   {"_scratch_indices", "int64"},
    {"_scratch_values_2", "float64"}, {"_scratch_indices_2", "int64"},
    {"_scratch_rank_x", "float64"},   {"_scratch_rank_y", "float64"},
    {"_scratch_visited", "int8"}};

// `arity`, the kernel's operand count and the runner have to agree: two operands go with
// `_batch_ref_2`, three with `_batch_ref_3`. Each class gets its own `compute`, since the kernel
// is bound into it.
void define(nb::module_& m, nb::handle base, const char* name, int arity, const char* doc,
            const rot::NativeKernel* kernel, const char* runner) {
    nb::dict ns = bp::streaming::operator_ns(name, arity);
    ns["compute"] = pyx::scratch_compute(m, name, kernel, arity, kScratch);
    ns["batch_reference"] = pyx::group_reference(m, name, kRunners, runner);
    pyx::define_class(m, name, base, ns, doc);
}

}  // namespace

BRINDLECAP_MODULE(_kernels_30, m) {
    ew::begin_module(m, "Collection rank subfamily (3 rotations). All require sorting.");
    m.attr("math") = bp::import("math");
    m.attr("np") = bp::import("numpy");
    // The two grouping helpers are bound as attributes of this module, so the Python module that
    // provides them must be importable while this one loads.
    nb::object helpers = bp::import("brindlecap.functions.rotations.collection._helpers");
    m.attr("extract_groups") = helpers.attr("extract_groups");
    m.attr("extract_groups_with_nan_data") = helpers.attr("extract_groups_with_nan_data");
    nb::dict ns = ew::class_namespace(m);
    // The base supplies only construction and buffer upkeep. It has no `compute` of its own; that
    // comes from `define`, which therefore needs the finished base class as an argument.
    ns["__init__"] = ew::method(
        m, "_CollectionRankBase", "__init__",
        [](nb::handle self, nb::handle n_alloc, nb::kwargs kwargs) {
            ew::init_base(self, n_alloc, kwargs);
            pyx::init_scratch(self, kScratch);
        },
        nb::arg("N_alloc").none() = nb::none(), nb::arg("kwargs"));
    ns["_ensure_scratch"] = pyx::ensure_scratch_method(m, "_CollectionRankBase", kScratch);
    nb::object base = pyx::define_class(m, "_CollectionRankBase", ew::rotation_base(), ns);
    define(m, base, "collection_rank_47970d", 2,
           "Rank values within group (0, 1]. Requires sorting - done per group.",
           rot::native<Rank<xs::GroupRank::rank>>(), "_batch_ref_2");
    define(m, base, "collection_rank_89d9ef", 2,
           "Rank positives (0, 1], negatives/zero [-1, 0). Requires sorting.",
           rot::native<Rank<xs::GroupRank::posneg>>(), "_batch_ref_2");
    define(m, base, "collection_rank_e5da80", 3,
           "Per-group AM-GM rank delta between two ranked inputs. Requires sorting.",
           rot::native<Amgm>(), "_batch_ref_3");
}
