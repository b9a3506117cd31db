// Guards between synced files and their readers: manifest paths joined safely
// under the data directory, found-signal ids usable as one path segment, and
// the 60-byte seed envelope.

#include <sys/stat.h>

#include "brindlecap/py/checked.hpp"
#include "synced.hpp"

namespace brindlecap::runtime {

nb::object validate_shuffle_blob(nb::handle blob) {
    if (!PyBytes_Check(blob.ptr()) && !PyByteArray_Check(blob.ptr()))
        bp::raise(bp::TypeError(), "shuffle_seed.enc must be bytes");
    Py_ssize_t n = PyObject_Length(blob.ptr());
    if (n != 60)
        bp::raise(bp::ValueError(), bp::Message() << "Shuffle seed must be 60 bytes, got "
                                                  << static_cast<long long>(n));
    if (PyBytes_CheckExact(blob.ptr())) return nb::borrow(blob);
    return nb::steal(PyBytes_FromObject(blob.ptr()));
}

nb::str runtime_relative_path(nb::handle rel_path) {
    if (!is_str(rel_path) || !bp::truthy(rel_path.attr("strip")()))
        bp::raise(bp::RuntimeError(),
                  "Unsafe manifest file path: expected a non-empty relative path");
    if (bp::contains(rel_path, nb::str("\0", 1)))
        bp::raise(bp::RuntimeError(), bp::Message()
                                          << "Unsafe manifest file path contains NUL byte: "
                                          << bp::Repr{rel_path});
    nb::object normalized = rel_path.attr("replace")("\\", "/").attr("strip")();
    if (bp::truthy(normalized.attr("startswith")("/")))
        bp::raise(bp::RuntimeError(), bp::Message()
                                          << "Unsafe manifest file path must be relative: "
                                          << bp::Repr{rel_path});
    nb::list segments = nb::borrow<nb::list>(normalized.attr("split")("/"));
    for (nb::handle seg : segments) {
        std::string s = bp::utf8_of(seg, "manifest file path");
        if (s.empty() || s == "." || s == "..")
            bp::raise(bp::RuntimeError(), bp::Message()
                                              << "Unsafe manifest file path contains traversal: "
                                              << bp::Repr{rel_path});
    }
    // A manifest naming the agent's own state (the wallet key, the tracking
    // database, the receipt journal) never makes it read as era data.
    nb::str joined = nb::borrow<nb::str>(nb::str("/").attr("join")(segments));
    nb::object owned =
        bp::call_cached("brindlecap._local_state_permissions.agent_owned_name", joined);
    if (!owned.is_none())
        bp::raise(bp::RuntimeError(), bp::Message()
                                          << "Unsafe manifest file path names the agent's own "
                                          << bp::Repr{owned} << ": " << bp::Repr{rel_path});
    return joined;
}

nb::object runtime_resolved_path(nb::handle data_dir, nb::handle relative, nb::handle rel_path) {
    // The data directory and the path under it resolved together: the path's
    // own resolution passes through the data directory's, so it is the
    // resolved data directory joined with the relative path, then resolved.
    auto [root, candidate] = real_paths(data_dir, path_join(data_dir, relative));
    if (!path_within(root, candidate))
        bp::raise(bp::RuntimeError(), bp::Message()
                                          << "Unsafe manifest file path escapes data_dir: "
                                          << bp::Repr{rel_path});
    return candidate;
}

nb::object runtime_local_path(nb::handle data_dir, nb::handle rel_path) {
    return runtime_resolved_path(data_dir, runtime_relative_path(rel_path), rel_path);
}

nb::object validate_runtime_signal_id(nb::handle signal_id) {
    if (!is_str(signal_id) || nb::len(signal_id) == 0)
        bp::raise(bp::RuntimeError(), "Unsafe signal id: expected a non-empty string");
    std::string s = bp::utf8_of(signal_id, "signal id");
    bool bad = s == "." || s == ".." || s.find('/') != std::string::npos ||
               s.find('\\') != std::string::npos || s.find('\0') != std::string::npos;
    if (bad)
        bp::raise(bp::RuntimeError(), bp::Message() << "Unsafe signal id for local PnL lookup: "
                                                    << bp::Repr{signal_id});
    return nb::borrow(signal_id);
}

nb::object load_runtime_shuffle_blob(nb::handle data_dir) {
    nb::object path = path_join(data_dir, nb::str("shuffle_seed.enc"));
    // A link in place of the envelope is refused as one in place of the
    // manifest is: the sync writes regular files only, so a link is none of
    // its files, whatever it points to.
    struct stat st;
    std::string where = path_text(path);
    if (::lstat(where.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        raise_not_ready(bp::Message()
                            .lit("the seed envelope 'shuffle_seed.enc' is a symbolic link at path ")
                            .repr(path)
                            .lit(", not the synced file: remove the link, and the next sync "
                                 "restores the file")
                            .build());
    if (!path_exists(path))
        raise_not_ready(
            "shuffle_seed.enc is required for vault-backed backtesting. Run data sync before "
            "backtest(use_vault=True).");
    return validate_shuffle_blob(read_file_bytes(path));
}

nb::object seed_envelope_damage(nb::handle data_dir, nb::handle blob) {
    // What is known of the envelope is its manifest's digest: bytes that do
    // not carry it are the file's damage, whatever the vault said of them
    // (it cannot tell a wrong byte from a wrong key). Without a manifest to
    // compare with, nothing is said.
    if (!is_bytes_like(blob)) return nb::none();
    nb::object expected;
    try {
        nb::object manifest = load_json(path_join(data_dir, nb::str("manifest.json")));
        if (!is_dict(manifest)) return nb::none();
        nb::object entry = manifest_files(manifest).get("shuffle_seed.enc", nb::none());
        if (!is_dict(entry)) return nb::none();
        expected = nb::borrow<nb::dict>(entry).get("sha256", nb::none());
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return nb::none();
    }
    if (!is_str(expected)) return nb::none();
    nb::object lowered = expected.attr("strip")().attr("lower")();
    if (bp::compare(lowered, sha256_of(blob), Py_EQ)) return nb::none();
    nb::object path = path_join(data_dir, nb::str("shuffle_seed.enc"));
    nb::object err = bp::resolve("brindlecap.errors.SyncedFileDigestError")(
        "the seed envelope 'shuffle_seed.enc' does not open: the file is damaged; the sync "
        "restores it");
    nb::setattr(err, "filename", path);
    nb::setattr(err, "synced_path", path);
    nb::setattr(err, "synced_file", nb::str("shuffle_seed.enc"));
    return err;
}

void init_synced_paths(nb::module_& m) {
    m.def("_seed_envelope_damage", &seed_envelope_damage, nb::arg("data_dir").none(),
          nb::arg("shuffle_blob").none());
    m.def("_validate_shuffle_blob", &validate_shuffle_blob, nb::arg("shuffle_blob").none());
    m.def("_runtime_local_path", &runtime_local_path, nb::arg("data_dir").none(),
          nb::arg("rel_path").none());
    m.def("_validate_runtime_signal_id", &validate_runtime_signal_id, nb::arg("signal_id").none());
    m.def("_load_runtime_shuffle_blob", &load_runtime_shuffle_blob, nb::arg("data_dir").none());
}

}  // namespace brindlecap::runtime
