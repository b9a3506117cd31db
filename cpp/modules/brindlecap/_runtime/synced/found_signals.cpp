// Found signals in the synced manifest: their entries (explicit, or derived
// from PnL files), pool membership, and the loader of one signal's PnL.

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "../transforms/transforms.hpp"
#include "brindlecap/py/numpy.hpp"
#include "synced.hpp"

namespace brindlecap::runtime {

namespace {

constexpr const char* kIdFields[] = {"obfuscated_id", "signal_id", "found_signal_id", "id",
                                     "submission_id", "graph_hash"};
constexpr const char* kPoolFields[] = {"signal_pool_name", "signal_pool_id", "pool_id", "name"};
constexpr const char* kCoordinateSchema = "hash_id: uint64, value: float64";

bool is_mapping(nb::handle v) { return bp::is_mapping(v); }

using bp::mapping_get;

// Segments of a manifest path: backslashes read as slashes, empty ones dropped.
nb::list path_segments(nb::handle rel_path) {
    nb::list out;
    for (nb::handle seg : bp::str_of(rel_path).attr("replace")("\\", "/").attr("split")("/"))
        if (nb::len(seg) > 0) out.append(seg);
    return out;
}

bool seg_is(nb::handle seg, const char* text) { return bp::compare(seg, nb::str(text), Py_EQ); }

nb::object lower_kind(nb::handle meta) {
    nb::object kind = nb::borrow<nb::object>(meta).attr("get")("kind", "");
    return bp::str_of(kind).attr("lower")();
}

// The first field that is not None and whose text is not empty, as text.
nb::object first_text_field(nb::handle entry, std::initializer_list<const char*> fields) {
    for (const char* f : fields) {
        nb::object v = entry.attr("get")(f);
        if (v.is_none()) continue;
        nb::str text = bp::str_of(v);
        if (nb::len(text) > 0) return text;
    }
    return nb::none();
}

bool passes_signal_id_rule(nb::handle value) {
    try {
        validate_runtime_signal_id(value);
        return true;
    } catch (nb::python_error& e) {
        if (e.matches(PyExc_RuntimeError)) return false;
        throw;
    }
}

}  // namespace

nb::object manifest_mapping_field(nb::handle manifest, nb::handle key) {
    if (is_mapping(manifest)) return mapping_get(manifest, key);
    return bp::getattr_or(manifest, key, nb::none());
}

bool is_found_signal_pnl_entry(nb::handle rel_path, nb::handle kind) {
    if (!bp::contains(rt("_FOUND_SIGNAL_PNL_KINDS"), bp::str_of(kind).attr("lower")()))
        return false;
    nb::list segs = path_segments(rel_path);
    if (nb::len(segs) == 0) return false;
    return bp::contains(rt("_FOUND_SIGNAL_PNL_ROOTS"), segs[0]) && nb::len(segs) >= 2;
}

nb::object found_signal_entry_id(nb::handle key, nb::handle entry) {
    if (is_mapping(entry)) {
        nb::object id = first_text_field(entry, {kIdFields[0], kIdFields[1], kIdFields[2],
                                                 kIdFields[3], kIdFields[4], kIdFields[5]});
        if (!id.is_none()) return id;
    }
    if (!key.is_none()) {
        nb::str text = bp::str_of(key);
        if (nb::len(text) > 0) return text;
    }
    return nb::none();
}

nb::list found_signal_entry_files(nb::handle entry) {
    nb::list out;
    if (!is_mapping(entry)) return out;
    nb::object files = entry.attr("get")("files");
    if (!PyList_Check(files.ptr())) return out;
    for (nb::handle f : files)
        if (is_str(f) && nb::len(f) > 0) out.append(bp::str_of(f));
    return out;
}

nb::object found_signal_entry_pool_id(nb::handle entry) {
    if (!is_mapping(entry)) return nb::none();
    nb::object id =
        first_text_field(entry, {kPoolFields[0], kPoolFields[1], kPoolFields[2], kPoolFields[3]});
    if (!id.is_none()) return id;
    for (nb::handle f : found_signal_entry_files(entry)) {
        nb::list segs = path_segments(f);
        if (nb::len(segs) >= 2 && seg_is(segs[0], "found_signals")) return segs[1];
    }
    return nb::none();
}

nb::dict found_signal_entries(nb::handle manifest) {
    nb::dict result;
    nb::object explicit_section = manifest_mapping_field(manifest, nb::str("found_signals"));
    if (is_mapping(explicit_section))
        for (nb::handle item : explicit_section.attr("items")()) {
            nb::tuple pair = bp::pair_of(item);
            result[pair[0]] = pair[1];
        }
    nb::object files = manifest_mapping_field(manifest, nb::str("files"));
    if (!is_mapping(files)) return result;
    for (nb::handle item : files.attr("items")()) {
        nb::tuple pair = bp::pair_of(item);
        nb::object rel = pair[0], meta = pair[1];
        if (!is_str(rel) || !is_mapping(meta)) continue;
        nb::object kind = lower_kind(meta);
        if (!is_found_signal_pnl_entry(rel, kind)) continue;
        nb::list segs = path_segments(rel);
        if (nb::len(segs) < 5 || !seg_is(segs[0], "found_signals") ||
            !seg_is(segs[3], "signal_is") || !seg_is(segs[4], "pnl.arrow"))
            continue;
        nb::object pool = segs[1];
        nb::object sid_field = meta.attr("get")("signal_id");
        nb::object sid = bp::truthy(sid_field) ? nb::object(bp::str_of(sid_field)) : segs[2];
        if (!passes_signal_id_rule(pool) || !passes_signal_id_rule(sid)) continue;
        nb::dict derived = bp::dict_copy(meta);
        derived.attr("setdefault")("signal_id", sid);
        derived.attr("setdefault")("obfuscated_id", sid);
        derived.attr("setdefault")("signal_pool_id", pool);
        nb::list one;
        one.append(rel);
        derived.attr("setdefault")("files", one);
        derived.attr("setdefault")("epoch", "signal_is");
        nb::object key = sid;
        nb::object existing = result.get(sid, nb::none());
        if (!existing.is_none()) {
            nb::object existing_pool = found_signal_entry_pool_id(existing);
            if (!existing_pool.is_none() && bp::compare(existing_pool, pool, Py_NE))
                key = bp::Message().str(pool).lit("/").str(sid).build();
        }
        if (!bp::contains(result, key)) result[key] = derived;
    }
    return result;
}

namespace {

// One found signal of a manifest as the loader resolves it: the entry, and
// once the checks of the entry and of its file's relative path passed (they
// read the manifest version alone), that path as the manifest gives it and
// as its segments joined, the file's digest and logical shape. Where the
// path leads is asked again on every load: a link put in place of the file
// or of a folder above it changes that without changing the manifest.
struct ResolvedSignal {
    nb::object id, pool, entry;
    nb::object rel, relative, expected, shape;  // unset until resolved
};

std::vector<ResolvedSignal> found_signal_list(nb::handle manifest) {
    std::vector<ResolvedSignal> out;
    for (auto [key, entry] : found_signal_entries(manifest))
        out.push_back(ResolvedSignal{found_signal_entry_id(key, entry),
                                     found_signal_entry_pool_id(entry), nb::borrow(entry)});
    return out;
}

// The one signal of `signal_id` (and of `pool_name`, when one is given);
// null when there is none, refused when several match.
const ResolvedSignal* pick_found_signal(const std::vector<ResolvedSignal>& signals,
                                        nb::handle signal_id, nb::handle pool_name) {
    const ResolvedSignal* match = nullptr;
    size_t matches = 0;
    for (const ResolvedSignal& s : signals) {
        if (bp::compare(s.id, signal_id, Py_NE)) continue;
        if (!pool_name.is_none() && bp::compare(s.pool, pool_name, Py_NE)) continue;
        if (matches++ == 0) match = &s;
    }
    if (matches > 1) {
        bp::Message msg;
        msg << "manifest has multiple found_signals entries for signal_id=" << bp::Repr{signal_id};
        if (!pool_name.is_none()) msg << " and pool_name=" << bp::Repr{pool_name};
        bp::raise(bp::RuntimeError(), msg);
    }
    return match;
}

}  // namespace

nb::object found_signal_entry_for_id(nb::handle manifest, nb::handle signal_id,
                                     nb::handle pool_name) {
    std::vector<ResolvedSignal> signals = found_signal_list(manifest);
    const ResolvedSignal* match = pick_found_signal(signals, signal_id, pool_name);
    return match ? match->entry : nb::none();
}

nb::object manifest_logical_shape(nb::handle info) {
    if (!is_mapping(info)) return nb::none();
    nb::object shape = info.attr("get")("logical_shape");
    if (!(PyList_Check(shape.ptr()) || PyTuple_Check(shape.ptr())) || nb::len(shape) != 2)
        return nb::none();
    nb::object rows, cols;
    try {
        rows = bp::int_of(shape[0]);
        cols = bp::int_of(shape[1]);
    } catch (nb::python_error& e) {
        if (e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError)) return nb::none();
        throw;
    }
    if (bp::compare(rows, nb::int_(0), Py_LE) || bp::compare(cols, nb::int_(0), Py_LE))
        return nb::none();
    return nb::make_tuple(rows, cols);
}

bool found_pnl_is_coordinate_format(nb::handle info) {
    if (!is_mapping(info)) return false;
    nb::object fmt = bp::str_of(info.attr("get")("format", "")).attr("lower")();
    return seg_is(fmt, "long") &&
           bp::compare(info.attr("get")("schema"), nb::str(kCoordinateSchema), Py_EQ);
}

bool canonical_found_signal_pnl_path(nb::handle rel_path, nb::handle signal_id,
                                     nb::handle pool_name) {
    nb::list segs = path_segments(rel_path);
    return nb::len(segs) == 5 && seg_is(segs[0], "found_signals") &&
           (pool_name.is_none() || bp::compare(segs[1], pool_name, Py_EQ)) &&
           bp::compare(segs[2], signal_id, Py_EQ) && seg_is(segs[3], "signal_is") &&
           seg_is(segs[4], "pnl.arrow");
}

namespace {

// The signal-pool section of the manifest's `pools`.
nb::object signal_pool_section(nb::handle pools) {
    for (const char* key : {"signal", "signals", "signal_pools"}) {
        nb::object v = pools.attr("get")(key);
        if (bp::truthy(v)) return v;
    }
    return nb::none();
}

void append_unique(nb::dict& result, nb::handle pool, nb::handle sid) {
    if (!bp::contains(result, pool)) result[pool] = nb::list();
    nb::list ids = nb::borrow<nb::list>(result[pool]);
    if (!bp::contains(ids, sid)) ids.append(sid);
}

}  // namespace

nb::dict manifest_found_signal_ids_by_pool(nb::handle manifest) {
    nb::dict result;
    for (auto [key, entry] : found_signal_entries(manifest)) {
        nb::object sid = found_signal_entry_id(key, entry);
        nb::object pool = found_signal_entry_pool_id(entry);
        if (!bp::truthy(sid) || !bp::truthy(pool)) continue;
        if (!passes_signal_id_rule(sid) || !passes_signal_id_rule(pool)) continue;
        append_unique(result, pool, sid);
    }
    nb::object pools = manifest_mapping_field(manifest, nb::str("pools"));
    if (!is_mapping(pools)) return result;
    nb::object section = signal_pool_section(pools);
    std::vector<std::pair<nb::object, nb::object>> walk;
    if (is_mapping(section)) {
        for (nb::handle item : section.attr("items")()) {
            nb::tuple pair = bp::pair_of(item);
            walk.emplace_back(pair[0], pair[1]);
        }
    } else if (PyList_Check(section.ptr())) {
        for (nb::handle pool : section) walk.emplace_back(nb::none(), nb::borrow(pool));
    }
    for (auto& [key, pool] : walk) {
        if (!is_mapping(pool)) continue;
        nb::object pool_id = key;
        for (const char* f : {"signal_pool_name", "signal_pool_id", "id", "name"}) {
            nb::object v = pool.attr("get")(f);
            if (bp::truthy(v)) {
                pool_id = v;
                break;
            }
        }
        nb::object ids = pool.attr("get")("found_signal_ids");
        nb::list id_list;
        if (is_str(ids))
            id_list.append(ids);
        else if (PyList_Check(ids.ptr()) || PyTuple_Check(ids.ptr()))
            id_list = nb::list(ids);
        else
            continue;
        if (!bp::truthy(pool_id)) continue;
        nb::str pool_text = bp::str_of(pool_id);
        if (!passes_signal_id_rule(pool_text)) continue;
        for (nb::handle id : id_list) {
            if (id.is_none()) continue;
            nb::str text = bp::str_of(id);
            if (nb::len(text) == 0 || !passes_signal_id_rule(text)) continue;
            append_unique(result, pool_text, text);
        }
    }
    return result;
}

bool manifest_has_found_signal_membership(nb::handle manifest) {
    if (is_mapping(manifest_mapping_field(manifest, nb::str("found_signals")))) return true;
    nb::object files = manifest_mapping_field(manifest, nb::str("files"));
    if (is_mapping(files))
        for (nb::handle item : files.attr("items")()) {
            nb::tuple pair = bp::pair_of(item);
            if (is_str(pair[0]) && is_mapping(pair[1]) &&
                is_found_signal_pnl_entry(pair[0], lower_kind(pair[1])))
                return true;
        }
    nb::object pools = manifest_mapping_field(manifest, nb::str("pools"));
    if (!is_mapping(pools)) return false;
    nb::object section = signal_pool_section(pools);
    nb::object members;
    if (is_mapping(section))
        members = section.attr("values")();
    else if (PyList_Check(section.ptr()))
        members = section;
    else
        return false;
    for (nb::handle pool : members)
        if (is_mapping(pool) && bp::contains(pool, nb::str("found_signal_ids"))) return true;
    return false;
}

void apply_manifest_found_signal_ids(nb::handle epochspec, nb::handle manifest) {
    if (!manifest_has_found_signal_membership(manifest)) return;
    nb::dict by_pool = manifest_found_signal_ids_by_pool(manifest);
    nb::object pools = epochspec.attr("get")("signal_pools");
    if (!PyList_Check(pools.ptr())) return;
    for (nb::handle pool : pools) {
        if (!is_dict(pool)) continue;
        nb::list ids;
        for (nb::handle name : rt("_reservoirtag_lookup_names")(pool, "signal"))
            for (nb::handle id : by_pool.get(name, nb::list()))
                if (!bp::contains(ids, id)) ids.append(id);
        pool[nb::str("found_signal_ids")] = ids;
        pool[rt("_FOUND_SIGNAL_MEMBERSHIP_CONFIRMED_FIELD")] = true;
    }
}

// ------------------------------------------------------------ PnL loading

namespace {

// A read that failed for want of the machine's resources (descriptors,
// memory, disk) says nothing of the file: it is no missing file, and the
// error goes on for the search to wait out.
bool machine_read_fault(nb::python_error& e) {
    nb::object code = bp::getattr_or(e.value(), "errno", nb::none());
    if (!PyLong_CheckExact(code.ptr())) return false;
    long n = PyLong_AsLong(code.ptr());
    if (n == -1 && PyErr_Occurred()) throw nb::python_error();
    return n == EMFILE || n == ENFILE || n == ENOMEM || n == ENOBUFS || n == ENOSPC || n == EDQUOT;
}

}  // namespace

nb::object load_runtime_pnl_array(nb::handle local_path, nb::handle raw_backtester,
                                  nb::handle expected_shape, nb::handle expected_sha256) {
    nb::str path = bp::str_of(local_path);
    bool npy = bp::truthy(path.attr("endswith")(".npy"));
    bool arrow = bp::truthy(path.attr("endswith")(".arrow"));
    if (!npy && !arrow) return nb::none();
    // The bytes are read once: a digest given by the manifest is checked on
    // exactly the bytes that are parsed.
    nb::object data;
    try {
        data = read_file_bytes(local_path);
    } catch (nb::python_error& e) {
        if (npy || !e.matches(PyExc_OSError) || machine_read_fault(e)) throw;
        return nb::none();
    }
    if (!expected_sha256.is_none())
        verify_bytes_sha256(local_path, data, normalized_sha256(expected_sha256));
    if (npy)
        return np().attr("load")(bp::call_cached("io.BytesIO", data),
                                 nb::arg("allow_pickle") = false);
    nb::object table = read_arrow_table_bytes(data, /*stream_fallback=*/true);
    if (table.is_none()) return nb::none();
    nb::list names = nb::list(table.attr("schema").attr("names"));
    if (nb::len(names) == 0) return np().attr("empty")(0, nb::arg("dtype") = "float64");
    if (bp::contains(names, nb::str("hash_id")) && bp::contains(names, nb::str("value"))) {
        if (raw_backtester.is_none()) return nb::none();
        return reconstruct_matrix_from_bytes(raw_backtester, local_path, data, expected_shape);
    }
    nb::list columns;
    for (nb::handle name : names)
        columns.append(table.attr("column")(name).attr("combine_chunks")().attr("to_numpy")(
            nb::arg("zero_copy_only") = false));
    if (nb::len(columns) == 1)
        return np().attr("asarray")(bp::np::owned_input(columns[0]), nb::arg("dtype") = "float64");
    return np().attr("column_stack")(columns).attr("astype")("float64", nb::arg("copy") = false);
}

namespace {

// The found-signal entries of one manifest version, with what the loader
// resolved of them. Made when a manifest that differs from the last one is
// seen; never changed afterwards except to note a resolution, so a worker
// may keep using the one it took while another replaces it.
struct ManifestIndex {
    nb::object manifest;
    std::vector<ResolvedSignal> signals;
    // The manager's held manifest last found to be this version (see
    // ReadManifest), or none; set and read with the interpreter lock held.
    mutable nb::object held_source;
};

// What path_exists and file_identity read of a plain text path: the bytes
// the file system is given for it (os.fsencode), or None when the path is
// not an exact str, does not encode or holds a NUL (those keep the general
// helpers).
nb::object fs_path_bytes(nb::handle p) {
    if (!PyUnicode_CheckExact(p.ptr())) return nb::none();
    PyObject* raw = PyUnicode_EncodeFSDefault(p.ptr());
    if (raw == nullptr) {
        PyErr_Clear();
        return nb::none();
    }
    nb::object encoded = nb::steal(raw);
    const Py_ssize_t n = PyBytes_GET_SIZE(raw);
    if (std::memchr(PyBytes_AS_STRING(raw), '\0', static_cast<size_t>(n)) != nullptr)
        return nb::none();
    return encoded;
}

// file_identity of the path whose bytes are `fs` (held by the caller for the
// call), stat'ed with the interpreter lock released: None when it cannot be.
nb::object file_identity_unlocked(const nb::object& fs) {
    const char* raw = PyBytes_AS_STRING(fs.ptr());
    struct stat st;
    int rc;
    {
        nb::gil_scoped_release release;
        rc = ::stat(raw, &st);
    }
    if (rc != 0) return nb::none();
    return file_identity_of(st);
}

// Whether the file a held matrix was parsed from still holds the bytes that
// passed the digest check: trusted by its stamp `now` (taken by the caller
// during this call) when it is the very file that passed, else hashed again
// in full. Bytes of the expected digest are the bytes the held matrix was
// parsed from, so it is what parsing them again would give. A file that
// cannot be read or hashes otherwise is left to the full load, which
// reports it.
bool held_file_still_matches(nb::handle local, nb::handle key, nb::handle expected,
                             nb::handle now) {
    if (!now.is_none() && checked_and_unchanged_at(key, expected, now)) return true;
    nb::object before = file_identity(local);
    nb::object actual;
    try {
        actual = file_sha256_unlocked(local);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_OSError)) throw;
        return false;
    }
    if (bp::compare(actual, expected, Py_NE)) return false;
    note_checked(local, expected, before);
    return true;
}

}  // namespace

// The found-signal PnL loader of one runtime. The pool gates load every
// found signal's PnL for every candidate; the loader keeps, per manifest
// version, the found-signal entries and what the checks of each entry found
// (a manifest equal to the one last seen is the same version), and per file
// the matrix it parsed (see load). Where each file's path leads, and the
// suffix of what it leads to, are asked on every load.
struct FoundSignalPnlLoader {
    nb::object data_dir, sync_manager, raw_backtester;
    nb::dict parsed;  // read and written with the interpreter lock held
    std::shared_ptr<const ManifestIndex> index;

    std::shared_ptr<const ManifestIndex> index_for(const ReadManifest& read) {
        nb::handle manifest = read.manifest;
        std::shared_ptr<const ManifestIndex> held = index;
        // The manager's held manifest is replaced, never changed, when the
        // synced one changes: the very object seen last is that version.
        if (held && read.held && held->held_source.is(manifest)) return held;
        if (held && bp::compare(held->manifest, manifest, Py_EQ)) {
            if (read.held) held->held_source = nb::borrow(manifest);
            return held;
        }
        // The version is kept as a private copy: a manifest object handed
        // out again may have been changed in place since, and is compared
        // with the copy like any other.
        auto made = std::make_shared<ManifestIndex>();
        try {
            made->manifest = bp::call_cached("copy.deepcopy", manifest);
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;
            made->manifest = nb::borrow(manifest);  // not copyable: used for this call only
            made->signals = found_signal_list(made->manifest);
            return made;
        }
        made->signals = found_signal_list(made->manifest);
        if (read.held) made->held_source = nb::borrow(manifest);
        index = made;
        return made;
    }

    // The PnL of one found signal under the sync manager's current manifest;
    // `copy` false gives the held matrix itself (read-only), for callers that
    // only read it.
    nb::object load(nb::handle signal_id, nb::handle pool_name, bool copy);
};

nb::object FoundSignalPnlLoader::load(nb::handle signal_id, nb::handle pool_name, bool copy) {
    // The ids are checked before the sync manager is asked for anything.
    validate_runtime_signal_id(signal_id);
    if (!pool_name.is_none()) validate_runtime_signal_id(pool_name);
    const ReadManifest read = manifest_to_read(sync_manager);
    nb::handle manifest = read.manifest;
    nb::object files = manifest_mapping_field(manifest, BRINDLECAP_NAME("files"));
    if (!bp::truthy(files)) files = nb::dict();
    if (!is_mapping(files)) return nb::none();
    std::shared_ptr<const ManifestIndex> version = index_for(read);
    const ResolvedSignal* match = pick_found_signal(version->signals, signal_id, pool_name);
    if (match == nullptr) return nb::none();
    nb::object rel, relative, expected, shape;
    // A resolution is shared by the calls of one signal id and pool name
    // (the checks below depend on both); another pool name resolves afresh.
    const bool resolved = match->rel.is_valid() && bp::compare(match->pool, pool_name, Py_EQ);
    nb::object meta;
    if (resolved) {
        rel = match->rel;
        relative = match->relative;
        expected = match->expected;
        shape = match->shape;
    } else {
        nb::object entry = match->entry;
        nb::list entry_files = found_signal_entry_files(entry);
        if (nb::len(entry_files) != 1)
            bp::raise(bp::RuntimeError(),
                      bp::Message()
                          << "found-signal manifest entry must declare exactly one PnL file "
                             "for signal_id="
                          << bp::Repr{signal_id} << "; got " << bp::Repr{entry_files});
        rel = entry_files[0];
        meta = files.attr("get")(rel);
        if (!is_mapping(meta))
            bp::raise(bp::RuntimeError(),
                      bp::Message() << "found-signal manifest entry references missing file "
                                       "metadata for signal_id="
                                    << bp::Repr{signal_id} << ": " << bp::Repr{rel});
        if (!seg_is(lower_kind(meta), "found_signal_is_pnl"))
            bp::raise(bp::RuntimeError(), bp::Message()
                                              << "found-signal PnL manifest entry must have "
                                                 "kind 'found_signal_is_pnl' for signal_id="
                                              << bp::Repr{signal_id});
        relative = runtime_relative_path(rel);
    }
    // Where the file is, links followed, inside the data directory: asked on
    // every load.
    nb::object local = runtime_resolved_path(data_dir, relative, rel);
    if (!resolved) {
        nb::object kind = lower_kind(meta);
        if (!is_found_signal_pnl_entry(rel, kind) ||
            !canonical_found_signal_pnl_path(rel, signal_id, pool_name))
            bp::raise(bp::RuntimeError(), bp::Message()
                                              << "Unsafe manifest file path for found-signal PnL: "
                                              << bp::Repr{rel});
        if (!found_pnl_is_coordinate_format(meta))
            bp::raise(bp::RuntimeError(),
                      bp::Message() << "found-signal PnL manifest entry must be coordinate long "
                                       "format for signal_id="
                                    << bp::Repr{signal_id});
        if (raw_backtester.is_none())
            bp::raise(bp::RuntimeError(),
                      "coordinate found-signal PnL requires raw backtester reconstruction");
        // A found signal's PnL decides the pool gates; like every synced data
        // file it is used only under the manifest's digest (checked before the
        // file is looked at, so an entry without one is refused outright).
        expected = manifest_sha256(meta, rel);
        shape = manifest_logical_shape(meta);
        if (bp::compare(match->pool, pool_name, Py_EQ)) {
            // Written under the interpreter lock without running Python in
            // between, the path that marks the resolution last.
            auto* s = const_cast<ResolvedSignal*>(match);
            s->relative = relative;
            s->expected = expected;
            s->shape = shape;
            s->rel = rel;
        }
    }
    // The suffix of the file the path leads to, asked on every load as well
    // (refused only once the file exists).
    if (!bp::truthy(bp::str_of(local).attr("endswith")(".arrow"))) {
        if (!path_exists(local)) return nb::none();
        bp::raise(bp::RuntimeError(),
                  bp::Message() << "found-signal PnL manifest entry must use canonical Arrow "
                                   "path for signal_id="
                                << bp::Repr{signal_id} << ": " << bp::Repr{rel});
    }
    nb::object key = abs_path(local);
    nb::object local_fs = fs_path_bytes(local);
    // One stat of the file serves both its existence and its stamp for the
    // held matrix; a path that is not plain text keeps the general helpers.
    nb::object now;
    if (!local_fs.is_none()) {
        now = file_identity_unlocked(local_fs);
        if (now.is_none()) return nb::none();
    } else {
        if (!path_exists(local)) return nb::none();
        now = file_identity(local);
    }
    // The loader keeps the matrix it parsed from a file, one per file, and
    // serves it while the file is the very one that passed the digest check
    // (see checked_and_unchanged), for the same digest, shape and era of the
    // backtester's reconstruction; another era's entries are all dropped.
    // The loader is made anew with each runtime, so nothing outlives it.
    nb::object state =
        bp::getattr_or(raw_backtester, BRINDLECAP_NAME("_reconstruction_state"), nb::none());
    nb::object era = nb::none();
    if (is_mapping(state))
        era = nb::make_tuple(mapping_get(state, BRINDLECAP_NAME("market_id")),
                             mapping_get(state, BRINDLECAP_NAME("era_number")));
    PyObject* held = PyDict_GetItemWithError(parsed.ptr(), key.ptr());  // borrowed
    if (!held && PyErr_Occurred()) throw nb::python_error();
    if (held) {
        nb::tuple entry = nb::borrow<nb::tuple>(held);
        if (bp::compare(entry[0], era, Py_NE)) {
            PyDict_Clear(parsed.ptr());
        } else if (bp::compare(entry[1], expected, Py_EQ) && bp::compare(entry[2], shape, Py_EQ) &&
                   held_file_still_matches(local, key, expected, now)) {
            return copy ? nb::object(entry[3].attr("copy")()) : nb::object(entry[3]);
        } else if (PyDict_DelItem(parsed.ptr(), key.ptr()) != 0) {
            // The checks above run Python and stat the file, so another worker
            // sharing this loader may have dropped the entry meanwhile.
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw nb::python_error();
            PyErr_Clear();
        }
    }
    nb::object before = file_identity(local);
    nb::object pnl = load_runtime_pnl_array(local, raw_backtester, shape, expected);
    if (Py_IS_TYPE(pnl.ptr(), (PyTypeObject*)bp::cached("numpy.ndarray").ptr())) {
        note_checked(local, expected, before);
        // The held matrix is lent to readers as it is: read-only, so that no
        // caller can change what later calls are served.
        nb::object kept_pnl = pnl.attr("copy")();
        kept_pnl.attr("setflags")(nb::arg("write") = false);
        nb::object kept = nb::make_tuple(era, expected, shape, kept_pnl);
        if (PyDict_SetItem(parsed.ptr(), key.ptr(), kept.ptr()) != 0) throw nb::python_error();
        if (!copy) return kept_pnl;
    }
    return pnl;
}

FoundSignalPnlLoader* native_found_signal_loader(nb::handle loader) {
    FoundSignalPnlLoader* out = nullptr;
    if (!nb::try_cast<FoundSignalPnlLoader*>(loader, out, false)) return nullptr;
    return out;
}

ReadManifest manifest_to_read(nb::handle sync_manager) {
    ReadManifest out;
    nb::object read = bp::getattr_or(sync_manager, "_manifest_to_read", nb::none());
    if (!PyCallable_Check(read.ptr())) {
        out.manifest = sync_manager.attr("get_manifest")();
        return out;
    }
    out.manifest = read();
    // Held: the very dict the manager keeps parsed (its `_manifest_cache`
    // is (file stamp, manifest, serialised form)).
    nb::object cache = bp::getattr_or(sync_manager, "_manifest_cache", nb::none());
    out.held = PyDict_CheckExact(out.manifest.ptr()) && PyTuple_CheckExact(cache.ptr()) &&
               PyTuple_GET_SIZE(cache.ptr()) >= 2 &&
               PyTuple_GET_ITEM(cache.ptr(), 1) == out.manifest.ptr();
    return out;
}

nb::object found_signal_loader_load(FoundSignalPnlLoader* loader, nb::handle signal_id,
                                    nb::handle pool_name) {
    return loader->load(signal_id, pool_name, /*copy=*/false);
}

namespace {

// The loader holds the runtime's sync manager and backtester, which may hold
// the loader back (through the adapter): the collector must see its members.
int loader_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    if (!nb::inst_ready(self)) return 0;
    auto* loader = nb::inst_ptr<FoundSignalPnlLoader>(self);
    Py_VISIT(loader->data_dir.ptr());
    Py_VISIT(loader->sync_manager.ptr());
    Py_VISIT(loader->raw_backtester.ptr());
    Py_VISIT(loader->parsed.ptr());
    if (loader->index) {
        Py_VISIT(loader->index->manifest.ptr());
        Py_VISIT(loader->index->held_source.ptr());
        for (const ResolvedSignal& s : loader->index->signals)
            for (const nb::object* o :
                 {&s.id, &s.pool, &s.entry, &s.rel, &s.relative, &s.expected, &s.shape})
                Py_VISIT(o->ptr());
    }
    return 0;
}

int loader_clear(PyObject* self) {
    auto* loader = nb::inst_ptr<FoundSignalPnlLoader>(self);
    loader->index.reset();
    loader->data_dir.reset();
    loader->sync_manager.reset();
    loader->raw_backtester.reset();
    loader->parsed.clear();
    return 0;
}

PyType_Slot loader_slots[] = {
    {Py_tp_traverse, (void*)loader_traverse}, {Py_tp_clear, (void*)loader_clear}, {0, nullptr}};

}  // namespace

nb::object load_found_signal_pnl_factory(nb::handle data_dir, nb::handle sync_manager,
                                         nb::handle raw_backtester) {
    auto* loader = new FoundSignalPnlLoader{nb::borrow(data_dir), nb::borrow(sync_manager),
                                            nb::borrow(raw_backtester), nb::dict(), nullptr};
    return nb::cast(loader, nb::rv_policy::take_ownership);
}

void init_synced_found_signals(nb::module_& m) {
    m.def("_manifest_mapping_field", &manifest_mapping_field, nb::arg("manifest").none(),
          nb::arg("key").none());
    m.def("_is_found_signal_pnl_entry", &is_found_signal_pnl_entry, nb::arg("rel_path").none(),
          nb::arg("kind").none());
    m.def("_manifest_found_signal_entry_id", &found_signal_entry_id, nb::arg("entry_key").none(),
          nb::arg("entry").none());
    m.def("_manifest_found_signal_entry_files", &found_signal_entry_files, nb::arg("entry").none());
    m.def("_manifest_found_signal_entry_pool_id", &found_signal_entry_pool_id,
          nb::arg("entry").none());
    m.def("_manifest_found_signal_entries", &found_signal_entries, nb::arg("manifest").none());
    m.def("_manifest_found_signal_entry_for_id", &found_signal_entry_for_id,
          nb::arg("manifest").none(), nb::arg("signal_id").none(),
          nb::arg("pool_name").none() = nb::none());
    m.def("_manifest_logical_shape", &manifest_logical_shape, nb::arg("info").none());
    m.def("_manifest_found_pnl_is_coordinate_format", &found_pnl_is_coordinate_format,
          nb::arg("info").none());
    m.def("_manifest_canonical_found_signal_pnl_path", &canonical_found_signal_pnl_path,
          nb::arg("rel_path").none(), nb::arg("signal_id").none(),
          nb::arg("pool_name").none() = nb::none());
    m.def("_manifest_found_signal_ids_by_pool", &manifest_found_signal_ids_by_pool,
          nb::arg("manifest").none());
    m.def("_manifest_has_found_signal_membership", &manifest_has_found_signal_membership,
          nb::arg("manifest").none());
    m.def("_apply_manifest_found_signal_ids", &apply_manifest_found_signal_ids,
          nb::arg("epochspec").none(), nb::arg("manifest").none());
    m.def("_load_runtime_pnl_array", &load_runtime_pnl_array, nb::arg("local_path").none(),
          nb::arg("raw_backtester").none() = nb::none(),
          nb::arg("expected_shape").none() = nb::none(), nb::kw_only(),
          nb::arg("expected_sha256").none() = nb::none());
    nb::class_<FoundSignalPnlLoader>(m, "_FoundSignalPnlLoader", nb::type_slots(loader_slots))
        .def(
            "__call__",
            [](FoundSignalPnlLoader& self, nb::handle signal_id, nb::handle pool_name) {
                // Every call reads the current manifest, so a resync is seen
                // at the next call.
                return self.load(signal_id, pool_name, /*copy=*/true);
            },
            nb::arg("signal_id").none(), nb::arg("pool_name").none() = nb::none());
    m.def("_load_found_signal_pnl_factory", &load_found_signal_pnl_factory,
          nb::arg("data_dir").none(), nb::arg("sync_manager").none(),
          nb::arg("raw_backtester").none() = nb::none());
}

}  // namespace brindlecap::runtime
