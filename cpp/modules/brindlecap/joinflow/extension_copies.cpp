// brindlecap.joinflow: digests, digest-named private copies of synced runtime
// modules, their pruning, and loading an extension from such a copy.
//
// The dynamic loader maps whatever file it is handed; a file cut short or
// changed after a digest check can kill the interpreter before any check of
// the module's own runs. So the bytes that are loaded are always the bytes
// that were hashed: the synced file is copied (never hard-linked, which would
// share the synced file's later changes) into an owner-only private file
// while it is hashed, and that copy is the only thing handed to the loader.

#include <fcntl.h>
#include <sys/stat.h>

#include "brindlecap/py/checked.hpp"
#include "brindlecap/py/imports.hpp"
#include "common.hpp"

namespace brindlecap::joinflow {

namespace {

constexpr long long kChunk = 1 << 20;
constexpr const char* kPrefix = ".brindlecap-runtime-";

// The SHA-256 of the file at `path`, read in 1 MiB chunks, each also handed
// to `on_chunk`.
nb::object hash_chunks(nb::handle path, const std::function<void(nb::handle)>& on_chunk) {
    nb::object hasher = call_cached("hashlib.sha256");
    with_file(call_cached("io.open", path, "rb"), [&](nb::handle f) {
        while (true) {
            nb::object chunk = f.attr("read")(kChunk);
            if (nb::len(chunk) == 0) break;
            hasher.attr("update")(chunk);
            on_chunk(chunk);
        }
        return nb::none();
    });
    return hasher.attr("hexdigest")();
}

// Copies `source` to a new private file beside `target` and renames it over
// `target`, hashing the bytes as they are written. Returns the digest of
// what was written; nothing is left behind on failure.
nb::object private_copy(nb::handle source, nb::handle target) {
    nb::handle os = brindlecap::py::os();
    nb::object tmp = nb::str("{}.{}.tmp").format(target, call_cached("secrets.token_hex", 8));
    int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    nb::object fd = os.attr("open")(tmp, flags, 0600);
    nb::object digest;
    bool ok = false;
    try {
        digest = hash_chunks(source, [&](nb::handle chunk) { write_all(fd, chunk); });
        os.attr("fsync")(fd);
        os.attr("close")(fd);
        os.attr("replace")(tmp, target);
        ok = true;
    } catch (...) {
        if (!ok) {
            try {
                os.attr("close")(fd);
            } catch (nb::python_error&) {
            }
            try {
                os.attr("unlink")(tmp);
            } catch (nb::python_error&) {
            }
        }
        throw;
    }
    return digest;
}

}  // namespace

nb::object sha256_file(nb::handle path) {
    return hash_chunks(path, [](nb::handle) {});
}

static nb::object content_addressed_extension_path(nb::handle module_name, nb::handle path,
                                                   nb::handle digest) {
    nb::object root = call_cached("os.path.dirname", realpath(path));
    nb::object name =
        nb::str("{}{}-{}.so")
            .format(nb::str(kPrefix), module_name,
                    nb::str(digest)[nb::slice((Py_ssize_t)0, (Py_ssize_t)16, (Py_ssize_t)1)]);
    nb::object runtime_path = path_join(root, name);
    if (path_exists(runtime_path)) {
        // Reused only while its bytes still give the digest its name promises.
        if (sha256_file(runtime_path).equal(digest)) return runtime_path;
    }
    nb::object copied = private_copy(path, runtime_path);
    if (!copied.equal(digest)) {
        call_cached("os.unlink", runtime_path);
        raise(RuntimeError(), Message() << "Runtime module file " << path
                                        << " changed while it was copied: expected " << digest
                                        << ", copied " << copied);
    }
    return runtime_path;
}

static void prune_runtime_extension_copies(nb::handle module_name, nb::handle keep_path,
                                           long long max_copies) {
    nb::handle os = brindlecap::py::os();
    nb::object keep_real = realpath(keep_path);
    nb::object root = call_cached("os.path.dirname", keep_real);
    nb::str prefix = nb::str("{}{}-").format(nb::str(kPrefix), module_name);
    nb::list names;
    try {
        names = nb::list(os.attr("listdir")(root));
    } catch (nb::python_error& e) {
        if (e.matches(PyExc_OSError)) return;
        throw;
    }
    nb::list pairs;
    for (nb::handle n : names) {
        if (!nb::cast<bool>(n.attr("startswith")(prefix)) ||
            !nb::cast<bool>(n.attr("endswith")(".so")))
            continue;
        nb::object p = path_join(root, n);
        try {
            nb::object st = os.attr("stat")(p);
            pairs.append(nb::make_tuple(p, st.attr("st_mtime_ns")));
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_OSError)) throw;
        }
    }
    if ((long long)nb::len(pairs) <= max_copies) return;
    nb::set keep;
    keep.add(keep_real);
    nb::object by_time = call_cached("builtins.sorted", pairs,
                                     nb::arg("key") = call_cached("operator.itemgetter", 1),
                                     nb::arg("reverse") = true);
    // reverse=True keeps equal times in listing order (the sort is stable).
    for (nb::handle pair : by_time) {
        if ((long long)nb::len(keep) >= max_copies) break;
        keep.add(realpath(pair[0]));
    }
    for (nb::handle pair : pairs) {
        if (keep.contains(realpath(pair[0]))) continue;
        try {
            os.attr("unlink")(pair[0]);
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_OSError)) throw;
        }
    }
}

static nb::object load_extension_from_path(nb::handle module_name, nb::handle path) {
    nb::object digest = sha256_file(path);
    nb::object runtime_path = content_addressed_extension_path(module_name, path, digest);
    nb::dict modules = nb::borrow<nb::dict>(resolve("sys.modules"));
    nb::object existing = modules.attr("get")(module_name);
    if (!existing.is_none()) {
        nb::object file = call_cached("builtins.getattr", existing, "__file__", nb::none());
        nb::object sha =
            call_cached("builtins.getattr", existing, "_brindlecap_module_sha256", nb::none());
        if (file.equal(runtime_path) && sha.equal(digest)) return existing;
    }
    nb::object previous = existing;
    nb::object spec = call("importlib.util.spec_from_file_location", module_name, runtime_path);
    if (spec.is_none() || spec.attr("loader").is_none()) {
        raise(RuntimeError(), Message() << "Could not create import spec for " << runtime_path);
    }
    nb::object mod = call("importlib.util.module_from_spec", spec);
    modules[module_name] = mod;
    try {
        spec.attr("loader").attr("exec_module")(mod);
        nb::setattr(mod, "_brindlecap_module_sha256", digest);
        nb::setattr(mod, "_brindlecap_module_source_path", realpath(path));
        prune_runtime_extension_copies(module_name, runtime_path, 2);
    } catch (nb::python_error& e) {
        if (is_ordinary(e)) {
            nb::object now = modules.attr("get")(module_name);
            if (now.is(mod)) {
                if (previous.is_none()) {
                    modules.attr("pop")(module_name, nb::none());
                } else {
                    modules[module_name] = previous;
                }
            }
        }
        throw;
    }
    return mod;
}

static nb::object exception_chain_detail(nb::handle exc) {
    nb::list items;
    nb::object current = nb::borrow(exc);
    while (!current.is_none() && nb::len(items) < 4) {
        nb::object text = str_of(current).attr("strip")();
        nb::object type_name = nb::borrow(Py_TYPE(current.ptr())).attr("__name__");
        nb::object item =
            nb::len(text) ? nb::object(nb::str("{}: {}").format(type_name, text)) : type_name;
        nb::object detail =
            call_cached("builtins.getattr", current, "diagnostic_detail", nb::none());
        if (nb::cast<bool>(call_cached("builtins.bool", detail))) {
            item = nb::str("{}; diagnostic: {}").format(item, detail);
        }
        if (!items.attr("__contains__")(item).is(Py_True)) items.append(item);
        current = call_cached("builtins.getattr", current, "__cause__", nb::none());
    }
    return nb::str("; caused by ").attr("join")(items);
}

void bind_loader(nb::module_& m) {
    def(
        m, "_exception_chain_detail", {"exc"}, 1, nb::tuple(),
        [](Bound& a) { return exception_chain_detail(a[0]); },
        "_exception_chain_detail(exc) -> str");
    def(
        m, "_sha256_file", {"path"}, 1, nb::tuple(), [](Bound& a) { return sha256_file(a[0]); },
        "_sha256_file(path: str) -> str");
    def(
        m, "_content_addressed_extension_path", {"module_name", "path", "digest"}, 3, nb::tuple(),
        [](Bound& a) { return content_addressed_extension_path(a[0], a[1], a[2]); },
        "_content_addressed_extension_path(module_name: str, path: str, digest: str) -> str");
    bind_function(
        m, "_prune_runtime_extension_copies",
        [](nb::args args, nb::kwargs kwargs) -> nb::object {
            nb::object max_copies = take_kw(kwargs, "max_copies", nb::int_(2));
            Bound a = bind_arguments("_prune_runtime_extension_copies",
                                     {"module_name", "keep_path"}, 2, nb::tuple(), args, kwargs);
            prune_runtime_extension_copies(a[0], a[1], int64_of(max_copies, "max_copies"));
            return nb::none();
        },
        ("_prune_runtime_extension_copies(module_name: str, keep_path: str, *, "
         "max_copies: int = 2) -> None"));
    def(
        m, "_load_extension_from_path", {"module_name", "path"}, 2, nb::tuple(),
        [](Bound& a) { return load_extension_from_path(a[0], a[1]); },
        "_load_extension_from_path(module_name: str, path: str)");
}

}  // namespace brindlecap::joinflow
