// Group quantiles: the group median, and the group quantile at q by linear
// interpolation or by nearest rank, given to every member with a value.
#include "_group_common.hpp"
#include "brindlecap/py/streaming.hpp"

using namespace group_common;

namespace {

// Serves three group quantile classes through one kernel and one shared base class. The base holds
// the constructor, the scratch handling and compute, while each subclass supplies its own _which
// and batch reference. On a call, read_quantile fetches _which and _q from the instance, and the
// kernel passes both to group_quantile_row with the two input rows, returning that routine's code
// unchanged.
struct QuantileParams {
    double q;
    int which;
};
void read_quantile(nb::handle self, QuantileParams& p, rot::KeepAlive& keep) {
    p.which = which_of(self, keep);
    // q is kept as given and converted at every call.
    p.q = ew::double_of(ew::param_attr(self, "_q", keep));
}

struct Quantile : ops::RowOperator<2, QuantileParams> {
    static int run(const Params& p, const ops::KernelIO& io) noexcept {
        return xs::group_quantile_row(io.args[0], io.args[1], io.out, (std::int64_t)io.n, p.which,
                                      p.q);
    }
};

// The constructor, _ensure_scratch and compute all take this one list, so a vector added here
// reaches all three.
constexpr pyx::ScratchVec kScratch[] = {{"_scratch_values", "float64"},
                                        {"_scratch_visited", "int8"}};

}  // namespace

BRINDLECAP_MODULE(_kernels_38, m) {
    ew::begin_module(m, "Collection quantile subfamily (3 rotations).");
    m.attr("np") = bp::import("numpy");
    const char* base_name = "_CollectionQuantileBase";
    nb::dict ns = ew::class_namespace(m);
    ns["arity"] = 2;
    ns["_which"] = 0;
    ns["__init__"] = ew::method(
        m, base_name, "__init__",
        [](nb::handle self, nb::handle n_alloc, nb::handle q, nb::kwargs kwargs) {
            ew::init_base(self, n_alloc, kwargs);
            nb::setattr(self, "_q", q);
            pyx::init_scratch(self, kScratch);
        },
        nb::arg("N_alloc").none() = nb::none(), nb::arg("q").none() = 0.5, nb::arg("kwargs"));
    ns["_ensure_scratch"] = pyx::ensure_scratch_method(m, base_name, kScratch);
    ns["compute"] = pyx::scratch_compute(
        m, base_name,
        rot::native<Quantile>({}, &pyx::prepare_read_quiet<QuantileParams, &read_quantile>), 2,
        kScratch);
    // The namespace must be complete by now, and the base must exist before the loop below derives
    // from it.
    nb::object base = pyx::define_class(m, base_name, ew::rotation_base(), ns);
    const char* names[] = {"collection_quantile_b0fbe4", "collection_quantile_91d837",
                           "collection_quantile_59f088"};
    for (int i = 0; i < 3; ++i) {
        nb::dict sns = bp::streaming::operator_ns(names[i], 2);
        // The position in names is the index, replacing the base's 0: the second name gets _which
        // = 1. Reordering the names would therefore change what each class computes.
        sns["_which"] = i;
        sns["batch_reference"] = pyx::group_reference(m, names[i], kRunners, "_batch_ref_2");
        pyx::define_class(m, names[i], base, sns);
    }
}
