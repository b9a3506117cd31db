// One layer for every call of a filtration operator: parameter checks, the
// calling convention, field preparation for leaves, result validation; plus
// operator loading and the default calls of the acceptance checks.
#include <cmath>

#include "common.hpp"

namespace brindlecap::sievetrial {

// The tests run in order and the first match decides. With with_dates set, 20240105 in
// "entry_date" gives "date"; without it, the same number gives "numeric". A string in "entry_date"
// is "categorical" either way, because only numbers reach the suffix test.
nb::str classify_field_value(nb::handle value, nb::handle field_name, bool with_dates) {
    PyObject* v = value.ptr();
    // Booleans first: the interpreter counts them as integers.
    if (PyBool_Check(v)) return nb::str("boolean");
    if (PyLong_Check(v) || PyFloat_Check(v)) {
        // Metadata keys need not be strings, and only a string has endswith, so any other key
        // skips the date test.
        if (with_dates && PyUnicode_Check(field_name.ptr())) {
            nb::str name = nb::borrow<nb::str>(field_name);
            if (bp::truthy(name.attr("endswith")(nb::make_tuple("_date", "_timestamp"))))
                return nb::str("date");
        }
        return nb::str("numeric");
    }
    // The elements are not looked at: any list, even an empty one, gets this type.
    if (PyList_Check(v)) return nb::str("list_str");
    if (PyUnicode_Check(v)) return nb::str("categorical");
    // Whatever matched none of the tests above, None included, counts as numeric.
    return nb::str("numeric");
}

// Iterating a metadata mapping yields its keys, and the set merges names that several signals
// share. An empty pool gives an empty set.
nb::object pool_field_names(nb::handle pool) {
    nb::object names = nb::steal(PySet_New(nullptr));
    for (nb::handle signal : pool.attr("values")()) {
        nb::object metadata = signal.attr("metadata");
        for (nb::handle key : metadata)
            if (PySet_Add(names.ptr(), key.ptr()) < 0) throw nb::python_error();
    }
    return names;
}

// Stops at the first hit, so the pool's iteration order matters. `out` is written only when true
// is returned.
bool first_field_value(nb::handle pool, nb::handle field, nb::object& out) {
    for (nb::handle signal : pool.attr("values")()) {
        nb::object metadata = signal.attr("metadata");
        // Presence of the key counts, not its value: a signal that stores None under the field
        // ends the search with None.
        if (bp::contains(metadata, field)) {
            out = metadata[field];
            return true;
        }
    }
    return false;
}

void raise_error(const char* cls, const bp::Message& message) { bp::raise(mod_attr(cls), message); }

// Later signals are not compared with the first: if it holds 3 and the next holds "x", the field
// is still "numeric".
nb::str pool_field_type(nb::handle pool, nb::handle field, bool with_dates) {
    // The first signal that holds the field decides its type; the union of
    // all field names is only needed for the message when none holds it.
    nb::object first;
    if (!first_field_value(pool, field, first)) {
        nb::object all_fields = pool_field_names(pool);
        raise_error("FilterValidationError", bp::Message()
                                                 .lit("Unknown field '")
                                                 .str(field)
                                                 .lit("'. Valid fields: ")
                                                 .str(sorted_list_display(all_fields)));
    }
    return classify_field_value(first, field, with_dates);
}

void check_operator_for_field(nb::handle op, nb::handle field, nb::handle type) {
    // A type with no entry in the table falls back to an empty list, so every operator is refused
    // for it.
    nb::object allowed = mod_attr("FIELD_TYPE_OPERATORS").attr("get")(type, nb::list());
    if (!bp::contains(allowed, op))
        raise_error("FilterValidationError", bp::Message()
                                                 .lit("Operator '")
                                                 .str(op)
                                                 .lit("' not valid for field '")
                                                 .str(field)
                                                 .lit("' (type ")
                                                 .str(type)
                                                 .lit(")"));
}

namespace {

// The float check comes first because PyFloat_AsDouble would try to convert other objects and
// could set an error. Integers therefore count as not NaN.
bool is_float_nan(nb::handle v) {
    return PyFloat_Check(v.ptr()) && std::isnan(PyFloat_AsDouble(v.ptr()));
}

// Turns a pool and a leaf's params into the PreparedField that the operator receives. For four
// signals holding 1.2, NaN, nothing and 0.3 in a numeric field, values keeps two (id, value) pairs
// in pool order, nan_count is 2 and pool_keys still has all four ids.
nb::object preprocess_field(nb::handle pool, nb::handle params, nb::handle operator_name) {
    // Has to precede the type lookup: with no signals, that would report an unknown field instead
    // of an empty pool.
    if (pool.is_none() || !bp::truthy(pool))
        raise_error("EmptyPoolError", bp::Message().lit("No useful signals in pool"));
    nb::object field_name = params[nb::str("field")];

    nb::str field_type = pool_field_type(pool, field_name, true);

    // Only operators listed in one of these two tables are checked against the field type. An
    // empty or None name skips the check altogether.
    if (bp::truthy(operator_name) && (bp::contains(mod_attr("_COMPARISON_OPS"), operator_name) ||
                                      bp::contains(mod_attr("_RANK_OPS"), operator_name))) {
        check_operator_for_field(operator_name, field_name, field_type);
    }

    nb::object pool_keys = key_set(pool);
    std::string type(nb::str(field_type).c_str());
    bool numeric = type == "numeric" || type == "date";
    nb::list values;
    // Counts both signals without the field and, for numeric and date fields, those holding NaN.
    long long nan_count = 0;
    for (nb::handle item : pool.attr("items")()) {
        nb::tuple kv = pair_of(item);
        nb::object metadata = kv[1].attr("metadata");
        // A signal that lacks the field has no value to filter on, whatever
        // the field's type: a stand-in such as False or "" would let it pass
        // an eq/neq/in_ test as if it held that value.
        if (!bp::contains(metadata, field_name)) {
            ++nan_count;
            continue;
        }
        nb::object value = metadata[field_name];
        // For the other types a NaN is kept as an ordinary value, since the type comes from the
        // first holder alone.
        if (numeric && is_float_nan(value)) {
            ++nan_count;
            continue;
        }
        values.append(nb::make_tuple(kv[0], value));
    }
    return mod_attr("PreparedField")(nb::arg("values") = values, nb::arg("field_name") = field_name,
                                     nb::arg("field_type") = field_type,
                                     nb::arg("pool_keys") = pool_keys,
                                     nb::arg("nan_count") = nan_count);
}

// A set is passed through as the same object; any other iterable is copied into a new set, which
// drops duplicates. A result that cannot be iterated, such as None, raises the interpreter's own
// TypeError. An empty result is valid.
nb::object postprocess_result(nb::handle result, nb::handle pool_keys) {
    nb::object ids;
    if (PySet_Check(result.ptr())) {
        ids = nb::borrow(result);
    } else {
        PyObject* s = PySet_New(result.ptr());
        if (!s) throw nb::python_error();
        ids = nb::steal(s);
    }
    // Runs before the membership test so that the ids sorted for that test's message are all
    // strings; mixed types may have no order.
    for (nb::handle element : ids) {
        if (!PyUnicode_Check(element.ptr()))
            raise_error("FiltrationSubsetError",
                        bp::Message()
                            .lit("Operator returned non-str element of type ")
                            .str(bp::type_name_of(element))
                            .lit("; all elements must be str"));
    }
    nb::object invalid = ids.attr("difference")(pool_keys);
    if (bp::truthy(invalid))
        raise_error("FiltrationSubsetError", bp::Message()
                                                 .lit("Operator returned IDs not in pool: ")
                                                 .str(sorted_list_display(invalid)));
    return ids;
}

// The parameter range checks shared by dispatch and by the leaf checks of
// the tree walk.
void check_params(nb::handle params) {
    // Each check applies only when its keys are present, so one call serves operators with quite
    // different params.
    nb::str pct_key("pct"), n_key("n"), low_key("low"), high_key("high");
    if (bp::contains(params, pct_key)) {
        nb::object pct = params[pct_key];
        // The lower bound is excluded and the upper one included: 0.0 is refused, 1.0 passes and
        // selects from the whole range.
        if (bp::compare(pct, nb::float_(0.0), Py_LE) || bp::compare(pct, nb::float_(1.0), Py_GT))
            raise_error("FilterValidationError",
                        bp::Message().lit("pct must be in (0.0, 1.0], got ").str(pct));
    }
    if (bp::contains(params, n_key)) {
        nb::object n = params[n_key];
        if (bp::compare(n, nb::int_(1), Py_LT))
            raise_error("FilterValidationError",
                        bp::Message().lit("Count must be >= 1, got ").str(n));
    }
    // Equal bounds pass, so low = high = 2 is accepted. A single bound without its partner is not
    // checked here.
    if (bp::contains(params, low_key) && bp::contains(params, high_key)) {
        nb::object low = params[low_key], high = params[high_key];
        if (bp::compare(low, high, Py_GT))
            raise_error("FilterValidationError", bp::Message()
                                                     .lit("between requires low <= high, got ")
                                                     .str(low)
                                                     .lit(" > ")
                                                     .str(high));
    }
}

// Picks one of three call shapes: (pool_keys, params, children_results) with children, (prepared,
// params) for a leaf with a field, and (pool_keys, params) otherwise. The helpers are fetched as
// module attributes, so a replacement set on the module takes effect here.
nb::object prepare_and_dispatch(nb::handle impl, nb::handle pool, nb::handle params,
                                nb::handle children, nb::handle children_results,
                                nb::handle operator_name) {
    // The same set object goes to the operator and later to the result check, so operators must
    // treat it as read-only.
    nb::object pool_keys = key_set(pool);
    check_params(params);
    nb::object result;
    // Children take precedence: if they are given, a "field" in params triggers no field
    // preparation.
    if (bp::truthy(children)) {
        result = nb::borrow(impl)(pool_keys, params, children_results);
    } else if (bp::contains(params, nb::str("field"))) {
        nb::object prepared = mod_attr("_preprocess_field")(pool, params, operator_name);
        result = nb::borrow(impl)(prepared, params);
    } else {
        result = nb::borrow(impl)(pool_keys, params);
    }
    return mod_attr("_postprocess_result")(result, pool_keys);
}

nb::object dispatch_op(nb::handle op_name, nb::handle op_impl, nb::handle pool, nb::handle params,
                       nb::handle children_results) {
    nb::object dispatch = mod_attr("_prepare_and_dispatch");
    // Without children results both lists are empty, which sends the call down the leaf or plain
    // route.
    if (children_results.is_none())
        return dispatch(op_impl, pool, params, nb::list(), nb::list(),
                        nb::arg("operator_name") = op_name);
    // Placeholders, one per result: the next layer only tests whether the list is empty, so two
    // results become [True, True].
    nb::list children;
    for (size_t i = 0, n = nb::len(children_results); i < n; ++i) children.append(true);
    return dispatch(op_impl, pool, params, children, children_results,
                    nb::arg("operator_name") = op_name);
}

// The operator a store entry names. The cache key holds where the operator
// comes from as well as its name, so two stores that give one name to two
// different operators each get their own.
nb::object load_operator(nb::handle store, nb::handle name) {
    nb::object entry = store.attr("get_entry")(name);
    nb::object factory = nb::getattr(entry, "factory", nb::none());
    // A factory on the entry is returned as it is, without being called or cached, and the module
    // path is never read.
    if (!factory.is_none()) return factory;
    nb::object module_path = entry.attr("module_path");
    nb::object class_name = entry.attr("class_name");
    nb::object cache = mod_attr("_operator_cache");
    nb::object key = nb::make_tuple(name, module_path, class_name);
    // The lookup returns a borrowed reference, and null both for a miss and for an error such as
    // an unhashable key. Hence the new reference taken on a hit and the error test after it.
    PyObject* hit =
        PyDict_Check(cache.ptr()) ? PyDict_GetItemWithError(cache.ptr(), key.ptr()) : nullptr;
    if (hit) return nb::borrow(hit);
    if (PyErr_Occurred()) throw nb::python_error();
    nb::object module = mod_attr("importlib").attr("import_module")(module_path);
    nb::object op = nb::getattr(module, class_name);
    // Reached only once the import and the attribute lookup have succeeded, so a failed load
    // leaves no entry and the next call tries again.
    cache[key] = op;
    return op;
}

// Given params are used as they stand; without them, defaults are made up from the category and
// the operator's name. Either way the call ends in _dispatch_op and gets its param checks and
// result validation.
nb::object call_operator(nb::handle op_name, nb::handle op_impl, nb::handle pool,
                         nb::handle category, nb::handle params) {
    nb::object dispatch = mod_attr("_dispatch_op");
    bool combinator = bp::compare(category, nb::str("boolean"), Py_EQ) ||
                      bp::compare(category, nb::str("wrapper"), Py_EQ);
    if (!params.is_none()) {
        if (combinator) {
            nb::list fallback;
            fallback.append(nb::steal(PySet_New(nullptr)));
            // pop takes the key out of the caller's own mapping, so the operator does not see it
            // among its params and a caller reusing the mapping must add it again. If it is
            // absent, one empty set stands in as the only child.
            nb::object children_results = params.attr("pop")("children_results", fallback);
            return dispatch(op_name, op_impl, pool, params, children_results);
        }
        return dispatch(op_name, op_impl, pool, params);
    }
    nb::dict defaults;
    if (combinator) {
        // One made-up child: the first half of the pool, in pool order.
        size_t half = nb::len(pool) / 2, i = 0;
        nb::object first_half = nb::steal(PySet_New(nullptr));
        for (nb::handle key : pool) {
            if (i++ >= half) break;
            if (PySet_Add(first_half.ptr(), key.ptr()) < 0) throw nb::python_error();
        }
        nb::list children_results;
        children_results.append(first_half);
        return dispatch(op_name, op_impl, pool, defaults, children_results);
    }
    // From here on the defaults depend on the name alone. Each names a field that some signal in
    // the pool must hold, or field preparation raises, and the numbers satisfy check_params.
    auto is = [&](const char* s) { return bp::compare(op_name, nb::str(s), Py_EQ); };
    if (is("top_pct") || is("bottom_pct")) {
        defaults["field"] = "is_sharpe";
        defaults["pct"] = 0.5;
    } else if (is("top_n") || is("bottom_n")) {
        defaults["field"] = "is_sharpe";
        defaults["n"] = 5;
    } else if (is("between")) {
        defaults["field"] = "is_sharpe";
        defaults["low"] = -10.0;
        defaults["high"] = 10.0;
    } else if (is("in_")) {
        // This default tests membership in a list of values, so it uses a different field from the
        // numeric operators around it.
        defaults["field"] = "rotation_families_used";
        nb::list values;
        values.append(nb::str("numerical"));
        defaults["values"] = values;
    } else {
        // Every name not matched above gets a single value to compare with.
        defaults["field"] = "is_sharpe";
        defaults["value"] = 0.0;
    }
    return dispatch(op_name, op_impl, pool, defaults);
}

}  // namespace

// The Python names bound here are the ones the functions above look up through mod_attr, so
// renaming one means changing its lookups too. Accepting None lets a None pool reach
// preprocess_field's own check and error.
void init_dispatch(nb::module_& m) {
    m.def("_preprocess_field", &preprocess_field, nb::arg("pool").none(), nb::arg("params").none(),
          nb::arg("operator_name").none(),
          "Validate a leaf filter's field against the pool and extract its clean values.");
    m.def("_postprocess_result", &postprocess_result, nb::arg("result").none(),
          nb::arg("pool_keys").none(),
          "Coerce an operator result to a set and check it holds pool ids only.");
    // The empty default for operator_name is falsy, so a call that omits it skips the operator and
    // field type check.
    m.def("_prepare_and_dispatch", &prepare_and_dispatch, nb::arg("impl").none(),
          nb::arg("pool").none(), nb::arg("params").none(), nb::arg("children").none(),
          nb::arg("children_results").none(), nb::arg("operator_name").none() = nb::str(""),
          "Universal preprocessing -> dispatch -> postprocessing wrapper.");
    m.def("_dispatch_op", &dispatch_op, nb::arg("op_name").none(), nb::arg("op_impl").none(),
          nb::arg("pool").none(), nb::arg("params").none(),
          nb::arg("children_results").none() = nb::none(),
          "Dispatch an operator call through the boilerplate layer.");
    m.def("_load_operator", &load_operator, nb::arg("store").none(), nb::arg("name").none(),
          "Load an operator callable from a FunctionStore entry.");
    m.def("_call_operator", &call_operator, nb::arg("op_name").none(), nb::arg("op_impl").none(),
          nb::arg("pool").none(), nb::arg("category").none(), nb::arg("params").none() = nb::none(),
          "Call an operator with appropriate params for its category.");
}

}  // namespace brindlecap::sievetrial
