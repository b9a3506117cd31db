// manifest.json and signals_index.json, read and joined into one payload, and
// the safe views of the manifest's file table and of an entry's digest.

#include "../transforms/transforms.hpp"
#include "brindlecap/py/checked.hpp"
#include "synced.hpp"

namespace brindlecap::runtime {

namespace {

nb::object signals_index_name() { return rt("_SIGNALS_INDEX_FILENAME"); }

// One JSON object from the bytes of a file: the text is decoded as UTF-8 and
// parsed from the very bytes that were read (and, for the signals index,
// hashed).
nb::object json_object_from(nb::handle path, nb::handle data) {
    // Bytes that are not UTF-8 or not JSON raise the decoder's own ValueError subclass, which
    // callers here let through.
    nb::object text = data.attr("decode")("utf-8");
    nb::object doc = bp::call_cached("json.loads", text);
    if (!is_dict(doc))
        bp::raise(bp::ValueError(), bp::Message() << path << " must contain a JSON object");
    return doc;
}

}  // namespace

nb::object load_json(nb::handle path) {
    // None stands for a missing file only; a file that exists but holds no JSON object raises.
    if (!path_exists(path)) return nb::none();
    return json_object_from(path, read_file_bytes(path));
}

// Looks for the reference in falling order: a non-empty signals_index string, the standard name as
// a key of files, then the first files entry whose kind is signals_index. The last may return
// another name: {"files": {"idx.json": {"kind": "signals_index"}}} gives "idx.json", which
// read_manifest_payload then refuses.
nb::object manifest_signals_index_reference(nb::handle payload) {
    if (!is_dict(payload)) return nb::none();
    nb::object ref = payload.attr("get")("signals_index");
    if (is_str(ref) && nb::len(ref) > 0) return ref;
    nb::object files = payload.attr("get")("files");
    if (!is_dict(files)) return nb::none();
    if (bp::contains(files, signals_index_name())) return signals_index_name();
    for (auto [key, value] : bp::owned_items(files)) {
        if (is_str(key) && is_dict(value) &&
            bp::compare(nb::borrow<nb::dict>(value).attr("get")("kind"), nb::str("signals_index"),
                        Py_EQ))
            return nb::borrow(key);
    }
    return nb::none();
}

// Takes a dict or an object with a files attribute, and answers a missing or malformed table with
// a new empty dict, so callers can use get without a check. A real table is returned itself, not
// copied: writing to the result changes the manifest.
nb::dict manifest_files(nb::handle manifest) {
    nb::object files;
    if (manifest.is_none()) return nb::dict();
    if (is_dict(manifest))
        files = manifest.attr("get")("files", nb::dict());
    else
        files = bp::getattr_or(manifest, "files", nb::dict());
    if (is_dict(files)) return nb::borrow<nb::dict>(files);
    return nb::dict();
}

nb::object manifest_entry_checksum(nb::handle entry) {
    if (!is_dict(entry)) return nb::none();
    nb::object value = entry.attr("get")("sha256");
    // An empty sha256 counts as missing, so checksum is tried next.
    if (!bp::truthy(value)) value = entry.attr("get")("checksum");
    if (!bp::truthy(value)) return nb::none();
    nb::object text = bp::str_of(value);
    // "sha256:ab12" becomes "ab12", and a bare "sha256:" leaves empty text, reported below as no
    // digest. The digest's form is not checked here; load_checked_signals_index passes it through
    // normalized_sha256.
    if (bp::truthy(text.attr("startswith")("sha256:"))) text = text.attr("split")(":", 1)[1];
    if (nb::len(text) == 0) return nb::none();
    return text;
}

// The signals index decides which found-signal PnL files are read, so it is
// held to the manifest's digest like every other synced file: the bytes are
// hashed and parsed in one read, and an index the manifest records no digest
// for is refused.
nb::object load_checked_signals_index(nb::handle data_dir, nb::handle manifest_payload) {
    nb::object path = path_join(data_dir, signals_index_name());
    // The caller has already found a reference to the index, so its is_dict check turns this None
    // into an error.
    if (!path_exists(path)) return nb::none();
    nb::bytes data = read_file_bytes(path);
    nb::object entry = manifest_files(manifest_payload).get(signals_index_name(), nb::none());
    nb::object expected = manifest_entry_checksum(entry);
    if (expected.is_none())
        bp::raise(bp::RuntimeError(),
                  "manifest sha256 is required for signals_index.json; refusing an unverified "
                  "signals index");
    nb::object normalized;
    try {
        normalized = normalized_sha256(expected);
    } catch (nb::python_error& e) {
        // Only ValueError is reworded to name the index, with the first error kept as its cause.
        if (!e.matches(PyExc_ValueError)) throw;
        bp::raise_from(bp::ValueError(),
                       nb::str("manifest sha256 for signals_index.json is invalid"),
                       bp::caught_value(e));
    }
    // Must come before the parse: bytes that do not match the manifest's digest raise here and
    // never reach the JSON parser.
    verify_bytes_sha256(path, data, normalized, "Synced file");
    return json_object_from(path, data);
}

nb::object read_manifest_payload(nb::handle data_dir) {
    nb::object payload = load_json(path_join(data_dir, nb::str("manifest.json")));
    // A missing manifest and an empty one both become {}, which has no reference and is returned
    // as it is.
    if (payload.is_none() || !bp::truthy(payload)) payload = nb::dict();
    nb::object ref = manifest_signals_index_reference(payload);
    if (ref.is_none()) return payload;
    // The loader below opens the fixed name whatever the manifest says, so a different reference
    // is refused rather than ignored.
    if (bp::compare(ref, signals_index_name(), Py_NE))
        bp::raise(bp::RuntimeError(), "manifest signals_index must reference signals_index.json");
    nb::object index = load_checked_signals_index(data_dir, payload);
    if (!is_dict(index))
        bp::raise(bp::RuntimeError(), "signals_index.json must contain a JSON object");
    nb::object manifest_era = payload.attr("get")("era_number");
    nb::object index_era = index.attr("get")("era_number");
    // Compared as text, so 12 and "12" agree. When either file gives no era, the comparison is
    // skipped.
    if (!manifest_era.is_none() && !index_era.is_none() &&
        bp::compare(bp::str_of(manifest_era), bp::str_of(index_era), Py_NE))
        bp::raise(bp::RuntimeError(), "signals_index.json era_number does not match manifest.json");
    // The copy is shallow: replacing top-level sections leaves payload alone, but values not
    // replaced are shared with it.
    nb::dict merged = bp::dict_copy(payload);
    for (nb::handle section : rt("_SIGNALS_INDEX_SECTIONS")) {
        nb::object value = index.attr("get")(section);
        // An absent or null section in the index keeps whatever the manifest itself had under that
        // name.
        if (value.is_none()) continue;
        if (!is_dict(value))
            bp::raise(bp::RuntimeError(), bp::Message() << "signals_index.json field " << section
                                                        << " must be an object");
        // The index's section replaces the manifest's whole; entries of the two are not mixed.
        merged[section] = bp::dict_copy(value);
    }
    // Makes the reference explicit even when it was found through files, so a later lookup on the
    // merged payload ends at its first test.
    merged["signals_index"] = signals_index_name();
    return merged;
}

void init_synced_manifest(nb::module_& m) {
    m.def("_load_json", &load_json, nb::arg("path").none());
    m.def("_manifest_signals_index_reference", &manifest_signals_index_reference,
          nb::arg("manifest_payload").none());
    m.def("_read_manifest_payload_with_signals_index", &read_manifest_payload,
          nb::arg("data_dir").none());
    m.def("_manifest_files", &manifest_files, nb::arg("manifest").none());
    m.def("_manifest_entry_checksum", &manifest_entry_checksum, nb::arg("entry").none());
}

}  // namespace brindlecap::runtime
