// Dense feature matrices rebuilt from long-format files, the arguments of a
// reconstruction call, and the heap trim after large results are released.

#include <dlfcn.h>
#include <nanobind/ndarray.h>

#include "brindlecap/core/runtime/scatter.hpp"
#include "brindlecap/py/numpy.hpp"
#include "transforms.hpp"

namespace brindlecap::runtime {

// Rebuilds a dense float64 matrix from a long-format table of ids and values, leaving NaN where no
// row fills a cell. One function normalises a call's arguments into path, universe, digest and
// shape. Another reads the file once, checks the digest and passes the bytes on to be parsed,
// mapped to row and column coordinates and scattered with the interpreter lock released. A bad
// shape, count or coordinate raises, so a partly filled matrix is never returned.
nb::tuple reconstruct_arg_values(nb::handle args, nb::handle kwargs,
                                 nb::handle default_named_universe) {
    // The pops consume this copy, so whatever is left in it afterwards is an unrecognised keyword.
    nb::dict kw = bp::dict_copy(kwargs);
    nb::object file_path = kw.attr("pop")("file_path", nb::none());
    nb::object universe = kw.attr("pop")("named_universe", nb::none());
    nb::object digest = kw.attr("pop")("expected_sha256", nb::none());
    nb::object shape = kw.attr("pop")("expected_shape", nb::none());
    nb::list rest = nb::list(args);
    // A single positional argument can stand in for file_path: ("a.arrow",) moves into file_path
    // and leaves rest empty. When the keyword is given as well, the positional stays in rest and
    // the next check raises.
    if (file_path.is_none() && nb::len(rest) > 0) {
        file_path = rest[0];
        nb::list tail;
        for (size_t i = 1; i < nb::len(rest); ++i) tail.append(rest[i]);
        rest = tail;
    }
    if (nb::len(rest) > 0 || nb::len(kw) > 0)
        bp::raise(bp::TypeError(),
                  "reconstruct_feature accepts only file_path, named_universe, and expected_sha256 "
                  "keyword");
    if (!is_str(file_path) || nb::len(file_path) == 0)
        bp::raise(bp::ValueError(), "file_path is required");
    if (universe.is_none()) universe = nb::borrow(default_named_universe);
    universe = rt("_validate_named_universe")(universe);
    digest = normalized_sha256(digest);
    // A shape of None passes through unchanged and is refused later, when the matrix is built.
    // Only a list or tuple of length two is accepted here; other sequences raise.
    if (!shape.is_none()) {
        if (!(PyList_Check(shape.ptr()) || PyTuple_Check(shape.ptr())) || nb::len(shape) != 2)
            bp::raise(bp::ValueError(), "expected_shape must be a two-item sequence");
        shape = nb::make_tuple(bp::int_of(shape[0]), bp::int_of(shape[1]));
    }
    return nb::make_tuple(file_path, universe, digest, shape);
}

nb::object reconstruct_matrix_from_bytes(nb::handle raw_backtester, nb::handle path,
                                         nb::handle data, nb::handle expected_shape) {
    if (expected_shape.is_none())
        raise_not_ready("expected feature shape is required for runtime reconstruction");
    nb::object T = bp::int_of(expected_shape[0]), N = bp::int_of(expected_shape[1]);
    // T and N stay Python integers until this check has passed, so a zero or negative size gets
    // the not-ready error instead of failing in the conversion to size_t.
    if (bp::compare(T, nb::int_(0), Py_LE) || bp::compare(N, nb::int_(0), Py_LE))
        raise_not_ready("expected feature shape must be positive");
    nb::object state = reconstruction_state(raw_backtester);
    nb::tuple columns = long_columns_of(read_arrow_table_bytes(data, /*stream_fallback=*/false));
    nb::object ids = columns[0], values = columns[1];
    nb::tuple coords = coordinate_arrays(raw_backtester, state, ids, nb::make_tuple(T, N));
    const std::size_t rows_n = nb::cast<std::size_t>(T), cols_n = nb::cast<std::size_t>(N);
    nb::object matrix =
        np().attr("full")(nb::make_tuple(T, N), np().attr("nan"), nb::arg("dtype") = "float64");
    using F64 = nb::ndarray<double, nb::c_contig, nb::device::cpu>;
    using I64 = nb::ndarray<const std::int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
    using CF64 = nb::ndarray<const double, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
    // The new array is already C-ordered float64, so this is a view of matrix's own memory and the
    // scattered values land in the object that is returned.
    F64 out = nb::cast<F64>(matrix);
    I64 rows = nb::cast<I64>(coords[0]);
    I64 cols = nb::cast<I64>(coords[1]);
    nb::object values_c = bp::np::f64_readable(values);
    CF64 vals = nb::cast<CF64>(values_c);
    const std::size_t count = vals.shape(0);
    // scatter_cells gets bare pointers and one count, so all three arrays must have that length
    // before it runs. For a 3 by 4 shape the output must hold 12 cells.
    if (rows.shape(0) != count || cols.shape(0) != count || out.size() != rows_n * cols_n)
        raise_not_ready("feature reconstruction coordinates do not match hash_id count");
    bool ok;
    {
        // The arrays are owned references held across the release.
        nb::gil_scoped_release release;
        // Raising needs the interpreter lock, so the outcome is only stored here and tested once
        // the scope has taken the lock back.
        ok =
            scatter_cells(out.data(), rows_n, cols_n, rows.data(), cols.data(), vals.data(), count);
    }
    if (!ok) raise_not_ready("feature reconstruction coordinates exceed expected shape");
    (void)path;
    return matrix;
}

nb::object reconstruct_feature_matrix(nb::handle raw_backtester, nb::handle path,
                                      nb::handle expected_shape, nb::handle expected_sha256) {
    try {
        np();
    } catch (nb::python_error& e) {
        // Only a failed import becomes the not-ready error, with the original as its source; other
        // exceptions pass through unchanged.
        if (!e.matches(PyExc_ImportError)) throw;
        raise_not_ready_from(bp::caught_value(e));
    }
    if (!path_exists(path))
        bp::raise(PyExc_FileNotFoundError, bp::Message() << "File not found: " << path);
    // One read: the digest is checked on the very bytes that are parsed.
    nb::bytes data = read_file_bytes(path);
    nb::object digest = normalized_sha256(expected_sha256);
    // A digest that normalises to None skips the comparison; otherwise it runs before anything is
    // parsed.
    if (!digest.is_none()) verify_bytes_sha256(path, data, digest);
    return reconstruct_matrix_from_bytes(raw_backtester, path, data, expected_shape);
}

void trim_process_heap() {
    using Trim = int (*)(std::size_t);
    // The C library's trim is looked up once (a C library without one leaves
    // nothing to do); it walks the allocator's own arenas only, so it runs
    // with the interpreter lock released.
    static const Trim trim = reinterpret_cast<Trim>(::dlsym(RTLD_DEFAULT, "malloc_trim"));
    if (trim == nullptr) return;
    // The caller must hold the interpreter lock, since it is released here and taken back on
    // return.
    nb::gil_scoped_release release;
    trim(0);
}

void init_transforms_reconstruct(nb::module_& m) {
    m.def("_runtime_reconstruct_arg_values", &reconstruct_arg_values, nb::arg("args").none(),
          nb::arg("kwargs").none(), nb::kw_only(),
          nb::arg("default_named_universe").none() = nb::none());
    m.def("_runtime_reconstruct_feature_matrix", &reconstruct_feature_matrix,
          nb::arg("raw_backtester").none(), nb::arg("file_path").none(),
          nb::arg("expected_shape").none() = nb::none(),
          nb::arg("expected_sha256").none() = nb::none());
    m.def("_trim_process_heap", &trim_process_heap,
          "Best-effort release of freed large NumPy arenas back to the OS.");
}

}  // namespace brindlecap::runtime
