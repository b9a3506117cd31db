#pragma once
// Declarations shared by the group operator modules.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "brindlecap/core/ops/family.hpp"
#include "brindlecap/core/xsec/group.hpp"
#include "brindlecap/py/capi.hpp"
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
// The same read for a prepare step with a row step (see ew::param_attr).
inline int which_of(nb::handle self, rot::KeepAlive& keep) {
    return ew::int32_of(ew::param_attr(self, "_which", keep));
}

}  // namespace group_common

namespace group_common {

// The module's whole-matrix reference `name` (reference(self, *matrices)
// returning runner(self, matrices)) and its class factory `factory(class_name,
// rotation_name, which)`, which hands make_collection_rotation the module's
// RotationBase, name, `arity`, selector, index and reference, all looked up
// among the module's attributes when the factory runs.
using RowFn = int (*)(const double* const*, double*, std::int64_t, int, double, double);

// A factory-made member's native form for one statistic index, fixed at
// compile time: the Python-level compute of such a class calls the module's
// selector with the index it was made with, whatever the class's attributes
// say later, and so does this kernel. It needs no parameters, so its rows
// run without the interpreter.
template <int Arity, RowFn Row, int Which>
struct FixedMember : ops::RowOperator<Arity> {
    static int run(const ops::NoParams&, const ops::KernelIO& io) noexcept {
        // The index is in range, so the status is the kernel's own.
        return Row(io.args, io.out, (std::int64_t)io.n, Which, 0.0, 0.0);
    }
};

template <int Arity, RowFn Row, int... W>
std::vector<const rot::NativeKernel*> fixed_kernels(std::integer_sequence<int, W...>) {
    return {rot::native<FixedMember<Arity, Row, W>>()...};
}

// The kernel a class made by make_collection_rotation stands for: its
// compute is a function whose only free variables are the selector and the
// index, holding the module's own selector (as the module defined it) and an
// index of the table. Anything else (a replaced selector, another factory's
// compute) keeps the Python-level compute.
inline const rot::NativeKernel* member_kernel_of(
    nb::handle cls, nb::handle original_selector,
    const std::vector<const rot::NativeKernel*>& table) {
    if (!PyType_Check(cls.ptr())) return nullptr;
    PyObject* compute =
        PyDict_GetItemString(bp::capi::type_dict((PyTypeObject*)cls.ptr()), "compute");
    if (!compute || !PyFunction_Check(compute)) return nullptr;
    PyCodeObject* code = (PyCodeObject*)PyFunction_GET_CODE(compute);
    PyObject* closure = PyFunction_GET_CLOSURE(compute);
    nb::object names = nb::steal(PyCode_GetFreevars(code));
    if (!names.is_valid()) throw nb::python_error();
    if (!closure || !PyTuple_Check(closure) || !PyTuple_Check(names.ptr()) ||
        PyTuple_GET_SIZE(names.ptr()) != 2 || PyTuple_GET_SIZE(closure) != 2)
        return nullptr;
    PyObject* selector = nullptr;
    PyObject* which = nullptr;
    for (Py_ssize_t i = 0; i < 2; ++i) {
        PyObject* name = PyTuple_GET_ITEM(names.ptr(), i);
        PyObject* cell = PyTuple_GET_ITEM(closure, i);
        if (!PyCell_Check(cell)) return nullptr;
        if (PyUnicode_CompareWithASCIIString(name, "selector") == 0) selector = PyCell_GET(cell);
        if (PyUnicode_CompareWithASCIIString(name, "which") == 0) which = PyCell_GET(cell);
    }
    if (!selector || selector != original_selector.ptr() || !which || !PyLong_CheckExact(which))
        return nullptr;
    int overflow = 0;
    const long long w = PyLong_AsLongLongAndOverflow(which, &overflow);
    if (overflow || w < 0 || w >= (long long)table.size()) return nullptr;
    return table[(std::size_t)w];
}

inline void define_factory(nb::module_& m, const char* reference, const char* runner,
                           const char* factory, int arity, const char* selector,
                           std::vector<const rot::NativeKernel*> kernels = {}) {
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
    // The selector as the module defines it (held: its identity stands for
    // the kernels below for as long as a class holds it).
    nb::object original = nb::getattr(m, selector);
    m.def(
        factory,
        [module, ref, sel, arity, original, kernels](nb::handle class_name,
                                                     nb::handle rotation_name, nb::handle which) {
            nb::object make =
                nb::getattr(bp::import("brindlecap.functions.rotations.collection._factory"),
                            "make_collection_rotation");
            nb::object cls =
                make(nb::getattr(module, "RotationBase"), nb::getattr(module, "__name__"),
                     class_name, rotation_name, arity, nb::getattr(module, sel.c_str()), which,
                     nb::getattr(module, ref.c_str()));
            if (const rot::NativeKernel* k = member_kernel_of(cls, original, kernels)) {
                nb::object compute = nb::borrow(
                    PyDict_GetItemString(bp::capi::type_dict((PyTypeObject*)cls.ptr()), "compute"));
                rot::register_native(compute, k);
            }
            return cls;
        },
        nb::arg("class_name").none(), nb::arg("rotation_name").none(), nb::arg("which").none());
}

inline void add_member(nb::module_& m, const char* factory, const char* name, int which) {
    m.attr(name) = m.attr(factory)(nb::str(name), nb::str(name), which);
}

}  // namespace group_common
