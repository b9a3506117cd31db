// Long-format weights: the era's hash key, opened from the runtime seed
// envelope and derived once, is kept in this module's private storage and
// never handed to the interpreter; hashed cell identifiers are turned back
// into coordinates with it.
#include <array>
#include <cstdint>
#include <cstring>

#include "brindlecap/py/numpy.hpp"
#include "common.hpp"

namespace brindlecap::backtest_module {

namespace {

using FillFn = void (*)(unsigned char const*, int, std::uint64_t const*, Py_ssize_t, std::int64_t*,
                        std::int64_t*);
using OpenFn = PyObject* (*)(PyObject*, PyObject*, int, int);

FillFn g_fill = nullptr;
OpenFn g_open = nullptr;
std::array<unsigned char, 32> g_key{};
bool g_has_key = false;

void forget_key() {
    volatile unsigned char* p = g_key.data();
    for (std::size_t i = 0; i < g_key.size(); ++i) p[i] = 0;
    g_has_key = false;
}

nb::object state() { return attr("_reconstruction_state"); }

bool bytes_like(nb::handle v) {
    return PyBytes_Check(v.ptr()) || PyByteArray_Check(v.ptr()) || PyMemoryView_Check(v.ptr());
}

nb::bytes as_bytes(nb::handle v) { return nb::borrow<nb::bytes>(bp::builtin("bytes")(v)); }

// A positive whole number that the envelope opener's C int can carry.
int identity_int(nb::handle value, const char* name) {
    const bool integral = PyLong_Check(value.ptr()) && !PyBool_Check(value.ptr());
    if (!integral || bp::compare(value, nb::int_(0), Py_LE) ||
        bp::compare(value, nb::int_(2147483647), Py_GT))
        value_error(
            bp::Message().lit(name).lit(" must be > 0, got ").lit(name).lit("=").str(value));
    return nb::cast<int>(value);
}

nb::object coerce_platform_key(nb::handle value) {
    if (value.is_none()) return nb::none();
    if (!PyUnicode_Check(value.ptr()) || !bp::truthy(value.attr("strip")()))
        bp::raise(bp::ValueError(), "platform_key must be a non-empty string");
    return value.attr("strip")();
}

nb::object coerce_metadata(nb::handle value, nb::handle name) {
    if (value.is_none()) return nb::none();
    if (PyLong_Check(value.ptr()) && !PyBool_Check(value.ptr())) return nb::borrow(value);
    if (PyUnicode_Check(value.ptr()) && bp::truthy(value.attr("strip")()))
        return value.attr("strip")();
    value_error(bp::Message().str(name).lit(" must be an integer or a non-empty string"));
}

void init_reconstruction(nb::handle shuffle_blob, nb::handle wallet_secret, nb::handle market_id,
                         nb::handle era_number_in, nb::handle platform_key,
                         nb::handle shuffle_key_generation, nb::handle shuffle_key_source,
                         nb::handle expected_generation, nb::handle era_id) {
    nb::object st = state();
    st["initialized"] = false;
    forget_key();
    for (const char* key : {"seed", "hash_key", "shuffle_key_generation", "shuffle_key_source"})
        st.attr("pop")(key, nb::none());
    nb::handle era_number = era_number_in.is_none() ? era_id : era_number_in;
    const int market = identity_int(market_id, "market_id");
    const int era = identity_int(era_number, "era_number");
    if (!bytes_like(wallet_secret)) bp::raise(bp::TypeError(), "wallet_secret must be bytes");
    nb::bytes secret = as_bytes(wallet_secret);
    if (secret.size() != 32)
        value_error(
            bp::Message().lit("wallet_secret must be exactly 32 bytes, got ").num(secret.size()));
    if (!bytes_like(shuffle_blob)) bp::raise(bp::TypeError(), "shuffle_blob must be bytes");
    nb::bytes blob = as_bytes(shuffle_blob);
    if (blob.size() != 60)
        value_error(
            bp::Message().lit("shuffle_blob must be exactly 60 bytes, got ").num(blob.size()));
    coerce_platform_key(platform_key);
    nb::object generation =
        coerce_metadata(shuffle_key_generation, nb::str("shuffle_key_generation"));
    nb::object source = coerce_metadata(shuffle_key_source, nb::str("shuffle_key_source"));
    nb::object expected =
        coerce_metadata(expected_generation, nb::str("expected_shuffle_key_generation"));
    if (!expected.is_none() && !bp::compare(expected, generation, Py_EQ))
        value_error(bp::Message()
                        .lit("shuffle_key_generation mismatch: expected ")
                        .str(expected)
                        .lit(", got ")
                        .str(generation));
    PyObject* opened = g_open(blob.ptr(), secret.ptr(), market, era);
    if (!opened) {
        nb::python_error err;
        if (err.matches(attr("DecryptionError")))
            bp::raise_from(attr("DecryptionError"),
                           nb::str("Failed to decrypt runtime shuffle seed envelope"), nb::none());
        throw err;
    }
    nb::object seed = nb::steal(opened);
    nb::object key = attr("_veilmix").attr("derive_hash_key")(seed, market, era);
    if (!PyBytes_Check(key.ptr()) || PyBytes_GET_SIZE(key.ptr()) != 32)
        bp::raise(bp::RuntimeError(), "derived hash key must be 32 bytes");
    st["initialized"] = true;
    st["shuffle_blob"] = nb::none();
    st["wallet_secret"] = nb::none();
    st["market_id"] = nb::borrow(market_id);
    st["era_number"] = nb::borrow(era_number);
    st["era_id"] = nb::borrow(era_number);
    std::memcpy(g_key.data(), PyBytes_AS_STRING(key.ptr()), 32);
    g_has_key = true;
    if (!generation.is_none()) st["shuffle_key_generation"] = generation;
    if (!source.is_none()) st["shuffle_key_source"] = source;
}

nb::object coordinate_arrays(nb::handle hash_ids) {
    if (!g_has_key) bp::raise(bp::RuntimeError(), "feature reconstruction key is unavailable");
    nb::handle np = gs::numpy();
    nb::object ids = bp::np::u64_readable(hash_ids);
    const long long ndim = nb::cast<long long>(ids.attr("ndim"));
    if (ndim != 1)
        value_error(bp::Message()
                        .lit("Buffer has wrong number of dimensions (expected 1, got ")
                        .num(ndim)
                        .lit(")"));
    const Py_ssize_t n = nb::cast<Py_ssize_t>(ids.attr("size"));
    nb::object rows = np.attr("empty")(n, nb::arg("dtype") = np.attr("int64"));
    nb::object cols = np.attr("empty")(n, nb::arg("dtype") = np.attr("int64"));
    if (n == 0) return nb::make_tuple(rows, cols);
    // Read-only inputs are read through a private copy.
    if (!bp::truthy(ids.attr("flags").attr("c_contiguous"))) ids = ids.attr("copy")();
    auto* id_data = reinterpret_cast<const std::uint64_t*>(
        nb::cast<std::uintptr_t>(ids.attr("ctypes").attr("data")));
    auto* row_data =
        reinterpret_cast<std::int64_t*>(nb::cast<std::uintptr_t>(rows.attr("ctypes").attr("data")));
    auto* col_data =
        reinterpret_cast<std::int64_t*>(nb::cast<std::uintptr_t>(cols.attr("ctypes").attr("data")));
    std::array<unsigned char, 32> key = g_key;
    {
        nb::gil_scoped_release release;
        g_fill(key.data(), 32, id_data, n, row_data, col_data);
    }
    volatile unsigned char* p = key.data();
    for (std::size_t i = 0; i < key.size(); ++i) p[i] = 0;
    return nb::make_tuple(rows, cols);
}

void validate_path_universe(nb::handle file_path, nb::handle named_universe) {
    nb::object text = bp::str_of(bp::call_cached("os.fspath", file_path));
    nb::list parts;
    for (nb::handle piece : text.attr("replace")("\\", "/").attr("split")("/"))
        if (bp::truthy(piece)) parts.append(piece);
    const Py_ssize_t n = static_cast<Py_ssize_t>(nb::len(parts));
    Py_ssize_t anchor = -1;
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object part = parts[i];
        if ((text_equals(part, "features") || text_equals(part, "universe_masks")) && i + 2 < n)
            anchor = i;
    }
    if (anchor < 0 || named_universe.is_none()) return;
    nb::object universe = parts[anchor + 1];
    if (text_equals(universe, "signal_is") || text_equals(universe, "strategy_is")) return;
    if (!bp::compare(universe, named_universe, Py_EQ))
        value_error(bp::Message()
                        .lit("feature file universe does not match named_universe: path has ")
                        .repr(universe)
                        .lit(", requested ")
                        .repr(named_universe));
}

void validate_named_universe(nb::handle named_universe) {
    if (named_universe.is_none()) return;
    if (!PyUnicode_Check(named_universe.ptr()) || !bp::truthy(named_universe.attr("strip")()))
        bp::raise(bp::ValueError(), "named_universe must be a non-empty string");
}

nb::object era_identity(nb::handle epochspec) {
    return nb::make_tuple(bp::getattr_or(epochspec, "market_id", nb::int_(1)),
                          opt_attr(epochspec, "era_number"));
}

nb::object extract_long_format(nb::handle data, nb::handle shape) {
    nb::handle np = gs::numpy();
    nb::object ids, values;
    if (bp::is_instance(data, attr("pa").attr("Table"))) {
        ids = data.attr("column")("hash_id").attr("to_numpy")();
        values = data.attr("column")("value").attr("to_numpy")();
    } else {
        ids = data["hash_id"];
        values = data["value"];
    }
    nb::object coords = attr("_runtime_coordinate_arrays_from_hash_ids")(ids);
    nb::object rows = coords[0], cols = coords[1];
    const long long t = nb::cast<long long>(shape[0]), n = nb::cast<long long>(shape[1]);
    if (nb::cast<Py_ssize_t>(rows.attr("size")) != 0 &&
        (bp::truthy(np.attr("any")(rows.attr("__lt__")(0))) ||
         bp::truthy(np.attr("any")(rows.attr("__ge__")(t))) ||
         bp::truthy(np.attr("any")(cols.attr("__lt__")(0))) ||
         bp::truthy(np.attr("any")(cols.attr("__ge__")(n)))))
        value_error(bp::Message()
                        .lit("long-format weights coordinates exceed expected shape ")
                        .repr(shape));
    nb::object matrix = np.attr("full")(nb::make_tuple(t, n), np.attr("nan"),
                                        nb::arg("dtype") = np.attr("float64"));
    matrix[nb::make_tuple(rows, cols)] =
        np.attr("asarray")(bp::np::owned_input(values), nb::arg("dtype") = np.attr("float64"));
    return matrix;
}

}  // namespace

void bind_reconstruction(void* fill, void* open) {
    g_fill = reinterpret_cast<FillFn>(fill);
    g_open = reinterpret_cast<OpenFn>(open);
    forget_key();
}

void define_reconstruction(nb::module_& m) {
    m.def("_runtime_coordinate_arrays_from_hash_ids", &coordinate_arrays,
          nb::arg("hash_ids").none());
    m.def("_validate_reconstruct_named_universe", &validate_named_universe,
          nb::arg("named_universe").none());
    m.def("_validate_reconstruct_path_universe", &validate_path_universe,
          nb::arg("file_path").none(), nb::arg("named_universe").none());
    m.def("_coerce_reconstruction_platform_key", &coerce_platform_key, nb::arg("value").none());
    m.def("_coerce_reconstruction_metadata", &coerce_metadata, nb::arg("value").none(),
          nb::arg("name").none());
    m.def("init_reconstruction", &init_reconstruction, nb::arg("shuffle_blob").none(),
          nb::arg("wallet_secret").none(), nb::arg("market_id").none() = 1,
          nb::arg("era_number").none() = nb::none(), nb::arg("platform_key").none() = nb::none(),
          nb::arg("shuffle_key_generation").none() = nb::none(),
          nb::arg("shuffle_key_source").none() = nb::none(),
          nb::arg("expected_shuffle_key_generation").none() = nb::none(),
          nb::arg("era_id").none() = nb::none(),
          "Open the runtime seed envelope and install the era's reconstruction key.");
    m.def(
        "reconstruct_feature",
        [](nb::args, nb::kwargs) {
            bp::raise(bp::RuntimeError(),
                      "public matrix reconstruction oracle is unsupported; use backtest() with "
                      "authenticated long-format runtime data");
        },
        nb::arg("args"), nb::arg("kwargs"));
    m.def("_era_identity_from_config", &era_identity, nb::arg("epochspec").none());
    m.def("_extract_data_from_long_format", &extract_long_format, nb::arg("data").none(),
          nb::arg("shape").none());
}

}  // namespace brindlecap::backtest_module
