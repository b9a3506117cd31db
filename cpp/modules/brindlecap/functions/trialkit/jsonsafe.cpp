// The JSON encoder of evaluation reports: non-finite floats become null,
// numpy values plain values, dataclass records dictionaries.
#include <cmath>

#include "common.hpp"

namespace brindlecap::trialkit {

namespace {

bool non_finite(double v) { return std::isnan(v) || std::isinf(v); }

bool callable_attr(nb::handle obj, const char* name) {
    nb::object attr = bp::getattr_or(obj, name, nb::none());
    return !attr.is_none() && PyCallable_Check(attr.ptr());
}

// Nesting bound of one sanitising walk (per thread). Each level runs through
// the interpreter (a subclass may override _sanitize), so the C stack is
// bounded here rather than left to the interpreter's recursion limit.
constexpr int kMaxNesting = 256;
thread_local int nesting = 0;

struct NestingGuard {
    NestingGuard() {
        if (nesting >= kMaxNesting)
            bp::raise(PyExc_RecursionError,
                      "maximum nesting depth exceeded while sanitising a value for JSON");
        ++nesting;
    }
    ~NestingGuard() { --nesting; }
    NestingGuard(const NestingGuard&) = delete;
    NestingGuard& operator=(const NestingGuard&) = delete;
};

nb::object sanitize(nb::handle self, nb::handle obj) {
    // Reports come from callers: a structure nested too deep (or holding
    // itself) raises RecursionError instead of exhausting the stack.
    bp::RecursionGuard guard(" while sanitising a value for JSON");
    NestingGuard depth;
    if (PyFloat_Check(obj.ptr())) {
        if (non_finite(PyFloat_AS_DOUBLE(obj.ptr()))) return nb::none();
        return nb::borrow(obj);
    }
    nb::object recurse = self.attr("_sanitize");
    if (callable_attr(obj, "items")) {
        nb::dict out;
        for (nb::handle pair : obj.attr("items")()) {
            nb::tuple kv = pair_of(pair);
            out[kv[0]] = recurse(kv[1]);
        }
        return out;
    }
    if (PyList_Check(obj.ptr()) || PyTuple_Check(obj.ptr())) {
        nb::list out;
        for (nb::handle item : obj) out.append(recurse(item));
        return out;
    }
    nb::object np = mod_attr("np");
    if (bp::is_instance(obj, np.attr("integer"))) return bp::builtin("int")(obj);
    if (bp::is_instance(obj, np.attr("floating"))) {
        nb::object f = bp::builtin("float")(obj);
        if (non_finite(nb::cast<double>(f))) return nb::none();
        return f;
    }
    if (bp::is_instance(obj, np.attr("bool_"))) return nb::bool_(bp::truthy(obj));
    if (bp::is_instance(obj, np.attr("ndarray"))) return recurse(obj.attr("tolist")());
    if (nb::hasattr(obj, "__dataclass_fields__"))
        return recurse(bp::cached("dataclasses.asdict")(obj));
    return nb::borrow(obj);
}

}  // namespace

void init_jsonsafe(nb::module_& m) {
    nb::object base = bp::resolve("json.JSONEncoder");
    nb::handle scope = bp::scope_named(m, "NaNSafeEncoder");
    nb::dict ns;
    ns["default"] = bp::method_in(
        scope, "default",
        [base](nb::handle self, nb::handle obj) -> nb::object {
            if (nb::hasattr(obj, "__dataclass_fields__"))
                return bp::cached("dataclasses.asdict")(obj);
            return base.attr("default")(self, obj);
        },
        nb::arg("obj").none());
    ns["encode"] = bp::method_in(
        scope, "encode",
        [base](nb::handle self, nb::handle o) {
            return base.attr("encode")(self, self.attr("_sanitize")(o));
        },
        nb::arg("o").none());
    // Writing to a file goes through iterencode, not encode: it sanitises too,
    // so json.dump never writes the bare NaN/Infinity tokens strict JSON refuses.
    ns["iterencode"] = bp::method_in(
        scope, "iterencode",
        [base](nb::handle self, nb::handle o, nb::handle one_shot) {
            return base.attr("iterencode")(self, self.attr("_sanitize")(o), one_shot);
        },
        nb::arg("o").none(), nb::arg("_one_shot").none() = false);
    ns["_sanitize"] = bp::method_in(scope, "_sanitize", &sanitize, nb::arg("obj").none(),
                                    "Recursively replace NaN/Inf floats with None and convert "
                                    "numpy types.");
    m.attr("NaNSafeEncoder") =
        bp::make_class(m, "NaNSafeEncoder", nb::make_tuple(base), ns,
                       "JSON encoder that handles NaN, Inf, numpy types, and dataclass objects.");
}

}  // namespace brindlecap::trialkit
