// Group ratios: each value over a statistic of its group, or one ratio of two
// group statistics given to every member.
#include "_group_common.hpp"

using namespace group_common;

namespace {

int select(const double* const* in, double* out, std::int64_t n, int which, double, double) {
    // Fourteen ratios are numbered 0 to 13; index 14 returns -1 before the output is touched. The
    // two trailing doubles are part of the expected signature and are not used.
    if (which < 0 || which > 13) return -1;
    return xs::group_ratio_row(in[0], in[1], out, n, which);
}

struct WhichParams {
    int which;
};
void read_which(nb::handle self, WhichParams& p, rot::KeepAlive& keep) {
    p.which = which_of(self, keep);
}

// Calls the same routine as `select`, but takes the index from the instance and passes it on
// without the range test. The classes below set 4, 9, 10 and 11, all within 0 to 13, and a new
// subclass must stay in that range too.
struct MedianRatio : ops::RowOperator<2, WhichParams> {
    static int run(const Params& p, const ops::KernelIO& io) noexcept {
        return xs::group_ratio_row(io.args[0], io.args[1], io.out, (std::int64_t)io.n, p.which);
    }
};

constexpr pyx::ScratchVec kScratch[] = {{"_scratch_values", "float64"},
                                        {"_scratch_visited", "int8"}};

}  // namespace

BRINDLECAP_MODULE(_kernels_31, m) {
    ew::begin_module(m, "Collection ratio subfamily (14 rotations).");
    m.attr("np") = bp::import("numpy");
    m.attr("make_collection_rotation") = bp::module_attr(
        "brindlecap.functions.rotations.collection._factory", "make_collection_rotation");
    pyx::define_group_selector(m, "_compute_inner_2", 2, &select,
                               "Common helper for all arity-2 collection ratio rotations.\n"
                               "which selects the inner function by index.");
    // The integer sequence yields the indices 0 to 13 and so one fixed kernel for each. Its length
    // must move together with the upper bound in `select` when a ratio is added.
    define_factory(m, "_batch_reference_2", "_batch_ref_2", "_make_collection_ratio_rotation", 2,
                   "_compute_inner_2",
                   fixed_kernels<2, &select>(std::make_integer_sequence<int, 14>()));

    const char* base_name = "_CollectionMedianRatioBase";
    nb::dict ns = ew::class_namespace(m);
    ns["arity"] = 2;
    // Default index of the base, equal to that of the first subclass below; each subclass still
    // sets its own.
    ns["_which"] = 4;
    ns["__init__"] = ew::method(
        m, base_name, "__init__",
        [](nb::handle self, nb::handle n_alloc, nb::kwargs kwargs) {
            ew::init_base(self, n_alloc, kwargs);
            pyx::init_scratch(self, kScratch);
        },
        nb::arg("N_alloc").none() = nb::none(), nb::arg("kwargs"));
    ns["_ensure_scratch"] = pyx::ensure_scratch_method(m, base_name, kScratch);
    ns["compute"] = pyx::scratch_compute(
        m, base_name,
        rot::native<MedianRatio>({}, &pyx::prepare_read_quiet<WhichParams, &read_which>), 2,
        kScratch);
    ns["batch_reference"] = ew::method(
        m, base_name, "batch_reference",
        [](nb::handle self, nb::args matrices) {
            // The reference function is looked up by name on each call, not captured when the
            // class is built. The instance goes in front of the matrices, so a call with two
            // matrices passes three positional arguments.
            nb::object ref =
                bp::module_attr("brindlecap.functions.rotations._kernels_31", "_batch_reference_2");
            nb::list all;
            all.append(self);
            for (nb::handle x : matrices) all.append(x);
            // The C API returns null with a Python exception set, which is rethrown here as a C++
            // one. Otherwise the result is a new reference, and `steal` takes it over without a
            // further increment.
            PyObject* r = PyObject_CallObject(ref.ptr(), nb::tuple(all).ptr());
            if (!r) throw nb::python_error();
            return nb::steal(r);
        },
        nb::arg("matrices"));
    nb::object base = pyx::define_class(m, base_name, ew::rotation_base(), ns);
    struct Row {
        const char* name;
        int which;
    };
    // These four ratios use the scratch-backed base; the remaining ten go through the factory
    // further down. Between them the two lists cover each index from 0 to 13 exactly once, and an
    // index belongs in only one of them.
    for (const Row& r : {Row{"collection_ratio_f4bba9", 4}, Row{"collection_ratio_091983", 9},
                         Row{"collection_ratio_2d4a4c", 10}, Row{"collection_ratio_050d92", 11}}) {
        nb::dict sns = ew::class_namespace(m);
        sns["_name"] = r.name;
        sns["_which"] = r.which;
        pyx::define_class(m, r.name, base, sns);
    }
    // Must equal the factory name passed to define_factory above, because add_member refers to the
    // factory by this string.
    const char* f = "_make_collection_ratio_rotation";
    for (const Row& r : {Row{"collection_ratio_153479", 0}, Row{"collection_ratio_2063a5", 1},
                         Row{"collection_ratio_c51282", 2}, Row{"collection_ratio_82359a", 3},
                         Row{"collection_ratio_264410", 5}, Row{"collection_ratio_d55514", 6},
                         Row{"collection_ratio_3138b4", 7}, Row{"collection_ratio_a014b4", 8},
                         Row{"collection_ratio_08c3fb", 12}, Row{"collection_ratio_b80590", 13}}) {
        add_member(m, f, r.name, r.which);
    }
}
