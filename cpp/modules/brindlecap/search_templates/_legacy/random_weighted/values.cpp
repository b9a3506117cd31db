// Tolerant number readers and the checks that decide whether a parameter's
// declared default may become a constant node of a generated graph.

#include <cmath>

#include "brindlecap/py/checked.hpp"
#include "common.hpp"

namespace brindlecap::search::rw {

namespace {

constexpr double kHardBound = 1e9;
constexpr long long kMaxConfigInt = 1000000000;
// Applies to each list or dict on its own, not to the total across nested ones.
constexpr Py_ssize_t kMaxItems = 64;
constexpr long long kMaxNesting = 4;

// Call only with a Python error pending. A TypeError, ValueError or OverflowError is cleared and
// reported as true; another error stays set, so the caller can throw it as nb::python_error.
bool conversion_refused() {
    if (PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_ValueError) ||
        PyErr_ExceptionMatches(PyExc_OverflowError)) {
        PyErr_Clear();
        return true;
    }
    return false;
}

nb::object present(nb::handle param, const char* key) {
    nb::object v = get(param, key);
    return v;
}

// (has_min, min_value, has_max, max_value, valid)
nb::tuple numeric_bounds(nb::handle param) {
    nb::object lo = present(param, "min"), hi = present(param, "max");
    bool has_min = !lo.is_none(), has_max = !hi.is_none();
    nb::object min_value = nb::none(), max_value = nb::none();
    auto result = [&](bool valid) {
        return nb::make_tuple(has_min, min_value, has_max, max_value, valid);
    };
    auto accept = [](nb::handle bound, nb::object& out) {
        // Python would convert True to 1.0, so bools are turned away before the conversion.
        if (PyBool_Check(bound.ptr())) return false;
        std::optional<double> f = float_conv(bound);
        if (!f || !std::isfinite(*f)) return false;
        out = nb::float_(*f);
        return true;
    };
    if (has_min && !accept(lo, min_value)) return result(false);
    if (has_max && !accept(hi, max_value)) return result(false);
    // Equal bounds are accepted and allow exactly one value.
    if (has_min && has_max && nb::cast<double>(min_value) > nb::cast<double>(max_value))
        return result(false);
    return result(true);
}

// Shows a missing bound as infinity: a minimum of 1.0 without a maximum reads "[1.0, inf]".
nb::str range_label(nb::handle has_min, nb::handle min_value, nb::handle has_max,
                    nb::handle max_value) {
    bp::Message msg;
    msg << "[";
    if (bp::truthy(has_min))
        msg.str(min_value);
    else
        msg << "-inf";
    msg << ", ";
    if (bp::truthy(has_max))
        msg.str(max_value);
    else
        msg << "inf";
    msg << "]";
    return msg.build();
}

// Returns None when the value fits; both ends of the range are allowed. The text does not name the
// parameter, so config_child puts the name in front.
nb::object bounds_reason(nb::handle param, nb::handle value) {
    std::optional<double> v = float_conv(value);
    if (!v) return nb::str("has non-numeric default/range");
    if (!std::isfinite(*v)) return nb::str("has non-finite numeric default/range");
    nb::tuple b = numeric_bounds(param);
    if (!bp::truthy(b[4])) return nb::str("has invalid numeric range metadata");
    bool below = bp::truthy(b[0]) && *v < nb::cast<double>(b[1]);
    bool above = bp::truthy(b[2]) && *v > nb::cast<double>(b[3]);
    if (below || above)
        return bp::Message()
            .lit("default ")
            .repr(value)
            .lit(" outside declared range ")
            .str(range_label(b[0], b[1], b[2], b[3]))
            .build();
    return nb::none();
}

nb::object config_value_reason(nb::handle param_name, nb::handle value, bool integer) {
    (void)integer;  // both hard bounds are 1e9
    std::optional<double> v = float_conv(value);
    // Builds the shared start of the messages and moves it out of the temporary, so that each
    // branch can go on adding to its own copy.
    auto prefix = [&] { return std::move(bp::Message().lit("config param ").repr(param_name)); };
    if (!v) return prefix().lit(" has non-numeric emitted value").build();
    if (!std::isfinite(*v)) return prefix().lit(" has non-finite emitted value").build();
    // The bound is inclusive: 1e9 itself passes, in either sign.
    if (std::fabs(*v) > kHardBound)
        return prefix()
            .lit(" emitted value ")
            .repr(value)
            .lit(" exceeds hard config bound +/-")
            .repr(nb::float_(kHardBound))
            .build();
    return nb::none();
}

// A window equal to the limit passes. Like config_value_reason, this names the parameter in its
// own text, so its result must not be prefixed again.
nb::object window_budget_reason(nb::handle param_name, nb::handle value, nb::handle window_limit) {
    if (window_limit.is_none()) return nb::none();
    if (bp::compare(value, window_limit, Py_GT))
        return bp::Message()
            .lit("config param ")
            .repr(param_name)
            .lit(" window ")
            .repr(value)
            .lit(" exceeds per-node lookback budget ")
            .repr(window_limit)
            .build();
    return nb::none();
}

[[noreturn]] void plain_error(const char* text) { bp::raise(bp::ValueError(), text); }

bool abs_int_exceeds(nb::handle v, long long limit) {
    // Works on Python integers throughout, so a value too large for 64 bits is compared correctly
    // instead of failing to convert.
    nb::object a = nb::steal(PyNumber_Absolute(v.ptr()));
    if (!a.is_valid()) throw nb::python_error();
    return bp::compare(a, nb::int_(limit), Py_GT);
}

// Rebuilds lists and dicts, so the emitted node shares no container with the declared default.
// Types are matched exactly; tuples and subclasses of the accepted types are refused. Problems are
// raised as ValueError, which config_child turns into a reason.
nb::object plain_value(nb::handle value, long long depth) {
    // The outermost value has depth 0 and each container adds 1. In four nested lists the numbers
    // stand at depth 4 and pass; in a fifth they would stand at 5 and raise.
    if (depth > kMaxNesting) plain_error("nested config default exceeds depth limit");
    PyTypeObject* t = Py_TYPE(value.ptr());
    if (value.is_none() || t == &PyUnicode_Type || t == &PyBool_Type) return nb::borrow(value);
    if (t == &PyLong_Type) {
        if (abs_int_exceeds(value, kMaxConfigInt))
            plain_error("integer config default exceeds hard bound");
        return nb::borrow(value);
    }
    if (t == &PyFloat_Type) {
        double d = PyFloat_AS_DOUBLE(value.ptr());
        // The finite test is needed besides the bound, because NaN compares false with every
        // number and would slip past the next check.
        if (!std::isfinite(d)) plain_error("float config default is not finite");
        if (std::fabs(d) > kHardBound) plain_error("float config default exceeds hard bound");
        return nb::borrow(value);
    }
    if (t == &PyList_Type) {
        if (PyList_GET_SIZE(value.ptr()) > kMaxItems)
            plain_error("list config default exceeds item limit");
        nb::list out;
        // Items are read by index, so a list that changes size under us is
        // never indexed past its end.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value.ptr()); ++i)
            out.append(plain_value(nb::borrow(PyList_GET_ITEM(value.ptr(), i)), depth + 1));
        return out;
    }
    if (t == &PyDict_Type) {
        if (PyDict_GET_SIZE(value.ptr()) > kMaxItems)
            plain_error("dict config default exceeds item limit");
        nb::dict out;
        // Takes a separate list of the items first, so the dict itself is not being iterated while
        // values are rebuilt.
        nb::list items = nb::steal<nb::list>(PyDict_Items(value.ptr()));
        for (nb::handle item : items) {
            nb::handle key = PyTuple_GET_ITEM(item.ptr(), 0);
            if (Py_TYPE(key.ptr()) != &PyUnicode_Type || PyUnicode_GET_LENGTH(key.ptr()) == 0)
                plain_error("dict config default keys must be non-empty strings");
            out[key] = plain_value(PyTuple_GET_ITEM(item.ptr(), 1), depth + 1);
        }
        return out;
    }
    bp::raise(bp::ValueError(),
              bp::Message().lit("unsupported config default type ").str(bp::type_name_of(value)));
}

nb::tuple refuse(nb::str reason) { return pair(nb::none(), reason); }

// Returns (child, None) or (None, reason). The child carries the declared type and the default as
// its constant node, so a parameter without a usable default refuses the rotation. A default of
// None counts as missing.
nb::tuple config_child(nb::handle function_name, nb::handle param, nb::handle window_limit) {
    (void)function_name;
    nb::object type = get(param, "type");
    nb::object name = get(param, "name", nb::str(""));
    nb::object deflt = get(param, "default");
    bool has_default = !deflt.is_none();
    auto r = [&](const char* tail) {
        return refuse(bp::Message().lit("config param ").repr(name).lit(tail).build());
    };
    // For reasons from bounds_reason and plain_value, which do not name the parameter themselves.
    auto prefixed = [&](nb::handle reason) {
        return refuse(bp::Message().lit("config param ").repr(name).lit(" ").str(reason).build());
    };
    auto child = [&](nb::handle node) {
        nb::dict c;
        c["type"] = type;
        c["node"] = node;
        return pair(c, nb::none());
    };
    if (str_is(type, "int")) {
        if (!has_default) return r(" missing required int default");
        // Bools are a subclass of int in Python, so they are excluded by name. The comparison
        // comes last, when the value is known to be an integer. Zero and negative defaults are
        // refused whatever range is declared.
        if (PyBool_Check(deflt.ptr()) || !PyLong_Check(deflt.ptr()) ||
            bp::compare(deflt, nb::int_(1), Py_LT))
            return r(" has no safe int default/range");
        nb::object why = bounds_reason(param, deflt);
        if (!why.is_none()) return prefixed(why);
        if (!window_limit.is_none()) {
            why = window_budget_reason(name, deflt, window_limit);
            // The reason already starts with the parameter's name, so it goes out unchanged; using
            // prefixed here would name it twice.
            if (!why.is_none()) return refuse(nb::str(why));
        }
        why = config_value_reason(name, deflt, true);
        if (!why.is_none()) return refuse(nb::str(why));
        return child(deflt);
    }
    if (str_is(type, "float")) {
        if (!has_default) return r(" missing required float default");
        if (PyBool_Check(deflt.ptr()) || !(PyLong_Check(deflt.ptr()) || PyFloat_Check(deflt.ptr())))
            return r(" has no safe float default/range");
        nb::object why = bounds_reason(param, deflt);
        if (!why.is_none()) return prefixed(why);
        why = config_value_reason(name, deflt, false);
        if (!why.is_none()) return refuse(nb::str(why));
        // An integer default is allowed for a float parameter but is emitted as a float: 3 becomes
        // 3.0.
        return child(nb::steal(PyNumber_Float(deflt.ptr())));
    }
    if (str_is(type, "bool")) {
        if (!has_default) return r(" missing required bool default");
        if (!PyBool_Check(deflt.ptr())) return r(" has no safe bool default");
        return child(deflt);
    }
    if (str_is(type, "string")) {
        if (!has_default) return r(" missing required string default");
        if (!nonempty_str(deflt)) return r(" has no safe string default/range");
        return child(deflt);
    }
    if (str_is(type, "list")) {
        if (!has_default) return r(" missing required list default");
        nb::object plain;
        nb::object message;
        try {
            plain = plain_value(deflt, 0);
        } catch (nb::python_error& e) {
            // Only ValueError, the type plain_value uses for its refusals, becomes a reason; other
            // errors go on to the caller.
            if (!e.matches(PyExc_ValueError)) throw;
            message = bp::str_of(e.value());
        }
        if (message.is_valid()) return prefixed(message);
        // plain_value also accepts a bare number, string or dict at the top, so the list type has
        // to be checked on its result. A default of 5 is refused here.
        if (!is_list(plain)) return r(" default is not a list");
        return child(plain);
    }
    return refuse(bp::Message().lit("unsupported config param type ").repr(type).build());
}

}  // namespace

// Follows Python's float(), so True gives 1.0 and "1.5" gives 1.5. An empty result means the
// conversion was refused. NaN and infinity are returned as they are, and callers that need a
// finite number must test for it.
std::optional<double> float_conv(nb::handle v) {
    PyObject* r = PyNumber_Float(v.ptr());
    if (!r) {
        if (conversion_refused()) return std::nullopt;
        throw nb::python_error();
    }
    double d = PyFloat_AS_DOUBLE(r);
    Py_DECREF(r);
    return d;
}

// A refused conversion gives a null object, not None, so callers must test is_valid() before use.
// Fractions are cut toward zero: 2.9 gives 2. Infinity and NaN are refused, as Python raises for
// both.
nb::object int_conv(nb::handle v) {
    PyObject* r = PyNumber_Long(v.ptr());
    if (!r) {
        if (conversion_refused()) return nb::object();
        throw nb::python_error();
    }
    return nb::steal(r);
}

// Replaces NaN and infinity by the fallback too, not only values that do not convert. The fallback
// is returned without a check.
nb::object rw_float(nb::handle value, nb::handle fallback) {
    std::optional<double> f = float_conv(value);
    if (f && std::isfinite(*f)) return nb::float_(*f);
    return nb::borrow(fallback);
}

// Without the bool test, True would be read as 1, for example as an arity or a depth.
nb::object rw_int(nb::handle value, nb::handle fallback) {
    if (PyBool_Check(value.ptr())) return nb::borrow(fallback);
    nb::object v = int_conv(value);
    return v.is_valid() ? v : nb::borrow(fallback);
}

// Unreadable or non-finite rates become 0, then the range is enforced: 5000 gives 1000 and -3
// gives -1. The lower end matters to cum_weights, where 1 plus the rate must not fall below 0.
double safe_yield_rate(nb::handle value) {
    double r = nb::cast<double>(rw_float(value, nb::float_(0.0)));
    if (r > 1000.0) return 1000.0;
    if (r < -1.0) return -1.0;
    return r;
}

bool is_finite_number(nb::handle value) {
    // NaN is not equal to itself, so it is answered here. Unlike rw_float, a value that cannot be
    // converted raises its Python error instead of giving false.
    if (!bp::compare(value, value, Py_EQ)) return false;
    nb::object f = nb::steal(PyNumber_Float(value.ptr()));
    if (!f.is_valid()) throw nb::python_error();
    return std::isfinite(PyFloat_AS_DOUBLE(f.ptr()));
}

void init_values(nb::module_& m) {
    using nb::arg;
    m.def("_random_weighted_float", &rw_float, arg("value").none(), arg("default").none());
    m.def("_random_weighted_int", &rw_int, arg("value").none(), arg("default").none());
    m.def(
        "_random_weighted_positive_int",
        [](nb::handle value, nb::handle fallback) -> nb::object {
            // Follows the same rule as positive_int in era.cpp, which is local to that file; a
            // change to one needs the same change in the other.
            nb::object v = rw_int(value, fallback);
            if (bp::compare(v, nb::int_(0), Py_LE)) return nb::borrow(fallback);
            return v;
        },
        arg("value").none(), arg("default").none());
    m.def("_random_weighted_safe_yield_rate", &safe_yield_rate, arg("value").none());
    m.def("_random_weighted_is_finite_number", &is_finite_number, arg("value").none());
    m.def("_random_weighted_numeric_bounds", &numeric_bounds, arg("param").none());
    m.def("_random_weighted_numeric_range_label", &range_label, arg("has_min").none(),
          arg("min_value").none(), arg("has_max").none(), arg("max_value").none());
    m.def("_random_weighted_numeric_bounds_reason", &bounds_reason, arg("param").none(),
          arg("value").none());
    m.def(
        "_random_weighted_config_value_reason",
        [](nb::handle param_name, nb::handle value, nb::handle integer) {
            return config_value_reason(param_name, value, bp::truthy(integer));
        },
        arg("param_name").none(), arg("value").none(), arg("integer").none());
    m.def("_random_weighted_window_budget_reason", &window_budget_reason, arg("param_name").none(),
          arg("value").none(), arg("window_limit").none());
    m.def(
        "_random_weighted_plain_config_value",
        [](nb::handle value, nb::handle depth) {
            // A caller may start at a depth above 0, which leaves that much less nesting before
            // the limit.
            return plain_value(value, bp::int64_of(nb::int_(depth), "depth"));
        },
        arg("value").none(), arg("depth").none() = 0);
    // rotation_schema looks this function up under its registered name and passes the arguments by
    // position, so both the name and the order of the arguments must stay.
    m.def("_random_weighted_config_child", &config_child, arg("function_name").none(),
          arg("param").none(), arg("window_limit").none() = nb::none());
}

}  // namespace brindlecap::search::rw
