// The feature side of the template's vocabulary: specifications, names by
// the rotation family that may consume them, and cumulative weights for
// bisect-based sampling.

#include <cmath>

#include "common.hpp"

namespace brindlecap::search::rw {

namespace {

// The family mapping is fetched from the Python module when called, not at set-up, so this module
// can be initialised without importing generation_core.
nb::object feature_family_for_rotation(nb::handle function_family) {
    return bp::import_from("brindlecap.search_templates.generation_core",
                           "_feature_family_for_rotation")(function_family);
}

nb::object any_feature_family() {
    return bp::import_from("brindlecap.search_templates.generation_core",
                           "_RANDOM_WEIGHTED_ANY_FEATURE_FAMILY");
}

// Each entry is the running sum of 1 plus the clamped yield rate, in the order of names, so an
// index found by bisect is also an index into names. Rates 0.5, -1 and none give weights 1.5, 0
// and 1, hence 1.5, 1.5, 2.5.
nb::list cum_weights(nb::handle names, nb::handle yield_map) {
    double total = 0.0;
    nb::list out;
    Py_ssize_t n = 0;
    for (nb::handle name : names) {
        // safe_yield_rate keeps rates between -1 and 1000, so a weight lies between 0 and 1001. A
        // weight of 0 repeats the previous total and leaves that name an interval of no width.
        double w = 1.0 + safe_yield_rate(yield_map.attr("get")(name, 0.0));
        total += w > 0.0 ? w : 0.0;
        out.append(total);
        ++n;
    }
    // With no usable total, every name gets an equal share: three names give 1.0, 2.0, 3.0. An
    // empty list of names also comes here and returns an empty list.
    if (!(total > 0.0) || !std::isfinite(total)) {
        nb::list uniform;
        for (Py_ssize_t i = 1; i <= n; ++i) uniform.append(static_cast<double>(i));
        return uniform;
    }
    return out;
}

}  // namespace

nb::list feature_specs(nb::handle features) {
    nb::list out;
    if (!is_list(features)) {
        log_info("random_weighted excluded feature vocabulary: features must be a list");
        return out;
    }
    // Walks a copy of the list, so a change to the caller's list during the loop does not disturb
    // it.
    for (nb::handle entry : nb::list(features)) {
        if (!is_dict(entry)) {
            log_info("random_weighted excluded feature entry: expected dict metadata");
            continue;
        }
        nb::object name = get(entry, "name");
        if (!nonempty_str(name)) {
            log_info("random_weighted excluded feature with missing name");
            continue;
        }
        nb::object fams = get(entry, "rotation_families", nb::list());
        nb::list families;
        // Families of another type leave the list empty but do not drop the feature. It can then
        // be reached only through the any-family entry that names_by_rotation_family adds.
        if (is_list(fams) || PyTuple_Check(fams.ptr()))
            for (nb::handle f : nb::list(fams))
                if (nonempty_str(f)) families.append(f);
        nb::dict spec;
        spec["name"] = name;
        spec["feature_family"] = get(entry, "feature_family", nb::str(""));
        spec["feature_subfamily"] = get(entry, "feature_subfamily", nb::str(""));
        spec["rotation_families"] = families;
        out.append(spec);
    }
    return out;
}

// Lists a name once under each family it declares and once in the list of all names. A feature x
// with families A and B ends up under A, B and the any-family key.
nb::dict names_by_rotation_family(nb::handle feature_specs) {
    nb::dict by_family;
    nb::list all;
    for (nb::handle spec : feature_specs) {
        nb::object name = get(spec, "name");
        if (!nonempty_str(name)) continue;
        all.append(name);
        nb::object fams = get(spec, "rotation_families", nb::list());
        for (nb::handle f : fams) {
            if (!nonempty_str(f)) continue;
            if (!by_family.contains(f)) by_family[f] = nb::list();
            // Borrows the list already stored in the dict, so the append changes that list and
            // nothing needs to be written back.
            nb::borrow<nb::list>(by_family[f]).append(name);
        }
    }
    // Set last, so it replaces a list gathered under the same key. With no names the key is
    // absent, and leaf_safe_rotations then finds no match for a rotation of the any family.
    if (length(all) > 0) by_family[any_feature_family()] = all;
    return by_family;
}

nb::list leaf_safe_rotations(nb::handle rotations, nb::handle by_family) {
    nb::list out;
    for (nb::handle rec : rotations) {
        nb::object key = feature_family_for_rotation(get(rec, "function_family", nb::str("")));
        // A rotation stays only if its feature family has an entry, which means at least one
        // feature can serve as its leaf when the dict comes from names_by_rotation_family.
        if (bp::contains(by_family, key)) out.append(rec);
    }
    return out;
}

void init_features(nb::module_& m) {
    using nb::arg;
    m.def("_random_weighted_feature_specs", &feature_specs, arg("features").none());
    m.def(
        "_random_weighted_feature_names",
        [](nb::handle features) {
            nb::list names;
            for (nb::handle spec : feature_specs(features)) names.append(spec["name"]);
            return names;
        },
        arg("features").none());
    m.def("_random_weighted_feature_names_by_rotation_family", &names_by_rotation_family,
          arg("feature_specs").none());
    m.def("_random_weighted_cum_weights", &cum_weights, arg("names").none(),
          arg("yield_map").none(), "Return cumulative positive weights for bisect-based sampling.");
    m.def(
        "_random_weighted_feature_cum_weights_by_family",
        [](nb::handle by_family, nb::handle yield_map) {
            nb::dict out;
            for (nb::handle item : nb::list(by_family.attr("items")())) {
                nb::tuple kv = bp::pair_of(item);
                // Keeps the same keys as the name lists, so weights and names for a family can be
                // looked up together and match by index.
                out[kv[0]] = cum_weights(kv[1], yield_map);
            }
            return out;
        },
        arg("feature_names_by_family").none(), arg("yield_map").none());
    m.def("_random_weighted_leaf_safe_rotations", &leaf_safe_rotations, arg("rotations").none(),
          arg("feature_names_by_family").none());
    m.def("_random_weighted_feature_family_for_rotation", &feature_family_for_rotation,
          arg("function_family").none());
    m.def("_random_weighted_any_feature_family", &any_feature_family);
}

}  // namespace brindlecap::search::rw
