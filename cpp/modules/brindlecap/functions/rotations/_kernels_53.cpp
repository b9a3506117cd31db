// Every valid unordered pair of instrument columns as a spread structure.
#include "_virtual_common.hpp"
#include "brindlecap/py/streaming.hpp"

namespace nb = nanobind;
namespace bp = brindlecap::py;
namespace vp = brindlecap::virt::py;

namespace {

constexpr const char* kName = "virtualization_naive_pairs_nc2_24511a";

void init(nb::handle self, nb::args args, nb::kwargs kwargs) {
    nb::object policy = kwargs.contains("unmap_policy") ? nb::object(kwargs["unmap_policy"])
                                                        : nb::object(nb::str("proportional"));
    if (!PyUnicode_CheckExact(policy.ptr()) || !policy.equal(nb::str("proportional")))
        bp::raise(bp::ValueError(),
                  "virtualization_naive_pairs_nc2_24511a unmap_policy must be proportional");
    kwargs["unmap_policy"] = policy;
    nb::object base = bp::module_attr(vp::kBaseModule, "VirtualizationBase");
    nb::list all;
    all.append(self);
    for (nb::handle a : args) all.append(a);
    base.attr("__init__")(*nb::tuple(all), **kwargs);
}

nb::list refresh(nb::handle self, nb::handle, nb::handle structure_inputs, nb::handle nan_masks,
                 nb::handle combined, nb::handle N) {
    vp::In1 values = vp::as_values(structure_inputs[0]);
    std::vector<std::int64_t> valid = vp::valid_columns(self, nan_masks, combined, N);
    const std::int64_t k = static_cast<std::int64_t>(valid.size());
    const std::int64_t pairs = k * (k - 1) / 2;
    nb::object max_structures = self.attr("max_structures");
    if (nb::int_(pairs) > max_structures)
        bp::raise(bp::ValueError(), bp::Message() << kName << ": active pair count K="
                                                  << static_cast<long long>(pairs)
                                                  << " exceeds max_structures=" << max_structures);
    nb::list out;
    for (std::int64_t i = 0; i < k; ++i)
        for (std::int64_t j = i + 1; j < k; ++j) {
            const std::int64_t l = valid[i], r = valid[j];
            nb::tuple key = nb::make_tuple(l, r);
            nb::tuple legs = nb::make_tuple(nb::make_tuple(l, 1.0), nb::make_tuple(r, -1.0));
            nb::dict meta;
            meta["key"] = key;
            out.append(
                vp::structure(key, legs, vp::value_at(values, l) - vp::value_at(values, r), meta));
        }
    return out;
}

}  // namespace

BRINDLECAP_MODULE(_kernels_53, m) {
    m.doc() = "Naive unordered-pair virtualization rotation.";
    nb::object base = bp::import(vp::kBaseModule);
    m.attr("VirtualizationBase") = base.attr("VirtualizationBase");
    m.attr("VirtualStructure") = base.attr("VirtualStructure");
    nb::handle scope = bp::scope_named(m, kName);
    nb::dict ns = bp::streaming::operator_ns(kName, 2);
    ns["__init__"] = bp::method_in(scope, "__init__", &init, nb::arg("args"), nb::arg("kwargs"));
    ns["_valid_columns"] = bp::method_in(
        scope, "_valid_columns",
        [](nb::handle self, nb::handle nan_masks, nb::handle combined, nb::handle N) {
            return vp::as_list(vp::valid_columns(self, nan_masks, combined, N));
        },
        nb::arg("nan_masks").none(), nb::arg("combined_nan_mask").none(), nb::arg("N").none());
    ns["_refresh_active_structures"] =
        bp::method_in(scope, "_refresh_active_structures", &refresh, nb::arg("space_input").none(),
                      nb::arg("structure_inputs").none(), nb::arg("nan_masks").none(),
                      nb::arg("combined_nan_mask").none(), nb::arg("N").none());
    m.attr(kName) = bp::make_class(m, kName, nb::make_tuple(base.attr("VirtualizationBase")), ns,
                                   "Enumerate every currently valid unordered native pair.");
}
