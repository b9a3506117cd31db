// Canonical identity of signal and strategy pools.
//
// Pool entries arrive as typed era-configuration records, agent-view records,
// plain dictionaries from platform payloads and wrappers keeping their fields
// in a `_data` dictionary. Every read goes through one field accessor and
// fixed key orders, so that every caller derives the same id from the same
// entry.

#include <array>

#include "brindlecap/py/toolkit.hpp"
#include "brindlecap/py/values.hpp"

namespace bp = brindlecap::py;
namespace nb = nanobind;

namespace {

// Record and exception classes, made at import. They are only ever used from
// this module's functions, which run with the GIL held, and the module is
// never unloaded.
bp::Held g_identity_cls;
// All three holders are filled by the module initializer before the first function is registered,
// so a lookup called from Python finds its classes ready.
bp::Held g_failure_cls;
bp::Held g_error_cls;

using Keys = std::initializer_list<const char*>;

// Order decides the id: the first non-blank string wins, so names come before ids. An entry
// {"name": "  ", "pool_id": "p7"} resolves to "p7", because a blank name is passed over.
// Reordering the keys changes the canonical id of entries that fill more than one field.
constexpr Keys kStrategySelectedKeys = {"strategy_pool_name", "name", "strategy_pool_id",
                                        "pool_id"};
// The strategy fields stand last, so that an entry read as a signal pool but naming only a
// strategy pool still gets an id, while a signal name always takes precedence.
constexpr Keys kSignalSelectedKeys = {"signal_pool_name",   "name",
                                      "signal_pool_id",     "pool_id",
                                      "strategy_pool_name", "strategy_pool_id"};
// Read for strategy pools only, to name the signal pool they are linked to.
constexpr Keys kLinkedSignalKeys = {"signal_pool_name", "signal_pool_id"};
// Other fields a selected id may match when it differs from the canonical id. An entry
// {"signal_pool_name": "A", "pool_id": "p1"} has the canonical id "A" but is also found by "p1".
constexpr Keys kFallbackMatchKeys = {"name", "signal_pool_id", "strategy_pool_id", "pool_id"};

// Makes a new list, so a caller changing it leaves the identity's tuple alone.
nb::object as_list(nb::handle o) {
    PyObject* l = PySequence_List(o.ptr());
    if (!l) throw nb::python_error();
    return nb::steal(l);
}

using brindlecap::py::truthy;

// PyObject_RichCompareBool would take an object as equal to itself, so a NaN would match itself
// here. The rich comparison may return an object other than a bool, hence the separate truth test
// on its result.
bool equals(nb::handle a, nb::handle b) {
    // `a == b` as the interpreter evaluates it (no identity shortcut).
    PyObject* r = PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ);
    if (!r) throw nb::python_error();
    nb::object res = nb::steal(r);
    return truthy(res);
}

bool is_kind(nb::handle kind, const char* name) { return equals(kind, nb::str(name)); }

// mapping.get(name, default) for a dict or a dict subtype.
nb::object dict_get(nb::handle mapping, nb::handle name, nb::handle default_value) {
    // An exact dict is read directly. A subtype goes through its own get method, since it may
    // override it. In a plain dict a key that is present with the value None yields None, not the
    // default.
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject* v = PyDict_GetItemWithError(mapping.ptr(), name.ptr());
        // A null result means either a missing key or a failed lookup, such as an unhashable name;
        // only the pending error tells them apart.
        if (!v && PyErr_Occurred()) throw nb::python_error();
        return nb::borrow(v ? v : default_value.ptr());
    }
    return mapping.attr("get")(name, default_value);
}

// Field access: mapping key, then named attribute, then the `_data` mapping.
nb::object get(nb::handle obj, nb::handle name, nb::handle default_value) {
    // A dict is read by key alone: a missing key gives the default and never falls through to
    // attributes or _data.
    if (PyDict_Check(obj.ptr())) return dict_get(obj, name, default_value);

    PyObject* attr = PyObject_GetAttr(obj.ptr(), name.ptr());
    if (attr) return nb::steal(attr);
    // An attribute whose read fails in any ordinary way counts as absent;
    // interruption and exit requests pass.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
    // The error must be cleared before the next interpreter call, which would otherwise run with
    // an exception pending.
    PyErr_Clear();

    PyObject* data = PyObject_GetAttrString(obj.ptr(), "_data");
    if (!data) {
        // Stricter than the named attribute above: only a missing _data counts as absent, and any
        // other failure while reading it reaches the caller.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
        PyErr_Clear();
        return nb::borrow(default_value);
    }
    nb::object data_obj = nb::steal(data);
    if (PyDict_Check(data_obj.ptr())) return dict_get(data_obj, name, default_value);
    return nb::borrow(default_value);
}

nb::object get(nb::handle obj, const char* name, nb::handle default_value) {
    return get(obj, nb::str(name), default_value);
}
nb::object get(nb::handle obj, const char* name) { return get(obj, nb::str(name), nb::none()); }

// The first non-blank string under `names`, stripped; None when there is none.
nb::object first_string(nb::handle obj, Keys names) {
    for (const char* name : names) {
        nb::object value = get(obj, name);
        // Values of other types are skipped, not converted: a number under the first key lets the
        // next key decide.
        if (!PyUnicode_Check(value.ptr())) continue;
        nb::object stripped = value.attr("strip")();
        if (PyUnicode_GetLength(stripped.ptr()) > 0) return stripped;
    }
    return nb::none();
}

// Same rule as first_string, for names given as a Python iterable. A bare string would be iterated
// character by character, so a single name has to be wrapped in a tuple or list.
nb::object first_string_py(nb::handle obj, nb::handle names) {
    for (nb::handle name : names) {
        nb::object value = get(obj, name, nb::none());
        if (!PyUnicode_Check(value.ptr())) continue;
        nb::object stripped = value.attr("strip")();
        if (PyUnicode_GetLength(stripped.ptr()) > 0) return stripped;
    }
    return nb::none();
}

// Any kind other than "strategy" reads the signal field; the kind is not validated here, which
// resolve_reservoirtag does before calling.
nb::tuple member_ids(nb::handle pool, nb::handle kind) {
    const char* key = is_kind(kind, "strategy") ? "found_strategy_ids" : "found_signal_ids";
    nb::object value = get(pool, key, nb::tuple());
    if (value.is_none()) return nb::tuple();
    // A string is one id. Without this case the tuple conversion below would split "s12" into "s",
    // "1" and "2".
    if (PyUnicode_Check(value.ptr())) return nb::make_tuple(value);
    // A list or tuple gives its elements in order; anything else whatever it
    // yields when iterated (a TypeError for a value that cannot be).
    PyObject* t = PySequence_Tuple(value.ptr());
    if (!t) throw nb::python_error();
    return nb::steal<nb::tuple>(t);
}

// A given kind is passed on unchanged. Only None makes the entry decide for itself, by whether its
// strategy_pool_name is truthy, which lets a search across both groups treat each pool by its own
// kind.
nb::object lookup_identity_kind(nb::handle pool, nb::handle kind) {
    if (!kind.is_none()) return nb::borrow(kind);
    return nb::str(truthy(get(pool, "strategy_pool_name")) ? "strategy" : "signal");
}

// None equals neither name, so it is refused with the same ValueError as an unknown kind.
void check_kind(nb::handle kind) {
    if (!is_kind(kind, "signal") && !is_kind(kind, "strategy"))
        bp::raise(bp::ValueError(), "pool kind must be 'signal' or 'strategy'");
}

nb::object resolve_reservoirtag(nb::handle pool, nb::handle kind) {
    check_kind(kind);
    nb::handle cls = g_identity_cls.get();
    // No pool gives an empty identity instead of an error, but the kind has already been checked.
    // selected_pool_has_found_signal_ids relies on this to answer false when no pool was found.
    if (pool.is_none()) return cls(nb::none(), nb::tuple(), nb::tuple(), nb::none(), nb::none());

    nb::object selected;
    nb::object linked = nb::none();
    if (is_kind(kind, "strategy")) {
        selected = first_string(pool, kStrategySelectedKeys);
        linked = first_string(pool, kLinkedSignalKeys);
    } else {
        selected = first_string(pool, kSignalSelectedKeys);
    }
    // Holds one name or none: first_string returns either None or a non-empty string.
    nb::tuple lookup_names =
        (PyUnicode_Check(selected.ptr()) && PyUnicode_GetLength(selected.ptr()) > 0)
            ? nb::make_tuple(selected)
            : nb::tuple();
    // The arguments are positional and must stay in the field order of the ResolvedPoolIdentity
    // dataclass made below.
    return cls(selected, lookup_names, member_ids(pool, kind), linked, pool);
}

// Compares the selected id, unstripped, with the canonical id and then with the raw fallback
// fields. An entry {"name": " alpha "} matches "alpha" through the stripped canonical id and "
// alpha " through the raw name.
bool selected_pool_id_matches(nb::handle pool, nb::handle selected_pool_id, nb::handle kind) {
    nb::object canonical =
        first_string(pool, is_kind(kind, "strategy") ? kStrategySelectedKeys : kSignalSelectedKeys);
    // An entry without any id has the canonical id None, which equals a selected id of None.
    // resolve_pool_config refuses falsy ids before it searches, so this case arises only on direct
    // calls.
    if (equals(selected_pool_id, canonical)) return true;
    for (const char* key : kFallbackMatchKeys) {
        nb::object value = get(pool, key);
        if (PyUnicode_Check(value.ptr()) && PyUnicode_GetLength(value.ptr()) > 0 &&
            equals(value, selected_pool_id))
            return true;
    }
    return false;
}

// The pool collections under `names`, chained lazily: each collection is read
// only when iteration reaches it.
nb::object iter_pools(nb::handle epochspec, nb::handle names) {
    // The returned iterator outlives this call, so the callback owns a reference to the
    // configuration instead of holding a bare handle.
    nb::object spec = nb::borrow(epochspec);
    nb::object read = nb::cpp_function([spec](nb::handle name) -> nb::object {
        nb::object value = get(spec, name, nb::tuple());
        // A missing, None or empty collection becomes an empty tuple, since chaining over None
        // would raise.
        if (!truthy(value)) return nb::tuple();
        return value;
    });
    nb::handle builtins_map = bp::cached("builtins.map");
    return bp::cached("itertools.chain.from_iterable")(builtins_map(read, names));
}

long long count_pools(nb::handle epochspec, nb::handle names) {
    long long total = 0;
    for (nb::handle name : names) {
        // A collection without a length, such as a generator, is left out of the total: three
        // signal pools in a list plus a generator of strategy pools count as 3. This runs while a
        // failure is being reported, where a TypeError would replace that failure.
        try {
            nb::object value = get(epochspec, name, nb::tuple());
            if (!truthy(value)) continue;
            Py_ssize_t n = PyObject_Length(value.ptr());
            if (n < 0) throw nb::python_error();
            total += n;
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_TypeError)) throw;
        }
    }
    return total;
}

nb::object resolution_failure(nb::handle reason, nb::handle epochspec, nb::handle selected_pool_id,
                              nb::handle kind, nb::handle pool_groups) {
    nb::object era_number = get(epochspec, "era_number");
    // The name field stands in only when epoch is absent; an epoch present as None stays None.
    nb::object era_name = get(epochspec, "epoch", get(epochspec, "name"));
    long long available = count_pools(epochspec, pool_groups);
    return g_failure_cls.get()(reason, selected_pool_id, kind, nb::arg("era_number") = era_number,
                               nb::arg("era_name") = era_name,
                               nb::arg("available_pool_count") = available);
}

[[noreturn]] void raise_resolution_error(nb::handle message, nb::handle failure) {
    bp::raise_instance(g_error_cls.get()(message, failure));
}

// Checks the kind first, then the id, then searches. An unknown kind therefore raises a plain
// KeyError even when the id is missing too, while the two later failures carry a failure record.
nb::object resolve_pool_config(nb::handle epochspec, nb::handle selected_pool_id, nb::handle kind) {
    nb::tuple pool_groups;
    if (kind.is_none()) {
        pool_groups = nb::make_tuple("signal_pools", "strategy_pools");
    } else if (PyUnicode_Check(kind.ptr()) && is_kind(kind, "signal")) {
        pool_groups = nb::make_tuple("signal_pools");
    } else if (PyUnicode_Check(kind.ptr()) && is_kind(kind, "strategy")) {
        pool_groups = nb::make_tuple("strategy_pools");
    } else {
        bp::raise_instance(bp::make_exception(bp::KeyError(), kind));
    }

    if (!truthy(selected_pool_id)) {
        nb::object failure = resolution_failure(nb::str("missing_selected_pool_id"), epochspec,
                                                selected_pool_id, kind, pool_groups);
        raise_resolution_error(nb::str("selected pool id is required"), failure);
    }

    // The first match wins. With no kind given, signal pools are searched before strategy pools,
    // so a signal pool hides a strategy pool with the same id, and the strategy collection is not
    // read at all after such a match.
    nb::object pools = iter_pools(epochspec, pool_groups);
    for (nb::handle pool : pools) {
        nb::object identity_kind = lookup_identity_kind(pool, kind);
        if (selected_pool_id_matches(pool, selected_pool_id, identity_kind))
            return nb::borrow(pool);
    }

    nb::object failure =
        resolution_failure(nb::str("not_found"), epochspec, selected_pool_id, kind, pool_groups);
    raise_resolution_error(bp::Message()
                               .lit("pool config ")
                               .repr(selected_pool_id)
                               .lit(" not found in signal_pools or strategy_pools")
                               .build(),
                           failure);
}

// Without an id the first signal pool is the answer. With an id that matches nothing the answer is
// None; it does not fall back to the first pool.
nb::object selected_signal_pool_from_epochspec(nb::handle epochspec, nb::handle selected_pool_id) {
    if (truthy(selected_pool_id)) {
        try {
            return resolve_pool_config(epochspec, selected_pool_id, nb::str("signal"));
        } catch (nb::python_error& e) {
            // PoolIdentityResolutionError derives from KeyError, so this turns both a failed
            // search and its failure record into None.
            if (!e.matches(PyExc_KeyError)) throw;
            return nb::none();
        }
    }
    nb::object pools = iter_pools(epochspec, nb::make_tuple("signal_pools"));
    for (nb::handle pool : pools) return nb::borrow(pool);
    return nb::none();
}

bool selected_pool_has_found_signal_ids(nb::handle epochspec, nb::handle selected_pool_id) {
    nb::object pool = selected_signal_pool_from_epochspec(epochspec, selected_pool_id);
    nb::object identity = resolve_reservoirtag(pool, nb::str("signal"));
    return PyObject_Length(identity.attr("member_ids").ptr()) > 0;
}

// PoolIdentityResolutionError.__init__(self, message, failure)
void error_init(nb::handle self, nb::handle message, nb::handle failure) {
    // A failure object without a reason attribute raises here, before KeyError is initialized.
    nb::setattr(self, "failure", failure);
    nb::setattr(self, "reason", failure.attr("reason"));
    nb::handle key_error(PyExc_KeyError);
    // Only the message goes to KeyError, which leaves args with that single element. Passing the
    // failure too would make str() of the error show a tuple.
    key_error.attr("__init__")(self, message);
}

}  // namespace

BRINDLECAP_MODULE(_reservoirtag, m) {
    m.doc() =
        "Canonical identity of signal and strategy pools and their lookup in an era configuration.";

    nb::object typing = bp::import("typing");
    nb::object any_t = typing.attr("Any");
    nb::object opt_str = typing.attr("Optional")[nb::handle((PyObject*)&PyUnicode_Type)];
    nb::object str_tuple = nb::handle((PyObject*)&PyTuple_Type)[nb::make_tuple(
        nb::handle((PyObject*)&PyUnicode_Type), nb::ellipsis())];
    nb::object any_tuple =
        nb::handle((PyObject*)&PyTuple_Type)[nb::make_tuple(any_t, nb::ellipsis())];
    nb::handle str_t((PyObject*)&PyUnicode_Type);
    nb::handle int_t((PyObject*)&PyLong_Type);

    bp::DataclassOptions frozen;
    frozen.frozen = true;

    // C++ builds this class by position, so the field order is part of the contract with
    // resolve_reservoirtag.
    nb::object identity = bp::make_dataclass(
        m, "ResolvedPoolIdentity",
        {bp::field("selected_pool_id", opt_str), bp::field("lookup_names", str_tuple),
         bp::field("member_ids", any_tuple),
         bp::field("linked_signal_pool_id", opt_str, nb::none()),
         bp::field("pool", any_t, nb::none())},
        frozen);
    identity.attr("__doc__") = "Canonical identity of one signal or strategy pool entry.";
    m.attr("ResolvedPoolIdentity") = identity;
    g_identity_cls.set(identity);

    nb::object failure =
        bp::make_dataclass(m, "PoolIdentityResolutionFailure",
                           {bp::field("reason", str_t), bp::field("selected_pool_id", opt_str),
                            bp::field("kind", opt_str), bp::field("era_number", any_t, nb::none()),
                            bp::field("era_name", any_t, nb::none()),
                            bp::field("available_pool_count", int_t, nb::int_(0))},
                           frozen);
    failure.attr("__doc__") = "Why a pool lookup in an era configuration failed.";
    m.attr("PoolIdentityResolutionFailure") = failure;
    g_failure_cls.set(failure);

    // The KeyError base is what lets callers catching KeyError handle failed lookups as well.
    nb::object error =
        bp::make_exception_class(m, "PoolIdentityResolutionError", nb::handle(PyExc_KeyError),
                                 "KeyError carrying failure metadata for observer adapters.");
    nb::setattr(error, "__init__",
                bp::method_in(error, "__init__", &error_init, nb::arg("message").none(),
                              nb::arg("failure").none()));
    m.attr("PoolIdentityResolutionError") = error;
    g_error_cls.set(error);

    // Marking arguments with none() lets None through the binding layer, so the functions apply
    // their own rules for it: an empty identity for a pool, a ValueError for a kind.
    m.def("resolve_reservoirtag", &resolve_reservoirtag, nb::arg("pool").none(),
          nb::arg("kind").none() = "signal");
    m.def(
        "reservoirtag_dict",
        [](nb::handle pool, nb::handle kind) {
            nb::object identity = resolve_reservoirtag(pool, kind);
            nb::dict d;
            d["selected_pool_id"] = identity.attr("selected_pool_id");
            d["member_ids"] = as_list(identity.attr("member_ids"));
            d["linked_signal_pool_id"] = identity.attr("linked_signal_pool_id");
            return d;
        },
        nb::arg("pool").none(), nb::arg("kind").none() = "signal");
    m.def(
        "reservoirtag_name",
        [](nb::handle pool, nb::handle kind) -> nb::object {
            return resolve_reservoirtag(pool, kind).attr("selected_pool_id");
        },
        nb::arg("pool").none(), nb::arg("kind").none() = "signal");
    m.def(
        "reservoirtag_lookup_names",
        [](nb::handle pool, nb::handle kind) -> nb::object {
            return as_list(resolve_reservoirtag(pool, kind).attr("lookup_names"));
        },
        nb::arg("pool").none(), nb::arg("kind").none() = "signal");
    // An epochspec of None has no pool collections, so a search in it ends as not_found with an
    // available count of 0.
    m.def("resolve_pool_config", &resolve_pool_config, nb::arg("epochspec").none(),
          nb::arg("selected_pool_id").none(), nb::arg("kind").none() = nb::none());
    m.def("selected_signal_pool_from_epochspec", &selected_signal_pool_from_epochspec,
          nb::arg("epochspec").none(), nb::arg("selected_pool_id").none() = nb::none());
    m.def("selected_pool_has_found_signal_ids", &selected_pool_has_found_signal_ids,
          nb::arg("epochspec").none(), nb::arg("selected_pool_id").none() = nb::none());

    // The steps of the public operations.
    m.def(
        "_get",
        [](nb::handle obj, nb::handle name, nb::handle default_value) {
            return get(obj, name, default_value);
        },
        nb::arg("obj").none(), nb::arg("name").none(), nb::arg("default").none() = nb::none());
    m.def("_first_string", &first_string_py, nb::arg("obj").none(), nb::arg("names").none());
    m.def("_member_ids", &member_ids, nb::arg("pool").none(), nb::arg("kind").none());
    m.def("_lookup_identity_kind", &lookup_identity_kind, nb::arg("pool").none(),
          nb::arg("kind").none());
    m.def("_selected_pool_id_matches", &selected_pool_id_matches, nb::arg("pool").none(),
          nb::arg("selected_pool_id").none(), nb::arg("kind").none());
    m.def("_iter_pools", &iter_pools, nb::arg("epochspec").none(), nb::arg("names").none());
    m.def("_count_pools", &count_pools, nb::arg("epochspec").none(), nb::arg("names").none());
    m.def("_resolution_failure", &resolution_failure, nb::arg("reason").none(),
          nb::arg("epochspec").none(), nb::arg("selected_pool_id").none(), nb::arg("kind").none(),
          nb::arg("pool_groups").none());
}
