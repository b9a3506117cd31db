// Feature files located through the manifest (scoped to a named universe or
// unscoped), the epoch of an expression type, the features a graph reads and
// the named universe of a vocabulary path.

#include "brindlecap/py/checked.hpp"
#include "synced.hpp"

namespace brindlecap::runtime {

namespace {

// str.split("/"), str.startswith and str.endswith: run directly on plain
// texts (the road reads the manifest's keys with them on every candidate),
// through the methods otherwise.
bool plain_texts(nb::handle a, nb::handle b) {
    // The check is for the exact type because a subclass of str may override the methods, and the
    // direct calls would skip its version.
    return PyUnicode_CheckExact(a.ptr()) && PyUnicode_CheckExact(b.ptr());
}

nb::list split_slash(nb::handle text) {
    if (!PyUnicode_CheckExact(text.ptr())) return nb::borrow<nb::list>(text.attr("split")("/"));
    nb::str slash("/");
    // A limit of -1 means no limit on the splits. The result has at least one segment even for an
    // empty text, so segs[0] can be read without a length check. PyUnicode_Split returns a new
    // reference, which steal takes over.
    PyObject* parts = PyUnicode_Split(text.ptr(), slash.ptr(), -1);
    if (parts == nullptr) throw nb::python_error();
    return nb::steal<nb::list>(parts);
}

bool affix(nb::handle text, nb::handle part, int direction, const char* method) {
    if (!plain_texts(text, part)) return bp::truthy(text.attr(method)(part));
    // The direction follows the C API: -1 matches at the start and 1 at the end. A negative result
    // is an error with a Python exception set, not a mismatch.
    Py_ssize_t match = PyUnicode_Tailmatch(text.ptr(), part.ptr(), 0, PY_SSIZE_T_MAX, direction);
    if (match < 0) throw nb::python_error();
    return match == 1;
}
bool starts(nb::handle text, nb::handle prefix) { return affix(text, prefix, -1, "startswith"); }
bool ends(nb::handle text, nb::handle suffix) { return affix(text, suffix, 1, "endswith"); }

bool eq(nb::handle a, const char* b) { return bp::compare(a, nb::str(b), Py_EQ); }

// The texts one feature lookup compares manifest keys with. For feature close, universe us and a
// signal expression, epoch is signal_is, scoped is features/us/signal_is/close.arrow, unscoped is
// features/signal_is/close.arrow, scoped_suffix is /signal_is/close.arrow, name_suffix is
// /close.arrow and epoch_prefix is features/signal_is/.
struct FeatureKeys {
    nb::str epoch, scoped, unscoped, scoped_suffix, name_suffix, epoch_prefix;
    bool has_universe;
};

FeatureKeys feature_keys(nb::handle feature_name, nb::handle expression_type,
                         nb::handle named_universe) {
    nb::str epoch = feature_epoch_for_expression_type(expression_type);
    nb::str name = bp::str_of(feature_name);
    bool has_universe = bp::truthy(named_universe);
    // Without a universe, scoped holds an empty segment, as in features//signal_is/close.arrow, so
    // callers must test has_universe before they use it.
    nb::str universe = has_universe ? bp::str_of(named_universe) : nb::str("");
    auto cat = [](std::initializer_list<nb::handle> parts) {
        bp::Message msg;
        for (nb::handle p : parts) msg.str(p);
        return msg.build();
    };
    nb::str features("features/"), slash("/"), arrow(".arrow");
    // The values are matched to the fields by position. Six of them are texts, so a changed order
    // would still compile and would mix up the lookups.
    return FeatureKeys{epoch,
                       cat({features, universe, slash, epoch, slash, name, arrow}),
                       cat({features, epoch, slash, name, arrow}),
                       cat({slash, epoch, slash, name, arrow}),
                       cat({slash, name, arrow}),
                       cat({features, epoch, slash}),
                       has_universe};
}

// Some key publishes the feature scoped to a named universe for this epoch.
bool any_scoped(const nb::dict& files, const FeatureKeys& k) {
    for (auto [key, value] : bp::owned_items(files)) {
        nb::str text = bp::str_of(key);
        // The segment count separates the two layouts: features/signal_is/close.arrow also ends
        // with the scoped suffix but has only three segments. Which universe the key names is not
        // checked.
        if (nb::len(split_slash(text)) >= 4 && starts(text, nb::str("features/")) &&
            ends(text, k.scoped_suffix))
            return true;
    }
    return false;
}

bool deep_feature_key(nb::handle text, const FeatureKeys& k) {
    nb::list segs = split_slash(text);
    size_t n = nb::len(segs);
    // The epoch must be the directory right above the file, at whatever depth, so
    // features/us/signal_is/close.arrow matches through segs[2]. The length test comes first and
    // keeps n - 2 in range.
    return n >= 4 && eq(segs[0], "features") && bp::compare(segs[n - 2], k.epoch, Py_EQ);
}

}  // namespace

nb::str feature_epoch_for_expression_type(nb::handle expression_type) {
    // An enum member is read through its value; something without that attribute is read as
    // itself. The text is lowered before the search, so Strategy gives strategy_is, and a text
    // without that word gives signal_is.
    nb::object value = bp::getattr_or(expression_type, "value", expression_type);
    nb::object text = bp::str_of(value).attr("lower")();
    return nb::str(bp::contains(text, nb::str("strategy")) ? "strategy_is" : "signal_is");
}

// Looks from the most exact key to the loosest: the scoped key, the unscoped key, then a scan in
// which the first match in manifest order wins. Only dictionary values count as entries.
nb::object manifest_feature_entry(nb::handle manifest, nb::handle feature_name,
                                  nb::handle expression_type, nb::handle named_universe) {
    nb::dict files = manifest_files(manifest);
    FeatureKeys k = feature_keys(feature_name, expression_type, named_universe);
    if (k.has_universe) {
        nb::object v = files.get(k.scoped, nb::none());
        if (is_dict(v)) return v;
        // Once the feature is scoped to some universe, a miss is final. If us is asked for and
        // only features/eu/signal_is/close.arrow exists, the scan below would accept that key and
        // return the data of eu.
        if (any_scoped(files, k)) return nb::none();
    }
    nb::object v = files.get(k.unscoped, nb::none());
    if (is_dict(v)) return v;
    for (auto [key, value] : bp::owned_items(files)) {
        nb::str text = bp::str_of(key);
        if (!ends(text, k.name_suffix) || !is_dict(value)) continue;
        // The second test admits keys under the unscoped epoch directory, nested ones included,
        // such as features/signal_is/sub/close.arrow, whose parent directory is not the epoch.
        if (deep_feature_key(text, k) || starts(text, k.epoch_prefix)) return nb::borrow(value);
    }
    return nb::none();
}

// Follows the search order of manifest_feature_entry but asks only whether a key is present, not
// whether its value is a dictionary. Changes to the order belong in both methods.
nb::object manifest_feature_file_path(nb::handle data_dir, nb::handle manifest,
                                      nb::handle feature_name, nb::handle expression_type,
                                      nb::handle named_universe) {
    nb::dict files = manifest_files(manifest);
    FeatureKeys k = feature_keys(feature_name, expression_type, named_universe);
    nb::str name_arrow = nb::str(bp::Message().str(bp::str_of(feature_name)).lit(".arrow").build());
    auto local = [&](nb::handle rel, std::initializer_list<nb::handle> parts) {
        // The result is dropped, so the call counts only for what it does or raises. It comes
        // before the join, and an error there means no path is returned.
        runtime_local_path(data_dir, rel);
        nb::object out = nb::borrow(data_dir);
        for (nb::handle p : parts) out = path_join(out, p);
        return out;
    };
    if (k.has_universe) {
        if (bp::contains(files, k.scoped))
            return local(k.scoped,
                         {nb::str("features"), bp::str_of(named_universe), k.epoch, name_arrow});
        if (any_scoped(files, k)) return nb::none();
    }
    if (bp::contains(files, k.unscoped))
        return local(k.unscoped, {nb::str("features"), k.epoch, name_arrow});
    for (auto [key, value] : bp::owned_items(files)) {
        nb::str text = bp::str_of(key);
        if (!ends(text, k.name_suffix)) continue;
        // A key found by the scan is joined to data_dir whole, since its directories need not
        // follow either standard layout.
        if (deep_feature_key(text, k) || starts(text, k.epoch_prefix)) return local(text, {text});
    }
    return nb::none();
}

nb::object manifest_feature_dir(nb::handle data_dir, nb::handle manifest,
                                nb::handle expression_type, nb::handle named_universe) {
    nb::dict files = manifest_files(manifest);
    nb::str epoch = feature_epoch_for_expression_type(expression_type);
    bool has_universe = bp::truthy(named_universe);
    nb::str prefix = nb::str(bp::Message().lit("features/").str(epoch).lit("/").build());
    // The first fitting key in manifest order decides, whether it is scoped or unscoped. With
    // features/signal_is/a.arrow listed before features/us/signal_is/a.arrow, a call for us gets
    // the unscoped directory.
    for (auto [key, value] : bp::owned_items(files)) {
        if (!is_dict(value)) continue;
        nb::str text = bp::str_of(key);
        nb::list segs = split_slash(text);
        bool arrow = ends(text, nb::str(".arrow"));
        // The length test guards the reads of segs[1] and segs[2]. The epoch must be the third
        // segment here, while deep_feature_key looks for it second from the end.
        if (has_universe && nb::len(segs) >= 4 && eq(segs[0], "features") &&
            bp::compare(segs[1], bp::str_of(named_universe), Py_EQ) &&
            bp::compare(segs[2], epoch, Py_EQ) && arrow)
            return path_join(
                path_join(path_join(data_dir, nb::str("features")), bp::str_of(named_universe)),
                epoch);
        if (starts(text, prefix) && arrow)
            return path_join(path_join(data_dir, nb::str("features")), epoch);
    }
    return nb::none();
}

// key.startswith(affix) (side -1) or key.endswith(affix) (side 1) of a str,
// without calling a method a subclass may override.
static bool has_affix(nb::handle key, const char* affix, int side) {
    Py_ssize_t r = PyUnicode_Tailmatch(key.ptr(), nb::str(affix).ptr(), 0, PY_SSIZE_T_MAX, side);
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// Only the keys are examined, so a matching key with a null value still counts. An entry that is
// not a dictionary gives false.
bool mask_has_returns_filter_metadata(nb::handle entry) {
    if (!is_dict(entry)) return false;
    nb::object known = rt("_RETURNS_FILTER_UNIVERSE_MASK_KEYS");
    for (auto [key, value] : bp::owned_items(entry)) {
        if (bp::contains(known, key)) return true;
        // Matched on the text itself: a key need not be encodable (a lone
        // surrogate is valid JSON text).
        if (is_str(key) && has_affix(key, "returns_filter_", -1) && has_affix(key, "_id", 1))
            return true;
    }
    return false;
}

nb::object coerce_positive_int(nb::handle value) { return bp::non_negative_int_or_none(value); }

// Feature leaves of a graph, each once, in first-seen depth-first order. The
// walk keeps its own stack: a caller's graph may be deep.
nb::tuple runtime_graph_feature_names(nb::handle graph) {
    nb::list found;
    // The list keeps the order of discovery, and the dictionary makes the test for a repeated name
    // quick.
    nb::dict seen;
    std::vector<nb::object> stack{nb::borrow(graph)};
    while (!stack.empty()) {
        nb::object node = std::move(stack.back());
        stack.pop_back();
        nb::object type, value, children;
        // A node may be a dictionary or an object with the same three fields; a missing field
        // reads as None in both cases, so mixed graphs work.
        if (is_dict(node)) {
            type = node.attr("get")("type");
            value = node.attr("get")("node");
            children = node.attr("get")("children");
        } else {
            type = attr_or_none(node, "type");
            value = attr_or_none(node, "node");
            children = attr_or_none(node, "children");
        }
        // The test for text comes before the lookup in seen, because a value such as a list cannot
        // be hashed and would raise there.
        if (bp::compare(type, nb::str("feature"), Py_EQ) && is_str(value) &&
            !bp::contains(seen, value)) {
            seen[value] = true;
            found.append(value);
        }
        // No children, null or empty, marks a leaf. The skip is needed because PySequence_List
        // raises a TypeError on None.
        if (!bp::truthy(children)) continue;
        nb::list kids = nb::steal<nb::list>(PySequence_List(children.ptr()));
        if (!kids.is_valid()) throw nb::python_error();
        // Pushed last to first, so the first child is popped first and its whole subtree is
        // finished before the second: children [a, b] go on as b, then a.
        for (size_t i = nb::len(kids); i-- > 0;) stack.push_back(kids[i]);
    }
    return nb::tuple(found);
}

// Accepts exactly features/<universe>/vocabulary.json, with backslashes read as slashes, so
// features/us/vocabulary.json yields us after validation. Another depth or file name gives None.
nb::object liveterms_named_universe_from_path(nb::handle relative_path) {
    nb::object text = bp::str_of(relative_path).attr("replace")("\\", "/");
    nb::list segs = split_slash(text);
    if (nb::len(segs) != 3 || !eq(segs[0], "features") || !eq(segs[2], "vocabulary.json"))
        return nb::none();
    return rt("_validate_named_universe")(segs[1]);
}

// ------------------------------------------------------------ manifest adapter

namespace {

// os.path.basename: what follows the last separator (the whole text when it
// has none), cut out directly for a plain text.
nb::object base_name(nb::handle path) {
    if (!PyUnicode_CheckExact(path.ptr())) return bp::call_cached("os.path.basename", path);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(path.ptr());
    // Searches from the end. A result of -1 means no separator, and sep + 1 is then 0, which keeps
    // the whole text; -2 is an error. For a/b.arrow sep is 1 and the tail starts at 2.
    const Py_ssize_t sep = PyUnicode_FindChar(path.ptr(), '/', 0, n, -1);
    if (sep == -2) throw nb::python_error();
    PyObject* tail = PyUnicode_Substring(path.ptr(), sep + 1, n);
    if (tail == nullptr) throw nb::python_error();
    return nb::steal(tail);
}

// Makes each digest available under up to three names: the full key, the file name and the stem.
// Entries without a checksum add no name at all.
nb::dict checksums_of(nb::handle manifest, nb::handle universe, nb::handle epoch) {
    nb::dict table;
    nb::str epoch_prefix = nb::str(bp::Message().lit("features/").str(epoch).lit("/").build());
    for (auto [rel, entry] : bp::owned_items(manifest_files(manifest))) {
        nb::object digest = manifest_entry_checksum(entry);
        if (digest.is_none()) continue;
        nb::str path = bp::str_of(rel);
        nb::object base = base_name(path);
        nb::object stem = base;
        // The slice drops the six characters of .arrow, so close.arrow gives close. Other files
        // keep their full name as the stem.
        if (ends(base, nb::str(".arrow")))
            stem = base[nb::slice(nb::none(), nb::int_(-6), nb::none())];
        // For the full key and the file name the first entry in manifest order is kept, whichever
        // universe or epoch it belongs to.
        if (!bp::contains(table, path)) table[path] = digest;
        if (!bp::contains(table, base)) table[base] = digest;
        nb::list segs = split_slash(path);
        if (nb::len(segs) >= 4 && eq(segs[0], "features") &&
            bp::compare(segs[1], universe, Py_EQ) && bp::compare(segs[2], epoch, Py_EQ)) {
            // The file of the requested universe and epoch takes the stem even if another entry
            // holds it. With an unscoped close.arrow of digest D1 before the scoped one of D2,
            // close gives D2 while close.arrow stays D1. Listed the other way round, close is
            // still D2, as the branch below only fills a gap.
            table[stem] = digest;
        } else if (starts(path, epoch_prefix)) {
            if (!bp::contains(table, stem)) table[stem] = digest;
        }
    }
    return table;
}

// Reads the adapter's current state and leaves the held table alone. It serves a refresh and the
// cases adapter_checksums does not hold.
nb::dict build_checksums(nb::handle self) {
    return checksums_of(self.attr("_manifest"), self.attr("_named_universe"),
                        self.attr("_feature_epoch"));
}

// The table of the last manifest version, universe and epoch: (a private
// copy of the manifest, universe, epoch, table). Every evaluation makes a
// manifest adapter over a manifest that changes with a resync only.
bp::Held g_held_checksums;

// What build_checksums gives for a new adapter over `manifest`: for a plain
// dictionary, the table made once per manifest version (the manifest
// compared with the private copy it was made from) and copied for each
// adapter, so no adapter changes what another is given.
nb::dict adapter_checksums(nb::handle self, nb::handle manifest) {
    nb::object universe = self.attr("_named_universe");
    nb::object epoch = self.attr("_feature_epoch");
    // Subclasses of dict or str may compare or iterate in their own way, so only exact types, or
    // no universe, may use the held table.
    if (!PyDict_CheckExact(manifest.ptr()) || !PyUnicode_CheckExact(epoch.ptr()) ||
        !(universe.is_none() || PyUnicode_CheckExact(universe.ptr())))
        return build_checksums(self);
    // This takes a reference of its own: the comparisons below can run Python code, and the tuple
    // has to outlive a replacement of the held one.
    nb::object held = nb::borrow(g_held_checksums.get());
    nb::object copy;
    try {
        if (held.is_valid() && PyTuple_CheckExact(held.ptr()) &&
            PyTuple_GET_SIZE(held.ptr()) == 4) {
            nb::tuple h = nb::borrow<nb::tuple>(held);
            // The two short texts are compared before the manifest, which costs the most. The test
            // is for equality, so a new but equal manifest reuses the table, while one edited in
            // place no longer matches the private copy.
            if (bp::compare(h[1], universe, Py_EQ) && bp::compare(h[2], epoch, Py_EQ) &&
                bp::compare(h[0], manifest, Py_EQ)) {
                PyObject* own = PyDict_Copy(h[3].ptr());
                if (own == nullptr) throw nb::python_error();
                return nb::steal<nb::dict>(own);
            }
        }
        // The copy has to be deep: with a shallow one, an edit inside an entry would change both
        // sides of the comparison and the old digests would be served.
        copy = bp::call_cached("copy.deepcopy", manifest);
    } catch (nb::python_error& e) {
        // A manifest whose values cannot be compared or copied is read as
        // it is, as before.
        if (!e.matches(PyExc_Exception)) throw;
        return build_checksums(self);
    }
    // Made from the copy, so the table is what the held copy holds.
    nb::dict table = checksums_of(copy, universe, epoch);
    g_held_checksums.set(nb::make_tuple(copy, universe, epoch, table));
    // The caller gets a copy on this path too, or the first adapter would share its table with the
    // held tuple.
    PyObject* own = PyDict_Copy(table.ptr());
    if (own == nullptr) throw nb::python_error();
    return nb::steal<nb::dict>(own);
}

// The manifest, epoch and universe must be set before the last line, because adapter_checksums
// reads the epoch and universe back from the adapter, and build_checksums reads all three.
void manifest_adapter_init(nb::handle self, nb::handle manifest, nb::handle feature_epoch,
                           nb::handle named_universe, nb::handle epochspec) {
    self.attr("_manifest") = manifest;
    self.attr("_feature_epoch") = feature_epoch;
    // The validated result is stored, not the raw argument, so the checksum table and its held key
    // use the validated universe.
    self.attr("_named_universe") = rt("_validate_named_universe")(named_universe);
    nb::dict config = bp::truthy(epochspec) ? bp::dict_copy(epochspec) : nb::dict();
    nb::object hashes = config.get("liquidity_feature_hashes", nb::none());
    nb::list hash_list = bp::truthy(hashes) ? nb::list(hashes) : nb::list();
    self.attr("liquidity_feature_hashes") = hash_list;
    nb::object features = config.get("liquidity_features", nb::none());
    // Without liquidity_features the hashes stand in for them: an epochspec with only
    // liquidity_feature_hashes ["h1"] passes ["h1"] on. Null and empty values count as missing.
    self.attr("liquidity_features") =
        rt("_runtime_liquidity_features")(bp::truthy(features) ? features : nb::object(hash_list));
    self.attr("_checksums") = adapter_checksums(self, manifest);
}

// The manifest's own get_checksum is asked first, and the table answers only if that method is
// absent or gives None. An error it raises is passed on. The table knows full keys, file names and
// stems, so both close.arrow and close can be found.
nb::object manifest_adapter_get_checksum(nb::handle self, nb::handle name) {
    nb::object own = attr_or_none(self.attr("_manifest"), "get_checksum");
    if (is_callable(own)) {
        nb::object answer = own(name);
        if (!answer.is_none()) return answer;
    }
    return nb::borrow<nb::dict>(self.attr("_checksums")).get(bp::str_of(name), nb::none());
}

void manifest_adapter_refresh(nb::handle self, nb::handle manifest) {
    // Set first, since build_checksums reads the manifest from the adapter. The epoch, universe
    // and liquidity fields stay as the constructor left them.
    self.attr("_manifest") = manifest;
    self.attr("_checksums") = build_checksums(self);
}

nb::object manifest_adapter_getattr(nb::handle self, nb::handle name) {
    // Only names the adapter lacks reach here; its own state is read from
    // its __dict__ so a half-built adapter cannot recurse.
    nb::object inner = own_attr(self, "_manifest");
    // A manifest of None ends here as well, so each name the adapter lacks gives an
    // AttributeError.
    if (inner.is_none()) bp::raise(bp::AttributeError(), nb::str(name));
    return attr_or_pending(inner, name);
}

}  // namespace

void init_synced_features(nb::module_& m) {
    m.def("_feature_epoch_for_expression_type", &feature_epoch_for_expression_type,
          nb::arg("expression_type").none());
    // The arguments after the manifest are keyword-only, so a feature name and an expression type
    // cannot be swapped by position.
    m.def("_manifest_feature_entry", &manifest_feature_entry, nb::arg("manifest").none(),
          nb::kw_only(), nb::arg("feature_name").none(), nb::arg("expression_type").none(),
          nb::arg("named_universe").none() = nb::none());
    m.def("_manifest_feature_file_path", &manifest_feature_file_path, nb::arg("data_dir").none(),
          nb::arg("manifest").none(), nb::kw_only(), nb::arg("feature_name").none(),
          nb::arg("expression_type").none(), nb::arg("named_universe").none() = nb::none());
    m.def("_manifest_feature_dir", &manifest_feature_dir, nb::arg("data_dir").none(),
          nb::arg("manifest").none(), nb::kw_only(), nb::arg("expression_type").none(),
          nb::arg("named_universe").none() = nb::none());
    m.def("_manifest_universe_mask_has_returns_filter_metadata", &mask_has_returns_filter_metadata,
          nb::arg("entry").none());
    m.def("_coerce_positive_int", &coerce_positive_int, nb::arg("value").none());
    m.def("_runtime_graph_feature_names", &runtime_graph_feature_names, nb::arg("graph").none());
    m.def("_liveterms_named_universe_from_path", &liveterms_named_universe_from_path,
          nb::arg("relative_path").none());
    {
        const char* q = "_RuntimeManifestAdapter";
        nb::handle scope = bp::scope_named(m, q);
        nb::dict ns;
        ns["__init__"] = bp::method_in(
            scope, "__init__", &manifest_adapter_init, nb::arg("manifest").none(), nb::kw_only(),
            nb::arg("feature_epoch").none(), nb::arg("named_universe").none(),
            nb::arg("epochspec").none() = nb::none());
        ns["get_checksum"] = bp::method_in(scope, "get_checksum", &manifest_adapter_get_checksum,
                                           nb::arg("name").none());
        ns["refresh_manifest"] = bp::method_in(scope, "refresh_manifest", &manifest_adapter_refresh,
                                               nb::arg("manifest").none());
        ns["_build_checksums"] = bp::method_in(scope, "_build_checksums", &build_checksums);
        // Python calls __getattr__ only after the normal lookup fails, so the methods and fields
        // of the adapter take precedence over those of the manifest.
        ns["__getattr__"] =
            bp::method_in(scope, "__getattr__", &manifest_adapter_getattr, nb::arg("name"));
        m.attr(q) = bp::make_class(m, q, nb::tuple(), ns,
                                   "Expose synced manifest metadata through the simulator Manifest "
                                   "API.");
    }
}

}  // namespace brindlecap::runtime
