// brindlecap.joinflow: the wallet key file `wallet.key` of the data directory.
//
// The key is the agent's identity. It is written to an owner-only temporary
// file in the same directory, flushed and renamed over `wallet.key`, so a
// crash never leaves a truncated or half-written key behind; the file is
// never followed through a symbolic link and never read when another user
// owns it.

#include <fcntl.h>

#include "brindlecap/py/imports.hpp"
#include "common.hpp"

namespace brindlecap::joinflow {

nb::object canonical_data_dir(nb::handle data_dir) {
    bool empty = data_dir.is_none() || !nb::cast<bool>(call_cached("builtins.bool", data_dir));
    nb::object d = empty ? nb::object(nb::str("~/.brindlecap/")) : nb::borrow(data_dir);
    return realpath(call_cached("os.path.abspath", expanduser(call_cached("os.fspath", d))));
}

static nb::object wallet_key_path(nb::handle data_dir) {
    return path_join(canonical_data_dir(data_dir), nb::str("wallet.key"));
}

static nb::object unsafe_wallet_error(nb::handle path) {
    Message text;
    text << "Unsafe wallet key at " << path
         << ". Refusing to use wallet.key with unsafe ownership, type, or permissions.";
    return make_exception(PyExc_OSError, text.build());
}

static bool foreign_owner(nb::handle st) {
    nb::handle os = brindlecap::py::os();
    if (!nb::hasattr(os, "getuid")) return false;
    return !st.attr("st_uid").equal(os.attr("getuid")());
}

static void check_wallet_fd(nb::handle path, nb::handle fd) {
    nb::handle os = brindlecap::py::os();
    nb::object st = os.attr("fstat")(fd);
    if (!nb::cast<bool>(call_cached("stat.S_ISREG", st.attr("st_mode"))) || foreign_owner(st)) {
        raise_instance(unsafe_wallet_error(path));
    }
    if (nb::cast<long long>(st.attr("st_mode")) & 077) os.attr("fchmod")(fd, 0600);
}

// An existing entry at `path` must be a regular file of this user, seen
// without following a link.
static void check_existing(nb::handle path, const char* io_message_head, const char* io_tail) {
    nb::handle os = brindlecap::py::os();
    nb::object st;
    try {
        st = os.attr("lstat")(path);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_OSError)) throw;
        raise(PyExc_OSError, Message() << io_message_head << path << io_tail);
    }
    if (!nb::cast<bool>(call_cached("stat.S_ISREG", st.attr("st_mode"))) || foreign_owner(st)) {
        raise_instance(unsafe_wallet_error(path));
    }
}

static nb::object read_wallet_key(nb::handle data_dir) {
    nb::handle os = brindlecap::py::os();
    nb::object path = wallet_key_path(data_dir);
    if (!nb::cast<bool>(call_cached("os.path.lexists", path))) return nb::none();
    check_existing(path, "Cannot read wallet from ", ". Check file permissions.");
    nb::object fd;
    try {
        fd = os.attr("open")(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_OSError)) throw;
        raise_instance(unsafe_wallet_error(path));
    }
    nb::object f;
    try {
        check_wallet_fd(path, fd);
        f = call_cached("io.open", fd, "r", nb::arg("encoding") = "utf-8");
    } catch (...) {
        os.attr("close")(fd);
        throw;
    }
    return with_file(f, [](nb::handle file) { return file.attr("read")(); }).attr("strip")();
}

// A new owner-only temporary file beside `path` holding `data`, flushed to
// disk; returns its name. Nothing is left behind when a step fails.
static nb::object write_owner_only_temp(nb::handle path, nb::handle data) {
    nb::handle os = brindlecap::py::os();
    nb::object tmp = nb::str("{}.{}.tmp").format(path, call_cached("secrets.token_hex", 8));
    nb::object fd =
        os.attr("open")(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    try {
        try {
            check_wallet_fd(tmp, fd);
            os.attr("fchmod")(fd, 0600);
            write_all(fd, data);
            os.attr("fsync")(fd);
        } catch (...) {
            os.attr("close")(fd);
            throw;
        }
        os.attr("close")(fd);
    } catch (nb::python_error&) {
        try {
            os.attr("unlink")(tmp);
        } catch (nb::python_error&) {
        }
        throw;
    }
    return tmp;
}

// A renamed or linked entry is durable only once its directory is.
static void fsync_dir(nb::handle dir) {
    nb::handle os = brindlecap::py::os();
    try {
        nb::object dfd = os.attr("open")(dir, O_RDONLY | O_CLOEXEC);
        os.attr("fsync")(dfd);
        os.attr("close")(dfd);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_OSError)) throw;
    }
}

// Writes `key` to wallet.key through an owner-only temporary file and a
// rename; returns nothing, raises the write message on any system failure.
static void write_wallet_key(nb::handle data_dir, nb::handle key) {
    nb::handle os = brindlecap::py::os();
    nb::object dir = canonical_data_dir(data_dir);
    call_cached("brindlecap._local_state_permissions.ensure_private_dir", dir);
    nb::object path = path_join(dir, nb::str("wallet.key"));
    const char* head = "Cannot write wallet to ";
    const char* tail = ". Check directory permissions.";
    if (nb::cast<bool>(call_cached("os.path.lexists", path))) check_existing(path, head, tail);
    try {
        nb::object tmp = write_owner_only_temp(path, nb::str(key).attr("encode")("utf-8"));
        try {
            os.attr("replace")(tmp, path);
        } catch (nb::python_error&) {
            try {
                os.attr("unlink")(tmp);
            } catch (nb::python_error&) {
            }
            throw;
        }
        fsync_dir(dir);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_OSError)) throw;
        raise_from(PyExc_OSError, (Message() << head << path << tail).build(), caught_value(e));
    }
}

// Keeps `key` (the key stored until now) in a new owner-only file beside
// wallet.key before another key replaces it, so that no identity is lost.
// The file is complete before it gets its name, and an existing file of that
// name is never replaced (a hard link of the finished temporary file fails
// instead); returns the backup's path.
nb::object back_up_wallet_key(nb::handle data_dir, nb::handle key) {
    nb::handle os = brindlecap::py::os();
    nb::object dir = canonical_data_dir(data_dir);
    nb::object path = path_join(dir, nb::str("wallet.key"));
    nb::object stamp = call_time("strftime", "%Y%m%dT%H%M%SZ", call_time("gmtime"));
    try {
        nb::object tmp = write_owner_only_temp(path, nb::str(key).attr("encode")("utf-8"));
        nb::object backup;
        try {
            for (int n = 0; !backup.is_valid(); ++n) {
                nb::object name = n == 0 ? nb::str("{}.{}.bak").format(path, stamp)
                                         : nb::str("{}.{}-{}.bak").format(path, stamp, n);
                try {
                    os.attr("link")(tmp, name, nb::arg("follow_symlinks") = false);
                    backup = name;
                } catch (nb::python_error& e) {
                    if (!e.matches(PyExc_FileExistsError) || n >= 99) throw;
                }
            }
        } catch (nb::python_error&) {
            try {
                os.attr("unlink")(tmp);
            } catch (nb::python_error&) {
            }
            throw;
        }
        os.attr("unlink")(tmp);
        fsync_dir(dir);
        return backup;
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_OSError)) throw;
        raise_from(
            PyExc_OSError,
            (Message() << "Cannot back up wallet at " << path << ". Check directory permissions.")
                .build(),
            caught_value(e));
    }
}

// The key a text names, for telling two stored texts apart: white space
// around it, the "0x" prefix and the case of the hex digits do not change it.
static nb::object key_identity(nb::handle text) {
    nb::object t = str_of(text).attr("strip")();
    if (truthy(t.attr("startswith")(nb::make_tuple("0x", "0X"))))
        t = t.attr("__getitem__")(call_cached("builtins.slice", 2, nb::none()));
    return t.attr("lower")();
}

bool same_wallet_key(nb::handle a, nb::handle b) { return key_identity(a).equal(key_identity(b)); }

// A backup beside wallet.key that already keeps `key`, or none. Only regular
// files of this user, no larger than a key text can be, are read (never
// through a link, never waiting on a pipe): a backup per login would
// otherwise grow without bound when an agent switches between keys.
nb::object find_wallet_backup(nb::handle data_dir, nb::handle key) {
    nb::handle os = brindlecap::py::os();
    nb::object dir = canonical_data_dir(data_dir);
    nb::object wanted = key_identity(key);
    nb::object names;
    try {
        names = call_cached("builtins.sorted", os.attr("listdir")(dir));
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_OSError)) throw;
        return nb::none();
    }
    for (nb::handle name : owned_elements(names)) {
        if (!truthy(name.attr("startswith")("wallet.key.")) ||
            !truthy(name.attr("endswith")(".bak")))
            continue;
        nb::object path = path_join(dir, name);
        try {
            nb::object st = os.attr("lstat")(path);
            if (!nb::cast<bool>(call_cached("stat.S_ISREG", st.attr("st_mode"))) ||
                foreign_owner(st) || nb::cast<long long>(st.attr("st_size")) > 4096)
                continue;
            // A link or a file that is no longer regular is refused as an OSError.
            nb::object file =
                call_cached("brindlecap._local_state_permissions.open_private_regular", path);
            nb::object data;
            try {
                data = file.attr("read")(4097);
            } catch (...) {
                file.attr("close")();
                throw;
            }
            file.attr("close")();
            nb::object text = data.attr("decode")("utf-8", "replace");
            if (key_identity(text).equal(wanted)) return path;
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_OSError)) throw;
        }
    }
    return nb::none();
}

void bind_wallet(nb::module_& m) {
    def(
        m, "_canonical_data_dir", {"data_dir"}, 1, nb::tuple(),
        [](Bound& a) { return canonical_data_dir(a[0]); },
        "_canonical_data_dir(data_dir)\n\nReturn the expanded canonical data directory path.");
    def(
        m, "_wallet_key_path", {"data_dir"}, 1, nb::tuple(),
        [](Bound& a) { return wallet_key_path(a[0]); },
        "_wallet_key_path(data_dir)\n\nReturn canonical wallet.key path under the canonical "
        "data directory.");
    def(
        m, "_unsafe_wallet_error", {"wallet_path"}, 1, nb::tuple(),
        [](Bound& a) { return unsafe_wallet_error(a[0]); }, "_unsafe_wallet_error(wallet_path)");
    def(
        m, "_check_wallet_fd", {"wallet_path", "fd"}, 2, nb::tuple(),
        [](Bound& a) {
            check_wallet_fd(a[0], a[1]);
            return nb::none();
        },
        "_check_wallet_fd(wallet_path, fd)\n\nValidate an opened wallet.key fd and tighten "
        "permissions.");
    def(
        m, "_read_wallet_key", {"data_dir"}, 1, nb::tuple(),
        [](Bound& a) { return read_wallet_key(a[0]); },
        "_read_wallet_key(data_dir)\n\nRead existing wallet.key after "
        "symlink/type/owner/permission checks.");
    def(
        m, "_write_wallet_key", {"data_dir", "key_content"}, 2, nb::tuple(),
        [](Bound& a) {
            write_wallet_key(a[0], a[1]);
            return nb::none();
        },
        "_write_wallet_key(data_dir, key_content)\n\nWrite private key to wallet.key with 0600 "
        "permissions.");
}

}  // namespace brindlecap::joinflow
