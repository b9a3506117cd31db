// The looks of the file system the tracking store's check of its path and
// of its log needs (brindlecap._tracking_db), made by the system calls
// themselves: the check runs at every commit, and a commit may be made on a
// thread inside the template sandbox (a template's own call of a context
// operation that writes), where the os module's functions refuse. None of
// them opens anything of the store: what is read of its log and index is
// read through the descriptors SQLite holds, since closing any other
// descriptor of those files would drop the locks SQLite keeps on them. None
// hands a template anything it could not learn from a failed commit.

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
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

// The most a look reads or writes at once: the headers of the log, of one
// of its frames and of the index are a few dozen bytes each.
constexpr long long kMostBytes = 1 << 16;
// The longest the index is ever made again: SQLite's index grows by 32 KiB
// for every 4,096 frames of the log, and the store checkpoints its log long
// before it holds a million frames.
constexpr long long kMostIndexBytes = 1LL << 30;

bool is_file(int fd, unsigned long long dev, unsigned long long ino, struct stat& st) {
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
           static_cast<unsigned long long>(st.st_dev) == dev &&
           static_cast<unsigned long long>(st.st_ino) == ino;
}

// A descriptor this process holds of the regular file (dev, ino): `hint`
// (the one found the last time) when it still is one, else the first that
// /proc/self/fd lists; -1 when none is found. Called without the GIL.
int descriptor_of(unsigned long long dev, unsigned long long ino, long long hint, struct stat& st) {
    if (hint >= 0 && hint <= INT32_MAX && is_file(static_cast<int>(hint), dev, ino, st))
        return static_cast<int>(hint);
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    int found = -1;
    while (struct dirent* e = ::readdir(dir)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        char* end = nullptr;
        errno = 0;
        long n = std::strtol(e->d_name, &end, 10);
        if (errno != 0 || end == nullptr || *end != '\0' || n < 0 || n > INT32_MAX) continue;
        if (static_cast<int>(n) == ::dirfd(dir)) continue;
        if (is_file(static_cast<int>(n), dev, ino, st)) {
            found = static_cast<int>(n);
            break;
        }
    }
    ::closedir(dir);
    return found;
}

// (descriptor, size of the file, up to `length` bytes of it from `offset`)
// through a descriptor this process holds of the file (dev, ino); None when
// it holds none, or the read failed.
nb::object store_open_read(unsigned long long dev, unsigned long long ino, long long hint,
                           long long offset, long long length) {
    if (offset < 0 || length < 0 || length > kMostBytes)
        throw nb::value_error("a read of the store's files is at most 64 KiB from offset 0 on");
    std::string buf(static_cast<std::size_t>(length), '\0');
    std::size_t got = 0;
    long long size = 0;
    int fd;
    bool failed = false;
    {
        nb::gil_scoped_release released;
        struct stat st;
        fd = descriptor_of(dev, ino, hint, st);
        if (fd >= 0) {
            size = static_cast<long long>(st.st_size);
            while (got < buf.size()) {
                ssize_t n = ::pread(fd, &buf[got], buf.size() - got,
                                    static_cast<off_t>(offset) + static_cast<off_t>(got));
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) failed = true;
                if (n <= 0) break;
                got += static_cast<std::size_t>(n);
            }
        }
    }
    if (fd < 0 || failed) return nb::none();
    return nb::make_tuple(nb::int_(fd), nb::int_(size), nb::bytes(buf.data(), got));
}

// Write `data` at `offset` of the file (dev, ino) through a descriptor this
// process holds of it; False when it holds none or the write failed.
bool store_open_write(unsigned long long dev, unsigned long long ino, long long hint,
                      long long offset, nb::bytes data) {
    if (offset < 0 || static_cast<long long>(data.size()) > kMostBytes)
        throw nb::value_error("a write of the store's files is at most 64 KiB from offset 0 on");
    std::string buf(data.c_str(), data.size());
    nb::gil_scoped_release released;
    struct stat st;
    int fd = descriptor_of(dev, ino, hint, st);
    if (fd < 0) return false;
    std::size_t put = 0;
    while (put < buf.size()) {
        ssize_t n = ::pwrite(fd, buf.data() + put, buf.size() - put,
                             static_cast<off_t>(offset) + static_cast<off_t>(put));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        put += static_cast<std::size_t>(n);
    }
    return true;
}

// Lengthen the file (dev, ino) to `size` bytes, zeros added, through a
// descriptor this process holds of it, when it is shorter; True when it is
// that long now.
bool store_open_extend(unsigned long long dev, unsigned long long ino, long long hint,
                       long long size) {
    if (size < 0 || size > kMostIndexBytes)
        throw nb::value_error("the store's index is made at most 1 GiB long");
    nb::gil_scoped_release released;
    struct stat st;
    int fd = descriptor_of(dev, ino, hint, st);
    if (fd < 0) return false;
    if (static_cast<long long>(st.st_size) >= size) return true;
    int rc;
    do {
        rc = ::ftruncate(fd, static_cast<off_t>(size));
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

// SQLite maps the index of the store's log into memory. Emptied in place
// under it, the next touch of the part cut off faults (SIGBUS) and the
// process dies before the store's check can look. The index files this
// process has open are guarded here: a fault gives each one that is now
// shorter than it was its length back (zeros, which SQLite takes for an
// index to rebuild from the log), the access is made again and goes
// through, and the store's next check finds the mend counted and ends the
// search on it. A fault with no guarded index shorter is handed on to the
// handler that was there before (or the default action: the process dies,
// as it would have).
struct IndexGuard {
    std::atomic<unsigned long long> dev{0}, ino{0};
    std::atomic<long long> size{0};
    std::atomic<int> fd{-1};
    std::atomic<unsigned long> mended{0};
    std::atomic<int> holders{0};
};
constexpr int kGuards = 16;
IndexGuard g_guards[kGuards];
struct sigaction g_previous_bus;
std::atomic<bool> g_bus_installed{false};

// Async-signal-safe: fstat and ftruncate only.
bool mend_guarded_indexes() {
    bool mended = false;
    for (IndexGuard& g : g_guards) {
        long long size = g.size.load();
        int fd = g.fd.load();
        if (size <= 0 || fd < 0) continue;
        struct stat st;
        if (!is_file(fd, g.dev.load(), g.ino.load(), st)) continue;
        if (static_cast<long long>(st.st_size) >= size) continue;
        if (::ftruncate(fd, static_cast<off_t>(size)) == 0) {
            g.mended.fetch_add(1);
            mended = true;
        }
    }
    return mended;
}

void on_bus_fault(int sig, siginfo_t* info, void* context) {
    int saved = errno;
    bool mended = mend_guarded_indexes();
    errno = saved;
    if (mended) return;
    const struct sigaction& prev = g_previous_bus;
    if ((prev.sa_flags & SA_SIGINFO) != 0 && prev.sa_sigaction != nullptr) {
        prev.sa_sigaction(sig, info, context);
        return;
    }
    if (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN && prev.sa_handler != nullptr) {
        prev.sa_handler(sig);
        return;
    }
    // The default action: the fault comes again as the access is made again,
    // and ends the process as it would have.
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(SIGBUS, &dfl, nullptr);
    errno = saved;
}

void install_bus_guard() {
    bool expected = false;
    if (!g_bus_installed.compare_exchange_strong(expected, true)) return;
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_sigaction = &on_bus_fault;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    if (::sigaction(SIGBUS, &action, &g_previous_bus) != 0) g_bus_installed.store(false);
}

// Guard the index (dev, ino) that descriptor `fd` holds, at least `size`
// bytes long, for one more store object of this process (`holder` 1), for
// one that guards it already (0), or let one go (-1: the guard stays while
// any other holds it, for every store object and connection of the process
// maps the same index); the times a fault has given its length back.
unsigned long store_guard_index(unsigned long long dev, unsigned long long ino, long long fd,
                                long long size, int holder) {
    if (size < 0 || size > kMostIndexBytes)
        throw nb::value_error("the store's index is guarded at most 1 GiB long");
    if (fd < -1 || fd > INT32_MAX) throw nb::value_error("not a descriptor");
    if (holder < -1 || holder > 1) throw nb::value_error("a holder comes, stays or goes");
    // Called with the GIL held: the guards change under one caller at a time.
    IndexGuard* slot = nullptr;
    for (IndexGuard& g : g_guards)
        if (g.holders.load() > 0 && g.dev.load() == dev && g.ino.load() == ino) slot = &g;
    if (slot == nullptr && holder < 0) return 0;
    if (slot == nullptr) {
        for (IndexGuard& g : g_guards) {
            if (g.holders.load() == 0) {
                slot = &g;
                break;
            }
        }
        if (slot == nullptr) return 0;  // more stores open than guarded: unguarded
        // Cleared first, so that a fault meanwhile never judges the new
        // file by the old one's figures.
        slot->size.store(0);
        slot->fd.store(-1);
        slot->mended.store(0);
        slot->dev.store(dev);
        slot->ino.store(ino);
        slot->holders.store(0);
    }
    unsigned long mended = slot->mended.load();
    if (holder < 0) {
        if (slot->holders.fetch_sub(1) <= 1) {
            slot->size.store(0);
            slot->fd.store(-1);
            slot->holders.store(0);
        }
        return mended;
    }
    if (holder > 0 || slot->holders.load() == 0) slot->holders.fetch_add(1);
    if (size == 0) return mended;
    install_bus_guard();
    if (fd >= 0) slot->fd.store(static_cast<int>(fd));
    // The longest any holder has seen it: SQLite never shortens the index
    // while a connection has it open.
    if (size > slot->size.load()) slot->size.store(size);
    return mended;
}

}  // namespace

void init_store_check(nb::module_& m) {
    m.def("_store_path_identity", &store_path_identity, nb::arg("path"));
    m.def("_store_open_file_now", &store_open_file_now, nb::arg("dev"), nb::arg("ino"));
    m.def("_store_open_read", &store_open_read, nb::arg("dev"), nb::arg("ino"), nb::arg("hint"),
          nb::arg("offset"), nb::arg("length"));
    m.def("_store_open_write", &store_open_write, nb::arg("dev"), nb::arg("ino"), nb::arg("hint"),
          nb::arg("offset"), nb::arg("data"));
    m.def("_store_open_extend", &store_open_extend, nb::arg("dev"), nb::arg("ino"), nb::arg("hint"),
          nb::arg("size"));
    m.def("_store_guard_index", &store_guard_index, nb::arg("dev"), nb::arg("ino"), nb::arg("fd"),
          nb::arg("size"), nb::arg("holder"));
    // Handed to the tracking store as the module loads, before any template
    // runs: it never looks them up on this module, where a template step
    // could put something of its own in their place.
    bp::call_cached("brindlecap._tracking_db._take_native_looks", m.attr("_store_path_identity"),
                    m.attr("_store_open_file_now"), m.attr("_store_open_read"),
                    m.attr("_store_open_write"), m.attr("_store_open_extend"),
                    m.attr("_store_guard_index"));
}

}  // namespace brindlecap::search::queue
