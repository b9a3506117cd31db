#pragma once
// Declarations shared by the group operator modules.
#include <cstddef>
#include <cstdint>
#include <string>

#include "brindlecap/core/ops/family.hpp"
#include "brindlecap/core/xsec/group.hpp"
#include "brindlecap/py/xsec.hpp"

namespace group_common {

namespace ew = brindlecap::py::elementwise;
namespace rot = brindlecap::py::rotation;
namespace xs = brindlecap::ops::xsec;
namespace pyx = brindlecap::py::xsec;
namespace bp = brindlecap::py;
namespace ops = brindlecap::ops;
namespace nb = nanobind;

inline constexpr const char* kRunners =
    "brindlecap.functions.rotations.batch_references.collection._helpers";

// A written-out group class on RotationBase: _name, arity, compute running
// `kernel`, and batch_reference through the runner `runner`.
inline ew::OperatorClass& finish(ew::OperatorClass& c, nb::module_& m, const char* name, int arity,
                                 const rot::NativeKernel* kernel, const char* runner) {
    c.kernel_compute(kernel, false);
    c.set("batch_reference", pyx::group_reference(m, name, kRunners, runner));
    (void)arity;
    return c;
}

// The class attribute _which of the instance, as a 32-bit integer.
inline int which_of(nb::handle self) { return ew::int32_of(nb::getattr(self, "_which")); }

}  // namespace group_common

namespace group_common {

// The module's whole-matrix reference `name` (reference(self, *matrices)
// returning runner(self, matrices)) and its class factory `factory(class_name,
// rotation_name, which)`, which hands make_collection_rotation the module's
// RotationBase, name, `arity`, selector, index and reference, all looked up
// among the module's attributes when the factory runs.
// The parameters of a factory-made member: its statistic index, read from the
// class at every call.
struct MemberParams {
    int which;
};
inline void read_member(nb::handle self, MemberParams& p) { p.which = which_of(self); }

// A factory-made member's native form: the family's row function on the
// statistic index of the class (`Row` returns -1 for an index it has none
// for, which makes the row an internal error instead of a stale output).
template <int Arity, int (*Row)(const double* const*, double*, std::int64_t, int, double, double)>
struct Member : ops::RowOperator<Arity, MemberParams> {
    static int run(const MemberParams& p, const ops::KernelIO& io) noexcept {
        const int rc = Row(io.args, io.out, (std::int64_t)io.n, p.which, 0.0, 0.0);
        return rc == 0 ? 0 : 1;
    }
};

template <int Arity, int (*Row)(const double* const*, double*, std::int64_t, int, double, double)>
const rot::NativeKernel* member_kernel() {
    return rot::native<Member<Arity, Row>>({}, &pyx::prepare_read<MemberParams, &read_member>);
}

inline void define_factory(nb::module_& m, const char* reference, const char* runner,
                           const char* factory, int arity, const char* selector,
                           const rot::NativeKernel* kernel = nullptr, int count = 0) {
    std::string run(runner);
    m.def(
        reference,
        [run](nb::handle self, nb::args matrices) {
            nb::object fn = nb::getattr(bp::import(kRunners), run.c_str());
            return fn(self, matrices);
        },
        nb::arg("self").none(), nb::arg("matrices"));
    nb::handle module = m;
    std::string ref(reference), sel(selector);
    m.def(
        factory,
        [module, ref, sel, arity](nb::handle class_name, nb::handle rotation_name,
                                  nb::handle which) {
            nb::object make =
                nb::getattr(bp::import("brindlecap.functions.rotations.collection._factory"),
                            "make_collection_rotation");
            return make(nb::getattr(module, "RotationBase"), nb::getattr(module, "__name__"),
                        class_name, rotation_name, arity, nb::getattr(module, sel.c_str()), which,
                        nb::getattr(module, ref.c_str()));
        },
        nb::arg("class_name").none(), nb::arg("rotation_name").none(), nb::arg("which").none());
}

inline void add_member(nb::module_& m, const char* factory, const char* name, int which) {
    m.attr(name) = m.attr(factory)(nb::str(name), nb::str(name), which);
}

}  // namespace group_common
