// Replacing a private file's content without waiting for the disk, for files
// rewritten several times a second whose only reader is the next process on
// the same boot (the evaluation attempt marker). The new content goes to a
// fresh temporary file that then trades names with the old file in one step,
// so a process killed at any point leaves the old content or the new one
// under the name, never none and never a mix. Trading names instead of
// renaming over the old file also keeps ext4's replace-by-rename guard from
// writing the new data out at once, which would cost a disk flush per write.
// All the system calls of one write run with the interpreter lock released
// once, not once per call.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "brindlecap/py/toolkit.hpp"

namespace bp = brindlecap::py;
namespace nb = nanobind;

namespace {

#ifndef RENAME_EXCHANGE
#define RENAME_EXCHANGE (1 << 1)
#endif

std::string fs_path(nb::handle path) {
    PyObject* fs = nullptr;
    if (!PyUnicode_FSConverter(path.ptr(), &fs)) throw nb::python_error();
    nb::object held = nb::steal(fs);
    std::string out(PyBytes_AS_STRING(fs), (std::size_t)PyBytes_GET_SIZE(fs));
    if (out.empty() || out.find('\0') != std::string::npos)
        bp::raise(bp::ValueError(), "replace_unflushed: invalid path");
    return out;
}

[[noreturn]] void raise_errno(int err, const std::string& file) {
    nb::object name =
        nb::steal(PyUnicode_DecodeFSDefaultAndSize(file.data(), (Py_ssize_t)file.size()));
    if (!name.is_valid()) throw nb::python_error();
    errno = err;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name.ptr());
    throw nb::python_error();
}

// Writes `data` to the new file `temporary` (made exclusively, never followed
// as a link) and puts it under `target`. False when `temporary` exists
// already (the caller picks another name); raises OSError for any other
// failure, after removing the temporary file it made.
bool replace_unflushed(nb::handle temporary, nb::handle target, nb::bytes data, int mode) {
    const std::string tmp = fs_path(temporary), dst = fs_path(target);
    // Held by `data` for the whole call: bytes cannot change or go away.
    const char* bytes = data.c_str();
    const std::size_t size = data.size();
    int err = 0;
    std::string failed = dst;
    bool taken = false;
    {
        nb::gil_scoped_release release;
        const int fd =
            ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, (mode_t)mode);
        if (fd < 0) {
            err = errno;
            taken = err == EEXIST;
            failed = tmp;
        } else {
            // The umask may have narrowed the mode the file was made with.
            if (::fchmod(fd, (mode_t)mode) != 0) err = errno;
            for (std::size_t done = 0; err == 0 && done < size;) {
                const ssize_t n = ::write(fd, bytes + done, size - done);
                if (n < 0) {
                    if (errno != EINTR) err = errno;
                } else if (n == 0) {
                    err = EIO;  // no progress: never loop on it
                } else {
                    done += (std::size_t)n;
                }
            }
            if (::close(fd) != 0 && err == 0) err = errno;
            if (err != 0) failed = tmp;
            bool placed = false;
            if (err == 0) {
                if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, dst.c_str(), RENAME_EXCHANGE) ==
                    0) {
                    // The old file now has the temporary name. Something that
                    // is no file of ours (a folder put there since the
                    // caller's check) is put back, and the write refused.
                    if (::unlink(tmp.c_str()) == 0) {
                        placed = true;
                    } else {
                        err = errno;
                        ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, dst.c_str(), RENAME_EXCHANGE);
                    }
                } else if (errno == ENOENT || errno == EINVAL || errno == ENOSYS ||
                           errno == EOPNOTSUPP) {
                    // No old file to trade with, or a file system that cannot
                    // trade names: a plain rename, still all or nothing.
                    if (::rename(tmp.c_str(), dst.c_str()) == 0)
                        placed = true;
                    else
                        err = errno;
                } else {
                    err = errno;
                }
            }
            if (!placed) ::unlink(tmp.c_str());
        }
    }
    if (taken) return false;
    if (err != 0) raise_errno(err, failed);
    return true;
}

}  // namespace

BRINDLECAP_MODULE(_private_files, m) {
    m.doc() = "Private files replaced without a disk flush, old or new content at every point.";
    m.def("replace_unflushed", &replace_unflushed, nb::arg("temporary"), nb::arg("target"),
          nb::arg("data"), nb::arg("mode"));
}
