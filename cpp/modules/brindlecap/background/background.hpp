#pragma once
// brindlecap.background: shared declarations of the module's files. Every
// function here runs with the interpreter lock held; names that callers may
// replace on the module (the bound helpers, the readers) are looked up on the
// module object at call time.

#include <nanobind/nanobind.h>

#include "brindlecap/py/toolkit.hpp"

namespace brindlecap::background {

namespace nb = nanobind;

// The module object, set first thing at import.
nb::handle module();
// A module-level name, read at call time.
nb::object G(const char* name);
// The current time in seconds since the epoch.
double now();
// "Type: text" for an exception value.
nb::str error_text(nb::handle exc);
// record.get(key, def) of a mapping.
inline nb::object get(nb::handle record, const char* key, nb::handle def = nb::none()) {
    return record.attr("get")(key, def);
}
// The truth value of an object, as `if o:` tests it.
bool truthy(nb::handle o);
// A new dict copied from a mapping.
nb::dict dict_of(nb::handle mapping);
// A new list of the items of an iterable.
nb::list list_of(nb::handle iterable);
// The last n entries of a sequence, as a new list.
nb::list tail_of(nb::handle seq, size_t n);
inline nb::list last_five(nb::handle items) { return tail_of(items, 5); }
// The text of the exception being handled in a catch of nb::python_error.
bool is_os_error(nb::python_error& e);

// state files
nb::object state_dir(nb::handle data_dir);
nb::dict paths_of(nb::handle data_dir);
nb::object read_json(nb::handle path);
// A state file that must hold a JSON object (status.json, heartbeat.json,
// the evaluation-attempt marker): any other JSON value is read as unreadable,
// an empty dict, with a warning naming the file.
nb::object read_json_object(nb::handle path);
void write_json(nb::handle path, nb::handle payload);
void write_status(nb::handle paths, nb::handle payload);
void write_pid(nb::handle paths, nb::handle pid);
nb::object write_heartbeat(nb::handle paths, nb::handle pid, nb::handle algorithm);
void append_event(nb::handle paths, nb::handle event, nb::dict fields);
void touch_state_files(nb::handle paths);
void clear_evaluation_attempt_marker(nb::handle paths);
nb::object local_root(nb::handle paths);

// snapshot
nb::object base_status(nb::handle paths, nb::handle pid, bool running, nb::handle process_state,
                       nb::handle algorithm, nb::handle recent_errors, nb::handle existing);

void def_state_files(nb::module_& m);
void def_progress(nb::module_& m);
void def_snapshot(nb::module_& m);
void def_process(nb::module_& m);
void def_worker(nb::module_& m);

}  // namespace brindlecap::background
