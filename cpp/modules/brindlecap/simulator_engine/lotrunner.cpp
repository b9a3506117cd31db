// The batch orchestrator: sizes an evaluation from the host's memory and
// processors, checks every era file against the manifest's digest before it is
// rebuilt, cuts the era's rows into time batches that the evaluator runs one
// after another with the operator states handed on, stitches the batches and
// applies each pool's transform pipeline to the stitched weights.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "brindlecap/crypto/sha256_stream.hpp"
#include "brindlecap/py/imports.hpp"
#include "brindlecap/py/numpy.hpp"
#include "brindlecap/py/toolkit.hpp"
#include "brindlecap/py/values.hpp"

namespace bp = brindlecap::py;
namespace nb = nanobind;

namespace {

// A borrowed pointer, set when the module is initialised; no reference is taken here. Every mod()
// call depends on it, so none may run before that.
PyObject* g_module = nullptr;

// Module-level names are read at call time, so that a replacement installed
// on the module is what the orchestrator uses.
nb::object mod(const char* name) { return bp::module_global(g_module, name); }

// The package's combination as this module imported it, and its variant for
// a graph made for the call alone.
bp::Held& own_combine() {
    // Filled at module initialisation. The transform step compares the module's current
    // combine_signal_and_transforms with this object by identity to tell whether it has been
    // replaced.
    static bp::Held held;
    return held;
}
bp::Held& own_graph_combine() {
    static bp::Held held;
    return held;
}

// Turns the C API's null result into a C++ exception carrying the pending Python error. The
// argument has to be a new reference, because it is taken over; passing a borrowed one would
// release it once too often.
nb::object checked(PyObject* o) {
    if (!o) throw nb::python_error();
    return nb::steal(o);
}

nb::object py_int(long long v) { return checked(PyLong_FromLongLong(v)); }
// Memory sizes are worked out with Python integers through these helpers, so a product such as
// arrays times rows times instruments times bytes cannot overflow.
nb::object add(nb::handle a, nb::handle b) { return checked(PyNumber_Add(a.ptr(), b.ptr())); }
nb::object mul(nb::handle a, nb::handle b) { return checked(PyNumber_Multiply(a.ptr(), b.ptr())); }
nb::object floordiv(nb::handle a, nb::handle b) {
    return checked(PyNumber_FloorDivide(a.ptr(), b.ptr()));
}
nb::object truediv(nb::handle a, nb::handle b) {
    return checked(PyNumber_TrueDivide(a.ptr(), b.ptr()));
}
// Accepts whatever supports __index__, numpy integers included, and refuses floats. Because -1 is
// both a valid value and the error mark, the pending exception decides which it is. A value too
// large for Py_ssize_t raises OverflowError.
Py_ssize_t as_index(nb::handle v) {
    nb::object i = checked(PyNumber_Index(v.ptr()));
    Py_ssize_t out = PyLong_AsSsize_t(i.ptr());
    if (out == -1 && PyErr_Occurred()) throw nb::python_error();
    return out;
}
// Takes rows start to stop - 1 along the first axis. For a numpy array this is a view on the same
// memory, not a copy. A negative bound would count from the end, so callers keep both bounds at
// zero or above.
nb::object row_slice(nb::handle array, Py_ssize_t start, Py_ssize_t stop) {
    nb::object s = checked(PySlice_New(py_int(start).ptr(), py_int(stop).ptr(), nullptr));
    return checked(PyObject_GetItem(array.ptr(), s.ptr()));
}

// Runs before anything else in planning and evaluation, so that later code can treat whatever is
// not STRATEGY as SIGNAL.
void require_expression_type(nb::handle expression_type) {
    if (!bp::is_instance(expression_type, mod("ExpressionType")))
        bp::raise(bp::ValueError(),
                  bp::Message() << "Invalid expression_type=" << bp::Repr{expression_type}
                                << ". Must be ExpressionType.SIGNAL or ExpressionType.STRATEGY.");
}

bool is_member(nb::handle value, const char* member) {
    return bp::compare(value, mod("ExpressionType").attr(member), Py_EQ);
}

// `a, b = value`, with the interpreter's own unpacking errors.
std::pair<nb::object, nb::object> unpack2(nb::handle value) {
    // Works on any iterable, as the Python statement does: one item gives the error "expected 2,
    // got 1", and three items give "too many values".
    nb::object it = checked(PyObject_GetIter(value.ptr()));
    nb::object items[2];
    for (int i = 0; i < 2; ++i) {
        PyObject* next = PyIter_Next(it.ptr());
        // A null from PyIter_Next means either the end or an error, and just the pending exception
        // tells them apart.
        if (!next) {
            if (PyErr_Occurred()) throw nb::python_error();
            bp::raise(bp::ValueError(),
                      bp::Message() << "not enough values to unpack (expected 2, got " << i << ")");
        }
        items[i] = nb::steal(next);
    }
    // A third item has to be asked for, since its absence is the only proof that there were
    // exactly two. It is released before the raise, which does not return.
    PyObject* extra = PyIter_Next(it.ptr());
    if (extra) {
        Py_DECREF(extra);
        bp::raise(bp::ValueError(), "too many values to unpack (expected 2)");
    }
    if (PyErr_Occurred()) throw nb::python_error();
    return {items[0], items[1]};
}

// ---------------------------------------------------------------- search plan

nb::object compute_search_plan(nb::handle expression_type, nb::handle epochspec,
                               nb::handle requested_n_jobs, nb::handle reduction_has_state) {
    // The plan first asks how many full-length evaluations fit in the usable memory. If at least
    // one fits, it keeps all T rows in one batch and spreads the work over several workers (tier
    // 0). If none fits, it uses a single worker and halves the batch until one batch fits; the
    // tier is the number of halvings.
    require_expression_type(expression_type);
    // The accepted values are -1, for as many workers as there are processors, and 1 or more. Zero
    // and anything below -1 are refused.
    if (bp::compare(requested_n_jobs, py_int(0), Py_EQ) ||
        bp::compare(requested_n_jobs, py_int(-1), Py_LT))
        bp::raise(bp::ValueError(), bp::Message() << "Invalid n_jobs=" << requested_n_jobs
                                                  << ". Valid values: -1 (auto) or >= 1.");
    nb::object T = epochspec.attr("T");
    nb::object n_alloc = epochspec.attr("N_alloc");
    nb::object P = epochspec.attr("P");
    // A plan cuts T rows into batches of at least one row; with no rows there
    // is no batch length and no batch count to plan.
    if (bp::compare(T, py_int(1), Py_LT))
        bp::raise(bp::ValueError(),
                  bp::Message() << "T must be at least 1 to plan a search; got " << bp::Repr{T});
    nb::object bytes_per_element = mod("BYTES_PER_ELEMENT");
    nb::object context_arrays = mod("NUM_CONTEXT_ARRAYS");
    const bool is_signal = is_member(expression_type, "SIGNAL");
    // The estimate counts matrices of T rows by N_alloc columns. A signal needs its features plus
    // the context arrays; a strategy also holds the weights of its member signals.
    nb::object num_arrays = is_signal
                                ? add(epochspec.attr("max_features_per_signal"), context_arrays)
                                : add(add(epochspec.attr("max_features_per_signal"),
                                          epochspec.attr("max_signals_per_strategy")),
                                      context_arrays);
    nb::object full_batch_bytes = mul(mul(mul(num_arrays, T), n_alloc), bytes_per_element);
    // A reduction that keeps state also needs the PnL of each member signal, which has P columns
    // instead of N_alloc and is therefore added as a separate term.
    if (is_member(expression_type, "STRATEGY") && bp::truthy(reduction_has_state))
        full_batch_bytes =
            add(full_batch_bytes,
                mul(mul(mul(epochspec.attr("max_signals_per_strategy"), T), P), bytes_per_element));

    nb::object hostsensing = mod("hostsensing");
    nb::object available_ram = hostsensing.attr("get_available_memory_bytes")();
    // The margin makes the product a float; flooring it returns to an integer, so that the
    // divisions and comparisons below stay in whole bytes.
    nb::object usable_ram = bp::call_cached("math.floor", mul(available_ram, mod("SAFETY_MARGIN")));
    nb::object cpu_cores = hostsensing.attr("get_cpu_count")();
    nb::object effective_n_jobs =
        bp::compare(requested_n_jobs, py_int(-1), Py_EQ) ? cpu_cores : nb::borrow(requested_n_jobs);
    // An estimate of 0 bytes, for instance with no instruments, would divide by zero; memory then
    // sets no limit and the requested worker count stands.
    nb::object max_workers_full = bp::compare(full_batch_bytes, py_int(0), Py_GT)
                                      ? floordiv(usable_ram, full_batch_bytes)
                                      : effective_n_jobs;

    nb::object n_workers, t_batch, tier_level;
    if (bp::compare(max_workers_full, py_int(1), Py_GE)) {
        // A requested count is still capped by the processors and by memory. With 48,000,000 bytes
        // per full evaluation, 200,000,000 usable bytes and 8 processors, memory allows 4, so -1
        // gives min(8, 8, 4) = 4 workers. The outer max keeps the result at 1 or more.
        nb::object smallest = bp::builtin("min")(effective_n_jobs, cpu_cores, max_workers_full);
        n_workers = bp::builtin("max")(py_int(1), smallest);
        t_batch = T;
        tier_level = py_int(0);
    } else {
        // Take a signal with 12 arrays, T = 1000 and 500 instruments: the full length needs
        // 48,000,000 bytes. With 20,000,000 usable, 500 rows need 24,000,000 and are too many,
        // while 250 rows need 12,000,000 and fit. The plan is then tier 2 with 4 batches and one
        // worker.
        t_batch = T;
        long long tier = 0;
        nb::object two = py_int(2), one = py_int(1);
        while (true) {
            t_batch = floordiv(t_batch, two);
            ++tier;
            // Halving a batch of one row gives 0, so the loop always ends: either a batch fits or
            // this error is raised. With T = 1 it is raised on the first pass, because the full
            // length has already been found too large.
            if (bp::compare(t_batch, one, Py_LT)) {
                nb::object one_row = mul(mul(mul(num_arrays, one), n_alloc), bytes_per_element);
                bp::raise(PyExc_MemoryError,
                          bp::Message()
                              << "Insufficient memory: " << usable_ram << " bytes available, "
                              << one_row << " bytes needed for minimum 1-row batch with "
                              << num_arrays << " arrays of " << n_alloc << " instruments.");
            }
            nb::object batch_bytes = mul(mul(mul(num_arrays, t_batch), n_alloc), bytes_per_element);
            if (bp::compare(batch_bytes, usable_ram, Py_LE)) break;
        }
        n_workers = py_int(1);
        tier_level = py_int(tier);
    }
    // Halving rounds down, so the batch count is not simply a power of two. T = 1001 halved once
    // gives 500 rows, and 1001 / 500 rounded up gives 3 batches, the last with a single row.
    nb::object num_batches = bp::call_cached("math.ceil", truediv(T, t_batch));
    return mod("SearchPlan")(
        nb::arg("n_workers") = n_workers, nb::arg("t_batch") = t_batch,
        nb::arg("num_batches") = num_batches, nb::arg("full_batch_bytes") = full_batch_bytes,
        nb::arg("tier_level") = tier_level, nb::arg("expression_type") = expression_type,
        nb::arg("T") = T, nb::arg("P") = P, nb::arg("N_alloc") = n_alloc);
}

// ---------------------------------------------------------------- file digests

// The identity of the file whose bytes were hashed: a file renamed over the
// path, or written in place, after the check shows up as a different identity.
struct FileIdentity {
    // An inode number is unique only within its device, so the two are compared together; they
    // reveal a different file renamed over the path.
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    long long mtime_ns = 0;
    // The system sets this time itself on every change, so a file rewritten and then given its old
    // modification time still differs. A mere change of permissions also alters it, which costs a
    // second hashing but no refusal.
    long long ctime_ns = 0;
    bool operator==(const FileIdentity&) const = default;
};

FileIdentity identity_of(const struct stat& st) {
    FileIdentity id;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    id.size = st.st_size;
    // Seconds and nanoseconds are joined into one number, so 5 s and 7 ns become 5000000007. A
    // 64-bit value holds such times until the year 2262.
    id.mtime_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    id.ctime_ns = static_cast<long long>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec;
    return id;
}

std::string fs_path(nb::handle path) {
    PyObject* raw = nullptr;
    // Accepts str, bytes and path objects, and raises for a path with an embedded null, so the C
    // string later handed to the system is the whole path. The text is copied out, since the
    // Python object is released on return.
    if (!PyUnicode_FSConverter(path.ptr(), &raw)) throw nb::python_error();
    nb::object bytes = nb::steal(raw);
    return std::string(PyBytes_AS_STRING(raw), static_cast<std::size_t>(PyBytes_GET_SIZE(raw)));
}

[[noreturn]] void raise_os_error(int err, nb::handle path) {
    // The error number is passed in and set again here because calls made since the failure may
    // have changed errno. Python picks the exception class from it, for example PermissionError
    // for EACCES.
    errno = err;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
    throw nb::python_error();
}

// Closes the descriptor on every way out, exceptions included; -1 stands for nothing opened. It
// has to be passed by reference, because a copy would close the same descriptor a second time.
struct OpenFile {
    int fd = -1;
    ~OpenFile() {
        if (fd >= 0) ::close(fd);
    }
};

// Opens `path` for reading; errno on failure (0 when opened).
int open_for_reading(const std::string& path, OpenFile& file) {
    int fd;
    do {
        // A call interrupted by a signal is simply repeated. O_CLOEXEC keeps the descriptor from
        // being inherited by programs the process starts.
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno;
    file.fd = fd;
    return 0;
}

// Hashes the whole file behind `fd` from its first byte, with the interpreter
// lock released; returns 0 or the errno of the failing read.
int hash_descriptor(int fd, char hex[64], struct stat* st) {
    // No Python object may be touched while this is in scope, which is why failures come back as
    // error numbers and the callers raise them once the lock is held again.
    nb::gil_scoped_release release;
    // The status comes from the open descriptor, so it describes the very file being hashed. It is
    // taken before the first read, so a write during the hashing is later compared against the
    // earlier record.
    if (::fstat(fd, st) != 0) return errno;
    // Reading a directory fails with EISDIR as the interpreter's open() does.
    if (S_ISDIR(st->st_mode)) return EISDIR;
    constexpr std::size_t kBlock = 1 << 20;
    // One block of 1 MiB is reused for the whole file, so memory use does not grow with file size.
    // It is kept on the heap because that size is a lot for a thread's stack.
    std::unique_ptr<std::uint8_t[]> block(new std::uint8_t[kBlock]);
    brindlecap::crypto::Sha256Stream hasher;
    while (true) {
        ssize_t got = ::read(fd, block.get(), kBlock);
        if (got < 0) {
            // An interrupted read has consumed nothing, so it is repeated. A short read is normal
            // and just the bytes received are hashed; 0 marks the end, and an empty file yields
            // the digest of no input.
            if (errno == EINTR) continue;
            return errno;
        }
        if (got == 0) break;
        hasher.update(block.get(), static_cast<std::size_t>(got));
    }
    hasher.finish_hex(hex);
    return 0;
}

nb::object compute_sha256(nb::handle file_path) {
    // The path is converted before opening, so an argument that is no path raises Python's own
    // TypeError. The original object is kept for the error messages.
    std::string path = fs_path(file_path);
    OpenFile file;
    if (int err = open_for_reading(path, file)) raise_os_error(err, file_path);
    char hex[64];
    struct stat st;
    if (int err = hash_descriptor(file.fd, hex, &st)) raise_os_error(err, file_path);
    // The buffer holds exactly 64 characters with no room for a terminator, so the length has to
    // be given.
    return nb::str(hex, 64);
}

// The check every era file passes before it is used. The digest is computed
// over the bytes read through one open descriptor (no existence test that a
// later open could contradict), and a file the manifest records no digest for
// is refused, not used unchecked: an unlisted file is exactly what a tampered
// directory would hold. Returns the identity of the file that was hashed.
FileIdentity check_integrity_identity(nb::handle file_path, nb::handle name, nb::handle manifest) {
    std::string path = fs_path(file_path);
    OpenFile file;
    if (int err = open_for_reading(path, file)) {
        // A missing file and a path that runs through something that is not a directory are both
        // reported by feature name. Other failures, such as denied access, keep their own system
        // error.
        if (err == ENOENT || err == ENOTDIR)
            bp::raise(PyExc_FileNotFoundError, bp::Message() << "Feature file not found: '" << name
                                                             << "' at path " << file_path);
        raise_os_error(err, file_path);
    }
    // The manifest is asked before the hashing, so an error raised by the lookup costs no read of
    // the file.
    nb::object expected = manifest.attr("get_checksum")(name);
    char hex[64];
    struct stat st;
    if (int err = hash_descriptor(file.fd, hex, &st)) raise_os_error(err, file_path);
    nb::str actual(hex, 64);
    // An unlisted file has been hashed as well, so the exception carries the digest that was
    // found. The comparison is an exact one between texts, so letter case in the manifest matters.
    if (expected.is_none() || bp::compare(actual, expected, Py_NE))
        bp::raise_instance(mod("FeatureIntegrityError")(name, expected, actual));
    return identity_of(st);
}

// The form offered to Python: success returns None and every failure is an exception. The file
// identity is of use just to load_checked.
nb::object check_integrity(nb::handle file_path, nb::handle name, nb::handle manifest) {
    check_integrity_identity(file_path, name, manifest);
    return nb::none();
}

// After the reconstruction port has read the file by its path: the file there
// must still be the one that was hashed. A file replaced or rewritten between
// the check and the read is hashed again and refused unless its bytes still
// carry the manifest's digest.
void confirm_unchanged(nb::handle file_path, nb::handle name, nb::handle manifest,
                       const FileIdentity& checked_identity) {
    std::string path = fs_path(file_path);
    struct stat st;
    // The usual case costs a single stat and no second read. If stat fails, for instance because
    // the file has gone, control falls through to the full check, which reports the reason.
    if (::stat(path.c_str(), &st) == 0 && identity_of(st) == checked_identity) return;
    check_integrity_identity(file_path, name, manifest);
}

nb::object read_wide_format_pnl(nb::handle file_path) {
    // Opens the random-access Arrow file format and reads all record batches into one table.
    nb::object table = bp::resolve("pyarrow.ipc.open_file")(file_path).attr("read_all")();
    nb::handle np = bp::numpy();
    nb::list columns;
    // Each column becomes one float64 column of the result, in file order: 3 columns of 100 rows
    // give an array of shape (100, 3).
    for (nb::handle name : table.attr("column_names"))
        columns.append(
            table.attr("column")(name).attr("to_numpy")().attr("astype")(np.attr("float64")));
    // numpy cannot stack an empty list, so a table without columns returns a 0 by 0 array.
    if (nb::len(columns) == 0)
        return np.attr("empty")(nb::make_tuple(0, 0), nb::arg("dtype") = np.attr("float64"));
    return np.attr("column_stack")(columns);
}

// ---------------------------------------------------------------- universe window, era context

nb::object build_universe_mask_window(nb::handle valid_mask, nb::handle start_row_offset,
                                      nb::handle window_size) {
    // Copies the part of the mask the window overlaps and leaves the rest zero. With 10 mask rows,
    // offset 8 and window 5, window rows 0 and 1 take mask rows 8 and 9, and rows 2 to 4 stay
    // zero. With offset -2, window rows 2 to 4 take mask rows 0 to 2.
    nb::object start = start_row_offset.is_none() ? py_int(0) : nb::borrow(start_row_offset);
    auto [rows_obj, n_obj] = unpack2(valid_mask.attr("shape"));
    nb::handle np = bp::numpy();
    nb::object result =
        np.attr("zeros")(nb::make_tuple(window_size, n_obj), nb::arg("dtype") = np.attr("uint8"));
    const Py_ssize_t window = as_index(window_size);
    const Py_ssize_t rows = as_index(rows_obj);
    const Py_ssize_t first = as_index(start);
    // Rows i of the window with 0 <= first + i < rows take mask row first + i.
    // The bounds are computed wide, so no offset a caller passes can overflow.
    const __int128 wide_first = first;
    // The first window row that has a mask row. An offset of -2 gives 2, because the two rows
    // before it would lie ahead of the mask.
    const __int128 wide_lo = wide_first < 0 ? -wide_first : 0;
    // One past the last window row that has a mask row: the end of the mask or the end of the
    // window, whichever comes first. With 10 rows and offset 8 that is min(2, 5) = 2.
    const __int128 wide_hi = rows - wide_first < window ? rows - wide_first : window;
    // Both bounds are brought into 0 to window before they are narrowed, so the casts lose
    // nothing. A window wholly before or after the mask ends with lo >= hi and copies nothing.
    const Py_ssize_t lo = static_cast<Py_ssize_t>(wide_lo < window ? wide_lo : window);
    const Py_ssize_t hi = static_cast<Py_ssize_t>(wide_hi > 0 ? wide_hi : 0);
    if (lo < hi) {
        // Since lo < hi here, first + lo is at least 0, so the slice cannot be taken as counting
        // from the end of the mask.
        nb::object part =
            row_slice(valid_mask, first + lo, first + hi).attr("astype")(np.attr("uint8"));
        nb::object target = checked(PySlice_New(py_int(lo).ptr(), py_int(hi).ptr(), nullptr));
        if (PyObject_SetItem(result.ptr(), target.ptr(), part.ptr()) != 0) throw nb::python_error();
    }
    return result;
}

// Hands back the same object on each call, which is what lets other code test for the marker by
// identity. The instance is made through object's own __new__, as calling the class would come
// straight back here.
nb::object sentinel_new(nb::handle cls) {
    nb::object instance = cls.attr("_instance");
    if (instance.is_none()) {
        instance = bp::builtin("object").attr("__new__")(cls);
        nb::setattr(cls, "_instance", instance);
    }
    return instance;
}

// Always raises; the argument supplies the name of the attribute that appears in the message.
void raise_no_era_context(nb::handle attr) {
    bp::raise(bp::ValueError(),
              bp::Message()
                  << "BatchOrchestrator." << attr
                  << " is NO_ERA_CONTEXT: this orchestrator was constructed from feature_dir= "
                     "without an era_id/universe_rule_id and must not participate in era-scoped "
                     "path construction. Reconstruct with (base_data_dir, era_id, "
                     "universe_rule_id) for era-scoped work.");
}

// One path segment: joined to a directory it names an entry of that
// directory and nothing else.
bool is_safe_segment(nb::handle text, bool allow_empty = false) {
    // Borrowing as nb::str does not convert, and the length macro does not check the type, so
    // callers have to turn the value into text first.
    nb::str s = nb::borrow<nb::str>(text);
    // Empty text is acceptable where a fixed prefix is put in front of it, as with the era
    // directory; on its own it would name the directory itself.
    if (PyUnicode_GET_LENGTH(s.ptr()) == 0) return allow_empty;
    // Just these two whole names have a special meaning; a name that merely contains dots, such as
    // v1..2, is an ordinary entry.
    if (bp::compare(s, nb::str("."), Py_EQ) || bp::compare(s, nb::str(".."), Py_EQ)) return false;
    for (const char* bad : {"/", "\\", "\0"}) {
        // The length is given because a null character would otherwise end the literal at once.
        // The needle would then be empty, and since every string contains the empty string, every
        // name would be refused.
        nb::str needle(bad, 1);
        if (PySequence_Contains(s.ptr(), needle.ptr()) == 1) return false;
    }
    return true;
}

nb::str text_of(nb::handle v) { return bp::str_of(v); }

nb::object resolve_named_universe(nb::handle named_universe) {
    // None and text made of blanks end up the same way: empty after stripping, and refused. The
    // stripped text is what is returned and used, while the error for an unsuitable segment quotes
    // the value as given.
    nb::object text =
        named_universe.is_none() ? nb::str("") : text_of(named_universe).attr("strip")();
    if (nb::len(text) == 0) bp::raise(bp::ValueError(), "named_universe is required");
    if (!is_safe_segment(text))
        bp::raise(bp::ValueError(), bp::Message()
                                        << "named_universe must be a single safe path segment, got "
                                        << bp::Repr{named_universe});
    return text;
}

// Feature names and signal ids become file names in the orchestrator's
// directories; one that is not a single segment would name a file elsewhere.
void require_file_segment(nb::handle value, const char* what) {
    // The test is applied to the value's text form, the same form from which evaluate builds the
    // file name.
    if (!is_safe_segment(text_of(value)))
        bp::raise(bp::ValueError(), bp::Message()
                                        << what << " must be a single safe path segment, got "
                                        << bp::Repr{value});
}

// load_checked calls this through the module, so a replacement there takes effect. The backtester
// receives a path, not open data, and opens the file itself.
nb::object reconstruct_feature(nb::handle backtester, nb::handle file_path,
                               nb::handle named_universe) {
    return backtester.attr("reconstruct_feature")(file_path,
                                                  nb::arg("named_universe") = named_universe);
}

// ---------------------------------------------------------------- per-pool shapes, stage data

bool is_per_pool_metaparameters(nb::handle metaparameters) {
    // Metaparameters.from_raw answers None for anything that is not in the per-pool form, so this
    // is a test of shape and the converted value is dropped.
    return !mod("Metaparameters").attr("from_raw")(metaparameters).is_none();
}

void per_pool_result_init(nb::handle self, nb::handle weights, nb::handle function_states,
                          nb::handle per_pool_weights) {
    nb::setattr(self, "weights", weights);
    nb::setattr(self, "function_states", function_states);
    nb::setattr(self, "per_pool_weights", per_pool_weights);
}

nb::object require_stage_data(nb::handle stage_data) {
    nb::object cls = mod("StageData");
    // None becomes a fresh empty StageData, so the code after this call never has to handle None.
    // Other types, plain dicts included, are refused and not converted.
    if (stage_data.is_none()) return cls();
    if (bp::is_instance(stage_data, cls)) return nb::borrow(stage_data);
    bp::raise(mod("SchemaError"),
              bp::Message() << "stage_data must be StageData or None at the runtime boundary; got "
                            << bp::type_name_of(stage_data));
}

nb::object require_graph_node(nb::handle graph) {
    if (bp::is_instance(graph, mod("FunctionGraphNode"))) return nb::borrow(graph);
    bp::raise(mod("SchemaError"), bp::Message()
                                      << "BatchOrchestrator graph must be FunctionGraphNode; got "
                                      << bp::type_name_of(graph));
}

nb::object slice_stage_data(nb::handle stage_data, nb::handle t_start, nb::handle t_end) {
    return require_stage_data(stage_data).attr("slice_t")(t_start, t_end);
}

nb::object stage_data_feature_names(nb::handle stage_data) {
    return require_stage_data(stage_data).attr("feature_names")();
}

nb::object build_transform_epochspec(nb::handle stage_data, nb::handle pool_id,
                                     nb::handle expression_type) {
    nb::object epochs = mod("EpochName");
    // Just STRATEGY selects the strategy epoch; every other value, including the default None,
    // selects the signal epoch.
    nb::object factor_epoch =
        bp::compare(expression_type, mod("ExpressionType").attr("STRATEGY"), Py_EQ)
            ? epochs.attr("STRATEGY_IS").attr("value")
            : epochs.attr("SIGNAL_IS").attr("value");
    return bp::cached("types.SimpleNamespace")(
        nb::arg("pool_id") = pool_id, nb::arg("universe_tag") = pool_id,
        nb::arg("factor_epoch") = factor_epoch, nb::arg("stage_data") = stage_data);
}

nb::object as_float_matrix(nb::handle value) {
    // The features are read through raw pointers: aligned, as the toolkit
    // converts every float64 input read so.
    return bp::np::f64_readable(value);
}

nb::object sorted_list(nb::handle iterable) { return bp::builtin("sorted")(iterable); }

nb::object evaluate_transform_pipeline_dag(nb::handle raw_weights, nb::handle transform_pipeline,
                                           nb::handle pool_mp, nb::handle registry,
                                           nb::handle universe, nb::handle stage_data,
                                           nb::handle expression_type) {
    // Applies one pool's transforms to weights that are already computed. The weights are
    // presented as a single feature leaf, the transforms are combined on top of that leaf, and the
    // resulting graph is evaluated over the full length in one pass, without batches.
    nb::object stage_view = require_stage_data(stage_data);
    nb::object input_name = mod("TRANSFORM_INPUT_FEATURE");
    nb::object graph =
        mod("FunctionGraphNode")(nb::arg("type") = "feature", nb::arg("node") = input_name);
    // No pool_id is passed, so the record's pool_id and universe_tag are both None.
    nb::object record =
        mod("_build_transform_epochspec")(stage_view, nb::arg("expression_type") = expression_type);
    // The input node is made here for this call alone: held by nothing else
    // (its one reference is ours, whatever made it), the package's own
    // combination takes it in without the copy it makes of a caller's graph.
    // A replacement installed on this module is called as it stands.
    nb::object combiner = mod("combine_signal_and_transforms");
    const bool own = own_combine().is(combiner) && Py_REFCNT(graph.ptr()) == 1;
    nb::object combined = (own ? nb::object(nb::borrow(own_graph_combine().get())) : combiner)(
        graph, transform_pipeline, pool_mp, registry, record);
    // The sorted order fixes the position of each feature. The index and the tuple of arrays are
    // both built from this list, so they cannot disagree.
    nb::object feature_names = sorted_list(mod("extract_feature_leaf_names")(combined));
    nb::dict feature_arrays;
    feature_arrays[input_name] = as_float_matrix(raw_weights);
    nb::handle ndarray = bp::cached("numpy.ndarray");
    for (nb::handle name : feature_names) {
        // The raw weights are already stored under this name; skipping it keeps a stage-data entry
        // of the same name from taking their place.
        if (bp::compare(name, input_name, Py_EQ)) continue;
        nb::object value = stage_view.attr("value")(name, nb::none());
        // Just two-dimensional numpy arrays are accepted. A name absent from the stage data gives
        // None and is refused together with scalars and one-dimensional arrays.
        if (bp::is_instance(value, ndarray) && bp::compare(value.attr("ndim"), py_int(2), Py_EQ)) {
            feature_arrays[name] = as_float_matrix(value);
            continue;
        }
        bp::raise(bp::ValueError(), bp::Message()
                                        << "Transform feature '" << name
                                        << "' is not available in stage_data for batch evaluation");
    }
    // The evaluator finds a feature by position, so features[feature_index[name]] has to be the
    // array of that name. For the names a and b the index is a: 0, b: 1.
    nb::dict feature_index;
    nb::list features;
    Py_ssize_t position = 0;
    for (nb::handle name : feature_names) {
        feature_index[name] = py_int(position++);
        features.append(feature_arrays[name]);
    }
    // The pipeline and the pool's metaparameters have already gone into the combined graph, so the
    // context receives empty ones.
    nb::object context = mod("EvaluationContext")(
        nb::arg("features") = nb::tuple(features), nb::arg("feature_index") = feature_index,
        nb::arg("useful_signals") = nb::dict(), nb::arg("registry") = registry,
        nb::arg("universe") = universe, nb::arg("metaparameters") = nb::dict(),
        nb::arg("transform_pipeline") = nb::list(), nb::arg("stage_data") = stage_view);
    // The whole length is evaluated at once, so there is no following batch to receive the
    // operator states and they are dropped.
    auto [weights, states] = unpack2(mod("evaluate_combined_graph")(combined, context));
    (void)states;
    return weights;
}

// ---------------------------------------------------------------- the orchestrator

void orchestrator_init(nb::handle self, nb::handle search_plan, nb::handle feature_dir,
                       nb::handle signal_dir, nb::handle manifest, nb::handle backtester,
                       nb::handle formulacalc, nb::handle base_data_dir, nb::handle era_id,
                       nb::handle universe_rule_id, nb::handle universe_mask,
                       nb::handle named_universe) {
    // An orchestrator is built in one of two ways: from a base directory with an era and a
    // universe rule, or from plain feature and signal directories. If both are given, the base
    // directory wins and feature_dir is ignored.
    nb::setattr(self, "search_plan", search_plan);
    nb::setattr(self, "manifest", manifest);
    nb::setattr(self, "backtester", backtester);
    nb::setattr(self, "_formulacalc", formulacalc);
    // Although the argument defaults to None, this step refuses None and blank text, so every
    // orchestrator has a usable named universe. It applies to both ways of building one.
    nb::setattr(self, "named_universe",
                mod("_resolve_reconstruction_named_universe")(named_universe));
    nb::setattr(self, "_universe_mask", universe_mask);
    nb::object no_era = mod("NO_ERA_CONTEXT");
    if (!base_data_dir.is_none()) {
        if (era_id.is_none())
            bp::raise(bp::ValueError(), "era_id is required when base_data_dir is provided");
        // The era and universe rule become directory names under the base
        // directory; a value holding a separator would lead out of it.
        nb::str era_text = bp::format_of(era_id);
        nb::str rule_text = bp::format_of(universe_rule_id);
        // Empty text passes because the prefixes era and universe_ still leave a proper directory
        // name.
        if (!is_safe_segment(era_text, true))
            bp::raise(bp::ValueError(), bp::Message()
                                            << "era_id must be a single safe path segment, got "
                                            << bp::Repr{era_id});
        if (!is_safe_segment(rule_text, true))
            bp::raise(bp::ValueError(),
                      bp::Message() << "universe_rule_id must be a single safe path segment, got "
                                    << bp::Repr{universe_rule_id});
        nb::setattr(self, "base_data_dir", base_data_dir);
        nb::setattr(self, "era_id", era_id);
        nb::setattr(self, "universe_rule_id", universe_rule_id);
        // With base directory /data, era 3 and rule 7 the result is /data/era3/universe_7.
        // Features and signals are then both read from that one directory.
        nb::object universe_dir = bp::cached("os.path.join")(
            base_data_dir, add(nb::str("era"), era_text), add(nb::str("universe_"), rule_text));
        nb::setattr(self, "feature_dir", universe_dir);
        nb::setattr(self, "signal_dir", universe_dir);
        return;
    }
    if (!feature_dir.is_none()) {
        nb::setattr(self, "feature_dir", feature_dir);
        nb::setattr(self, "signal_dir", signal_dir.is_none() ? feature_dir : signal_dir);
        nb::setattr(self, "base_data_dir", nb::none());
        // Without a base directory there is no era, and an era_id passed along with feature_dir is
        // not kept. The marker takes its place, so that it can be told apart from a plain None.
        nb::setattr(self, "era_id", no_era);
        // A rule id given by the caller is kept, so evaluate can still compare it with the rules
        // of the signals. With the marker in its place that comparison is skipped.
        nb::setattr(self, "universe_rule_id",
                    universe_rule_id.is_none() ? nb::handle(no_era) : universe_rule_id);
        return;
    }
    bp::raise(bp::ValueError(),
              "Either (base_data_dir, era_id, universe_rule_id) or feature_dir must be provided");
}

nb::object compute_batch_plan(nb::handle self, nb::handle graph, nb::handle expression_type,
                              nb::handle useful_signals) {
    // Works from the search plan and the graph alone and opens no file. The row count is the
    // plan's T, whereas evaluate takes it from the universe array it is given.
    require_expression_type(expression_type);
    nb::object signals = useful_signals.is_none() ? nb::dict() : nb::borrow(useful_signals);
    nb::object plan = self.attr("search_plan");
    nb::object t_batch = plan.attr("t_batch");
    nb::object T = plan.attr("T");
    nb::object n_alloc = plan.attr("N_alloc");
    nb::object num_batches = bp::call_cached("math.ceil", truediv(T, t_batch));
    nb::object feature_refs =
        sorted_list(mod("extract_feature_leaf_names")(mod("_require_graph_node")(graph)));
    nb::list signal_refs;
    // Signals count toward the plan just for a strategy; for a signal expression any that were
    // passed are ignored.
    if (is_member(expression_type, "STRATEGY"))
        for (nb::handle key : signals.attr("keys")()) signal_refs.append(key);
    nb::object num_arrays =
        add(py_int(static_cast<long long>(nb::len(feature_refs) + nb::len(signal_refs))),
            mod("NUM_CONTEXT_ARRAYS"));
    // With 3 features, 2 signals and 2 context arrays there are 7 matrices; at 250 rows, 500
    // instruments and 8 bytes each the estimate is 7,000,000 bytes per batch.
    nb::object estimated = mul(mul(mul(num_arrays, t_batch), n_alloc), mod("BYTES_PER_ELEMENT"));
    return mod("BatchPlan")(nb::arg("t_batch") = t_batch, nb::arg("num_batches") = num_batches,
                            nb::arg("feature_refs") = feature_refs,
                            nb::arg("signal_refs") = signal_refs,
                            nb::arg("estimated_memory_bytes") = estimated, nb::arg("t_epoch") = T);
}

// Rebuilds one era file after its digest check, and makes sure the file the
// port read is still the one that was checked.
nb::object load_checked(nb::handle self, nb::handle file_path, nb::handle name) {
    nb::object manifest = self.attr("manifest");
    // The order matters: the identity has to be recorded before the backtester reads the file,
    // since a later record could not reveal a replacement made in between.
    FileIdentity identity = check_integrity_identity(file_path, name, manifest);
    nb::object matrix = mod("_reconstruct_feature")(self.attr("backtester"), file_path,
                                                    self.attr("named_universe"));
    // The matrix is already in memory at this point but is handed out just when this call returns
    // without raising.
    confirm_unchanged(file_path, name, manifest, identity);
    return matrix;
}

// The run goes through fixed stages. Arguments are checked, the graph's feature names are divided
// between stage data and files, and the files are loaded and verified. The rows are then evaluated
// batch by batch, each batch receiving the states of the one before, and written into one stitched
// array. Per-pool transforms, if there are any, run last on that array.
nb::object orchestrator_evaluate(nb::handle self, nb::handle graph, nb::handle expression_type,
                                 nb::handle registry, nb::handle useful_signals_arg,
                                 nb::handle universe, nb::handle metaparameters_arg,
                                 nb::handle transform_pipeline_arg, nb::handle stage_data,
                                 nb::handle column_labels_arg, nb::handle signal_universe_rule_ids,
                                 nb::handle universe_mask_arg, nb::handle current_day_index,
                                 nb::handle minutes_per_day) {
    (void)current_day_index;
    (void)minutes_per_day;
    require_expression_type(expression_type);
    if (universe.is_none())
        bp::raise(bp::ValueError(),
                  "universe is required for evaluate(). Pass a (T, N_alloc) float64 array.");
    const bool is_strategy = is_member(expression_type, "STRATEGY");
    nb::object rule_id = self.attr("universe_rule_id");
    // The rules are compared just for a strategy and just when the orchestrator knows its own
    // rule; the marker and None both mean there is nothing to compare with.
    if (!signal_universe_rule_ids.is_none() && is_strategy && !rule_id.is(mod("NO_ERA_CONTEXT")) &&
        !rule_id.is_none()) {
        nb::list mismatched;
        // All mismatches are gathered before raising, so that one message names every signal
        // concerned. They are sorted below to keep the message the same from run to run.
        for (nb::handle item : signal_universe_rule_ids.attr("items")()) {
            nb::object sid = item[0], rid = item[1];
            if (bp::compare(rid, rule_id, Py_NE)) mismatched.append(nb::make_tuple(sid, rid));
        }
        if (nb::len(mismatched) > 0) {
            bp::Message msg;
            msg << "universe_rule_id mismatch: orchestrator has universe_rule_id=" << rule_id
                << " but signals have mismatched universes: ";
            bool first = true;
            for (nb::handle pair : sorted_list(mismatched)) {
                if (!first) msg << ", ";
                first = false;
                msg << nb::object(pair[0]) << "=" << nb::object(pair[1]);
            }
            bp::raise(bp::ValueError(), msg.build());
        }
    }
    nb::object useful_signals =
        useful_signals_arg.is_none() ? nb::dict() : nb::borrow(useful_signals_arg);
    nb::object metaparameters =
        metaparameters_arg.is_none() ? nb::dict() : nb::borrow(metaparameters_arg);
    nb::object transform_pipeline =
        transform_pipeline_arg.is_none() ? nb::list() : nb::borrow(transform_pipeline_arg);
    nb::object column_labels =
        column_labels_arg.is_none() ? nb::list() : nb::borrow(column_labels_arg);
    nb::object per_pool = nb::none();
    // These two stay empty for the whole run. The batches are evaluated without transforms, and
    // the per-pool step applies them to the stitched weights afterwards.
    nb::dict effective_metaparameters;
    nb::list effective_transform_pipeline;
    nb::object evaluation_graph = mod("_require_graph_node")(graph);
    // The per-pool form is what routes the pipeline to the final step. Without it the pipeline
    // would never be applied, since the batches receive an empty one, so a non-empty pipeline is
    // refused here.
    if (bp::truthy(mod("_is_per_pool_metaparameters")(metaparameters))) {
        per_pool = metaparameters;
    } else if (bp::truthy(transform_pipeline)) {
        bp::raise(mod("EvaluationError"),
                  "BatchOrchestrator.evaluate() requires nested per-pool metaparameters when "
                  "transform_pipeline is non-empty");
    }

    // The length comes from the universe array, and the batch count is worked out again from it,
    // so the search plan contributes nothing but the batch length.
    nb::object shape = universe.attr("shape");
    nb::object T_obj = shape[0];
    nb::object n_obj = shape[1];
    nb::object t_batch_obj = self.attr("search_plan").attr("t_batch");
    nb::object num_batches_obj = bp::call_cached("math.ceil", truediv(T_obj, t_batch_obj));
    const Py_ssize_t T = as_index(T_obj);
    const Py_ssize_t t_batch = as_index(t_batch_obj);
    const Py_ssize_t num_batches = as_index(num_batches_obj);

    nb::object stage_view = mod("_require_stage_data")(stage_data);
    nb::object stage_feature_names = stage_view.attr("feature_names")();
    nb::object feature_ref_names = mod("extract_feature_leaf_names")(evaluation_graph);
    nb::list file_names_unsorted, stage_names_unsorted;
    for (nb::handle name : feature_ref_names) {
        // Stage data takes precedence: a name found there is not looked for on disk, even if a
        // file of that name exists.
        if (bp::contains(stage_feature_names, name))
            stage_names_unsorted.append(name);
        else
            file_names_unsorted.append(name);
    }
    nb::object file_names = sorted_list(file_names_unsorted);
    nb::object stage_names = sorted_list(stage_names_unsorted);
    nb::dict feature_index;
    Py_ssize_t position = 0;
    for (nb::handle name : file_names) feature_index[name] = py_int(position++);
    // Stage features are numbered after the file features. With files b and c and stage feature a
    // the index is b: 0, c: 1, a: 2, the same order in which the features vector is filled below.
    for (nb::handle name : stage_names) feature_index[name] = py_int(nb::len(feature_index));

    nb::list passing_signal_ids;
    nb::dict snapshot_useful_signals;
    if (is_strategy) {
        // The ids and the metadata are both taken from this copy, so a change to the caller's dict
        // during the run cannot make them disagree. The copy is shallow, so the metadata objects
        // are still the caller's.
        snapshot_useful_signals = bp::dict_copy(useful_signals);
        for (nb::handle key : snapshot_useful_signals.keys()) passing_signal_ids.append(key);
    }
    // Every name that becomes a file name is checked before any file is read.
    for (nb::handle name : file_names) require_file_segment(name, "feature name");
    // Names served from stage data need no such check, as no path is made from them.
    for (nb::handle sid : passing_signal_ids) require_file_segment(sid, "signal id");

    nb::handle join = bp::cached("os.path.join");
    nb::object suffix = nb::str(".arrow");
    nb::dict feature_arrays;
    nb::object feature_dir = self.attr("feature_dir");
    for (nb::handle name : file_names) {
        // The file name is the text of the feature name with .arrow added, inside the feature
        // directory.
        nb::object file_path = join(feature_dir, add(text_of(name), suffix));
        feature_arrays[name] = load_checked(self, file_path, name);
    }
    for (nb::handle name : stage_names) feature_arrays[name] = stage_view.attr("value")(name);
    // The vector holds references of its own beside those in the dict, so both have to be cleared
    // after the loop before the memory can be given back.
    std::vector<nb::object> features;
    for (nb::handle name : file_names) features.push_back(feature_arrays[name]);
    for (nb::handle name : stage_names) features.push_back(feature_arrays[name]);

    nb::dict signal_weight_arrays, signal_metadata_snapshot, signal_pnl;
    nb::object signal_dir = self.attr("signal_dir");
    for (nb::handle sid : passing_signal_ids) {
        nb::object sig_file = join(signal_dir, add(text_of(sid), suffix));
        // Signal weights come from files and pass the same digest check as features; the metadata
        // comes from the caller's dict.
        signal_weight_arrays[sid] = load_checked(self, sig_file, sid);
        nb::object metadata = snapshot_useful_signals[sid];
        signal_metadata_snapshot[sid] = metadata;
        // A stateful reduction weighs the member signals by their PnL; the
        // PnL the caller holds for a signal is handed on batch by batch, so
        // that such a reduction does not silently see zeros.
        nb::object pnl = bp::getattr_or(metadata, "pnl", nb::none());
        // A signal without PnL is simply left out here, and its batches then carry None.
        if (!pnl.is_none()) signal_pnl[sid] = pnl;
    }

    nb::handle np = bp::numpy();
    // The array starts uninitialised, so the batches have to cover rows 0 to T without a gap. With
    // T = 0 there is no batch, and an array with no rows is returned.
    nb::object stitched =
        np.attr("empty")(nb::make_tuple(T_obj, n_obj), nb::arg("dtype") = np.attr("float64"));
    nb::object function_states = nb::none();
    nb::object evaluator = self.attr("_formulacalc");

    // The mask is chosen in order: the one passed to this call, then the one given at
    // construction, then the universe itself.
    nb::object mask_source = nb::borrow(universe_mask_arg);
    if (mask_source.is_none()) mask_source = self.attr("_universe_mask");
    bool mask_is_frequency_rows;
    if (mask_source.is_none()) {
        mask_source = nb::borrow(universe);
        mask_is_frequency_rows = true;
    } else {
        nb::object ndim = bp::getattr_or(mask_source, "ndim", py_int(0));
        // A two-dimensional mask with exactly T rows is taken as aligned with the data and is
        // sliced along with it. Any other mask is passed whole to every batch together with a row
        // index into it.
        mask_is_frequency_rows = bp::compare(ndim, py_int(2), Py_EQ) &&
                                 bp::compare(mask_source.attr("shape")[0], T_obj, Py_EQ);
    }
    Py_ssize_t max_mask_index = 0;
    if (!mask_is_frequency_rows) {
        Py_ssize_t rows = as_index(bp::int_of(mask_source.attr("shape")[0]));
        // The highest row index the mask allows, kept at 0 or above even when the mask has no
        // rows.
        max_mask_index = rows - 1 > 0 ? rows - 1 : 0;
    }

    nb::object useful_signal_cls = mod("UsefulSignal");
    nb::object context_cls = mod("EvaluationContext");
    nb::object n_expected = nb::borrow(n_obj);
    // Builds everything one batch needs by slicing each full-length input to the same rows. It
    // captures local variables by reference, so it may not be kept beyond this call.
    auto batch_context = [&](Py_ssize_t t_start, Py_ssize_t t_end) {
        nb::list batch_features;
        for (const nb::object& f : features) batch_features.append(row_slice(f, t_start, t_end));
        nb::object batch_universe = row_slice(universe, t_start, t_end);
        nb::object batch_mask;
        Py_ssize_t day_index = 0;
        if (mask_is_frequency_rows) {
            batch_mask = row_slice(mask_source, t_start, t_end);
        } else {
            batch_mask = mask_source;
            // The batch's first row number, held to the last mask row: with 250 mask rows, a batch
            // starting at row 300 gets index 249.
            day_index = t_start < max_mask_index ? t_start : max_mask_index;
        }
        nb::object batch_stage = stage_view.attr("slice_t")(py_int(t_start), py_int(t_end));
        nb::dict batch_signals;
        for (nb::handle sid : passing_signal_ids) {
            nb::object pnl = nb::none();
            // Tested first because reading a missing key from the dict would raise.
            if (bp::contains(signal_pnl, sid))
                pnl = row_slice(nb::object(signal_pnl[sid]), t_start, t_end);
            batch_signals[sid] = useful_signal_cls(
                nb::arg("weights") =
                    row_slice(nb::object(signal_weight_arrays[sid]), t_start, t_end),
                nb::arg("pnl") = pnl, nb::arg("metadata") = signal_metadata_snapshot[sid]);
        }
        // The feature index is the same for every batch, since slicing rows leaves the feature
        // order unchanged. The last argument is false here because the effective pipeline is
        // empty.
        return context_cls(
            nb::arg("features") = nb::tuple(batch_features),
            nb::arg("feature_index") = feature_index, nb::arg("useful_signals") = batch_signals,
            nb::arg("registry") = registry, nb::arg("universe") = batch_universe,
            nb::arg("metaparameters") = effective_metaparameters,
            nb::arg("transform_pipeline") = effective_transform_pipeline,
            nb::arg("stage_data") = batch_stage, nb::arg("column_labels") = column_labels,
            nb::arg("universe_mask") = batch_mask, nb::arg("current_day_index") = py_int(day_index),
            nb::arg("transforms_already_combined") = bp::truthy(effective_transform_pipeline));
    };
    Py_ssize_t run_batch = t_batch, run_batches = num_batches;
    nb::object first_context;
    // With a single batch there is no state to hand on, so the evaluator need not be asked which
    // path it would take.
    if (num_batches > 1) {
        // The evaluator's long-run path computes a whole run from its first
        // row and hands on no operator state, so a batch that takes it cannot
        // be continued by the next one. When the first batch would take it,
        // the run is evaluated as one batch: the result is then the unbatched
        // evaluation's, and that path's memory is a fixed multiple of the
        // full-length inputs already held here.
        // The evaluator offers a bare leaf to its leaf path first, which
        // needs no state either; such a run keeps its batches.
        const Py_ssize_t first_end = t_batch < T ? t_batch : T;
        // The context built for the question is kept and used for batch 0, so that the slices are
        // not made twice.
        first_context = batch_context(0, first_end);
        nb::object takes_leaf = bp::getattr_or(evaluator, "_can_use_leaf_fast_path", nb::none());
        nb::object takes_long_run =
            bp::getattr_or(evaluator, "_can_use_longitudinal_fast_path", nb::none());
        // An evaluator without these methods is treated as having no such path, and the planned
        // batches are kept.
        const bool leaf = !takes_leaf.is_none() &&
                          bp::truthy(takes_leaf(evaluation_graph, first_context, nb::none()));
        if (!leaf && !takes_long_run.is_none() &&
            bp::truthy(
                takes_long_run(evaluation_graph, first_context, nb::none(), py_int(first_end)))) {
            run_batch = T;
            run_batches = 1;
            // This context covers just the first batch's rows. It is dropped so that the loop
            // builds a new one for the full length.
            first_context = nb::object();
        }
    }
    for (Py_ssize_t batch = 0; batch < run_batches; ++batch) {
        // With T = 1000 and 300 rows per batch there are 4 batches: 0 to 300, 300 to 600, 600 to
        // 900, and a last one of 100 rows from 900 to 1000.
        const Py_ssize_t t_start = batch * run_batch;
        const Py_ssize_t t_end = t_start + run_batch < T ? t_start + run_batch : T;
        // Moving the prepared context out leaves the outer variable empty, so its slices are not
        // kept alive for the rest of the run.
        nb::object context = batch == 0 && first_context.is_valid() ? std::move(first_context)
                                                                    : batch_context(t_start, t_end);
        // The first batch receives None and each later one the states returned before it. The
        // batches therefore have to run in row order and cannot be run side by side.
        auto [batch_result, states] =
            unpack2(evaluator.attr("evaluate")(evaluation_graph, context, function_states));
        function_states = states;
        nb::object expected_shape = nb::make_tuple(py_int(t_end - t_start), n_expected);
        // The shape is checked before the assignment because numpy would broadcast a single row
        // over the whole batch without any error.
        nb::object got_shape = batch_result.attr("shape");
        if (bp::compare(got_shape, expected_shape, Py_NE))
            bp::raise(bp::ValueError(), bp::Message() << "Evaluator returned wrong shape: expected "
                                                      << expected_shape << ", got " << got_shape);
        nb::object rows = checked(PySlice_New(py_int(t_start).ptr(), py_int(t_end).ptr(), nullptr));
        if (PyObject_SetItem(stitched.ptr(), rows.ptr(), batch_result.ptr()) != 0)
            throw nb::python_error();
    }
    // The full-length matrices can go before the per-pool step.
    feature_arrays.clear();
    signal_weight_arrays.clear();
    features.clear();
    // Covers a run with no batches and an evaluator that returns no states: callers receive an
    // empty dict instead of None.
    if (function_states.is_none()) function_states = nb::dict();

    if (!per_pool.is_none()) {
        nb::dict per_pool_weights;
        // Each pool starts from the same stitched weights, so no pool sees another's transforms.
        // The step also runs when the pipeline is empty, and the result keeps the untransformed
        // weights beside the per-pool ones.
        nb::object step = mod("_evaluate_transform_pipeline_dag");
        for (nb::handle item : per_pool.attr("items")()) {
            nb::object pool_id = item[0], pool_mp = item[1];
            per_pool_weights[pool_id] = step(
                stitched, transform_pipeline, pool_mp, registry, nb::arg("universe") = universe,
                nb::arg("stage_data") = stage_view, nb::arg("expression_type") = expression_type);
        }
        return mod("PerPoolEvaluationResult")(nb::arg("weights") = stitched,
                                              nb::arg("function_states") = function_states,
                                              nb::arg("per_pool_weights") = per_pool_weights);
    }
    return mod("EvaluationResult")(nb::arg("weights") = stitched,
                                   nb::arg("function_states") = function_states);
}

nb::object make_named_tuple(nb::module_& m, const char* name,
                            std::initializer_list<const char*> fields) {
    // The module name is passed so that the new type reports this module as its home. Pickle finds
    // a named tuple's class by module and type name, so each type has to be stored under the name
    // it was given.
    nb::list names;
    for (const char* f : fields) names.append(nb::str(f));
    return bp::call_cached("collections.namedtuple", nb::str(name), names,
                           nb::arg("module") = m.attr("__name__"));
}

}  // namespace

BRINDLECAP_MODULE(lotrunner, m) {
    // Set ahead of everything else, because mod() reads through this pointer and the functions
    // registered below depend on it.
    g_module = m.ptr();
    m.doc() = "Batch orchestrator: search plans and T-dimension batched evaluation.";

    // Some of these attributes, such as hostsensing and ExpressionType, are read back through
    // mod() at call time, so replacing them changes the behaviour. The functions of math, os and
    // numpy are reached through the import cache instead.
    m.attr("math") = bp::import("math");
    m.attr("os") = bp::import("os");
    m.attr("np") = bp::import("numpy");
    m.attr("SimpleNamespace") = bp::import_from("types", "SimpleNamespace");
    m.attr("Mapping") = bp::import_from("collections.abc", "Mapping");
    m.attr("hostsensing") = bp::import("brindlecap.simulator_engine.hostsensing");
    m.attr("EpochName") = bp::import_from("brindlecap.epochspec", "EpochName");
    for (const char* n :
         {"CostResult", "FunctionGraphNode", "Metaparameters", "SchemaError", "StageData"})
        m.attr(n) = bp::import_from("brindlecap.functions._typed_shapes", n);
    for (const char* n : {"ExpressionType", "EvaluationResult", "UsefulSignal", "EvaluationError",
                          "FeatureIntegrityError"})
        m.attr(n) = bp::import_from("brindlecap.simulator_engine._types", n);
    m.attr("EmptyFiltrationError") =
        bp::import_from("brindlecap.functions.sievetrial", "EmptyFiltrationError");
    m.attr("EvaluationContext") =
        bp::import_from("brindlecap.simulator_engine.formulacalc", "EvaluationContext");
    m.attr("evaluate_combined_graph") =
        bp::import_from("brindlecap.simulator_engine.formulacalc", "evaluate");
    m.attr("combine_signal_and_transforms") =
        bp::import_from("brindlecap.simulator_engine._combine", "combine_signal_and_transforms");
    // Recorded at import, so that a later replacement of the module attribute is noticed: it is
    // then a different object, and the variant that skips the copy is not used.
    own_combine().set(m.attr("combine_signal_and_transforms"));
    own_graph_combine().set(bp::import_from("brindlecap.simulator_engine._combine",
                                            "_combine_own_graph_and_transforms"));
    m.attr("TRANSFORM_INPUT_FEATURE") =
        bp::import_from("brindlecap.simulator_engine._combine", "TRANSFORM_INPUT_FEATURE");
    m.attr("extract_feature_leaf_names") =
        bp::import_from("brindlecap.simulator_engine._dagaids", "extract_feature_leaf_names");

    // The planner uses 70 percent of the memory reported as available. The element size of 8 bytes
    // matches the float64 matrices. All three values are read on every call, so they can be
    // changed on the module.
    m.attr("SAFETY_MARGIN") = nb::float_(0.7);
    m.attr("BYTES_PER_ELEMENT") = py_int(8);
    m.attr("NUM_CONTEXT_ARRAYS") = py_int(2);

    m.attr("SearchPlan") =
        make_named_tuple(m, "SearchPlan",
                         {"n_workers", "t_batch", "num_batches", "full_batch_bytes", "tier_level",
                          "expression_type", "T", "P", "N_alloc"});
    // By default the planner decides the number of workers itself and assumes a reduction with
    // state, which gives the larger memory estimate for a strategy.
    m.def("compute_search_plan", &compute_search_plan, nb::arg("expression_type").none(),
          nb::arg("epochspec").none(), nb::arg("requested_n_jobs").none() = -1,
          nb::arg("reduction_has_state").none() = true,
          "Compute the batch tier and worker count for a search.");

    m.def("_compute_sha256", &compute_sha256, nb::arg("file_path").none(),
          "Compute SHA256 hex digest of a file.");
    m.def("_check_integrity", &check_integrity, nb::arg("file_path").none(), nb::arg("name").none(),
          nb::arg("manifest").none(), "Check SHA256 integrity of file against manifest.");
    m.def("_read_wide_format_pnl", &read_wide_format_pnl, nb::arg("file_path").none(),
          "Read a wide-format Arrow IPC file and return as numpy array (T, P).");

    m.def("build_universe_mask_window", &build_universe_mask_window, nb::arg("valid_mask").none(),
          nb::arg("start_row_offset").none() = nb::none(), nb::arg("window_size").none() = 5,
          "Build a rolling row window from a frequency-aligned universe mask.");

    {
        const char* q = "_NoEraContextSentinel";
        nb::handle scope = bp::scope_named(m, q);
        nb::dict ns;
        // Has to exist before the class is first called, since __new__ reads it to find out
        // whether the instance has been made.
        ns["_instance"] = nb::none();
        nb::object new_fn =
            nb::cpp_function(&sentinel_new, nb::name("__new__"), nb::scope(scope), nb::arg("cls"));
        bp::release_scope_name(scope, "__new__");
        // Python wraps __new__ as a static method by itself just for plain Python functions; a
        // compiled one has to be wrapped explicitly.
        ns["__new__"] = bp::builtin("staticmethod")(new_fn);
        // The marker counts as false, so Python code testing the attribute for truth treats it as
        // absent. It is still not None, so C++ code has to compare it by identity.
        ns["__bool__"] = bp::method_in(scope, "__bool__", [](nb::handle) { return false; });
        ns["__repr__"] =
            bp::method_in(scope, "__repr__", [](nb::handle) { return nb::str("NO_ERA_CONTEXT"); });
        nb::object cls = bp::make_class(m, q, nb::tuple(), ns,
                                        "Marker of an orchestrator built without era context.");
        m.attr(q) = cls;
        m.attr("NO_ERA_CONTEXT") = cls();
    }
    m.def("_raise_no_era_context", &raise_no_era_context, nb::arg("attr").none());
    // The underscored functions are looked up by these names through mod() at call time. Renaming
    // one here without changing its callers still compiles and fails only when the call is made.
    m.def("_resolve_reconstruction_named_universe", &resolve_named_universe,
          nb::arg("named_universe").none());
    m.def("_reconstruct_feature", &reconstruct_feature, nb::arg("backtester").none(),
          nb::arg("file_path").none(), nb::arg("named_universe").none());

    m.def("_is_per_pool_metaparameters", &is_per_pool_metaparameters,
          nb::arg("metaparameters").none());
    {
        const char* q = "PerPoolEvaluationResult";
        nb::dict ns;
        ns["__init__"] =
            bp::method(m, q, "__init__", &per_pool_result_init, nb::arg("weights").none(),
                       nb::arg("function_states").none(), nb::arg("per_pool_weights").none());
        m.attr(q) = bp::make_class(
            m, q, nb::tuple(), ns,
            "Result object returned by BatchOrchestrator.evaluate() when metaparameters is a "
            "per-pool nested dict. Carries the raw stitched weights (pre-transform) plus a "
            "per_pool_weights dict with the post-transform weights keyed by pool_id.");
    }

    m.def("_require_stage_data", &require_stage_data, nb::arg("stage_data").none());
    m.def("_require_graph_node", &require_graph_node, nb::arg("graph").none());
    m.def("_slice_stage_data", &slice_stage_data, nb::arg("stage_data").none(),
          nb::arg("t_start").none(), nb::arg("t_end").none());
    m.def("_stage_data_feature_names", &stage_data_feature_names, nb::arg("stage_data").none());
    m.def("_build_transform_epochspec", &build_transform_epochspec, nb::arg("stage_data").none(),
          nb::arg("pool_id").none() = nb::none(), nb::arg("expression_type").none() = nb::none());
    m.def("_evaluate_transform_pipeline_dag", &evaluate_transform_pipeline_dag,
          nb::arg("raw_weights").none(), nb::arg("transform_pipeline").none(),
          nb::arg("pool_mp").none(), nb::arg("registry").none(), nb::arg("universe").none(),
          nb::arg("stage_data").none(), nb::arg("expression_type").none());

    m.attr("BatchPlan") = make_named_tuple(m, "BatchPlan",
                                           {"t_batch", "num_batches", "feature_refs", "signal_refs",
                                            "estimated_memory_bytes", "t_epoch"});
    {
        const char* q = "BatchOrchestrator";
        nb::handle scope = bp::scope_named(m, q);
        nb::dict ns;
        // The first six arguments can be given by position and the rest by keyword only. The None
        // defaults do not make everything optional: one of the two directory forms and
        // named_universe have to be supplied.
        ns["__init__"] = bp::method_in(
            scope, "__init__", &orchestrator_init, nb::arg("search_plan").none(),
            nb::arg("feature_dir").none() = nb::none(), nb::arg("signal_dir").none() = nb::none(),
            nb::arg("manifest").none() = nb::none(), nb::arg("backtester").none() = nb::none(),
            nb::arg("formulacalc").none() = nb::none(), nb::kw_only(),
            nb::arg("base_data_dir").none() = nb::none(), nb::arg("era_id").none() = nb::none(),
            nb::arg("universe_rule_id").none() = nb::none(),
            nb::arg("universe_mask").none() = nb::none(),
            nb::arg("named_universe").none() = nb::none());
        // The universe defaults to None so that it can be passed by keyword in any order, but
        // evaluate refuses a call without it.
        ns["evaluate"] = bp::method_in(
            scope, "evaluate", &orchestrator_evaluate, nb::arg("graph").none(),
            nb::arg("expression_type").none(), nb::arg("registry").none() = nb::none(),
            nb::arg("useful_signals").none() = nb::none(), nb::arg("universe").none() = nb::none(),
            nb::arg("metaparameters").none() = nb::none(),
            nb::arg("transform_pipeline").none() = nb::none(),
            nb::arg("stage_data").none() = nb::none(), nb::arg("column_labels").none() = nb::none(),
            nb::arg("signal_universe_rule_ids").none() = nb::none(),
            nb::arg("universe_mask").none() = nb::none(), nb::arg("current_day_index").none() = 0,
            nb::arg("minutes_per_day").none() = 1440,
            "Evaluate a graph using T-dimension batching.");
        ns["compute_batch_plan"] = bp::method_in(
            scope, "compute_batch_plan", &compute_batch_plan, nb::arg("graph").none(),
            nb::arg("expression_type").none(), nb::arg("useful_signals").none() = nb::none(),
            "Pre-compute the batching strategy without loading any data.");
        m.attr(q) =
            bp::make_class(m, q, nb::tuple(), ns, "Manages batched evaluation of expressions.");
    }
}
