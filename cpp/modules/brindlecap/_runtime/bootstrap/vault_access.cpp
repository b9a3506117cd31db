// Optional readers of the era-data vault: a vault that lacks a reader, or
// whose reader fails, gives nothing (logged at debug level) instead of
// stopping the evaluation that asked.

#include "areas.hpp"

namespace brindlecap::runtime::boot {

namespace {

nb::object raw_vault(nb::handle vault) {
    // As hasattr() judges it (an error of the lookup reads as absent), without
    // making an AttributeError for the vault that has no inner one.
    bool has;
    try {
        has = bp::getattr_or(vault, "_vault", nb::handle()).is_valid();
    } catch (nb::python_error&) {
        has = false;
    }
    if (has) return vault.attr("_vault");
    return nb::borrow(vault);
}

nb::object callable_attr(nb::handle o, const char* name) {
    nb::object v = attr_or(o, name);
    return PyCallable_Check(v.ptr()) ? v : nb::object();
}

nb::object first_callable(nb::handle o, const char* a, const char* b) {
    nb::object v = callable_attr(o, a);
    if (v.is_valid()) return v;
    return callable_attr(o, b);
}

nb::dict signal_is_liquidity_matrices(nb::handle vault) {
    nb::object raw = raw_vault(vault);
    nb::object names_getter =
        first_callable(raw, "get_liquidity_feature_names", "harness_get_liquidity_feature_names");
    nb::object matrix_getter =
        first_callable(raw, "get_signal_is_liquidity", "harness_get_signal_is_liquidity");
    if (!names_getter.is_valid() || !matrix_getter.is_valid()) return nb::dict();
    nb::list names;
    try {
        names = list_of(names_getter());
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        debug_with_exc(e.value(), "vault liquidity feature name load failed");
        return nb::dict();
    }
    nb::dict out;
    for (nb::handle name : names) {
        try {
            out[text(name)] = matrix_getter(name);
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;
            debug_with_exc(e.value(), "vault liquidity matrix load failed for %r", name);
            return nb::dict();
        }
    }
    return out;
}

nb::object signal_is_returns(nb::handle vault) {
    nb::object returns = attr_or(vault, "returns");
    if (!returns.is_none()) return returns;
    for (const char* name : {"get_signal_is_returns", "harness_get_signal_is_returns"}) {
        nb::object getter = callable_attr(vault, name);
        if (!getter.is_valid()) continue;
        try {
            return getter();
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;
            debug_with_exc(e.value(), "vault signal-IS returns load failed");
        }
    }
    return nb::none();
}

nb::list native_liquidity_feature_names(nb::handle vault) {
    nb::object raw = raw_vault(vault);
    nb::object found;
    for (const char* name : {"_LIQUIDITY_FEATURE_NAMES", "liquidity_feature_names"}) {
        nb::object v = attr_or(raw, name);
        if (bp::truthy(v)) {
            found = v;
            break;
        }
    }
    if (!found.is_valid()) {
        for (const char* name :
             {"get_liquidity_feature_names", "harness_get_liquidity_feature_names"}) {
            nb::object getter = callable_attr(raw, name);
            if (!getter.is_valid()) continue;
            try {
                nb::object v = getter();
                if (bp::truthy(v)) {
                    found = v;
                    break;
                }
            } catch (nb::python_error& e) {
                if (!e.matches(PyExc_Exception)) throw;
                debug_with_exc(e.value(), "vault liquidity feature name load failed");
            }
        }
    }
    nb::list out;
    if (!found.is_valid()) return out;
    for (nb::handle v : found) out.append(text(v));
    return out;
}

}  // namespace

void init_vault_access(nb::module_& m) {
    m.def("_vault_signal_is_liquidity_matrices", &signal_is_liquidity_matrices,
          nb::arg("vault").none());
    m.def("_vault_signal_is_returns", &signal_is_returns, nb::arg("vault").none());
    m.def("_vault_native_liquidity_feature_names", &native_liquidity_feature_names,
          nb::arg("vault").none());
}

}  // namespace brindlecap::runtime::boot
