// The adapter's data: universe masks and feature matrices read from synced
// files (always under the manifest's digest, hashed and parsed from one
// read), the reconstructed-matrix cache, and the refresh hooks that reset it.

#include "adapter.hpp"
#include "brindlecap/py/numpy.hpp"

namespace brindlecap::runtime {

namespace {

bool entry_kind_is(nb::handle entry, const char* kind) {
    return is_dict(entry) && bp::compare(entry.attr("get")("kind"), nb::str(kind), Py_EQ);
}

// ------------------------------------------------------------ universe masks

// The universe-mask files of the manifest that a mask lookup considers, in
// its order: (local path, entry, manifest path, its checked segments) of each
// signal_is mask file of the wanted universe (any universe when none is
// named), each path's text checked (runtime_relative_path; None when it is
// refused). Where a path leads is the lookup's to ask.
nb::list mask_files_of(nb::handle manifest, nb::handle data_dir, nb::handle want) {
    nb::dict files = manifest_files(manifest);
    nb::list sorted_keys = nb::borrow<nb::list>(bp::builtin("sorted")(files.attr("keys")()));
    nb::list out;
    for (nb::handle rel : sorted_keys) {
        nb::object entry = files[rel];
        if (!entry_kind_is(entry, "universe_mask")) continue;
        nb::str text = bp::str_of(rel);
        nb::list segs = nb::borrow<nb::list>(text.attr("split")("/"));
        if (nb::len(segs) < 4 || bp::compare(segs[0], nb::str("universe_masks"), Py_NE) ||
            bp::compare(segs[2], nb::str("signal_is"), Py_NE) ||
            !bp::truthy(text.attr("endswith")(".arrow")))
            continue;
        if (!want.is_none() && bp::compare(segs[1], want, Py_NE)) continue;
        // A path whose text is refused is refused when the lookup reaches it,
        // in the manifest's order.
        nb::object relative = nb::none();
        try {
            relative = runtime_relative_path(rel);
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_RuntimeError)) throw;
        }
        out.append(nb::make_tuple(path_join(data_dir, rel), entry, rel, relative));
    }
    return out;
}

// Whether `held` has the form of what mask_files keeps: (manifest, data
// directory, universe, list of mask_files_of's 4-tuples).
bool held_mask_files_record(nb::handle held) {
    if (!PyTuple_CheckExact(held.ptr()) || PyTuple_GET_SIZE(held.ptr()) != 4) return false;
    PyObject* files = PyTuple_GET_ITEM(held.ptr(), 3);
    if (!PyList_CheckExact(files)) return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(files); ++i) {
        PyObject* record = PyList_GET_ITEM(files, i);
        if (!PyTuple_CheckExact(record) || PyTuple_GET_SIZE(record) != 4) return false;
    }
    return true;
}

// The mask files are looked up twice per candidate (its evaluation and its
// backtest) in a manifest that changes with a resync only: they are found
// once per manifest version, data directory and universe (the manifest kept
// as a private copy, compared with the adapter's each time); where each one
// leads and whether it is there are asked on every lookup.
nb::list mask_files(nb::handle self, nb::handle want) {
    nb::object manifest = self.attr("manifest");
    nb::object data_dir = self.attr("data_dir");
    nb::object held = bp::getattr_or(self, "_held_mask_files", nb::none());
    // Only a record of this function's own making is read (the attribute is
    // reachable from Python).
    if (held_mask_files_record(held)) {
        nb::tuple h = nb::borrow<nb::tuple>(held);
        if (bp::compare(h[1], data_dir, Py_EQ) && bp::compare(h[2], want, Py_EQ) &&
            bp::compare(h[0], manifest, Py_EQ))
            return nb::borrow<nb::list>(h[3]);
    }
    nb::object copy;
    try {
        copy = bp::call_cached("copy.deepcopy", manifest);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        self.attr("_held_mask_files") = nb::none();
        return mask_files_of(manifest, data_dir, want);
    }
    // Resolved from the copy, so the entries kept are what it holds.
    nb::list found = mask_files_of(copy, data_dir, want);
    self.attr("_held_mask_files") = nb::make_tuple(copy, data_dir, want, found);
    return found;
}

nb::object load_manifest_universe_mask(nb::handle self) {
    nb::list names;
    nb::object universe = self.attr("named_universe");
    nb::str name = universe.is_none() ? nb::str("")
                                      : nb::borrow<nb::str>(bp::str_of(universe).attr("strip")());
    if (nb::len(name) > 0) names.append(name);
    nb::list candidates;
    nb::object data_dir = self.attr("data_dir");
    nb::list tries = nb::len(names) > 0 ? names : nb::list();
    if (nb::len(tries) == 0) tries.append(nb::none());
    for (nb::handle want : tries) {
        for (nb::handle file : mask_files(self, want)) {
            nb::tuple record = nb::borrow<nb::tuple>(file);
            if (record[3].is_none())
                runtime_local_path(data_dir, record[2]);
            else
                runtime_resolved_path(data_dir, record[3], record[2]);
            if (path_exists(record[0])) candidates.append(nb::make_tuple(record[0], record[1]));
        }
        if (nb::len(candidates) > 0) break;
    }
    if (nb::len(candidates) == 0) return nb::none();
    if (nb::len(names) == 0 && nb::len(candidates) > 1) return nb::none();
    nb::object path = candidates[0][0], entry = candidates[0][1];
    if (mask_has_returns_filter_metadata(entry)) raise_not_ready();
    nb::object expected = manifest_sha256(entry, path);
    nb::object key = nb::make_tuple(abs_path(path), expected);
    nb::object cached = self.attr("_manifest_universe_mask_cache");
    if (!cached.is_none()) {
        if (bp::compare(self.attr("_manifest_universe_mask_cache_key"), key, Py_EQ)) {
            verify_file_sha256_again(path, expected);
            return cached;
        }
        self.attr("_manifest_universe_mask_cache") = nb::none();
        self.attr("_manifest_universe_mask_cache_key") = nb::none();
    }
    if (!self.attr("_auth").is_none()) {
        nb::object era_number = self.attr("_current_era_number")();
        if (bp::compare(self.attr("_reconstruction_initialized_era_id"),
                        self.attr("_current_era_identity")(), Py_NE))
            self.attr("_initialize_fast_backtest_runtime")(era_number);
    }
    nb::object raw = self.attr("_load_fast_runtime_feature")(path, entry);
    nb::object mask = np().attr("asarray")(bp::np::owned_input(raw), nb::arg("dtype") = "float64");
    nb::object cfg = self.attr("_plan_config")();
    nb::object shape = nb::make_tuple(bp::int_of(cfg.attr("T")), bp::int_of(cfg.attr("N_alloc")));
    if (bp::compare(mask.attr("shape"), shape, Py_NE))
        raise_not_ready(bp::Message()
                            .lit("universe mask shape ")
                            .str(mask.attr("shape"))
                            .lit(" does not match expected ")
                            .str(shape)
                            .build());
    // Shared between the search's threads: nobody may write to it.
    if (bp::truthy(mask.attr("flags").attr("writeable")))
        mask.attr("flags").attr("writeable") = false;
    self.attr("_manifest_universe_mask_cache") = mask;
    self.attr("_manifest_universe_mask_cache_key") = key;
    return mask;
}

nb::object default_universe(nb::handle self) {
    nb::object mask = self.attr("_load_manifest_universe_mask")();
    if (mask.is_none()) raise_not_ready();
    return mask;
}

nb::object load_manifest_matrix_by_substring(nb::handle self, nb::handle epoch, nb::handle needle) {
    nb::dict files = manifest_files(self.attr("manifest"));
    nb::object data_dir = self.attr("data_dir");
    for (nb::handle rel : bp::builtin("sorted")(files.attr("keys")())) {
        nb::object entry = files[rel];
        nb::str text = bp::str_of(rel);
        nb::list segs = nb::borrow<nb::list>(text.attr("split")("/"));
        if (nb::len(segs) < 4 || bp::compare(segs[0], nb::str("features"), Py_NE) ||
            bp::compare(segs[1], self.attr("named_universe"), Py_NE) ||
            bp::compare(segs[2], epoch, Py_NE) || !bp::contains(text, needle) ||
            !bp::truthy(text.attr("endswith")(".arrow")) || !is_dict(entry))
            continue;
        runtime_local_path(data_dir, rel);
        nb::object path = path_join(data_dir, rel);
        if (path_exists(path)) return self.attr("_load_fast_runtime_feature")(path, entry);
    }
    return nb::none();
}

// ------------------------------------------------------------ feature loading

nb::object load_fast_runtime_feature(nb::handle self, nb::handle feature_path,
                                     nb::handle feature_entry) {
    // A feature's bytes decide every candidate evaluated on it: an entry
    // that is not a manifest record carries no digest, and the file is not
    // used unchecked.
    if (!is_dict(feature_entry))
        bp::raise(bp::ValueError(), bp::Message()
                                        << "manifest sha256 is required for runtime feature "
                                        << feature_path);
    nb::object logical = nb::none();
    nb::object shape = feature_entry.attr("get")("logical_shape");
    if ((PyList_Check(shape.ptr()) || PyTuple_Check(shape.ptr())) && nb::len(shape) == 2) {
        nb::object r = int_or_none(shape[0]), c = int_or_none(shape[1]);
        if (!r.is_none() && !c.is_none()) logical = nb::make_tuple(r, c);
    }
    auto lowered = [&](const char* key) {
        nb::object v = feature_entry.attr("get")(key);
        return bp::truthy(v) ? nb::object(bp::str_of(v).attr("lower")()) : nb::object(nb::str(""));
    };
    nb::object format = lowered("format"), schema = lowered("schema");
    nb::object expected = manifest_sha256(feature_entry, feature_path);
    nb::object slashed = bp::str_of(feature_path).attr("replace")("\\", "/");
    bool is_mask = entry_kind_is(feature_entry, "universe_mask") ||
                   bp::contains(slashed, nb::str("/universe_masks/")) ||
                   bp::truthy(slashed.attr("startswith")("universe_masks/"));
    bool dense = !logical.is_none() && bp::compare(logical[0], nb::int_(0), Py_GT) &&
                 bp::compare(logical[1], nb::int_(0), Py_GT) &&
                 bp::compare(format, nb::str("long"), Py_NE) &&
                 !bp::contains(schema, nb::str("hash_id"));
    if (dense) {
        // One read: the digest is checked on the bytes that are parsed.
        nb::bytes data = read_file_bytes(feature_path);
        verify_bytes_sha256(feature_path, data, expected);
        try {
            nb::object table = read_arrow_table_bytes(data, /*stream_fallback=*/false);
            if (bp::contains(table.attr("column_names"), nb::str("value"))) {
                nb::object values = table.attr("column")("value").attr("to_numpy")(
                    nb::arg("zero_copy_only") = false);
                nb::object rows = logical[0], cols = logical[1];
                if (bp::compare(nb::int_(nb::len(values)), rows * cols, Py_EQ))
                    return np()
                        .attr("array")(bp::np::owned_input(values), nb::arg("dtype") = "float64")
                        .attr("reshape")(nb::make_tuple(rows, cols));
            }
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;
            nb::dict kw;
            kw["exc_info"] = bp::caught_value(e);
            bp::log_call(logger(), "debug",
                         nb::make_tuple(
                             "dense runtime feature reshape failed; using runtime reconstruction"),
                         kw);
        }
    }
    nb::object recon = self.attr("_reconstruct_feature_for_runtime");
    if (is_mask) {
        if (!self.attr("_auth").is_none())
            self.attr("_initialize_fast_backtest_runtime")(self.attr("_current_era_number")());
        nb::object shape_for =
            logical.is_none() ? self.attr("_expected_runtime_feature_shape")() : logical;
        return np().attr("asarray")(
            bp::np::owned_input(
                recon(feature_path, nb::arg("named_universe") = self.attr("named_universe"),
                      nb::arg("expected_sha256") = expected, nb::arg("expected_shape") = shape_for,
                      nb::arg("_skip_path_validation") = true)),
            nb::arg("dtype") = "float64");
    }
    return np().attr("asarray")(
        bp::np::owned_input(
            recon(feature_path, nb::arg("named_universe") = self.attr("named_universe"),
                  nb::arg("expected_sha256") = expected, nb::arg("expected_shape") = logical)),
        nb::arg("dtype") = "float64");
}

// ------------------------------------------------------------ reconstruction

// int(value), or None where it raises a type or value error; an exact int is
// its own int().
nb::object whole_or_none(nb::handle value) {
    return PyLong_CheckExact(value.ptr()) ? nb::borrow(value) : int_or_none(value);
}

nb::object expected_runtime_feature_shape(nb::handle self) {
    nb::object rows = epochspec_get(self, "T");
    if (rows.is_none()) rows = epochspec_get(self, "t_signal_is");
    nb::object cols = epochspec_get(self, "N_alloc");
    if (cols.is_none()) cols = epochspec_get(self, "n_instruments");
    nb::object r = whole_or_none(rows), c = whole_or_none(cols);
    if (r.is_none() || c.is_none()) return nb::none();
    if (bp::compare(r, nb::int_(0), Py_LE) || bp::compare(c, nb::int_(0), Py_LE)) return nb::none();
    return nb::make_tuple(r, c);
}

nb::object feature_matrix_cache_key(nb::handle self, nb::handle file_path,
                                    nb::handle named_universe, nb::handle expected_shape,
                                    nb::handle expected_sha256) {
    nb::object shape_key = nb::none();
    if (!expected_shape.is_none()) {
        nb::list items;
        bool ok = true;
        for (nb::handle item : expected_shape) {
            nb::object n = whole_or_none(item);
            if (n.is_none()) {
                ok = false;
                break;
            }
            items.append(n);
        }
        if (ok) shape_key = nb::tuple(items);
    }
    nb::object era = self.attr("_reconstruction_initialized_era_id");
    if (era.is_none()) {
        nb::object state =
            bp::getattr_or(self.attr("raw_backtester"), "_reconstruction_state", nb::dict());
        if (is_dict(state)) {
            nb::object m = state.attr("get")("market_id"), e = state.attr("get")("era_number");
            if (!m.is_none() && !e.is_none()) {
                nb::object mi = int_or_none(m), ei = int_or_none(e);
                if (!mi.is_none() && !ei.is_none()) era = nb::make_tuple(mi, ei);
            }
        }
    }
    if (era.is_none()) {
        try {
            era = self.attr("_current_era_identity")();
        } catch (nb::python_error& e) {
            if (!e.matches(not_ready_type())) throw;
            era = nb::none();
        }
    }
    nb::object absolute = abs_path(file_path);
    // id() of the bound backtest module: its address as an int.
    nb::object bound = self.attr("raw_backtester");
    nb::object identity = nb::steal(PyLong_FromVoidPtr(bound.ptr()));
    if (!identity.is_valid()) throw nb::python_error();
    return nb::make_tuple(absolute, bp::str_of(named_universe), shape_key, expected_sha256, era,
                          identity);
}

// The manifest digest of a file inside the data directory, looked up by its
// path: reconstruction never uses a synced file without one.
nb::object manifest_digest_for_path(nb::handle self, nb::handle file_path) {
    auto [root, real] = real_paths(self.attr("data_dir"), file_path);
    // Under the root the relative path is the rest after its separator.
    nb::object rel;
    Py_ssize_t nr = PyUnicode_CheckExact(root.ptr()) ? PyUnicode_GET_LENGTH(root.ptr()) : 0;
    if (nr > 1 && PyUnicode_CheckExact(real.ptr()) && PyUnicode_GET_LENGTH(real.ptr()) > nr + 1 &&
        path_within(root, real)) {
        PyObject* rest = PyUnicode_Substring(real.ptr(), nr + 1, PyUnicode_GET_LENGTH(real.ptr()));
        if (rest == nullptr) throw nb::python_error();
        rel = nb::steal(rest);
    } else
        rel = bp::call_cached("os.path.relpath", real, root)
                  .attr("replace")(bp::cached("os.sep"), "/");
    nb::object entry = manifest_files(self.attr("manifest")).get(rel, nb::none());
    if (!is_dict(entry))
        bp::raise(bp::ValueError(),
                  bp::Message() << "manifest sha256 is required for runtime feature " << file_path);
    return manifest_sha256(entry, file_path);
}

nb::object reconstruct_feature_for_runtime(nb::handle self, nb::args args, nb::kwargs kwargs_in) {
    nb::object backtester = self.attr("raw_backtester");
    if (backtester.is_none()) raise_not_ready();
    nb::dict kwargs = bp::dict_copy(kwargs_in);
    bool skip = bp::truthy(kwargs.attr("pop")("_skip_path_validation", false));
    nb::tuple values = reconstruct_arg_values(args, kwargs, self.attr("named_universe"));
    nb::object path = values[0], universe = values[1], digest = values[2], shape = values[3];
    nb::object check_universe = attr_or_none(backtester, "_validate_reconstruct_path_universe");
    if (is_callable(check_universe) && !skip) check_universe(path, universe);
    nb::object state = bp::getattr_or(backtester, "_reconstruction_state", nb::dict());
    if (!is_dict(state) || !get_of(state, nb::str("initialized")).is(Py_True))
        self.attr("_initialize_fast_backtest_runtime")(self.attr("_current_era_number")());
    if (shape.is_none()) shape = self.attr("_expected_runtime_feature_shape")();
    if (digest.is_none()) digest = manifest_digest_for_path(self, path);
    nb::object key = self.attr("_runtime_feature_matrix_cache_key")(path, universe, shape, digest);
    nb::object cache = self.attr("_runtime_feature_matrix_cache");
    nb::object cached = get_of(cache, key);
    if (!cached.is_none()) {
        verify_file_sha256_again(path, digest);
        return cached;
    }
    if (!path_exists(path))
        bp::raise(PyExc_FileNotFoundError, bp::Message() << "File not found: " << path);
    nb::bytes data = read_file_bytes(path);
    verify_bytes_sha256(path, data, digest);
    nb::object matrix = reconstruct_matrix_from_bytes(backtester, path, data, shape);
    matrix = bp::np::f64_readable(matrix);
    if (!shape.is_none() &&
        bp::compare(bp::builtin("tuple")(matrix.attr("shape")), bp::builtin("tuple")(shape), Py_NE))
        raise_not_ready(bp::Message()
                            .lit("reconstructed feature shape ")
                            .str(matrix.attr("shape"))
                            .lit(" does not match expected ")
                            .str(shape)
                            .build());
    if (bp::truthy(matrix.attr("flags").attr("writeable")))
        matrix.attr("flags").attr("writeable") = false;
    cache[key] = matrix;
    return matrix;
}

nb::object public_reconstruct_feature(nb::handle, nb::args, nb::kwargs) {
    raise_not_ready("public matrix reconstruction oracle is unsupported");
}

// ------------------------------------------------------------ refresh hooks

void clear_runtime_data_caches(nb::handle self) {
    self.attr("_clear_evaluation_cache")();
    reset_all_thread_slots(self);
    self.attr("_manifest_universe_mask_cache") = nb::none();
    self.attr("_manifest_universe_mask_cache_key") = nb::none();
    self.attr("_runtime_feature_matrix_cache").attr("clear")();
    LockGuard guard(self.attr("_era_lock"));
    self.attr("_era_strongboxstartialized_era_id") = nb::none();
    self.attr("_era_vault_cache_identity") = nb::none();
    self.attr("_reconstruction_initialized_era_id") = nb::none();
    self.attr("_reconstruction_cache_identity") = nb::none();
}

void refresh_runtime_module(nb::handle self, nb::handle module_name, nb::handle module,
                            nb::handle attribute) {
    bool backtester = bp::compare(bp::str_of(module_name), nb::str("backtester"), Py_EQ);
    nb::setattr(self, attribute, module);
    if (!backtester) return;
    if (nb::hasattr(module, "raw_vocabulary"))
        module.attr("raw_vocabulary") = bp::dict_copy(self.attr("raw_vocabulary"));
    self.attr("_clear_runtime_data_caches")();
    try {
        nb::object era = self.attr("_current_era_number")();
        self.attr("_initialize_fast_backtest_runtime")(era);
    } catch (nb::python_error& e) {
        if (e.matches(not_ready_type())) throw;
        if (!e.matches(PyExc_Exception)) throw;
        bp::raise_from(
            not_ready_type(),
            nb::str("backtester runtime reload did not initialize feature reconstruction"),
            bp::caught_value(e));
    }
}

void refresh_manifest(nb::handle self, nb::handle manifest) {
    self.attr("manifest") = manifest;
    self.attr("_manifest_universe_mask_cache") = nb::none();
    self.attr("_manifest_universe_mask_cache_key") = nb::none();
    self.attr("_runtime_feature_matrix_cache").attr("clear")();
}

void refresh_vocabulary(nb::handle self, nb::handle vocabulary) {
    if (!is_dict(vocabulary)) raise_not_ready();
    self.attr("raw_vocabulary") = bp::dict_copy(vocabulary);
    nb::object backtester = attr_or_none(self, "raw_backtester");
    if (!backtester.is_none() && nb::hasattr(backtester, "raw_vocabulary"))
        backtester.attr("raw_vocabulary") = bp::dict_copy(vocabulary);
    nb::object epochspec = self.attr("epochspec");
    nb::object registry =
        rt("_build_function_registry")(vocabulary, nb::arg("epochspec") = epochspec);
    self.attr("registry") =
        rt("_registry_with_runtime_shape")(registry, nb::arg("epochspec") = epochspec,
                                           nb::arg("raw_vocabulary") = self.attr("raw_vocabulary"));
    self.attr("dagaudit") =
        rt("_build_dagaudit")(self.attr("registry"), vocabulary, epochspec, self);
    self.attr("_clear_runtime_data_caches")();
}

void notify_data_artifact_refresh(nb::handle self, nb::handle target, nb::handle relative_path,
                                  nb::handle expected_sha256) {
    if (target.is_none() || target.is(self)) return;
    notify_refresh(target, relative_path, expected_sha256);
}

void refresh_data_artifact(nb::handle self, nb::handle relative_path, nb::handle expected_sha256) {
    self.attr("_clear_runtime_data_caches")();
    self.attr("_notify_data_artifact_refresh")(self.attr("vault"), relative_path, expected_sha256);
    self.attr("_notify_data_artifact_refresh")(self.attr("raw_backtester"), relative_path,
                                               expected_sha256);
}

}  // namespace

void add_data_methods(nb::handle scope, nb::dict& ns) {
    ns["_load_manifest_universe_mask"] =
        bp::method_in(scope, "_load_manifest_universe_mask", &load_manifest_universe_mask);
    ns["_default_universe"] = bp::method_in(scope, "_default_universe", &default_universe);
    ns["_load_manifest_matrix_by_substring"] = bp::method_in(
        scope, "_load_manifest_matrix_by_substring", &load_manifest_matrix_by_substring,
        nb::kw_only(), nb::arg("epoch").none(), nb::arg("needle").none());
    ns["_load_fast_runtime_feature"] =
        bp::method_in(scope, "_load_fast_runtime_feature", &load_fast_runtime_feature,
                      nb::arg("feature_path").none(), nb::arg("feature_entry").none());
    ns["_expected_runtime_feature_shape"] =
        bp::method_in(scope, "_expected_runtime_feature_shape", &expected_runtime_feature_shape);
    ns["_runtime_feature_matrix_cache_key"] =
        bp::method_in(scope, "_runtime_feature_matrix_cache_key", &feature_matrix_cache_key,
                      nb::arg("file_path").none(), nb::arg("named_universe").none(),
                      nb::arg("expected_shape").none(), nb::arg("expected_sha256").none());
    ns["_reconstruct_feature_for_runtime"] =
        bp::method_in(scope, "_reconstruct_feature_for_runtime", &reconstruct_feature_for_runtime);
    ns["reconstruct_feature"] =
        bp::method_in(scope, "reconstruct_feature", &public_reconstruct_feature);
    ns["_clear_runtime_data_caches"] =
        bp::method_in(scope, "_clear_runtime_data_caches", &clear_runtime_data_caches);
    ns["refresh_runtime_module"] = bp::method_in(
        scope, "refresh_runtime_module", &refresh_runtime_module, nb::arg("module_name").none(),
        nb::arg("module").none(), nb::kw_only(), nb::arg("attribute") = "raw_backtester");
    ns["refresh_manifest"] =
        bp::method_in(scope, "refresh_manifest", &refresh_manifest, nb::arg("manifest").none());
    ns["refresh_vocabulary"] = bp::method_in(scope, "refresh_vocabulary", &refresh_vocabulary,
                                             nb::arg("vocabulary").none());
    ns["refresh_data_artifact"] = bp::method_in(
        scope, "refresh_data_artifact", &refresh_data_artifact, nb::arg("relative_path").none(),
        nb::arg("expected_sha256").none() = nb::none());
    ns["_notify_data_artifact_refresh"] =
        bp::method_in(scope, "_notify_data_artifact_refresh", &notify_data_artifact_refresh,
                      nb::arg("target").none(), nb::arg("relative_path").none(),
                      nb::arg("expected_sha256").none());
}

}  // namespace brindlecap::runtime
