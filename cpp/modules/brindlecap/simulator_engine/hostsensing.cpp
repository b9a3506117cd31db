// The processor count and the available memory of the host.
//
// Each figure is either what the operating system reported, checked for
// plausibility, or a RuntimeError with a fixed message: no default, guess or
// cached value ever stands in for a figure that could not be read, since
// resource planning on a made-up figure fails later and less clearly.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "brindlecap/py/toolkit.hpp"
#include "brindlecap/py/values.hpp"

namespace bp = brindlecap::py;
namespace nb = nanobind;

namespace {

// The module object itself (kept alive for the life of the process): its
// `os` and `psutil` attributes are read at each call.
bp::Held g_module;

nb::object module_attr(const char* name) { return nb::getattr(g_module.get(), name); }

// What the two queries are made of when the module is set up. While the
// module's `os` and `psutil`, and the parts of psutil that its Linux memory
// report goes through, are still these very objects, a query reads the same
// operating-system source natively (under the interpreter lock: a kernel
// table read in microseconds) and gives the value the Python query would
// give; anything replaced (a test's fake, a patched psutil, another procfs
// root) takes the Python query.
bp::Held g_os, g_cpu_count;
bp::Held g_psutil, g_virtual_memory, g_psplatform, g_platform_virtual_memory, g_open_binary,
    g_procfs_path;

// getattr(obj, name) is expected, without raising.
bool attr_is(nb::handle obj, const char* name, const bp::Held& expected) {
    PyObject* got = PyObject_GetAttrString(obj.ptr(), name);
    if (got == nullptr) {
        PyErr_Clear();
        return false;
    }
    bool same = expected.is(got);
    Py_DECREF(got);
    return same;
}

// Whether psutil.version_info starts (7, 2): the releases whose Linux memory
// report read_meminfo() follows.
bool psutil_release_read(nb::handle psutil) {
    nb::object info = bp::getattr_or(psutil, "version_info", nb::none());
    if (!PyTuple_CheckExact(info.ptr()) || PyTuple_GET_SIZE(info.ptr()) < 2) return false;
    auto part = [&](Py_ssize_t i) {
        PyObject* v = PyTuple_GET_ITEM(info.ptr(), i);
        if (!PyLong_CheckExact(v)) return -1L;
        long n = PyLong_AsLong(v);
        if (n == -1 && PyErr_Occurred()) PyErr_Clear();
        return n;
    };
    return part(0) == 7 && part(1) == 2;
}

bool native_cpu_count_allowed() {
#if PY_VERSION_HEX < 0x030D0000
    // Up to 3.12 os.cpu_count() on Linux is sysconf(_SC_NPROCESSORS_ONLN)
    // and nothing else (later versions add an override of their own).
    if (!g_os || !g_cpu_count) return false;
    PyObject* os = PyObject_GetAttrString(g_module.get().ptr(), "os");
    if (os == nullptr) {
        PyErr_Clear();
        return false;
    }
    bool same = g_os.is(os) && attr_is(os, "cpu_count", g_cpu_count);
    Py_DECREF(os);
    return same;
#else
    return false;
#endif
}

bool native_memory_allowed(nb::handle psutil) {
    if (!g_psutil.is(psutil)) return false;
    if (!attr_is(psutil, "virtual_memory", g_virtual_memory) ||
        !attr_is(psutil, "_psplatform", g_psplatform) ||
        !attr_is(g_psplatform.get(), "virtual_memory", g_platform_virtual_memory) ||
        !attr_is(g_psplatform.get(), "open_binary", g_open_binary) ||
        !attr_is(g_psplatform.get(), "get_procfs_path", g_procfs_path))
        return false;
    // psutil finds its procfs root through sys.modules["psutil"].PROCFS_PATH.
    PyObject* registered = PyImport_GetModule(nb::str("psutil").ptr());
    if (registered == nullptr) {
        PyErr_Clear();
        return false;
    }
    bool same = g_psutil.is(registered);
    Py_DECREF(registered);
    if (!same) return false;
    PyObject* root = PyObject_GetAttrString(psutil.ptr(), "PROCFS_PATH");
    if (root == nullptr) {
        PyErr_Clear();
        return false;
    }
    bool proc = PyUnicode_CheckExact(root) && PyUnicode_CompareWithASCIIString(root, "/proc") == 0;
    Py_DECREF(root);
    return proc;
}

// The figures of /proc/meminfo that psutil's Linux report is made of, parsed
// the way it parses them (`line.split()`, `int(fields[1]) * 1024`, the last
// line of a name winning). `plain` is false whenever psutil would take any
// other road than its plain one: a line it refuses, a figure it warns about
// as missing or estimates itself; the caller then asks psutil.
struct MemInfo {
    bool plain = false;
    unsigned long long total = 0, free = 0, available = 0;
};

MemInfo read_meminfo() {
    MemInfo out;
    std::string text;
    int fd = ::open("/proc/meminfo", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    char buffer[8192];
    bool failed = false;
    while (true) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || text.size() > (1u << 20)) {
            failed = true;
            break;
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (failed) return out;

    enum Name {
        kTotal,
        kFree,
        kAvailable,
        kBuffers,
        kCached,
        kShmem,
        kMemShared,
        kActive,
        kInactive,
        kInactDirty,
        kInactClean,
        kInactLaundry,
        kNames
    };
    static constexpr std::string_view names[kNames] = {
        "MemTotal:", "MemFree:",     "MemAvailable:", "Buffers:",
        "Cached:",   "Shmem:",       "MemShared:",    "Active:",
        "Inactive:", "Inact_dirty:", "Inact_clean:",  "Inact_laundry:"};
    bool seen[kNames] = {};
    unsigned long long value[kNames] = {};
    auto space = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    };
    std::string_view all(text);
    while (!all.empty()) {
        std::size_t end = all.find('\n');
        std::string_view line = all.substr(0, end == std::string_view::npos ? all.size() : end);
        all.remove_prefix(end == std::string_view::npos ? all.size() : end + 1);
        std::size_t i = 0;
        auto field = [&]() {
            while (i < line.size() && space(line[i])) ++i;
            std::size_t from = i;
            while (i < line.size() && !space(line[i])) ++i;
            return line.substr(from, i - from);
        };
        std::string_view key = field(), number = field();
        // Fewer than two fields, or a figure that is not plain digits (or too
        // long to multiply safely): psutil's own parse decides.
        if (key.empty() || number.empty() || number.size() > 15) return out;
        unsigned long long kb = 0;
        for (char c : number) {
            if (c < '0' || c > '9') return out;
            kb = kb * 10 + static_cast<unsigned long long>(c - '0');
        }
        for (int k = 0; k < kNames; ++k)
            if (key == names[k]) {
                seen[k] = true;
                value[k] = kb * 1024;
            }
    }
    const bool shared = seen[kShmem] || seen[kMemShared];
    const bool inactive =
        seen[kInactive] || (seen[kInactDirty] && seen[kInactClean] && seen[kInactLaundry]);
    if (!seen[kTotal] || !seen[kFree] || !seen[kBuffers] || !seen[kCached] || !shared ||
        !seen[kActive] || !inactive || !seen[kAvailable] || value[kAvailable] == 0 ||
        value[kTotal] == 0)
        return out;
    out.total = value[kTotal];
    out.free = value[kFree];
    // psutil's answer for a figure above the total (a container's view).
    out.available = value[kAvailable] > out.total ? out.free : value[kAvailable];
    out.plain = true;
    return out;
}

bool less_than(nb::handle value, long bound) {
    int r = PyObject_RichCompareBool(value.ptr(), nb::int_(bound).ptr(), Py_LT);
    if (r < 0) throw nb::python_error();
    return r == 1;
}

nb::object get_cpu_count() {
    if (native_cpu_count_allowed()) {
        // A read of the kernel's own table (/sys), never a wait on a disk:
        // held under the lock, which another thread could otherwise take for
        // far longer than the read lasts.
        const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
        if (n >= 1) return nb::steal(PyLong_FromLong(n));
        // No count: the Python query gives its own answer and error.
    }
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
    if (native_memory_allowed(psutil)) {
        // /proc/meminfo is made by the kernel on reading, never waits on a
        // disk: read under the lock, as the CPU count above.
        const MemInfo info = read_meminfo();
        if (info.plain) {
            // psutil.virtual_memory() keeps the total for its processes'
            // memory percentages; so does this reading of it.
            nb::object total = nb::steal(PyLong_FromUnsignedLongLong(info.total));
            if (PyObject_SetAttrString(psutil.ptr(), "_TOTAL_PHYMEM", total.ptr()) < 0)
                throw nb::python_error();
            return nb::steal(PyLong_FromUnsignedLongLong(info.available));
        }
    }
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

    nb::object os = bp::import("os");
    m.attr("os") = os;
    g_os.set(os);
    g_cpu_count.set(os.attr("cpu_count"));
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
    // The native memory reading follows psutil's Linux report, as the 7.2
    // releases make it, only: another release may make its figure otherwise,
    // and is asked itself.
    if (!psutil.is_none() && bp::truthy(bp::getattr_or(psutil, "LINUX", nb::none())) &&
        psutil_release_read(psutil)) {
        nb::object platform = bp::getattr_or(psutil, "_psplatform", nb::none());
        nb::object vm = bp::getattr_or(psutil, "virtual_memory", nb::none());
        nb::object platform_vm = bp::getattr_or(platform, "virtual_memory", nb::none());
        nb::object open_binary = bp::getattr_or(platform, "open_binary", nb::none());
        nb::object procfs_path = bp::getattr_or(platform, "get_procfs_path", nb::none());
        if (!platform.is_none() && !vm.is_none() && !platform_vm.is_none() &&
            !open_binary.is_none() && !procfs_path.is_none()) {
            g_psutil.set(psutil);
            g_virtual_memory.set(vm);
            g_psplatform.set(platform);
            g_platform_virtual_memory.set(platform_vm);
            g_open_binary.set(open_binary);
            g_procfs_path.set(procfs_path);
        }
    }

    m.def("get_cpu_count", &get_cpu_count,
          "Return the number of CPU cores available for parallel computation.");
    m.def("get_available_memory_bytes", &get_available_memory_bytes,
          "Return the number of bytes of RAM currently available for allocation.");
}
