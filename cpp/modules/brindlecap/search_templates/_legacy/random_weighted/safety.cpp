// Which vocabulary functions the random-weighted template may build SIGNAL
// graphs from, and why each other one is excluded. Exclusion flags of the
// vocabulary entry survive the registry merge: the registry may add an
// exclusion but never lift one.

#include "common.hpp"

namespace brindlecap::search::rw {

namespace {

// Starts with a space because it follows the quoted function type in the message.
const char* kNotRotationTail =
    " is not a SIGNAL-safe rotation; random_weighted can only synthesize SIGNAL expression "
    "graphs from rotations";
// function_safety sets this key on an entry and runtime_transform_function reads it back, so the
// verdict on the source entry outlasts the registry merge.
const char* kMarker = "_random_weighted_source_runtime_transform";
const char* kNoEntry = "SDK runtime registry has no entry for function";

// getattr(o, name, None), where any error of the Exception family reads as None.
nb::object attr_or_none(nb::handle o, const char* name) {
    try {
        return bp::getattr_or(o, name, nb::none());
    } catch (nb::python_error& e) {
        // KeyboardInterrupt and SystemExit do not derive from Exception, so they pass through
        // instead of reading as a missing attribute.
        if (!e.matches(PyExc_Exception)) throw;
        return nb::none();
    }
}

bool callable(nb::handle v) { return v.is_valid() && PyCallable_Check(v.ptr()); }

nb::object runtime_registry(nb::handle ctx) {
    nb::object backtester = attr_or_none(ctx, "_backtester");
    if (backtester.is_none()) return nb::none();
    return attr_or_none(backtester, "registry");
}

// One sign is enough: a retired name, the marker, a retired module path or the runtime_transform
// subfamily. The name is tested before the type of fn, so it counts even when fn is not a dict.
bool runtime_transform_function(nb::handle name, nb::handle fn) {
    if (bp::truthy(glob("_is_retired_runtime_transform_token_name")(name))) return true;
    if (!is_dict(fn)) return false;
    if (bp::truthy(get(fn, kMarker, nb::bool_(false)))) return true;
    nb::object mp = get(fn, "module_path");
    nb::str module_path = bp::truthy(mp) ? bp::str_of(mp) : nb::str("");
    if (bp::truthy(glob("_is_retired_transform_package_module_path")(module_path))) return true;
    if (bp::truthy(glob("_is_retired_runtime_transform_module_path")(module_path))) return true;
    nb::object sub = get(fn, "function_subfamily");
    // function_subfamily wins; subfamily is read only when the first is missing or empty.
    if (!bp::truthy(sub)) sub = get(fn, "subfamily");
    if (!bp::truthy(sub)) sub = nb::str("");
    return str_is(bp::str_of(sub), "runtime_transform");
}

// (found, entry): asks the registry for `name`; an error counts as not found.
std::pair<bool, nb::object> registry_entry(nb::handle registry, nb::handle name, bool& usable) {
    nb::object has = bp::getattr_or(registry, "has", nb::none());
    nb::object get_entry = bp::getattr_or(registry, "get_entry", nb::none());
    // Reported apart from the result, so a caller can tell an object without has and get_entry
    // from a registry that does not know the name. Both cases return false as the first member.
    usable = callable(has) && callable(get_entry);
    if (!usable) return {false, nb::none()};
    try {
        if (!bp::truthy(has(name))) return {false, nb::none()};
        return {true, get_entry(name)};
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return {false, nb::none()};
    }
}

// Lays registry values over a vocabulary entry. Without a registry, a usable name or a found
// entry, the caller's own object comes back unchanged, not a copy.
nb::object registry_function_metadata(nb::handle fn, nb::handle registry) {
    if (registry.is_none() || !is_dict(fn)) return nb::borrow(fn);
    nb::object name = get(fn, "name");
    if (!nonempty_str(name)) return nb::borrow(fn);
    bool usable = false;
    auto [found, entry] = registry_entry(registry, name, usable);
    if (!found) return nb::borrow(fn);
    // The merge writes into a shallow copy, so registry values do not leak into the vocabulary
    // entry.
    nb::dict merged = nb::steal<nb::dict>(PyDict_Copy(fn.ptr()));
    // Registry attribute on the left, vocabulary key on the right. The names differ for family and
    // subfamily, which the later checks read as function_family and function_subfamily.
    static const std::pair<const char*, const char*> table[] = {
        {"function_type", "function_type"},
        {"family", "function_family"},
        {"subfamily", "function_subfamily"},
        {"param_schema", "param_schema"},
        {"stateful", "stateful"},
        {"arity", "arity"},
        {"engine_only", "engine_only"},
    };
    for (const auto& [attr, key] : table) {
        nb::object v = bp::getattr_or(entry, attr, nb::none());
        // Only None leaves the vocabulary value alone. A registry value of False does overwrite
        // True, which is why function_safety reads the exclusion flags before the merge and sets
        // them again after it.
        if (!v.is_none()) merged[key] = v;
    }
    return merged;
}

// Proves that the entry's class can be reached by really importing its module, so the module's
// top-level code may run here. The class is looked up but not instantiated.
bool lazy_factory_resolves(nb::handle entry) {
    nb::object module_path = bp::getattr_or(entry, "module_path", nb::none());
    nb::object class_name = bp::getattr_or(entry, "class_name", nb::none());
    if (!bp::truthy(module_path) || !bp::truthy(class_name)) return false;
    // Must precede the import, so that a retired module is turned down without being loaded.
    if (bp::truthy(glob("_is_retired_runtime_transform_module_path")(module_path))) return false;
    try {
        nb::object mod = bp::module_attr("importlib", "import_module")(bp::str_of(module_path));
        nb::object cls = mod.attr(bp::str_of(class_name));
        (void)cls;
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
    return true;
}

// Returns None when the registry raises no objection, otherwise the reason as text. A registry
// with a callable get_class, or one without has and get_entry, is not questioned further. An entry
// passes with a factory of its own or with a module and class that resolve.
nb::object registry_safety_reason(nb::handle name, nb::handle registry) {
    if (registry.is_none()) return nb::none();
    if (callable(bp::getattr_or(registry, "get_class", nb::none()))) return nb::none();
    bool usable = false;
    auto [found, entry] = registry_entry(registry, name, usable);
    // Has to come before the test of found, which is also false for an unusable registry and would
    // wrongly report a missing entry.
    if (!usable) return nb::none();
    if (!found) return nb::str(kNoEntry);
    if (!bp::getattr_or(entry, "factory", nb::none()).is_none()) return nb::none();
    if (lazy_factory_resolves(entry)) return nb::none();
    return nb::str("SDK runtime registry entry has no SDK-local factory metadata");
}

// Serves two callers' needs: a type other than rotation gets a message quoting that type, while a
// rotation gets the schema's reason or, if that is empty, a general sentence.
nb::str unsafe_function_reason(nb::handle function_type, nb::handle schema_reason) {
    if (!str_is(function_type, "rotation"))
        return bp::Message()
            .lit("function_type=")
            .repr(function_type)
            .lit(kNotRotationTail)
            .build();
    if (nonempty_str(schema_reason)) return nb::borrow<nb::str>(schema_reason);
    return nb::str("unsupported rotation metadata for SIGNAL-safe random_weighted generation");
}

}  // namespace

// Returns a pair: a list of records for usable rotations and a dict from excluded name to reason.
// Tests run in a fixed order and the first failure gives the reason. Entries that are not dicts or
// have no name appear in neither. If a name occurs twice among the excluded, the later reason
// stays.
nb::tuple function_safety(nb::handle functions, nb::handle log_reasons, nb::handle window_limit,
                          nb::handle node_limit, nb::handle registry) {
    nb::list safe;
    nb::dict unsafe;
    bool log = bp::truthy(log_reasons);
    if (!is_list(functions)) {
        if (log) log_info("random_weighted excluded function vocabulary: functions must be a list");
        return pair(safe, unsafe);
    }
    // Fetched by its Python name, the one init_schema registers, so renaming it there breaks this
    // lookup.
    nb::object schema_of = glob("_random_weighted_rotation_schema");
    for (nb::handle raw : nb::list(functions)) {
        if (!is_dict(raw)) {
            if (log) log_info("random_weighted excluded function entry: expected dict metadata");
            continue;
        }
        nb::object name = get(raw, "name");
        if (!nonempty_str(name)) {
            if (log)
                log_info(
                    "random_weighted excluded function with missing name from SIGNAL generation");
            continue;
        }
        // These four flags are taken from the raw entry before the merge, because the registry's
        // values may replace them.
        bool src_engine_only = bp::truthy(get(raw, "engine_only", nb::bool_(false)));
        bool src_public_alias = bp::truthy(get(raw, "public_alias", nb::bool_(false)));
        bool src_transform = runtime_transform_function(name, raw);
        // Only the object False itself marks a function as not submittable; a value such as 0 does
        // not.
        bool src_non_submittable = get(raw, "submittable", nb::bool_(true)).is(Py_False);
        nb::object fn = registry_function_metadata(raw, registry);
        // Puts the source flags back. If the vocabulary says engine_only is True and the registry
        // says False, the merged entry holds False until this line makes it True again. Flags that
        // were not set in the source are left as the registry gave them.
        if (src_engine_only) fn[nb::str("engine_only")] = true;
        if (src_public_alias) fn[nb::str("public_alias")] = true;
        if (src_transform) fn[nb::str(kMarker)] = true;
        if (src_non_submittable) fn[nb::str("submittable")] = false;

        nb::object function_type = get(fn, "function_type");
        // Reads the merged type, so a registry entry can turn a vocabulary function into a
        // rotation or out of one.
        if (!str_is(function_type, "rotation")) {
            if (log)
                log_info(
                    "random_weighted excluded %s from SIGNAL generation: function_type=%r is "
                    "not rotation",
                    name, function_type);
            unsafe[name] = unsafe_function_reason(function_type, nb::none());
            continue;
        }
        if (get(fn, "submittable", nb::bool_(true)).is(Py_False)) {
            if (log)
                log_info(
                    "random_weighted excluded %s from SIGNAL generation: function is not "
                    "submittable",
                    name);
            unsafe[name] = "function is not submittable";
            continue;
        }
        // The transform test runs a second time, on the merged entry, since the registry may have
        // supplied a runtime_transform subfamily that the source did not show.
        if (bp::truthy(get(fn, "engine_only", nb::bool_(false))) ||
            bp::truthy(get(fn, "public_alias", nb::bool_(false))) ||
            runtime_transform_function(name, fn)) {
            if (log)
                log_info(
                    "random_weighted excluded %s from SIGNAL generation: runtime transform "
                    "or public alias",
                    name);
            unsafe[name] = "runtime transform or public alias";
            continue;
        }
        // Comes after the plain metadata tests because it may import a module; functions already
        // excluded never cause that import.
        nb::object registry_reason = registry_safety_reason(name, registry);
        if (!registry_reason.is_none()) {
            if (log)
                log_info("random_weighted excluded %s from SIGNAL generation: %s", name,
                         registry_reason);
            unsafe[name] = registry_reason;
            continue;
        }
        // The two limits go straight to the schema reader, where None switches the matching check
        // off.
        nb::object result = schema_of(fn, window_limit, node_limit);
        if (!bp::truthy(get(result, "safe", nb::bool_(false)))) {
            nb::object reason = get(result, "reason", nb::str("unsupported rotation metadata"));
            if (log)
                log_info("random_weighted excluded %s from SIGNAL generation: %s", name, reason);
            unsafe[name] = unsafe_function_reason(function_type, reason);
            continue;
        }
        nb::dict rec;
        rec["name"] = name;
        rec["function_type"] = "rotation";
        rec["function_family"] = get(fn, "function_family", nb::str(""));
        rec["function_subfamily"] = get(fn, "function_subfamily", nb::str(""));
        rec["stateful"] = bp::truthy(get(fn, "stateful", nb::bool_(false)));
        // These two lists are what min_node_count and worst_case measure later, so their keys must
        // stay the same as in era.cpp.
        rec["data_params"] = result["data_params"];
        rec["config_children"] = result["config_children"];
        safe.append(rec);
    }
    return pair(safe, unsafe);
}

nb::object registry_of(nb::handle ctx) { return runtime_registry(ctx); }

void init_safety(nb::module_& m) {
    using nb::arg;
    m.def("_random_weighted_function_safety", &function_safety, arg("functions").none(),
          arg("log_reasons").none(), arg("window_limit").none() = nb::none(),
          arg("node_limit").none() = nb::none(), arg("registry").none() = nb::none());
    // Always logs the reasons for exclusion, since the dict that holds them is dropped here.
    m.def(
        "_random_weighted_safe_rotations",
        [](nb::handle functions, nb::handle window_limit, nb::handle node_limit,
           nb::handle registry) {
            nb::tuple both =
                function_safety(functions, nb::bool_(true), window_limit, node_limit, registry);
            // Makes an owning object of the first member before the tuple goes out of scope.
            return nb::object(both[0]);
        },
        arg("functions").none(), arg("window_limit").none() = nb::none(),
        arg("node_limit").none() = nb::none(), arg("registry").none() = nb::none(),
        "Return rotation metadata that can produce SIGNAL-safe expression graphs.");
    m.def("_random_weighted_runtime_registry", &runtime_registry, arg("ctx").none());
    m.def("_random_weighted_runtime_transform_function", &runtime_transform_function,
          arg("name").none(), arg("fn").none());
    m.def("_random_weighted_registry_function_metadata", &registry_function_metadata,
          arg("fn").none(), arg("registry").none());
    m.def("_random_weighted_registry_safety_reason", &registry_safety_reason, arg("name").none(),
          arg("registry").none());
    m.def("_random_weighted_lazy_factory_resolves", &lazy_factory_resolves, arg("entry").none());
    m.def("_random_weighted_unsafe_function_reason", &unsafe_function_reason,
          arg("function_type").none(), arg("schema_reason").none());
}

}  // namespace brindlecap::search::rw
