#pragma once
// The submission area shares the queue area's helpers (the module object, the
// handle's locks, failure accounting): both add methods to the same handle
// mixin.

#include "../queue/queue.hpp"

namespace brindlecap::search::submission {

using queue::contains;
using queue::dict_get;
using queue::glob;
using queue::is_ordinary;
using queue::LockGuard;
using queue::truthy;

void init_journal(nb::module_& m);
void init_record(nb::module_& m);
void init_client(nb::module_& m);
void init_poll(nb::module_& m);
void init_polling(nb::module_& m);

}  // namespace brindlecap::search::submission
