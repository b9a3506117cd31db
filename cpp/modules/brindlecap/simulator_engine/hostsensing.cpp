// The processor count and the available memory of the host.
//
// Each figure is either what the operating system reported, checked for
// plausibility, or a RuntimeError with a fixed message: no default, guess or
// cached value ever stands in for a figure that could not be read, since
// resource planning on a made-up figure fails later and less clearly.

#include "brindlecap/py/toolkit.hpp"

namespace bp = brindlecap::py;
namespace nb = nanobind;

namespace {

// The module object itself (kept alive for the life of the process): its
// `os` and `psutil` attributes are read at each call.
bp::Held g_module;

nb::object module_attr(const char* name) { return nb::getattr(g_module.get(), name); }

bool less_than(nb::handle value, long bound) {
    int r = PyObject_RichCompareBool(value.ptr(), nb::int_(bound).ptr(), Py_LT);
    if (r < 0) throw nb::python_error();
    return r == 1;
}

nb::object get_cpu_count() {
    nb::object count;
    try {
        count = module_attr("os").attr("cpu_count")();
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        bp::raise_from(bp::RuntimeError(), nb::str("os.cpu_count() failed"), bp::caught_value(e));
    }
    if (count.is_none()) bp::raise(bp::RuntimeError(), "os.cpu_count() returned None");
    if (less_than(count, 1))
        bp::raise(bp::RuntimeError(),
                  bp::Message().lit("os.cpu_count() returned invalid value: ").str(count));
    return count;
}

nb::object get_available_memory_bytes() {
    nb::object psutil = module_attr("psutil");
    if (psutil.is_none()) bp::raise(bp::RuntimeError(), "psutil is not installed");
    nb::object available;
    try {
        available = psutil.attr("virtual_memory")().attr("available");
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        bp::raise_from(bp::RuntimeError(), nb::str("psutil.virtual_memory() failed"),
                       bp::caught_value(e));
    }
    if (less_than(available, 0))
        bp::raise(bp::RuntimeError(),
                  bp::Message()
                      .lit("psutil.virtual_memory().available returned negative value: ")
                      .str(available));
    return available;
}

}  // namespace

BRINDLECAP_MODULE(hostsensing, m) {
    m.doc() = "Processor count and available memory of the host.";
    g_module.set(m);

    m.attr("os") = bp::import("os");
    // The memory statistics are optional: without them the module still loads
    // and only the memory query fails. Any other failure of the import is real.
    nb::object psutil = nb::none();
    PyObject* loaded = PyImport_ImportModule("psutil");
    if (loaded) {
        psutil = nb::steal(loaded);
    } else {
        if (!PyErr_ExceptionMatches(PyExc_ImportError)) throw nb::python_error();
        PyErr_Clear();
    }
    m.attr("psutil") = psutil;

    m.def("get_cpu_count", &get_cpu_count,
          "Return the number of CPU cores available for parallel computation.");
    m.def("get_available_memory_bytes", &get_available_memory_bytes,
          "Return the number of bytes of RAM currently available for allocation.");
}
