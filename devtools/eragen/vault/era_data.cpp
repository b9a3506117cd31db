// The era-data vault: one era's returns, liquidity, auxiliary inputs and
// universe masks, sealed so that only the wallet that was issued the era's
// seed envelope can read them.
//
// This source is compiled once into a template extension module. Each era's
// vault file is that template followed by the sealed payload, a header and a
// footer; the dynamic loader ignores the trailing bytes, and the module reads
// them back through its own `__file__`:
//
//   template | AES-256-GCM ciphertext | header JSON | footer
//   footer = "BRCVLT01" | u64 LE ciphertext length | u64 LE header length
//            | u32 LE CRC-32 of (ciphertext | header)
//
// The header is public (era identity, shapes, names, the array table) and is
// the associated data of the payload's AEAD, so it cannot be altered either.
// The payload key is HKDF-SHA256 over the era's shuffle seed, which only the
// seed envelope (opened through brindlecap.veilmix) gives.
//
// Everything the module holds lives in its module state (multi-phase
// initialisation), never in C statics, so two eras' vaults can be loaded side
// by side. The arrays handed out are read-only views of the decrypted payload.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <pythread.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// An array of eight characters without a terminating zero, so sizeof gives exactly the number of
// bytes to compare.
constexpr char kMagic[8] = {'B', 'R', 'C', 'V', 'L', 'T', '0', '1'};
constexpr long kFooterSize = 8 + 8 + 8 + 4;
// The cap of 1,048,576 bytes bounds what vault_exec allocates from a length read out of the file.
constexpr long long kMaxHeaderSize = 1 << 20;
constexpr const char* kFormat = "brindlecap-era-vault/1";
constexpr const char* kPayloadInfo = "brindlecap/devtools/era-vault/v1";
constexpr Py_ssize_t kEnvelopeSize = 60;
constexpr Py_ssize_t kSecretSize = 32;
constexpr Py_ssize_t kTagSize = 16;
// Signature strings serve as capsule names. PyCapsule_GetPointer compares them as text, so a
// spelling that differs from the publisher's, even by a space, makes the lookup fail.
constexpr const char* kOpenSignature = "PyObject *(PyObject *, PyObject *, int, int)";
constexpr const char* kAlreadyInitialized = "vault already initialized";

// Signatures of the C-level table this module publishes (module `_c_api`).
constexpr const char* kIsInitializedSignature = "int (PyObject *)";
constexpr const char* kNamesSignature = "PyObject *(PyObject *)";
constexpr const char* kReturnsSignature = "PyObject *(PyObject *)";
constexpr const char* kFeatureSignature = "PyObject *(PyObject *, PyObject *)";

// Python hands the state over zero-filled, so a pointer not yet set is null and the clean-up can
// run after a partial import. The object pointers are owned references, released in vault_clear;
// the lock is no Python object and is freed in vault_free.
struct VaultState {
    PyObject* header;         // parsed header (dict)
    PyObject* header_bytes;   // header as stored: the payload's associated data
    PyObject* liquidity;      // tuple of liquidity feature names
    PyObject* auxiliary;      // tuple of auxiliary input names
    PyObject* universes;      // tuple of named universes, default first
    PyObject* payload;        // decrypted payload (bytes) once initialised
    PyObject* arrays;         // array-table name -> read-only ndarray
    PyThread_type_lock lock;  // serialises initialize()
    long long ciphertext_size;
    long long market_id;
    long long era_number;
    long long rows;
    long long cols;
    int harness;
    int initialized;
};

// Declared ahead because checked_state compares against the definition's address, while the
// definition itself needs the functions that follow.
PyModuleDef& vault_def();

VaultState* state_of(PyObject* module) {
    return static_cast<VaultState*>(PyModule_GetState(module));
}

// The state of a module object handed in through the C table, after checking
// that it really is a vault module.
VaultState* checked_state(PyObject* module) {
    // The definition's address is the identity test. It has internal linkage, so each vault
    // library has its own, and functions from one era's table refuse another era's module.
    if (!module || !PyModule_Check(module) || PyModule_GetDef(module) != &vault_def()) {
        PyErr_SetString(PyExc_TypeError, "expected an era_data vault module");
        return nullptr;
    }
    return state_of(module);
}

// ------------------------------------------------------------------ helpers

// An owned reference that is released on scope exit.
class Ref {
  public:
    Ref() = default;
    // Takes over the caller's reference without adding one, so it is for new references, not
    // borrowed ones. Null is accepted and means that the call producing it failed.
    explicit Ref(PyObject* o) : o_(o) {}
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { Py_XDECREF(o_); }
    PyObject* get() const { return o_; }
    // Hands ownership to the caller and leaves the wrapper empty, so the destructor does not drop
    // the reference as well.
    PyObject* release() {
        PyObject* o = o_;
        o_ = nullptr;
        return o;
    }
    explicit operator bool() const { return o_ != nullptr; }
    void reset(PyObject* o) {
        Py_XDECREF(o_);
        o_ = o;
    }

  private:
    PyObject* o_ = nullptr;
};

// Inverting on entry and on exit makes the calls chainable: passing the result for one block as
// crc for the next gives the checksum of both joined. read_ciphertext relies on this for
// ciphertext followed by header.
std::uint32_t crc32_update(std::uint32_t crc, const unsigned char* data, std::size_t n) {
    crc = ~crc;
    for (std::size_t i = 0; i < n; ++i) {
        crc ^= data[i];
        // Subtracting the low bit from zero gives a mask of all ones or all zeros, so the
        // polynomial is applied only when the bit shifted out is 1.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

std::uint64_t load_le64(const unsigned char* p) {
    std::uint64_t v = 0;
    // Starts at the last byte, which is the most significant: the bytes 01 02 followed by six
    // zeros give 0x0201, or 513, whatever the host's byte order.
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

std::uint32_t load_le32(const unsigned char* p) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// Overwrites the buffer of a bytes object that only we reference (a seed or
// a key), so the secret does not linger in freed memory.
void wipe_bytes(PyObject* o) {
    // Bytes objects are immutable and may be shared, so the buffer is cleared only when the count
    // shows a single owner; otherwise another holder would see its value turn to zeros.
    if (o && PyBytes_CheckExact(o) && Py_REFCNT(o) == 1)
        std::memset(PyBytes_AS_STRING(o), 0, std::size_t(PyBytes_GET_SIZE(o)));
}

// Returns a new reference, or null with the import or attribute error set.
PyObject* import_attr(const char* module, const char* name) {
    Ref mod(PyImport_ImportModule(module));
    if (!mod) return nullptr;
    return PyObject_GetAttrString(mod.get(), name);
}

// ------------------------------------------------------------- the vault file

// The trailer of the vault file: the header bytes and where the ciphertext
// lies. Every length comes from the file and is checked against the file's
// size before anything is allocated from it.
struct Trailer {
    // The fields stay zero until read_trailer succeeds, so a caller must not use them after it has
    // returned false.
    long long file_size = 0;
    long long ciphertext_offset = 0;
    long long ciphertext_size = 0;
    long long header_size = 0;
    std::uint32_t crc = 0;
};

class File {
  public:
    explicit File(FILE* f) : f_(f) {}
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    // Closing in the destructor covers every early return in the callers; a failed open leaves a
    // null handle, which is skipped.
    ~File() {
        if (f_) std::fclose(f_);
    }
    FILE* get() const { return f_; }

  private:
    FILE* f_;
};

FILE* open_own_file(PyObject* module) {
    Ref path(PyModule_GetFilenameObject(module));
    if (!path) return nullptr;
    // The path is encoded as the file system expects, so names outside ASCII open too.
    Ref encoded(PyUnicode_EncodeFSDefault(path.get()));
    if (!encoded) return nullptr;
    FILE* f = std::fopen(PyBytes_AS_STRING(encoded.get()), "rb");
    if (!f) PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.get());
    return f;
}

// A short read counts as failure. No Python error is set here, so each caller sets the one that
// fits; out must have room for n bytes.
bool read_at(FILE* f, long long offset, unsigned char* out, long long n) {
    if (fseeko(f, off_t(offset), SEEK_SET) != 0) return false;
    return std::fread(out, 1, std::size_t(n), f) == std::size_t(n);
}

// Reads and checks the footer; sets ImportError-style errors with `err_type`.
bool read_trailer(FILE* f, PyObject* err_type, Trailer& t) {
    if (fseeko(f, 0, SEEK_END) != 0) {
        PyErr_SetString(err_type, "era_data vault file cannot be read");
        return false;
    }
    t.file_size = (long long)ftello(f);
    unsigned char footer[kFooterSize];
    // The size test comes first so that the offset of the footer cannot be negative. It also
    // catches a failed ftello, whose -1 is less than the footer's 28 bytes.
    if (t.file_size < kFooterSize || !read_at(f, t.file_size - kFooterSize, footer, kFooterSize) ||
        std::memcmp(footer, kMagic, sizeof kMagic) != 0) {
        PyErr_SetString(err_type, "era_data vault file has no vault footer (truncated or damaged)");
        return false;
    }
    const std::uint64_t csize = load_le64(footer + 8);
    const std::uint64_t hsize = load_le64(footer + 16);
    t.crc = load_le32(footer + 24);
    const std::uint64_t room = std::uint64_t(t.file_size - kFooterSize);
    // The header length is compared with room before it is subtracted, because the values are
    // unsigned and would wrap. In a 1000-byte file room is 972, so a 200-byte header leaves at
    // most 772 bytes of ciphertext, which must also hold at least the 16-byte tag.
    if (hsize == 0 || hsize > std::uint64_t(kMaxHeaderSize) || hsize > room ||
        csize > room - hsize || csize < std::uint64_t(kTagSize)) {
        PyErr_SetString(err_type, "era_data vault file has inconsistent section lengths");
        return false;
    }
    t.header_size = (long long)hsize;
    t.ciphertext_size = (long long)csize;
    // Counted back from the end, since the template's length is not recorded. For 1000 bytes with
    // a 200-byte header and 500 bytes of ciphertext the offset is 272.
    t.ciphertext_offset = t.file_size - kFooterSize - t.header_size - t.ciphertext_size;
    return true;
}

// ------------------------------------------------------------- the header

bool fail_header(const char* what) {
    PyErr_Format(PyExc_ImportError, "era_data vault header is invalid: %s", what);
    return false;
}

// A positive int entry of the header, below `limit`.
bool header_int(PyObject* header, const char* key, long long limit, long long& out) {
    PyObject* v = PyDict_GetItemString(header, key);  // borrowed
    // The exact type is required because bool is a subclass of int, so a JSON true would otherwise
    // pass as 1.
    if (!v || !PyLong_CheckExact(v)) return fail_header(key);
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
    // Zero and negative numbers are refused and limit itself is accepted. As a result the array
    // table can divide by the column count.
    if (overflow || x <= 0 || x > limit) {
        PyErr_Clear();
        return fail_header(key);
    }
    out = x;
    return true;
}

// A list of unique, non-empty str entries, as a new tuple.
PyObject* header_names(PyObject* header, const char* key, bool nonempty) {
    PyObject* v = PyDict_GetItemString(header, key);  // borrowed
    // An empty list is an error only for callers that ask for at least one name, such as the
    // universes, whose first entry is the default.
    if (!v || !PyList_Check(v) || (nonempty && PyList_GET_SIZE(v) == 0)) {
        fail_header(key);
        return nullptr;
    }
    Ref seen(PySet_New(nullptr));
    if (!seen) return nullptr;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(v); ++i) {
        PyObject* item = PyList_GET_ITEM(v, i);
        // PySet_Contains gives 1 for a duplicate and -1 for an error, and both end up here. The
        // header message is set only if Python has not already raised something.
        if (!PyUnicode_CheckExact(item) || PyUnicode_GET_LENGTH(item) == 0 ||
            PySet_Contains(seen.get(), item) != 0 || PySet_Add(seen.get(), item) < 0) {
            if (!PyErr_Occurred()) fail_header(key);
            return nullptr;
        }
    }
    return PyList_AsTuple(v);
}

// Checks the array table against the era's shape and the payload's size:
// every entry names one T x N_alloc float64 block inside the plaintext, and
// every array the vault serves is present.
bool check_array_table(VaultState* st) {
    PyObject* table = PyDict_GetItemString(st->header, "arrays");  // borrowed
    if (!table || !PyDict_Check(table)) return fail_header("arrays");
    // The tag is part of the stored ciphertext but not of the plaintext. read_trailer has required
    // at least 16 bytes, so this is not negative.
    const long long plaintext = st->ciphertext_size - kTagSize;
    // The limit is tested by division because the product could overflow. Afterwards rows times
    // cols is at most 2^40, and the block of 8-byte values at most 2^43 bytes.
    if (st->rows > (1LL << 40) / st->cols) return fail_header("T x N_alloc too large");
    const long long block = st->rows * st->cols * 8;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(table, &pos, &key, &value)) {
        if (!PyUnicode_CheckExact(key) || !PyLong_CheckExact(value))
            return fail_header("arrays entry");
        int overflow = 0;
        long long offset = PyLong_AsLongLongAndOverflow(value, &overflow);
        // The offset is held within the plaintext before it is subtracted. With 2 rows and 3
        // columns a block is 48 bytes, so in 96 bytes of plaintext the offsets 0 and 48 pass,
        // while 56 fails because only 40 bytes remain.
        if (overflow || offset < 0 || offset % 8 != 0 || offset > plaintext ||
            block > plaintext - offset) {
            PyErr_Clear();
            return fail_header("arrays entry outside the payload");
        }
    }
    // Adds the table's prefix to each declared name and looks for that key, so a missing array is
    // found at import and not when it is first requested.
    auto require = [&](const char* prefix, PyObject* names) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(names); ++i) {
            Ref name(PyUnicode_FromFormat("%s%U", prefix, PyTuple_GET_ITEM(names, i)));
            if (!name) return false;
            int present = PyDict_Contains(table, name.get());
            if (present < 0) return false;
            if (!present) return fail_header("arrays lacks a declared array");
        }
        return true;
    };
    Ref returns(PyUnicode_FromString("returns"));
    if (!returns) return false;
    int present = PyDict_Contains(table, returns.get());
    if (present < 0) return false;
    if (!present) return fail_header("arrays lacks returns");
    return require("liquidity/", st->liquidity) && require("auxiliary/", st->auxiliary) &&
           require("universe_mask/", st->universes);
}

// Fills the state from the header bytes and sets an error at the first entry that does not fit.
// The order matters: the shape and the three name tuples must be in place before the array table
// is checked against them.
bool parse_header(VaultState* st) {
    Ref loads(import_attr("json", "loads"));
    if (!loads) return false;
    Ref header(PyObject_CallOneArg(loads.get(), st->header_bytes));
    if (!header) {
        // The decoder's error is dropped so that a damaged header shows up as ImportError like the
        // other header faults.
        PyErr_Clear();
        return fail_header("not JSON");
    }
    if (!PyDict_CheckExact(header.get())) return fail_header("not an object");
    PyObject* format = PyDict_GetItemString(header.get(), "format");
    // The comparison returns nonzero when the strings differ, so another format name is refused
    // before further entries are read.
    if (!format || !PyUnicode_Check(format) || PyUnicode_CompareWithASCIIString(format, kFormat))
        return fail_header("format");
    // Stored before the remaining checks, so the state owns the dictionary even if one of them
    // fails, and vault_clear releases it.
    st->header = header.release();
    // The market and era limits are the largest 32-bit signed value, which lets open_envelope
    // narrow both to int without loss.
    if (!header_int(st->header, "market_id", 2147483647LL, st->market_id) ||
        !header_int(st->header, "era_number", 2147483647LL, st->era_number) ||
        !header_int(st->header, "T", 1LL << 31, st->rows) ||
        !header_int(st->header, "N_alloc", 1LL << 31, st->cols))
        return false;
    PyObject* flavor = PyDict_GetItemString(st->header, "flavor");
    if (!flavor || !PyUnicode_Check(flavor)) return fail_header("flavor");
    if (PyUnicode_CompareWithASCIIString(flavor, "harness") == 0)
        st->harness = 1;
    else if (PyUnicode_CompareWithASCIIString(flavor, "sealed") == 0)
        st->harness = 0;
    else
        return fail_header("flavor");
    PyObject* nonce = PyDict_GetItemString(st->header, "nonce");
    // 24 hexadecimal digits stand for 12 bytes. Only the length is tested here; whether the digits
    // are valid comes out in decrypt_payload.
    if (!nonce || !PyUnicode_Check(nonce) || PyUnicode_GET_LENGTH(nonce) != 24)
        return fail_header("nonce");
    if (!(st->liquidity = header_names(st->header, "liquidity_features", false))) return false;
    if (!(st->auxiliary = header_names(st->header, "auxiliary_features", false))) return false;
    if (!(st->universes = header_names(st->header, "named_universes", true))) return false;
    return check_array_table(st);
}

// --------------------------------------------------------------- opening

PyObject* not_initialized() {
    PyErr_SetString(PyExc_RuntimeError, "era_data vault is not initialized");
    return nullptr;
}

PyObject* integrity_failure() {
    PyErr_SetString(PyExc_RuntimeError, "era_data payload failed integrity check");
    return nullptr;
}

// Writes both numbers as 8-byte big-endian values, market first. Market 1 and era 258 give seven
// zeros and 01, then six zeros and 01 02. The sealing side must use the same layout or the derived
// key will differ.
PyObject* era_salt(long long market_id, long long era_number) {
    unsigned char salt[16];
    for (int i = 0; i < 8; ++i) {
        salt[7 - i] = (unsigned char)((std::uint64_t)market_id >> (8 * i));
        salt[15 - i] = (unsigned char)((std::uint64_t)era_number >> (8 * i));
    }
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(salt), 16);
}

// The era's shuffle seed from the envelope, through the opener that
// brindlecap.veilmix publishes. A refused envelope reads as wrong credentials.
PyObject* open_envelope(VaultState* st, PyObject* envelope, PyObject* secret) {
    // Imported when a vault is opened and not when it is loaded, so the module can be imported and
    // its header read without the opener.
    Ref table(import_attr("brindlecap.veilmix", "_c_api"));
    if (!table) return nullptr;
    if (!PyDict_Check(table.get())) {
        PyErr_SetString(PyExc_RuntimeError, "brindlecap.veilmix publishes no C-function table");
        return nullptr;
    }
    PyObject* capsule = PyDict_GetItemString(table.get(), "_decrypt_runtime_seed_envelope");
    if (!capsule) {
        PyErr_SetString(PyExc_RuntimeError,
                        "brindlecap.veilmix does not export _decrypt_runtime_seed_envelope");
        return nullptr;
    }
    using OpenFn = PyObject* (*)(PyObject*, PyObject*, int, int);
    // The pointer is released only if the capsule's name equals the expected signature; on a
    // mismatch Python's error is already set.
    auto open = reinterpret_cast<OpenFn>(PyCapsule_GetPointer(capsule, kOpenSignature));
    if (!open) return nullptr;
    // Looked up first: nothing may be imported while the opener's error is set.
    Ref decryption_error(import_attr("brindlecap.veilfaults", "DecryptionError"));
    if (!decryption_error) return nullptr;
    PyObject* seed = open(envelope, secret, int(st->market_id), int(st->era_number));
    if (seed) {
        // The opener comes from another module, so its result is checked for type and length
        // before it is used as key material.
        if (!PyBytes_CheckExact(seed) || PyBytes_GET_SIZE(seed) != 32) {
            Py_DECREF(seed);
            PyErr_SetString(PyExc_RuntimeError, "seed envelope opener returned no 32-byte seed");
            return nullptr;
        }
        return seed;
    }
    // Only a refused envelope is turned into the credentials message; any other error from the
    // opener passes through unchanged.
    if (PyErr_ExceptionMatches(decryption_error.get())) {
        PyErr_Clear();
        PyErr_SetString(PyExc_RuntimeError,
                        "invalid credentials: runtime seed envelope did not open");
    }
    return nullptr;
}

// HKDF-SHA256(seed, salt = era salt, info = payload label) -> 32-byte key.
PyObject* payload_key(VaultState* st, PyObject* seed) {
    Ref hkdf_type(import_attr("cryptography.hazmat.primitives.kdf.hkdf", "HKDF"));
    Ref sha256_type(import_attr("cryptography.hazmat.primitives.hashes", "SHA256"));
    if (!hkdf_type || !sha256_type) return nullptr;
    Ref sha256(PyObject_CallNoArgs(sha256_type.get()));
    // The salt holds the market and the era, so the same seed would give a different key for a
    // different era.
    Ref salt(era_salt(st->market_id, st->era_number));
    Ref info(PyBytes_FromString(kPayloadInfo));
    Ref length(PyLong_FromLong(32));
    Ref kwargs(PyDict_New());
    // PyObject_Call requires a positional tuple even when everything is passed by keyword.
    Ref empty(PyTuple_New(0));
    if (!sha256 || !salt || !info || !length || !kwargs || !empty) return nullptr;
    if (PyDict_SetItemString(kwargs.get(), "algorithm", sha256.get()) < 0 ||
        PyDict_SetItemString(kwargs.get(), "length", length.get()) < 0 ||
        PyDict_SetItemString(kwargs.get(), "salt", salt.get()) < 0 ||
        PyDict_SetItemString(kwargs.get(), "info", info.get()) < 0)
        return nullptr;
    Ref kdf(PyObject_Call(hkdf_type.get(), empty.get(), kwargs.get()));
    if (!kdf) return nullptr;
    // The result is returned as it comes; vault_initialize checks that it is a 32-byte bytes
    // object.
    return PyObject_CallMethod(kdf.get(), "derive", "O", seed);
}

// Reads the file a second time and compares it with what was recorded at import, so a file changed
// in between is refused. Apart from a failed open or allocation, every problem gives the same
// integrity error.
PyObject* read_ciphertext(PyObject* module, VaultState* st) {
    File f(open_own_file(module));
    if (!f.get()) return nullptr;
    Trailer t;
    if (!read_trailer(f.get(), PyExc_RuntimeError, t)) {
        // The trailer's detailed message is replaced by the common one.
        PyErr_Clear();
        return integrity_failure();
    }
    if (t.header_size != PyBytes_GET_SIZE(st->header_bytes) ||
        t.ciphertext_size != st->ciphertext_size)
        return integrity_failure();
    // Both objects are created with unset contents and filled in place, which is allowed only
    // while no other code holds them.
    Ref header(PyBytes_FromStringAndSize(nullptr, Py_ssize_t(t.header_size)));
    Ref ciphertext(PyBytes_FromStringAndSize(nullptr, Py_ssize_t(t.ciphertext_size)));
    if (!header || !ciphertext) return nullptr;
    auto* h = reinterpret_cast<unsigned char*>(PyBytes_AS_STRING(header.get()));
    auto* c = reinterpret_cast<unsigned char*>(PyBytes_AS_STRING(ciphertext.get()));
    if (!read_at(f.get(), t.ciphertext_offset, c, t.ciphertext_size) ||
        !read_at(f.get(), t.ciphertext_offset + t.ciphertext_size, h, t.header_size))
        return integrity_failure();
    // The payload is authenticated against the header bytes kept from import, and the array
    // offsets came from them too, so the file must still hold the same bytes.
    if (std::memcmp(h, PyBytes_AS_STRING(st->header_bytes), std::size_t(t.header_size)) != 0)
        return integrity_failure();
    // The checksum runs over the ciphertext first and then the header, the order in which they lie
    // in the file. It needs no key, so damage is noticed before the envelope is opened.
    std::uint32_t crc = crc32_update(0, c, std::size_t(t.ciphertext_size));
    crc = crc32_update(crc, h, std::size_t(t.header_size));
    if (crc != t.crc) return integrity_failure();
    return ciphertext.release();
}

PyObject* decrypt_payload(VaultState* st, PyObject* key, PyObject* ciphertext) {
    Ref aesgcm_type(import_attr("cryptography.hazmat.primitives.ciphers.aead", "AESGCM"));
    Ref invalid_tag(import_attr("cryptography.exceptions", "InvalidTag"));
    if (!aesgcm_type || !invalid_tag) return nullptr;
    PyObject* nonce_hex = PyDict_GetItemString(st->header, "nonce");  // borrowed, checked
    Ref nonce(
        PyObject_CallMethod(reinterpret_cast<PyObject*>(&PyBytes_Type), "fromhex", "O", nonce_hex));
    // The length is tested again after decoding because fromhex skips spaces: 24 characters that
    // include some would give fewer than 12 bytes.
    if (!nonce || PyBytes_GET_SIZE(nonce.get()) != 12) {
        PyErr_Clear();
        return integrity_failure();
    }
    Ref cipher(PyObject_CallOneArg(aesgcm_type.get(), key));
    if (!cipher) return nullptr;
    // The stored header bytes go in exactly as read. Encoding the parsed dictionary again could
    // change spacing or order, and the tag would no longer match.
    PyObject* plaintext = PyObject_CallMethod(cipher.get(), "decrypt", "OOO", nonce.get(),
                                              ciphertext, st->header_bytes);
    if (!plaintext) {
        // A failed tag and a rejected value both become the integrity error, while others, such as
        // running out of memory, are passed on.
        if (PyErr_ExceptionMatches(invalid_tag.get()) || PyErr_ExceptionMatches(PyExc_ValueError)) {
            PyErr_Clear();
            return integrity_failure();
        }
        return nullptr;
    }
    // The offsets were checked at import against this size, so a plaintext of another length must
    // not reach build_arrays.
    if (!PyBytes_CheckExact(plaintext) ||
        PyBytes_GET_SIZE(plaintext) != st->ciphertext_size - kTagSize) {
        Py_DECREF(plaintext);
        return integrity_failure();
    }
    return plaintext;
}

// name -> read-only (T, N_alloc) float64 view of the payload.
PyObject* build_arrays(VaultState* st, PyObject* payload) {
    Ref frombuffer(import_attr("numpy", "frombuffer"));
    // The byte order is spelled out, so the values are read as little-endian on any host.
    Ref dtype(PyUnicode_FromString("<f8"));
    Ref shape(Py_BuildValue("(LL)", st->rows, st->cols));
    Ref arrays(PyDict_New());
    if (!frombuffer || !dtype || !shape || !arrays) return nullptr;
    PyObject* table = PyDict_GetItemString(st->header, "arrays");  // checked at import
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(table, &pos, &key, &value)) {
        Ref args(Py_BuildValue("(OO)", payload, dtype.get()));
        // The count is in elements and the offset in bytes: a 2 x 3 array at byte 48 has count 6
        // and offset 48.
        Ref kwargs(Py_BuildValue("{s:L,s:O}", "count", st->rows * st->cols, "offset", value));
        if (!args || !kwargs) return nullptr;
        // numpy marks an array over a bytes object as read-only and keeps a reference to that
        // object, so a view handed out stays valid even after the state drops the payload.
        Ref flat(PyObject_Call(frombuffer.get(), args.get(), kwargs.get()));
        if (!flat) return nullptr;
        Ref matrix(PyObject_CallMethod(flat.get(), "reshape", "O", shape.get()));
        if (!matrix || PyDict_SetItem(arrays.get(), key, matrix.get()) < 0) return nullptr;
    }
    return arrays.release();
}

// A read-only mapping {name: array} over the given array-table prefix.
PyObject* array_mapping(VaultState* st, const char* prefix, PyObject* names) {
    // The result is keyed by the bare name: the table's liquidity/x appears as x. The arrays are
    // shared with the state, not copied.
    Ref d(PyDict_New());
    if (!d) return nullptr;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(names); ++i) {
        PyObject* name = PyTuple_GET_ITEM(names, i);
        Ref key(PyUnicode_FromFormat("%s%U", prefix, name));
        if (!key) return nullptr;
        PyObject* a = PyDict_GetItemWithError(st->arrays, key.get());
        // A null result may mean absent or failed, so a KeyError is set only when no error is
        // pending.
        if (!a) return PyErr_Occurred() ? nullptr : PyErr_Format(PyExc_KeyError, "%U", key.get());
        if (PyDict_SetItem(d.get(), name, a) < 0) return nullptr;
    }
    // The proxy stops callers from changing the mapping and keeps the dictionary alive after the
    // local reference ends.
    return PyDictProxy_New(d.get());
}

// Publishes the arrays as module attributes once the vault is open.
bool publish(PyObject* module, VaultState* st) {
    // The first universe is the default and supplies universe_mask. Header checks require at least
    // one name, so index 0 exists. The function reads st->arrays, which the caller must have set
    // already.
    Ref mask_key(PyUnicode_FromFormat("universe_mask/%U", PyTuple_GET_ITEM(st->universes, 0)));
    if (!mask_key) return false;
    PyObject* mask = PyDict_GetItemWithError(st->arrays, mask_key.get());
    if (!mask) return false;
    Ref masks(array_mapping(st, "universe_mask/", st->universes));
    Ref liquidity(array_mapping(st, "liquidity/", st->liquidity));
    if (!masks || !liquidity) return false;
    if (PyObject_SetAttrString(module, "universe_mask", mask) < 0 ||
        PyObject_SetAttrString(module, "universe_masks", masks.get()) < 0 ||
        PyObject_SetAttrString(module, "liquidity_matrices", liquidity.get()) < 0)
        return false;
    // In the sealed flavour the returns are left off the module's attributes, and no such
    // attribute is created at import either.
    if (st->harness) {
        PyObject* returns = PyDict_GetItemString(st->arrays, "returns");
        if (!returns || PyObject_SetAttrString(module, "returns", returns) < 0) return false;
    }
    return true;
}

// Bytes of a bytes-like argument of an exact size; the error names the argument.
PyObject* exact_bytes(PyObject* value, const char* name, Py_ssize_t size) {
    // Text and other objects are turned away by type first, because PyBytes_FromObject would also
    // accept, for example, a list of small integers.
    if (!PyBytes_Check(value) && !PyByteArray_Check(value) && !PyMemoryView_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be bytes, got %.200s", name,
                     Py_TYPE(value)->tp_name);
        return nullptr;
    }
    Ref b(PyBytes_FromObject(value));
    if (!b) return nullptr;
    // Measured after conversion, so a memoryview with wider items is counted in bytes. For an
    // exact bytes argument the conversion may return the same object, so the result must not be
    // modified.
    if (PyBytes_GET_SIZE(b.get()) != size) {
        PyErr_Format(PyExc_ValueError, "%s must be %zd bytes, got %zd", name, size,
                     PyBytes_GET_SIZE(b.get()));
        return nullptr;
    }
    return b.release();
}

bool era_argument(PyObject* value, const char* name, long long& out) {
    // bool has to be excluded by name because it counts as an integer in Python; a float fails the
    // index test.
    if (PyBool_Check(value) || !PyIndex_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be an integer, got %.200s", name,
                     Py_TYPE(value)->tp_name);
        return false;
    }
    Ref number(PyNumber_Index(value));
    if (!number) return false;
    int overflow = 0;
    out = PyLong_AsLongLongAndOverflow(number.get(), &overflow);
    // A number too large for 64 bits is pinned to the nearest end of the range. The header's
    // numbers are at most 2147483647, so it cannot match and the caller reports an era mismatch
    // rather than an overflow.
    if (overflow) out = overflow > 0 ? LLONG_MAX : LLONG_MIN;
    // -1 is also a valid value, so it means failure only together with a pending error.
    return !(out == -1 && PyErr_Occurred());
}

class LockGuard {
  public:
    explicit LockGuard(PyThread_type_lock lock) : lock_(lock) {
        // The lock is tried without waiting first. If it is taken, the wait happens with the
        // interpreter lock released, because the thread inside initialize() needs that lock to
        // finish, and holding it here would block both for ever.
        if (!PyThread_acquire_lock(lock_, NOWAIT_LOCK)) {
            Py_BEGIN_ALLOW_THREADS PyThread_acquire_lock(lock_, WAIT_LOCK);
            Py_END_ALLOW_THREADS
        }
    }
    ~LockGuard() { PyThread_release_lock(lock_); }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;

  private:
    PyThread_type_lock lock_;
};

// ------------------------------------------------------------ Python surface

PyObject* vault_initialize(PyObject* module, PyObject* const* args, Py_ssize_t nargs) {
    // The market may be left out: with three arguments the last is the era, with four the third is
    // the market and the last still the era.
    if (nargs != 3 && nargs != 4) {
        PyErr_Format(PyExc_TypeError,
                     "initialize() takes 3 or 4 positional arguments (shuffle_blob, "
                     "wallet_secret, [market_id,] era_number) but %zd were given",
                     nargs);
        return nullptr;
    }
    VaultState* st = state_of(module);
    // Declared before the owned references, so it is destroyed after them and the lock covers
    // their release too.
    LockGuard guard(st->lock);
    // Tested under the lock, so of two threads that arrive together the second sees the finished
    // result of the first. A failed attempt leaves the flag at 0 and may be repeated.
    if (st->initialized) {
        PyErr_SetString(PyExc_RuntimeError, kAlreadyInitialized);
        return nullptr;
    }
    Ref envelope(exact_bytes(args[0], "shuffle_blob", kEnvelopeSize));
    if (!envelope) return nullptr;
    Ref secret(exact_bytes(args[1], "wallet_secret", kSecretSize));
    if (!secret) return nullptr;
    // When the market is not given, the vault's own value stands in and the comparison below
    // passes for it.
    long long market_id = st->market_id;
    if (nargs == 4 && !era_argument(args[2], "market_id", market_id)) return nullptr;
    long long era_number = 0;
    if (!era_argument(args[nargs - 1], "era_number", era_number)) return nullptr;
    if (market_id != st->market_id || era_number != st->era_number) {
        PyErr_Format(PyExc_RuntimeError,
                     "era mismatch: vault holds market %lld era %lld, asked for market %lld era "
                     "%lld",
                     st->market_id, st->era_number, market_id, era_number);
        return nullptr;
    }

    // The file is checked before the envelope is opened, so a damaged vault is reported as such
    // even when the credentials are wrong too.
    Ref ciphertext(read_ciphertext(module, st));
    if (!ciphertext) return nullptr;
    Ref seed(open_envelope(st, envelope.get(), secret.get()));
    if (!seed) return nullptr;
    Ref key(payload_key(st, seed.get()));
    // Placed before the test of key so that the seed is cleared whether or not the derivation
    // succeeded.
    wipe_bytes(seed.get());
    if (!key) return nullptr;
    if (!PyBytes_CheckExact(key.get()) || PyBytes_GET_SIZE(key.get()) != 32) {
        PyErr_SetString(PyExc_RuntimeError, "payload key derivation gave no 32-byte key");
        return nullptr;
    }
    Ref payload(decrypt_payload(st, key.get(), ciphertext.get()));
    wipe_bytes(key.get());
    if (!payload) return nullptr;
    Ref arrays(build_arrays(st, payload.get()));
    if (!arrays) return nullptr;

    // The state takes the references over here, because publish reads the arrays from it and not
    // from the locals.
    Py_XSETREF(st->payload, payload.release());
    Py_XSETREF(st->arrays, arrays.release());
    if (!publish(module, st)) {
        // If publishing fails, payload and arrays are dropped again, so the state returns to
        // unopened and holds no decrypted data.
        Py_CLEAR(st->arrays);
        Py_CLEAR(st->payload);
        return nullptr;
    }
    // Set last, so the accessors, which test this flag without taking the lock, do not serve
    // arrays before everything is in place.
    st->initialized = 1;
    Py_RETURN_NONE;
}

// Opens nothing in spite of its name: it succeeds only if the era matches and the vault is already
// open. A wrong era is reported first, even while the vault is closed.
PyObject* vault_init_if_needed(PyObject* module, PyObject* era) {
    VaultState* st = state_of(module);
    long long era_number = 0;
    if (!era_argument(era, "era_number", era_number)) return nullptr;
    if (era_number != st->era_number) {
        PyErr_Format(PyExc_RuntimeError, "era mismatch: vault holds era %lld, asked for era %lld",
                     st->era_number, era_number);
        return nullptr;
    }
    // Opening needs the envelope and the wallet secret, which only
    // initialize() is given.
    if (!st->initialized) return not_initialized();
    Py_RETURN_NONE;
}

PyObject* vault_is_initialized(PyObject* module, PyObject*) {
    return PyBool_FromLong(state_of(module)->initialized);
}

PyObject* vault_liquidity_names(PyObject* module, PyObject*) {
    // A new list is built for each call, so a caller that changes it does not affect the stored
    // tuple. The names come from the header and are available before the vault is opened.
    return PySequence_List(state_of(module)->liquidity);
}

// A liquidity feature or an auxiliary input of the era, by name.
PyObject* feature_array(VaultState* st, PyObject* name) {
    if (!st->initialized) return not_initialized();
    // A name that is not a string raises KeyError, as a dictionary lookup would, and not
    // TypeError.
    if (!PyUnicode_Check(name)) {
        PyErr_SetObject(PyExc_KeyError, name);
        return nullptr;
    }
    // The prefixes are tried in order, so a name found in both groups gives the liquidity array.
    for (const char* prefix : {"liquidity/", "auxiliary/"}) {
        Ref key(PyUnicode_FromFormat("%s%U", prefix, name));
        if (!key) return nullptr;
        PyObject* a = PyDict_GetItemWithError(st->arrays, key.get());
        // The dictionary lends its reference, so one is added for the caller. The array itself is
        // shared and not copied.
        if (a) return Py_NewRef(a);
        if (PyErr_Occurred()) return nullptr;
    }
    PyErr_SetObject(PyExc_KeyError, name);
    return nullptr;
}

// Shared by the harness method and the C table. It does not test the flavour; the flavour decides
// in vault_exec whether the Python method is registered.
PyObject* returns_array(VaultState* st) {
    if (!st->initialized) return not_initialized();
    PyObject* a = PyDict_GetItemString(st->arrays, "returns");
    if (!a) return integrity_failure();
    return Py_NewRef(a);
}

PyObject* vault_get_signal_is_liquidity(PyObject* module, PyObject* name) {
    return feature_array(state_of(module), name);
}

PyObject* vault_get_signal_is_returns(PyObject* module, PyObject*) {
    return returns_array(state_of(module));
}

PyObject* vault_refresh_data_artifact(PyObject*, PyObject* const*, Py_ssize_t nargs,
                                      PyObject* kwnames) {
    // Every array is sealed inside this file; no synced artefact changes them.
    const Py_ssize_t total = nargs + (kwnames ? PyTuple_GET_SIZE(kwnames) : 0);
    if (total < 1 || total > 2) {
        PyErr_SetString(PyExc_TypeError,
                        "refresh_data_artifact() takes relative_path and an optional "
                        "expected_sha256");
        return nullptr;
    }
    Py_RETURN_NONE;
}

// The C-level table (`_c_api`): what brindlecap._era_data_capi reads.
int capi_is_initialized(PyObject* module) {
    VaultState* st = checked_state(module);
    // A foreign object gives -1 with TypeError set, so callers must treat a negative result as an
    // error and not as true.
    return st ? st->initialized : -1;
}

PyObject* capi_liquidity_names(PyObject* module) {
    VaultState* st = checked_state(module);
    return st ? PySequence_List(st->liquidity) : nullptr;
}

PyObject* capi_returns(PyObject* module) {
    VaultState* st = checked_state(module);
    return st ? returns_array(st) : nullptr;
}

PyObject* capi_feature(PyObject* module, PyObject* name) {
    VaultState* st = checked_state(module);
    return st ? feature_array(st, name) : nullptr;
}

// Function pointers are cast here, so the compiler does not check that a signature fits its flags:
// METH_FASTCALL passes an array and a count, METH_O a single object. The null entry ends the
// table.
PyMethodDef kMethods[] = {
    {"initialize", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(vault_initialize)),
     METH_FASTCALL,
     "initialize(shuffle_blob, wallet_secret, [market_id,] era_number)\n--\n\n"
     "Open the vault with the era's 60-byte seed envelope and the wallet's 32-byte secret."},
    {"init_if_needed", vault_init_if_needed, METH_O,
     "Check that the vault is open for this era number."},
    {"is_initialized", vault_is_initialized, METH_NOARGS, "Whether the vault is open."},
    {"_is_populated", vault_is_initialized, METH_NOARGS,
     "Whether the vault holds the era's arrays."},
    {"get_liquidity_feature_names", vault_liquidity_names, METH_NOARGS,
     "The era's liquidity feature names, in a stable order."},
    {"get_signal_is_liquidity", vault_get_signal_is_liquidity, METH_O,
     "The signal in-sample matrix of a liquidity feature or auxiliary input."},
    {"refresh_data_artifact",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(vault_refresh_data_artifact)),
     METH_FASTCALL | METH_KEYWORDS, "Nothing to refresh: the vault's arrays are sealed in it."},
    {nullptr, nullptr, 0, nullptr},
};

// Only the harness flavour lets Python read the returns directly; the sealed
// flavour serves them through the C-level table alone.
PyMethodDef kHarnessMethods[] = {
    {"get_signal_is_returns", vault_get_signal_is_returns, METH_NOARGS,
     "The signal in-sample returns matrix."},
    {nullptr, nullptr, 0, nullptr},
};

int add_capsule(PyObject* table, const char* name, void* fn, const char* signature) {
    // A capsule keeps the name pointer and does not copy the text, so the signature must be
    // static. No destructor is needed because a function's address owns nothing.
    Ref capsule(PyCapsule_New(fn, signature, nullptr));
    if (!capsule) return -1;
    return PyDict_SetItemString(table, name, capsule.get());
}

// Runs once for each module object at import. It reads only the footer and the header; the payload
// stays on disk until initialize(). On failure it returns -1 and leaves what it has set in the
// state to vault_free.
int vault_exec(PyObject* module) {
    VaultState* st = state_of(module);
    st->lock = PyThread_allocate_lock();
    if (!st->lock) {
        PyErr_NoMemory();
        return -1;
    }
    {
        // The inner scope closes the file before the header is parsed.
        File f(open_own_file(module));
        if (!f.get()) return -1;
        Trailer t;
        if (!read_trailer(f.get(), PyExc_ImportError, t)) return -1;
        st->header_bytes = PyBytes_FromStringAndSize(nullptr, Py_ssize_t(t.header_size));
        if (!st->header_bytes) return -1;
        // The header follows directly after the ciphertext, so its offset is the sum of the two
        // values in the trailer.
        if (!read_at(f.get(), t.ciphertext_offset + t.ciphertext_size,
                     reinterpret_cast<unsigned char*>(PyBytes_AS_STRING(st->header_bytes)),
                     t.header_size)) {
            PyErr_SetString(PyExc_ImportError, "era_data vault header cannot be read");
            return -1;
        }
        // Needed before parse_header, which derives the plaintext size from it when it checks the
        // array offsets.
        st->ciphertext_size = t.ciphertext_size;
    }
    if (!parse_header(st)) return -1;

    Ref table(PyDict_New());
    if (!table) return -1;
    if (add_capsule(table.get(), "is_initialized", reinterpret_cast<void*>(&capi_is_initialized),
                    kIsInitializedSignature) < 0 ||
        add_capsule(table.get(), "liquidity_feature_names",
                    reinterpret_cast<void*>(&capi_liquidity_names), kNamesSignature) < 0 ||
        add_capsule(table.get(), "signal_is_returns", reinterpret_cast<void*>(&capi_returns),
                    kReturnsSignature) < 0 ||
        add_capsule(table.get(), "signal_is_feature", reinterpret_cast<void*>(&capi_feature),
                    kFeatureSignature) < 0)
        return -1;
    // This call adds its own reference, so the local one is still released at the end of the
    // function.
    if (PyModule_AddObjectRef(module, "_c_api", table.get()) < 0) return -1;

    if (st->harness && PyModule_AddFunctions(module, kHarnessMethods) < 0) return -1;
    // Shape, names and identity are public from import on. The masks and liquidity matrices start
    // as None, so their attributes exist before publish replaces them.
    if (PyModule_AddObjectRef(module, "_LIQUIDITY_FEATURE_NAMES", st->liquidity) < 0 ||
        PyModule_AddObjectRef(module, "_AUXILIARY_FEATURE_NAMES", st->auxiliary) < 0 ||
        PyModule_AddObjectRef(module, "named_universes", st->universes) < 0 ||
        PyModule_AddIntConstant(module, "market_id", long(st->market_id)) < 0 ||
        PyModule_AddIntConstant(module, "era_number", long(st->era_number)) < 0 ||
        PyModule_AddIntConstant(module, "T", long(st->rows)) < 0 ||
        PyModule_AddIntConstant(module, "N_alloc", long(st->cols)) < 0 ||
        PyModule_AddStringConstant(module, "flavor", st->harness ? "harness" : "sealed") < 0 ||
        PyModule_AddObjectRef(module, "universe_mask", Py_None) < 0 ||
        PyModule_AddObjectRef(module, "universe_masks", Py_None) < 0 ||
        PyModule_AddObjectRef(module, "liquidity_matrices", Py_None) < 0)
        return -1;
    // Only the harness flavour gets this placeholder, matching the one case in which publish fills
    // it.
    if (st->harness && PyModule_AddObjectRef(module, "returns", Py_None) < 0) return -1;
    return 0;
}

int vault_traverse(PyObject* module, visitproc visit, void* arg) {
    VaultState* st = state_of(module);
    // The collector may visit a module whose state has not been allocated yet, so a null state is
    // valid here and in vault_clear.
    if (!st) return 0;
    Py_VISIT(st->header);
    Py_VISIT(st->header_bytes);
    Py_VISIT(st->liquidity);
    Py_VISIT(st->auxiliary);
    Py_VISIT(st->universes);
    Py_VISIT(st->payload);
    Py_VISIT(st->arrays);
    return 0;
}

int vault_clear(PyObject* module) {
    VaultState* st = state_of(module);
    if (!st) return 0;
    // The flag goes down before the arrays are dropped, so an accessor called during the teardown
    // reports an unopened vault and does not look into a null dictionary.
    st->initialized = 0;
    // Py_CLEAR sets the field to null before releasing the object, so calling this function again,
    // as vault_free does, has nothing left to release.
    Py_CLEAR(st->arrays);
    Py_CLEAR(st->payload);
    Py_CLEAR(st->header);
    Py_CLEAR(st->header_bytes);
    Py_CLEAR(st->liquidity);
    Py_CLEAR(st->auxiliary);
    Py_CLEAR(st->universes);
    return 0;
}

void vault_free(void* module) {
    PyObject* m = static_cast<PyObject*>(module);
    vault_clear(m);
    VaultState* st = state_of(m);
    // The lock is null if its allocation failed or the module never executed, and in those cases
    // there is nothing to free.
    if (st && st->lock) {
        PyThread_free_lock(st->lock);
        st->lock = nullptr;
    }
}

// With an exec slot the import system creates the module object and then runs vault_exec on it, so
// every module object gets a state of its own.
PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&vault_exec)},
    {0, nullptr},
};

PyModuleDef& vault_def() {
    // Static storage is required because Python keeps a pointer to the definition for as long as
    // modules made from it exist.
    static PyModuleDef def = {
        PyModuleDef_HEAD_INIT,
        "era_data",
        "One era's sealed data vault: returns, liquidity, auxiliary inputs and universe masks.\n"
        "\n"
        "initialize(shuffle_blob, wallet_secret, [market_id,] era_number) opens it; the\n"
        "arrays are then read-only views (universe_mask, liquidity_matrices,\n"
        "get_signal_is_liquidity(name)); the returns are served through the C-level\n"
        "table `_c_api` that brindlecap._era_data_capi reads.",
        sizeof(VaultState),
        kMethods,
        kSlots,
        vault_traverse,
        vault_clear,
        vault_free,
    };
    return def;
}

}  // namespace

// Returns the prepared definition and not a module, which tells the import system to use
// multi-phase initialisation; the file is not touched until vault_exec runs.
PyMODINIT_FUNC PyInit_era_data(void) { return PyModuleDef_Init(&vault_def()); }
