// Matrix bundles: a directory (local, or an object prefix under gs://) that
// holds float64 matrices as zstd-compressed raw arrays, one-column Arrow axis
// files, schema.json and manifest.json.
//
// Every bundle file goes through one byte layer that picks the local or the
// cloud branch from the path on each call. Local files are replaced
// atomically (temporary file in the same directory, fsync, rename, directory
// fsync): a reader, or a memory map of an axis, never meets a half-written
// file, and a crash leaves either the old or the new file. Names, sub-
// directories and bundle-relative paths are checked lexically before any path
// is built, so nothing a caller or a manifest names can leave the bundle.

#include <nanobind/stl/string.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "brindlecap/py/checked.hpp"
#include "brindlecap/py/numpy.hpp"
#include "brindlecap/py/tempsibling.hpp"
#include "brindlecap/py/values.hpp"

namespace bp = brindlecap::py;
namespace nb = nanobind;

namespace {

// Both suffixes are appended to names that validate_logical_name has already cleared of them, so
// "close" becomes "close.npy.zst" and a suffix is never doubled. Despite the ".npy" part, the
// payload has no NumPy header: write_matrix stores bare element bytes.
constexpr const char* kMatrixSuffix = ".npy.zst";
constexpr const char* kAxisSuffix = ".arrow";
// Upper limit, 1 MiB, for a single decompressed read in read_matrix; the last reads ask for less.
constexpr Py_ssize_t kDecompressChunk = 1 << 20;

// The module object (kept for the life of the process): the client factory
// lives on it as `_GCS_CLIENT_FACTORY`, read at each cloud operation.
PyObject* g_module = nullptr;

// Standard-library and third-party modules, imported once at load.
struct Mods {
    // The module initialiser fills these by position, so a new member must be added at the same
    // place in both lists.
    nb::object os, ospath, posixpath, io, hashlib, json, np, zstd, pa, ipc, datetime;
};
// Set once at module load and never deleted, so no static destructor drops Python references after
// the interpreter has shut down.
Mods* g = nullptr;

nb::str S(const char* s) { return nb::str(s); }

// Subclasses of str pass as well. The prefix and suffix helpers below need a str, so callers test
// this first.
bool is_str(nb::handle v) { return PyUnicode_Check(v.ptr()); }

bool starts_with(nb::handle text, const char* prefix) {
    // The last argument picks the end to match: -1 is the start of the text, 1 the end. A result
    // of -1 means a Python error is already set and must be thrown on.
    Py_ssize_t r = PyUnicode_Tailmatch(text.ptr(), nb::str(prefix).ptr(), 0, PY_SSIZE_T_MAX, -1);
    if (r < 0) throw nb::python_error();
    return r == 1;
}
bool ends_with(nb::handle text, const char* suffix) {
    Py_ssize_t r = PyUnicode_Tailmatch(text.ptr(), nb::str(suffix).ptr(), 0, PY_SSIZE_T_MAX, 1);
    if (r < 0) throw nb::python_error();
    return r == 1;
}
bool eq(nb::handle a, const char* b) { return bp::compare(a, nb::str(b), Py_EQ); }

nb::str strip(nb::handle text) { return nb::str(text.attr("strip")()); }
// Text made only of whitespace counts as blank, so "  " is refused wherever an empty string is.
bool blank(nb::handle text) { return nb::len(strip(text)) == 0; }

nb::str concat(nb::handle a, nb::handle b) {
    PyObject* r = PyUnicode_Concat(a.ptr(), b.ptr());
    if (!r) throw nb::python_error();
    // PyUnicode_Concat returns a new reference, so it is stolen; borrowing it would leak one
    // string per call.
    return nb::steal<nb::str>(r);
}

[[noreturn]] void value_error(const bp::Message& msg) { bp::raise(bp::ValueError(), msg); }
[[noreturn]] void value_error(const char* msg) { bp::raise(bp::ValueError(), msg); }

[[noreturn]] void file_not_found(nb::handle path) {
    // The exception is built from the path alone, so its args hold just the path and errno stays
    // None, unlike the errors the os functions raise.
    bp::raise_instance(nb::handle(PyExc_FileNotFoundError)(path));
}

// "caught TypeError" for conversions whose type errors become ValueErrors.
template <class F>
nb::object type_error_as(const char* message, F&& f) {
    try {
        return f();
    } catch (nb::python_error& e) {
        // Only TypeError is converted. With to_int inside, None raises TypeError and comes out as
        // a ValueError with the cause attached, while "x" already raises ValueError and passes
        // through with its own text.
        if (!e.matches(PyExc_TypeError)) throw;
        bp::raise_from(bp::ValueError(), nb::str(message), bp::caught_value(e));
    }
}

nb::object to_int(nb::handle v) {
    // Follows Python's int(): 3.7 becomes 3, "12" becomes 12, and the result has no size limit.
    // Sizes and shapes stay Python integers for that reason, so their products cannot overflow.
    PyObject* r = PyNumber_Long(v.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

nb::str hexdigest(nb::handle data) {
    return nb::str(g->hashlib.attr("sha256")(data).attr("hexdigest")());
}

// ---------------------------------------------------------------- cloud addresses

bool is_gcs_uri(nb::handle path) { return is_str(path) && starts_with(path, "gs://"); }

nb::tuple split_gcs_uri(nb::handle uri) {
    if (!is_gcs_uri(uri)) value_error(bp::Message().lit("not a GCS URI: ").repr(uri));
    nb::object rest = uri[nb::slice(nb::int_(5), nb::none(), nb::none())];
    nb::tuple parts = nb::borrow<nb::tuple>(rest.attr("partition")(S("/")));
    nb::object bucket = parts[0], sep = parts[1], key = parts[2];
    if (nb::len(bucket) == 0 || nb::len(sep) == 0 || nb::len(key) == 0)
        value_error(bp::Message().lit("GCS URI must include bucket and object key: ").repr(uri));
    return nb::make_tuple(bucket, key);
}

void set_gcs_client_factory(nb::handle factory) {
    // The factory is kept as a module attribute rather than in a C++ variable, so assigning the
    // attribute from Python has the same effect as calling this. None restores the default
    // provider.
    nb::setattr(nb::handle(g_module), "_GCS_CLIENT_FACTORY", factory);
}

nb::object gcs_client() {
    // Looked up on each call and the client is not cached here, so a new factory takes effect at
    // the next cloud operation.
    nb::object factory = nb::getattr(nb::handle(g_module), "_GCS_CLIENT_FACTORY");
    if (!factory.is_none()) return factory();
    // Imported only when a cloud path is used without a factory, so work on local bundles never
    // loads the provider module.
    return bp::import("brindlecap._gcs_client_provider").attr("create_gcs_client")();
}

nb::object gcs_blob(nb::handle uri) {
    // The address is split before a client is made, so a malformed one fails with a ValueError
    // without needing credentials or a provider.
    nb::tuple parts = split_gcs_uri(uri);
    nb::object client = gcs_client();
    return client.attr("bucket")(parts[0]).attr("blob")(parts[1]);
}

// ---------------------------------------------------------------- roots and joins

nb::object validate_bundle_dir(nb::handle bundle_dir) {
    if (!is_str(bundle_dir) || blank(bundle_dir))
        value_error("bundle_dir must be a non-empty string");
    if (is_gcs_uri(bundle_dir)) return strip(bundle_dir).attr("rstrip")(S("/"));
    // Collapses the text without looking at the disk: "a//b/../c" becomes "a/c". Unlike the cloud
    // branch, surrounding spaces are kept, since they can belong to a directory name.
    return g->ospath.attr("normpath")(bundle_dir);
}

void ensure_parent_dir(nb::handle path) {
    // Object keys need no directories, so there is nothing to create for a cloud path.
    if (is_gcs_uri(path)) return;
    nb::object parent = g->ospath.attr("dirname")(path);
    // A bare file name has the parent "", which makedirs would refuse; the current directory
    // already exists.
    if (!bp::truthy(parent)) return;
    g->os.attr("makedirs")(parent, nb::arg("exist_ok") = true);
}

nb::object join_parts(nb::handle root_arg, nb::tuple parts) {
    // Validating again is harmless for a root that was already normalised, such as the one
    // write_manifest passes, because both branches leave a normalised root unchanged.
    nb::object root = validate_bundle_dir(root_arg);
    if (is_gcs_uri(root)) {
        nb::list cleaned;
        for (nb::handle part : parts) {
            nb::str text = bp::str_of(part);
            // Empty parts are skipped and the others lose their outer slashes, so a leading slash
            // cannot make posixpath.join drop the parts before it: "axes" and "/t.arrow" give
            // "axes/t.arrow".
            if (nb::len(text) == 0) continue;
            cleaned.append(text.attr("strip")(S("/")));
        }
        // posixpath.join() of nothing raises the interpreter's TypeError.
        nb::object joined = g->posixpath.attr("join")(*nb::tuple(cleaned));
        return concat(concat(root.attr("rstrip")(S("/")), S("/")), joined);
    }
    nb::list all;
    all.append(root);
    for (nb::handle part : parts) all.append(part);
    // os.path.join discards everything before an absolute part. The layout functions therefore
    // check that their parts are relative before they come here.
    return g->ospath.attr("join")(*nb::tuple(all));
}

nb::object join_path(nb::handle root, nb::args parts) { return join_parts(root, parts); }

// ---------------------------------------------------------------- atomic local files

// A local file is replaced through a temporary sibling: written, flushed and
// fsynced, then renamed over the target, and the directory fsynced.
struct TempFile {
    nb::object target;  // the text path of the final file
    nb::object temp;    // the text path of the temporary sibling
    nb::object file;    // an open binary file object on `temp`
};

TempFile open_temp(nb::handle path) {
    // Accepts str, bytes or a path object and settles on text. The file system encoding maps
    // undecodable bytes to surrogates, so encoding the text again on the next line gives back the
    // same bytes.
    nb::object target = g->os.attr("fsdecode")(g->os.attr("fspath")(path));
    nb::bytes encoded = nb::borrow<nb::bytes>(g->os.attr("fsencode")(target));
    const std::string name(encoded.c_str(), encoded.size());
    // A C path ends at the first NUL, so without this check "a\0b" would silently address the file
    // "a".
    if (name.find('\0') != std::string::npos) value_error("embedded null byte");
    bp::TempSibling sibling;
    {
        // The toolkit's temporary siblings: locked while written, so the
        // next writer removes those a killed writer left behind.
        nb::gil_scoped_release release;
        sibling = bp::open_temp_sibling(name, 0666);
    }
    // Decoded before the descriptor is checked because the error raised for a failed open also
    // needs the path as text.
    nb::object temp = nb::steal(
        PyUnicode_DecodeFSDefaultAndSize(sibling.path.data(), (Py_ssize_t)sibling.path.size()));
    if (!temp.is_valid()) {
        // The Python error from decoding is already set. The new file is removed here because no
        // TempFile exists yet for discard_temp to work on; with a negative descriptor there is
        // nothing to remove.
        if (sibling.fd >= 0) {
            ::unlink(sibling.path.c_str());
            ::close(sibling.fd);
        }
        throw nb::python_error();
    }
    if (sibling.fd < 0) {
        // errno is put back from the saved value, since decoding and retaking the interpreter lock
        // may have changed it. Python picks the exception class from it, for example
        // PermissionError for EACCES.
        errno = sibling.err;
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, temp.ptr());
        throw nb::python_error();
    }
    nb::object file;
    try {
        // The file object takes over the descriptor: closing the object closes it, so after this
        // call nobody may close the descriptor directly.
        file = g->io.attr("open")(sibling.fd, S("wb"));
    } catch (...) {
        ::unlink(sibling.path.c_str());
        ::close(sibling.fd);
        throw;
    }
    return TempFile{target, temp, file};
}

void discard_temp(TempFile& t) {
    // Best effort: the original failure is the one reported.
    PyObject *type, *value, *tb;
    // A pending Python error is set aside so that the cleanup calls run with a clear error state,
    // and is put back at the end.
    PyErr_Fetch(&type, &value, &tb);
    try {
        // Removed before it is closed, so the name is gone by the time the lock is released.
        g->os.attr("unlink")(t.temp);
    } catch (nb::python_error&) {
    }
    try {
        // Closing can try to write out buffered data and fail again, for example on a full disk;
        // that second error is dropped.
        t.file.attr("close")();
    } catch (nb::python_error&) {
    }
    PyErr_Restore(type, value, tb);
}

void fsync_directory(nb::handle target) {
    nb::object parent = g->ospath.attr("dirname")(target);
    // A bare file name has no directory part, so the current directory is the one whose entry
    // changed.
    if (!bp::truthy(parent)) parent = S(".");
    try {
        // The rename is a change to the directory, so syncing the file alone does not make the new
        // name durable.
        nb::object fd = g->os.attr("open")(parent, g->os.attr("O_RDONLY"));
        try {
            g->os.attr("fsync")(fd);
        } catch (nb::python_error&) {
            // Some file systems refuse fsync on a directory; the rename stands.
        }
        g->os.attr("close")(fd);
    } catch (nb::python_error& e) {
        // The new content is already in place at this point, so an OSError from opening or closing
        // the directory does not turn a finished write into a reported failure.
        if (!e.matches(PyExc_OSError)) throw;
    }
}

// Flushes and fsyncs the temporary file, renames it over the target and
// closes it: renamed while still open, so its lock keeps other writers from
// taking it for abandoned. Returns nothing; on failure the temporary file is
// removed.
void commit_temp(TempFile& t) {
    try {
        // The order matters: flush hands Python's buffer to the system, fsync puts it on disk, and
        // only then does the rename expose it. Syncing before the flush would miss the last
        // buffered bytes; renaming before the sync could leave the final name on incomplete data
        // after a crash.
        t.file.attr("flush")();
        g->os.attr("fsync")(t.file.attr("fileno")());
        g->os.attr("replace")(t.temp, t.target);
    } catch (...) {
        discard_temp(t);
        throw;
    }
    // Outside the try block because the temporary name no longer exists after the rename. An error
    // from here on reaches the caller, but the target already holds the new content.
    t.file.attr("close")();
    fsync_directory(t.target);
}

void write_local_atomic(nb::handle path, nb::handle data) {
    // The directory of the target must exist, since the temporary file is created in it;
    // write_bundle_bytes calls ensure_parent_dir first.
    TempFile t = open_temp(path);
    try {
        t.file.attr("write")(data);
    } catch (...) {
        discard_temp(t);
        throw;
    }
    commit_temp(t);
}

// Calls close() on `obj` while an exception propagates, keeping that
// exception as the one reported.
void close_quietly(nb::handle obj) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    try {
        obj.attr("close")();
    } catch (nb::python_error&) {
    }
    PyErr_Restore(type, value, tb);
}

nb::object read_local(nb::handle path) {
    // Reads the whole file into memory. The handle is closed on both paths explicitly rather than
    // left to garbage collection.
    nb::object f = g->io.attr("open")(path, S("rb"));
    nb::object data;
    try {
        data = f.attr("read")();
    } catch (...) {
        close_quietly(f);
        throw;
    }
    f.attr("close")();
    return data;
}

// ---------------------------------------------------------------- byte layer

bool bundle_path_exists(nb::handle path) {
    if (is_gcs_uri(path)) return bp::truthy(gcs_blob(path).attr("exists")());
    return bp::truthy(g->ospath.attr("exists")(path));
}

nb::object bundle_path_size(nb::handle path) {
    if (is_gcs_uri(path)) {
        nb::object blob = gcs_blob(path);
        if (!bp::truthy(blob.attr("exists")())) file_not_found(path);
        try {
            // Loads the object's attributes, size among them, into the handle. A client whose
            // blobs have no reload method is accepted, and the size is then sought in the steps
            // below.
            blob.attr("reload")();
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_AttributeError)) throw;
        }
        nb::object size = bp::getattr_or(blob, "size", nb::none());
        if (!size.is_none()) return to_int(size);
        // Last resort when the handle reports no size: the whole object is downloaded just to
        // count its bytes.
        nb::object data = blob.attr("download_as_bytes")();
        return nb::int_(nb::len(data));
    }
    return g->ospath.attr("getsize")(path);
}

nb::object read_bundle_bytes(nb::handle path) {
    if (is_gcs_uri(path)) {
        nb::object blob = gcs_blob(path);
        if (!bp::truthy(blob.attr("exists")())) file_not_found(path);
        return blob.attr("download_as_bytes")();
    }
    // Checked first so that a missing local file raises the same FileNotFoundError, carrying only
    // the path, as a missing cloud object.
    if (!bp::truthy(g->ospath.attr("exists")(path))) file_not_found(path);
    return read_local(path);
}

nb::dict string_metadata(nb::handle metadata) {
    nb::dict out;
    // None and an empty mapping both give an empty dict, which callers take as "nothing to set".
    if (!bp::truthy(metadata)) return out;
    nb::dict source = bp::dict_copy(metadata);
    // Keys are turned into text as well, so two keys with the same text, such as 1 and "1", end as
    // one entry with the later value.
    for (auto [k, v] : source) out[bp::str_of(k)] = bp::str_of(v);
    return out;
}

void merge_metadata(nb::handle blob, nb::handle object_metadata) {
    nb::object existing = bp::getattr_or(blob, "metadata", nb::none());
    nb::dict merged;
    // Keys already on the handle survive unless the new metadata names them: {"a": "1"} merged
    // with {"a": "2", "b": "3"} gives {"a": "2", "b": "3"}. This changes only the handle; the
    // caller sends it with the upload or a patch.
    if (bp::truthy(existing)) merged = bp::dict_copy(existing);
    merged.update(object_metadata);
    // A new dict is assigned instead of editing the one read from the blob, because an edit to
    // that one need not reach the blob.
    nb::setattr(blob, "metadata", merged);
}

nb::dict write_record(nb::handle data) {
    nb::dict rec;
    // Describes the bytes handed in, without reading the stored file back.
    rec["sha256"] = hexdigest(data);
    rec["size_bytes"] = nb::int_(nb::len(data));
    return rec;
}

nb::bytes as_bytes(nb::handle payload) {
    // Only objects that expose their bytes (or iterables of byte values); a
    // text or an integer (which bytes() would read as a length) is refused
    // before anything is touched.
    if (PyLong_Check(payload.ptr()))
        bp::raise(bp::TypeError(), bp::Message()
                                       .lit("cannot convert '")
                                       .str(bp::type_name_of(payload))
                                       .lit("' object to bytes"));
    // An iterable of numbers is read as byte values: [1, 2] gives two bytes, and 256 raises
    // ValueError. A str raises TypeError.
    PyObject* r = PyBytes_FromObject(payload.ptr());
    if (!r) throw nb::python_error();
    return nb::steal<nb::bytes>(r);
}

nb::dict write_bundle_bytes(nb::handle path, nb::handle payload, nb::handle content_type,
                            nb::handle metadata) {
    // Converted once, before the path is looked at, so the stored data, the digest and the size
    // all describe one fixed copy, even if the caller passed a bytearray that changes later.
    nb::bytes data = as_bytes(payload);
    if (is_gcs_uri(path)) {
        nb::object blob = gcs_blob(path);
        nb::dict object_metadata = string_metadata(metadata);
        // Has to come before the upload, which then carries the metadata along; no separate patch
        // is sent.
        if (nb::len(object_metadata) > 0) merge_metadata(blob, object_metadata);
        blob.attr("upload_from_string")(data, nb::arg("content_type") = content_type);
    } else {
        // Content type and metadata have no place in a local file, so this branch ignores both.
        ensure_parent_dir(path);
        write_local_atomic(path, data);
    }
    return write_record(data);
}

void set_bundle_object_metadata(nb::handle path, nb::handle metadata) {
    // Does nothing for local paths, so callers can use it for either kind of bundle.
    if (!is_gcs_uri(path)) return;
    nb::dict object_metadata = string_metadata(metadata);
    // Returns before a client is created when there is nothing to set.
    if (nb::len(object_metadata) == 0) return;
    nb::object blob = gcs_blob(path);
    merge_metadata(blob, object_metadata);
    try {
        // Sends the merged metadata without uploading the content again. A blob type that lacks
        // patch is tolerated and keeps the change on the handle only.
        blob.attr("patch")();
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_AttributeError)) throw;
    }
}

void delete_bundle_path(nb::handle path) {
    if (is_gcs_uri(path)) {
        nb::object blob = gcs_blob(path);
        // A missing object is passed over silently, whereas os.remove raises FileNotFoundError for
        // a missing local file. Neither branch updates manifest.json or schema.json.
        if (bp::truthy(blob.attr("exists")())) blob.attr("delete")();
        return;
    }
    g->os.attr("remove")(path);
}

// ---------------------------------------------------------------- layout checks

bool escapes(nb::handle normalized) {
    // Expects the output of normpath, which moves any surplus ".." to the front: "a/../../b"
    // becomes "../b". Looking at the start is therefore enough. The separator is part of the
    // prefix so that a plain name such as "..data" is not refused.
    nb::str up_sep = concat(S(".."), g->os.attr("sep"));
    return eq(normalized, "..") ||
           starts_with(normalized, bp::utf8_escaped(up_sep, "os.sep").c_str());
}

bool is_abs(nb::handle p) { return bp::truthy(g->ospath.attr("isabs")(p)); }

nb::object validate_relative_dir(nb::handle subdir) {
    if (!is_str(subdir) || blank(subdir)) value_error("subdir must be a non-empty string");
    // Normalised before the checks, so they see what the path really means: "a/.." becomes "." and
    // is refused, while "a//b/" is accepted and returned as "a/b".
    nb::object normalized = g->ospath.attr("normpath")(subdir);
    if (is_abs(normalized))
        value_error(bp::Message().lit("subdir must be relative, got '").str(subdir).lit("'"));
    if (eq(normalized, ".")) value_error("subdir must not be '.'");
    if (escapes(normalized))
        value_error(bp::Message().lit("subdir must not escape bundle_dir: '").str(subdir).lit("'"));
    return normalized;
}

nb::object validate_logical_name(nb::handle name) {
    if (!is_str(name) || blank(name)) value_error("name must be a non-empty string");
    // The checks run on the trimmed name, and the trimmed name is what is returned: " close " is
    // stored as "close". Callers must use the result, not their own input.
    nb::str cleaned = strip(name);
    if (eq(cleaned, ".") || eq(cleaned, ".."))
        value_error(bp::Message().lit("name must be logical only, got '").str(name).lit("'"));
    // A NUL cannot stand in a file name: refused here with the other name
    // rules, not at the first write (or never, for a name that only reaches
    // the schema's files table or a cloud object name).
    if (bp::contains(cleaned, nb::str("\0", 1)))
        value_error(bp::Message().lit("name must not contain NUL characters, got ").repr(name));
    // basename returns its input unchanged only when there is no directory separator: "a/b" gives
    // "b" and "a/" gives an empty string, so both differ and are refused.
    if (!bp::compare(g->ospath.attr("basename")(cleaned), cleaned, Py_EQ))
        value_error(bp::Message()
                        .lit("name must be logical only, got path-like input '")
                        .str(name)
                        .lit("'"));
    // The path builders add the suffix themselves. The comparison is case-sensitive, and ".json"
    // is refused along with the two data suffixes.
    for (const char* suffix : {kMatrixSuffix, kAxisSuffix, ".json"}) {
        if (ends_with(cleaned, suffix))
            value_error(bp::Message()
                            .lit("name must not include '")
                            .lit(suffix)
                            .lit("' suffix: '")
                            .str(name)
                            .lit("'"));
    }
    return cleaned;
}

nb::object normalize_relative_path(nb::handle path) {
    if (!is_str(path) || blank(path)) value_error("path must be a non-empty string");
    // Trimmed first, unlike validate_relative_dir, which keeps outer spaces: " axes//t.arrow "
    // becomes "axes/t.arrow".
    nb::object normalized = g->ospath.attr("normpath")(strip(path));
    if (is_abs(normalized))
        value_error(
            bp::Message().lit("path must be relative to bundle_dir, got '").str(path).lit("'"));
    if (eq(normalized, ".")) value_error("path must not be '.'");
    if (escapes(normalized))
        value_error(bp::Message().lit("path must not escape bundle_dir: '").str(path).lit("'"));
    // Stored with "/" whatever the local separator is, so the same text works in a manifest, in a
    // schema and as part of an object key.
    return normalized.attr("replace")(g->os.attr("sep"), S("/"));
}

nb::object join2(nb::handle root, nb::handle a) { return join_parts(root, nb::make_tuple(a)); }
nb::object join3(nb::handle root, nb::handle a, nb::handle b) {
    return join_parts(root, nb::make_tuple(a, b));
}

nb::object matrix_path(nb::handle bundle_dir, nb::handle name, nb::handle subdir) {
    // The subdirectory is checked before the name, and the bundle root last, in join_parts; with
    // several bad arguments that order decides which error is seen. "/d/b", "close" and "matrices"
    // give "/d/b/matrices/close.npy.zst".
    nb::object directory = validate_relative_dir(subdir);
    nb::str file_name = concat(validate_logical_name(name), S(kMatrixSuffix));
    return join3(bundle_dir, directory, file_name);
}

nb::object axis_path(nb::handle bundle_dir, nb::handle name) {
    nb::str file_name = concat(validate_logical_name(name), S(kAxisSuffix));
    // Axis files have a fixed directory, the same one the default axis entries in write_schema
    // point to.
    return join3(bundle_dir, S("axes"), file_name);
}

// Fixed names bypass validate_logical_name, which would refuse them for their ".json" ending.
nb::object schema_path(nb::handle bundle_dir) { return join2(bundle_dir, S("schema.json")); }
nb::object manifest_path(nb::handle bundle_dir) { return join2(bundle_dir, S("manifest.json")); }

// ---------------------------------------------------------------- JSON files and shapes

nb::object read_json_file(nb::handle path) {
    nb::object raw = read_bundle_bytes(path);
    // Bytes that are not valid UTF-8 raise UnicodeDecodeError here, outside the try block, so only
    // a syntax error gets the message that names the path.
    nb::object text = raw.attr("decode")(S("utf-8"));
    try {
        return g->json.attr("loads")(text);
    } catch (nb::python_error& e) {
        if (!e.matches(g->json.attr("JSONDecodeError"))) throw;
        nb::object err = bp::caught_value(e);
        bp::raise_from(bp::ValueError(),
                       bp::Message().lit("Invalid JSON in '").str(path).lit("': ").str(err).build(),
                       err);
    }
}

void write_json_file(nb::handle path, nb::handle payload) {
    // Sorted keys and a fixed indent make equal payloads produce equal bytes, and so equal
    // digests. Serialising finishes before anything is written, so a payload JSON cannot represent
    // leaves the old file alone.
    nb::object text =
        g->json.attr("dumps")(payload, nb::arg("indent") = 2, nb::arg("sort_keys") = true);
    write_bundle_bytes(path, text.attr("encode")(S("utf-8")), S("application/json"), nb::none());
}

nb::list normalize_shape_list(nb::handle shape) {
    nb::object out = type_error_as("shape must be an iterable of integers", [&]() -> nb::object {
        nb::list normalized;
        // A value that is not iterable, or an item int() cannot take, raises TypeError inside the
        // callback and leaves as the ValueError named above.
        for (nb::handle item : shape) normalized.append(to_int(item));
        return normalized;
    });
    nb::list normalized = nb::borrow<nb::list>(out);
    // An empty result is accepted only for the empty tuple, the shape of a scalar. An empty list
    // does not compare equal to a tuple, so [] is refused, as is a generator that yields nothing.
    if (nb::len(normalized) == 0 && !bp::compare(shape, nb::tuple(), Py_EQ))
        value_error("shape must not be empty");
    for (nb::handle dim : normalized)
        if (bp::compare(dim, nb::int_(0), Py_LT)) value_error("shape dimensions must be >= 0");
    return normalized;
}

nb::object validate_schema_payload(nb::handle payload) {
    // Missing keys are collected first so that one error lists them all, for example "files,
    // axes". Only presence is tested, extra fields are allowed, and the payload is returned as it
    // came.
    nb::list missing;
    for (const char* key : {"category", "bundle_kind", "files", "axes"})
        if (!bp::contains(payload, S(key))) missing.append(S(key));
    if (nb::len(missing) > 0)
        value_error(bp::Message()
                        .lit("schema.json missing required field(s): ")
                        .str(S(", ").attr("join")(missing)));
    return nb::borrow(payload);
}

nb::object validate_manifest_payload(nb::handle payload) {
    if (!bp::contains(payload, S("entries")))
        value_error("manifest.json missing required field(s): entries");
    nb::object entries = payload[S("entries")];
    if (!PyList_Check(entries.ptr())) value_error("manifest.json field 'entries' must be a list");
    // Counts from 0 and appears in the messages, so "entry 2" is the third one. The first bad
    // entry stops the check, with all of its missing fields listed.
    Py_ssize_t index = 0;
    for (nb::handle entry : nb::list(entries)) {
        if (!PyDict_Check(entry.ptr()))
            value_error(
                bp::Message().lit("manifest.json entry ").num(index).lit(" must be a dict"));
        nb::list missing;
        // Tests the structure only: the values are not inspected and no bundle file is opened to
        // compare its digest.
        for (const char* key : {"path", "sha256", "size_bytes", "kind", "shape", "dtype"})
            if (!bp::contains(entry, S(key))) missing.append(S(key));
        if (nb::len(missing) > 0)
            value_error(bp::Message()
                            .lit("manifest.json entry ")
                            .num(index)
                            .lit(" missing required field(s): ")
                            .str(S(", ").attr("join")(missing)));
        ++index;
    }
    return nb::borrow(payload);
}

// ---------------------------------------------------------------- schema

nb::dict schema_file_entry(nb::handle file_name, nb::handle metadata) {
    if (!PyDict_Check(metadata.ptr()))
        value_error(bp::Message().lit("files['").str(file_name).lit("'] must be a dict"));
    if (!bp::contains(metadata, S("shape")) || !bp::contains(metadata, S("dtype")))
        value_error(bp::Message().lit("files['").str(file_name).lit(
            "'] must contain 'shape' and 'dtype' fields"));
    // Built from scratch out of the known fields, so any other key in the caller's metadata does
    // not reach schema.json.
    nb::dict entry;
    entry["shape"] = normalize_shape_list(metadata[S("shape")]);
    entry["dtype"] = bp::str_of(metadata[S("dtype")]);
    // The default matches the default subdir of write_matrix and read_matrix, so an entry without
    // the field still points at the right directory.
    entry["subdir"] = validate_relative_dir(metadata.attr("get")(S("subdir"), S("matrices")));
    if (bp::contains(metadata, S("named_universe"))) {
        // None means "no named universe": writing its text "None" would name
        // a universe matrix that does not exist.
        nb::object named = metadata[S("named_universe")];
        if (!named.is_none()) entry["named_universe"] = validate_logical_name(bp::str_of(named));
    }
    if (bp::contains(metadata, S("universe_rule_id"))) {
        nb::object raw = metadata[S("universe_rule_id")];
        try {
            // "7" is stored as 7. None raises TypeError and "abc" ValueError; both are reported as
            // a ValueError that names the file entry.
            entry["universe_rule_id"] = to_int(raw);
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
            bp::raise_from(bp::ValueError(),
                           bp::Message()
                               .lit("files['")
                               .str(file_name)
                               .lit("'].universe_rule_id must be an integer")
                               .build(),
                           bp::caught_value(e));
        }
    }
    return entry;
}

void write_schema(nb::handle bundle_dir, nb::handle category, nb::handle bundle_kind,
                  nb::handle files, nb::handle axes, nb::handle format_version) {
    if (!PyDict_Check(files.ptr())) value_error("files must be a dict");
    nb::dict entries;
    for (nb::handle item : nb::list(files.attr("items")())) {
        nb::handle file_name = item[0];
        nb::dict entry = schema_file_entry(file_name, item[1]);
        // Stored under the cleaned name. Keys that differ only in outer spaces, such as "a" and "
        // a ", share one entry, and the later one stands.
        entries[validate_logical_name(file_name)] = entry;
    }
    // The two standard axes are filled in first, and the caller's axes are laid over them: passing
    // only "timestamp_axis" replaces that path and keeps the default for the instruments.
    nb::dict axes_map;
    axes_map["instrument_axis"] = S("axes/instrument_ids.arrow");
    axes_map["timestamp_axis"] = S("axes/timestamps.arrow");
    if (!axes.is_none()) {
        if (!PyDict_Check(axes.ptr())) value_error("axes must be a dict when provided");
        for (nb::handle item : nb::list(axes.attr("items")())) {
            nb::handle axis_name = item[0];
            if (!is_str(axis_name) || blank(axis_name))
                value_error("axes keys must be non-empty strings");
            // The path is normalised but the key is stored as given, with any outer spaces.
            // Whether the axis file exists is not checked.
            axes_map[axis_name] = normalize_relative_path(item[1]);
        }
    }
    nb::dict schema;
    schema["category"] = bp::str_of(category);
    schema["bundle_kind"] = bp::str_of(bundle_kind);
    schema["files"] = entries;
    schema["axes"] = axes_map;
    // Left out when not given; validate_schema_payload does not require it on reading.
    if (!format_version.is_none()) schema["format_version"] = to_int(format_version);
    // Written last, once every field has passed, so a rejected argument leaves an existing
    // schema.json as it was.
    write_json_file(schema_path(bundle_dir), schema);
}

nb::object read_schema(nb::handle bundle_dir) {
    return validate_schema_payload(read_json_file(schema_path(bundle_dir)));
}

// ---------------------------------------------------------------- manifest

void write_manifest(nb::handle bundle_dir, nb::handle entries) {
    if (!PyList_Check(entries.ptr())) value_error("entries must be a list of dicts");
    nb::object root = validate_bundle_dir(bundle_dir);
    nb::list written;
    Py_ssize_t index = 0;
    for (nb::handle entry : nb::list(entries)) {
        if (!PyDict_Check(entry.ptr()))
            value_error(bp::Message().lit("entries[").num(index).lit("] must be a dict"));
        nb::list missing;
        for (const char* key : {"path", "kind", "shape", "dtype"})
            if (!bp::contains(entry, S(key))) missing.append(S(key));
        if (nb::len(missing) > 0)
            value_error(bp::Message()
                            .lit("entries[")
                            .num(index)
                            .lit("] missing required field(s): ")
                            .str(S(", ").attr("join")(missing)));
        // Checked before it is joined to the root, so an entry such as "../x" is refused before
        // any file is read.
        nb::object relative = normalize_relative_path(entry[S("path")]);
        // Every listed file is read in full, so the files must be written before the manifest. A
        // missing one raises FileNotFoundError and the previous manifest stays in place.
        nb::object data = read_bundle_bytes(join2(root, relative));
        nb::dict out;
        out["path"] = relative;
        // Digest and size come from the stored bytes; values the caller supplies for them are
        // ignored.
        out["sha256"] = hexdigest(data);
        out["size_bytes"] = nb::int_(nb::len(data));
        out["kind"] = bp::str_of(entry[S("kind")]);
        // The shape is taken from the caller and checked for form only, since the matrix files do
        // not record it.
        out["shape"] = normalize_shape_list(entry[S("shape")]);
        out["dtype"] = bp::str_of(entry[S("dtype")]);
        written.append(out);
        ++index;
    }
    nb::dict manifest;
    manifest["entries"] = written;
    write_json_file(manifest_path(bundle_dir), manifest);
}

nb::object read_manifest(nb::handle bundle_dir) {
    return validate_manifest_payload(read_json_file(manifest_path(bundle_dir)));
}

// ---------------------------------------------------------------- matrices

nb::tuple normalize_2d_shape(nb::handle shape) {
    nb::object dims = type_error_as("shape must be a length-2 iterable of integers", [&] {
        nb::list out;
        // Items are converted and collected in one pass, so a generator works too. (3.0, "4")
        // becomes (3, 4).
        for (nb::handle item : shape) out.append(to_int(item));
        return nb::object(nb::tuple(out));
    });
    nb::tuple t = nb::borrow<nb::tuple>(dims);
    // Zero is a valid extent for either dimension; only a wrong count or a negative number is
    // refused.
    if (nb::len(t) != 2) value_error("shape must contain exactly two dimensions");
    if (bp::compare(t[0], nb::int_(0), Py_LT) || bp::compare(t[1], nb::int_(0), Py_LT))
        value_error("shape dimensions must be >= 0");
    return t;
}

nb::dict matrix_record(nb::handle compressed, nb::handle rows, nb::handle cols) {
    nb::dict rec;
    rec["sha256"] = hexdigest(compressed);
    // The compressed size, that is the size of the stored file, not rows * cols * 8.
    rec["size_bytes"] = nb::int_(nb::len(compressed));
    // A list rather than a tuple, the same form normalize_shape_list produces for schema and
    // manifest.
    nb::list shape;
    shape.append(rows);
    shape.append(cols);
    rec["shape"] = shape;
    rec["dtype"] = S("float64");
    return rec;
}

nb::dict write_matrix(nb::handle bundle_dir, nb::handle name, nb::handle matrix,
                      nb::handle subdir) {
    // Other numeric types are converted to float64 here, so an integer matrix is accepted and
    // stored as 8-byte floats.
    nb::object arr = g->np.attr("asarray")(bp::np::owned_input(matrix),
                                           nb::arg("dtype") = g->np.attr("float64"));
    if (nb::cast<int>(arr.attr("ndim")) != 2)
        value_error(bp::Message().lit("matrix must be 2D, got shape ").str(arr.attr("shape")));
    arr = bp::np::f64_readable(arr);
    // Built before compression, so a bad name or subdirectory fails before the costly work.
    nb::object path = matrix_path(bundle_dir, name, subdir);
    // tobytes writes row by row whatever the memory layout of the array, so a Fortran-ordered or
    // sliced input is stored in the order read_matrix expects. The shape is not stored, so it must
    // be kept elsewhere, normally in the schema or manifest.
    nb::object raw = arr.attr("tobytes")();
    nb::object compressed =
        g->zstd.attr("ZstdCompressor")(nb::arg("level") = 3).attr("compress")(raw);
    write_bundle_bytes(path, compressed, S("application/octet-stream"), nb::none());
    nb::tuple shape = nb::borrow<nb::tuple>(arr.attr("shape"));
    return matrix_record(compressed, to_int(shape[0]), to_int(shape[1]));
}

nb::dict write_constant_matrix(nb::handle bundle_dir, nb::handle name, nb::handle shape,
                               nb::handle fill_value, nb::handle subdir, nb::handle chunk_rows) {
    nb::tuple dims = normalize_2d_shape(shape);
    nb::object rows = dims[0], cols = dims[1];
    nb::object path = matrix_path(bundle_dir, name, subdir);
    nb::object chunk = to_int(chunk_rows);
    // A chunk size of zero or less is raised to 1; otherwise the slab would have no rows and the
    // loop below would not advance.
    if (bp::compare(chunk, nb::int_(1), Py_LT)) chunk = nb::int_(1);
    nb::object floor_rows = bp::compare(rows, nb::int_(1), Py_LT) ? nb::object(nb::int_(1)) : rows;
    // The slab is no taller than the matrix: 2500 rows with a chunk of 1024 give height 1024,
    // while 10 rows give height 10. With 0 rows the height is 1, but the loop never runs and
    // writes no elements.
    nb::object height = bp::compare(chunk, floor_rows, Py_LT) ? chunk : floor_rows;
    PyObject* fill_raw = PyNumber_Float(fill_value.ptr());
    if (!fill_raw) throw nb::python_error();
    nb::object fill = nb::steal(fill_raw);
    // One slab is filled once and reused for every write, so memory depends on height * cols and
    // not on the full row count.
    nb::object slab = g->np.attr("full")(nb::make_tuple(height, cols), fill,
                                         nb::arg("dtype") = g->np.attr("float64"));
    nb::object cctx = g->zstd.attr("ZstdCompressor")(nb::arg("level") = 3);

    auto stream = [&](nb::handle sink) {
        // With closefd off, closing the writer ends the compressed frame but leaves the sink open.
        // Both callers need that: one still reads the buffer, the other still has to sync and
        // rename the file.
        nb::object writer = cctx.attr("stream_writer")(sink, nb::arg("closefd") = false);
        try {
            nb::object remaining = rows;
            while (bp::compare(remaining, nb::int_(0), Py_GT)) {
                // For 2500 rows and height 1024 the writes are 1024, 1024 and 452 rows.
                nb::object n = bp::compare(remaining, height, Py_LT) ? remaining : height;
                nb::object part = slab[nb::slice(nb::int_(0), n, nb::none())];
                writer.attr("write")(part.attr("tobytes")());
                remaining = remaining - n;
            }
        } catch (...) {
            close_quietly(writer);
            throw;
        }
        // Closing writes the end of the compressed frame, so it must happen before the sink is
        // read or committed. An error here goes to the caller, which discards the temporary file
        // in the local case.
        writer.attr("close")();
    };

    nb::object compressed;
    if (is_gcs_uri(path)) {
        // The upload takes one block of bytes, so the compressed result is held in memory; only
        // the expanded matrix is avoided.
        nb::object buffer = g->io.attr("BytesIO")();
        stream(buffer);
        compressed = buffer.attr("getvalue")();
        write_bundle_bytes(path, compressed, S("application/octet-stream"), nb::none());
    } else {
        ensure_parent_dir(path);
        TempFile t = open_temp(path);
        try {
            stream(t.file);
            // read_local opens the temporary file afresh by name and would miss bytes still
            // waiting in this object's buffer.
            t.file.attr("flush")();
            // The digest describes the file exactly as it lies on disk.
            compressed = read_local(t.temp);
        } catch (...) {
            discard_temp(t);
            throw;
        }
        commit_temp(t);
    }
    return matrix_record(compressed, rows, cols);
}

nb::object read_matrix(nb::handle bundle_dir, nb::handle name, nb::handle shape,
                       nb::handle subdir) {
    nb::tuple dims = normalize_2d_shape(shape);
    nb::object path = matrix_path(bundle_dir, name, subdir);
    nb::object compressed = read_bundle_bytes(path);
    // 8 bytes per float64: shape (3, 4) expects 96.
    nb::object expected = dims[0] * dims[1] * nb::int_(8);

    // The declared shape bounds the output: decompression stops one byte past
    // the expected size, so a small file cannot expand without limit.
    nb::list chunks;
    nb::object total = nb::int_(0);
    bool over = false;
    try {
        nb::object dctx = g->zstd.attr("ZstdDecompressor")();
        nb::object reader = dctx.attr("stream_reader")(g->io.attr("BytesIO")(compressed));
        try {
            while (true) {
                // For 96 expected bytes the first read asks for at most 97. If 96 arrive, the next
                // asks for 1: nothing back means an exact fit, one byte means the data is too
                // long. The value never drops to 0, because the loop stops as soon as the total
                // passes the expected size; a request for 0 bytes would look like the end of the
                // data.
                nb::object left = expected + nb::int_(1) - total;
                nb::object want = bp::compare(left, nb::int_(kDecompressChunk), Py_LT)
                                      ? left
                                      : nb::object(nb::int_(kDecompressChunk));
                nb::object chunk = reader.attr("read")(want);
                Py_ssize_t n = nb::len(chunk);
                // An empty read marks the end of the data. Too few bytes also end here and are
                // caught by the size comparison after the loop.
                if (n == 0) break;
                chunks.append(chunk);
                total = total + nb::int_(n);
                if (bp::compare(total, expected, Py_GT)) {
                    over = true;
                    break;
                }
            }
        } catch (...) {
            close_quietly(reader);
            throw;
        }
        reader.attr("close")();
    } catch (nb::python_error& e) {
        // KeyboardInterrupt and SystemExit do not derive from Exception, so they pass through
        // instead of turning into a decompression error.
        if (!e.matches(PyExc_Exception)) throw;
        nb::object err = bp::caught_value(e);
        bp::raise_from(bp::RuntimeError(),
                       bp::Message()
                           .lit("Failed to decompress matrix '")
                           .str(name)
                           .lit("' from '")
                           .str(path)
                           .lit("': ")
                           .str(err)
                           .build(),
                       err);
    }
    if (over || !bp::compare(total, expected, Py_EQ)) {
        bp::Message msg;
        msg.lit("Matrix '")
            .str(name)
            .lit("' byte size mismatch for shape ")
            .str(dims)
            .lit(": expected ")
            .str(expected)
            .lit(" bytes, got ");
        // Reading stopped one byte past the limit, so the true size is unknown and the message can
        // only say "more than".
        if (over)
            msg.lit("more than ").str(expected);
        else
            msg.str(total);
        value_error(msg);
    }
    nb::object data = nb::bytes("", 0).attr("join")(chunks);
    // The array shares the memory of the joined bytes object, which is immutable, so the result is
    // read-only. Callers that want to change it need a copy.
    nb::object arr = g->np.attr("frombuffer")(data, nb::arg("dtype") = g->np.attr("float64"));
    return arr.attr("reshape")(dims);
}

// ---------------------------------------------------------------- axes

nb::object pa_types(const char* fn, nb::handle t) { return g->pa.attr("types").attr(fn)(t); }
// The name selects a predicate from pyarrow.types, so it must match one there exactly, such as
// "is_date32".
bool pa_is(const char* fn, nb::handle t) { return bp::truthy(pa_types(fn, t)); }

bool np_subdtype(nb::handle dtype, const char* kind) {
    return bp::truthy(g->np.attr("issubdtype")(dtype, g->np.attr(kind)));
}

nb::object detect_arrow_type(nb::handle values) {
    nb::object arr = g->np.attr("asarray")(bp::np::owned_input(values));
    nb::object dtype = arr.attr("dtype");
    if (np_subdtype(dtype, "datetime64")) {
        // datetime_data returns the unit first and a count second. Day precision maps to a date
        // column; every other unit maps to a microsecond timestamp.
        nb::object unit = g->np.attr("datetime_data")(dtype)[0];
        if (eq(unit, "D")) return g->pa.attr("date32")();
        return g->pa.attr("timestamp")(S("us"));
    }
    // All widths are widened to the 64-bit type, so an int8 or float32 axis does not keep its
    // width.
    if (np_subdtype(dtype, "integer")) return g->pa.attr("int64")();
    if (np_subdtype(dtype, "floating")) return g->pa.attr("float64")();
    if (np_subdtype(dtype, "bool_")) return g->pa.attr("bool_")();
    nb::object kind = dtype.attr("kind");
    if (eq(kind, "U") || eq(kind, "S")) return g->pa.attr("utf8")();
    if (eq(kind, "O")) {
        nb::object sample = nb::none();
        // An object array says nothing about its contents, so the first value that is not None
        // decides for the whole column.
        for (nb::handle v : nb::list(arr.attr("tolist")())) {
            if (!v.is_none()) {
                sample = nb::borrow(v);
                break;
            }
        }
        nb::object dt = g->datetime;
        // With no values, or only None, the column becomes a string column.
        if (sample.is_none() || is_str(sample)) return g->pa.attr("utf8")();
        // datetime is a subclass of date, so a timestamp also passes the date test; without this
        // exclusion it would be stored as a bare day.
        bool is_datetime = bp::is_instance(sample, dt.attr("datetime"));
        if (bp::is_instance(sample, dt.attr("date")) && !is_datetime) return g->pa.attr("date32")();
        if (is_datetime || bp::is_instance(sample, g->np.attr("datetime64")))
            return g->pa.attr("timestamp")(S("us"));
    }
    value_error(bp::Message().lit("Unsupported axis dtype for auto-detection: ").str(dtype));
}

nb::object coerce_axis_values(nb::handle values, nb::handle arrow_type) {
    nb::object arr = g->np.attr("asarray")(bp::np::owned_input(values));
    bool is_dt64 = np_subdtype(arr.attr("dtype"), "datetime64");
    if (pa_is("is_timestamp", arrow_type)) {
        // Cast to the unit of the column before listing. For nanoseconds tolist yields plain
        // integers rather than datetime objects, and Arrow reads those in the unit of the column.
        if (is_dt64)
            return arr
                .attr("astype")(
                    bp::Message().lit("datetime64[").str(arrow_type.attr("unit")).lit("]").build())
                .attr("tolist")();
        return arr.attr("tolist")();
    }
    if (pa_is("is_date32", arrow_type)) {
        // At day precision tolist yields date objects, which is what a date32 column takes.
        if (is_dt64) return arr.attr("astype")(S("datetime64[D]")).attr("tolist")();
        return arr.attr("tolist")();
    }
    // Goes through the widest NumPy type of the family first. If the requested Arrow type is
    // narrower, such as int32, the range check is left to the pyarrow array call in write_axis.
    auto staged = [&](const char* dtype) {
        return g->np.attr("asarray")(bp::np::owned_input(arr), nb::arg("dtype") = g->np.attr(dtype))
            .attr("tolist")();
    };
    if (pa_is("is_integer", arrow_type)) return staged("int64");
    if (pa_is("is_floating", arrow_type)) return staged("float64");
    if (pa_is("is_boolean", arrow_type)) return staged("bool_");
    if (pa_is("is_string", arrow_type) || pa_is("is_large_string", arrow_type)) {
        nb::list out;
        for (nb::handle v : nb::list(arr.attr("tolist")())) {
            // None stays None and becomes a null in the column instead of the text "None".
            if (v.is_none() || is_str(v))
                out.append(v);
            else if (PyBytes_Check(v.ptr()))
                out.append(v.attr("decode")(S("utf-8")));
            else
                out.append(bp::str_of(v));
        }
        return out;
    }
    // Other Arrow types get the plain Python values, and pyarrow decides whether they fit.
    return arr.attr("tolist")();
}

nb::object column_to_numpy(nb::handle column) {
    nb::object combined = column.attr("combine_chunks")();
    nb::object type = combined.attr("type");
    auto listed = [&](nb::handle dtype) {
        // Nulls arrive here as None. With a datetime dtype they turn into NaT, and with the object
        // dtype they stay None.
        return g->np.attr("asarray")(bp::np::owned_input(combined.attr("to_pylist")()),
                                     nb::arg("dtype") = dtype);
    };
    if (pa_is("is_timestamp", type))
        return listed(bp::Message().lit("datetime64[").str(type.attr("unit")).lit("]").build());
    if (pa_is("is_date32", type)) return listed(S("datetime64[D]"));
    if (pa_is("is_string", type) || pa_is("is_large_string", type))
        return listed(bp::builtin("object"));
    // Copying has to be allowed, because Arrow packs booleans as bits and marks nulls separately,
    // and NumPy cannot view either in place. Integers with nulls come back as floats with NaN.
    return g->np.attr("asarray")(combined.attr("to_numpy")(nb::arg("zero_copy_only") = false));
}

void write_ipc(nb::handle sink, nb::handle table) {
    nb::object writer = g->ipc.attr("new_file")(sink, table.attr("schema"));
    writer.attr("write_table")(table);
    // Closing writes the footer that open_file needs to locate the data; without it the result is
    // not a readable Arrow file.
    writer.attr("close")();
}

void write_axis(nb::handle bundle_dir, nb::handle name, nb::handle values, nb::handle arrow_type) {
    nb::object axis_name = validate_logical_name(name);
    nb::object value_array = g->np.attr("asarray")(bp::np::owned_input(values));
    nb::object detected =
        bp::truthy(arrow_type) ? nb::borrow(arrow_type) : detect_arrow_type(value_array);
    nb::object path = axis_path(bundle_dir, axis_name);
    // All conversion happens before a file or buffer is opened, so values that do not fit the type
    // leave nothing behind.
    nb::object column = g->pa.attr("array")(
        bp::np::owned_input(coerce_axis_values(value_array, detected)), nb::arg("type") = detected);
    nb::dict columns;
    // The column carries the cleaned axis name. read_axis does not check it and takes the column
    // by position.
    columns[axis_name] = column;
    nb::object table = g->pa.attr("table")(columns);
    if (is_gcs_uri(path)) {
        nb::object sink = g->pa.attr("BufferOutputStream")();
        write_ipc(sink, table);
        write_bundle_bytes(path, sink.attr("getvalue")().attr("to_pybytes")(),
                           S("application/vnd.apache.arrow.file"), nb::none());
        return;
    }
    ensure_parent_dir(path);
    TempFile t = open_temp(path);
    try {
        // Written straight into the temporary file, so the serialised form is not held in memory a
        // second time as it is for the cloud.
        write_ipc(t.file, table);
    } catch (...) {
        discard_temp(t);
        throw;
    }
    commit_temp(t);
}

nb::object read_axis(nb::handle bundle_dir, nb::handle name) {
    nb::object path = axis_path(bundle_dir, name);
    nb::object table;
    if (is_gcs_uri(path)) {
        nb::object data = read_bundle_bytes(path);
        table = g->ipc.attr("open_file")(g->pa.attr("BufferReader")(data)).attr("read_all")();
    } else {
        if (!bp::truthy(g->ospath.attr("exists")(path))) file_not_found(path);
        // Mapping the file fits with the atomic writer: a replacement renames a new file over the
        // name and never alters the one being mapped.
        nb::object source = g->pa.attr("memory_map")(path, S("r"));
        try {
            table = g->ipc.attr("open_file")(source).attr("read_all")();
        } catch (...) {
            close_quietly(source);
            throw;
        }
        // Arrow buffers that point into the map keep the mapped region alive on their own, so the
        // table stays usable for the conversion below.
        source.attr("close")();
    }
    // write_axis stores exactly one column, so any other count means the file did not come from
    // it.
    if (nb::cast<Py_ssize_t>(table.attr("num_columns")) != 1)
        value_error(
            bp::Message().lit("Axis file '").str(path).lit("' must contain exactly one column"));
    return column_to_numpy(table.attr("column")(0));
}

}  // namespace

BRINDLECAP_MODULE(_gridparcel, m) {
    m.doc() =
        "Unified matrix bundle IO helpers.\n\n"
        "Matrix payload files hold only raw C-contiguous float64 bytes compressed with zstd.\n"
        "Bundle metadata lives in schema.json and manifest.json.";
    // Takes an extra reference that is never given back, which keeps the pointer valid for
    // gcs_client and set_gcs_client_factory.
    g_module = m.inc_ref().ptr();
    g = new Mods{bp::import("os"),          bp::import("os.path"),   bp::import("posixpath"),
                 bp::import("io"),          bp::import("hashlib"),   bp::import("json"),
                 bp::import("numpy"),       bp::import("zstandard"), bp::import("pyarrow"),
                 bp::import("pyarrow.ipc"), bp::import("datetime")};
    // Exposed for Python callers. The functions above go through the struct, so rebinding these
    // attributes does not change what they use.
    m.attr("np") = g->np;
    m.attr("pa") = g->pa;
    m.attr("zstd") = g->zstd;

    m.attr("MATRIX_SUFFIX") = S(kMatrixSuffix);
    m.attr("AXIS_SUFFIX") = S(kAxisSuffix);
    // Must exist from the start, because gcs_client reads it without a fallback and would
    // otherwise raise AttributeError.
    m.attr("_GCS_CLIENT_FACTORY") = nb::none();

    // byte storage
    m.def("is_gcs_uri", &is_gcs_uri, nb::arg("path").none());
    // Marking an argument with none() lets None through to the function, which then raises its own
    // message, here "not a GCS URI: None", instead of the generic signature error of the binding
    // layer.
    m.def("_split_gcs_uri", &split_gcs_uri, nb::arg("uri").none());
    m.def("set_gcs_client_factory", &set_gcs_client_factory, nb::arg("factory").none(),
          "Override the GCS client factory for tests; pass None to reset.");
    m.def("_gcs_client", &gcs_client);
    m.def("_gcs_blob", &gcs_blob, nb::arg("uri").none());
    // The parts argument collects any number of positional values.
    m.def("_join_path", &join_path, nb::arg("root").none(), nb::arg("parts"));
    m.def("_validate_bundle_dir", &validate_bundle_dir, nb::arg("bundle_dir").none());
    m.def("_ensure_parent_dir", &ensure_parent_dir, nb::arg("path").none());
    m.def("bundle_path_exists", &bundle_path_exists, nb::arg("path").none());
    m.def("bundle_path_size", &bundle_path_size, nb::arg("path").none());
    m.def("read_bundle_bytes", &read_bundle_bytes, nb::arg("path").none());
    m.def("write_bundle_bytes", &write_bundle_bytes, nb::arg("path").none(),
          nb::arg("payload").none(), nb::arg("content_type").none() = nb::none(),
          nb::arg("metadata").none() = nb::none());
    m.def("set_bundle_object_metadata", &set_bundle_object_metadata, nb::arg("path").none(),
          nb::arg("metadata").none());
    m.def("delete_bundle_path", &delete_bundle_path, nb::arg("path").none());
    m.def("_string_metadata", &string_metadata, nb::arg("metadata").none());

    // layout
    m.def("_validate_relative_dir", &validate_relative_dir, nb::arg("subdir").none());
    m.def("_validate_logical_name", &validate_logical_name, nb::arg("name").none());
    m.def("_normalize_relative_path", &normalize_relative_path, nb::arg("path").none());
    m.def("_matrix_path", &matrix_path, nb::arg("bundle_dir").none(), nb::arg("name").none(),
          nb::arg("subdir").none());
    m.def("_axis_path", &axis_path, nb::arg("bundle_dir").none(), nb::arg("name").none());
    m.def("_schema_path", &schema_path, nb::arg("bundle_dir").none());
    m.def("_manifest_path", &manifest_path, nb::arg("bundle_dir").none());

    // schema, manifest, JSON files
    m.def("write_schema", &write_schema, nb::arg("bundle_dir").none(), nb::arg("category").none(),
          nb::arg("bundle_kind").none(), nb::arg("files").none(),
          nb::arg("axes").none() = nb::none(), nb::arg("format_version").none() = nb::none(),
          "Write schema.json describing bundle files and axes.");
    m.def("read_schema", &read_schema, nb::arg("bundle_dir").none(),
          "Read and validate schema.json.");
    m.def("_validate_schema_payload", &validate_schema_payload, nb::arg("payload").none());
    m.def("_validate_manifest_payload", &validate_manifest_payload, nb::arg("payload").none());
    m.def("_read_json_file", &read_json_file, nb::arg("path").none());
    m.def("_write_json_file", &write_json_file, nb::arg("path").none(), nb::arg("payload").none());
    m.def("_normalize_shape_list", &normalize_shape_list, nb::arg("shape").none());
    m.def("write_manifest", &write_manifest, nb::arg("bundle_dir").none(),
          nb::arg("entries").none(),
          "Write manifest.json with sha256 and size computed from files on disk.");
    m.def("read_manifest", &read_manifest, nb::arg("bundle_dir").none(),
          "Read and validate manifest.json.");

    // matrices
    m.def("_normalize_2d_shape", &normalize_2d_shape, nb::arg("shape").none());
    m.def("write_matrix", &write_matrix, nb::arg("bundle_dir").none(), nb::arg("name").none(),
          nb::arg("matrix").none(), nb::arg("subdir").none() = "matrices",
          "Write a 2D float64 matrix to {bundle_dir}/{subdir}/{name}.npy.zst.");
    // The default of 1024 rows keeps the slab small: with 1000 columns it takes 1024 * 1000 * 8 =
    // 8,192,000 bytes, however many rows the matrix has.
    m.def("write_constant_matrix", &write_constant_matrix, nb::arg("bundle_dir").none(),
          nb::arg("name").none(), nb::arg("shape").none(), nb::arg("fill_value").none() = 0.0,
          nb::arg("subdir").none() = "matrices", nb::arg("chunk_rows").none() = 1024,
          "Write a constant-valued 2D float64 matrix without materializing it fully.");
    // The shape has no default because the file does not hold one; the caller must supply it, for
    // instance from schema.json.
    m.def("read_matrix", &read_matrix, nb::arg("bundle_dir").none(), nb::arg("name").none(),
          nb::arg("shape").none(), nb::arg("subdir").none() = "matrices",
          "Read {bundle_dir}/{subdir}/{name}.npy.zst into a float64 ndarray.");

    // axes
    m.def("write_axis", &write_axis, nb::arg("bundle_dir").none(), nb::arg("name").none(),
          nb::arg("values").none(), nb::arg("arrow_type").none() = nb::none(),
          "Write axes/{name}.arrow as a single-column Arrow IPC file.");
    m.def("read_axis", &read_axis, nb::arg("bundle_dir").none(), nb::arg("name").none(),
          "Read axes/{name}.arrow into a numpy array.");
    m.def("_detect_arrow_type", &detect_arrow_type, nb::arg("values").none());
    m.def("_coerce_axis_values", &coerce_axis_values, nb::arg("values").none(),
          nb::arg("arrow_type").none());
    m.def("_column_to_numpy", &column_to_numpy, nb::arg("column").none());
}
