#pragma once
// Helpers shared by the engine catalogue and the PnL and cost engine modules.

#include <cstdint>
#include <string_view>
#include <vector>

#include "brindlecap/py/gatesupport.hpp"
#include "brindlecap/py/numpy.hpp"
#include "brindlecap/py/toolkit.hpp"
#include "brindlecap/py/values.hpp"

namespace brindlecap::py::engines {

// An extension module is placed in sys.modules only after its initialisation
// returns. The engine catalogue and the engine modules import one another
// while they load (each engine takes register_engine from the catalogue, the
// catalogue loads every built-in engine), so each publishes itself first: an
// import of a module whose load is under way then finds the partial module
// instead of running its initialisation a second time.
inline void publish_early(nb::module_& m) {
    nb::object name = m.attr("__name__");
    PyObject* modules = PyImport_GetModuleDict();
    if (PyDict_SetItem(modules, name.ptr(), m.ptr()) != 0) throw nb::python_error();
}

// "'a', 'b'" joined in list notation: [ 'a', 'b' ].
inline nb::str list_notation(nb::handle items) {
    Message msg;
    msg.lit("[");
    bool first = true;
    for (nb::handle item : items) {
        if (!first) msg.lit(", ");
        first = false;
        msg.lit("'").str(item).lit("'");
    }
    msg.lit("]");
    return msg.build();
}

inline nb::handle numpy() { return gs::numpy(); }

inline nb::object float64() { return nb::borrow(cached("numpy.float64")); }

// numpy.asarray(o, dtype=float64)
inline nb::object asarray_f64(nb::handle o) {
    return numpy().attr("asarray")(np::owned_input(o), nb::arg("dtype") = float64());
}

// The truth values of a boolean array of n entries, read through a private
// uint8 copy (so read-only and strided masks are read alike). Refuses any
// other size rather than reading past it.
inline std::vector<char> bool_values(nb::handle mask, Py_ssize_t n, const char* what) {
    nb::handle np = numpy();
    nb::object bytes = np.attr("array")(np::owned_input(mask), nb::arg("dtype") = np.attr("uint8"),
                                        nb::arg("order") = "C", nb::arg("copy") = true);
    Py_ssize_t got = 0;
    const std::uint8_t* data = np::u8_data(bytes, &got);
    if (got != n || (n > 0 && !data))
        raise(ValueError(), Message().lit(what).lit(" must have ").num(n).lit(" entries"));
    std::vector<char> out(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) out[i] = data[i] != 0;
    return out;
}

// A fitted factor model's WLS weights at row t: get_wls_weights_at(t) when
// present, else the attribute wls_weights, else n ones; refused unless they
// have shape (n,).
inline gs::F64 wls_weights(nb::handle factor_model, nb::handle t, Py_ssize_t n) {
    nb::object source = nb::none();
    nb::object getter = getattr_or(factor_model, "get_wls_weights_at", nb::none());
    if (!getter.is_none()) {
        source = getter(t);
    } else {
        source = getattr_or(factor_model, "wls_weights", nb::none());
    }
    gs::F64 weights = source.is_none()
                          ? gs::as_f64(numpy().attr("ones")(n, nb::arg("dtype") = float64()))
                          : gs::as_f64(asarray_f64(source));
    if (weights.ndim() != 1 || weights.shape[0] != n)
        raise(ValueError(), Message()
                                .lit("wls weights must have shape (")
                                .num(n)
                                .lit(",), got ")
                                .str(weights.array.attr("shape")));
    return weights;
}

}  // namespace brindlecap::py::engines
