// Long-format files: their two columns, the backtester's reconstruction
// state, and the decoded cell coordinates with their process-wide cache.

#include "brindlecap/py/numpy.hpp"
#include "transforms.hpp"

namespace brindlecap::runtime {

namespace {

// The cache and its lock are looked up by name at each use, so nothing here holds on to either
// between calls.
nb::object cache() { return rt("_RUNTIME_COORDINATE_CACHE"); }
nb::object cache_lock() { return rt("_RUNTIME_COORDINATE_CACHE_LOCK"); }

// The key ties an entry to one backtester object, its hash key, era, expected shape and the exact
// identifier bytes. A change in any of these misses the cache and the coordinates are worked out
// again.
nb::object coordinate_cache_key(nb::handle raw_backtester, nb::handle state, nb::handle hash_ids,
                                nb::handle expected_shape) {
    // Casting a memoryview to bytes needs C-contiguous memory; the ids that long_columns_of
    // returns meet this.
    nb::object raw = bp::builtin("memoryview")(hash_ids).attr("cast")("B");
    nb::str digest = sha256_of(raw);
    nb::object key_material = state.attr("get")("hash_key");
    // Only a digest of the hash key goes into the cache key, so the key bytes do not stay in the
    // process-wide cache. Material that is not bytes-like counts as None.
    nb::object key_digest = is_bytes_like(key_material)
                                ? nb::object(sha256_of(bp::builtin("bytes")(key_material)))
                                : nb::none();
    nb::object era_number = state.attr("get")("era_number");
    nb::object count = bp::builtin("int")(hash_ids.attr("shape")[0]);
    // The tuple is used as a dictionary key, so expected_shape must be hashable: (3, 5) works, a
    // list raises TypeError at the lookup.
    return nb::make_tuple(bp::builtin("id")(raw_backtester), key_digest, era_number, expected_shape,
                          count, digest);
}

// None means a miss. A hit is moved to the end under the same lock, which keeps the least recently
// used entry at the front for coordinate_cache_put to evict.
nb::object coordinate_cache_get(nb::handle key) {
    LockGuard guard(cache_lock());
    nb::object store = cache();
    nb::object cached = store.attr("get")(key);
    if (!cached.is_none()) store.attr("move_to_end")(key);
    return cached;
}

void coordinate_cache_put(nb::handle key, nb::handle value) {
    LockGuard guard(cache_lock());
    nb::object store = cache();
    store[key] = value;
    // Assigning to a key that is already present keeps its old position, so the move is needed to
    // mark the entry as the newest.
    store.attr("move_to_end")(key);
    nb::object limit = rt("_RUNTIME_COORDINATE_CACHE_MAX_ENTRIES");
    // Eviction takes entries from the front. With a limit of 2 and a, b stored in that order,
    // adding c drops a; had a been read after b was stored, b would go instead.
    while (bp::compare(nb::int_(nb::len(store)), limit, Py_GT))
        store.attr("popitem")(nb::arg("last") = false);
}

nb::object numpy_column(nb::handle table, const char* name) {
    // Lets pyarrow copy when a column cannot be viewed directly, for example when it is split into
    // chunks or has nulls.
    return table.attr("column")(name).attr("to_numpy")(nb::arg("zero_copy_only") = false);
}

}  // namespace

// Tries the Arrow file format first and, when stream_fallback is set, the stream format next. None
// comes back only when both were tried and neither could read the bytes.
nb::object read_arrow_table_bytes(nb::handle data, bool stream_fallback) {
    nb::handle pa = bp::cached("pyarrow");
    nb::handle ipc = bp::cached("pyarrow.ipc");
    nb::object buffer = pa.attr("py_buffer")(data);
    try {
        return ipc.attr("open_file")(pa.attr("BufferReader")(buffer)).attr("read_all")();
    } catch (nb::python_error& e) {
        // Without the fallback, or for an error other than ArrowInvalid, the first failure reaches
        // the caller unchanged.
        if (!stream_fallback || !e.matches(pa.attr("ArrowInvalid"))) throw;
    }
    // A new reader over the same buffer starts again at the first byte, whatever the failed
    // attempt had consumed.
    try {
        return ipc.attr("open_stream")(pa.attr("BufferReader")(buffer)).attr("read_all")();
    } catch (nb::python_error& e) {
        if (e.matches(pa.attr("ArrowInvalid")) || e.matches(PyExc_OSError)) return nb::none();
        throw;
    }
}

// The two columns of a long-format table, checked.
nb::tuple long_columns_of(nb::handle table) {
    nb::list names = nb::list(table.attr("column_names"));
    if (!bp::contains(names, nb::str("hash_id")) || !bp::contains(names, nb::str("value")))
        bp::raise(bp::ValueError(),
                  "runtime long-format feature must contain hash_id and value columns");
    nb::object ids = np().attr("asarray")(bp::np::owned_input(numpy_column(table, "hash_id")),
                                          nb::arg("dtype") = "uint64");
    nb::object values = np().attr("asarray")(bp::np::owned_input(numpy_column(table, "value")),
                                             nb::arg("dtype") = "float64");
    // Each id must pair with one value by position, hence the one-dimensional, equal-length rule.
    // Two empty columns pass.
    if (nb::cast<int>(ids.attr("ndim")) != 1 || nb::cast<int>(values.attr("ndim")) != 1 ||
        nb::len(ids) != nb::len(values))
        bp::raise(bp::ValueError(),
                  "runtime long-format feature columns must be equal-length vectors");
    return nb::make_tuple(np().attr("ascontiguousarray")(bp::np::owned_input(ids)), values);
}

namespace {

nb::tuple arrow_long_columns(nb::handle file_path) {
    nb::object pa, ipc;
    try {
        // Both libraries are loaded before the file is touched, so a missing one is reported as
        // not ready rather than as a bare ImportError.
        np();
        ipc = nb::borrow(bp::cached("pyarrow.ipc"));
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        raise_not_ready_from(bp::caught_value(e));
    }
    // Only the file format is read here; there is no stream fallback as in read_arrow_table_bytes.
    nb::object table = ipc.attr("open_file")(file_path).attr("read_all")();
    return long_columns_of(table);
}

}  // namespace

nb::object reconstruction_state(nb::handle raw_backtester) {
    nb::object state = attr_or_none(raw_backtester, "_reconstruction_state");
    // The flag must be the True object itself: a 1 or another truthy value is refused.
    if (!is_dict(state) || !state.attr("get")("initialized").is(Py_True))
        raise_not_ready("feature reconstruction is not initialized");
    return state;
}

// Takes the pair from the cache, or else gets it from the backtester, checks it, freezes it and
// stores it. The cache lock is not held in between, so two threads missing on the same key both do
// the work and the later one replaces the entry.
nb::tuple coordinate_arrays(nb::handle raw_backtester, nb::handle state, nb::handle hash_ids,
                            nb::handle expected_shape) {
    nb::object key = coordinate_cache_key(raw_backtester, state, hash_ids, expected_shape);
    nb::object cached = coordinate_cache_get(key);
    if (!cached.is_none()) return nb::borrow<nb::tuple>(cached);
    nb::object rows, cols;
    nb::object hook = attr_or_none(raw_backtester, "_runtime_coordinate_arrays_from_hash_ids");
    // A callable hook takes precedence over decryption and does not need the state's hash key.
    if (is_callable(hook)) {
        nb::tuple pair = bp::pair_of(hook(hash_ids));
        rows = pair[0];
        cols = pair[1];
    } else {
        nb::object hash_key = state.attr("get")("hash_key");
        nb::object decrypt = attr_or_none(raw_backtester, "decrypt_hash_ids_batch");
        if (!is_callable(decrypt) || !is_bytes_like(hash_key))
            raise_not_ready("feature reconstruction is not initialized");
        // The decryptor is the definition of a cell's coordinates: the whole
        // array is decrypted. A shortcut that inferred plain indices from a
        // sample would place every unsampled record wherever its identifier
        // happened to point.
        nb::tuple pair = bp::pair_of(decrypt(bp::builtin("bytes")(hash_key), hash_ids));
        rows = pair[0];
        cols = pair[1];
    }
    // A forced copy gives the cache its own arrays: freezing them does not lock the producer's
    // arrays, and later writes by the producer cannot change cached coordinates.
    rows = np().attr("array")(bp::np::owned_input(rows), nb::arg("dtype") = "int64",
                              nb::arg("order") = "C", nb::arg("copy") = true);
    cols = np().attr("array")(bp::np::owned_input(cols), nb::arg("dtype") = "int64",
                              nb::arg("order") = "C", nb::arg("copy") = true);
    nb::object shape = hash_ids.attr("shape");
    if (bp::compare(rows.attr("shape"), shape, Py_NE) ||
        bp::compare(cols.attr("shape"), shape, Py_NE))
        raise_not_ready("feature reconstruction coordinates do not match hash_id count");
    // numpy raises on the min or max of an empty array, so empty input skips the range check and
    // is cached as an empty pair.
    if (nb::cast<size_t>(rows.attr("size")) > 0) {
        nb::object T = expected_shape[0], N = expected_shape[1];
        nb::int_ zero(0);
        // Bounds are half-open. For an expected shape of (3, 5), rows must be 0 to 2 and columns 0
        // to 4; a row of 3 is refused.
        if (bp::compare(rows.attr("min")(), zero, Py_LT) ||
            bp::compare(cols.attr("min")(), zero, Py_LT) ||
            bp::compare(rows.attr("max")(), T, Py_GE) || bp::compare(cols.attr("max")(), N, Py_GE))
            raise_not_ready("feature reconstruction coordinates exceed expected shape");
    }
    // The same arrays are handed to each later caller that hits the cache, so they are made
    // read-only before they are stored.
    rows.attr("flags").attr("writeable") = false;
    cols.attr("flags").attr("writeable") = false;
    // Storing comes after the checks, so coordinates that fail them never enter the cache through
    // this path.
    coordinate_cache_put(key, nb::make_tuple(rows, cols));
    return nb::make_tuple(rows, cols);
}

void init_transforms_coordinates(nb::module_& m) {
    // The none() marks let None reach the function bodies, which decide for themselves how to
    // treat it.
    m.def("_runtime_coordinate_cache_key", &coordinate_cache_key, nb::arg("raw_backtester").none(),
          nb::arg("state").none(), nb::arg("hash_ids").none(), nb::arg("expected_shape").none());
    m.def("_runtime_coordinate_cache_get", &coordinate_cache_get, nb::arg("cache_key").none());
    m.def("_runtime_coordinate_cache_put", &coordinate_cache_put, nb::arg("cache_key").none(),
          nb::arg("value").none());
    m.def("_runtime_arrow_long_columns", &arrow_long_columns, nb::arg("file_path").none());
    m.def("_runtime_reconstruction_state", &reconstruction_state, nb::arg("raw_backtester").none());
    m.def("_runtime_coordinate_arrays", &coordinate_arrays, nb::arg("raw_backtester").none(),
          nb::arg("state").none(), nb::arg("hash_ids").none(), nb::arg("expected_shape").none());
}

}  // namespace brindlecap::runtime
