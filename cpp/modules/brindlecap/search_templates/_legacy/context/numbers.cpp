// Numeric coercions, the marginal-improvement contract, era-configuration
// lookup, pool-keyed metaparameters and the template's pool identity: the
// small rules every gate of the search context is defined in terms of.

#include <string>
#include <unordered_set>
#include <vector>

#include "common.hpp"

namespace brindlecap::search::context {

// The static is built on the first call and shared by all callers. init_context sets it before the
// init functions run, and glob reads names through it, so a glob call made earlier would have no
// module to look in.
bp::Held& module_ref() {
    static bp::Held held;
    return held;
}

void log_with(const char* level, const char* fmt, nb::handle arg) {
    log_line(glob("logger"), level, fmt, arg);
}

// Booleans fail both exact checks although bool is an int subclass. When the result is false, out
// is left unwritten, so callers must test the result before reading it.
bool exact_number_as_double(nb::handle v, double& out) {
    if (PyFloat_CheckExact(v.ptr())) {
        out = PyFloat_AS_DOUBLE(v.ptr());
        return true;
    }
    if (!PyLong_CheckExact(v.ptr())) return false;
    double d = PyLong_AsDouble(v.ptr());
    // -1.0 is both a valid result and the error marker, so the pending-error test is what lets a
    // genuine -1 through.
    if (d == -1.0 && PyErr_Occurred()) {
        // An integer beyond the floating range does not count as a number.
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw nb::python_error();
        // The overflow is answered with false, so its error must not stay pending, where a later
        // Python call could trip over it.
        PyErr_Clear();
        return false;
    }
    out = d;
    return true;
}

bool is_finite_number(nb::handle v) {
    double d;
    return exact_number_as_double(v, d) && std::isfinite(d);
}

// Always gives a new float for an accepted value: 3 becomes 3.0, while True, "3", NaN and 10**400
// all become None.
nb::object finite_optional(nb::handle v) {
    double d;
    if (exact_number_as_double(v, d) && std::isfinite(d)) return nb::float_(d);
    return nb::none();
}

double finite_or(nb::handle v, double fallback) {
    double d;
    if (exact_number_as_double(v, d) && std::isfinite(d)) return d;
    return fallback;
}

// Infinities are allowed here, unlike in is_finite_number, either as floats or as the two exact
// texts. "inf", "infinity", NaN, booleans and an int too large for a double are refused.
bool is_mi_contract_number(nb::handle v) {
    if (PyBool_Check(v.ptr())) return false;
    if (is_text(v)) {
        nb::str s = nb::borrow<nb::str>(v);
        return s.equal(nb::str("Infinity")) || s.equal(nb::str("-Infinity"));
    }
    double d;
    if (!exact_number_as_double(v, d)) return false;
    return !std::isnan(d);
}

// Call this once is_mi_contract_number has accepted the value; on other input float() may raise.
double contract_number_value(nb::handle v) {
    nb::object f = bp::builtin("float")(v);
    return PyFloat_AsDouble(f.ptr());
}

// A missing attribute, None and a non-callable value all give the same invalid object, so callers
// test is_valid() before calling it.
nb::object callable_attr(nb::handle o, const char* name) {
    nb::object a = attr_or(o, name, nb::none());
    if (!a.is_none() && PyCallable_Check(a.ptr())) return a;
    return nb::object();
}

// The fallback stands in for a missing key only: with a plain dict, a key stored with None gives
// None.
nb::object dict_get(nb::handle d, const char* key, nb::handle fallback) {
    return d.attr("get")(key, fallback);
}

// PyObject_Call needs a real tuple for args, and a dict or a null handle for kwargs.
nb::object call_with(nb::handle fn, nb::handle args, nb::handle kwargs) {
    PyObject* r = PyObject_Call(fn.ptr(), args.ptr(), kwargs.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

nb::list items_of(nb::handle d) {
    PyObject* items = PyDict_Items(d.ptr());
    if (!items) throw nb::python_error();
    return nb::steal<nb::list>(items);
}

// tuple() uses up the whole iterable before the count is checked. One item gives "not enough
// values to unpack (expected 2, got 1)", three give "too many values to unpack (expected 2)".
std::pair<nb::object, nb::object> unpack_pair(nb::handle value) {
    nb::tuple items = nb::borrow<nb::tuple>(bp::builtin("tuple")(value));
    if (items.size() != 2)
        bp::raise(bp::ValueError(),
                  bp::Message()
                      .lit(items.size() < 2 ? "not enough values to unpack (expected 2, got "
                                            : "too many values to unpack (expected 2)")
                      .lit(items.size() < 2 ? std::to_string(items.size()) + ")" : std::string()));
    return {items[0], items[1]};
}

nb::object epochspec_field(nb::handle epochspec, const char* name, nb::handle fallback) {
    return glob("_epochspec_field")(epochspec, name, fallback);
}

nb::object pool_field(nb::handle pool, const char* name, nb::handle fallback) {
    return glob("_pool_field")(pool, name, fallback);
}

nb::object selected_pool(nb::handle epochspec, nb::handle signal_pool_id) {
    return glob("_shared_selected_signal_pool_from_epochspec")(epochspec, signal_pool_id);
}

namespace {

bool py_is_finite_number(nb::handle value) { return is_finite_number(value); }

nb::object py_finite_optional_number(nb::handle value) { return finite_optional(value); }

// The fallback is converted only when the value is refused, so a bad one raises only then. It is
// not itself checked for finiteness: a NaN fallback comes back as NaN.
nb::object py_finite_number_or_default(nb::handle value, nb::handle fallback) {
    nb::object opt = finite_optional(value);
    if (!opt.is_none()) return opt;
    return bp::builtin("float")(fallback);
}

// Depth-first over dicts, lists and tuples (subclasses count) with an
// explicit stack: a caller's structure may be deep, shared or contain itself,
// and each container is visited once.
template <class Hit>
bool scan_nested(nb::handle root, bool keys_too, Hit&& hit) {
    std::vector<nb::object> stack{nb::borrow(root)};
    std::unordered_set<PyObject*> seen;
    std::vector<nb::object> held;  // keeps seen containers alive for the walk
    // Values come off the stack in reading order: [1, [2, 3], 4] is tested as the whole list, 1,
    // [2, 3], 2, 3, 4.
    while (!stack.empty()) {
        nb::object v = std::move(stack.back());
        stack.pop_back();
        // The test runs before the seen check, so a container reached by two paths is tested twice
        // but expanded once.
        if (hit(v, false)) return true;
        bool dict = PyDict_Check(v.ptr()), seq = PyList_Check(v.ptr()) || PyTuple_Check(v.ptr());
        if (!dict && !seq) continue;
        if (!seen.insert(v.ptr()).second) continue;
        // seen compares addresses. If a container were freed during the walk, a new one could take
        // its address and be skipped as already visited.
        held.push_back(v);
        std::vector<nb::object> children;
        if (dict) {
            for (nb::handle item : items_of(v)) {
                // Keys are tested but never descended into, so the members of a tuple key are not
                // looked at.
                if (keys_too && hit(item_key(item), true)) return true;
                children.push_back(nb::borrow(item_value(item)));
            }
        } else {
            // An exact list or tuple is returned as it is; a subclass is iterated into a new list,
            // which may run its own code and raise.
            nb::object items = nb::steal(PySequence_Fast(v.ptr(), "expected a sequence"));
            if (!items.is_valid()) throw nb::python_error();
            Py_ssize_t n = PySequence_Fast_GET_SIZE(items.ptr());
            for (Py_ssize_t i = 0; i < n; ++i)
                children.push_back(nb::borrow(PySequence_Fast_GET_ITEM(items.ptr(), i)));
        }
        // Pushed in reverse so the first child is looked at first.
        for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(*it);
    }
    return false;
}

// An int too large for a double counts as non-finite, so {"a": [1, 10**400]} gives true. Dict keys
// and the text "Infinity" do not count.
bool py_has_non_finite_number(nb::handle value) {
    return scan_nested(value, false, [](nb::handle v, bool) {
        return is_exact_number(v) && !is_finite_number(v);
    });
}

// The C++ rule lets a Python error pass, for example from a text subclass's own comparison; this
// form answers false instead.
bool py_is_mi_contract_number(nb::handle value) {
    try {
        return is_mi_contract_number(value);
    } catch (nb::python_error&) {
        return false;
    }
}

// Only whole dict keys match, at any depth: [{"is_mi": 1}] is a hit, while {"x": "is_mi"} and
// {"is_pnl_mi": 1} are not.
bool py_has_disallowed_mi_contract_field(nb::handle value) {
    static const char* retired[] = {"is_pnl_mi_values", "is_mi_values", "is_mi"};
    return scan_nested(value, true, [](nb::handle v, bool is_key) {
        if (!is_key) return false;
        for (const char* r : retired)
            if (bp::compare(v, nb::str(r), Py_EQ)) return true;
        return false;
    });
}

nb::object py_epochspec_lookup(nb::handle epochspec, nb::handle name, nb::handle fallback) {
    if (epochspec.is_none()) return nb::borrow(fallback);
    if (is_dict(epochspec)) {
        // Membership is tested first so that a key stored with None returns None and not the
        // fallback.
        if (bp::contains(epochspec, name)) return epochspec[name];
        return nb::borrow(fallback);
    }
    return bp::getattr_or(epochspec, name, fallback);
}

nb::dict py_evaluation_metaparameters_for_pool(nb::handle signal_pool_id,
                                               nb::handle metaparameters) {
    if (!bp::truthy(signal_pool_id))
        bp::raise(bp::ValueError(), "signal_pool_id is required for evaluation metaparameters");
    nb::object params = is_dict(metaparameters) ? nb::borrow(metaparameters) : nb::dict();
    nb::object pool_params = params.attr("get")(signal_pool_id);
    nb::dict out;
    // A dict stored under the pool's id wins; otherwise the whole mapping is used. For pool "p",
    // {"p": {"a": 1}, "b": 2} gives {"p": {"a": 1}}, {"b": 2} gives {"p": {"b": 2}}, and a
    // non-dict gives {"p": {}}.
    out[signal_pool_id] = bp::dict_copy(is_dict(pool_params) ? pool_params : params);
    return out;
}

nb::dict py_resolve_search_template_reservoirtag(nb::handle pool, nb::handle kind) {
    nb::object identity = glob("_resolve_shared_reservoirtag")(pool, kind);
    nb::dict out;
    out["selected_pool_id"] = identity.attr("selected_pool_id");
    // list() builds a new list, so changing the result's member_ids leaves the identity's own
    // collection alone.
    out["member_ids"] = bp::builtin("list")(identity.attr("member_ids"));
    out["linked_signal_pool_id"] = identity.attr("linked_signal_pool_id");
    return out;
}

}  // namespace

// The names are part of the contract: normalize_portfolio_returns, for one, finds
// _epochspec_lookup by name at call time. Each .none() lets None reach the function, where it has
// a defined answer, instead of being refused as an argument.
void init_numbers(nb::module_& m) {
    m.def("_is_finite_number", &py_is_finite_number, nb::arg("value").none());
    m.def("_finite_optional_number", &py_finite_optional_number, nb::arg("value").none());
    m.def("_finite_number_or_default", &py_finite_number_or_default, nb::arg("value").none(),
          nb::arg("default").none() = nb::float_(0.0));
    m.def("_has_non_finite_number", &py_has_non_finite_number, nb::arg("value").none());
    m.def("_is_mi_contract_number", &py_is_mi_contract_number, nb::arg("value").none());
    m.def("_has_disallowed_mi_contract_field", &py_has_disallowed_mi_contract_field,
          nb::arg("value").none());
    m.def("_epochspec_lookup", &py_epochspec_lookup, nb::arg("epochspec").none(),
          nb::arg("name").none(), nb::arg("default").none() = nb::none());
    m.def("_evaluation_metaparameters_for_pool", &py_evaluation_metaparameters_for_pool,
          nb::arg("signal_pool_id").none(), nb::arg("metaparameters").none());
    m.def("resolve_search_template_reservoirtag", &py_resolve_search_template_reservoirtag,
          nb::arg("pool").none(), nb::arg("kind").none() = nb::str("signal"));
}

}  // namespace brindlecap::search::context
