// The local transform road: resolving a transform or catalogue name to its
// operator class, the steps of an era's transform pipeline, and running a
// one-rotation signal and those steps over a whole matrix. Every refusal on
// this road is an answer of None; only import errors are absorbed.

#include "brindlecap/py/checked.hpp"
#include "brindlecap/py/numpy.hpp"
#include "transforms.hpp"

namespace brindlecap::runtime {

namespace {

nb::object import_or_none(nb::handle dotted) {
    // A module that is imported and done importing is what import_module
    // answers for its absolute name: it is taken from sys.modules without
    // the import machinery's frames (the local road resolves its operator
    // classes on every candidate).
    if (PyUnicode_CheckExact(dotted.ptr()) && PyUnicode_GET_LENGTH(dotted.ptr()) > 0 &&
        PyUnicode_READ_CHAR(dotted.ptr(), 0) != '.') {
        // Only plain absolute names are looked up this way; empty or relative names fall through
        // to import_module, which applies its own rules to them.
        nb::object module = bp::module_if_loaded(dotted);
        if (module.is_valid()) return module;
    }
    try {
        return bp::call_cached("importlib.import_module", dotted);
    } catch (nb::python_error& e) {
        // ImportError also covers a module that exists but fails on one of its own imports, so
        // both cases give None. Other errors raised while the module runs, such as a SyntaxError,
        // go up.
        if (e.matches(PyExc_ImportError)) return nb::none();
        throw;
    }
}

bool is_frozenset(nb::handle v) { return PyFrozenSet_Check(v.ptr()); }

nb::object name_of(nb::handle factory) { return attr_or_none(factory, "__name__"); }

}  // namespace

bool looks_like_public_function_token(nb::handle value) {
    // Public tokens are plain ASCII: a text that is not valid UTF-8 is none.
    std::optional<std::string> text = bp::utf8_or_none(value);
    if (!text) return false;
    const std::string& s = *text;
    // The text is cut at its last underscore: "latitudinal_rank_688068" gives the prefix
    // "latitudinal_rank" and the suffix "688068".
    size_t cut = s.rfind('_');
    if (cut == std::string::npos || cut == 0) return false;
    std::string prefix = s.substr(0, cut), suffix = s.substr(cut + 1);
    // The prefix must hold an underscore of its own, so "rank_688068" is refused although its
    // suffix fits.
    if (prefix.find('_') == std::string::npos || suffix.size() != 6) return false;
    // Only lower-case hex digits count; "68806A" fails.
    for (char c : suffix)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// A name with no entry in the map stands for itself. None is returned for an empty name or a value
// that is not a string, and callers read it as no class.
nb::object canonical_class_name(nb::handle class_name) {
    if (!is_str(class_name) || nb::len(class_name) == 0) return nb::none();
    return rt("_SDK_LEGACY_LOCAL_TRANSFORM_CLASS_MAP").attr("get")(class_name, class_name);
}

// Gives a factory the canonical name, because batch helpers are later found through __name__. A
// factory already so named comes back as it is; another is subclassed, so its behaviour is
// inherited.
nb::object named_wrapper(nb::handle canonical, nb::handle factory) {
    if (factory.is_none() || bp::compare(name_of(factory), canonical, Py_EQ))
        return nb::borrow(factory);
    nb::object cache = rt("_SDK_LOCAL_TRANSFORM_WRAPPER_CACHE");
    // The factory itself is part of the key, so it must be hashable and two factories under one
    // canonical name get separate wrappers. Repeated calls return the same class object.
    nb::object key = nb::make_tuple(canonical, factory);
    nb::object hit = cache.attr("get")(key);
    if (!hit.is_none()) return hit;
    nb::object module = attr_or_none(factory, "__module__");
    if (module.is_none()) module = nb::str("brindlecap._runtime");
    nb::dict ns;
    ns["__module__"] = module;
    ns["__doc__"] = attr_or_none(factory, "__doc__");
    nb::object cls = bp::builtin("type")(canonical, nb::make_tuple(factory), ns);
    cache[key] = cls;
    return cls;
}

// Candidates are (module, attribute) pairs tried in order, and the first that resolves wins. A
// module that cannot be imported or lacks the attribute moves the search on; a name with no
// candidates gives None.
nb::object factory_from_implementations(nb::handle canonical) {
    nb::object candidates =
        rt("_SDK_LOCAL_TRANSFORM_IMPLEMENTATIONS").attr("get")(canonical, nb::tuple());
    for (nb::handle candidate : candidates) {
        nb::tuple pair = bp::pair_of(candidate);
        nb::object module = import_or_none(pair[0]);
        if (module.is_none()) continue;
        nb::object cls = bp::getattr_or(module, pair[1], nb::none());
        if (cls.is_none()) continue;
        return named_wrapper(canonical, cls);
    }
    return nb::none();
}

nb::object factory_from_catalog_path(nb::handle module_path, nb::handle class_name) {
    if (!bp::truthy(module_path) || !bp::truthy(class_name)) return nb::none();
    // Retired modules are turned away before the import below, so their code is not run from here.
    if (bp::truthy(rt("_is_retired_source_runtime_transform_module")(module_path)))
        return nb::none();
    nb::object canonical = canonical_class_name(class_name);
    // For a token rotation class, the registered implementations come before the catalogue's path.
    // A path with the suffix tested here skips them and is imported directly.
    if (bp::contains(rt("_TOKEN_RUNTIME_ROTATION_CLASSES"), canonical) &&
        !bp::truthy(bp::str_of(module_path).attr("endswith")("._obfuscated"))) {
        nb::object local = factory_from_implementations(canonical);
        if (!local.is_none()) return local;
    }
    nb::object module = import_or_none(module_path);
    if (module.is_none()) return nb::none();
    // The attribute is looked up under the canonical name, so a catalogue entry with an older
    // class name still finds the current class. The result is not wrapped.
    return bp::getattr_or(module, canonical.is_none() ? nb::borrow(class_name) : canonical,
                          nb::none());
}

// An empty dict stands for a catalogue that cannot be had: the loader does not import, it raises
// RuntimeError, or it returns something other than a dict.
nb::object runtime_opcodex() {
    nb::object loader;
    try {
        loader = bp::import_from("brindlecap._opcodex_loader", "load_opcodex");
    } catch (nb::python_error& e) {
        if (e.matches(PyExc_ImportError)) return nb::dict();
        throw;
    }
    nb::object catalogue;
    // The call has its own try, so an ImportError raised while the loader runs is not taken for a
    // missing loader and goes up.
    try {
        catalogue = loader();
    } catch (nb::python_error& e) {
        if (e.matches(PyExc_RuntimeError)) return nb::dict();
        throw;
    }
    return is_dict(catalogue) ? catalogue : nb::object(nb::dict());
}

// ------------------------------------------------------------ catalogue matching

bool catalog_field_matches(nb::handle actual, nb::handle expected) {
    // A frozenset lists the accepted values. The membership test hashes the actual value, so an
    // unhashable one such as a list raises TypeError.
    if (is_frozenset(expected)) return bp::contains(expected, actual);
    return bp::compare(actual, expected, Py_EQ);
}

// Reduces two schema layouts to one set of names: {"window": ...} and [{"name": "window"}] both
// give {"window"}. Any other layout gives an empty set, which matches a matcher that expects no
// parameters.
nb::object catalog_param_names(nb::handle raw_schema) {
    nb::list names;
    if (bp::is_mapping(raw_schema)) {
        for (nb::handle key : raw_schema) names.append(bp::str_of(key));
    } else if (PyList_Check(raw_schema.ptr())) {
        for (nb::handle item : raw_schema) {
            // List items that are not mappings, or whose name is not a string, are skipped without
            // an error.
            if (!bp::is_mapping(item)) continue;
            nb::object name = item.attr("get")("name");
            if (is_str(name)) names.append(bp::str_of(name));
        }
    }
    return nb::frozenset(names);
}

// An entry must agree on family, subfamily, arity and parameter names, and on the filtration
// source when the matcher sets one. The first difference ends the check.
bool payload_matches(nb::handle payload, nb::handle matcher) {
    if (!bp::is_mapping(payload)) return false;
    auto field = [&](const char* primary, const char* fallback) {
        nb::object v = payload.attr("get")(primary);
        // The second key is read when the first is missing or falsy, so an empty function_family
        // does not hide a filled family.
        return bp::truthy(v) ? v : nb::object(payload.attr("get")(fallback));
    };
    if (bp::compare(field("function_family", "family"), matcher.attr("get")("family"), Py_NE))
        return false;
    if (!catalog_field_matches(field("function_subfamily", "subfamily"),
                               matcher.attr("get")("subfamily")))
        return false;
    nb::object arity = payload.attr("get")("arity");
    // A missing arity counts as 0, so it agrees only with a matcher whose arity is 0.
    if (!bp::truthy(arity)) arity = nb::int_(0);
    if (bp::compare(bp::int_of(arity), matcher.attr("get")("arity"), Py_NE)) return false;
    nb::object filtration = matcher.attr("get")("filtration_source_subfamily");
    if (!filtration.is_none() &&
        bp::compare(payload.attr("get")("filtration_source_subfamily"), filtration, Py_NE))
        return false;
    // Names are compared as sets: order does not matter, but one extra or missing parameter
    // refuses the entry. The matcher must supply param_names, because set(None) raises TypeError.
    nb::object expected_params = bp::builtin("set")(matcher.attr("get")("param_names"));
    return bp::compare(bp::builtin("set")(catalog_param_names(payload.attr("get")("param_schema"))),
                       expected_params, Py_EQ);
}

// An entry stored under the class name itself wins if it also satisfies the matcher, even when
// other entries would match.
nb::object catalog_payload(nb::handle class_name, nb::handle catalog) {
    nb::object matcher = rt("_SDK_LOCAL_TRANSFORM_CATALOG_MATCHERS").attr("get")(class_name);
    if (matcher.is_none()) return nb::none();
    if (is_str(class_name)) {
        nb::object exact = catalog.attr("get")(class_name);
        if (bp::is_mapping(exact) && payload_matches(exact, matcher)) return exact;
    }
    nb::list agreeing;
    for (nb::handle entry : catalog.attr("values")())
        if (payload_matches(entry, matcher)) agreeing.append(entry);
    // A match by content counts only when it is unique. With two agreeing entries there is no
    // ground to choose, so the answer is None.
    return nb::len(agreeing) == 1 ? nb::object(agreeing[0]) : nb::none();
}

nb::object factory_from_catalog_match(nb::handle class_name) {
    nb::object catalog = runtime_opcodex();
    if (!bp::truthy(catalog)) return nb::none();
    nb::object entry = catalog_payload(class_name, catalog);
    if (entry.is_none()) return nb::none();
    auto text = [&](const char* key) {
        nb::object v = entry.attr("get")(key);
        // Without a text default, a None field would become the string "None" and be taken for a
        // real path or class name.
        return bp::str_of(bp::truthy(v) ? v : nb::object(nb::str("")));
    };
    return factory_from_catalog_path(text("module_path"), text("class_name"));
}

// Registered implementations come first; the catalogue is loaded only when none of them resolves.
nb::object local_transform_factory(nb::handle class_name) {
    nb::object canonical = canonical_class_name(class_name);
    if (canonical.is_none()) return nb::none();
    nb::object local = factory_from_implementations(canonical);
    if (!local.is_none()) return local;
    return factory_from_catalog_match(canonical);
}

// ------------------------------------------------------------ token entries

bool public_token_matches_class(nb::handle class_name, nb::handle token) {
    if (!looks_like_public_function_token(token)) return false;
    nb::object matcher = rt("_SDK_LOCAL_TRANSFORM_CATALOG_MATCHERS").attr("get")(class_name);
    if (!bp::is_mapping(matcher)) return false;
    nb::object family = matcher.attr("get")("family");
    nb::object subfamily = matcher.attr("get")("subfamily");
    if (!is_str(family)) return false;
    // A matcher may name one subfamily or a frozenset of them; both become a list, and a match on
    // one is enough. Any other type refuses the token.
    nb::list subfamilies;
    if (is_frozenset(subfamily))
        subfamilies = nb::list(subfamily);
    else if (is_str(subfamily))
        subfamilies.append(subfamily);
    else
        return false;
    for (nb::handle sub : subfamilies) {
        // Family "latitudinal" with subfamily "rank" gives "latitudinal_rank_", which accepts
        // "latitudinal_rank_688068". The closing underscore keeps "rank" from matching a longer
        // word such as "ranked".
        nb::object prefix = bp::Message().str(family).lit("_").str(sub).lit("_").build();
        if (bp::truthy(token.attr("startswith")(prefix))) return true;
    }
    return false;
}

// Token rotation classes must agree with the token's family and are resolved by class name. Other
// classes use the entry's own factory or its module path, and the factory's name is checked at the
// end.
nb::object factory_from_token_entry(nb::handle function_name, nb::handle entry) {
    if (entry.is_none() || !looks_like_public_function_token(function_name)) return nb::none();
    nb::object class_name = attr_or_none(entry, "class_name");
    nb::object canonical = canonical_class_name(class_name);
    if (bp::contains(rt("_TOKEN_RUNTIME_ROTATION_CLASSES"), canonical)) {
        if (!public_token_matches_class(canonical, function_name)) return nb::none();
        nb::object factory = local_transform_factory(canonical);
        if (!factory.is_none()) return factory;
        // The entry's own factory is the last resort for a rotation class, and it is wrapped so
        // that later lookups by name see the canonical class.
        nb::object own = attr_or_none(entry, "factory");
        if (own.is_none()) return nb::none();
        return named_wrapper(canonical, own);
    }
    nb::object factory = attr_or_none(entry, "factory");
    if (factory.is_none()) {
        nb::object module_path = attr_or_none(entry, "module_path");
        factory = factory_from_catalog_path(
            bp::str_of(bp::truthy(module_path) ? module_path : nb::object(nb::str(""))),
            bp::str_of(bp::truthy(class_name) ? class_name : nb::object(nb::str(""))));
    }
    if (factory.is_none()) return nb::none();
    // A factory is accepted only if it is named after a rotation class or after the token itself,
    // so an entry cannot bind a token to a class with an unrelated name.
    nb::object name = name_of(factory);
    if (bp::contains(rt("_TOKEN_RUNTIME_ROTATION_CLASSES"), name)) return factory;
    if (bp::compare(name, function_name, Py_EQ)) return factory;
    return nb::none();
}

nb::object pipeline_factory_for_function(nb::handle function_name, nb::handle registry,
                                         nb::handle selected_option, nb::handle config) {
    (void)selected_option;
    (void)config;
    // Retired names are refused before the registry is asked, so a registry that still lists one
    // has no effect.
    if (bp::truthy(rt("_is_retired_function_token_name")(function_name))) return nb::none();
    if (registry.is_none() || !is_str(function_name)) return nb::none();
    nb::object entry = nb::none();
    try {
        if (bp::truthy(registry.attr("has")(function_name)))
            entry = registry.attr("get_entry")(function_name);
    } catch (nb::python_error& e) {
        // A registry without has or get_entry is treated as having no entry. An AttributeError
        // raised inside those methods is absorbed the same way.
        if (!e.matches(PyExc_AttributeError)) throw;
        entry = nb::none();
    }
    return factory_from_token_entry(function_name, entry);
}

bool factory_requires_runtime_data(nb::handle factory) {
    nb::object canonical = canonical_class_name(name_of(factory));
    return bp::contains(rt("_SDK_LOCAL_TRANSFORM_FAST_PATH_DATA_DEPENDENT_CLASSES"), canonical);
}

// One data-dependent step is enough to mark the whole pipeline. An empty pipeline needs no runtime
// data.
bool pipeline_requires_runtime_data(nb::handle steps) {
    for (nb::handle step : steps)
        if (factory_requires_runtime_data(bp::pair_of(step)[0])) return true;
    return false;
}

// ------------------------------------------------------------ pipeline steps

nb::object pipeline_steps(nb::handle transform_pipeline, nb::handle metaparameters,
                          nb::handle registry) {
    // An empty list means there is nothing to apply, while None means the pipeline cannot be run
    // on this road. Callers must keep the two apart.
    if (transform_pipeline.is_none() || !bp::truthy(transform_pipeline)) return nb::list();
    if (bp::truthy(metaparameters))
        for (nb::handle v : metaparameters.attr("values")())
            if (bp::is_mapping(v)) return nb::none();
    nb::object field = rt("_mapping_or_attr");
    nb::object metadata_keys = rt("_SDK_LOCAL_TRANSFORM_OPTION_METADATA_KEYS");
    nb::list steps;
    // Returns false when the function has no factory. Each caller then gives up the whole
    // pipeline, so a partial list of steps is never returned.
    auto add_step = [&](nb::handle function, nb::dict params, nb::handle selection) {
        nb::object factory = pipeline_factory_for_function(function, registry, selection, params);
        if (factory.is_none()) return false;
        steps.append(nb::make_tuple(factory, params));
        return true;
    };
    for (nb::handle stage : transform_pipeline) {
        nb::object name = field(stage, "name");
        nb::object selection =
            is_str(name) ? nb::object(metaparameters.attr("get")(name)) : nb::none();
        // The stage default applies only when no value was chosen. A chosen value that is falsy
        // but not None, such as False, is kept and makes the next check skip the stage.
        if (selection.is_none()) selection = field(stage, "default");
        if (!bp::truthy(selection)) continue;
        nb::object configs = field(stage, "option_configs");
        nb::object option =
            bp::is_mapping(configs) ? nb::object(configs.attr("get")(selection)) : nb::none();
        // A composite option expands into one step per item, in list order, all from a single
        // stage.
        if (bp::is_mapping(option) && !option.attr("get")("composite").is_none()) {
            nb::object composite = option.attr("get")("composite");
            if (!PyList_Check(composite.ptr())) return nb::none();
            for (nb::handle item : composite) {
                nb::object function;
                nb::dict params;
                if (bp::is_mapping(item)) {
                    function = nb::none();
                    // Composite items prefer name over rotation, while plain options further down
                    // prefer rotation over name. An item with name a and rotation b therefore runs
                    // a; a plain option with the same fields runs b.
                    for (const char* key : {"name", "rotation", "transform"}) {
                        nb::object v = item.attr("get")(key);
                        if (bp::truthy(v)) {
                            function = v;
                            break;
                        }
                    }
                    // Reached when none of the three keys held a truthy value. A None here finds
                    // no factory and so refuses the pipeline.
                    if (function.is_none()) function = item.attr("get")("transform");
                    nb::object cfg = item.attr("get")("config");
                    // The step gets its own copy of the config. A config that is not a mapping is
                    // ignored and the step runs without parameters.
                    if (bp::is_mapping(cfg)) params = bp::dict_copy(cfg);
                } else {
                    function = nb::borrow(item);
                }
                if (!add_step(function, params, selection)) return nb::none();
            }
            continue;
        }
        // With no option mapping, or one that names no function, the selection itself is taken as
        // the function name.
        nb::object function = selection;
        nb::dict params;
        if (bp::is_mapping(option)) {
            for (const char* key : {"rotation", "name", "transform"}) {
                nb::object v = option.attr("get")(key);
                if (bp::truthy(v)) {
                    function = v;
                    break;
                }
            }
            // Whatever is not metadata becomes a parameter. With "rotation" among the metadata
            // keys, {"rotation": "latitudinal_clip_9953dd", "limit": 3} gives that function and
            // {"limit": 3}.
            for (nb::handle item : option.attr("items")()) {
                nb::tuple pair = bp::pair_of(item);
                if (bp::contains(metadata_keys, pair[0])) continue;
                // Keys are made strings because the parameters are later passed as keyword
                // arguments, which Python accepts only under string names.
                params[bp::str_of(pair[0])] = pair[1];
            }
        }
        if (!add_step(function, params, selection)) return nb::none();
    }
    return steps;
}

// ------------------------------------------------------------ whole-matrix helpers

nb::object mask_batch_input(nb::handle matrix, nb::handle universe) {
    try {
        np();
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        raise_not_ready_from(bp::caught_value(e));
    }
    nb::object data =
        np().attr("asarray")(bp::np::owned_input(matrix), nb::arg("dtype") = "float64");
    // With no universe the mask is a single NaN with shape (), which differs from the shape of a
    // real matrix, so the next check returns the data unmasked.
    nb::object mask =
        universe.is_none()
            ? np().attr("asarray")(np().attr("nan"), nb::arg("dtype") = "float64")
            : np().attr("asarray")(bp::np::owned_input(universe), nb::arg("dtype") = "float64");
    // A universe of another shape is not broadcast: the data comes back unmasked and no error is
    // raised.
    if (bp::compare(data.attr("shape"), mask.attr("shape"), Py_NE)) return data;
    // Cells where the universe is 0 or NaN are outside. For data [1, 2, 3] and universe [1, 0,
    // NaN] the result is [1, NaN, NaN]; any other value, negative ones included, counts as inside.
    nb::object outside =
        np().attr("logical_or")(np().attr("equal")(mask, 0.0), np().attr("isnan")(mask));
    if (!bp::truthy(outside.attr("any")())) return data;
    // Builds a new array, so masking does not write into the caller's matrix.
    return np().attr("where")(outside, np().attr("nan"), data);
}

// Tells whether a class is handed the universe itself. For the rest, apply_local_transform_batch
// masks the matrix beforehand.
bool batch_uses_universe(nb::handle factory) {
    return bp::compare(canonical_class_name(name_of(factory)), nb::str("latitudinal_rank_688068"),
                       Py_EQ);
}

namespace {

// One row of a helper table: token must equal the canonical class name, module is appended to a
// root given by the caller, and function is the attribute read from that module.
struct HelperRow {
    const char* token;
    const char* module;
    const char* function;
};

constexpr HelperRow kKernels[] = {
    {"latitudinal_rank_688068", "latitudinal.rank", "batch_apply_3aa57128a46b"},
    {"latitudinal_clip_9953dd", "latitudinal.clip", "batch_apply_355594a2d2f2"},
    {"latitudinal_normalize_8370d0", "latitudinal.normalize", "batch_apply_99c9fb1ae216"},
    {"latitudinal_fill_c3d683", "latitudinal.fill", "batch_apply_76f7d1aed2fd"},
};

// These functions take a transform instance and then the data, unlike the kernels above, which
// take the matrix directly. batch_reference_helper bridges the difference.
constexpr HelperRow kReferences[] = {
    {"latitudinal_rank_688068", "latitudinal.rank", "batch_reference_rank"},
    {"latitudinal_clip_9953dd", "latitudinal.clip", "batch_reference_clip"},
    {"latitudinal_normalize_8370d0", "latitudinal.normalize", "batch_reference_demean"},
    {"latitudinal_fill_c3d683", "latitudinal.fill", "batch_reference_resize"},
};

// The array size is deduced from the table, so a row added to either table is searched without
// further change.
template <size_t N>
nb::object helper_from_table(const HelperRow (&table)[N], const char* root, nb::handle canonical) {
    std::optional<std::string> text = bp::utf8_or_none(canonical);
    if (!text) return nb::none();
    const std::string& name = *text;
    for (const HelperRow& row : table) {
        if (name != row.token) continue;
        // The root must end with a dot: "brindlecap.functions.rotations." and "latitudinal.rank"
        // join into one module path.
        nb::object module = import_or_none(nb::str((std::string(root) + row.module).c_str()));
        // The matching row settles the answer: if its module or function is missing the result is
        // None, and no later row is tried.
        if (module.is_none()) return nb::none();
        nb::object fn = bp::getattr_or(module, row.function, nb::none());
        return is_callable(fn) ? fn : nb::none();
    }
    return nb::none();
}

}  // namespace

// Looks in the factory's own module for a function called batch_apply_ plus the class name, for
// example batch_apply_latitudinal_rank_688068. The name is used as it stands, without the
// canonical map.
nb::object obfuscated_batch_helper(nb::handle factory) {
    nb::object module_name = attr_or_none(factory, "__module__");
    nb::object name = name_of(factory);
    if (!is_str(module_name) || !is_str(name)) return nb::none();
    nb::object module = import_or_none(module_name);
    if (module.is_none()) return nb::none();
    nb::object fn =
        bp::getattr_or(module, bp::Message().lit("batch_apply_").str(name).build(), nb::none());
    return is_callable(fn) ? fn : nb::none();
}

nb::object batch_helper(nb::handle class_name) {
    return helper_from_table(kKernels, "brindlecap.functions.rotations.",
                             canonical_class_name(class_name));
}

// Adapts a reference function to the calling form of the other helpers: the returned callable
// builds an instance from the keyword parameters and runs the reference on it.
nb::object batch_reference_helper(nb::handle factory) {
    if (factory.is_none()) return nb::none();
    nb::object reference =
        helper_from_table(kReferences, "brindlecap.functions.rotations.batch_references.",
                          canonical_class_name(name_of(factory)));
    if (reference.is_none()) return nb::none();
    // The lambda outlives this call, so it must own a reference; the bare handle would not keep
    // the factory alive.
    nb::object bound_factory = nb::borrow(factory);
    return nb::cpp_function(
        [bound_factory, reference](nb::handle data, nb::handle universe, nb::kwargs params) {
            nb::dict kw = bp::dict_copy(params);
            // Callers may replace the factory or the reference through these two keywords. They
            // are popped first because everything left in kw goes to the factory's constructor.
            nb::object factory_used = kw.attr("pop")("_factory", bound_factory);
            nb::object reference_used = kw.attr("pop")("_batch_reference", reference);
            PyObject* made = PyObject_Call(factory_used.ptr(), nb::tuple().ptr(), kw.ptr());
            if (made == nullptr) throw nb::python_error();
            // PyObject_Call returns a new reference, so it is stolen; borrowing it would leak the
            // instance.
            nb::object instance = nb::steal(made);
            nb::object input = nb::borrow(data);
            // Only a class that takes the universe needs masking here. For the others the batch
            // road has masked the matrix already.
            if (batch_uses_universe(factory_used)) input = mask_batch_input(data, universe);
            return reference_used(instance, input);
        },
        nb::name("_reference_helper"), nb::arg("data").none(),
        nb::arg("universe").none() = nb::none(), nb::arg("params"));
}

// Order of preference: a function in the factory's own module, then the kernel table, then the
// adapted reference. None means the class has no batch form.
nb::object factory_batch_helper(nb::handle factory) {
    nb::object helper = obfuscated_batch_helper(factory);
    if (!helper.is_none()) return helper;
    helper = batch_helper(name_of(factory));
    if (!helper.is_none()) return helper;
    return batch_reference_helper(factory);
}

// Runs the signal over the matrix and feeds its result through the steps in order. A missing
// helper at any point gives None, and results computed so far are dropped.
nb::object apply_local_transform_batch(nb::handle factory, nb::handle steps, nb::handle matrix,
                                       nb::handle universe) {
    nb::object helper = factory_batch_helper(factory);
    if (helper.is_none()) return nb::none();
    // The universe goes either to the helper or into the mask, so a class that takes it receives
    // the matrix unmasked.
    nb::object result = batch_uses_universe(factory)
                            ? helper(matrix, nb::arg("universe") = universe)
                            : helper(mask_batch_input(matrix, universe));
    for (nb::handle step : steps) {
        nb::tuple pair = bp::pair_of(step);
        nb::object step_helper = factory_batch_helper(pair[0]);
        if (step_helper.is_none()) return nb::none();
        // A step receives only the previous result and its own parameters. The universe is not
        // passed on, and the mask is not applied again between steps.
        nb::dict kw = bp::dict_copy(pair[1]);
        // The temporary argument tuple lives until the end of this statement, so it is still valid
        // throughout the call.
        PyObject* r = PyObject_Call(step_helper.ptr(), nb::make_tuple(result).ptr(), kw.ptr());
        if (r == nullptr) throw nb::python_error();
        result = nb::steal(r);
    }
    return result;
}

void init_transforms_local(nb::module_& m) {
    m.def("_looks_like_public_function_token", &looks_like_public_function_token,
          nb::arg("value").none());
    m.def("_canonical_sdk_runtime_transform_class_name", &canonical_class_name,
          nb::arg("class_name").none());
    m.def("_sdk_local_transform_named_wrapper", &named_wrapper,
          nb::arg("canonical_class_name").none(), nb::arg("factory").none());
    m.def("_sdk_local_transform_factory_from_implementations", &factory_from_implementations,
          nb::arg("canonical_class_name").none());
    m.def("_sdk_local_transform_factory", &local_transform_factory, nb::arg("class_name").none());
    m.def("_factory_from_catalog_path", &factory_from_catalog_path, nb::arg("module_path").none(),
          nb::arg("class_name").none());
    m.def("_runtime_opcodex", &runtime_opcodex);
    m.def("_sdk_local_transform_factory_from_catalog_match", &factory_from_catalog_match,
          nb::arg("class_name").none());
    m.def("_sdk_local_transform_catalog_payload", &catalog_payload, nb::arg("class_name").none(),
          nb::arg("catalog").none());
    m.def("_sdk_local_transform_payload_matches", &payload_matches, nb::arg("payload").none(),
          nb::arg("matcher").none());
    m.def("_sdk_catalog_field_matches", &catalog_field_matches, nb::arg("actual").none(),
          nb::arg("expected").none());
    m.def("_catalog_param_names", &catalog_param_names, nb::arg("raw_schema").none());
    m.def("_sdk_local_transform_public_token_matches_class", &public_token_matches_class,
          nb::arg("class_name").none(), nb::arg("token").none());
    m.def("_sdk_local_transform_factory_from_token_entry", &factory_from_token_entry,
          nb::arg("function_name").none(), nb::arg("entry").none());
    // Python callers must name everything after function_name, while the C++ call in
    // pipeline_steps passes the same values by position.
    m.def("_sdk_local_transform_pipeline_factory_for_function", &pipeline_factory_for_function,
          nb::arg("function_name").none(), nb::kw_only(), nb::arg("registry").none() = nb::none(),
          nb::arg("selected_option").none() = nb::none(), nb::arg("config").none() = nb::none());
    m.def("_sdk_local_transform_factory_requires_runtime_data", &factory_requires_runtime_data,
          nb::arg("factory").none());
    m.def("_sdk_local_transform_pipeline_requires_runtime_data", &pipeline_requires_runtime_data,
          nb::arg("pipeline_steps").none());
    // The registry may be left out, but then no function resolves, so a pipeline with an active
    // step gives None.
    m.def("_sdk_local_transform_pipeline_steps", &pipeline_steps,
          nb::arg("transform_pipeline").none(), nb::arg("metaparameters").none(),
          nb::arg("registry").none() = nb::none());
    m.def("_mask_sdk_local_transform_batch_input", &mask_batch_input, nb::arg("matrix").none(),
          nb::arg("universe").none());
    m.def("_sdk_local_transform_factory_batch_uses_universe", &batch_uses_universe,
          nb::arg("factory").none());
    m.def("_sdk_local_transform_obfuscated_batch_helper", &obfuscated_batch_helper,
          nb::arg("factory").none());
    m.def("_sdk_local_transform_batch_helper", &batch_helper, nb::arg("class_name").none());
    m.def("_sdk_local_transform_batch_reference_helper", &batch_reference_helper,
          nb::arg("factory").none());
    m.def("_sdk_local_transform_factory_batch_helper", &factory_batch_helper,
          nb::arg("factory").none());
    m.def("_apply_sdk_local_transform_batch", &apply_local_transform_batch,
          nb::arg("factory").none(), nb::arg("pipeline_steps").none(), nb::arg("matrix").none(),
          nb::arg("universe").none());
}

}  // namespace brindlecap::runtime
