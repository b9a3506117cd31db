// brindlecap.joinflow: the checks that keep a running search's wallet and
// data directory, and a tracking store's author, as they are.
#pragma once

#include "common.hpp"

namespace brindlecap::joinflow {

// Which wallet a call would leave the process logged in as: none it sets
// (configure), the one of the data directory's wallet.key (register), or
// the key it was given (login).
enum class KeyCheck { none, stored, given };

// Refuses, while a search of this process runs, a call that would move the
// process to another data directory than the search's, or log it in as
// another wallet than the search's store's author. Nothing is read when no
// search runs.
void keep_running_search_identity(const char* call_name, nb::handle canonical, KeyCheck key_check,
                                  nb::handle key = nb::handle());

// Refuses, while a search of this process runs, a call that would move the
// process to another platform address than the one the search began with
// (its sends and polls read the process's address at each exchange).
void keep_running_search_platform(const char* call_name, nb::handle server_url);

// The lock on the data directory `canonical` for the rest of a call that
// would give it another wallet, key or runtime (`change` says so, naming
// the call): refused, in search()'s words there, while a search of another
// process holds it. The hold ends as the returned object is released.
nb::object hold_folder_for_change(nb::handle canonical, const char* change);

// Refuses a wallet (`key`, or none for a new one) that is not an author of
// the tracking store in `canonical` when the store has one: whose store it
// is, what is missing, and the ways out.
void refuse_foreign_store(const char* call_name, nb::handle canonical, nb::handle key,
                          bool invite_given);

}  // namespace brindlecap::joinflow
