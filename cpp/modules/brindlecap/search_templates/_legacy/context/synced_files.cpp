// The synced files an evaluation reads, judged by their own state when an
// evaluation fails: a failure under which one of them is missing, or does not
// carry its manifest's digest, is a fault of the agent's own data, whatever
// the error the evaluation met on its way (the runtime "not ready" for want
// of the seed or a mask, a seed of the wrong length, a found signal's PnL
// "missing"), and is waited out as a damaged feature file is. The manifest
// that lists them is judged first: by what the sync can tell of it (there, a
// regular file, parsed, with its file map, version, market and era), then by
// the data the search has open (the era and market it evaluates, the files it
// reads). The manifest an evaluation begins on is also what its pass carries:
// the version, market and era of the data it was scored on, and a digest of
// the files it read.

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "brindlecap/core/runtime/file_bytes.hpp"
#include "search_context.hpp"

namespace brindlecap::search {

namespace {

using context::attr_or;

// The kinds of the manifest's files that an evaluation reads: the feature
// matrices and universe masks of its named universe, the found signals' PnL
// of the pool gates, and the seed envelope the vault and the reconstruction
// are opened with. (The era's runtime modules are the freshness guard's; the
// vocabularies and the index of the found signals are read as the runtime is
// built and the search starts, and no evaluation fails on them.)
bool read_by_evaluation(const std::string& kind, const std::string& rel) {
    if (kind == "feature" || kind == "universe_mask" || kind == "shuffle_seed" ||
        kind.rfind("found_signal", 0) == 0)
        return true;
    if (!kind.empty()) return false;
    return rel == "shuffle_seed.enc" || rel.rfind("universe_masks/", 0) == 0 ||
           rel.rfind("found_signals/", 0) == 0 ||
           (rel.rfind("features/", 0) == 0 && rel.size() > 6 &&
            rel.compare(rel.size() - 6, 6, ".arrow") == 0);
}

// A relative path of the manifest that stays under the data directory as it
// stands: no absolute path, no empty, "." or ".." segment, no NUL.
bool plain_relative(const std::string& rel) {
    if (rel.empty() || rel[0] == '/' || rel.find('\0') != std::string::npos) return false;
    std::size_t at = 0;
    while (at <= rel.size()) {
        std::size_t end = rel.find('/', at);
        if (end == std::string::npos) end = rel.size();
        std::string seg = rel.substr(at, end - at);
        if (seg.empty() || seg == "." || seg == "..") return false;
        at = end + 1;
    }
    return true;
}

// The second segment of `rel` ("features/core/..." gives "core").
std::string second_segment(const std::string& rel) {
    std::size_t first = rel.find('/');
    if (first == std::string::npos) return {};
    std::size_t second = rel.find('/', first + 1);
    return rel.substr(first + 1,
                      second == std::string::npos ? std::string::npos : second - first - 1);
}

// Whether the manifest's entry at `rel` (of kind `kind`) is a file an
// evaluation in the named universe `named` reads (any universe when empty).
bool evaluation_reads(const std::string& kind, const std::string& rel, const std::string& named) {
    if (!plain_relative(rel) || !read_by_evaluation(kind, rel)) return false;
    return named.empty() ||
           !(rel.rfind("features/", 0) == 0 || rel.rfind("universe_masks/", 0) == 0) ||
           second_segment(rel) == named;
}

// A file's stamp, as the sync keeps it: what changes whenever its bytes do.
struct Stamp {
    long long size = 0, mtime_ns = 0, ctime_ns = 0;
    unsigned long long ino = 0, dev = 0;
    bool operator==(const Stamp& o) const {
        return size == o.size && mtime_ns == o.mtime_ns && ctime_ns == o.ctime_ns && ino == o.ino &&
               dev == o.dev;
    }
};

long long ns_of(const struct timespec& t) {
    return static_cast<long long>(t.tv_sec) * 1'000'000'000LL + t.tv_nsec;
}

Stamp stamp_of(const struct stat& st) {
    return Stamp{static_cast<long long>(st.st_size), ns_of(st.st_mtim), ns_of(st.st_ctim),
                 static_cast<unsigned long long>(st.st_ino),
                 static_cast<unsigned long long>(st.st_dev)};
}

// The digest each file had when it was last hashed, by path, kept only for a
// stamp older than the file system's clock could blur (a write within the
// same tick as the hash may leave the stamp as it was). Read and written with
// the interpreter lock held.
struct Hashed {
    Stamp stamp;
    std::string sha;
};
constexpr long long kSettledNs = 2'000'000'000LL;
constexpr std::size_t kMostHashed = 4096;

std::unordered_map<std::string, Hashed>& hashed_files() {
    static auto* files = new std::unordered_map<std::string, Hashed>();  // for the process's life
    return *files;
}

long long now_ns() {
    struct timespec t;
    ::clock_gettime(CLOCK_REALTIME, &t);
    return ns_of(t);
}

// The SHA-256 of the file at `path` whose stamp is `stamp`, or an empty text
// when it cannot be read (gone meanwhile, forbidden): `err` then holds the errno.
std::string digest_of(const std::string& path, const Stamp& stamp, int& err) {
    auto& files = hashed_files();
    auto known = files.find(path);
    if (known != files.end() && known->second.stamp == stamp) return known->second.sha;
    std::string bytes;
    char hex[64];
    {
        nb::gil_scoped_release release;
        err = brindlecap::runtime::read_file_bytes(path, bytes);
        if (err == 0) brindlecap::runtime::sha256_hex(bytes.data(), bytes.size(), hex);
    }
    if (err != 0) return {};
    std::string sha(hex, 64);
    if (now_ns() - stamp.ctime_ns >= kSettledNs) {
        if (files.size() >= kMostHashed) files.clear();
        files[path] = Hashed{stamp, sha};
    }
    return sha;
}

std::string text_of(nb::handle v) { return bp::utf8_of(bp::str_of(v), "synced file path"); }

// The error the evaluation met, for the words of the fault: its class and
// its text, cut.
nb::object met(nb::handle exc) {
    return bp::Message()
        .lit("; the evaluation failed on it with ")
        .str(bp::type_name_of(exc))
        .lit(": ")
        .str(bp::cut_text(bp::str_of(exc), 1000))
        .build();
}

nb::object digest_error() { return bp::resolve("brindlecap.errors.SyncedFileDigestError"); }

// The fault as an error of the agent's data: a FileNotFoundError for a file
// gone, the SyncedFileDigestError of the digest checks for one whose bytes are
// not its manifest's. Either names the file by its path (`synced_path`, and
// the digest error's `filename`), which the sync is asked to restore, and by
// its path in the manifest (`synced_file`), which the status names; its text
// is the message alone (an OSError's `filename` would change it), and the
// evaluation's own error is its cause.
nb::object fault_error(nb::handle type, nb::handle message, int code, nb::handle path,
                       nb::handle rel, nb::handle exc) {
    nb::object err = nb::borrow(type)(message);
    if (code != 0) nb::setattr(err, "errno", nb::int_(code));
    if (code == 0) nb::setattr(err, "filename", path);
    nb::setattr(err, "synced_path", path);
    nb::setattr(err, "synced_file", rel);
    if (!exc.is_valid()) return err;  // found before any evaluation failed
    PyException_SetCause(err.ptr(), nb::borrow(exc).release().ptr());
    PyException_SetContext(err.ptr(), nb::borrow(exc).release().ptr());
    return err;
}

// Whether an error of the agent's data names its file: by its path in the
// manifest, its path, or its name.
bool named_file(nb::handle exc) {
    for (const char* name : {"synced_file", "filename", "name"})
        if (PyUnicode_Check(bp::getattr_or(exc, name, nb::none()).ptr())) return true;
    return false;
}

nb::object judge_synced_files(nb::handle ctx, nb::handle exc);

// The data directory of the context's sync manager (or of its tracker), or
// an invalid handle.
nb::object data_dir_of(nb::handle ctx, nb::handle sync_mgr) {
    nb::object data_dir = attr_or(sync_mgr, "data_dir", nb::none());
    if (!PyUnicode_Check(data_dir.ptr())) {
        nb::object tracker = attr_or(ctx, "_tracker", nb::none());
        data_dir = tracker.is_none() ? nb::none() : attr_or(tracker, "_data_dir", nb::none());
    }
    if (!PyUnicode_Check(data_dir.ptr()) || nb::len(data_dir) == 0) return nb::object();
    return data_dir;
}

nb::object manifest_path_of(nb::handle data_dir) {
    std::string path_text = text_of(data_dir);
    while (path_text.size() > 1 && path_text.back() == '/') path_text.pop_back();
    path_text += "/manifest.json";
    return bp::call_cached("os.fsdecode", nb::bytes(path_text.data(), path_text.size()));
}

// The path of a file map's item (a (path, entry) pair), as text, when it is
// a file an evaluation in the named universe `named` reads: its path a text
// and its entry a dict. Nothing for any other item.
std::optional<std::string> read_path(nb::handle pair, const std::string& named) {
    nb::handle rel = context::item_key(pair), entry = context::item_value(pair);
    if (!PyUnicode_Check(rel.ptr()) || !PyDict_Check(entry.ptr())) return std::nullopt;
    std::string r = text_of(rel);
    nb::object kind = context::dict_get(entry, "kind", nb::none());
    std::string k = PyUnicode_Check(kind.ptr()) ? text_of(kind) : std::string();
    if (!evaluation_reads(k, r, named)) return std::nullopt;
    return r;
}

std::string universe_text(nb::handle universe) {
    return PyUnicode_Check(universe.ptr()) ? text_of(universe) : std::string();
}

// The digest of what a file map lists of the files an evaluation in the
// named universe `named` reads: each one's path and SHA-256 (lower-cased),
// in the order of their paths. Empty when it lists none of them.
std::string files_digest(nb::handle files, const std::string& named) {
    std::vector<std::pair<std::string, std::string>> listed;
    for (nb::handle pair : context::items_of(files)) {
        std::optional<std::string> read = read_path(pair, named);
        if (!read) continue;
        nb::handle rel = context::item_key(pair), entry = context::item_value(pair);
        std::string r = std::move(*read);
        nb::object sha = context::dict_get(entry, "sha256", nb::none());
        std::string digest = PyUnicode_Check(sha.ptr()) ? text_of(sha) : std::string();
        for (char& c : digest)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        listed.emplace_back(std::move(r), std::move(digest));
    }
    if (listed.empty()) return {};
    std::sort(listed.begin(), listed.end());
    std::string text;
    for (const auto& [r, digest] : listed) {
        text += r;
        text += '\0';
        text += digest;
        text += '\n';
    }
    char hex[64];
    brindlecap::runtime::sha256_hex(text.data(), text.size(), hex);
    return std::string(hex, 64);
}

// The digest of the file map last asked for, kept while the manager holds
// that very map (it parses a changed manifest into new objects, never
// changing one in place): the search asks at every evaluation. A strong
// reference, so that the object compared is never another at the same
// address. Read and written with the interpreter lock held.
struct LastDigest {
    PyObject* files = nullptr;
    std::string named, digest;
};

std::string files_digest_cached(nb::handle files, const std::string& named) {
    static auto* last = new LastDigest();  // for the process's life
    if (last->files == files.ptr() && last->named == named) return last->digest;
    std::string digest = files_digest(files, named);
    Py_XDECREF(last->files);
    last->files = nb::borrow(files).release().ptr();
    last->named = named;
    last->digest = digest;
    return digest;
}

// A positive integer field of the manifest, as the client-manifest fields
// read it; none when it has none.
nb::object positive_field(nb::handle manifest, const char* name) {
    return context::glob("_manifest_positive_int")(manifest, nb::str(name));
}

// The era or market of the data the search has open, or none.
nb::object open_value(nb::handle ctx, const char* name) {
    nb::object value;
    if (std::strcmp(name, "era_number") == 0) {
        value = attr_or(ctx, "_era_id", nb::none());
    } else {
        nb::object spec = attr_or(ctx, "_epochspec", nb::none());
        value = PyDict_Check(spec.ptr()) ? context::dict_get(spec, name, nb::none())
                                         : attr_or(spec, name, nb::none());
    }
    if (!PyLong_Check(value.ptr()) || PyBool_Check(value.ptr())) return nb::none();
    return value;
}

// What keeps a whole manifest from describing the data the search of `ctx`
// has open, as words that follow its name, or an invalid handle: another
// era or market than the one the search evaluates (the vault and the
// reconstruction are opened for its era), or none of the files an
// evaluation reads. `digest` is files_digest of its file map.
nb::object disagreement(nb::handle ctx, nb::handle manifest, nb::handle path,
                        const std::string& digest) {
    for (const char* name : {"era_number", "market_id"}) {
        nb::object open = open_value(ctx, name);
        if (open.is_none()) continue;
        nb::object given = positive_field(manifest, name);
        if (given.is_none() || bp::compare(given, open, Py_EQ)) continue;
        bool era = std::strcmp(name, "era_number") == 0;
        return bp::Message()
            .lit("gives ")
            .lit(name)
            .lit(" ")
            .str(bp::str_of(given))
            .lit(" at path ")
            .str(path)
            .lit(era ? ", where the search has the data of era "
                     : ", where the search has the data of market ")
            .str(bp::str_of(open))
            .lit(" open")
            .build();
    }
    if (digest.empty())
        return bp::Message()
            .lit("lists none of the files the search reads at path ")
            .str(path)
            .build();
    return nb::object();
}

// The manifest's own fault, or its disagreement with the data the search
// has open, as an error of the agent's data (caused by `exc` when an
// evaluation failed on it); invalid when it is whole and agrees. `manifest`
// is set to the manifest judged (none when the manager cannot tell).
nb::object manifest_fault_error(nb::handle ctx, nb::handle exc, nb::object& manifest,
                                std::string& digest) {
    manifest = nb::none();
    nb::object sync_mgr = attr_or(ctx, "_sync_mgr", nb::none());
    if (sync_mgr.is_none()) return nb::object();
    nb::object data_dir = data_dir_of(ctx, sync_mgr);
    if (!data_dir.is_valid()) return nb::object();
    nb::object get_manifest = context::callable_attr(sync_mgr, "get_manifest");
    if (!get_manifest.is_valid()) return nb::object();
    // Only the package's own manager judges its manifest; another one's is
    // read as it is given.
    nb::object judge = context::callable_attr(sync_mgr, "manifest_fault");
    if (!judge.is_valid()) return nb::object();
    nb::object tail = exc.is_valid() ? met(exc) : nb::object(nb::str(""));
    nb::object path = manifest_path_of(data_dir);
    nb::object fault = judge();
    if (PyUnicode_Check(fault.ptr())) {
        bool gone = bp::truthy(fault.attr("startswith")("is missing"));
        nb::object err = fault_error(
            gone ? nb::handle(PyExc_FileNotFoundError) : digest_error(),
            bp::Message().lit("Synced file 'manifest.json' ").str(fault).str(tail).build(),
            gone ? ENOENT : 0, path, nb::str("manifest.json"), exc);
        if (bp::truthy(fault.attr("startswith")("is a folder")))
            nb::setattr(err, "synced_advice", remove_advice("folder", path));
        return err;
    }
    nb::object read = manifest_to_read(sync_mgr, get_manifest);  // only read here
    if (!PyDict_Check(read.ptr())) return nb::object();
    nb::object files = context::dict_get(read, "files", nb::none());
    if (!PyDict_Check(files.ptr())) return nb::object();
    manifest = read;
    digest = files_digest_cached(files, universe_text(attr_or(ctx, "_named_universe", nb::none())));
    nb::object differs = disagreement(ctx, read, path, digest);
    if (!differs.is_valid()) return nb::object();
    return fault_error(
        digest_error(),
        bp::Message().lit("Synced file 'manifest.json' ").str(differs).str(tail).build(), 0, path,
        nb::str("manifest.json"), exc);
}

}  // namespace

nb::object remove_advice(const char* what, nb::handle path) {
    return bp::Message()
        .lit("Remove the ")
        .lit(what)
        .lit(" ")
        .str(path)
        .lit(" (the sync writes a file there), then run search() after data sync completes.")
        .build();
}

nb::object manifest_files_digest(nb::handle manifest, nb::handle universe) {
    if (!PyDict_Check(manifest.ptr())) return nb::none();
    nb::object files = context::dict_get(manifest, "files", nb::none());
    if (!PyDict_Check(files.ptr())) return nb::none();
    std::string digest = files_digest(files, universe_text(universe));
    if (digest.empty()) return nb::none();
    return nb::str(digest.data(), digest.size());
}

nb::object scored_on_manifest(nb::handle ctx) {
    nb::object manifest;
    std::string digest;
    nb::object err = manifest_fault_error(ctx, nb::handle(), manifest, digest);
    // A manifest that is not whole is judged when an evaluation fails on it,
    // with the words of that failure; one that is whole but names other data
    // than the search's stops the evaluation here, before it reads any.
    if (err.is_valid()) {
        if (manifest.is_none()) return nb::none();
        bp::raise_instance(err);
    }
    if (manifest.is_none()) return nb::none();
    nb::dict state;
    for (const char* name : {"version", "market_id", "era_number"}) {
        nb::object value = positive_field(manifest, name);
        if (value.is_none()) return nb::none();
        state[(std::string("client_manifest_") + name).c_str()] = value;
    }
    state["scored_files_sha256"] = nb::str(digest.data(), digest.size());
    return state;
}

nb::object evaluation_data_fault(nb::handle ctx, nb::handle exc) {
    // A fault of the agent's data that names its file is that file's; one
    // that does not (a feature "not found" in the runtime's words) is named
    // by the file found broken below, the runtime's words kept after it.
    bool own = agent_data_fault(exc);
    if (own && named_file(exc)) return nb::borrow(exc);
    nb::object found = judge_synced_files(ctx, exc);
    if (found.is_valid() || !own) return found;
    return nb::borrow(exc);
}

namespace {

nb::object judge_synced_files(nb::handle ctx, nb::handle exc) {
    nb::object sync_mgr = attr_or(ctx, "_sync_mgr", nb::none());
    if (sync_mgr.is_none()) return nb::object();
    nb::object data_dir = data_dir_of(ctx, sync_mgr);
    if (!data_dir.is_valid()) return nb::object();
    nb::object get_manifest = context::callable_attr(sync_mgr, "get_manifest");
    if (!get_manifest.is_valid()) return nb::object();
    // The manifest first: the other files are judged by what it lists, and
    // without it every pool gate finds its found signals missing.
    {
        nb::object judged;
        std::string digest;
        nb::object err = manifest_fault_error(ctx, exc, judged, digest);
        if (err.is_valid()) return err;
    }
    nb::object manifest = manifest_to_read(sync_mgr, get_manifest);  // only read here
    if (!PyDict_Check(manifest.ptr())) return nb::object();
    nb::object files = context::dict_get(manifest, "files", nb::none());
    if (!PyDict_Check(files.ptr())) return nb::object();
    nb::object universe = attr_or(ctx, "_named_universe", nb::none());
    std::string named = PyUnicode_Check(universe.ptr()) ? text_of(universe) : std::string();
    std::string root = text_of(data_dir);
    while (root.size() > 1 && root.back() == '/') root.pop_back();

    // Every file gone is found before any is hashed: a stat costs nothing.
    struct Candidate {
        nb::object rel, path, sha;
        std::string path_text;
        Stamp stamp;
        long long size = -1;
    };
    std::vector<Candidate> present;
    for (nb::handle pair : context::items_of(files)) {
        std::optional<std::string> read = read_path(pair, named);
        if (!read) continue;
        nb::handle rel = context::item_key(pair), entry = context::item_value(pair);
        std::string r = std::move(*read);
        nb::object sha = context::dict_get(entry, "sha256", nb::none());
        if (!PyUnicode_Check(sha.ptr())) continue;
        Candidate c{nb::borrow(rel), nb::none(), sha, root + "/" + r, Stamp{}, -1};
        nb::object size = context::dict_get(entry, "size", nb::none());
        if (PyLong_CheckExact(size.ptr())) c.size = PyLong_AsLongLong(size.ptr());
        if (c.size == -1 && PyErr_Occurred()) PyErr_Clear();
        c.path = bp::call_cached("os.fsdecode", nb::bytes(c.path_text.data(), c.path_text.size()));
        struct stat st;
        int gone = ::lstat(c.path_text.c_str(), &st) == 0 ? 0 : errno;
        if (gone == ENOENT || gone == ENOTDIR)
            return fault_error(nb::handle(PyExc_FileNotFoundError),
                               bp::Message()
                                   .lit("Synced file ")
                                   .repr(rel)
                                   .lit(" is missing at path ")
                                   .str(c.path)
                                   .str(met(exc))
                                   .build(),
                               ENOENT, c.path, rel, exc);
        if (gone != 0) continue;  // it cannot be looked at: nothing is said of it
        if (S_ISDIR(st.st_mode)) {
            // The sync refuses to put a file where a folder is (it removes
            // nothing it did not write): only the agent can mend this.
            nb::object err = fault_error(digest_error(),
                                         bp::Message()
                                             .lit("Synced file ")
                                             .repr(rel)
                                             .lit(" is a folder at path ")
                                             .str(c.path)
                                             .lit(", where the manifest lists a file: the sync "
                                                  "does not remove a folder; remove it, and the "
                                                  "next sync downloads the file")
                                             .str(met(exc))
                                             .build(),
                                         0, c.path, rel, exc);
            nb::setattr(err, "synced_advice", remove_advice("folder", c.path));
            return err;
        }
        if (!S_ISREG(st.st_mode)) {
            nb::object err = fault_error(digest_error(),
                                         bp::Message()
                                             .lit("Synced file ")
                                             .repr(rel)
                                             .lit(" is not a regular file at path ")
                                             .str(c.path)
                                             .str(met(exc))
                                             .build(),
                                         0, c.path, rel, exc);
            // The sync removes no link either: the agent does.
            if (S_ISLNK(st.st_mode))
                nb::setattr(err, "synced_advice", remove_advice("link", c.path));
            return err;
        }
        c.stamp = stamp_of(st);
        present.push_back(std::move(c));
    }
    for (Candidate& c : present) {
        if (c.size >= 0 && c.stamp.size != c.size)
            return fault_error(digest_error(),
                               bp::Message()
                                   .lit("Synced file ")
                                   .repr(c.rel)
                                   .lit(" holds ")
                                   .num(c.stamp.size)
                                   .lit(" bytes at path ")
                                   .str(c.path)
                                   .lit(", where its manifest gives ")
                                   .num(c.size)
                                   .str(met(exc))
                                   .build(),
                               0, c.path, c.rel, exc);
    }
    for (Candidate& c : present) {
        int err = 0;
        std::string sha = digest_of(c.path_text, c.stamp, err);
        if (err == ENOENT || err == ENOTDIR)
            return fault_error(nb::handle(PyExc_FileNotFoundError),
                               bp::Message()
                                   .lit("Synced file ")
                                   .repr(c.rel)
                                   .lit(" is missing at path ")
                                   .str(c.path)
                                   .str(met(exc))
                                   .build(),
                               ENOENT, c.path, c.rel, exc);
        if (err != 0) continue;
        nb::object expected = c.sha.attr("lower")();
        if (bp::compare(expected, nb::str(sha.data(), sha.size()), Py_EQ)) continue;
        return fault_error(digest_error(),
                           bp::Message()
                               .lit("Synced file ")
                               .repr(c.rel)
                               .lit(" does not carry its manifest's SHA-256 at path ")
                               .str(c.path)
                               .lit(": expected ")
                               .str(expected)
                               .lit(", got ")
                               .str(nb::str(sha.data(), sha.size()))
                               .str(met(exc))
                               .build(),
                           0, c.path, c.rel, exc);
    }
    return nb::object();
}

}  // namespace

}  // namespace brindlecap::search
