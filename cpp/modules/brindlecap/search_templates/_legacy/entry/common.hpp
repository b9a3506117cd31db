#pragma once
// Helpers shared by the files of the search entry: the module object, its
// globals read at call time, and the module's logger.

#include <cstring>
#include <initializer_list>

#include "../api.hpp"

namespace brindlecap::search::entry {

// The search module itself, held for the life of the process so that every
// module-level name can be read at call time (a rebinding after load counts).
bp::Held& module_ref();
inline nb::object glob(const char* name) {
    if (std::strcmp(name, "logger") == 0) return search::module_logger();
    return bp::module_global(module_ref().get(), name);
}

// Reads a module-level name under `_search_active_lock`; with a value, assigns
// it instead (and returns the value). The lock guards single reads and
// assignments only, never a call out.
nb::object under_search_lock(const char* name, nb::handle value = nb::handle());

// logger.<level>(fmt, arg): the text is formatted by logging itself.
void log_with(const char* level, const char* fmt, nb::handle arg);
void log_text(const char* level, nb::handle text);

// A set (or frozenset) of texts.
nb::object text_set(std::initializer_list<const char*> items, bool frozen);

// SearchError(code, advice, message, SearchStatus(running=False[, code, advice]))
[[noreturn]] void raise_search_error(const char* code, const char* advice, nb::handle message,
                                     bool status_with_code, nb::handle cause = nb::handle());

// The configured data directory of onboarding, or `default_value`.
nb::object joinflow_data_dir(nb::handle default_value);

// Every named universe an era configuration offers (its own, the allowed
// lists, the signal pools' allowed lists and its universe entries), and the
// ids of its signal pools, each once, in the order met.
nb::list era_named_universes(nb::handle spec);
nb::list era_signal_pool_ids(nb::handle spec);

// The sub-parts, each adding its names to the module (setup first).
void init_setup(nb::module_& m);
void init_preconditions(nb::module_& m);
void init_sandbox(nb::module_& m);
void init_readers(nb::module_& m);
void init_vocabulary(nb::module_& m);
void init_management(nb::module_& m);
void init_search(nb::module_& m);

}  // namespace brindlecap::search::entry
