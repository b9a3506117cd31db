// SHA-256 digests of synced files: normalising a manifest's digest text, and
// checking a file against it.

#include "brindlecap/core/runtime/file_bytes.hpp"
#include "brindlecap/py/checked.hpp"
#include "transforms.hpp"

namespace brindlecap::runtime {

// None stays None, meaning no digest was given. Other values are trimmed and lower-cased, so "
// SHA256:AB..." and "ab..." give the same text.
nb::object normalized_sha256(nb::handle value) {
    if (value.is_none()) return nb::none();
    nb::object text = bp::str_of(value).attr("strip")().attr("lower")();
    // Lower-casing has already happened, so the prefix is recognised in any letter case. Only the
    // first colon splits, so a doubled prefix leaves one behind and fails the hex check.
    if (bp::truthy(text.attr("startswith")("sha256:")))
        text = text.attr("split")(":", 1)[1].attr("strip")().attr("lower")();
    std::string s = bp::utf8_or_none(text).value_or("");
    if (!is_sha256_hex(s.data(), s.size()))
        bp::raise(bp::ValueError(), "expected_sha256 must be a 64-character SHA-256 hex digest");
    return text;
}

nb::object manifest_sha256(nb::handle entry, nb::handle path) {
    // An entry that is not a dict yields None, while a dict without a usable digest is an error.
    if (!is_dict(entry)) return nb::none();
    nb::object value = entry.attr("get")("sha256");
    // The checksum field is read only when sha256 is missing or falsy. A malformed sha256 is not
    // replaced by it and fails below.
    if (!bp::truthy(value)) value = entry.attr("get")("checksum");
    // Text made only of spaces counts as missing, not as invalid.
    if (value.is_none() || nb::len(bp::str_of(value).attr("strip")()) == 0)
        bp::raise(bp::ValueError(),
                  bp::Message() << "manifest sha256 is required for runtime feature " << path);
    try {
        return normalized_sha256(value);
    } catch (nb::python_error& e) {
        // Only the ValueError for a bad digest is rewritten to name the feature, with the original
        // kept as its cause; other errors pass through.
        if (!e.matches(PyExc_ValueError)) throw;
        bp::Message message;
        message << "manifest sha256 for runtime feature " << path << " is invalid";
        bp::raise_from(bp::ValueError(), message.build(), bp::caught_value(e));
    }
}

namespace {

nb::str file_sha256(nb::handle path) {
    // Streams the file: memory does not grow with its size.
    nb::object f = bp::builtin("open")(path, "rb");
    nb::object hasher = bp::call_cached("hashlib.sha256");
    try {
        while (true) {
            // Reads at most 8 MiB at a time: a 20 MiB file gives chunks of 8, 8 and 4 MiB, then an
            // empty read that ends the loop.
            nb::object chunk = f.attr("read")(8388608);
            if (nb::len(chunk) == 0) break;
            hasher.attr("update")(chunk);
        }
    } catch (...) {
        // Closes the file before rethrowing, so a failed read or update does not leave the handle
        // open.
        f.attr("close")();
        throw;
    }
    f.attr("close")();
    return nb::borrow<nb::str>(hasher.attr("hexdigest")());
}

// The comparison is exact and hexdigest is lower-case, so expected must already have gone through
// normalized_sha256. An upper-case digest or None is reported as a mismatch.
void verify_file_sha256(nb::handle path, nb::handle expected) {
    nb::str actual = file_sha256(path);
    if (bp::compare(actual, expected, Py_NE))
        bp::raise(bp::ValueError(), bp::Message()
                                        << file_kind_label(path) << " SHA-256 mismatch for " << path
                                        << ": expected " << expected << ", got " << actual);
}

}  // namespace

void init_transforms_digests(nb::module_& m) {
    m.def("_runtime_normalized_sha256", &normalized_sha256, nb::arg("value").none());
    m.def("_runtime_manifest_sha256", &manifest_sha256, nb::arg("feature_entry").none(),
          nb::arg("feature_path").none());
    m.def("_runtime_file_sha256", &file_sha256, nb::arg("file_path").none());
    m.def("_runtime_verify_file_sha256", &verify_file_sha256, nb::arg("file_path").none(),
          nb::arg("expected_sha256").none());
}

}  // namespace brindlecap::runtime
