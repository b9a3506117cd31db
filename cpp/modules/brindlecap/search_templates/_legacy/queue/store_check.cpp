// The two looks of the file system the tracking store's check of its path
// needs (brindlecap._tracking_db), made by the system calls themselves: the
// check runs at every commit, and a commit may be made on a thread inside
// the template sandbox (a template's own call of a context operation that
// writes), where the os module's functions refuse. Neither look opens
// anything of the store, and neither hands a template anything it could not
// learn from a failed commit.

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "queue.hpp"

namespace brindlecap::search::queue {

namespace {

// The path's bytes as the os module passes them; false for one with a NUL.
bool fs_path(nb::handle path, std::string& out) {
    PyObject* fs = nullptr;
    if (!PyUnicode_FSConverter(path.ptr(), &fs)) throw nb::python_error();
    nb::object held = nb::steal(fs);
    out.assign(PyBytes_AS_STRING(fs), static_cast<std::size_t>(PyBytes_GET_SIZE(fs)));
    return out.find('\0') == std::string::npos;
}

// (device, inode, mode) of what is at `path`; None when nothing is (ENOENT,
// ENOTDIR); False when the look failed otherwise (a folder that refuses it).
nb::object store_path_identity(nb::handle path) {
    std::string p;
    if (!fs_path(path, p)) return nb::bool_(false);
    struct stat st;
    int rc, code = 0;
    {
        nb::gil_scoped_release released;
        rc = ::stat(p.c_str(), &st);
        if (rc != 0) code = errno;
    }
    if (rc != 0) {
        if (code == ENOENT || code == ENOTDIR) return nb::none();
        return nb::bool_(false);
    }
    return nb::make_tuple(nb::int_(static_cast<unsigned long long>(st.st_dev)),
                          nb::int_(static_cast<unsigned long long>(st.st_ino)),
                          nb::int_(static_cast<unsigned long>(st.st_mode)));
}

// Where the file (device, inode) this process has open is now, as the
// system names it (Linux's /proc/self/fd): its path, "" for a file that was
// removed, None when no descriptor of it is found (or none can be listed).
nb::object store_open_file_now(unsigned long long dev, unsigned long long ino) {
    std::string target;
    int found = 0;  // 0 none, 1 a path, 2 removed
    {
        nb::gil_scoped_release released;
        DIR* dir = ::opendir("/proc/self/fd");
        if (dir != nullptr) {
            while (struct dirent* e = ::readdir(dir)) {
                if (e->d_name[0] == '.') continue;
                std::string link = std::string("/proc/self/fd/") + e->d_name;
                struct stat st;
                if (::stat(link.c_str(), &st) != 0) continue;
                if (static_cast<unsigned long long>(st.st_dev) != dev ||
                    static_cast<unsigned long long>(st.st_ino) != ino)
                    continue;
                char buf[4096];
                ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
                if (n < 0 || n >= static_cast<ssize_t>(sizeof buf)) continue;
                target.assign(buf, static_cast<std::size_t>(n));
                const char* deleted = " (deleted)";
                std::size_t dl = std::strlen(deleted);
                bool gone =
                    st.st_nlink == 0 ||
                    (target.size() >= dl && target.compare(target.size() - dl, dl, deleted) == 0);
                found = gone ? 2 : 1;
                break;
            }
            ::closedir(dir);
        }
    }
    if (found == 0) return nb::none();
    if (found == 2) return nb::str("");
    nb::object text =
        nb::steal(PyUnicode_DecodeFSDefaultAndSize(target.data(), (Py_ssize_t)target.size()));
    if (!text.is_valid()) throw nb::python_error();
    return text;
}

}  // namespace

void init_store_check(nb::module_& m) {
    m.def("_store_path_identity", &store_path_identity, nb::arg("path"));
    m.def("_store_open_file_now", &store_open_file_now, nb::arg("dev"), nb::arg("ino"));
    // Handed to the tracking store as the module loads, before any template
    // runs: it never looks them up on this module, where a template step
    // could put something of its own in their place.
    bp::call_cached("brindlecap._tracking_db._take_native_looks", m.attr("_store_path_identity"),
                    m.attr("_store_open_file_now"));
}

}  // namespace brindlecap::search::queue
