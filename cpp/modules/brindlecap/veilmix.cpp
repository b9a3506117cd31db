// The data-obfuscation scheme of an era: key derivation, hashed cell
// identifiers, the shuffled long format, row permutations and the runtime seed
// envelope. The cipher loops run on the core's own SHA-256/HMAC without the
// interpreter lock; HKDF and AES-GCM come from the cryptography package.
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "brindlecap/crypto/sha256.hpp"
#include "brindlecap/obfuscation/cell_cipher.hpp"
#include "brindlecap/py/numpy.hpp"
#include "brindlecap/py/toolkit.hpp"
#include "brindlecap/py/values.hpp"

namespace bp = brindlecap::py;
namespace nb = nanobind;
namespace crypto = brindlecap::crypto;
namespace obf = brindlecap::obfuscation;

namespace {

// Domain-separation labels. The platform side and the agent side must hold
// byte-identical values, so they are fixed here and never configured.
constexpr char kShuffleSeedLabel[] = "brindlecap shuffle seed";
// The HKDF info text of the step from seed to hash key. Changing one byte changes every derived
// hash key, and identifiers made under the old keys no longer decode to their cells.
constexpr char kHashKeyLabel[] = "brindlecap cell hash key v1";
// Keeps the envelope key apart from other keys derived with the same era salt: HKDF gives
// unrelated output for a different info text.
constexpr char kEnvelopeInfo[] = "brindlecap runtime seed envelope keywrap v1";
constexpr char kEnvelopeAadPrefix[] = "brindlecap runtime seed envelope aad v1:";
// sizeof counts the terminating zero, which label() leaves out, so 23 is the number of bytes that
// enter HKDF. An edit that changes a label's length stops the build here; one that keeps the
// length does not.
static_assert(sizeof kShuffleSeedLabel - 1 == 23);
static_assert(sizeof kHashKeyLabel - 1 == 27);
static_assert(sizeof kEnvelopeInfo - 1 == 43);
static_assert(sizeof kEnvelopeAadPrefix - 1 == 40);

// 12 bytes of nonce, 32 of ciphertext and 16 of tag. open_envelope cuts at fixed offsets, so it
// checks this size before slicing.
constexpr Py_ssize_t kEnvelopeSize = 60;
// An exclusive bound for an index but an inclusive one for a row or column count: 2^32 rows have
// indices 0 to 2^32 - 1, and each of those still fits 32 bits.
constexpr std::uint64_t kCoordinateLimit = std::uint64_t(1) << 32;

// The name of the capsule that carries fill_coordinate_arrays_c. PyCapsule_GetPointer hands the
// pointer out only to a caller who asks with the same text, so the text and the function's
// parameters must change together. The capsule keeps only the pointer to its name, which a literal
// satisfies by living as long as the program.
constexpr const char* kFillSignature =
    "void (unsigned char const *, int, uint64_t const *, Py_ssize_t, int64_t *, int64_t *)";
constexpr const char* kOpenSignature = "PyObject *(PyObject *, PyObject *, int, int)";

// The module's namespace. Calls between the module's functions, and to the
// libraries and error classes it imported, read it at call time, so that a
// replaced attribute takes effect on the next call.
PyObject* g_namespace = nullptr;

// Looks a name up in the module's dictionary on each call and returns an owned reference, so the
// object stays alive for the caller even if the attribute is replaced during the call. A missing
// name raises NameError, as it would in Python code.
nb::object ns(const char* name) {
    PyObject* v = PyDict_GetItemString(g_namespace, name);  // borrowed
    if (!v) {
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw nb::python_error();
    }
    return nb::borrow(v);
}

// Wraps the result of a C API call that returns a new reference. Null means the call has set a
// Python error, which is thrown on. A borrowed reference must not be passed, because steal takes
// over a count that the caller would not own.
nb::object checked(PyObject* o) {
    if (!o) throw nb::python_error();
    return nb::steal(o);
}

// Compares through Python instead of converting to a C integer first, so integers of any size
// work. A value that has no order with 0, such as None, raises TypeError.
bool less_or_equal_zero(nb::handle v) {
    nb::int_ zero(0);
    int r = PyObject_RichCompareBool(v.ptr(), zero.ptr(), Py_LE);
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// Evaluates "a op b" with op one of the Py_LT family. The Python comparison returns -1 on error,
// which must not be read as true, hence the separate test before the result is used.
bool compare(nb::handle a, long long b, int op) {
    nb::object bo = checked(PyLong_FromLongLong(b));
    int r = PyObject_RichCompareBool(a.ptr(), bo.ptr(), op);
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// A negative length signals that the object has no length or that its length method failed; the
// Python error is already set and is passed on.
Py_ssize_t length_of(nb::handle v) {
    Py_ssize_t n = PyObject_Length(v.ptr());
    if (n < 0) throw nb::python_error();
    return n;
}

// "Expected bytes, got <type>" for a key that must be exactly bytes.
void require_exact_bytes(nb::handle key) {
    // Subclasses of bytes and bytearrays are refused here, while None passes. None is stopped
    // later, when the 32-byte check asks for its length and gets a TypeError.
    if (key.is_none() || PyBytes_CheckExact(key.ptr())) return;
    PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "bytes", Py_TYPE(key.ptr())->tp_name);
    throw nb::python_error();
}

// The HMAC context of a key given as bytes or bytearray (anything else is the
// interpreter's type error for an object that is not bytes).
crypto::HmacSha256Key hmac_context(nb::handle key) {
    const char* data = nullptr;
    Py_ssize_t n = 0;
    // PyBytes_Check also takes subclasses of bytes, unlike the exact check above. The data pointer
    // is borrowed from the key object, so the key must stay alive and unchanged until the context
    // is initialised; that happens under the interpreter lock.
    if (PyBytes_Check(key.ptr())) {
        data = PyBytes_AS_STRING(key.ptr());
        n = PyBytes_GET_SIZE(key.ptr());
    } else if (PyByteArray_Check(key.ptr())) {
        data = PyByteArray_AS_STRING(key.ptr());
        n = PyByteArray_GET_SIZE(key.ptr());
    } else {
        PyErr_Format(PyExc_TypeError, "expected bytes, %.200s found", Py_TYPE(key.ptr())->tp_name);
        throw nb::python_error();
    }
    crypto::HmacSha256Key ctx;
    crypto::hmac_sha256_init(ctx, reinterpret_cast<const std::uint8_t*>(data), std::size_t(n));
    return ctx;
}

// A contiguous buffer view of an array the module made or converted itself.
class Buffer {
  public:
    // If the request fails, the constructor throws and the destructor does not run, so a view that
    // was never filled is not released. A view asked for as writable fails on a read-only array
    // instead of giving a pointer to it.
    Buffer(nb::handle o, bool writable) {
        int flags = PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | (writable ? PyBUF_WRITABLE : 0);
        if (PyObject_GetBuffer(o.ptr(), &view_, flags) != 0) throw nb::python_error();
    }
    // Releasing a view touches Python reference counts and needs the interpreter lock. Where a
    // Buffer shares a block with gil_scoped_release, the Buffer must be declared first:
    // destruction runs in reverse, so the lock is back before this call.
    ~Buffer() { PyBuffer_Release(&view_); }
    // A copy would release the same view twice.
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    int ndim() const { return view_.ndim; }
    // A zero-dimensional array has no shape entry to read, so it counts as one element. Callers
    // that need a real list of values call require_one_dimension first.
    Py_ssize_t length() const { return view_.ndim == 0 ? 1 : view_.shape[0]; }
    template <class T>
    T* data() const {
        // The cast does not look at the array's element type. The caller must pick the T that the
        // array was created with or converted to.
        return static_cast<T*>(view_.buf);
    }

  private:
    Py_buffer view_{};
};

void require_one_dimension(const Buffer& b) {
    if (b.ndim() != 1) {
        PyErr_Format(PyExc_ValueError,
                     "Buffer has wrong number of dimensions (expected %d, got %d)", 1, b.ndim());
        throw nb::python_error();
    }
}

// Derives 32 bytes, the length that _validate_key32 demands and that selects AES-256 when the
// result becomes a cipher key. A new HKDF object is built for each call because the library lets
// one object derive only once.
nb::object hkdf_derive(nb::handle ikm, nb::handle salt, nb::handle info) {
    nb::object deriver =
        ns("HKDF")(nb::arg("algorithm").none() = ns("SHA256")(), nb::arg("length").none() = 32,
                   nb::arg("salt").none() = salt, nb::arg("info").none() = info);
    return deriver.attr("derive")(ikm);
}

// The terminating zero is not part of the bytes. Including it would change every key derived with
// the label.
nb::bytes label(const char* text) { return nb::bytes(text, std::strlen(text)); }

// ---------------------------------------------------------------- key derivation

void validate_era_identity(nb::handle market_id, nb::handle era_number) {
    // The market is tested before the era, so a call with both numbers wrong reports market_id.
    // Zero is refused as well as negative numbers: the smallest valid pair is (1, 1).
    if (less_or_equal_zero(market_id))
        bp::raise(bp::ValueError(), bp::Message()
                                        << "market_id must be positive, got " << market_id);
    if (less_or_equal_zero(era_number))
        bp::raise(bp::ValueError(), bp::Message()
                                        << "era_number must be positive, got " << era_number);
}

// Tests the length only, not the type: a list of 32 items passes. Functions that go on to read the
// raw key bytes therefore add require_key_bytes or an exact bytes check after it.
void validate_key32(nb::handle key, nb::handle name) {
    Py_ssize_t n = length_of(key);
    if (n != 32)
        bp::raise(bp::ValueError(), bp::Message().str(name).lit(" must be 32 bytes, got ").num(n));
}

nb::object read_shuffle_secret() {
    nb::object environ = ns("os").attr("environ");
    nb::str var("BRINDLECAP_SHUFFLE_SECRET");
    // The presence test separates a missing variable, reported as ConfigError, from a lookup that
    // fails, where the Python error is passed on.
    int present = PySequence_Contains(environ.ptr(), var.ptr());
    if (present < 0) throw nb::python_error();
    if (!present)
        bp::raise(ns("ConfigError"), "BRINDLECAP_SHUFFLE_SECRET environment variable not set");
    nb::object text = environ[var];
    // Two hexadecimal digits make one byte, so 64 digits are needed. Text that is not hexadecimal
    // raises fromhex's own ValueError, not ConfigError; ConfigError covers a missing variable and
    // a wrong decoded length.
    nb::object secret = nb::handle((PyObject*)&PyBytes_Type).attr("fromhex")(text);
    Py_ssize_t n = length_of(secret);
    if (n != 32)
        bp::raise(ns("ConfigError"),
                  bp::Message() << "BRINDLECAP_SHUFFLE_SECRET must be exactly 32 bytes, got "
                                << (long long)n);
    return secret;
}

// The secret is the key material, the era salt binds the result to one market and era, and the
// label names the purpose. Nothing is checked here: derive_shuffle_seed and
// server_era_matrix_from_long_values validate the numbers and read the length-checked secret
// before they call it.
nb::object derive_shuffle_seed_core(nb::handle secret, nb::handle market_id,
                                    nb::handle era_number) {
    nb::object salt = ns("era_salt")(market_id, era_number);
    return hkdf_derive(secret, salt, label(kShuffleSeedLabel));
}

// The single-number form: a lone number names that era of market 1.
void single_number_form(nb::object& market_id, nb::object& era_number) {
    // With (7, None) the era becomes 7 and the market 1. The era must be assigned first, since the
    // next line overwrites the number it is taken from. A call that gives both numbers is left as
    // it is.
    if (era_number.is_none()) {
        era_number = market_id;
        market_id = nb::int_(1);
    }
}

nb::object derive_shuffle_seed(nb::object market_id, nb::object era_number) {
    single_number_form(market_id, era_number);
    nb::object m = bp::int_of(market_id);
    nb::object e = bp::int_of(era_number);
    // The numbers are validated before the secret is read, so a bad market or era raises
    // ValueError even where the environment variable is not set.
    ns("_validate_era_identity")(m, e);
    nb::object secret = ns("_read_shuffle_secret")();
    nb::object seed = ns("derive_shuffle_seed_core")(secret, m, e);
    // Logged only after the derivation succeeded. The fields name the market and the era; the seed
    // and the secret must stay out of them.
    bp::log_call(ns("log"), "info", nb::make_tuple("shuffle_seed_derived"),
                 bp::log_fields(nb::arg("context").none() = "export",
                                nb::arg("market_id").none() = m, nb::arg("era_number").none() = e));
    return seed;
}

// The second link of the chain from secret to seed to hash key. Its key material is the seed, so
// whoever holds the seed and knows the market and era can compute the hash key without the era
// secret. The salt is the same as in the first link; the label is what separates the two outputs.
nb::object derive_hash_key(nb::handle seed, nb::object market_id, nb::object era_number) {
    single_number_form(market_id, era_number);
    nb::object m = bp::int_of(market_id);
    nb::object e = bp::int_of(era_number);
    ns("_validate_key32")(seed, "Seed");
    ns("_validate_era_identity")(m, e);
    nb::object salt = ns("era_salt")(m, e);
    return hkdf_derive(seed, salt, label(kHashKeyLabel));
}

// ---------------------------------------------------------------- hashed identifiers

// Published in the C-function table: decodes `count` identifiers. Never
// raises; releases the interpreter lock for the loop when the caller holds it.
void fill_coordinate_arrays_c(unsigned char const* key, int key_len, std::uint64_t const* hash_ids,
                              Py_ssize_t count, std::int64_t* rows, std::int64_t* cols) {
    crypto::HmacSha256Key ctx;
    // The context is built while the lock may still be held; a negative key length is treated as
    // an empty key. The caller must supply a key of key_len bytes and three arrays of at least
    // count elements.
    crypto::hmac_sha256_init(ctx, key, key_len > 0 ? std::size_t(key_len) : 0);
    // A zero or negative count leaves both output arrays untouched. The test must precede the cast
    // to size_t below, which would turn -1 into a huge count.
    if (count <= 0) return;
    // PyEval_SaveThread may be called only by a thread that holds the lock. Asking first lets this
    // function serve both callers that hold it and decode_ids, which has already released it;
    // saved then stays null and nothing is restored.
    PyThreadState* saved = PyGILState_Check() ? PyEval_SaveThread() : nullptr;
    obf::decrypt_many(ctx, hash_ids, std::size_t(count), rows, cols);
    if (saved) PyEval_RestoreThread(saved);
}

// Accepts 0 to 2^32 - 1: 4294967295 passes and 4294967296 is refused. The test comes before the
// narrowing in as_uint32, which would otherwise turn 4294967296 into 0 and give it the identifier
// of another cell.
void check_coordinate(nb::handle v, const char* name) {
    if (compare(v, 0, Py_LT))
        bp::raise(bp::ValueError(), bp::Message() << name << " must be non-negative, got " << v);
    if (compare(v, (long long)kCoordinateLimit, Py_GE))
        bp::raise(bp::ValueError(), bp::Message()
                                        << name << " must fit in uint32 (< 2^32), got " << v);
}

std::uint32_t as_uint32(nb::handle v) {
    // PyNumber_Index takes numpy integers as well as Python ones but raises TypeError for a float,
    // so 1.5 passes the range test and is stopped here.
    nb::object i = checked(PyNumber_Index(v.ptr()));
    unsigned long long x = PyLong_AsUnsignedLongLong(i.ptr());
    // All bits set is both the error value and a possible result, so the error indicator has to
    // decide which one it is.
    if (x == (unsigned long long)-1 && PyErr_Occurred()) throw nb::python_error();
    return std::uint32_t(x);
}

// For one key, different (t, n) pairs get different identifiers, because a Feistel network is
// reversible whatever its round function computes. That is also what lets decode_ids recover the
// coordinates without a lookup table. The key's length is checked first, then both coordinates,
// and its type last, in hmac_context.
nb::object compute_hash_id(nb::handle hash_key, nb::handle t, nb::handle n) {
    ns("_validate_key32")(hash_key, "hash_key");
    check_coordinate(t, "t");
    check_coordinate(n, "n");
    crypto::HmacSha256Key ctx = hmac_context(hash_key);
    std::uint64_t id = obf::feistel_encrypt(ctx, as_uint32(t), as_uint32(n));
    return checked(PyLong_FromUnsignedLongLong(id));
}

// Decodes a converted uint64 array into two new int64 arrays.
nb::object decode_ids(nb::handle ids, nb::handle hash_key, std::int64_t* max_row = nullptr,
                      std::int64_t* max_col = nullptr) {
    nb::object np = ns("np");
    nb::object empty = np.attr("empty");
    Buffer in(ids, false);
    // length() reads only the first axis, so a two-dimensional input would be decoded in part. It
    // is refused before any output array is made.
    require_one_dimension(in);
    Py_ssize_t count = in.length();
    nb::object t_arr = empty(count, nb::arg("dtype").none() = np.attr("int64"));
    nb::object n_arr = empty(count, nb::arg("dtype").none() = np.attr("int64"));
    // An empty input returns two empty arrays and leaves max_row and max_col as the caller set
    // them. The scan for the maxima below reads element 0 and relies on this exit.
    if (count == 0) return nb::make_tuple(t_arr, n_arr);
    // A copy of the key bytes: a bytearray could change while the lock is out.
    const bool is_bytes = PyBytes_Check(hash_key.ptr());
    const std::string key(
        is_bytes ? PyBytes_AS_STRING(hash_key.ptr()) : PyByteArray_AS_STRING(hash_key.ptr()),
        std::size_t(is_bytes ? PyBytes_GET_SIZE(hash_key.ptr())
                             : PyByteArray_GET_SIZE(hash_key.ptr())));
    // The views keep the arrays' memory in place while the lock is released. The int64 dtype
    // requested above is what makes the int64_t pointers taken from them correct.
    Buffer tb(t_arr, true), nbuf(n_arr, true);
    {
        nb::gil_scoped_release unlocked;
        fill_coordinate_arrays_c(reinterpret_cast<const unsigned char*>(key.data()),
                                 int(key.size()), in.data<const std::uint64_t>(), count,
                                 tb.data<std::int64_t>(), nbuf.data<std::int64_t>());
        // max_row and max_col go together: passing the first without the second would write
        // through a null pointer. The scan touches only C memory, so it stays in the unlocked
        // block.
        if (max_row) {
            const std::int64_t* r = tb.data<std::int64_t>();
            const std::int64_t* c = nbuf.data<std::int64_t>();
            std::int64_t mr = r[0], mc = c[0];
            for (Py_ssize_t i = 1; i < count; ++i) {
                if (r[i] > mr) mr = r[i];
                if (c[i] > mc) mc = c[i];
            }
            *max_row = mr;
            *max_col = mc;
        }
    }
    return nb::make_tuple(t_arr, n_arr);
}

// Bytes or bytearray key, as the cipher functions take it.
void require_key_bytes(nb::handle key) {
    if (PyBytes_Check(key.ptr()) || PyByteArray_Check(key.ptr())) return;
    PyErr_Format(PyExc_TypeError, "expected bytes, %.200s found", Py_TYPE(key.ptr())->tp_name);
    throw nb::python_error();
}

// The length check goes through the namespace and accepts any object of length 32. The type check
// after it is needed because decode_ids reads the key through the raw bytes and bytearray macros.
nb::object coordinate_arrays_from_hash_ids(nb::handle hash_ids, nb::handle hash_key) {
    ns("_validate_key32")(hash_key, "hash_key");
    require_key_bytes(hash_key);
    return decode_ids(bp::np::u64_readable(hash_ids), hash_key);
}

// ---------------------------------------------------------------- long format

nb::object record_dtype() {
    nb::list spec;
    // The fields are packed: the identifier sits at offset 0, the value at offset 8, and a record
    // takes 16 bytes. encrypt_records_in_order receives the records as plain bytes, so the field
    // order, widths and byte order here are part of its contract.
    spec.append(nb::make_tuple("hash_id", "<u8"));
    spec.append(nb::make_tuple("value", "<f8"));
    return ns("np").attr("dtype")(spec);
}

// Reads the key as a big-endian integer and keeps the low 128 bits, so only the last 16 bytes of a
// 32-byte key reach the generator. Keys that differ only in their first 16 bytes give the same
// shuffle order.
nb::object key_as_uint128(nb::handle key) {
    nb::object as_int = nb::handle((PyObject*)&PyLong_Type).attr("from_bytes")(key, "big");
    return checked(PyNumber_And(as_int.ptr(), ns("_MASK_128").ptr()));
}

// The same integer gives the same stream, which makes the record order and the row permutations
// reproducible. Another bit generator here would change all of them.
nb::object seeded_generator(nb::handle seed_int) {
    nb::object random = ns("np").attr("random");
    return random.attr("Generator")(random.attr("PCG64")(seed_int));
}

nb::object matrix_to_long_format(nb::handle matrix, nb::handle hash_key, nb::handle market_id,
                                 nb::handle era_number) {
    nb::object ndim = matrix.attr("ndim");
    if (compare(ndim, 2, Py_NE))
        bp::raise(bp::ValueError(), bp::Message() << "Matrix must be 2D, got " << ndim << "D");
    // market_id and era_number are only validated and do not enter the records. What ties the
    // result to an era is the hash key, so the caller must pass the key derived for these numbers.
    ns("_validate_key32")(hash_key, "hash_key");
    ns("_validate_era_identity")(market_id, era_number);
    nb::object shape = matrix.attr("shape");
    nb::object rows_obj = shape[0], cols_obj = shape[1];
    // A row or column index must fit a 32-bit half of the cipher; past that
    // two cells would share an identifier.
    if (compare(rows_obj, (long long)kCoordinateLimit, Py_GT) ||
        compare(cols_obj, (long long)kCoordinateLimit, Py_GT))
        bp::raise(
            bp::ValueError(),
            bp::Message() << "Matrix must have at most 2^32 rows and columns, got shape " << shape);
    const std::uint64_t rows = PyLong_AsUnsignedLongLong(rows_obj.ptr());
    const std::uint64_t cols = PyLong_AsUnsignedLongLong(cols_obj.ptr());
    // Both conversions report failure through the error indicator, so one test after them covers
    // both.
    if (PyErr_Occurred()) throw nb::python_error();
    require_key_bytes(hash_key);
    const std::uint64_t total = rows * cols;

    nb::object np = ns("np");
    // The records' order is that of numpy's in-place shuffle of the row-major
    // records. That shuffle draws the same swaps whatever the element type, so
    // shuffling the cell numbers 0 .. total - 1 with the same generator and
    // gathering the records by them gives the same array, and lets the
    // gather run with the cipher, without the lock.
    nb::object order = np.attr("empty")(total, nb::arg("dtype").none() = np.attr("uint64"));
    const crypto::HmacSha256Key ctx = hmac_context(hash_key);
    nb::object long_array = np.attr("empty")(total, nb::arg("dtype").none() = record_dtype());
    // ravel gives the values in row-major order, so cell k holds the value of row k / cols and
    // column k % cols: with 5 columns, cell 7 is row 1, column 2. The cell numbers written into
    // the order array below count the same way, and the two must agree.
    long_array["value"] = matrix.attr("ravel")();
    // The seed comes from the hash key alone, so the same key and matrix shape give the same
    // record order each time.
    nb::object rng = seeded_generator(key_as_uint128(hash_key));
    {
        Buffer cells(order, true);
        std::uint64_t* p = cells.data<std::uint64_t>();
        nb::gil_scoped_release unlocked;
        // The numbers must start in plain ascending order. The shuffle only swaps positions, so
        // any other start would end in another record order.
        for (std::uint64_t k = 0; k < total; ++k) p[k] = k;
    }
    // The view from the block above has been released and the lock taken back before numpy changes
    // the array. The view is taken again below for the shuffled numbers.
    rng.attr("shuffle")(order);
    {
        Buffer cells(order, true), records(long_array, true);
        nb::gil_scoped_release unlocked;
        // cols is passed so that a cell number can be split into its row and column. The context
        // was built before the lock was released, so this step does not read the key object.
        obf::encrypt_records_in_order(ctx, cols, cells.data<std::uint64_t>(),
                                      records.data<unsigned char>(), total);
    }
    return long_array;
}

// Bounds of a restored matrix: cells per record, and a floor for small arrays.
constexpr std::uint64_t kSparseCellsPerRecord = 64;
// 1048576 cells, or 8 MiB of float64. With 10 records the limit is 10 * 64 + 1048576 = 1049216
// cells, so a small and sparse array can still be restored.
constexpr std::uint64_t kRestoreCellFloor = std::uint64_t(1) << 20;

// Rebuilds the dense matrix of a long array. Not a module attribute.
nb::object restore_long_values_with_hash_key(nb::handle long_array, nb::handle hash_key) {
    nb::object dtype = long_array.attr("dtype");
    // names is None for an array without fields. The test below looks at that first, because a
    // containment test on None would raise its own TypeError instead of the message given here.
    nb::object names = nb::getattr(dtype, "names", nb::none());
    auto has = [&](const char* field) {
        int r = PySequence_Contains(names.ptr(), nb::str(field).ptr());
        if (r < 0) throw nb::python_error();
        return r == 1;
    };
    if (names.is_none() || !has("hash_id") || !has("value"))
        bp::raise(bp::TypeError(), "Expected structured array with hash_id and value fields");
    // With no records there are no coordinates to take a shape from, and decode_ids would leave
    // both maxima at 0, which reads as a 1 x 1 matrix.
    if (length_of(long_array) == 0)
        bp::raise(bp::ValueError(), "Long-format array must contain at least one row");
    ns("_validate_key32")(hash_key, "hash_key");
    require_key_bytes(hash_key);

    nb::object np = ns("np");
    nb::object ids = bp::np::u64_readable(long_array["hash_id"]);
    std::int64_t max_row = 0, max_col = 0;
    // The maxima come from the same pass as the coordinates. They fix the shape: a highest row of
    // 9 and column of 4 give 10 x 5, so last rows or columns without a record are not restored.
    nb::object coords = decode_ids(ids, hash_key, &max_row, &max_col);
    // The shape comes from the records, so the records must not choose an
    // arbitrary allocation: one record with a large coordinate (or records
    // decoded with the wrong key, whose coordinates are noise below 2^32) would
    // ask for gigabytes. A complete long array has a record per cell; the
    // matrix may hold at most kSparseCellsPerRecord cells per record, plus a
    // small floor, so its size stays proportional to the input's.
    {
        const std::uint64_t records = (std::uint64_t)length_of(ids);
        const std::uint64_t rows = (std::uint64_t)max_row + 1, cols = (std::uint64_t)max_col + 1;
        const std::uint64_t limit = records * kSparseCellsPerRecord + kRestoreCellFloor;
        // Dividing the limit avoids the product rows * cols, which could wrap around. One record
        // gives a limit of 1048640, so with 1000 columns up to 1048 rows pass. The negative tests
        // stand first and keep cols at 1 or more when it divides.
        if (max_row < 0 || max_col < 0 || rows > limit / cols) {
            bp::raise(bp::ValueError(),
                      bp::Message() << "Long-format records decode to a matrix of shape ("
                                    << (long long)rows << ", " << (long long)cols << "), more than "
                                    << (long long)limit << " cells for " << (long long)records
                                    << " records; the records do not belong to this hash key "
                                       "or are incomplete");
        }
    }
    nb::object shape = nb::make_tuple(checked(PyLong_FromLongLong(max_row + 1)),
                                      checked(PyLong_FromLongLong(max_col + 1)));
    // Starting from NaN leaves each cell without a record marked as missing instead of holding a
    // number that looks real.
    nb::object matrix =
        np.attr("full")(shape, np.attr("nan"), nb::arg("dtype").none() = np.attr("float64"));
    // The pair of coordinate arrays addresses one cell per record: value i goes to row t[i],
    // column n[i]. The records may therefore come in any order, and the shuffle need not be
    // repeated or undone.
    matrix[coords] = long_array["value"];
    return bp::np::f64_readable(matrix);
}

// The exact bytes check runs before the array is looked at, so a bytearray key is refused here
// although coordinate_arrays_from_hash_ids accepts one.
nb::object long_format_to_matrix(nb::handle long_array, nb::handle hash_key) {
    require_exact_bytes(hash_key);
    return restore_long_values_with_hash_key(long_array, hash_key);
}

nb::object server_era_matrix_from_long_values(nb::handle long_array, nb::handle market_id,
                                              nb::handle era_number) {
    // Both numbers are required here; the single-number form does not apply, and None fails in
    // this comparison. The check precedes the read of the secret, as in derive_shuffle_seed.
    ns("_validate_era_identity")(market_id, era_number);
    nb::object secret = ns("_read_shuffle_secret")();
    nb::object seed = ns("derive_shuffle_seed_core")(secret, market_id, era_number);
    // Repeats the chain from secret to seed to hash key, each step through the namespace. It uses
    // derive_shuffle_seed_core, so unlike derive_shuffle_seed it writes no log entry. The numbers
    // must be those the records were made for, or the coordinates decode to noise.
    nb::object key = ns("derive_hash_key")(seed, market_id, era_number);
    require_exact_bytes(key);
    return restore_long_values_with_hash_key(long_array, key);
}

// ---------------------------------------------------------------- permutations

nb::object generate_permutations(nb::handle seed, nb::handle t_signal_is, nb::handle t_signal_os,
                                 nb::handle t_strategy_is, nb::handle t_strategy_os) {
    ns("_validate_key32")(seed, "Seed");
    const std::pair<const char*, nb::handle> lengths[] = {{"t_signal_is", t_signal_is},
                                                          {"t_signal_os", t_signal_os},
                                                          {"t_strategy_is", t_strategy_is},
                                                          {"t_strategy_os", t_strategy_os}};
    // All four lengths are checked before the generator is made, so a bad last length does not
    // cost three permutations first.
    for (const auto& [name, length] : lengths) {
        if (less_or_equal_zero(length))
            bp::raise(bp::ValueError(), bp::Message()
                                            << name << " must be positive, got " << length);
    }
    nb::object rng = seeded_generator(key_as_uint128(seed));
    nb::object uint32 = ns("np").attr("uint32");
    nb::list out;
    for (const auto& entry : lengths) {
        // One generator serves all four draws, so each permutation depends on the lengths drawn
        // before it. Reordering the table above, or changing t_signal_is, also changes the
        // permutations that follow.
        out.append(rng.attr("permutation")(entry.second).attr("astype")(uint32));
    }
    return nb::tuple(out);
}

nb::object shuffle_pnl_rows(nb::handle pnl, nb::handle row_perm) {
    // Only the number of rows is compared with the permutation's length. Whether the entries are
    // distinct is not tested here.
    nb::object rows = pnl.attr("shape")[0];
    Py_ssize_t count = length_of(row_perm);
    if (compare(rows, count, Py_NE))
        bp::raise(bp::ValueError(), bp::Message() << "Row count mismatch: pnl has " << rows
                                                  << ", row_perm has " << (long long)count);
    nb::object np = ns("np");
    nb::object index = np.attr("asarray")(bp::np::owned_input(row_perm));
    // An empty sequence becomes a float array, which is no index.
    if (count == 0) index = index.attr("astype")(np.attr("intp"));
    // Row i of the result is row row_perm[i] of the input: with [2, 0, 1] the result holds rows 2,
    // 0 and 1. Indexing with an integer array makes a copy, so pnl itself keeps its order.
    return pnl[index];
}

// ---------------------------------------------------------------- seed envelope

nb::object envelope_key(nb::handle wallet_secret, int market_id, int era_number) {
    nb::object salt = ns("era_salt")(nb::int_(market_id), nb::int_(era_number));
    return hkdf_derive(wallet_secret, salt, ns("_RUNTIME_SEED_ENVELOPE_INFO"));
}

// Authenticated but not encrypted, and not carried in the envelope: the opener has to rebuild the
// same bytes from its own market and era. A difference makes the tag check fail.
nb::object envelope_aad(int market_id, int era_number) {
    nb::object salt = ns("era_salt")(nb::int_(market_id), nb::int_(era_number));
    nb::object aad =
        checked(PyNumber_Add(ns("_RUNTIME_SEED_ENVELOPE_AAD_PREFIX").ptr(), salt.ptr()));
    // Adding two objects from the namespace could yield another type if either was replaced, so
    // the result is checked before it goes to the cipher.
    if (!PyBytes_CheckExact(aad.ptr())) {
        PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "bytes",
                     Py_TYPE(aad.ptr())->tp_name);
        throw nb::python_error();
    }
    return aad;
}

int as_c_int(nb::handle v) {
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (x == -1 && PyErr_Occurred()) throw nb::python_error();
    // On overflow the conversion returns -1 with the flag set and no Python error, which is why
    // the flag is tested too. 2147483647 passes and 2147483648 raises OverflowError. The limit
    // comes from the exported opening function, which takes both numbers as int.
    if (overflow || x > INT32_MAX || x < INT32_MIN) {
        PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C int");
        throw nb::python_error();
    }
    return int(x);
}

nb::object concat(nb::handle a, nb::handle b) {
    return checked(PySequence_Concat(a.ptr(), b.ptr()));
}

nb::object slice(nb::handle o, Py_ssize_t lo, Py_ssize_t hi) {
    // The bounds are clamped to the length, so PY_SSIZE_T_MAX means "to the end", and an object
    // that is too short gives a shorter slice instead of an error.
    return checked(PySequence_GetSlice(o.ptr(), lo, hi));
}

nb::object encrypt_runtime_seed_envelope(nb::handle seed, nb::handle wallet_secret,
                                         nb::object market_id, nb::object era_number) {
    // Must be noted before single_number_form fills in the era, after which the two call forms
    // look alike. It only selects the wording: a lone 0 is reported as era_id, while (1, 0) is
    // reported as era_number.
    const bool single = era_number.is_none();
    single_number_form(market_id, era_number);
    nb::object m = bp::int_of(market_id);
    nb::object e = bp::int_of(era_number);
    ns("_validate_key32")(seed, "Seed");
    ns("_validate_key32")(wallet_secret, "wallet_secret");
    if (single && less_or_equal_zero(e))
        bp::raise(bp::ValueError(), bp::Message() << "era_id must be positive, got " << e);
    ns("_validate_era_identity")(m, e);
    if (!PyBytes_CheckExact(wallet_secret.ptr())) {
        PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "bytes",
                     Py_TYPE(wallet_secret.ptr())->tp_name);
        throw nb::python_error();
    }
    const int market = as_c_int(m);
    const int era = as_c_int(e);
    // Stands outside the try block, so an error in the key derivation keeps its own class and does
    // not become EncryptionError.
    nb::object key = envelope_key(wallet_secret, market, era);
    try {
        // A new nonce for each call. Envelopes for the same wallet, market and era share one key,
        // and repeating a nonce under one key breaks both the secrecy and the authentication of
        // GCM.
        nb::object nonce = ns("os").attr("urandom")(12);
        nb::object sealed =
            ns("AESGCM")(key).attr("encrypt")(nonce, seed, envelope_aad(market, era));
        // The library returns the ciphertext with the tag appended. GCM keeps the length, so the
        // 32-byte seed gives bytes 0 to 31 and the 16-byte tag follows, 48 in all. With the nonce
        // in front the envelope reaches its 60 bytes.
        nb::object ciphertext = slice(sealed, 0, 32);
        nb::object tag = slice(sealed, 32, PY_SSIZE_T_MAX);
        return concat(concat(nonce, ciphertext), tag);
    } catch (nb::python_error& err) {
        // Only these two classes become EncryptionError, with the original attached as context.
        // Others, such as a TypeError for a seed of the wrong type, leave unchanged through the
        // final throw.
        if (err.matches(PyExc_ValueError) || err.matches(PyExc_OverflowError)) {
            nb::object caught = nb::borrow(err.value());
            bp::raise_with_context(
                ns("EncryptionError"),
                (bp::Message() << "AES-GCM runtime envelope encryption failed: " << caught).build(),
                caught);
        }
        throw;
    }
}

nb::object open_envelope(nb::handle envelope, nb::handle wallet_secret, int market_id,
                         int era_number) {
    Py_ssize_t n = length_of(envelope);
    // The size, wallet secret and identity checks stand outside the try block and raise their own
    // errors. They concern the form of the arguments and say nothing about whether the envelope
    // matches the secret.
    if (n != kEnvelopeSize)
        bp::raise(bp::ValueError(),
                  bp::Message() << "Runtime seed envelope must be 60 bytes, got " << (long long)n);
    ns("_validate_key32")(wallet_secret, "wallet_secret");
    ns("_validate_era_identity")(nb::int_(market_id), nb::int_(era_number));
    nb::object key = envelope_key(wallet_secret, market_id, era_number);
    nb::object nonce = slice(envelope, 0, 12);
    // The offsets mirror the order in which encrypt_runtime_seed_envelope joins the parts: 0 to 12
    // nonce, 12 to 44 ciphertext, 44 to 60 tag. Changing one side alone makes every envelope fail
    // to open.
    nb::object ciphertext = slice(envelope, 12, 44);
    nb::object tag = slice(envelope, 44, 60);
    try {
        nb::object cipher = ns("AESGCM")(key);
        // The library expects the tag directly after the ciphertext, so the two are joined again.
        // It verifies the tag before it returns any plaintext, so an altered envelope yields an
        // exception and no partial seed.
        return cipher.attr("decrypt")(nonce, concat(ciphertext, tag),
                                      envelope_aad(market_id, era_number));
    } catch (nb::python_error& err) {
        if (err.matches(ns("InvalidTag")) || err.matches(PyExc_ValueError)) {
            nb::object caught = nb::borrow(err.value());
            // One message for every cause: it must not tell a wrong secret
            // from a wrong era or an altered envelope.
            bp::raise_with_context(ns("DecryptionError"),
                                   nb::str("Failed to decrypt runtime shuffle seed envelope"),
                                   caught);
        }
        throw;
    }
}

// Published in the C-function table: the caller holds the interpreter lock
// and owns the returned 32-byte seed; on failure NULL with the error set.
PyObject* decrypt_runtime_seed_envelope(PyObject* envelope, PyObject* wallet_secret, int market_id,
                                        int era_number) {
    // No C++ exception may leave through the C function pointer, so each kind is turned into a
    // Python error. release() gives the caller the reference that the local object would otherwise
    // drop, and restore() sets the caught Python error again.
    try {
        return open_envelope(envelope, wallet_secret, market_id, era_number).release().ptr();
    } catch (nb::python_error& e) {
        e.restore();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unexpected failure opening the seed envelope");
    }
    return nullptr;
}

// Exact signatures of the two exported functions, checked at compile time
// against the texts their capsules carry.
using FillFn = void (*)(unsigned char const*, int, std::uint64_t const*, Py_ssize_t, std::int64_t*,
                        std::int64_t*);
using OpenFn = PyObject* (*)(PyObject*, PyObject*, int, int);

}  // namespace

BRINDLECAP_MODULE(veilmix, m) {
    m.doc() =
        "Era data obfuscation: seed and key derivation, hashed cell identifiers, long format.\n"
        "\n"
        "- Shuffle seed and hash key derivation with HKDF-SHA256, bound to the market/era\n"
        "  identity through the HKDF salt.\n"
        "- Hashed cell identifiers: a 4-round balanced Feistel cipher over the row and the\n"
        "  column with an HMAC-SHA256 round function.\n"
        "- Conversion of a TxN matrix to a structured long-format array with shuffled rows,\n"
        "  and back.\n"
        "- PnL row permutation from the seed with numpy's PCG64.\n"
        "- AES-256-GCM encryption of the runtime shuffle seed for one wallet.\n"
        "\n"
        "The hot paths (the cipher and the matrix conversion) are C-level routines that\n"
        "never raise and run without the interpreter lock, on this module's own SHA-256\n"
        "and HMAC code instead of a cryptographic library.";

    // Has to be set before any function of the module runs, since ns() reads it without a null
    // test. The pointer alone does not keep the dictionary alive; the extra reference taken next
    // does, and no code here gives it back.
    g_namespace = m.attr("__dict__").ptr();
    Py_INCREF(g_namespace);

    // 1. numpy's array interface.
    bp::import("numpy");

    // 2. The exported C-function table: name -> capsule named by its C signature.
    {
        // Assigning to a typed pointer makes the build fail if the function's parameters change.
        // The signature text of the capsule is not compared with them, so it has to be edited by
        // hand at the same time.
        FillFn fill = &fill_coordinate_arrays_c;
        OpenFn open = &decrypt_runtime_seed_envelope;
        nb::dict table;
        table["fill_coordinate_arrays_c"] =
            nb::capsule(reinterpret_cast<const void*>(fill), kFillSignature);
        table["_decrypt_runtime_seed_envelope"] =
            nb::capsule(reinterpret_cast<const void*>(open), kOpenSignature);
        // Other extension modules can find the functions here by name and call them directly,
        // without the cost of a Python call. The keys and the capsule names are both part of that
        // interface.
        m.attr("_c_api") = table;
    }

    // 3-6. Libraries, error classes and the era-identity salt.
    m.attr("os") = bp::import("os");
    m.attr("structlog") = bp::import("structlog");
    // ns("np") finds numpy under this short name. The same holds for the other names set here:
    // renaming an attribute makes the functions that look it up raise NameError at call time, not
    // at import.
    m.attr("np") = bp::import("numpy");
    m.attr("InvalidTag") = bp::resolve("cryptography.exceptions.InvalidTag");
    m.attr("SHA256") = bp::resolve("cryptography.hazmat.primitives.hashes.SHA256");
    m.attr("HKDF") = bp::resolve("cryptography.hazmat.primitives.kdf.hkdf.HKDF");
    m.attr("AESGCM") = bp::resolve("cryptography.hazmat.primitives.ciphers.aead.AESGCM");
    {
        nb::object faults = bp::import("brindlecap.veilfaults");
        // These are the same class objects as in the other module, not copies, so an except clause
        // that names either module catches them.
        m.attr("ConfigError") = faults.attr("ConfigError");
        m.attr("DecryptionError") = faults.attr("DecryptionError");
        m.attr("EncryptionError") = faults.attr("EncryptionError");
    }
    // Supplies the salt for all three derivations and for the envelope's authenticated data. Both
    // sides must get the same bytes for the same pair of numbers, or their keys differ.
    m.attr("era_salt") = bp::import("brindlecap.obfuscation_core").attr("era_salt");

    // 7. The structured logger under the module's own name.
    m.attr("log") = m.attr("structlog").attr("get_logger")(m.attr("__name__"));

    // 8. Constants.
    m.attr("_MASK_128") =
        checked(PyLong_FromString("0xffffffffffffffffffffffffffffffff", nullptr, 16));
    // Published as bytes and read back through ns() by envelope_key and envelope_aad.
    m.attr("_RUNTIME_SEED_ENVELOPE_INFO") = label(kEnvelopeInfo);
    m.attr("_RUNTIME_SEED_ENVELOPE_AAD_PREFIX") = label(kEnvelopeAadPrefix);

    // 9. Module functions.
    m.def("_read_shuffle_secret", &read_shuffle_secret,
          nb::sig("def _read_shuffle_secret() -> bytes"),
          "Read and validate BRINDLECAP_SHUFFLE_SECRET from environment.\n\n"
          "The variable holds the 32-byte era secret as hexadecimal text.");
    // The .none() marks let None through the binding layer, so it reaches the function's own
    // checks and fails there with a Python error from the comparison.
    m.def("_validate_era_identity", &validate_era_identity, nb::arg("market_id").none(),
          nb::arg("era_number").none(),
          nb::sig("def _validate_era_identity(market_id: int, era_number: int) -> None"));
    m.def("_validate_key32", &validate_key32, nb::arg("key").none(), nb::arg("name").none(),
          nb::sig("def _validate_key32(key: bytes, name: str) -> None"));
    m.def("derive_shuffle_seed_core", &derive_shuffle_seed_core, nb::arg("secret").none(),
          nb::arg("market_id").none(), nb::arg("era_number").none(),
          nb::sig("def derive_shuffle_seed_core(secret: bytes, market_id: int, era_number: int) "
                  "-> bytes"),
          "Core HKDF derivation for shuffle seed (no I/O, no metrics).");
    // The None default is what single_number_form looks for; another default would switch off the
    // call with a lone era number.
    m.def("derive_shuffle_seed", &derive_shuffle_seed, nb::arg("market_id").none(),
          nb::arg("era_number").none() = nb::none(),
          nb::sig("def derive_shuffle_seed(market_id: int, era_number=None) -> bytes"),
          "Derive shuffle seed from BRINDLECAP_SHUFFLE_SECRET plus market/era identity.\n\n"
          "A lone number names that era of market 1.");
    m.def("derive_hash_key", &derive_hash_key, nb::arg("seed").none(), nb::arg("market_id").none(),
          nb::arg("era_number").none() = nb::none(),
          nb::sig("def derive_hash_key(seed: bytes, market_id: int, era_number=None) -> bytes"),
          "Derive hash key from seed plus market/era identity via HKDF-SHA256.\n\n"
          "A lone number names that era of market 1.");
    m.def("compute_hash_id", &compute_hash_id, nb::arg("hash_key").none(), nb::arg("t").none(),
          nb::arg("n").none(),
          nb::sig("def compute_hash_id(hash_key: bytes, t: int, n: int) -> int"),
          "Encrypt (t, n) pair to opaque uint64 hash_id via 4-round Feistel cipher.\n\n"
          "The column half is in the high 32 bits, the row half in the low 32 bits.");
    m.def("matrix_to_long_format", &matrix_to_long_format, nb::arg("matrix").none(),
          nb::arg("hash_key").none(), nb::arg("market_id").none(), nb::arg("era_number").none(),
          nb::sig("def matrix_to_long_format(matrix: np.ndarray, hash_key: bytes, market_id: int, "
                  "era_number: int) -> np.ndarray"),
          "Convert TxN_era matrix to shuffled long-format structured array.\n\n"
          "One (hash_id, value) record per cell, in an order fixed by the hash key.");
    m.def("long_format_to_matrix", &long_format_to_matrix, nb::arg("long_array").none(),
          nb::arg("hash_key").none(),
          nb::sig("def long_format_to_matrix(long_array: np.ndarray, hash_key: bytes) -> "
                  "np.ndarray"),
          "Restore long-format values with a caller-supplied hash key.");
    m.def("coordinate_arrays_from_hash_ids", &coordinate_arrays_from_hash_ids,
          nb::arg("hash_ids").none(), nb::arg("hash_key").none(),
          nb::sig("def coordinate_arrays_from_hash_ids(hash_ids: np.ndarray, hash_key: bytes) -> "
                  "tuple[np.ndarray, np.ndarray]"),
          "Decrypt hash_id values into row/column coordinate arrays.");
    m.def("server_era_matrix_from_long_values", &server_era_matrix_from_long_values,
          nb::arg("long_array").none(), nb::arg("market_id").none(), nb::arg("era_number").none(),
          nb::sig("def server_era_matrix_from_long_values(long_array: np.ndarray, market_id: int, "
                  "era_number: int) -> np.ndarray"),
          "Restore server-side long-format values using the era secret authority.");
    m.def("generate_permutations", &generate_permutations, nb::arg("seed").none(),
          nb::arg("t_signal_is").none(), nb::arg("t_signal_os").none(),
          nb::arg("t_strategy_is").none(), nb::arg("t_strategy_os").none(),
          nb::sig("def generate_permutations(seed: bytes, t_signal_is: int, t_signal_os: int, "
                  "t_strategy_is: int, t_strategy_os: int)"),
          "Generate row permutation arrays from seed via PCG64 PRNG.\n\n"
          "The canonical API returns four permutations in epoch order.");
    m.def("shuffle_pnl_rows", &shuffle_pnl_rows, nb::arg("pnl").none(), nb::arg("row_perm").none(),
          nb::sig("def shuffle_pnl_rows(pnl: np.ndarray, row_perm: np.ndarray) -> np.ndarray"),
          "Apply row permutation to PnL matrix.");
    // The result is opened by decrypt_runtime_seed_envelope, which is offered only through the
    // _c_api table and not as a Python function of this module.
    m.def("encrypt_runtime_seed_envelope", &encrypt_runtime_seed_envelope, nb::arg("seed").none(),
          nb::arg("wallet_secret").none(), nb::arg("market_id").none(),
          nb::arg("era_number").none() = nb::none(),
          nb::sig("def encrypt_runtime_seed_envelope(seed: bytes, wallet_secret: bytes, "
                  "market_id: int, era_number=None) -> bytes"),
          "Encrypt the runtime shuffle seed for one authenticated wallet.\n\n"
          "The 60-byte envelope is nonce (12) || ciphertext (32) || tag (16).");
}
