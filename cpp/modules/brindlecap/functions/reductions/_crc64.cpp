// CRC-64 of the reduction checkpoint files.
#include "_reduction_common.hpp"

namespace nb = nanobind;
namespace bp = brindlecap::py;
namespace rd = brindlecap::reductions;

namespace {

// Publishes the table on the module once, whole (a tuple built before it is
// assigned), so a reader sees either nothing or all 256 entries.
void build_table() {
    nb::object mod = bp::import(BRINDLECAP_MODULE_NAME);
    // None, set by the module body, means not yet built; once the tuple is there, later calls
    // return here.
    if (!nb::getattr(mod, "_CRC64_TABLE").is_none()) return;
    const std::uint64_t* t = rd::crc64_table();
    nb::object table = nb::steal(PyTuple_New(256));
    if (!table) throw nb::python_error();
    for (Py_ssize_t i = 0; i < 256; ++i) {
        PyObject* v = PyLong_FromUnsignedLongLong(t[i]);
        if (!v) throw nb::python_error();
        // SET_ITEM takes over the reference to v, so v is not released here.
        PyTuple_SET_ITEM(table.ptr(), i, v);
    }
    nb::setattr(mod, "_CRC64_TABLE", table);
}

nb::int_ crc64(nb::handle data) {
    build_table();
    nb::object bytes = nb::borrow(data);
    // An object without the buffer interface goes through bytes(), so the list [1, 2, 3] is summed
    // as three bytes. The local keeps the converted object alive while the view is in use.
    if (!PyObject_CheckBuffer(data.ptr())) bytes = bp::resolve("builtins.bytes")(data);
    Py_buffer view;
    if (PyObject_GetBuffer(bytes.ptr(), &view, PyBUF_SIMPLE) != 0) throw nb::python_error();
    std::uint64_t c;
    {
        // The view keeps the memory exported, so it stays in place without the interpreter lock.
        // The inner block ends before PyBuffer_Release, which needs that lock again.
        nb::gil_scoped_release unlocked;
        c = rd::crc64(static_cast<const std::uint8_t*>(view.buf),
                      static_cast<std::size_t>(view.len));
    }
    PyBuffer_Release(&view);
    return nb::steal<nb::int_>(PyLong_FromUnsignedLongLong(c));
}

}  // namespace

BRINDLECAP_MODULE(_crc64, m) {
    m.doc() = "CRC-64 of the reduction checkpoint files.";
    m.attr("_CRC64_POLY") = nb::steal(PyLong_FromUnsignedLongLong(rd::kCrc64Poly));
    m.attr("_CRC64_TABLE") = nb::none();
    m.def("_build_crc64_table", &build_table);
    m.def("_crc64", &crc64, nb::arg("data"));
}
