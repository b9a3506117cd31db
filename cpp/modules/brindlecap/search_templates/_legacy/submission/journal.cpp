// The receipt journal: one small file for every accepted submission whose
// database record may not be committed yet, so that a crash between the
// platform's acceptance and the record loses nothing.

#include <sys/file.h>

#include <cerrno>

#include "../handle/counted_lines.hpp"
#include "../handle/fault_waits.hpp"
#include "../handle/machine_faults.hpp"
#include "../handle/memory_rule.hpp"
#include "submission.hpp"

namespace brindlecap::search::submission {

namespace {

constexpr const char* kJournalDir = "submission_receipts_pending";

void record(nb::handle self, const char* operation, nb::handle exc, bool backoff) {
    queue::record_failure(self, operation, exc, backoff);
}

bool usable(nb::handle value) { return !value.is_none() && truthy(value); }

nb::object journal_path(nb::handle self) {
    nb::handle os_path = bp::cached("os.path");
    nb::object data_dir = nb::getattr(self, "_data_dir", nb::none());
    if (!usable(data_dir)) {
        nb::object tracker = self.attr("_tracker");
        data_dir = nb::getattr(tracker, "_data_dir", nb::none());
        if (!usable(data_dir)) {
            nb::object db_path = nb::getattr(tracker, "_db_path", nb::none());
            if (!usable(db_path)) return nb::none();
            nb::object text = bp::str_of(db_path);
            nb::object cut = text.attr("rpartition")(bp::cached("os.sep"));
            data_dir = cut[0];
            if (!truthy(data_dir)) return nb::none();
        }
    }
    return os_path.attr("join")(data_dir, kJournalDir);
}

// (kind, source id) by the precedence retry row, queue row, idempotency key.
bool source_of(nb::handle payload, nb::object& kind, nb::object& source_id) {
    nb::object retry_id = dict_get(payload, "retry_id");
    if (!retry_id.is_none()) {
        kind = nb::str("retry");
        source_id = retry_id;
        return true;
    }
    nb::object queue_id = dict_get(payload, "_queue_id");
    if (!queue_id.is_none()) {
        kind = nb::str("queue");
        source_id = queue_id;
        return true;
    }
    nb::object key = dict_get(payload, "idempotency_key");
    if (truthy(key)) {
        kind = nb::str("fresh");
        source_id = key;
        return true;
    }
    return false;
}

nb::object journal_entry(nb::handle self, nb::handle payload, nb::handle receipt) {
    if (!truthy(self.attr("_tracker_uses_persistent_store"))) return nb::none();
    nb::object kind, source_id;
    if (!source_of(payload, kind, source_id)) return nb::none();
    nb::dict entry;
    entry["source_kind"] = kind;
    entry["source_id"] = source_id;
    entry["submission_id"] = receipt.attr("submission_id");
    entry["payload"] = bp::builtin("dict")(payload);
    entry["created_at"] = bp::call_time("time");
    return entry;
}

nb::object journal_key(nb::handle, nb::handle entry) {
    if (entry.is_none()) return nb::none();
    return nb::make_tuple(entry.attr("get")("source_kind"),
                          bp::str_of(entry.attr("get")("source_id")),
                          bp::str_of(entry.attr("get")("submission_id")));
}

nb::object journal_key_for_payload(nb::handle, nb::handle payload, nb::handle submission_id) {
    nb::object kind, source_id;
    if (!source_of(payload, kind, source_id)) return nb::none();
    return nb::make_tuple(kind, bp::str_of(source_id), bp::str_of(submission_id));
}

// Letters, numbers, "-", "_" and "." stay; anything else (a separator, a
// blank) becomes "_", so a key part can never leave the journal directory.
nb::str safe_part(nb::handle part) {
    nb::str text = bp::str_of(part);
    Py_ssize_t n = PyUnicode_GetLength(text.ptr());
    if (n == 0) return nb::str("_");
    std::u32string out;
    out.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_ReadChar(text.ptr(), i);
        bool keep = Py_UNICODE_ISALNUM(c) || c == '-' || c == '_' || c == '.';
        out.push_back(keep ? c : U'_');
    }
    PyObject* s = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(),
                                            static_cast<Py_ssize_t>(out.size()));
    if (!s) throw nb::python_error();
    return nb::steal<nb::str>(s);
}

// A file name may have 255 bytes, and the temporary file's name is the
// final one with "." + the writer's UUID (36 characters) + ".tmp" after it:
// the name before ".json" keeps to what is left.
constexpr Py_ssize_t kNameBytes = 255 - 5 - 1 - 36 - 4;
constexpr Py_ssize_t kDigestChars = 64;

Py_ssize_t utf8_bytes(Py_UCS4 c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

// The name of a key too long for a file name (a platform's id of hundreds of
// characters): its start as the rule makes it, then "-" and the SHA-256 of
// the key's texts in place of the rest, so that two such keys still name
// two files. A name within the length stays as the rule makes it.
nb::object bounded_name(nb::handle key, nb::handle name) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(name.ptr());
    Py_ssize_t bytes = 0, keep = 0;
    const Py_ssize_t room = kNameBytes - 1 - kDigestChars;
    for (Py_ssize_t i = 0; i < n; ++i) {
        bytes += utf8_bytes(PyUnicode_READ_CHAR(name.ptr(), i));
        if (bytes <= room) keep = i + 1;
    }
    if (bytes <= kNameBytes) return nb::borrow(name);
    nb::list texts;
    for (nb::handle part : key) texts.append(bp::str_of(part));
    // The texts in JSON: a lone surrogate is escaped, and no two lists of
    // texts give the same JSON.
    nb::object data = bp::call_cached("json.dumps", texts).attr("encode")("ascii");
    nb::object digest = bp::call_cached("hashlib.sha256", data).attr("hexdigest")();
    nb::object head = nb::steal(PyUnicode_Substring(name.ptr(), 0, keep));
    if (!head.is_valid()) throw nb::python_error();
    return head + nb::str("-") + digest;
}

nb::object journal_file_path(nb::handle self, nb::handle key) {
    nb::object dir = self.attr("_receipt_journal_path")();
    if (dir.is_none() || key.is_none()) return nb::none();
    nb::list parts;
    for (nb::handle part : key) parts.append(safe_part(part));
    nb::object name = bounded_name(key, nb::str("__").attr("join")(parts)) + nb::str(".json");
    return bp::cached("os.path").attr("join")(dir, name);
}

void fsync_dir(nb::handle dir) {
    nb::handle os = bp::cached("os");
    nb::object fd = os.attr("open")(dir, os.attr("O_RDONLY"));
    try {
        os.attr("fsync")(fd);
    } catch (...) {
        os.attr("close")(fd);
        throw;
    }
    os.attr("close")(fd);
}

// The entry's temporary file `tmp`, opened for writing and locked
// (flock, exclusive) for as long as its descriptor stays open: the store's
// opening removes "<entry>.json.<owner>.tmp" files whose lock it can take,
// left by a writer killed before its rename
// (brindlecap._local_state_permissions.remove_abandoned_temporaries). One
// removed between its creation and its lock is made again.
nb::object open_locked_temporary(nb::handle tmp) {
    nb::handle os = bp::cached("os");
    nb::object flags =
        os.attr("O_WRONLY") | os.attr("O_CREAT") | os.attr("O_TRUNC") | os.attr("O_CLOEXEC");
    for (int attempt = 0;; ++attempt) {
        nb::object fd = os.attr("open")(tmp, flags, 0600);
        try {
            const int raw = nb::cast<int>(fd);
            int rc;
            {
                nb::gil_scoped_release released;
                while ((rc = ::flock(raw, LOCK_EX)) != 0 && errno == EINTR) {
                }
            }
            // Where the file system has no locks, nobody takes it for
            // abandoned either: it is written unlocked.
            (void)rc;
            nb::object held = os.attr("fstat")(fd);
            nb::object named;
            try {
                named = os.attr("stat")(tmp);
            } catch (nb::python_error& e) {
                if (!e.matches(PyExc_FileNotFoundError) || attempt >= 100) throw;
            }
            if (named.is_valid() && held.attr("st_dev").equal(named.attr("st_dev")) &&
                held.attr("st_ino").equal(named.attr("st_ino")))
                return fd;
            if (attempt >= 100)
                bp::raise(bp::RuntimeError(), "receipt journal: temporary file taken away");
        } catch (...) {
            os.attr("close")(fd);
            throw;
        }
        os.attr("close")(fd);
    }
}

void write_entry(nb::handle self, nb::handle dir, nb::handle path, nb::handle entry) {
    nb::handle os = bp::cached("os");
    // Entries carry submission ids and payloads of this agent: the directory
    // and its files are the owner's alone.
    // Only the journal's own folder is made, in the data directory: one
    // moved away under the search is not made again where it was (the write
    // fails, and the search ends on its store gone).
    try {
        os.attr("mkdir")(dir, 0700);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_FileExistsError)) throw;
    }
    os.attr("chmod")(dir, 0700);
    nb::object tmp =
        nb::str(path) + nb::str(".") + bp::str_of(self.attr("_submission_owner")) + nb::str(".tmp");
    nb::object text = bp::call_cached("json.dumps", entry, nb::arg("sort_keys") = true,
                                      nb::arg("default") = bp::builtin("str")) +
                      nb::str("\n");
    nb::object data = text.attr("encode")("utf-8");
    nb::object fd = open_locked_temporary(tmp);
    try {
        // A file left by an earlier attempt keeps its mode through O_TRUNC.
        os.attr("fchmod")(fd, 0600);
        nb::object view = bp::builtin("memoryview")(data);
        Py_ssize_t done = 0, total = PyBytes_GET_SIZE(data.ptr());
        while (done < total) {
            nb::object chunk = view[nb::slice(nb::int_(done), nb::none(), nb::none())];
            done += nb::cast<Py_ssize_t>(os.attr("write")(fd, chunk));
        }
        os.attr("fsync")(fd);
        // Renamed while still open and locked, so that no opening of the
        // store takes it for abandoned.
        os.attr("replace")(tmp, path);
    } catch (...) {
        // Nothing of a failed write stays behind.
        try {
            os.attr("unlink")(tmp);
        } catch (nb::python_error&) {
        }
        os.attr("close")(fd);
        throw;
    }
    os.attr("close")(fd);
    fsync_dir(dir);
}

nb::object append_journal(nb::handle self, nb::handle payload, nb::handle receipt, bool required) {
    nb::object entry = self.attr("_receipt_journal_entry")(payload, receipt);
    if (entry.is_none()) return nb::none();
    nb::object dir = self.attr("_receipt_journal_path")();
    nb::object key = self.attr("_receipt_journal_key")(entry);
    nb::object path = self.attr("_receipt_journal_file_path")(key);
    if (dir.is_none() || path.is_none()) {
        if (required) bp::raise(bp::RuntimeError(), "receipt journal path unavailable");
        return nb::none();
    }
    const double began = nb::cast<double>(bp::call_time("monotonic"));
    try {
        write_entry(self, dir, path, entry);
    } catch (nb::python_error& e) {
        if (required || !ordinary(e)) throw;
        nb::object exc = bp::caught_value(e);
        record(self, "receipt_journal_write", exc, false);
        return nb::none();
    }
    handle::machine_step_through(self, "submission", false, began);
    return key;
}

// Waits for the submission path's next try while it waits on a fault of
// the machine, in slices of the submission cycle: a stop is seen within one,
// and the try after it ends the wait.
void wait_for_next_try(nb::handle self) {
    nb::object stop = self.attr("_stop_event");
    for (double left = handle::machine_wait_left(self, handle::MachinePath::Submission);
         left > 0.0 && !truthy(stop.attr("is_set")());
         left = handle::machine_wait_left(self, handle::MachinePath::Submission))
        glob("_submission_backoff_sleep")(left);
}

// On a fault of the machine each try of the write waits for the path's
// next try, as the path's other steps do, its pause doubling up to the
// longest; after another failure, for the path's back-off.
nb::object append_until_durable(nb::handle self, nb::handle payload, nb::handle receipt) {
    for (;;) {
        wait_for_next_try(self);
        try {
            return self.attr("_append_receipt_journal")(payload, receipt,
                                                        nb::arg("required") = true);
        } catch (nb::python_error& e) {
            if (!ordinary(e)) throw;
            nb::object exc = bp::caught_value(e);
            record(self, "receipt_journal_write", exc, true);
            // A search that ended meanwhile (its store gone: the failure's
            // record ended it without a count) or that is stopping writes
            // no more: the receipt stays where the caller kept it, in
            // memory, for the next search of the process.
            if (!bp::getattr_or(self, "_fatal_error", nb::none()).is_none() ||
                truthy(self.attr("_stop_event").attr("is_set")()))
                return nb::none();
            if (handle::machine_wait_left(self, handle::MachinePath::Submission) <= 0.0)
                glob("_submission_backoff_sleep")(self.attr("_submission_backoff_seconds"));
        }
    }
}

nb::list read_journal(nb::handle self) {
    nb::list out;
    nb::object dir = self.attr("_receipt_journal_path")();
    nb::handle os = bp::cached("os");
    if (dir.is_none() || !truthy(bp::cached("os.path").attr("isdir")(dir))) return out;
    try {
        nb::object names = bp::builtin("sorted")(os.attr("listdir")(dir));
        for (nb::handle name : names) {
            if (!truthy(name.attr("endswith")(".json"))) continue;
            nb::object value;
            try {
                nb::object path = bp::cached("os.path").attr("join")(dir, name);
                nb::object fh = bp::builtin("open")(path, "r", nb::arg("encoding") = "utf-8");
                nb::object text;
                try {
                    text = fh.attr("read")();
                } catch (...) {
                    fh.attr("close")();
                    throw;
                }
                fh.attr("close")();
                value = bp::call_cached("json.loads", text);
            } catch (nb::python_error& e) {
                if (!ordinary(e)) throw;
                nb::object exc = bp::caught_value(e);
                record(self, "receipt_journal_decode", exc, false);
                continue;
            }
            if (PyDict_Check(value.ptr())) out.append(value);
        }
    } catch (nb::python_error& e) {
        if (!ordinary(e)) throw;
        nb::object exc = bp::caught_value(e);
        record(self, "receipt_journal_read", exc, true);
    }
    return out;
}

void rewrite_without(nb::handle self, nb::handle completed_key) {
    if (completed_key.is_none()) return;
    forget_kept_receipt(self, completed_key);
    nb::object path = self.attr("_receipt_journal_file_path")(completed_key);
    if (path.is_none()) return;
    nb::handle os = bp::cached("os");
    try {
        os.attr("remove")(path);
        nb::object dir = self.attr("_receipt_journal_path")();
        if (!dir.is_none() && truthy(dir) && truthy(bp::cached("os.path").attr("isdir")(dir))) {
            fsync_dir(dir);
            try {
                os.attr("rmdir")(dir);
            } catch (nb::python_error& e) {
                if (!e.matches(PyExc_OSError) || e.matches(PyExc_FileNotFoundError)) throw;
            }
        }
    } catch (nb::python_error& e) {
        if (e.matches(PyExc_FileNotFoundError)) return;
        if (!ordinary(e)) throw;
        nb::object exc = bp::caught_value(e);
        record(self, "receipt_journal_compact", exc, false);
    }
}

}  // namespace

// ------------------------------------------------ receipts kept in memory

// A receipt whose journal entry could not be written (the disk full, no
// descriptor left) and whose record had not gone through either is kept
// here, for the whole process, under its journal directory and key. Its
// search may end before the record goes through (a stop, a wait given up):
// the next search on the same data directory in this process replays it as
// it replays the journal's files, at once, instead of waiting out the claim
// on its row and sending it again. A process that ends first leaves the
// claim to lapse; the payload is then sent again under its idempotency key,
// and the platform answers with the submission it made.
namespace {

constexpr const char* kKeptReceipts = "_receipts_kept_in_memory";

nb::dict kept_receipts() {
    nb::object kept = glob(kKeptReceipts);
    if (!PyDict_Check(kept.ptr())) bp::raise(bp::RuntimeError(), "kept receipts are not a dict");
    return nb::borrow<nb::dict>(kept);
}

// (journal directory, key parts as text), or None without a journal
// directory: keys compare as the file names they stand for do.
nb::object kept_key(nb::handle self, nb::handle key) {
    nb::object dir = self.attr("_receipt_journal_path")();
    if (dir.is_none() || key.is_none()) return nb::none();
    nb::list parts;
    for (nb::handle part : key) parts.append(bp::str_of(part));
    return nb::make_tuple(bp::cached("os.path").attr("abspath")(dir), nb::tuple(parts));
}

}  // namespace

void keep_receipt_in_memory(nb::handle self, nb::handle entry) {
    if (entry.is_none()) return;
    nb::object key = kept_key(self, self.attr("_receipt_journal_key")(entry));
    if (!key.is_none()) kept_receipts()[key] = entry;
}

void forget_kept_receipt(nb::handle self, nb::handle key) {
    nb::dict kept = kept_receipts();
    if (nb::len(kept) == 0) return;
    nb::object at = kept_key(self, key);
    if (!at.is_none()) kept.attr("pop")(at, nb::none());
}

nb::list kept_receipt_entries(nb::handle self) {
    nb::list out;
    nb::dict kept = kept_receipts();
    if (nb::len(kept) == 0) return out;
    nb::object dir = self.attr("_receipt_journal_path")();
    if (dir.is_none()) return out;
    nb::object here = bp::cached("os.path").attr("abspath")(dir);
    // Copied first: a replay removes entries as it goes.
    for (nb::handle item : nb::list(kept.attr("items")())) {
        nb::object at = item[0];
        if (at[0].equal(here)) out.append(item[1]);
    }
    return out;
}

void init_journal(nb::module_& m) {
    m.attr(kKeptReceipts) = nb::dict();
    nb::handle scope = queue::handle_scope();
    auto add = [&](const char* name, nb::object fn) { queue::add_handle_method(name, fn); };
    add("_receipt_journal_path", bp::method_in(scope, "_receipt_journal_path", &journal_path));
    add("_receipt_journal_entry", bp::method_in(scope, "_receipt_journal_entry", &journal_entry,
                                                nb::arg("payload"), nb::arg("receipt")));
    add("_receipt_journal_key",
        bp::method_in(scope, "_receipt_journal_key", &journal_key, nb::arg("entry").none()));
    add("_receipt_journal_key_for_payload",
        bp::method_in(scope, "_receipt_journal_key_for_payload", &journal_key_for_payload,
                      nb::arg("payload"), nb::arg("submission_id").none()));
    add("_receipt_journal_file_path", bp::method_in(scope, "_receipt_journal_file_path",
                                                    &journal_file_path, nb::arg("key").none()));
    add("_append_receipt_journal",
        bp::method_in(scope, "_append_receipt_journal", &append_journal, nb::arg("payload"),
                      nb::arg("receipt"), nb::arg("required") = false));
    add("_append_receipt_journal_until_durable",
        bp::method_in(scope, "_append_receipt_journal_until_durable", &append_until_durable,
                      nb::arg("payload"), nb::arg("receipt")));
    add("_read_receipt_journal", bp::method_in(scope, "_read_receipt_journal", &read_journal));
    add("_rewrite_receipt_journal_without",
        bp::method_in(scope, "_rewrite_receipt_journal_without", &rewrite_without,
                      nb::arg("completed_key").none()));
}

}  // namespace brindlecap::search::submission
