/*
 * Runs the init of each submission part on one module.
 */
#include "submission.hpp"

namespace brindlecap::search {

void init_submission(nb::module_& m) {
    // Binds a new, empty dict of kept receipts, so a second run would drop them.
    submission::init_journal(m);
    submission::init_record(m);
    submission::init_client(m);
    submission::init_poll(m);
    submission::init_polling(m);
    submission::init_send(m);
    submission::init_attempt(m);
    submission::init_thread(m);
}

}  // namespace brindlecap::search
