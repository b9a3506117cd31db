// Download progress of the era's data, worked out from what lies in the
// state directory alone: the sync's progress file, the synced manifest and
// partial downloads.

#include <nanobind/stl/string.h>

#include <string>

#include "background.hpp"
#include "brindlecap/py/checked.hpp"

namespace brindlecap::background {

namespace bp = brindlecap::py;
using namespace nb::literals;

namespace {

bool is_mapping(nb::handle o) { return nb::isinstance(o, bp::cached("collections.abc.Mapping")); }

nb::object file_size(nb::handle path) { return bp::call_cached("os.stat", path).attr("st_size"); }

// A file of this machine's is labelled with its platform key, or, as the
// era's binaries are, with the build tag the sync fetches for it: counting
// only the first, the figure would leave out a file the sync downloads, whose
// partial bytes the scan of partial files counts until it is moved into place.
bool is_current_platform_file(nb::handle info) {
    if (!is_mapping(info)) return true;
    nb::object raw = info.attr("get")("platform");
    nb::object text = truthy(raw) ? nb::object(bp::str_of(raw)) : nb::object(nb::str(""));
    if (nb::len(text) == 0) return true;
    return text.equal(G("_detect_platform")()) ||
           text.equal(bp::resolve("brindlecap.sync.CURRENT_PLATFORM"));
}

long long progress_int(nb::handle value) {
    if (!truthy(value)) return 0;
    try {
        // A count past 64 bits is unreadable too, as text that is no number.
        return bp::int64_of(bp::call_cached("builtins.int", value), "progress count");
    } catch (nb::python_error& e) {
        if (e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError)) return 0;
        throw;
    }
}

nb::dict progress_record(nb::handle phase, nb::handle completed, nb::handle total, bool known,
                         nb::handle unknown, nb::handle percent) {
    nb::dict out;
    out["phase"] = phase;
    out["completed_bytes"] = completed;
    out["total_bytes"] = total;
    out["total_bytes_known"] = known;
    out["unknown_size_files"] = unknown;
    out["percent"] = percent;
    return out;
}

// The walk over a file map. With `partial_fallback`, a final file that is
// not there yet is measured by its partial download.
nb::dict walk_file_map(nb::handle root, nb::handle files, bool partial_fallback) {
    nb::object total = nb::int_(0), completed = nb::int_(0);
    nb::list unknown;
    nb::object root_path = bp::call_cached("pathlib.Path", root);
    nb::object items = files.attr("items")();
    for (nb::handle item : items) {
        nb::object rel_name = item[0], info = item[1];
        if (!is_mapping(info) || !is_current_platform_file(info)) continue;
        nb::object sized = G("_manifest_size")(info);
        nb::object size_known = sized[0], expected = sized[1];
        if (truthy(size_known)) {
            total = total + expected;
        } else {
            unknown.append(bp::str_of(rel_name));
        }
        nb::object rel_path = G("_safe_relative_path")(bp::str_of(rel_name));
        if (rel_path.is_none()) continue;
        nb::object actual = nb::int_(0);
        try {
            actual = file_size(root_path / rel_path);
        } catch (nb::python_error& e) {
            if (!is_os_error(e)) throw;
            if (partial_fallback) {
                try {
                    actual =
                        file_size(root_path / nb::object(bp::str_of(rel_name) + nb::str(".tmp")));
                } catch (nb::python_error& e2) {
                    if (!is_os_error(e2)) throw;
                    // Neither there: the finished download may have been moved
                    // into place between the two looks, which must not count
                    // its bytes as undone.
                    try {
                        actual = file_size(root_path / rel_path);
                    } catch (nb::python_error& e3) {
                        if (!is_os_error(e3)) throw;
                    }
                }
            }
        }
        if (expected > nb::int_(0)) {
            completed = completed + bp::call_cached("builtins.min", actual, expected);
        }
    }
    bool known = nb::len(unknown) == 0;
    nb::object percent = G("_progress_percent")(completed, total, known);
    nb::object phase = G("_progress_phase")(percent, known);
    return progress_record(phase, completed, total, known, unknown, percent);
}

nb::object manifest_download_progress(nb::handle root) {
    nb::object manifest =
        G("_read_json")(bp::call_cached("pathlib.Path", root) / nb::str("manifest.json"));
    if (!is_mapping(manifest)) return nb::none();
    nb::object files = manifest.attr("get")("files");
    if (!is_mapping(files) || nb::len(files) == 0) return nb::none();
    return walk_file_map(root, files, false);
}

nb::object progress_from_file_map(nb::handle root, nb::handle files) {
    if (!truthy(files)) return nb::none();
    return walk_file_map(root, files, true);
}

nb::object sync_progress_download_progress(nb::handle root) {
    nb::object progress =
        G("_read_json")(bp::call_cached("pathlib.Path", root) / nb::str("sync-progress.json"));
    bool mapping = is_mapping(progress);
    nb::object files = mapping ? progress.attr("get")("files") : nb::none();
    bool explicit_backoff = mapping && nb::str("backoff").equal(progress.attr("get")("phase")) &&
                            is_mapping(progress.attr("get")("backoff"));
    nb::object payload;
    if (!is_mapping(files) || nb::len(files) == 0) {
        if (!explicit_backoff) return nb::none();
        payload = progress_record(nb::str("backoff"), nb::int_(0), nb::int_(0), false, nb::list(),
                                  nb::none());
    } else {
        payload = G("_progress_from_file_map")(root, files);
    }
    if (explicit_backoff) {
        nb::dict backoff = dict_of(progress["backoff"]);
        if (!backoff.contains("wait_seconds")) {
            long long attempt = progress_int(backoff.attr("get")("attempt"));
            if (attempt < 1) attempt = 1;
            nb::object policy = G("sync_backoff").attr("SyncBackoffPolicy")();
            backoff["wait_seconds"] =
                policy.attr("delay_seconds")(attempt - 1, "random_fraction"_a = 0.5);
        }
        payload["phase"] = "backoff";
        payload["backoff"] = backoff;
    }
    for (const char* key : {"era_number", "version", "updated_at"}) {
        if (mapping && truthy(progress.attr("__contains__")(key))) payload[key] = progress[key];
    }
    return payload;
}

nb::object tmp_download_progress(nb::handle root, bool running) {
    long long tmp_files = 0;
    nb::object tmp_bytes = nb::int_(0);
    try {
        nb::object base = bp::call_cached("pathlib.Path", root);
        nb::object walk = base.attr("rglob")("*.tmp");
        for (nb::handle path : walk) {
            try {
                if (!truthy(path.attr("is_file")())) continue;
                // The temporary files of the agent's own state writes (status,
                // heartbeat) come and go; they are no download.
                nb::object rel = path.attr("relative_to")(base).attr("as_posix")();
                if (!bp::call_cached("brindlecap._local_state_permissions.agent_owned_name", rel)
                         .is_none())
                    continue;
                ++tmp_files;
                tmp_bytes = tmp_bytes + path.attr("stat")().attr("st_size");
            } catch (nb::python_error& e) {
                if (!is_os_error(e)) throw;
            }
        }
    } catch (nb::python_error& e) {
        if (!is_os_error(e)) throw;
        return nb::none();
    }
    if (tmp_files == 0) return nb::none();
    nb::dict out = progress_record(nb::str(running ? "syncing" : "interrupted"), tmp_bytes,
                                   nb::int_(0), false, nb::list(), nb::none());
    out["tmp_files"] = tmp_files;
    if (!running) out["resume_on_next_start"] = true;
    return out;
}

}  // namespace

void def_progress(nb::module_& m) {
    m.def(
        "_is_current_platform_manifest_file",
        [](nb::handle info) { return is_current_platform_file(info); }, "info"_a.none());
    m.def("_progress_int", [](nb::handle v) { return progress_int(v); }, "value"_a.none());
    m.def("_manifest_download_progress", &manifest_download_progress, "root"_a);
    m.def("_progress_from_file_map", &progress_from_file_map, "root"_a, "files"_a.none());
    m.def("_sync_progress_download_progress", &sync_progress_download_progress, "root"_a);
    m.def("_tmp_download_progress", &tmp_download_progress, "root"_a, nb::kw_only(),
          "running"_a = false);
}

}  // namespace brindlecap::background
