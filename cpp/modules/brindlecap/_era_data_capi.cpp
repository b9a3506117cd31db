// The package's interface to the era-data vault: the backtest reads the era's
// signal in-sample returns and liquidity matrices through these functions.
//
// The vault is the module registered as `era_data` (where the verified loader
// of synced runtime modules puts it). Its arrays are reached through the
// C-level table it publishes as `_c_api`, each entry a capsule named by the
// text of its C signature; an entry is used only under the exact text this
// module was built against. Nothing is cached: a new era's vault may replace
// the module at any time, so every call looks it up again.
#include "brindlecap/py/toolkit.hpp"

namespace bp = brindlecap::py;
namespace nb = nanobind;

namespace {

constexpr const char* kIsInitializedSignature = "int (PyObject *)";
constexpr const char* kNamesSignature = "PyObject *(PyObject *)";
constexpr const char* kReturnsSignature = "PyObject *(PyObject *)";
constexpr const char* kFeatureSignature = "PyObject *(PyObject *, PyObject *)";

using IsInitializedFn = int (*)(PyObject*);
using NamesFn = PyObject* (*)(PyObject*);
using ReturnsFn = PyObject* (*)(PyObject*);
using FeatureFn = PyObject* (*)(PyObject*, PyObject*);

[[noreturn]] void not_ready(const char* message) {
    bp::raise(bp::module_attr("brindlecap.errors", "SdkRuntimeNotReadyError"), message);
}

// The registered vault module; the not-ready error when there is none.
nb::object vault_module() {
    nb::object modules = bp::module_attr("sys", "modules");
    PyObject* m = PyDict_GetItemString(modules.ptr(), "era_data");  // borrowed
    if (!m || m == Py_None) not_ready("era_data vault module is not loaded");
    return nb::borrow(m);
}

// The address behind one entry of the vault's table, checked by signature.
void* entry(nb::handle vault, const char* name, const char* signature) {
    PyObject* table = PyObject_GetAttrString(vault.ptr(), "_c_api");
    if (!table) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
        PyErr_Clear();
        bp::raise(bp::RuntimeError(), "era_data vault module publishes no C-level table");
    }
    nb::object t = nb::steal(table);
    PyObject* capsule = PyDict_Check(table) ? PyDict_GetItemString(table, name) : nullptr;
    if (!capsule || !PyCapsule_CheckExact(capsule))
        bp::raise(bp::RuntimeError(), bp::Message()
                                          << "era_data vault module does not export " << name);
    void* fn = PyCapsule_GetPointer(capsule, signature);
    if (!fn) {
        PyErr_Clear();
        bp::raise(bp::RuntimeError(), bp::Message() << "era_data vault module exports " << name
                                                    << " with another C signature");
    }
    return fn;
}

// The vault, once it is known to be open.
nb::object ready_vault() {
    nb::object vault = vault_module();
    auto is_initialized =
        reinterpret_cast<IsInitializedFn>(entry(vault, "is_initialized", kIsInitializedSignature));
    int ready = is_initialized(vault.ptr());
    if (ready < 0) throw nb::python_error();
    if (!ready) not_ready("era_data vault is not initialized");
    return vault;
}

nb::object checked(PyObject* o) {
    if (!o) throw nb::python_error();
    return nb::steal(o);
}

nb::object get_liquidity_feature_names() {
    nb::object vault = ready_vault();
    auto names =
        reinterpret_cast<NamesFn>(entry(vault, "liquidity_feature_names", kNamesSignature));
    return checked(names(vault.ptr()));
}

nb::object get_signal_is_returns() {
    nb::object vault = ready_vault();
    auto returns =
        reinterpret_cast<ReturnsFn>(entry(vault, "signal_is_returns", kReturnsSignature));
    return checked(returns(vault.ptr()));
}

nb::object get_signal_is_liquidity(nb::handle name) {
    nb::object vault = ready_vault();
    auto feature =
        reinterpret_cast<FeatureFn>(entry(vault, "signal_is_feature", kFeatureSignature));
    return checked(feature(vault.ptr(), name.ptr()));
}

}  // namespace

BRINDLECAP_MODULE(_era_data_capi, m) {
    m.doc() =
        "The era-data vault's interface for the backtest.\n"
        "\n"
        "Reads the vault registered as sys.modules['era_data'] through its C-level\n"
        "table. SdkRuntimeNotReadyError when no vault is loaded or it is not\n"
        "initialized; KeyError for a feature name the vault does not hold.";
    m.def("get_liquidity_feature_names", &get_liquidity_feature_names,
          nb::sig("def get_liquidity_feature_names() -> list[str]"),
          "The era's liquidity feature names, in the vault's order.");
    m.def("get_signal_is_returns", &get_signal_is_returns,
          nb::sig("def get_signal_is_returns() -> numpy.ndarray"),
          "The era's signal in-sample returns matrix (T x N_alloc, read-only).");
    m.def("get_signal_is_liquidity", &get_signal_is_liquidity, nb::arg("name").none(),
          nb::sig("def get_signal_is_liquidity(name: str) -> numpy.ndarray"),
          "The signal in-sample matrix of a liquidity feature or auxiliary input (read-only).");
}
